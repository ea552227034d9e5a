// A local file stored as one object through the worker's multipart route, in 8 MiB parts sent one
// after another, each streamed from the file.

#include "renterd/objects/RenterdObjectTransfer.h"

#include "core/runtime/Cancellation.h"
#include "platform/base/AsciiText.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/client/RenterdRoutes.h"
#include "renterd/objects/RenterdGuardedRequests.h"
#include "renterd/objects/RenterdTransferRequests.h"

#include <algorithm>

namespace tess {

namespace {

// What separates the two upload entry points, which otherwise share one routine: the bucket, the
// words that open the log line on failure, whether later stages rewrap their exceptions with the
// stage's name, and whether a success drops the cached storage figures.
struct MultipartFlavour {
    const char* bucket;
    const char* logPrefix;
    bool wrapsEveryStage;
    bool invalidatesCaches;
};

// Failures of this flavour after creation reach the caller as multipartStageFailed with the stage
// in the text, and that includes a cancellation thrown inside a stage.
constexpr MultipartFlavour kBackupMultipart{RenterdObjectTransfer::kBackupBucket, "Multipart upload failed for ",
                                            true, true};
// Stage failures pass through with their original type here, so a caller can still tell a
// cancellation from a daemon error once the upload has been created.
constexpr MultipartFlavour kWarpMultipart{RenterdObjectTransfer::kWarpBucket, "Zira multipart upload failed for ",
                                          false, false};

} // namespace

// The index counts from 0 and must lie below multipartPartCount(size), or the length comes out
// zero or negative. The part number counts from 1. For a 20 MiB file, index 2 gives part 3 at
// offset 16 MiB with length min(8, 20 - 16) = 4 MiB.
RenterdObjectTransfer::MultipartPartPlan RenterdObjectTransfer::multipartPartPlan(std::int64_t size, std::int64_t index)
{
    MultipartPartPlan plan;
    plan.partNumber = index + 1;
    plan.offset = index * kMultipartPartSize;
    plan.length = std::min(kMultipartPartSize, size - plan.offset);
    return plan;
}

std::int64_t RenterdObjectTransfer::multipartPartCount(std::int64_t size)
{
    // Rounds up, so a short tail gets a part of its own: 16 MiB makes 2 parts, one byte more makes
    // 3. Zero and negative sizes make none.
    return size <= 0 ? 0 : (size + kMultipartPartSize - 1) / kMultipartPartSize;
}

QCoro::Task<RenterdObjectMetadata> RenterdObjectTransfer::uploadBackupObjectMultipart(std::filesystem::path file,
                                                                                      std::string key,
                                                                                      std::int64_t size,
                                                                                      ProgressCallback progress,
                                                                                      std::stop_token token)
{
    // The arguments are moved into the coroutine's own frame, so the returned task does not depend
    // on this call's parameters.
    return uploadObjectMultipart(std::move(file), std::move(key), size, std::move(progress), true, token);
}

QCoro::Task<RenterdObjectMetadata> RenterdObjectTransfer::uploadWarpObjectMultipart(std::filesystem::path file,
                                                                                    std::string key,
                                                                                    std::int64_t size,
                                                                                    ProgressCallback progress,
                                                                                    std::stop_token token)
{
    return uploadObjectMultipart(std::move(file), std::move(key), size, std::move(progress), false, token);
}

QCoro::Task<RenterdObjectMetadata> RenterdObjectTransfer::uploadObjectMultipart(std::filesystem::path file,
                                                                                std::string key, std::int64_t size,
                                                                                ProgressCallback progress,
                                                                                bool backup, std::stop_token token)
{
    // The reference stays good across every suspension because both flavours are constants with
    // static storage.
    const auto& flavour = backup ? kBackupMultipart : kWarpMultipart;
    const std::string bucket = flavour.bucket;
    const auto displayKey = trimmedRenterdObjectKey(key);
    // Each stage calls this from its own catch and the outer catch only stores the result, so a
    // failure is wrapped at most once.
    const auto wrap = [&](const std::string& stage, const std::exception_ptr& failure) -> std::exception_ptr {
        if (!flavour.wrapsEveryStage)
            return failure;
        return std::make_exception_ptr(RenterdServiceError::multipartStageFailed(stage, localizedDescription(failure)));
    };

    // Creation stands outside the main try: without an upload ID there is nothing to abort. Its
    // failure is wrapped in both flavours and skips the log line at the end.
    std::string uploadID;
    try {
        uploadID = co_await createMultipartUpload(key, bucket, token);
    } catch (...) {
        throw RenterdServiceError::multipartStageFailed("creating renterd multipart upload for " + displayKey,
                                                        localizedDescription(std::current_exception()));
    }

    // The upload is aborted on every way out that leaves it open, cancellation included: a build that
    // is dropped half-way leaves no parts behind on the daemon.
    bool open = true;
    bool committed = false;
    // Carries the failure out of the catch block, since C++ forbids co_await inside a handler and
    // the clean-up has to await the daemon.
    std::exception_ptr failure;
    try {
        const auto count = multipartPartCount(size);
        std::vector<RenterdMultipartCompletedPart> parts;
        parts.reserve(static_cast<std::size_t>(count));
        // Parts go strictly one after another, which keeps the completion list in ascending part
        // order. With a count of zero the loop is skipped and completion is requested with an
        // empty list.
        for (std::int64_t i = 0; i < count; ++i) {
            const auto plan = multipartPartPlan(size, i);
            const auto stage = "uploading renterd multipart part " + std::to_string(plan.partNumber) + " of " +
                               std::to_string(count) + " for " + displayKey;
            std::string eTag;
            try {
                RenterdTransferRequest request;
                // Read again for each part, so an address or password that changes during a long
                // upload applies from the next part on.
                request.launchConfiguration = needs_.currentLaunchConfiguration();
                request.apiPassword = needs_.localAPIPassword(request.launchConfiguration);
                // The encryption offset is the part's byte position in the whole object, not
                // within the part: part 3 is sent with partnumber=3 and encryptionoffset=16777216.
                request.path = "/api/worker/multipart/" + renterdPathComponent("/" + displayKey) +
                               "?bucket=" + renterdQueryValue(bucket) + "&uploadid=" + renterdQueryValue(uploadID) +
                               "&partnumber=" + std::to_string(plan.partNumber) +
                               "&encryptionoffset=" + std::to_string(plan.offset);
                request.method = "PUT";
                request.uploadFileURL = file;
                // The pair is offset and length, not offset and end.
                request.uploadFileRange = std::make_pair(plan.offset, plan.length);
                request.contentType = "application/octet-stream";
                if (progress)
                    request.uploadProgressHandler = offsetProgressHandler(progress, plan.offset, size);
                const auto answer = co_await sendRenterdTransferRequest(std::move(request), token);
                const auto header = answer.response.header("ETag");
                // Completion needs an ETag for each part, so an answer with a missing or blank one
                // fails the part even though the request itself went through.
                eTag = header ? asciiTrimmed(*header) : std::string();
                if (eTag.empty())
                    throw RenterdServiceError::plain(RenterdServiceError::Kind::invalidResponse);
            } catch (...) {
                std::rethrow_exception(wrap(stage, std::current_exception()));
            }
            parts.push_back({plan.partNumber, eTag});
            if (progress) {
                // The planned end of this part is the fallback figure. The daemon's own count
                // replaces it when the listing succeeds, capped at the file size, and a failed
                // listing costs only accuracy, not the upload.
                std::int64_t done = std::min(size, plan.offset + plan.length);
                try {
                    const auto recorded = co_await listMultipartUploadedBytes(key, uploadID, bucket, token);
                    done = std::min(size, recorded);
                } catch (...) {
                }
                progress(done, size, 0);
            }
        }
        std::string objectETag;
        try {
            objectETag = co_await completeMultipartUpload(key, uploadID, std::move(parts), bucket, token);
        } catch (...) {
            std::rethrow_exception(wrap("completing renterd multipart upload for " + displayKey, std::current_exception()));
        }
        // Switched before verification, because from here the upload is a finished object: a later
        // failure must delete that object instead of aborting an upload ID that has been
        // completed.
        open = false;
        committed = true;
        RenterdObjectMetadata metadata;
        try {
            metadata = co_await verifyCommittedMultipartObject(key, size, objectETag, bucket, token);
        } catch (...) {
            std::rethrow_exception(wrap("verifying renterd multipart upload for " + displayKey, std::current_exception()));
        }
        if (flavour.invalidatesCaches)
            needs_.invalidateStorageUsageCaches();
        // The only successful way out; everything below runs after a failure.
        co_return metadata;
    } catch (...) {
        failure = std::current_exception();
    }
    // The clean-up runs with a token of its own: a cancelled caller still leaves nothing behind.
    try {
        // The empty stop token can never be triggered. Errors of the abort or the delete are
        // swallowed so that the caller gets the failure that started the clean-up, not a secondary
        // one.
        if (open) {
            auto abort = abortMultipartUpload(key, uploadID, bucket, {});
            co_await abort;
        } else if (committed) {
            auto remove = deleteObject(key, bucket, {});
            co_await remove;
        }
    } catch (...) {
    }
    needs_.logError(std::string(flavour.logPrefix) + displayKey + ": " + localizedDescription(failure));
    std::rethrow_exception(failure);
}

} // namespace tess
