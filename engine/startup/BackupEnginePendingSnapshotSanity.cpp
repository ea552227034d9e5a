// What a pending snapshot that survived a relaunch still means: stale and empty, an interrupted upload
// queue to continue, or a damaged publication to preserve.

#include "engine/controller/BackupEngineController.h"
#include "engine/publication/BackupEngineUploadPlanning.h"
#include "platform/TimeSource.h"

#include <algorithm>
#include <set>

namespace tess {

namespace {

constexpr double kRecoveredQueueRetryDelaySeconds = 60;

} // namespace

QCoro::Task<void> BackupEngineController::removeStaleEmptyPendingSnapshot(std::stop_token token)
{
    if (!pendingSnapshot_.state())
        co_return;
    const auto state = *pendingSnapshot_.state();
    if (state.provisionalManifestKey)
        co_return;
    if (!sourceRootsMatch(state.sourceRoots, state.entries))
        co_return;
    auto list = startupEnvironment_->listBackupObjectKeys(token);
    const auto listed = co_await std::move(list);
    if (!listed.empty())
        co_return;
    auto read = startupEnvironment_->backupBucketUsage(token);
    const auto usage = co_await std::move(read);
    if (!usage || usage->slabBufferBytes != 0 || usage->unfinishedObjectBytes != 0 || usage->reportsBufferedSlabData)
        co_return;
    clearPendingSnapshotState(false);
    if (pendingSnapshot_.state())
        co_return;
    updateLiveState([](BackupEngineLiveState& live) { live.activityDescription = "No payload data detected yet."; });
    log("Removed a stale empty pending snapshot because only the configured source-root directories remained and "
        "renterd had no buffered or remote backup data.");
}

QCoro::Task<bool> BackupEngineController::recoverIncompleteBackupQueue(std::stop_token token)
{
    if (!pendingSnapshot_.state() || pendingSnapshot_.state()->pendingPayloadKeys.empty())
        co_return false;
    {
        auto ensure = startupEnvironment_->ensureBackupBucket(token);
        co_await std::move(ensure);
    }
    auto list = startupEnvironment_->listBackupObjectKeys(token);
    const auto listedKeys = co_await std::move(list);
    co_return recoverIncompleteBackupQueueFromListing(std::set<std::string>(listedKeys.begin(), listedKeys.end()));
}

bool BackupEngineController::recoverIncompleteBackupQueueFromListing(const std::set<std::string>& listed)
{
    using FaultKind = BackupEnginePersistedStateSafetyFaultKind;
    if (!pendingSnapshot_.state())
        return false;
    const auto state = *pendingSnapshot_.state();
    const std::set<std::string> pendingKeys(state.pendingPayloadKeys.begin(), state.pendingPayloadKeys.end());
    std::int64_t missingCount = 0;
    for (const auto& key : pendingKeys)
        if (!listed.contains(key))
            ++missingCount;
    if (missingCount == 0)
        return false;
    const auto count = std::to_string(missingCount);
    if (state.provisionalManifestKey) {
        const std::string message = "The interrupted Backup has a provisional manifest (" +
                                    *state.provisionalManifestKey + ") but " + count +
                                    " referenced payload(s) are missing. Tessellarium preserved the manifest, "
                                    "journal, and all remaining remote data for diagnosis instead of rebuilding or "
                                    "deleting anything.";
        recordPersistedStateSafetyFault(FaultKind::pendingPayloadIntegrity, message);
        throw BackupEngineError::stageFailed("Pending Backup payload integrity", message);
    }
    clearPersistedStateSafetyFault(FaultKind::pendingPayloadIntegrity);
    runScheduling_.setRecoveredDeferredQueueContinuation(true);
    startPendingSnapshotFinalizeWatcher();
    const std::string message = "Recovered an incomplete Backup queue with " + count +
                                " payload(s) still to upload. Tessellarium will rescan and continue automatically.";
    const bool isPaused = liveState_.get().isEnginePaused;
    if (!hasAnyBackupSource() || isPaused) {
        updateLiveState([isPaused](BackupEngineLiveState& live) {
            live.activityDescription = isPaused ? "Backup is paused with incomplete queued work preserved."
                                                : "Incomplete Backup work is preserved until a source is configured "
                                                  "again.";
        });
    } else {
        scheduleAutomaticBackupRetry(automaticBackupSlotStart(tess::now()), message,
                                     kRecoveredQueueRetryDelaySeconds);
    }
    log(message);
    return true;
}

} // namespace tess
