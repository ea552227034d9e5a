/*
 * Brings the supervisor's own state and the shared live state back to a stopped daemon once its
 * process is gone, then either leaves it stopped or schedules a restart. One handler serves a
 * process lost before its API answered, the other a daemon that was already running; both drop the
 * process handle and the dates of the launch before the restart is scheduled. A separate step
 * commits the recovered-metadata journal, and does so only when consensus is synced and the wallet
 * scan is close behind it.
 */
#include "renterd/supervisor/RenterdSupervisor.h"

#include "platform/process/ChildProcess.h"
#include "renterd/RenterdServiceCollaborators.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/livestate/RenterdLiveState.h"
#include "renterd/livestate/RenterdLiveStateRefresher.h"
#include "renterd/objects/RenterdObjectTransfer.h"
#include "renterd/seedrecovery/RenterdRecoveredMetadataRestore.h"

#include <system_error>

// What the live-state refresh hands over when the daemon it watches is gone, and the commit of a
// recovered-metadata handoff once consensus and the wallet scan have caught up.
namespace tess {

namespace {

// Clears the last error too, so a fault reported by the lost daemon does not stay beside the
// offline text.
void applyDaemonOfflineReset(RenterdLiveState& state)
{
    state.isProcessRunning = false;
    state.isApiResponsive = false;
    state.isConsensusSynced = false;
    state.clearWorkerStatistics();
    state.isAwaitingUploadFinalization = false;
    state.currentOperationDescription = "renterd is offline.";
    state.lastErrorDescription.reset();
}

} // namespace

void RenterdSupervisor::handleManagedProcessDisappearedBeforeAPI(std::int32_t processIdentifier)
{
    // Tested before the stop flags, so under the policy even an active durable upload does not
    // bring the daemon back.
    if (needs_.isNetworkSuspendedByInternetPolicy.get()) {
        markRenterdStopped();
        needs_.updateLiveState([](RenterdLiveState& state) {
            state.currentOperationDescription = "Ziz3 Oreve network activity is stopped by internet policy.";
        });
        return;
    }
    if (didRequestTermination_ || isAutomaticStartSuppressed_) {
        if (!needs_.objectTransfer().isDurableBackupUploadSessionActive()) {
            markRenterdStopped();
            return;
        }
        // The durable upload needs its daemon back.
        didRequestTermination_ = false;
        // With both stop flags cleared, control falls through to the same reset and restart as for
        // an unrequested loss.
        isAutomaticStartSuppressed_ = false;
    }
    // Must come before forgetManagedProcess, while the handle the diagnostic reads is still held.
    if (renterdProcess_)
        recordLaunchFailureDiagnostic(*renterdProcess_, "API process-liveness check");
    needs_.liveStateRefresher.stopRefresh();
    forgetManagedProcess(false);
    // These values belong to the lost launch; kept, they would be taken for facts about the next
    // one.
    currentManagedLaunchDate_.reset();
    lastSuccessfulApiResponseDate_.reset();
    transientApiRefreshFailureStartDate_.reset();
    didReachStableApiStateForCurrentLaunch_ = false;
    needs_.updateLiveState(applyDaemonOfflineReset);
    needs_.objectTransfer().clearUploadFinalization();
    needs_.logAction("Managed renterd process " + std::to_string(processIdentifier) +
                     " disappeared before the API became reachable. Resetting renterd state and scheduling "
                     "a restart.");
    didRequestTermination_ = false;
    scheduleAutomaticRestart();
}

// Unlike the handler above, a requested or suppressed stop is final here, even during a durable
// upload session.
void RenterdSupervisor::handleRunningDaemonLost()
{
    if (didRequestTermination_ || isAutomaticStartSuppressed_ ||
        needs_.isNetworkSuspendedByInternetPolicy.get()) {
        markRenterdStopped();
        return;
    }
    needs_.liveStateRefresher.stopRefresh();
    needs_.liveStateRefresher.cancelContractCapacityRefresh();
    // The foreground read preflight waits while a start-up task is unfinished or a launch is being
    // prepared, so leftovers of the lost launch would hold it up until its deadline.
    renterdStartupTask_ = TaskHandle<void>();
    isPreparingLaunch_ = false;
    forgetManagedProcess(false);
    currentManagedLaunchDate_.reset();
    lastSuccessfulApiResponseDate_.reset();
    transientApiRefreshFailureStartDate_.reset();
    didReachStableApiStateForCurrentLaunch_ = false;
    // Read before resetForStoppedDaemon, so the answer describes the session as it was when the
    // daemon was lost.
    const bool wasDurableSession = needs_.objectTransfer().isDurableBackupUploadSessionActive();
    needs_.updateLiveState(applyDaemonOfflineReset);
    needs_.objectTransfer().resetForStoppedDaemon();
    // Follows applyDaemonOfflineReset, which would otherwise overwrite this text with the plain
    // offline one.
    if (wasDurableSession)
        needs_.updateLiveState([](RenterdLiveState& state) {
            state.currentOperationDescription = "Restarting renterd for durable upload recovery.";
        });
    needs_.logAction("The running renterd process is no longer available. Resetting renterd state and "
                     "scheduling a restart.");
    didRequestTermination_ = false;
    scheduleAutomaticRestart();
}

void RenterdSupervisor::commitRecoveredMetadataHandoffIfSynced(
    std::optional<std::uint64_t> consensusBlockHeight, std::optional<bool> consensusSynced,
    std::optional<std::uint64_t> walletScanHeight, const RenterdLaunchConfiguration& configuration)
{
    // A missing height or sync answer counts as not ready. With consensus at 100, a scan at 97 may
    // commit and one at 96 may not; a scan ahead of consensus passes, since the subtraction is
    // then skipped.
    if (!consensusBlockHeight || !consensusSynced || !*consensusSynced || !walletScanHeight)
        return;
    // S + 3 >= H, without an overflow for any scan height.
    if (*walletScanHeight<*consensusBlockHeight&& * consensusBlockHeight - *walletScanHeight> 3)
        return;
    // Without a journal there is nothing to commit, so calls after a finished handoff add no
    // further activity entry.
    if (!recoveredMetadataRestoreJournalExists(configuration.dataDirectoryPath))
        return;
    try {
        // A failure is reported as activity and not thrown on; the success status below is then
        // skipped, and a later call tries again while the journal exists.
        commitRecoveredMetadataRestoreJournal(configuration.dataDirectoryPath);
    } catch (const std::exception& failure) {
        needs_.appendActivity("Recovery", "error",
                              std::string("Recovered renterd metadata is synced, but its completed rollback "
                                          "journal could not be removed: ") +
                                  failure.what());
        return;
    }
    needs_.updateLiveState([](RenterdLiveState& state) {
        state.recoveredMetadataRestoreStatus = "Recovered metadata is synced against compact consensus.";
    });
    needs_.appendActivity("Recovery", "action",
                          "Committed the crash-safe recovered renterd metadata handoff after consensus and "
                          "wallet scanning synchronized.");
}

} // namespace tess
