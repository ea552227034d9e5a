/*
 * Puts the controller's run state back to its starting point in one synchronous call. It first
 * cancels the scheduler, the maintenance jobs, the recovery, discard and cleanup tasks and the
 * finalize watcher, then empties the state such work uses, and lastly replaces the live state. The
 * order matters: emptying first would leave work running against state that is already gone.
 */
#include "engine/controller/BackupEngineController.h"

#include "core/TessellariumMaintenanceCoordinator.h"

namespace tess {

void BackupEngineController::resetRunState(const std::string& activityDescription)
{
    using JobKind = TessellariumMaintenanceJobKind;
    // A recovery status refresh still under way describes the state being replaced: it publishes nothing.
    advanceRecoveryLiveStateRefreshGeneration();
    // This also empties the task handle, so a later startSchedulerUnlessRunning finds no valid
    // task and can start a new one.
    runScheduling_.cancelScheduler();
    coordinator_.cancel(JobKind::deferredCompaction);
    coordinator_.cancel(JobKind::backupRecoveryAndRetention);
    coordinator_.cancel(JobKind::pendingSnapshotDeletion);
    coordinator_.cancel(JobKind::pendingSnapshotDiscardCleanup);
    deletionQueue_.forget();
    deferredDiscardKeys_.forget();

    // The number moves on before the cancel, so a recovery that kept the old number no longer
    // matches.
    startupPendingSnapshotRecoveryGeneration += 1;
    startupPendingSnapshotRecoveryTask.cancel();
    startupPendingSnapshotRecoveryTask = {};
    pendingSnapshotDiscardTask.cancel();
    pendingSnapshotDiscardTask = {};
    cancelPendingSnapshotFinalizeWatcher();
    deferredMetadataCleanupWakeTask_.cancel();
    deferredMetadataCleanupWakeTask_ = {};
    deferredMetadataCleanupTask_.cancel();
    deferredMetadataCleanupTask_ = {};
    deferredMetadataCleanupStartedAt_.reset();
    deferredMetadataCleanupReason_.reset();

    sourceFolders_.set({});
    protectionSourceSelection_.set(BackupEngineProtectionSourceSelection{});
    runScheduling_.setPendingRetrySlot(std::nullopt);
    pendingSnapshot_.forget();
    runJournal_.forget();
    runScheduling_.setRecoveredDeferredQueueContinuation(false);
    hasDeferredPendingSnapshotRunJournalReplay = false;
    runScheduling_.clearUnresolvedFailure();
    compactionJournal_.forget();
    compactionCompletionState.reset();
    recoveryAnchorJournalState = TessellariumRecoveryAnchorJournal{};
    multipartBuilds_.forgetBuilds();
    safetyFaults_.clearAll();
    runScheduling_.clearDroppedSmallChange();
    uploadFlowPresentation_->forget();

    currentRestoreEffectiveStartedAt.reset();

    // Built from defaults, so no figure of the old state survives, and set in one call with the
    // caller's text as its activity description.
    BackupEngineLiveState initial;
    initial.activityDescription = activityDescription;
    liveState_.set(std::move(initial));
}

} // namespace tess
