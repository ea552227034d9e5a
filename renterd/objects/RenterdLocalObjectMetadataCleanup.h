#pragma once

#include "renterd/records/RenterdReportsAndJournals.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

// Removes from the daemon's own database the metadata of objects that no longer exist remotely, while
// the daemon is stopped, and only for objects that were already there when the caller listed the
// bucket: an object written after the listing is never touched, whether or not the listing named it.
namespace tess {

class RenterdService;

// What the clean-up needs of the daemon's service: its present launch inputs, the local database
// maintenance lease, the daemon's stop, start and wait for its API, the storage figures it makes
// stale and the activity log.
struct RenterdLocalObjectMetadataCleanupNeeds {
    std::function<RenterdLaunchConfiguration()> currentLaunchConfiguration;
    std::function<std::string(const RenterdLaunchConfiguration&)> localAPIPassword;
    std::function<bool()> isLocalDatabaseMaintenanceActive;
    std::function<void(bool active)> setLocalDatabaseMaintenanceActive;
    std::function<QCoro::Task<void>(bool suppressesAutomaticStart)> stopRenterd;
    std::function<void()> startRenterdAfterMaintenance;
    std::function<QCoro::Task<void>(RenterdLaunchConfiguration, std::string apiPassword,
                                    std::string timeoutMessage, bool isGenericWait, double timeoutSeconds,
                                    std::stop_token)>
        waitForAPIResponse;
    std::function<void()> invalidateStorageUsageCaches;
    std::function<void(std::string_view)> logAction;
};

// The row counts of the metadata tables from the one row sqlite3 prints for them: eight signed decimal
// integers between "|" (an optional sign, digits only, within 64 bits), in the record's order. Anything
// else throws databaseMaintenanceFailed.
RenterdBackupBucketMetadataTableCounts parsedMetadataTableCounts(std::string_view output);

// Trimmed of "/" at both ends, without empty or repeated keys, ascending.
std::vector<std::string> normalizedCleanupObjectKeys(std::vector<std::string> keys);

// The highest object row of the daemon's database now. Read it before listing the bucket: every object
// written after that has a higher row, and the clean-up keeps it.
QCoro::Task<std::int64_t> renterdLocalObjectRowWatermark(RenterdLocalObjectMetadataCleanupNeeds needs,
                                                         std::stop_token token = {});

// Stops the daemon, copies its database into a maintenance copy (owner-only, in MaintenanceBackups),
// removes the rows of the bucket's objects that are neither kept nor newer than the watermark and the
// slabs nothing uses any more, checks that exactly the kept objects it held and the newer ones remain,
// restarts the daemon and waits for it. An empty kept list removes no
// object row (cleanAllLocalObjectMetadata does that, explicitly). Holds the local database maintenance
// lease and refuses while another maintenance holds it; a failure (a failed check among them) puts the
// maintenance copy back and restarts the daemon before it is thrown.
QCoro::Task<RenterdBackupBucketMetadataCleanupReport>
cleanLocalObjectMetadata(RenterdLocalObjectMetadataCleanupNeeds needs,
                         std::vector<std::string> keptObjectKeys, std::string bucket, std::string label,
                         std::int64_t objectRowWatermark, std::stop_token token = {});
// The same with every object row of the bucket up to the watermark removed.
QCoro::Task<RenterdBackupBucketMetadataCleanupReport>
cleanAllLocalObjectMetadata(RenterdLocalObjectMetadataCleanupNeeds needs, std::string bucket,
                            std::string label, std::int64_t objectRowWatermark, std::stop_token token = {});

// The same three for a caller that holds the daemon's service.
QCoro::Task<std::int64_t> renterdLocalObjectRowWatermark(RenterdService& service, std::stop_token token = {});
QCoro::Task<RenterdBackupBucketMetadataCleanupReport>
cleanLocalObjectMetadata(RenterdService& service, std::vector<std::string> keptObjectKeys, std::string bucket,
                         std::string label, std::int64_t objectRowWatermark, std::stop_token token = {});
QCoro::Task<RenterdBackupBucketMetadataCleanupReport>
cleanAllLocalObjectMetadata(RenterdService& service, std::string bucket, std::string label,
                            std::int64_t objectRowWatermark, std::stop_token token = {});

} // namespace tess
