// The engine's half of the recovery when the network or the daemon comes back: a stale waiting error
// goes, a parked automatic backup is woken at once and the idle activity text returns.
#include "engine/runs/BackupEngineConnectivityRecovery.h"

#include "core/TessellariumOperationGate.h"
#include "core/runtime/Published.h"
#include "engine/runs/BackupEngineRunScheduling.h"
#include "engine/runs/BackupEngineRunsEnvironment.h"
#include "platform/TimeSource.h"
#include "platform/base/AsciiText.h"
#include "renterd/internet/TessellariumInternetUsageService.h"

namespace tess {

namespace {

// Whether the internet usage policy lets automatic transfers run now; an approved person-started
// transfer counts on a metered or Low Data link.
bool allowsTransfersAfterConnectivityReturned(const TessellariumInternetUsageState& state)
{
    using Policy = TessellariumInternetUsagePolicy;
    // These two refusals come before the approval test, so an approved transfer cannot override a
    // paused policy or a path that is not satisfied.
    if (state.policy == Policy::paused || state.pathStatus != TessellariumNetworkPathStatus::satisfied)
        return false;
    // Under the automatic policy, an expensive link without an approved transfer gives false, and
    // the same link with one gives true. Any policy left after this test passes whatever the link
    // costs.
    if (state.policy == Policy::automatic)
        return state.isUserApprovedTransferActive || (!state.isExpensive && !state.isConstrained);
    return true;
}

// Recognises a waiting error by its wording alone, ignoring case. The pause text must match whole,
// the internet usage text only at its start after trimming, and the others anywhere. Rewording one
// of these messages where it is raised means changing it here too, or the stale error stays shown.
bool isWaitingError(const std::string& error)
{
    const auto lowered = asciiLowercased(error);
    return lowered == asciiLowercased("The backup engine is paused.") ||
           asciiLowercased(asciiTrimmed(error)).starts_with("internet usage failed.") ||
           lowered.find(asciiLowercased("Ziz3 Oreve is still preparing for backup")) != std::string::npos ||
           lowered.find(asciiLowercased("Ziz3 Oreve is not ready for backup operations")) !=
               std::string::npos ||
           lowered.find("renterd is not ready for backup operations") != std::string::npos;
}

} // namespace

void BackupEngineConnectivityRecovery::resumeAfterConnectivityRestored()
{
    // This shared pointer keeps the environment alive to the end of the method, which the gate
    // reference taken further down depends on.
    const auto environment = needs_.runsEnvironment();
    if (!environment->renterdUploadFigures().isUploadReady ||
        !allowsTransfersAfterConnectivityReturned(environment->internetUsageState()))
        return;

    bool clearedError = false;
    const auto& current = needs_.liveState.get();
    // While the engine is paused the error still holds, so it is left in place.
    if (current.lastErrorDescription && !current.isEnginePaused &&
        isWaitingError(*current.lastErrorDescription)) {
        needs_.refreshLastErrorPresentation();
        needs_.log("Cleared the waiting backup connectivity error after Ziz3 Oreve recovered.");
        clearedError = true;
    }

    auto& scheduling = needs_.runScheduling;
    if (scheduling.pendingRetrySlotStartAt()) {
        const auto now = tess::now();
        // A parked retry without a date counts as infinitely far off, so it is also woken now.
        const auto due = needs_.liveState.get().automaticBackupRetryAt.value_or(
            std::chrono::system_clock::time_point::max());
        // A retry already due is left to the scheduler, with its date and the activity text
        // untouched.
        if (due > now) {
            needs_.updateLiveState([&](BackupEngineLiveState& state) {
                state.automaticBackupRetryAt = now;
                state.nextScheduledBackupAt = now;
                state.activityDescription = "Internet is available again. Retrying the waiting backup.";
            });
            needs_.log("Internet is available again. Waking the waiting scheduled backup now.");
            // The new date is stored first and the old task cancelled next, so that the refresh
            // plans from now instead of from the earlier wait.
            scheduling.cancelScheduler();
            needs_.refreshAutomaticBackupSchedule();
        }
        // A parked retry ends the recovery here even if an error was cleared, so the idle text
        // below cannot replace the retry's own text.
        return;
    }

    // The phrases searched for are written in lower case to match this copy. The second also finds
    // the text this method sets when it wakes a retry, so a later recovery can clear it.
    const auto activity = asciiLowercased(needs_.liveState.get().activityDescription);
    const bool announcesWait =
        activity.find("retrying the scheduled backup after connectivity returned") != std::string::npos ||
        activity.find("internet is available again. retrying") != std::string::npos ||
        activity.find("backup is waiting and will retry automatically") != std::string::npos;
    if (!announcesWait && !clearedError)
        return;
    // A running, restoring or queued foreground operation keeps its own activity text.
    const auto& gate = environment->operationGate().state();
    if (needs_.liveState.get().isRunningBackup || needs_.liveState.get().isRestoring ||
        gate.activeKind != TessellariumOperationKind::idle || gate.pendingForegroundKind)
        return;
    const auto idle =
        needs_.hasAnyBackupSource() ? "Scheduled backups are active." : "No protected items are selected.";
    needs_.updateLiveState([&](BackupEngineLiveState& state) { state.activityDescription = idle; });
}

} // namespace tess
