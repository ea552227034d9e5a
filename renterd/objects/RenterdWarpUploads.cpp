// Zira payloads and manifests into the Zira bucket, and the packing switch around a tiny upload that
// must reach the network at once.

#include "renterd/objects/RenterdObjectTransfer.h"

#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/client/RenterdRoutes.h"
#include "renterd/objects/RenterdGuardedRequests.h"
#include "renterd/objects/RenterdTransferRequests.h"

namespace tess {

namespace {

constexpr const char* kTinyImmediateUploadReason = "for a tiny immediate Zira upload";

// The route must already hold a query, because uploadWarpDataObject appends its own parameter with
// an ampersand.
std::string warpObjectRoute(const std::string& key)
{
    return renterdWorkerObjectRoute(trimmedRenterdObjectKey(key), RenterdObjectTransfer::kWarpBucket);
}

} // namespace

// An upload counts as done only when the daemon reports the object with the expected size. A
// missing object or another size is asked for again, up to ten times with half a second between,
// about 4.5 seconds of pauses in all. An exception from a lookup, or a stop during the pause, ends
// the loop at once.
QCoro::Task<RenterdObjectMetadata> RenterdObjectTransfer::readBackStoredObject(std::string key, std::string bucket,
                                                                               std::int64_t expectedSize,
                                                                               std::stop_token token)
{
    for (int attempt = 0;; ++attempt) {
        const auto configuration = needs_.currentLaunchConfiguration();
        const auto password = needs_.localAPIPassword(configuration);
        co_await ensureBucket(bucket, configuration, password, token);
        auto metadata = co_await objectMetadataWithRecovery(key, bucket, configuration, password, true, token);
        if (metadata && metadata->size == expectedSize) {
            // Dropped only after the size is confirmed, so attempts that found nothing leave the
            // cached usage alone.
            needs_.invalidateStorageUsageCaches();
            co_return *metadata;
        }
        // Counting starts at 0, so 9 is the tenth look, and no pause follows it.
        if (attempt == 9)
            throw RenterdServiceError::plain(RenterdServiceError::Kind::invalidResponse);
        co_await sleepFor(std::chrono::milliseconds(500), token);
    }
}

QCoro::Task<void> RenterdObjectTransfer::restoreWarpUploadPacking(RenterdUploadRedundancySettings redundancy)
{
    // Its own token: a cancelled upload must still leave packing on for the data after it.
    co_await enableUploadPackingForNewData(redundancy, std::stop_token{});
}

// Logs instead of throwing, because the caller still has the upload's own result or failure to
// deliver. A cancellation or a suspended network is an expected reason for the restore to fail and
// is not logged.
void RenterdObjectTransfer::reportFailedPackingRestore(const std::exception_ptr& failure)
{
    if (isCancellationLikeError(failure) || needs_.isNetworkSuspendedByInternetPolicy.get())
        return;
    needs_.logError("Failed to restore renterd upload packing after a temporary direct upload: " +
                    localizedDescription(failure));
}

// Runs one upload with packing on or off. With packing off, the sequence is switch off, upload,
// switch on again, and the hold on the upload shape spans all of it.
QCoro::Task<RenterdObjectMetadata>
RenterdObjectTransfer::withTemporaryWarpUploadPacking(bool usesUploadPacking,
                                                      std::optional<RenterdUploadRedundancySettings> redundancy,
                                                      ObjectOperation operation, std::stop_token token)
{
    // Resolved once, so that the hold, the switch to direct upload and the restore all work with
    // the same redundancy.
    const auto resolved = resolvedRedundancy(redundancy);
    // The daemon stores the body with the settings in force while it runs; an upload of another shape
    // waits until this one has put packing back.
    auto hold = co_await holdUploadShape(UploadShape{usesUploadPacking, resolved}, token);
    // Packing is the state that uploads are meant to leave behind, so this branch has nothing to
    // restore.
    if (usesUploadPacking) {
        co_await enableUploadPackingForNewData(redundancy, token);
        auto run = operation();
        co_return co_await run;
    }

    {
        const auto configuration = needs_.currentLaunchConfiguration();
        const auto password = needs_.localAPIPassword(configuration);
        co_await needs_.applyUploadPacking(false, resolved, kTinyImmediateUploadReason, configuration,
                                           password, token);
    }
    // Set only after the switch has gone through, and emptied again below on every path, since
    // failures of both the upload and the restore are caught in between.
    temporaryWarpUploadPackingOverride_ = false;
    std::optional<RenterdObjectMetadata> result;
    std::exception_ptr operationFailure;
    // The failure is kept because the restore must run after a failed upload too, and it cannot be
    // awaited inside a catch handler.
    try {
        auto run = operation();
        result = co_await run;
    } catch (...) {
        operationFailure = std::current_exception();
    }

    std::exception_ptr restoreFailure;
    try {
        co_await restoreWarpUploadPacking(resolved);
    } catch (...) {
        restoreFailure = std::current_exception();
    }
    // The second try is made only for a successful upload. After a failed one, the caller gets
    // that failure without a further attempt.
    if (restoreFailure && !operationFailure) {
        // The object is stored; one more try to leave packing on for the data after it.
        try {
            co_await restoreWarpUploadPacking(resolved);
            restoreFailure = nullptr;
        } catch (...) {
            restoreFailure = std::current_exception();
        }
    }
    temporaryWarpUploadPackingOverride_.reset();
    // A restore that failed never hides the upload's outcome: a stored object is still returned,
    // and a failed upload still throws its own error.
    if (restoreFailure)
        reportFailedPackingRestore(restoreFailure);
    if (operationFailure)
        std::rethrow_exception(operationFailure);
    // A value is certain here: the operation either assigned one or left a failure that was thrown
    // just above.
    co_return *result;
}

// The limit is inclusive: a payload of exactly kWarpSinglePutLimit bytes goes out as one PUT, and
// one byte more makes it multipart.
QCoro::Task<RenterdObjectMetadata> RenterdObjectTransfer::uploadWarpPayload(std::filesystem::path file,
                                                                            std::string key, std::int64_t size,
                                                                            ProgressCallback progress,
                                                                            std::stop_token token)
{
    if (size <= kWarpSinglePutLimit)
        co_return co_await uploadWarpFileObject(std::move(file), std::move(key), size, std::move(progress), token);
    co_return co_await uploadWarpObjectMultipart(std::move(file), std::move(key), size, std::move(progress), token);
}

// The size is not sent with the request; it serves the comparison at the end. It must match the
// file's real length, or a completed upload ends as an invalid response after the last look.
QCoro::Task<RenterdObjectMetadata> RenterdObjectTransfer::uploadWarpFileObject(std::filesystem::path file,
                                                                               std::string key, std::int64_t size,
                                                                               ProgressCallback progress,
                                                                               std::stop_token token)
{
    co_await needs_.ensureWarpBucket(token);
    {
        const auto configuration = needs_.currentLaunchConfiguration();
        const auto password = needs_.localAPIPassword(configuration);
        co_await ensureBucket(kWarpBucket, configuration, password, token);
        RenterdTransferRequest request;
        // Built from the key while it is still whole; the key is moved away only in the final
        // read-back.
        request.path = warpObjectRoute(key);
        request.method = "PUT";
        request.launchConfiguration = configuration;
        request.apiPassword = password;
        request.uploadFileURL = std::move(file);
        request.contentType = "application/octet-stream";
        request.uploadProgressHandler = std::move(progress);
        const auto answer = co_await sendRenterdTransferRequest(std::move(request), token);
        // The send lets any status from 200 to 299 through, but here a 201 or 204 is an error as
        // well.
        if (answer.response.statusCode != 200)
            throw RenterdServiceError::httpStatus(answer.response.statusCode, std::nullopt);
    }
    co_return co_await readBackStoredObject(std::move(key), kWarpBucket, size, token);
}

QCoro::Task<RenterdObjectMetadata> RenterdObjectTransfer::uploadWarpDataObject(std::string data, std::string key,
                                                                               std::stop_token token)
{
    // Taken before the data is moved into the request, after which its length could no longer be
    // relied on.
    const auto expectedSize = static_cast<std::int64_t>(data.size());
    {
        const auto configuration = needs_.currentLaunchConfiguration();
        const auto password = needs_.localAPIPassword(configuration);
        co_await ensureBucket(kWarpBucket, configuration, password, token);
    }
    {
        RenterdTransferRequest request;
        request.path = warpObjectRoute(key) + "&mimetype=application%2Foctet-stream";
        request.method = "PUT";
        // Read again after the await on the bucket, so the request goes out with the settings in
        // force now and not those used for the bucket check.
        request.launchConfiguration = needs_.currentLaunchConfiguration();
        request.apiPassword = needs_.localAPIPassword(request.launchConfiguration);
        request.uploadData = std::move(data);
        request.contentType = "application/octet-stream";
        const auto answer = co_await sendRenterdTransferRequest(std::move(request), token);
        if (answer.response.statusCode != 200)
            throw RenterdServiceError::httpStatus(answer.response.statusCode, std::nullopt);
    }
    // The length of the bytes handed in is the expected size, so an object stored short is not
    // accepted even though the PUT answered 200.
    co_return co_await readBackStoredObject(std::move(key), kWarpBucket, expectedSize, token);
}

} // namespace tess
