#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "engine/controller/BackupEngineController.h"

namespace tess {

bool BackupEngineController::canStopSourceScan() const
{
    const auto& state = liveState_.get();
    return state.isRunningBackup && state.isScanningSources && !state.isStoppingSourceScan &&
           runScheduling_.activeSourceScanToken() != nullptr;
}

bool BackupEngineController::requestSourceScanStop()
{
    if (!canStopSourceScan() || !runScheduling_.activeSourceScanToken())
        return false;
    runScheduling_.activeSourceScanToken()->requestCancellation();
    updateLiveState([](BackupEngineLiveState& state) {
        state.isStoppingSourceScan = true;
        state.activityDescription = "Stopping the source scan safely.";
    });
    log("Requested a safe stop for the active source scan.");
    return true;
}

void BackupEngineController::toggleScheduledBackupPause()
{
    const auto refuse = [this](const char* text) {
        updateLiveState([&](BackupEngineLiveState& state) { state.activityDescription = text; });
    };
    if (freezeGate_.isActive())
        return refuse("Fresh Installation validation is preserving the saved owner configuration.");
    if (!hasAnyBackupSource())
        return refuse("Add a source before pausing or resuming scheduled backup work.");
    if (safetyFaults_.contains(BackupEnginePersistedStateSafetyFaultKind::configuration))
        return refuse("Re-save the Backup source configuration before changing its schedule.");
    refreshLastErrorPresentation();
    const bool wasPaused = liveState_.get().isEnginePaused;
    const bool pauses = !wasPaused;
    updateLiveState([&](BackupEngineLiveState& state) { state.isEnginePaused = pauses; });
    BackupEngineConfiguration configuration;
    for (const auto& folder : sourceFolders_.get())
        configuration.sourceFolders.push_back({folder.id, resolvedPathText(folder.path)});
    configuration.isEnginePaused = pauses;
    configuration.protectionSourceSelection = protectionSourceSelection_.get();
    configuration.confirmedProtectionAtBySourcePath = confirmedProtectionAtBySourcePath_.get();
    if (!saveConfiguration(configuration, false)) {
        updateLiveState([&](BackupEngineLiveState& state) { state.isEnginePaused = wasPaused; });
        return;
    }
    const bool requestedStop = pauses && requestSourceScanStop();
    std::string text;
    if (!pauses)
        text = "Resumed the scheduled backup engine.";
    else if (requestedStop)
        text = "Pausing and stopping the current source scan safely.";
    else if (liveState_.get().isRunningBackup)
        text = "Paused future scans. The current remote package will finish safely.";
    else
        text = "Paused the scheduled backup engine.";
    updateLiveState([&](BackupEngineLiveState& state) { state.activityDescription = text; });
    log(text);
    if (pauses) {
        runsEnvironment_->pauseCommonDocumentsBackup();
        // A pause is when the daemon's local records of deleted snapshots may be cleaned.
        startDeferredSnapshotDeleteMetadataCleanup();
    }
    refreshAutomaticBackupSchedule();
}

} // namespace tess
