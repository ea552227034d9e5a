#include "renterd/configuration/RenterdProtectedObjectHealth.h"

#include "core/runtime/Cancellation.h"

#include <cmath>
#include <map>
#include <utility>

namespace tess {

namespace {

std::string_view withoutSurroundingSlashes(std::string_view key)
{
    const auto first = key.find_first_not_of('/');
    if (first == std::string_view::npos)
        return {};
    const auto last = key.find_last_not_of('/');
    return key.substr(first, last - first + 1);
}

QCoro::Task<std::vector<RenterdObjectMetadata>> listBucket(RenterdBucketObjectLister lister, std::string bucket,
                                                           RenterdLaunchConfiguration configuration,
                                                           std::string apiPassword, std::stop_token token)
{
    if (!lister)
        throw CancellationError();
    auto listing = lister(std::move(bucket), std::move(configuration), std::move(apiPassword), token);
    co_return co_await std::move(listing);
}

} // namespace

RenterdProtectedObjectHealthSnapshot
makeProtectedObjectHealthSnapshot(const std::set<RenterdProtectedObjectReference>& references, bool isComplete,
                                  const std::vector<RenterdObjectMetadata>& backupObjects,
                                  const std::vector<RenterdObjectMetadata>& warpObjects,
                                  std::chrono::system_clock::time_point calculatedAt)
{
    using Index = std::map<std::pair<RenterdProtectedObjectNamespace, std::string>, const RenterdObjectMetadata*>;
    Index index;
    for (const auto& object : backupObjects)
        index[{RenterdProtectedObjectNamespace::backup, std::string(withoutSurroundingSlashes(object.key))}] = &object;
    for (const auto& object : warpObjects)
        index[{RenterdProtectedObjectNamespace::warp, std::string(withoutSurroundingSlashes(object.key))}] = &object;

    RenterdProtectedObjectHealthSnapshot snapshot;
    for (const auto& reference : references) {
        const auto found =
            index.find({reference.objectNamespace, std::string(withoutSurroundingSlashes(reference.key))});
        if (found == index.end()) {
            ++snapshot.missingCount;
            continue;
        }
        ++snapshot.presentCount;
        const auto& health = found->second->health;
        if (!health || !std::isfinite(*health)) {
            ++snapshot.unresolvedHealthCount;
            continue;
        }
        if (!snapshot.minimumHealth || *health < *snapshot.minimumHealth)
            snapshot.minimumHealth = *health;
    }
    snapshot.referenceCount = static_cast<std::int64_t>(references.size());
    snapshot.isReferenceSetComplete = isComplete;
    snapshot.calculatedAt = calculatedAt;
    return snapshot;
}

QCoro::Task<std::vector<RenterdObjectMetadata>> listProtectedBackupBucketObjects(RenterdBucketObjectLister lister,
                                                                                RenterdLaunchConfiguration configuration,
                                                                                std::string apiPassword,
                                                                                std::stop_token token)
{
    return listBucket(std::move(lister), "tessellarium", std::move(configuration), std::move(apiPassword), token);
}

QCoro::Task<std::vector<RenterdObjectMetadata>> listProtectedWarpBucketObjects(RenterdBucketObjectLister lister,
                                                                              RenterdLaunchConfiguration configuration,
                                                                              std::string apiPassword,
                                                                              std::stop_token token)
{
    return listBucket(std::move(lister), "tessellarium-warped", std::move(configuration), std::move(apiPassword),
                      token);
}

} // namespace tess
