// Whether the objects a manifest needs are in the backup bucket, and the daemon's local object
// metadata cut down to what the bucket lists.

#include "engine/startup/BackupEngineObjectPresence.h"

#include "engine/startup/BackupEngineStartupEnvironment.h"

#include <set>

namespace tess {

namespace {

constexpr const char* kPresenceBackupBucket = "tessellarium";
constexpr const char* kPresenceBackupBucketDisplayName = "Tessellarium";

} // namespace

// `keys` is taken by value so that the coroutine owns it across its suspensions. Keys are checked
// one after another, without duplicates, and the first missing one ends the search. No keys at all
// answers false, so a caller cannot take "nothing to check" for "all stored".
QCoro::Task<bool> BackupEngineObjectPresence::allPresent(std::vector<std::string> keys, std::stop_token token)
{
    const std::set<std::string> unique(keys.begin(), keys.end());
    if (unique.empty())
        co_return false;
    for (const auto& key : unique) {
        auto ensure = needs_.startupEnvironment().ensureBackupBucket(token);
        co_await std::move(ensure);
        auto exists = needs_.startupEnvironment().backupObjectExists(key, token);
        if (!co_await std::move(exists))
            co_return false;
    }
    co_return true;
}

QCoro::Task<void>
BackupEngineObjectPresence::cleanLocalObjectMetadataKeepingListedObjects(std::stop_token token)
{
    auto list = needs_.startupEnvironment().listBackupObjectKeys(token);
    const auto listed = co_await std::move(list);
    // The listing is complete before the cleaning starts: if it throws, the local metadata stays
    // as it was.
    const std::set<std::string> unique(listed.begin(), listed.end());
    auto clean = needs_.startupEnvironment().cleanLocalObjectMetadata(
        std::vector<std::string>(unique.begin(), unique.end()), kPresenceBackupBucket,
        kPresenceBackupBucketDisplayName, token);
    co_await std::move(clean);
}

QCoro::Task<bool> BackupEngineObjectPresence::recoverStaleBufferedSlabData(std::vector<std::string> keys,
                                                                           std::stop_token token)
{
    const std::set<std::string> unique(keys.begin(), keys.end());
    if (unique.empty())
        co_return false;
    auto read = needs_.startupEnvironment().backupBucketUsage(token);
    const auto usage = co_await std::move(read);
    // Goes on only with buffered bytes and no unfinished object: 4096 buffered and 0 unfinished
    // continues, 4096 and 1 stops here, as does a missing usage.
    if (!usage || usage->slabBufferBytes == 0 || usage->unfinishedObjectBytes != 0)
        co_return false;
    // Must come before the cleaning, which drops local metadata: the keys have to be confirmed in
    // the bucket first.
    auto present = allPresent(std::vector<std::string>(unique.begin(), unique.end()), token);
    if (!co_await std::move(present))
        co_return false;
    auto clean = cleanLocalObjectMetadataKeepingListedObjects(token);
    co_await std::move(clean);
    auto refresh = needs_.refreshLiveStateGuarded(token);
    co_await std::move(refresh);
    // Read after the refresh, so the answer reflects the cleaning. False here does not mean
    // nothing was changed, as the metadata has already been cut down.
    const auto figures = needs_.startupEnvironment().daemonFigures();
    co_return figures.backupBucketBufferedPackedBytesUsed == 0 && figures.backupBucketUnfinishedObjectBytesUsed == 0;
}

} // namespace tess
