/*
 * Keeps the daemon's consensus.db near a size target by measuring it from time to time and
 * starting a maintenance run when it has grown too large. A size check reads the file, publishes
 * the size and a pending flag in the live state, and starts the run as a task only when the check
 * is due and the daemon and the operation gate are ready. The time of the next check links the
 * steps: it is held in memory, shown in the live state and stored in the settings, so it outlasts
 * a restart. Check and run both move it forward.
 */
#include "renterd/maintenance/RenterdAutomaticConsensusMaintenance.h"

#include "core/TessellariumOperationGate.h"
#include "core/TessellariumSettingsProviding.h"
#include "core/runtime/Cancellation.h"
#include "platform/Plist.h"
#include "platform/TimeSource.h"
#include "core/runtime/Published.h"
#include "renterd/RenterdServiceCollaborators.h"
#include "renterd/livestate/RenterdLiveState.h"
#include "renterd/maintenance/RenterdConsensusDatabaseMaintenance.h"
#include "renterd/objects/RenterdDatabaseFiles.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"

#include <algorithm>
#include <filesystem>

namespace tess {

RenterdAutomaticConsensusMaintenance::RenterdAutomaticConsensusMaintenance(Needs needs) : needs_(std::move(needs))
{
    // The first check is due at once unless one was scheduled; a saved time never puts it off by more
    // than a day.
    if (const auto saved = needs_.settings.object(kNextAutomaticSizeCheckSettingsKey)) {
        if (const auto* date = saved->asDate()) {
            const auto savedTime = std::chrono::time_point_cast<std::chrono::system_clock::duration>(*date);
            // A saved time already past is kept and makes the check due at once; one three days
            // ahead is cut to now plus kCheckAfterSmallDatabase. The cut value is not written back
            // to the settings here.
            nextCheckAt_ = std::min(savedTime, now() + kCheckAfterSmallDatabase);
        }
    }
    needs_.updateLiveState(
        [due = nextCheckAt_](RenterdLiveState& state) { state.nextAutomaticConsensusDatabaseSizeCheckAt = due; });
}

RenterdAutomaticConsensusMaintenance::~RenterdAutomaticConsensusMaintenance() = default;

// Changes memory, live state and settings together. Under an owner freeze none of them changes, so
// a check that was due stays due.
void RenterdAutomaticConsensusMaintenance::scheduleNextAutomaticConsensusSizeCheck(Time due)
{
    if (needs_.isOwnerFreezeActive())
        return;
    nextCheckAt_ = due;
    needs_.updateLiveState([due](RenterdLiveState& state) { state.nextAutomaticConsensusDatabaseSizeCheckAt = due; });
    needs_.settings.setValue(plist::Value(plist::dateFrom(due)), kNextAutomaticSizeCheckSettingsKey);
}

bool RenterdAutomaticConsensusMaintenance::holdsAutomaticWorkBack() const
{
    const auto fence = needs_.campaignFenceState();
    return needs_.isOwnerFreezeActive() || fence.isAutomaticSchedulingExplicitlySuspendedForMCPTests ||
           fence.suspendsAutomaticBackupSchedulingUntilCampaignAdmission ||
           fence.isCampaignCleanupRecoverySealSuspensionPinned;
}

void RenterdAutomaticConsensusMaintenance::checkConsensusDatabaseSizeIfDue(
    const RenterdLaunchConfiguration& configuration)
{
    if (holdsAutomaticWorkBack() || needs_.didPrepareForApplicationTermination() ||
        isAutomaticMaintenanceRunning())
        return;
    const auto current = now();
    const bool due = current >= nextCheckAt_;
    // The first check of a launch measures even when it is not due, so the size is shown from the start.
    if (didSampleSizeForCurrentLaunch_ && !due)
        return;
    // Set before the measurement, so a file that cannot be read still uses up the launch's early
    // sample and is not tried again until the check is due.
    didSampleSizeForCurrentLaunch_ = true;

    std::uint64_t size = 0;
    try {
        const auto file = std::filesystem::path(configuration.dataDirectoryPath).lexically_normal() / "consensus.db";
        size = consensusDatabaseFileSize(file);
    } catch (...) {
        // An early sample must leave the schedule alone; only a due check may move it.
        if (due)
            scheduleNextAutomaticConsensusSizeCheck(current + kCheckAfterSmallDatabase);
        return;
    }
    const bool pending = size >= kLocalSizeTargetBytes;
    needs_.updateLiveState([size, pending](RenterdLiveState& state) {
        state.currentConsensusDatabaseSizeBytes = size;
        state.isAutomaticConsensusDatabaseMaintenancePending = pending;
    });
    if (!pending) {
        if (due)
            scheduleNextAutomaticConsensusSizeCheck(current + kCheckAfterSmallDatabase);
        return;
    }
    // The pending flag stays set while a backup engine error holds maintenance back, and a due
    // check is tried again later.
    if (needs_.backupEngineLastErrorDescription()) {
        if (due)
            scheduleNextAutomaticConsensusSizeCheck(current + kCheckAfterBlockedMaintenance);
        return;
    }
    // An early sample ends here: it has published the size but never starts maintenance.
    if (!due)
        return;
    const auto state = needs_.liveState.get();
    const auto gate = needs_.operationGateState();
    const bool ready = state.isProcessRunning && state.isApiResponsive && state.isConsensusSynced &&
                       state.uploadReadinessCode() == "ready" &&
                       gate.activeKind == TessellariumOperationKind::idle && !gate.pendingForegroundKind &&
                       !needs_.isRenterdStateReplacementActive() &&
                       !state.isPreparingConsensusForRecoveredMetadata;
    if (!ready) {
        scheduleNextAutomaticConsensusSizeCheck(current + kCheckAfterBlockedMaintenance);
        return;
    }
    // Set before the task starts, so a run that fails or is cancelled still leaves a future time.
    // Otherwise the check would stay due and the next call after the task ended could start
    // another run.
    scheduleNextAutomaticConsensusSizeCheck(current + kCheckAfterMaintenance);
    task_ = TaskHandle<void>::start([this](std::stop_token token) { return runAutomaticMaintenance(token); });
}

QCoro::Task<void> RenterdAutomaticConsensusMaintenance::runAutomaticMaintenance(std::stop_token token)
{
    // The task is the handle's own, so it ends before this component goes; once it has ended (or was
    // cancelled before it began) the next due check may start another.
    const auto lifetime = needs_.serviceLifetime;
    if (holdsAutomaticWorkBack() || needs_.backupEngineLastErrorDescription())
        co_return;
    try {
        auto running = needs_.maintenance(token);
        const auto report = co_await running;
        // The service may have gone during the wait, so its lifetime is tested first, before any
        // callback is used.
        if (lifetime.expired() || token.stop_requested() || needs_.isOwnerFreezeActive())
            co_return;
        // A skipped run reports the size it measured as its size after.
        const auto after = report.sizeAfterBytes;
        const bool stillLarge = after >= kLocalSizeTargetBytes;
        needs_.updateLiveState([after, stillLarge](RenterdLiveState& state) {
            state.currentConsensusDatabaseSizeBytes = after;
            state.isAutomaticConsensusDatabaseMaintenancePending = stillLarge;
        });
        // Replaces the time set at the start, now counted from the end of the run.
        scheduleNextAutomaticConsensusSizeCheck(now() + (stillLarge ? kCheckAfterMaintenance : kCheckAfterSmallDatabase));
        if (report.didRun && after > kLocalSizeTargetBytes)
            needs_.logDaemonError("Automatic Ziz3 Oreve database maintenance completed but consensus.db remains "
                                  "above the 1.2 GB local target.");
    } catch (const CancellationError&) {
    } catch (...) {
        // The maintenance logged and recorded its failure; the database is still to be made smaller.
        if (!lifetime.expired())
            needs_.updateLiveState(
                [](RenterdLiveState& state) { state.isAutomaticConsensusDatabaseMaintenancePending = true; });
    }
}

} // namespace tess
