// The recovery bundle as an independent object: packing off and the captured redundancy for its own
// upload, then the daemon's upload settings as they were found.

#include "renterd/objects/RenterdObjectTransfer.h"

#include "core/runtime/Sleep.h"
#include "platform/TimeSource.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/client/RenterdRoutes.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"

namespace tess {

namespace {

constexpr const char* kRecoveryBundleBucket = "tessellarium";
constexpr int kImmutableUploadVerificationReads = 10;
constexpr double kImmutableUploadTimeout = 300;

} // namespace

QCoro::Task<RenterdObjectMetadata>
RenterdObjectTransfer::uploadImmutableRecoveryBundleObject(std::string bytes, std::string key, std::int64_t minShards,
                                                           std::int64_t totalShards, std::stop_token token)
{
    return uploadImmutableRecoveryBundle(std::move(bytes), std::nullopt, std::move(key), minShards,
                                         totalShards, std::move(token));
}

QCoro::Task<RenterdObjectMetadata>
RenterdObjectTransfer::uploadImmutableRecoveryBundleFile(std::filesystem::path file, std::string key,
                                                         std::int64_t minShards, std::int64_t totalShards,
                                                         std::stop_token token)
{
    return uploadImmutableRecoveryBundle(std::nullopt, std::move(file), std::move(key), minShards,
                                         totalShards, std::move(token));
}

QCoro::Task<RenterdObjectMetadata> RenterdObjectTransfer::uploadImmutableRecoveryBundle(
    std::optional<std::string> bytes, std::optional<std::filesystem::path> file, std::string key,
    std::int64_t minShards, std::int64_t totalShards, std::stop_token token)
{
    const std::string bucket = kRecoveryBundleBucket;
    // Packing off with the captured redundancy is a shape of its own: uploads of another shape wait
    // until the settings found are back.
    auto shapeHold = co_await holdUploadShape(UploadShape{false, {minShards, totalShards}}, token);
    auto& client = needs_.client;
    auto configuration = needs_.currentLaunchConfiguration();
    auto password = needs_.localAPIPassword(configuration);
    const auto found = co_await getUploadSettings(configuration, password, token);
    const auto isCaptured = [&](const RenterdUploadSettingsResponse& settings) {
        return !settings.uploadPackingEnabled && settings.redundancy.minShards == minShards &&
               settings.redundancy.totalShards == totalShards;
    };

    std::optional<RenterdObjectMetadata> stored;
    std::exception_ptr failure;
    try {
        if (!isCaptured(found)) {
            needs_.logAction(
                "ZIRE Recovery bundle upload is using an independent immutable object with captured " +
                std::to_string(minShards) + "-of-" + std::to_string(totalShards) + " protection.");
            // From here on the settings may differ from what was found, even when the update fails
            // half-way or is not reported in time, so every way out below puts them back.
            configuration = needs_.currentLaunchConfiguration();
            password = needs_.localAPIPassword(configuration);
            auto update =
                needs_.updateUploadSettings(false, minShards, totalShards, configuration, password, token);
            co_await std::move(update);
            const auto deadline = tess::now() + std::chrono::seconds(5);
            for (;;) {
                configuration = needs_.currentLaunchConfiguration();
                password = needs_.localAPIPassword(configuration);
                const auto reported = co_await getUploadSettings(configuration, password, token);
                if (isCaptured(reported))
                    break;
                if (tess::now() >= deadline)
                    throw RenterdServiceError::uploadPackingStateDidNotApply(false);
                co_await sleepFor(std::chrono::milliseconds(250), token);
            }
        }

        const auto trimmed = trimmedRenterdObjectKey(key);
        configuration = needs_.currentLaunchConfiguration();
        password = needs_.localAPIPassword(configuration);
        co_await client.ensureBucket(bucket, configuration.httpAddress, password, token);

        ObjectRequest upload;
        upload.route = renterdWorkerObjectRoute(trimmed, bucket) + "&mimetype=application%2Foctet-stream";
        upload.method = "PUT";
        // The request takes the bundle's bytes, or sends its file: a second copy of a large tree's
        // bundle is not kept.
        std::int64_t expectedSize = 0;
        if (file) {
            expectedSize = static_cast<std::int64_t>(std::filesystem::file_size(*file));
            upload.uploadFile = std::move(file);
            upload.boundsAnswerAfterFileBody = true;
        } else {
            expectedSize = static_cast<std::int64_t>(bytes->size());
            upload.body = std::move(bytes);
        }
        upload.contentType = "application/octet-stream";
        upload.timeout = kImmutableUploadTimeout;
        upload.statusRule = ObjectRequestStatusRule::exactly200WithoutText;
        co_await sendObjectRequest(std::move(upload), token);

        for (int read = 0;; ++read) {
            configuration = needs_.currentLaunchConfiguration();
            password = needs_.localAPIPassword(configuration);
            co_await client.ensureBucket(bucket, configuration.httpAddress, password, token);
            auto record = co_await readObjectMetadataIfPresent(key, bucket, true, configuration, password, token);
            if (record && record->size == expectedSize) {
                stored = std::move(record);
                break;
            }
            if (read + 1 == kImmutableUploadVerificationReads)
                throw RenterdServiceError::plain(RenterdServiceError::Kind::invalidResponse);
            co_await sleepFor(std::chrono::milliseconds(500), token);
        }
        needs_.invalidateStorageUsageCaches();
    } catch (...) {
        failure = std::current_exception();
    }

    if (!failure) {
        // Also when nothing was changed here: whatever changed the settings meanwhile is undone, and a
        // daemon that already reports them is sent nothing.
        try {
            co_await restoreFoundUploadSettings(found, "after the immutable recovery bundle upload");
        } catch (...) {
            failure = std::current_exception();
            stored.reset();
        }
    }
    if (failure) {
        try {
            co_await restoreFoundUploadSettings(found, "after the failed immutable recovery bundle upload");
        } catch (...) {
            // The upload's own failure is the one the caller needs.
        }
    }
    shapeHold = UploadShapeHold();
    co_await refreshLiveStateIfAllowed(token);
    if (failure)
        std::rethrow_exception(failure);
    co_return std::move(*stored);
}

} // namespace tess
