/*
 * Flips the saved pause flag of scheduled backups and, when the flip is a pause, asks a running
 * source scan to stop. The flag is set in the live state first and then written with the
 * configuration, and a failed save puts the old value back and ends the toggle. Only after a
 * successful save are the scan, Common Documents, the metadata clean-up and the schedule touched.
 */
#include "engine/runs/BackupEngineScheduledBackupPause.h"

#include "engine/runs/BackupEngineRunScheduling.h"
#include "engine/runs/BackupEngineRunsEnvironment.h"
#include "engine/scan/BackupEngineSourceScan.h"

namespace tess {

bool BackupEngineScheduledBackupPause::canStopSourceScan() const
{
    // A scan already being stopped does not qualify, so a second request returns false and does
    // not cancel or log again.
    const auto& state = needs_.liveState.get();
    return state.isRunningBackup && state.isScanningSources && !state.isStoppingSourceScan &&
           needs_.runScheduling.activeSourceScanToken() != nullptr;
}

bool BackupEngineScheduledBackupPause::requestSourceScanStop()
{
    if (!canStopSourceScan() || !needs_.runScheduling.activeSourceScanToken())
        return false;
    // Cancellation is only requested here; the scan may still be running when this returns, which
    // is why the state says stopping.
    needs_.runScheduling.activeSourceScanToken()->requestCancellation();
    needs_.changeLiveState([](BackupEngineLiveState& state) {
        state.isStoppingSourceScan = true;
        state.activityDescription = "Stopping the source scan safely.";
    });
    needs_.log("Requested a safe stop for the active source scan.");
    return true;
}

void BackupEngineScheduledBackupPause::toggleScheduledBackupPause()
{
    // A refusal changes only the activity text; the pause flag, the saved configuration and the
    // schedule stay as they were.
    const auto refuse = [this](const char* text) {
        needs_.changeLiveState([&](BackupEngineLiveState& state) { state.activityDescription = text; });
    };
    if (needs_.isOwnerFreezeActive())
        return refuse("Fresh Installation validation is preserving the saved owner configuration.");
    if (!needs_.hasAnyBackupSource())
        return refuse("Add a source before pausing or resuming scheduled backup work.");
    if (needs_.hasConfigurationFault())
        return refuse("Re-save the Backup source configuration before changing its schedule.");
    needs_.refreshLastErrorPresentation();
    const bool wasPaused = needs_.liveState.get().isEnginePaused;
    const bool pauses = !wasPaused;
    needs_.changeLiveState([&](BackupEngineLiveState& state) { state.isEnginePaused = pauses; });
    BackupEngineConfiguration configuration;
    for (const auto& folder : needs_.sourceFolders.get())
        configuration.sourceFolders.push_back({folder.id, resolvedPathText(folder.path)});
    configuration.isEnginePaused = pauses;
    configuration.protectionSourceSelection = needs_.protectionSourceSelection.get();
    configuration.confirmedProtectionAtBySourcePath = needs_.confirmedProtectionAtBySourcePath.get();
    if (!needs_.saveConfiguration(configuration)) {
        // Without this the live state would show a pause that the saved configuration does not
        // hold.
        needs_.changeLiveState([&](BackupEngineLiveState& state) { state.isEnginePaused = wasPaused; });
        return;
    }
    // The short-circuit matters: resuming never asks a scan to stop.
    const bool requestedStop = pauses && requestSourceScanStop();
    std::string text;
    if (!pauses)
        text = "Resumed the scheduled backup engine.";
    else if (requestedStop)
        text = "Pausing and stopping the current source scan safely.";
    else if (needs_.liveState.get().isRunningBackup)
        text = "Paused future scans. The current remote package will finish safely.";
    else
        text = "Paused the scheduled backup engine.";
    needs_.changeLiveState([&](BackupEngineLiveState& state) { state.activityDescription = text; });
    needs_.log(text);
    if (pauses) {
        needs_.runsEnvironment().pauseCommonDocumentsBackup();
        // A pause is when the daemon's local records of deleted snapshots may be cleaned.
        needs_.startDeferredMetadataCleanup();
    }
    needs_.refreshSchedule();
}

} // namespace tess
