#include "engine/controller/BackupEngineController.h"

#include "core/TessellariumMaintenanceCoordinator.h"

namespace tess {

void BackupEngineController::resetRunState(const std::string& activityDescription)
{
    using JobKind = TessellariumMaintenanceJobKind;
    schedulerTask_.cancel();
    schedulerTask_ = {};
    coordinator_.cancel(JobKind::deferredCompaction);
    coordinator_.cancel(JobKind::backupRecoveryAndRetention);
    coordinator_.cancel(JobKind::pendingSnapshotDeletion);
    coordinator_.cancel(JobKind::pendingSnapshotDiscardCleanup);
    deletionQueue_.forget();
    deferredDiscardKeys_.forget();

    startupPendingSnapshotRecoveryGeneration += 1;
    startupPendingSnapshotRecoveryTask.cancel();
    startupPendingSnapshotRecoveryTask = {};
    pendingSnapshotDiscardTask.cancel();
    pendingSnapshotDiscardTask = {};
    cancelPendingSnapshotFinalizeWatcher();
    pendingSnapshotFinalizeWatcherTask_ = {};

    sourceFolders.set({});
    protectionSourceSelection.set(BackupEngineProtectionSourceSelection{});
    pendingAutomaticBackupRetrySlotStartAt_.reset();
    pendingSnapshotState.reset();
    runJournal_.forget();
    hasRecoveredDeferredQueueContinuation = false;
    hasDeferredPendingSnapshotRunJournalReplay = false;
    unresolvedBackupFailureDescription.reset();
    compactionJournalState.reset();
    compactionCompletionState.reset();
    recoveryAnchorJournalState = TessellariumRecoveryAnchorJournal{};
    multipartBuilds_.forgetBuilds();
    safetyFaults_.clearAll();
    firstDroppedSmallChangeObservedAt.reset();
    lastObservedRenterdNetworkWaitLocalBytes.reset();

    currentUploadStartedAt_.reset();
    currentUploadLastProgressAt.reset();
    currentUploadLastProgressBytesSent_ = 0;
    currentFlowUploadLastProgressAt.reset();
    currentFlowUploadLastProgressBytesUsed = 0;
    currentFlowUploadEffectiveStartedAt_.reset();
    currentRestoreEffectiveStartedAt.reset();

    BackupEngineLiveState initial;
    initial.activityDescription = activityDescription;
    liveState.set(std::move(initial));
}

} // namespace tess
