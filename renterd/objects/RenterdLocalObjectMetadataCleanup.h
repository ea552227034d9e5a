#pragma once

#include "renterd/records/RenterdReportsAndJournals.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

// Removes from the daemon's own database the metadata of objects that no longer exist remotely, while
// the daemon is stopped, and only for objects that were already there when the caller listed the
// bucket: an object written after the listing is never touched, whether or not the listing named it.
namespace tess {

class RenterdService;

// Trimmed of "/" at both ends, without empty or repeated keys, ascending.
std::vector<std::string> normalizedCleanupObjectKeys(std::vector<std::string> keys);

// The highest object row of the daemon's database now. Read it before listing the bucket: every object
// written after that has a higher row, and the clean-up keeps it.
QCoro::Task<std::int64_t> renterdLocalObjectRowWatermark(RenterdService& service, std::stop_token token = {});

// Stops the daemon, copies its database into a maintenance copy (owner-only, in MaintenanceBackups),
// removes the rows of the bucket's objects that are neither kept nor newer than the watermark and the
// slabs nothing uses any more, checks that exactly the kept objects it held and the newer ones remain,
// restarts the daemon and waits for it. An empty kept list removes no
// object row (cleanAllLocalObjectMetadata does that, explicitly). Holds the local database maintenance
// lease and refuses while another maintenance holds it; a failure (a failed check among them) puts the
// maintenance copy back and restarts the daemon before it is thrown.
QCoro::Task<RenterdBackupBucketMetadataCleanupReport>
cleanLocalObjectMetadata(RenterdService& service, std::vector<std::string> keptObjectKeys, std::string bucket,
                         std::string label, std::int64_t objectRowWatermark, std::stop_token token = {});
// The same with every object row of the bucket up to the watermark removed.
QCoro::Task<RenterdBackupBucketMetadataCleanupReport>
cleanAllLocalObjectMetadata(RenterdService& service, std::string bucket, std::string label,
                            std::int64_t objectRowWatermark, std::stop_token token = {});


} // namespace tess
