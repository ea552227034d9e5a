// Required objects held back in local packed slabs, republished as whole objects with packing off.

#include "renterd/objects/RenterdObjectTransfer.h"

#include "core/UUID.h"
#include "core/runtime/Sleep.h"
#include "platform/TimeSource.h"
#include "platform/base/AsciiText.h"
#include "platform/base/Paths.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/RenterdText.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/client/RenterdRoutes.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"

#include <algorithm>
#include <cmath>

namespace tess {

namespace {

constexpr int kDirectUploadAppearanceReads = 10;
constexpr std::int64_t kPresetMinimumShards = 10;

[[noreturn]] void failPromotion(std::string message)
{
    throw RenterdServiceError::withText(RenterdServiceError::Kind::requiredObjectPromotionFailed,
                                        std::move(message));
}

// The staging file goes when its object is done, whatever the outcome.
struct StagingFileRemoval {
    std::filesystem::path file;
    ~StagingFileRemoval()
    {
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
    }
};

double secondsUntil(std::chrono::system_clock::time_point deadline)
{
    return std::chrono::duration<double>(deadline - tess::now()).count();
}

} // namespace

QCoro::Task<std::int64_t> RenterdObjectTransfer::promoteRequiredObjectsDirectly(
    RenterdRequiredObjectKeys keys, std::string bucket, std::int64_t fallbackMinShards,
    std::int64_t fallbackTotalShards, bool usesPreset, std::chrono::system_clock::time_point deadline,
    std::stop_token token)
{
    const auto& normalized = keys.normalized();
    if (normalized.empty())
        co_return 0;
    auto& client = needs_.client;
    std::int64_t count = 0;
    for (const auto view : normalized) {
        if (tess::now() >= deadline)
            break;
        const std::string key(view);
        auto configuration = needs_.currentLaunchConfiguration();
        auto password = needs_.localAPIPassword(configuration);
        co_await client.ensureBucket(bucket, configuration.httpAddress, password, token);
        const auto object = co_await readObjectMetadataIfPresent(key, bucket, false, configuration, password, token);
        if (!object)
            failPromotion(key + " is no longer present in local or remote object metadata.");
        if (object->size < 1 || allSlabsAreNetworkBacked(object->slabs))
            continue;
        const auto preReplacementETag = contentETagForComparison(object->etag);
        if (!isSimpleContentETag(preReplacementETag))
            failPromotion(key + " does not have the simple content ETag required for a verified direct fallback.");

        std::filesystem::create_directories(paths::temporary());
        const StagingFileRemoval staging{paths::temporary() /
                                         ("tessellarium-required-object-" + UUID::random().lowercaseUUIDString())};
        co_await downloadObjectToFile(key, staging.file, bucket, std::max(1.0, secondsUntil(deadline)), {}, token);
        const auto stagedSize = directPublicationStagingItemSize(staging.file);
        const auto stagedETag = asciiLowercased(md5ContentETag(staging.file));
        if (stagedSize != object->size || stagedETag != preReplacementETag)
            failPromotion("The locally staged bytes did not match renterd's pre-replacement size and content ETag.");

        RenterdUploadRedundancySettings redundancy{fallbackMinShards, fallbackTotalShards};
        if (const auto shape = uniformRedundancyShape(*object)) {
            redundancy = *shape;
        } else if (usesPreset) {
            redundancy = {kPresetMinimumShards,
                          uploadRedundancy(needs_.selectedRedundancyPreset()).totalShards};
        }
        const double remaining = secondsUntil(deadline);
        needs_.logAction("ZIRE republishing " +
                         renterdFileStyleByteCount(static_cast<std::uint64_t>(stagedSize)) +
                         " of required staged data directly after packed-tail completion stalled.");

        // What the daemon holds now is what it gets back, on every way out of the protected section
        // (the switch itself included: a switch that failed half-way must not leave packing changed).
        // Packing off is a shape of the daemon: no other upload is stored while it is in force.
        auto shapeHold = co_await holdUploadShape(UploadShape{false, redundancy}, token);
        configuration = needs_.currentLaunchConfiguration();
        password = needs_.localAPIPassword(configuration);
        const auto found = co_await getUploadSettings(configuration, password, token);
        std::exception_ptr failure;
        try {
            auto switchOff =
                needs_.applyUploadPacking(false, redundancy, "for one verified required-object fallback",
                                          configuration, password, token);
            co_await std::move(switchOff);
            configuration = needs_.currentLaunchConfiguration();
            password = needs_.localAPIPassword(configuration);
            co_await client.ensureBucket(bucket, configuration.httpAddress, password, token);

            ObjectRequest upload;
            upload.route = renterdWorkerObjectRoute(key, bucket);
            upload.method = "PUT";
            upload.contentType = "application/octet-stream";
            upload.uploadFile = staging.file;
            upload.timeout = std::max(1.0, remaining);
            upload.statusRule = ObjectRequestStatusRule::exactly200;
            upload.tracksFinalization = true;
            co_await sendObjectRequest(std::move(upload), token);

            bool appeared = false;
            for (int read = 1; read <= kDirectUploadAppearanceReads; ++read) {
                configuration = needs_.currentLaunchConfiguration();
                password = needs_.localAPIPassword(configuration);
                co_await client.ensureBucket(bucket, configuration.httpAddress, password, token);
                const auto stored =
                    co_await readObjectMetadataIfPresent(key, bucket, true, configuration, password, token);
                if (stored && stored->size == stagedSize) {
                    appeared = true;
                    break;
                }
                if (read < kDirectUploadAppearanceReads)
                    co_await sleepFor(std::chrono::milliseconds(500), token);
            }
            if (!appeared)
                throw RenterdServiceError::plain(RenterdServiceError::Kind::invalidResponse);
            needs_.invalidateStorageUsageCaches();
        } catch (...) {
            failure = std::current_exception();
        }

        std::exception_ptr restoreFailure;
        try {
            co_await restoreFoundUploadSettings(found, "for new Backup and Zira data");
        } catch (...) {
            restoreFailure = std::current_exception();
        }
        if (restoreFailure && !failure) {
            // A failed restore after a good upload is the operation's failure; one more restore is
            // tried so that the daemon is not left with packing off.
            failure = restoreFailure;
            restoreFailure = nullptr;
            try {
                co_await restoreFoundUploadSettings(found, "for new Backup and Zira data");
            } catch (...) {
                restoreFailure = std::current_exception();
            }
        }
        if (restoreFailure && !isCancellationLikeError(restoreFailure) &&
            !needs_.isNetworkSuspendedByInternetPolicy.get())
            needs_.logError("Failed to restore renterd upload packing after a temporary direct upload: " +
                            localizedDescription(restoreFailure));
        if (failure)
            std::rethrow_exception(failure);

        configuration = needs_.currentLaunchConfiguration();
        password = needs_.localAPIPassword(configuration);
        co_await client.ensureBucket(bucket, configuration.httpAddress, password, token);
        const auto republished =
            co_await readObjectMetadataIfPresent(key, bucket, false, configuration, password, token);
        if (!republished)
            failPromotion(key + " disappeared after renterd accepted its direct fallback upload.");
        if (republished->size != stagedSize || contentETagForComparison(republished->etag) != preReplacementETag ||
            !allSlabsAreNetworkBacked(republished->slabs))
            failPromotion(key + " did not pass size, content ETag, and remote-shard verification after direct "
                                "publication.");
        ++count;
    }
    if (count < 1)
        co_return 0;
    needs_.invalidateStorageUsageCaches();
    needs_.logAction("Verified " + std::to_string(count) +
                     " required object(s) on Ziz3 Oreve after direct packed-tail recovery.");
    co_await refreshLiveStateIfAllowed(token);
    co_return count;
}

} // namespace tess
