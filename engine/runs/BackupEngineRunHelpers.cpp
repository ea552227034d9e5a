/*
 * Waits for the pending snapshot's startup work to be over and feeds source scan progress into the
 * published live state. The first method suspends until the recovery task and then the discard
 * task have finished, whatever their outcome. The second lets through progress of the active scan
 * only and writes its figures in a single live state update.
 */
#include "engine/controller/BackupEngineController.h"

namespace tess {

QCoro::Task<void> BackupEngineController::waitForPendingSnapshotStartupTasks()
{
    // Each task ends with its own outcome; the caller only needs them to be over.
    if (startupPendingSnapshotRecoveryTask.isValid() && !startupPendingSnapshotRecoveryTask.isFinished()) {
        // Awaiting rethrows the task's own error; caught here, a failed recovery does not skip the
        // wait for the discard below.
        try {
            auto recovery = startupPendingSnapshotRecoveryTask.result();
            co_await recovery;
        } catch (...) {
        }
    }
    if (pendingSnapshotDiscardTask.isValid() && !pendingSnapshotDiscardTask.isFinished()) {
        try {
            auto discard = pendingSnapshotDiscardTask.result();
            co_await discard;
        } catch (...) {
        }
    }
}

void BackupEngineController::applySourceScanProgress(const BackupEngineSourceScanProgress& progress,
                                                     const std::shared_ptr<BackupEngineSourceScanCancellationToken>& token)
{
    const auto& state = liveState_.get();
    // Progress counts only when its token is the very object now active. The null check comes
    // first because a null token would otherwise equal an empty active one.
    if (!token || runScheduling_.activeSourceScanToken() != token || !state.isRunningBackup || !state.isScanningSources)
        return;
    const std::optional<std::string> path =
        progress.currentPath.empty() ? std::nullopt : std::optional<std::string>(progress.currentPath);
    updateLiveState([&](BackupEngineLiveState& live) {
        live.currentSourceScanVisitedItemCount = progress.visitedItemCount;
        live.currentSourceScanVisitedFileCount = progress.visitedFileCount;
        live.currentSourceScanVisitedDirectoryCount = progress.visitedDirectoryCount;
        live.currentSourceScanPath = path;
        // During a stop the counters and path still move on, but the activity text already shown
        // is kept.
        if (!live.isStoppingSourceScan)
            live.activityDescription = "Scanning " + std::to_string(progress.visitedItemCount) +
                                       " item(s): " + path.value_or("preparing protected items") + ".";
    });
}

} // namespace tess
