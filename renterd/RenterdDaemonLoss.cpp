#include "platform/process/ChildProcess.h"
#include "renterd/RenterdService.h"
#include "renterd/RenterdServiceError.h"

#include <system_error>

// What the live-state refresh hands over when the daemon it watches is gone, and the commit of a
// recovered-metadata handoff once consensus and the wallet scan have caught up.
namespace tess {

namespace {

void applyOfflineReset(RenterdLiveState& state)
{
    state.isProcessRunning = false;
    state.isApiResponsive = false;
    state.isConsensusSynced = false;
    state.clearWorkerStatistics();
    state.isAwaitingUploadFinalization = false;
    state.currentOperationDescription = "renterd is offline.";
    state.lastErrorDescription.reset();
}

std::filesystem::path restoreJournalFile(const RenterdLaunchConfiguration& configuration)
{
    return std::filesystem::path(standardizedFilePath(configuration.dataDirectoryPath)) /
           "RecoveryBootstrap" / "RecoveredMetadataRestoreJournal.json";
}

bool entryExists(const std::filesystem::path& path)
{
    std::error_code error;
    const auto status = std::filesystem::symlink_status(path, error);
    // An entry that cannot be examined counts as present: the commit must not be claimed on a guess.
    return error ? error != std::errc::no_such_file_or_directory : std::filesystem::exists(status);
}

} // namespace

void RenterdService::handleManagedProcessDisappearedBeforeAPI(std::int32_t processIdentifier)
{
    if (isNetworkSuspendedByInternetPolicy.get()) {
        markRenterdStopped();
        updateLiveState([](RenterdLiveState& state) {
            state.currentOperationDescription = "Ziz3 Oreve network activity is stopped by internet policy.";
        });
        return;
    }
    if (didRequestTermination || isAutomaticStartSuppressed) {
        if (!isDurableBackupUploadSessionActive) {
            markRenterdStopped();
            return;
        }
        // The durable upload needs its daemon back.
        didRequestTermination = false;
        isAutomaticStartSuppressed = false;
    }
    if (renterdProcess)
        recordLaunchFailureDiagnostic(*renterdProcess, "API process-liveness check");
    liveStateRefreshTask = TaskHandle<void>();
    queuedLiveStateRefreshRequest.reset();
    forgetManagedProcess(false);
    currentManagedLaunchDate.reset();
    lastSuccessfulApiResponseDate.reset();
    transientApiRefreshFailureStartDate.reset();
    didReachStableApiStateForCurrentLaunch = false;
    updateLiveState(applyOfflineReset);
    activeUploadFinalizationCount = 0;
    logAction(
        "Managed renterd process " + std::to_string(processIdentifier) +
        " disappeared before the API became reachable. Resetting renterd state and scheduling a restart.");
    didRequestTermination = false;
    scheduleAutomaticRestart();
}

void RenterdService::handleRunningDaemonLost()
{
    if (didRequestTermination || isAutomaticStartSuppressed || isNetworkSuspendedByInternetPolicy.get()) {
        markRenterdStopped();
        return;
    }
    liveStateRefreshTask = TaskHandle<void>();
    cancelContractCapacityRefresh();
    queuedLiveStateRefreshRequest.reset();
    renterdStartupTask = TaskHandle<void>();
    isPreparingLaunch = false;
    forgetManagedProcess(false);
    currentManagedLaunchDate.reset();
    lastSuccessfulApiResponseDate.reset();
    transientApiRefreshFailureStartDate.reset();
    didReachStableApiStateForCurrentLaunch = false;
    const bool wasDurableSession = isDurableBackupUploadSessionActive;
    updateLiveState([wasDurableSession](RenterdLiveState& state) {
        applyOfflineReset(state);
        if (wasDurableSession)
            state.currentOperationDescription = "Restarting renterd for durable upload recovery.";
    });
    activeUploadFinalizationCount = 0;
    durableBackupUploadSessionDepth = 0;
    isDurableBackupUploadSessionActive = false;
    temporaryWarpUploadPackingOverride.reset();
    logAction("The running renterd process is no longer available. Resetting renterd state and scheduling a "
              "restart.");
    didRequestTermination = false;
    scheduleAutomaticRestart();
}

void RenterdService::commitRecoveredMetadataHandoffIfSynced(
    const RenterdOutcome<RenterdConsensusStateResponse>& consensus,
    const RenterdOutcome<RenterdWalletStateResponse>& wallet, const RenterdLaunchConfiguration& configuration)
{
    if (!consensus.succeeded() || !consensus.value()->synced || !wallet.succeeded())
        return;
    // Unsigned arithmetic: S + 3 >= H without an overflow for any scan height.
    if (wallet.value()->scanHeight < consensus.value()->blockHeight &&
        consensus.value()->blockHeight - wallet.value()->scanHeight > 3)
        return;
    const auto journal = restoreJournalFile(configuration);
    if (!entryExists(journal))
        return;
    try {
        std::error_code error;
        std::filesystem::remove(journal, error);
        if (error || entryExists(journal))
            throw RenterdServiceError::withText(
                RenterdServiceError::Kind::databaseMaintenanceFailed,
                "The recovered-metadata rollback journal remained on disk after "
                "removal. Recovered renterd state was not committed.");
    } catch (const std::exception& failure) {
        appendActivity(
            "Recovery", "error",
            std::string("Recovered renterd metadata is synced, but its completed rollback journal could "
                        "not be removed: ") +
                failure.what());
        return;
    }
    updateLiveState([](RenterdLiveState& state) {
        state.recoveredMetadataRestoreStatus = "Recovered metadata is synced against compact consensus.";
    });
    appendActivity(
        "Recovery", "action",
        "Committed the crash-safe recovered renterd metadata handoff after consensus and wallet scanning "
        "synchronized.");
}

} // namespace tess
