// Whole-object reads and the first-byte probe of a committed object.

#include "renterd/objects/RenterdObjectTransfer.h"

#include "core/runtime/Cancellation.h"
#include "platform/base/FileChangeWatch.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/client/RenterdRoutes.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"

namespace tess {

namespace {

// In seconds, so 15 minutes. It applies to whole reads whose caller names no timeout, and to every
// probe.
constexpr double kFetchDefaultTimeout = 900;

} // namespace

// Builds the request without sending it. A network suspended by the internet policy surfaces as
// CancellationError, so callers see a cancelled read and not a daemon failure, and nothing has
// been sent by then.
http::Request RenterdObjectTransfer::wholeObjectReadRequest(const std::string& key, const std::string& bucket,
                                                            std::optional<double> timeout) const
{
    const auto trimmed = trimmedRenterdObjectKey(key);
    // The settings and the secret are asked about together, with one read of the change queue.
    const FileChangeWatch::SharedRead oneRead;
    const auto configuration = needs_.sharedLaunchConfiguration();
    const auto password = needs_.localAPIPassword(*configuration);
    const auto route = renterdWorkerObjectRoute(trimmed, bucket);
    if (needs_.isNetworkSuspendedByInternetPolicy.get())
        throw CancellationError();
    auto request =
        RenterdDaemonClient::makeAuthorizedDaemonRequest(route, "GET", configuration->httpAddress, password);
    request.timeoutInterval = std::chrono::duration<double>(timeout.value_or(kFetchDefaultTimeout));
    return request;
}

// Returns the complete body as one string, so the whole object is held in memory. Errors from
// building the request appear when the task is awaited, as the build runs inside the coroutine.
QCoro::Task<std::string> RenterdObjectTransfer::downloadObjectData(std::string key, std::string bucket,
                                                                   std::optional<double> timeout,
                                                                   std::stop_token token)
{
    auto request = wholeObjectReadRequest(key, bucket, timeout);
    auto answer = co_await needs_.client.performTransferRequest(std::move(request), "GET", token);
    co_return std::move(answer.body);
}

// Learns an object's stored size and ETag without downloading it: one byte is requested and the
// total is read from the range header of the answer.
QCoro::Task<RenterdObjectTransfer::CommittedObjectProbe>
RenterdObjectTransfer::probeCommittedObject(std::string key, std::string bucket, std::stop_token token)
{
    const auto trimmed = trimmedRenterdObjectKey(key);
    const auto configuration = needs_.sharedLaunchConfiguration();
    const auto password = needs_.localAPIPassword(*configuration);
    const std::string get = "GET";
    auto request = RenterdDaemonClient::makeAuthorizedDaemonRequest(renterdWorkerObjectRoute(trimmed, bucket),
                                                                    get, configuration->httpAddress, password);
    request.timeoutInterval = std::chrono::duration<double>(kFetchDefaultTimeout);
    // Both ends of a byte range are inclusive, so 0-0 asks for exactly one byte.
    request.setHeader("Range", "bytes=0-0");
    request.setHeader("Accept", "application/octet-stream");
    auto answer = co_await RenterdDaemonClient::performDataRequest(needs_.client.transferSession(),
                                                                   std::move(request), std::nullopt, token);
    const auto& response = answer.response;
    // A full answer is never taken for a size: only the range answer names the stored total.
    if (response.statusCode != 206)
        throw RenterdServiceError::httpStatus(response.statusCode, renterdResponseText(answer.body));
    // For an object of 1 MiB the header reads "bytes 0-0/1048576", and the number after the slash
    // is the size wanted. A 206 without the header, or with one that yields no total, is refused
    // as an invalid response rather than reported as size zero.
    const auto range = response.header("Content-Range");
    const auto total = range ? contentRangeTotalLength(*range) : std::nullopt;
    if (!total)
        throw RenterdServiceError::plain(RenterdServiceError::Kind::invalidResponse);
    // The ETag is optional: an answer without one still makes a valid probe, and the caller has to
    // handle its absence.
    co_return CommittedObjectProbe{*total, response.header("ETag")};
}

} // namespace tess
