#pragma once

#include "renterd/records/RenterdObjectRecords.h"
#include "renterd/records/RenterdReportsAndJournals.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

// Which bucket a protected object lives in: the backup bucket or Zira's. The backup engine's payload
// references are handed over in this form (the engine's own types live above this library).
enum class RenterdProtectedObjectNamespace { backup, warp };

struct RenterdProtectedObjectReference {
    RenterdProtectedObjectNamespace objectNamespace = RenterdProtectedObjectNamespace::backup;
    std::string key;
    auto operator<=>(const RenterdProtectedObjectReference&) const = default;
};

// The objects the backup engine needs to stay available, and whether it could name all of them.
struct RenterdProtectedObjectReferenceSelection {
    std::set<RenterdProtectedObjectReference> references;
    bool isComplete = false;
    bool operator==(const RenterdProtectedObjectReferenceSelection&) const = default;
};


// The referenced objects measured against the two buckets' listings. Keys match with "/" trimmed from
// both ends; a later object of a bucket with the same trimmed key wins. Pure; never fails.
RenterdProtectedObjectHealthSnapshot
makeProtectedObjectHealthSnapshot(const std::set<RenterdProtectedObjectReference>& references, bool isComplete,
                                  const std::vector<RenterdObjectMetadata>& backupObjects,
                                  const std::vector<RenterdObjectMetadata>& warpObjects,
                                  std::chrono::system_clock::time_point calculatedAt);

// Every object of a bucket (empty prefix, giving way to the operation gate), as object transfer lists
// it. Until that listing is installed it is not available: it throws CancellationError, so that no
// snapshot is made from nothing.
using RenterdBucketObjectLister = std::function<QCoro::Task<std::vector<RenterdObjectMetadata>>(
    std::string bucket, RenterdLaunchConfiguration configuration, std::string apiPassword, std::stop_token token)>;

// The task bodies of the two listings: the backup bucket "tessellarium" and Zira's "tessellarium-warped".
QCoro::Task<std::vector<RenterdObjectMetadata>> listProtectedBackupBucketObjects(RenterdBucketObjectLister lister,
                                                                                RenterdLaunchConfiguration configuration,
                                                                                std::string apiPassword,
                                                                                std::stop_token token = {});
QCoro::Task<std::vector<RenterdObjectMetadata>> listProtectedWarpBucketObjects(RenterdBucketObjectLister lister,
                                                                              RenterdLaunchConfiguration configuration,
                                                                              std::string apiPassword,
                                                                              std::stop_token token = {});

} // namespace tess
