#include "engine/controller/BackupEngineController.h"

#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "engine/runs/BackupEngineUploadFlowPresentation.h"
#include "platform/TimeSource.h"

#include <algorithm>

namespace tess {

QCoro::Task<void> BackupEngineController::waitForPendingSnapshotStartupTasks()
{
    // Each task ends with its own outcome; the caller only needs them to be over.
    if (startupPendingSnapshotRecoveryTask.isValid() && !startupPendingSnapshotRecoveryTask.isFinished()) {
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

void BackupEngineController::startLiveTransferPresentationTicker()
{
    liveTransferPresentationTickerTask.cancel();
    liveTransferPresentationTickerTask = TaskHandle<void>::start([this](std::stop_token token) -> QCoro::Task<void> {
        // The task is cancelled when the controller goes, before the state it touches.
        while (!token.stop_requested()) {
            const auto now = tess::now();
            updateUploadFlowSpeedPresentation(now);
            updateRestoreSpeedPresentation(now);
            try {
                auto pause = sleepFor(std::chrono::seconds(1), token);
                co_await pause;
            } catch (const CancellationError&) {
                co_return;
            }
        }
    });
}

void BackupEngineController::updateRestoreSpeedPresentation(Date now)
{
    const auto& state = liveState_.get();
    if (!state.isRestoring) {
        currentRestoreEffectiveStartedAt.reset();
        return;
    }
    if (state.currentRestoreProcessedBytes == 0)
        return;
    if (!currentRestoreEffectiveStartedAt)
        currentRestoreEffectiveStartedAt = now;
    const double speed = transferBytesPerSecondSince(state.currentRestoreProcessedBytes,
                                                     *currentRestoreEffectiveStartedAt, now);
    if (speed > 0)
        updateLiveState([&](BackupEngineLiveState& live) { live.currentRestoreSpeedBytesPerSecond = speed; });
}

void BackupEngineController::applySourceScanProgress(const BackupEngineSourceScanProgress& progress,
                                                     const std::shared_ptr<BackupEngineSourceScanCancellationToken>& token)
{
    const auto& state = liveState_.get();
    if (!token || runScheduling_.activeSourceScanToken() != token || !state.isRunningBackup || !state.isScanningSources)
        return;
    const std::optional<std::string> path =
        progress.currentPath.empty() ? std::nullopt : std::optional<std::string>(progress.currentPath);
    updateLiveState([&](BackupEngineLiveState& live) {
        live.currentSourceScanVisitedItemCount = progress.visitedItemCount;
        live.currentSourceScanVisitedFileCount = progress.visitedFileCount;
        live.currentSourceScanVisitedDirectoryCount = progress.visitedDirectoryCount;
        live.currentSourceScanPath = path;
        if (!live.isStoppingSourceScan)
            live.activityDescription = "Scanning " + std::to_string(progress.visitedItemCount) +
                                       " item(s): " + path.value_or("preparing protected items") + ".";
    });
}

} // namespace tess
