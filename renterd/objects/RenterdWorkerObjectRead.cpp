#include "renterd/objects/RenterdWorkerObjectRead.h"

#include "core/ReusableByteBuffers.h"
#include "core/runtime/Cancellation.h"
#include "platform/EventLoop.h"
#include "renterd/RenterdService.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/client/RenterdRoutes.h"
#include "renterd/objects/RenterdStagedData.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"

#include <algorithm>

namespace tess {

namespace {

// downloadObjectData's bound on the wait for more data when the caller gives none.
constexpr double kWorkerReadDefaultTimeout = 900;

} // namespace

std::optional<RenterdWorkerObjectRead> RenterdWorkerObjectRead::prepare(RenterdService& service,
                                                                        const std::string& key,
                                                                        const std::string& bucket,
                                                                        std::optional<double> timeout)
{
    const auto trimmed = trimmedRenterdObjectKey(key);
    const auto configuration = service.currentLaunchConfiguration();
    const auto password = service.localAPIPassword(configuration);
    const auto route = renterdWorkerObjectRoute(trimmed, bucket);
    if (service.isNetworkSuspendedByInternetPolicy.get())
        throw CancellationError();
    auto request =
        RenterdDaemonClient::makeAuthorizedDaemonRequest(route, "GET", configuration.httpAddress, password);
    request.timeoutInterval = std::chrono::duration<double>(timeout.value_or(kWorkerReadDefaultTimeout));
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
