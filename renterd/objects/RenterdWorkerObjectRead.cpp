/*
 * Carries one object read on a worker thread through a blocking exchange, and leaves the attempts
 * after a failure to the transfer session. The prepare functions take a request from the transfers
 * and wrap it in an exchange; begin arms it and enters it in the client's group, one of the reads
 * runs it, and finish takes both steps back. The reads differ in where the bytes go: into a
 * string, to a callback or into a file. They throw on failure, and the caller passes that
 * exception to the matching retry function.
 */
#include "renterd/objects/RenterdWorkerObjectRead.h"

#include "core/ReusableByteBuffers.h"
#include "platform/EventLoop.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/objects/RenterdObjectTransfer.h"

#include "core/UUID.h"
#include "core/runtime/Cancellation.h"
#include "platform/TimeSource.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Crypto.h"
#include "platform/base/OwnedDescriptor.h"
#include "renterd/RenterdServiceError.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <system_error>

namespace tess {

namespace {

// How often a read into a file posts its progress, as the transfer session does.
constexpr std::chrono::milliseconds kProgressInterval{250};

} // namespace

// Key, bucket and timeout are not stored on this path, because retryReadAfter sends the prepared
// request itself again.
std::optional<RenterdWorkerObjectRead> RenterdWorkerObjectRead::prepareRead(const Needs& needs,
                                                                            const std::string& key,
                                                                            const std::string& bucket,
                                                                            std::optional<double> timeout)
{
    return carrying(needs, needs.transfer.wholeObjectReadRequest(key, bucket, timeout));
}

std::optional<RenterdWorkerObjectRead> RenterdWorkerObjectRead::carrying(const Needs& needs,
                                                                         http::Request request)
{
    // One request serves the worker's exchange and the session's remaining attempts.
    auto shared = std::make_shared<const http::Request>(std::move(request));
    // The exchange gets its own share of the request before the pointer is moved into the read
    // below. An empty result is no error: it tells the caller to use the session from the start.
    auto exchange = http::BlockingExchange::make(shared);
    if (!exchange)
        return std::nullopt;
    RenterdWorkerObjectRead read;
    read.exchange_ = std::move(exchange);
    read.request_ = std::move(shared);
    read.group_ = needs.client.workerReads();
    return read;
}

std::optional<RenterdWorkerObjectRead>
RenterdWorkerObjectRead::prepareReadIntoFile(const Needs& needs, const std::string& key,
                                             const std::string& bucket, std::optional<double> timeout)
{
    // Downloads follow the internet policy like every other transfer, as the session's attempt does.
    if (needs.isNetworkSuspendedByInternetPolicy.get())
        throw CancellationError();
    auto read = carrying(needs, needs.transfer.objectFileDownloadRequest(key, bucket, timeout));
    if (read) {
        // Kept because retryReadIntoFileAfter starts from these values and not from the stored
        // request.
        read->key_ = key;
        read->bucket_ = bucket;
        read->timeout_ = timeout;
    }
    return read;
}

// Needs a read that came from a prepare function, since both pointers are used untested. Pair it
// with finish, which disarms the time-outs and leaves the group.
void RenterdWorkerObjectRead::begin()
{
    http::BlockingExchange::armTimeouts(
        exchange_, std::chrono::duration<double>(RenterdDaemonClient::kTransferRequestTimeout),
        std::chrono::duration<double>(RenterdDaemonClient::kTransferResourceTimeout));
    group_->add(exchange_);
}

namespace {

// An announced body's room: a kept buffer, never larger than the client lets an announcement ask for.
std::string announcedBodyRoom(std::size_t announced)
{
    return ReusableByteBuffers::takeRoom(std::min<std::size_t>(
        announced, static_cast<std::size_t>(RenterdDaemonClient::kLargestAnnouncedBodyRoom)));
}

} // namespace

std::string RenterdWorkerObjectRead::read()
{
    // As many reads may wait on the daemon side by side as the transfer session would run: on a pool
    // with fewer places, a waiting read lends its place to other work.
    eventloop::WorkerThreadWait waiting(RenterdDaemonClient::kTransferMaximumConnectionsPerHost);
    auto answer = exchange_->run(announcedBodyRoom);
    // Body and response are moved into the check and the body is moved out again, so a large
    // object is not copied on the way.
    auto checked = RenterdDaemonClient::checkedTransferAnswer(
        RenterdDataResponse{std::move(answer.body), std::move(answer.response)}, true);
    return std::move(checked.body);
}

// The exchanges go out in the order of `reads`, whose pointers must not be null. The pipeline is
// given shares of the exchanges, not the read objects.
void RenterdWorkerObjectRead::sendAhead(http::BlockingPipeline& pipeline,
                                        const std::vector<const RenterdWorkerObjectRead*>& reads)
{
    std::vector<std::shared_ptr<http::BlockingExchange>> exchanges;
    exchanges.reserve(reads.size());
    for (const auto* read : reads)
        exchanges.push_back(read->exchange_);
    pipeline.send(exchanges);
}

std::string RenterdWorkerObjectRead::read(http::BlockingPipeline& pipeline)
{
    eventloop::WorkerThreadWait waiting(RenterdDaemonClient::kTransferMaximumConnectionsPerHost);
    auto answer = pipeline.run(*exchange_, announcedBodyRoom);
    auto checked = RenterdDaemonClient::checkedTransferAnswer(
        RenterdDataResponse{std::move(answer.body), std::move(answer.response)}, true);
    return std::move(checked.body);
}

std::uint64_t RenterdWorkerObjectRead::readInto(const std::function<void(std::string_view)>& piece)
{
    eventloop::WorkerThreadWait waiting(RenterdDaemonClient::kTransferMaximumConnectionsPerHost);
    std::uint64_t handed = 0;
    auto answer = exchange_->runSuccessInto([&](std::string_view bytes) {
        piece(bytes);
        // Counted after `piece` has returned, so bytes it threw on are not included.
        handed += bytes.size();
    });
    // The bytes have already been handed on, so the check gets their count to judge the length by.
    RenterdDaemonClient::checkTransferAnswer(answer.response, handed, answer.body, true);
    return handed;
}

std::optional<std::string> RenterdWorkerObjectRead::readIntoFile(const std::filesystem::path& destination,
                                                                 bool hashes, const Progress& progress)
{
    eventloop::WorkerThreadWait waiting(RenterdDaemonClient::kTransferMaximumConnectionsPerHost);
    // Placed in the destination's own directory so that the final rename stays within one file
    // system, and given a random name so that parallel downloads do not share a file.
    const auto temporary =
        destination.parent_path() / (".tessellarium-download-" + UUID::random().uuidString());
    // Readable and writable by the owner alone, and closed in any program this process starts. It
    // is opened before the try block: if that fails, there is nothing to remove.
    OwnedDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!file.valid())
        throw std::filesystem::filesystem_error("The download file could not be opened", temporary,
                                                std::error_code(errno, std::generic_category()));
    try {
        std::optional<crypto::Sha256> digest;
        if (hashes)
            digest.emplace();
        std::int64_t written = 0;
        std::int64_t announced = 0;
        const auto startedAt = tess::now();
        std::optional<TimeSource::TimePoint> reportedAt;
        // Reported as the session reports a download: at most every quarter second, and once whole.
        const auto report = [&](bool whole) {
            const auto now = tess::now();
            // The first piece is reported at once, as reportedAt is still empty. With pieces at 0,
            // 100 and 260 ms, those at 0 and 260 are posted.
            if (!progress || (!whole && reportedAt && now - *reportedAt < kProgressInterval))
                return;
            reportedAt = now;
            // The floor of a millisecond avoids a division by zero: 500 bytes that arrive at once
            // give 500,000 bytes per second.
            const double elapsed = std::max(std::chrono::duration<double>(now - startedAt).count(), 0.001);
            const double rate = static_cast<double>(written) / elapsed;
            // The numbers and the callback are captured by value, because the main thread may run
            // this after readIntoFile has returned.
            eventloop::postToMainThread([progress, done = written, total = std::max(announced, written),
                                         rate] { progress(done, total, rate); });
        };
        // Each piece is written, hashed and then counted, so the count and the digest cover bytes
        // that are already in the file. A failed write throws out of the exchange to the cleanup
        // below.
        auto answer = exchange_->run([&](std::string_view piece) {
            if (const auto failure = writeFully(file.get(), piece))
                throw std::filesystem::filesystem_error("The downloaded data could not be written", temporary,
                                                        failure);
            if (digest)
                digest->update(piece);
            written += static_cast<std::int64_t>(piece.size());
            report(false);
        });
        file.reset();
        const auto& response = answer.response;
        // The file holds fewer (or more) bytes than the answer announced: it is not the object.
        if (response.expectedContentLength >= 0 && response.expectedContentLength != written)
            throw http::URLError(http::URLErrorCode::networkConnectionLost);
        if (response.statusCode < 200 || response.statusCode > 299)
            throw RenterdServiceError::httpStatus(response.statusCode, std::nullopt);
        announced = std::max<std::int64_t>(response.expectedContentLength, 0);
        // An empty object posts no progress but is still put in place.
        if (written > 0)
            report(true);
        RenterdObjectTransfer::commitDownloadedFile(temporary, destination, false);
        if (!digest)
            return std::nullopt;
        return crypto::lowerHex(digest->finish());
    } catch (...) {
        // The file is closed before it is removed, and a failed removal is ignored so that the
        // original exception is the one that goes on.
        file.reset();
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw;
    }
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

// The task reads request_ through this object, and Needs holds references, so the read and what
// those refer to must outlive the task. The worker's failure is handed on in place of a first
// attempt.
QCoro::Task<std::string> RenterdWorkerObjectRead::retryReadAfter(Needs needs, std::exception_ptr failure,
                                                                 std::stop_token token) const
{
    auto answer = co_await needs.client.performTransferRequest(*request_, "GET", token, std::move(failure));
    co_return std::move(answer.body);
}

QCoro::Task<std::string> RenterdWorkerObjectRead::retryReadIntoFileAfter(Needs needs,
                                                                         std::exception_ptr failure,
                                                                         std::filesystem::path destination,
                                                                         bool hashes, Progress progress,
                                                                         std::stop_token token) const
{
    // Scratch space: the caller flushes what it makes of the file.
    constexpr bool flushesToDisk = false;
    // Key and bucket come from this object, so it has to stay alive until the task is done.
    co_return co_await needs.transfer.downloadObjectToFileAfterFirstAttempt(
        std::move(failure), key_, std::move(destination), bucket_, timeout_, std::move(progress),
        std::move(token), flushesToDisk, hashes);
}

} // namespace tess
