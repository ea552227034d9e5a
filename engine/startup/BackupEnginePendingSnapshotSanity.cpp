// What a pending snapshot that survived a relaunch still means: stale and empty, an interrupted upload
// queue to continue, or a damaged publication to preserve.

#include "engine/startup/BackupEnginePendingSnapshotSanity.h"

#include "core/BackupEngineError.h"
#include "engine/publication/BackupEnginePendingSnapshot.h"
#include "engine/publication/BackupEngineUploadPlanning.h"
#include "engine/startup/BackupEngineStartupEnvironment.h"
#include "platform/TimeSource.h"

#include <algorithm>
#include <set>

namespace tess {

namespace {

// In seconds; used only for a recovered queue that can continue at once, not for one that is
// paused or has no source.
constexpr double kRecoveredQueueRetryDelaySeconds = 60;

} // namespace

// Clears the pending snapshot only when every check agrees that it holds nothing: no provisional
// manifest, entries that match the source roots, an empty bucket listing and a usage reading
// without buffered or unfinished data. The local checks come first, so a snapshot with real
// content costs no daemon call. A check that fails, or a daemon read that throws, leaves the
// snapshot as it was.
QCoro::Task<void> BackupEnginePendingSnapshotSanity::removeStaleEmptyPendingSnapshot(std::stop_token token)
{
    if (!needs_.pendingSnapshot.state())
        co_return;
    const auto state = *needs_.pendingSnapshot.state();
    if (state.provisionalManifestKey)
        co_return;
    if (!sourceRootsMatch(state.sourceRoots, state.entries))
        co_return;
    auto list = needs_.startupEnvironment().listBackupObjectKeys(token);
    const auto listed = co_await std::move(list);
    if (!listed.empty())
        co_return;
    auto read = needs_.startupEnvironment().backupBucketUsage(token);
    const auto usage = co_await std::move(read);
    // A missing reading means unknown, not zero, so it keeps the snapshot. The buffered and
    // unfinished figures are needed beside the listing because an upload can have left data there
    // without a listed object.
    if (!usage || usage->slabBufferBytes != 0 || usage->unfinishedObjectBytes != 0 || usage->reportsBufferedSlabData)
        co_return;
    needs_.clearPendingSnapshot();
    // Clearing can fail and keep the record, so the state is read again and success is reported
    // only once it is gone.
    if (needs_.pendingSnapshot.state())
        co_return;
    needs_.showActivity("No payload data detected yet.");
    needs_.log("Removed a stale empty pending snapshot because only the configured source-root directories "
               "remained and "
               "renterd had no buffered or remote backup data.");
}

// Ensures the bucket before listing it. An exception from either step reaches the caller, so a
// failed listing is never taken for one in which every payload is missing.
QCoro::Task<bool> BackupEnginePendingSnapshotSanity::recoverIncompleteBackupQueue(std::stop_token token)
{
    if (!needs_.pendingSnapshot.state() || needs_.pendingSnapshot.state()->pendingPayloadKeys.empty())
        co_return false;
    {
        auto ensure = needs_.startupEnvironment().ensureBackupBucket(token);
        co_await std::move(ensure);
    }
    auto list = needs_.startupEnvironment().listBackupObjectKeys(token);
    auto listedKeys = co_await std::move(list);
    co_return recoverIncompleteBackupQueueFromListing(std::move(listedKeys));
}

// Returns false when there is no pending snapshot or no payload is missing, true when the
// remaining queue was kept for continuation. It throws when a provisional manifest exists and
// payloads are missing.
bool BackupEnginePendingSnapshotSanity::recoverIncompleteBackupQueueFromListing(
    std::vector<std::string> listed)
{
    // Looked up in order: a tree of a large bucket's keys would cost more than the keys themselves.
    std::sort(listed.begin(), listed.end());
    if (!needs_.pendingSnapshot.state())
        return false;
    // Only the keys and the provisional key are read: a copy of the whole record would hold a large
    // tree's entries twice, and a second set of its keys, only to count the missing ones.
    const auto& held = *needs_.pendingSnapshot.state();
    const auto provisionalManifestKey = held.provisionalManifestKey;
    std::vector<BackupEnginePayloadKeyText> pendingKeys = held.pendingPayloadKeys;
    std::sort(pendingKeys.begin(), pendingKeys.end());
    // Without this a repeated key would be counted twice: pending a, a, b against a listing of b
    // gives 1 missing, not 2.
    pendingKeys.erase(std::unique(pendingKeys.begin(), pendingKeys.end()), pendingKeys.end());
    std::int64_t missingCount = 0;
    for (const auto& key : pendingKeys)
        if (!std::binary_search(listed.begin(), listed.end(), key.str()))
            ++missingCount;
    pendingKeys = {};
    if (missingCount == 0)
        return false;
    const auto count = std::to_string(missingCount);
    // A provisional manifest already names these payloads, so a gap is damage and not an upload
    // still to do. The fault is recorded before the throw, which also keeps the continuation steps
    // below from running.
    if (provisionalManifestKey) {
        const std::string message =
            "The interrupted Backup has a provisional manifest (" + *provisionalManifestKey + ") but " +
            count +
            " referenced payload(s) are missing. Tessellarium preserved the manifest, "
            "journal, and all remaining remote data for diagnosis instead of rebuilding or "
            "deleting anything.";
        needs_.recordPendingPayloadIntegrityFault(message);
        throw BackupEngineError::stageFailed("Pending Backup payload integrity", message);
    }
    // With no provisional manifest, missing payloads only mean an unfinished upload, so an
    // integrity fault recorded earlier no longer applies.
    needs_.clearPendingPayloadIntegrityFault();
    needs_.noteRecoveredQueueContinuation();
    needs_.startFinalizeWatcher();
    const std::string message = "Recovered an incomplete Backup queue with " + count +
                                " payload(s) still to upload. Tessellarium will rescan and continue automatically.";
    // Read once, so that the branch taken and the text shown agree. Either branch ends in true, as
    // the queue is preserved even when no retry is scheduled.
    const bool isPaused = needs_.isEnginePaused();
    if (!needs_.hasAnyBackupSource() || isPaused) {
        needs_.showActivity(isPaused
                                ? "Backup is paused with incomplete queued work preserved."
                                : "Incomplete Backup work is preserved until a source is configured again.");
    } else {
        needs_.scheduleAutomaticRetry(needs_.automaticBackupSlotStart(tess::now()), message,
                                      kRecoveredQueueRetryDelaySeconds);
    }
    needs_.log(message);
    return true;
}

} // namespace tess
