#include "renterd/objects/RenterdWorkerObjectRead.h"

#include "core/ReusableByteBuffers.h"
#include "platform/EventLoop.h"
#include "renterd/RenterdService.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/objects/RenterdObjectTransfer.h"

#include <algorithm>

namespace tess {

std::optional<RenterdWorkerObjectRead> RenterdWorkerObjectRead::prepare(RenterdService& service,
                                                                        const std::string& key,
                                                                        const std::string& bucket,
                                                                        std::optional<double> timeout)
{
    auto request = service.objectTransfer().wholeObjectReadRequest(key, bucket, timeout);
    auto exchange = http::BlockingExchange::make(request);
    if (!exchange)
        return std::nullopt;
    RenterdWorkerObjectRead read;
    read.exchange_ = std::move(exchange);
    read.request_ = std::move(request);
    read.group_ = service.client().workerReads();
    return read;
}

void RenterdWorkerObjectRead::begin()
{
    http::BlockingExchange::armTimeouts(
        exchange_, std::chrono::duration<double>(RenterdDaemonClient::kTransferRequestTimeout),
        std::chrono::duration<double>(RenterdDaemonClient::kTransferResourceTimeout));
    group_->add(exchange_);
}

std::string RenterdWorkerObjectRead::read()
{
    // As many reads may wait on the daemon side by side as the transfer session would run: on a pool
    // with fewer places, a waiting read lends its place to other work.
    eventloop::WorkerThreadWait waiting(RenterdDaemonClient::kTransferMaximumConnectionsPerHost);
    auto answer = exchange_->run([](std::size_t announced) {
        return ReusableByteBuffers::take(std::min<std::size_t>(
            announced, static_cast<std::size_t>(RenterdDaemonClient::kLargestAnnouncedBodyRoom)));
    });
    auto checked = RenterdDaemonClient::checkedTransferAnswer(
        RenterdDataResponse{std::move(answer.body), std::move(answer.response)}, true);
    return std::move(checked.body);
}

void RenterdWorkerObjectRead::finish()
{
    exchange_->disarmTimeouts();
    group_->remove(exchange_);
}

void RenterdWorkerObjectRead::cancel()
{
    exchange_->end(http::URLErrorCode::cancelled);
}

QCoro::Task<std::string> RenterdWorkerObjectRead::retryAfter(RenterdService& service,
                                                             std::exception_ptr failure,
                                                             std::stop_token token) const
{
    auto answer =
        co_await service.client().performTransferRequest(request_, "GET", token, std::move(failure));
    co_return std::move(answer.body);
}

} // namespace tess
