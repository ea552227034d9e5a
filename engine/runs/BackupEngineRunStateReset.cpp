#include "engine/controller/BackupEngineController.h"

#include "core/TessellariumMaintenanceCoordinator.h"

namespace tess {

void BackupEngineController::schedulePendingSnapshotDiscardCleanup(const std::set<std::string>& payloadKeys,
                                                                   double delaySeconds)
{
    if (isAutomaticSchedulingSuspended()) {
        coordinator_.cancel(TessellariumMaintenanceJobKind::pendingSnapshotDiscardCleanup);
        return;
    }
    deferredPendingSnapshotDiscardPayloadKeys.insert(payloadKeys.begin(), payloadKeys.end());
    if (deferredPendingSnapshotDiscardPayloadKeys.empty())
        return;
    // The coordinator may outlive this controller: the job only runs while the controller exists.
    std::weak_ptr<BackupEngineController*> owner = lifetimeReference;
    coordinator_.schedule(TessellariumMaintenanceJobKind::pendingSnapshotDiscardCleanup, delaySeconds,
                          [owner](std::stop_token) -> QCoro::Task<void> {
                              if (const auto self = owner.lock())
                                  (*self)->runPendingSnapshotDiscardCleanup();
                              co_return;
                          });
}

void BackupEngineController::runPendingSnapshotDiscardCleanup()
{
    if (isAutomaticSchedulingSuspended() || deferredPendingSnapshotDiscardPayloadKeys.empty())
        return;
    // Payloads are deleted only once every reference set has been read; the Zira references cannot
    // be read in this build, so the whole cleanup waits and nothing is deleted.
    log("Background cleanup for detached Backup payload data remains queued safely: Zira payload references are "
        "not available in this build.");
    schedulePendingSnapshotDiscardCleanup({}, 300);
}

void BackupEngineController::resetRunState(const std::string& activityDescription)
{
    using JobKind = TessellariumMaintenanceJobKind;
    schedulerTask.cancel();
    schedulerTask = {};
    coordinator_.cancel(JobKind::deferredCompaction);
    coordinator_.cancel(JobKind::backupRecoveryAndRetention);
    coordinator_.cancel(JobKind::pendingSnapshotDeletion);
    coordinator_.cancel(JobKind::pendingSnapshotDiscardCleanup);
    pendingSnapshotDeleteManifestKeys.clear();
    deferredPendingSnapshotDiscardPayloadKeys.clear();

    startupPendingSnapshotRecoveryGeneration += 1;
    startupPendingSnapshotRecoveryTask.cancel();
    startupPendingSnapshotRecoveryTask = {};
    pendingSnapshotDiscardTask.cancel();
    pendingSnapshotDiscardTask = {};
    cancelPendingSnapshotFinalizeWatcher();
    pendingSnapshotFinalizeWatcherTask = {};

    sourceFolders.set({});
    protectionSourceSelection.set(BackupEngineProtectionSourceSelection{});
    pendingAutomaticBackupRetrySlotStartAt.reset();
    pendingSnapshotState.reset();
    runJournalState.reset();
    hasRecoveredDeferredQueueContinuation = false;
    hasDeferredPendingSnapshotRunJournalReplay = false;
    unresolvedBackupFailureDescription.reset();
    compactionJournalState.reset();
    compactionCompletionState.reset();
    recoveryAnchorJournalState = TessellariumRecoveryAnchorJournal{};
    multipartBuildStatesByPath.clear();
    persistedStateSafetyFaults.clear();
    firstDroppedSmallChangeObservedAt.reset();
    lastObservedRenterdNetworkWaitLocalBytes.reset();

    currentUploadStartedAt.reset();
    currentUploadLastProgressAt.reset();
    currentUploadLastProgressBytesSent = 0;
    currentFlowUploadLastProgressAt.reset();
    currentFlowUploadLastProgressBytesUsed = 0;
    currentFlowUploadEffectiveStartedAt.reset();
    currentRestoreEffectiveStartedAt.reset();

    BackupEngineLiveState initial;
    initial.activityDescription = activityDescription;
    liveState.set(std::move(initial));
}

} // namespace tess
