// Whether the objects a manifest needs are in the backup bucket, and the daemon's local object
// metadata cut down to what the bucket lists.

#include "engine/controller/BackupEngineController.h"

#include <set>

namespace tess {

namespace {

constexpr const char* kPresenceBackupBucket = "tessellarium";
constexpr const char* kPresenceBackupBucketDisplayName = "Tessellarium";

} // namespace

QCoro::Task<bool> BackupEngineController::backupObjectsAllPresent(std::vector<std::string> keys, std::stop_token token)
{
    const std::set<std::string> unique(keys.begin(), keys.end());
    if (unique.empty())
        co_return false;
    for (const auto& key : unique) {
        auto ensure = startupEnvironment_->ensureBackupBucket(token);
        co_await std::move(ensure);
        auto exists = startupEnvironment_->backupObjectExists(key, token);
        if (!co_await std::move(exists))
            co_return false;
    }
    co_return true;
}

QCoro::Task<void> BackupEngineController::cleanLocalObjectMetadataKeepingListedBackupObjects(std::stop_token token)
{
    auto list = startupEnvironment_->listBackupObjectKeys(token);
    const auto listed = co_await std::move(list);
    const std::set<std::string> unique(listed.begin(), listed.end());
    auto clean = startupEnvironment_->cleanLocalObjectMetadata(std::vector<std::string>(unique.begin(), unique.end()),
                                                              kPresenceBackupBucket, kPresenceBackupBucketDisplayName,
                                                              token);
    co_await std::move(clean);
}

QCoro::Task<bool> BackupEngineController::recoverStaleBufferedSlabData(std::vector<std::string> keys,
                                                                       std::stop_token token)
{
    const std::set<std::string> unique(keys.begin(), keys.end());
    if (unique.empty())
        co_return false;
    auto read = startupEnvironment_->backupBucketUsage(token);
    const auto usage = co_await std::move(read);
    if (!usage || usage->slabBufferBytes == 0 || usage->unfinishedObjectBytes != 0)
        co_return false;
    auto present = backupObjectsAllPresent(std::vector<std::string>(unique.begin(), unique.end()), token);
    if (!co_await std::move(present))
        co_return false;
    auto clean = cleanLocalObjectMetadataKeepingListedBackupObjects(token);
    co_await std::move(clean);
    auto refresh = refreshRenterdLiveStateGuarded(token);
    co_await std::move(refresh);
    const auto figures = startupEnvironment_->daemonFigures();
    co_return figures.backupBucketBufferedPackedBytesUsed == 0 && figures.backupBucketUnfinishedObjectBytesUsed == 0;
}

} // namespace tess
