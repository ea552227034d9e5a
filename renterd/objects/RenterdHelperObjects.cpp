// Small objects of the recoveries' own: written with the redundancy of the buffered slabs to get
// packed data moving, verified, and removed again.

#include "renterd/objects/RenterdObjectTransfer.h"

#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "platform/HttpSession.h"
#include "platform/TimeSource.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/client/RenterdRoutes.h"
#include "renterd/livestate/RenterdLiveStateRefresher.h"
#include "renterd/objects/RenterdGuardedRequests.h"
#include "renterd/objects/RenterdTransferRequests.h"

#include <algorithm>

namespace tess {

namespace {

// Deletes one helper object; a 404 means it is gone already.
QCoro::Task<void> deleteHelperObject(RenterdObjectTransfer& transfer, std::string trimmedKey, std::string bucket,
                                     RenterdLaunchConfiguration configuration, std::string apiPassword,
                                     std::stop_token token)
{
    const std::string method = "DELETE";
    const std::string route = renterdWorkerObjectRoute(trimmedKey, bucket);
    try {
        co_await transfer.performGuardedAPIRequest(method, route, configuration, apiPassword, std::nullopt,
                                                   std::nullopt, token);
    } catch (const RenterdServiceError& error) {
        // A 404 counts as done whatever its text says, which makes the deletion repeatable: a
        // second try after a lost answer ends well. Other failures go to the caller, who decides
        // about a retry.
        if (error.is(RenterdServiceError::Kind::httpStatus) && error.statusCode() == 404)
            co_return;
        throw;
    }
}

} // namespace

QCoro::Task<RenterdObjectMetadata> RenterdObjectTransfer::uploadTemporaryDurableUploadHelperObject(
    std::string data, std::string key, std::string bucket, std::chrono::system_clock::time_point deadline,
    std::optional<RenterdUploadRedundancySettings> redundancy, std::stop_token token)
{
    // The size is taken before the bytes move into the closure. Inside it they are copied to the
    // request, not moved, because the closure is called again for each new attempt after a
    // restart.
    const auto size = static_cast<std::int64_t>(data.size());
    auto upload = uploadHelperObjectBody([data = std::move(data)](RenterdTransferRequest& request) {
        request.uploadData = data;
    }, size, std::move(key), std::move(bucket), deadline, redundancy, token);
    co_return co_await std::move(upload);
}

QCoro::Task<RenterdObjectMetadata> RenterdObjectTransfer::uploadTemporaryDurableUploadFiller(
    std::int64_t size, std::string key, std::string bucket, std::chrono::system_clock::time_point deadline,
    std::optional<RenterdUploadRedundancySettings> redundancy, std::stop_token token)
{
    // The zeros are made as they go out: a filler of a slab's tail is tens of megabytes, which held
    // in memory would be the largest allocation of a large tree's backup.
    auto upload = uploadHelperObjectBody([size](RenterdTransferRequest& request) { request.uploadZeroBytes = size; },
                                         size, std::move(key), std::move(bucket), deadline, redundancy, token);
    co_return co_await std::move(upload);
}

QCoro::Task<RenterdObjectMetadata> RenterdObjectTransfer::uploadHelperObjectBody(
    std::function<void(RenterdTransferRequest&)> attachBody, std::int64_t uploadedSize, std::string key, std::string bucket,
    std::chrono::system_clock::time_point deadline, std::optional<RenterdUploadRedundancySettings> redundancy,
    std::stop_token token)
{
    // One round of the loop is a full attempt: bucket, upload, confirmation. There are at most
    // three rounds, with a daemon restart between two of them, and they share the one deadline.
    const auto trimmed = trimmedRenterdObjectKey(key);
    int restarts = 0;
    for (;;) {
        std::exception_ptr failure;
        // Tells the clean-up below whether this round got as far as a 200 answer. It is reset with
        // each round.
        bool stored = false;
        try {
            // A deadline that has passed ends the call before anything is sent. The same test
            // after the catch then keeps this time-out from causing a restart.
            if (tess::now() >= deadline)
                throw http::URLError(http::URLErrorCode::timedOut);
            // Without a requested redundancy no shape is held and the daemon's settings are left
            // alone. The hold belongs to the try block, so a throw releases it before the restart
            // further down.
            std::optional<UploadShapeHold> hold;
            if (redundancy) {
                // The shape is held before packing is switched on, so the settings are changed
                // only once this upload has its turn.
                auto held = co_await holdUploadShape(UploadShape{true, *redundancy}, token);
                hold.emplace(std::move(held));
                co_await enableUploadPackingForNewData(redundancy, token);
            }
            // Measured after the wait for the shape, so that time is already taken off. It is
            // limited below to 1 to 900 seconds: 1200 seconds left give a time-out of 900, and 0.2
            // seconds left give 1.
            const double remaining = std::chrono::duration<double>(deadline - tess::now()).count();
            {
                const auto configuration = needs_.currentLaunchConfiguration();
                const auto password = needs_.localAPIPassword(configuration);
                co_await ensureBucket(bucket, configuration, password, token);
            }
            RenterdTransferRequest request;
            request.path = renterdWorkerObjectRoute(trimmed, bucket) + "&mimetype=application%2Foctet-stream";
            request.method = "PUT";
            request.launchConfiguration = needs_.currentLaunchConfiguration();
            request.apiPassword = needs_.localAPIPassword(request.launchConfiguration);
            // The body is attached afresh in each round, since the request is moved away when it
            // is sent.
            attachBody(request);
            request.contentType = "application/octet-stream";
            request.tracksUploadFinalization = true;
            request.requestTimeoutInterval = std::clamp(remaining, 1.0, 900.0);
            const auto answer = co_await sendRenterdTransferRequest(std::move(request), token);
            // The upload is over, so uploads of another shape may go on while this one is only
            // being confirmed.
            hold.reset();
            if (answer.response.statusCode != 200)
                throw RenterdServiceError::httpStatus(answer.response.statusCode, std::nullopt);
            stored = true;
            // Up to ten reads with half a second between them, so about 4.5 seconds of waiting
            // besides the reads themselves. A record of another size counts the same as no record:
            // the next read may find the right one.
            for (int read = 1;; ++read) {
                const auto configuration = needs_.currentLaunchConfiguration();
                const auto password = needs_.localAPIPassword(configuration);
                co_await ensureBucket(bucket, configuration, password, token);
                const auto metadata =
                    co_await objectMetadataWithRecovery(trimmed, bucket, configuration, password, true, token);
                if (metadata && metadata->size == uploadedSize) {
                    needs_.invalidateStorageUsageCaches();
                    co_return *metadata;
                }
                if (read == 10)
                    throw RenterdServiceError::plain(RenterdServiceError::Kind::invalidResponse);
                co_await sleepFor(std::chrono::milliseconds(500), token);
            }
        } catch (...) {
            // A coroutine cannot co_await inside a catch handler, so the failure is kept and the
            // deletion and the restart run after it.
            failure = std::current_exception();
        }
        // An object that was stored but not confirmed is not left behind for its caller to find.
        if (stored) {
            try {
                const auto configuration = needs_.currentLaunchConfiguration();
                const auto password = needs_.localAPIPassword(configuration);
                // The empty stop token lets the deletion go out even when the caller's token was
                // the reason for the failure. An error of the deletion is dropped, so that the
                // upload's own failure is the one judged below.
                co_await deleteHelperObject(*this, trimmed, bucket, configuration, password, {});
            } catch (...) {
            }
        }
        // With restarts at 0 or 1 a transient failure leads to another round. At 2 the third round
        // has failed, and its failure is thrown whatever its kind.
        if (restarts == 2 || tess::now() >= deadline || !isTransientRenterdFailure(failure))
            std::rethrow_exception(failure);
        needs_.logAction("Restarting renterd after one temporary durable-upload helper upload stalled or "
                         "lost API reachability.");
        co_await restartForDurableUploadRecovery(token);
        ++restarts;
    }
}

QCoro::Task<void> RenterdObjectTransfer::removeTemporaryDurableUploadHelperObjects(
    std::vector<std::string> keys, RenterdLaunchConfiguration configuration, std::string apiPassword,
    std::string bucket, std::stop_token token)
{
    // With no keys there is nothing to invalidate or refresh either.
    if (keys.empty())
        co_return;
    for (const auto& key : keys) {
        const auto trimmed = trimmedRenterdObjectKey(key);
        // A helper left behind is user-visible clutter that nothing else removes, so a busy daemon gets
        // a second and third chance before the failure is only logged.
        for (int attempt = 1;; ++attempt) {
            // Each attempt starts with no failure, so a success after a failed try leaves the loop
            // without a log line. The attempts follow each other without a pause.
            std::exception_ptr failure;
            try {
                co_await deleteHelperObject(*this, trimmed, bucket, configuration, apiPassword, token);
            } catch (...) {
                failure = std::current_exception();
            }
            if (!failure)
                break;
            // A stop request ends the retries of this key. The outer loop still goes on, so the
            // remaining keys get one attempt each. No failure here reaches the caller.
            if (attempt == 3 || token.stop_requested()) {
                needs_.logError("Failed to remove temporary durable-upload helper object " + trimmed + ": " +
                                localizedDescription(failure));
                break;
            }
        }
    }
    // Done also after failed deletions, since some of the keys may be gone.
    needs_.invalidateStorageUsageCaches();
    if (token.stop_requested() || needs_.didPrepareForApplicationTermination() ||
        needs_.isOwnerFreezeActive())
        co_return;
    // The refresh only updates what is shown. Its failure says nothing about the removal and is
    // dropped.
    try {
        const auto current = needs_.currentLaunchConfiguration();
        const auto password = needs_.localAPIPassword(current);
        co_await needs_.liveStateRefresher.refreshLiveState(current, password, token);
    } catch (...) {
    }
}

} // namespace tess
