#include "platform/process/ChildProcess.h"
#include "renterd/RenterdService.h"
#include "renterd/RenterdServiceError.h"

#include <algorithm>

// Ending the service's relation to a daemon: a stop with SIGTERM and, when that is ignored, SIGKILL,
// and the two resets every stop, exit and recovery ends with.
namespace tess {

QCoro::Task<void> RenterdService::stopRenterd(bool suppressesAutomaticStart)
{
    if (suppressesAutomaticStart)
        isAutomaticStartSuppressed = true;
    liveStateRefreshTask = TaskHandle<void>();
    contractCapacityRefreshTask = TaskHandle<void>();
    queuedLiveStateRefreshRequest.reset();
    automaticRestartTask = TaskHandle<void>();
    const auto weak = weakReference();
    if (isStored(renterdStartupTask)) {
        renterdStartupTask.cancel();
        try {
            co_await renterdStartupTask.result();
        } catch (...) {
        }
        if (!weak.get())
            co_return;
    }
    renterdStartupTask = TaskHandle<void>();
    if (renterdOutputPipe)
        renterdOutputPipe->removeReadabilityHandler();
    renterdOutputPipe.reset();
    didRequestTermination = true;
    logAction("Stopping renterd.");
    updateLiveState(
        [](RenterdLiveState& state) { state.currentOperationDescription = "Stopping renterd..."; });
    activeUploadFinalizationCount = 0;
    publishUploadFinalizationState();

    if (auto process = renterdProcess) {
        logAction("Stop path: managed renterd instance " + std::to_string(process->processIdentifier()) +
                  ".");
        process->removeTerminationHandler();
        co_await stopManagedDaemon(process);
    } else {
        logAction("Stop path: adopted renterd instance.");
        co_await stopAdoptedDaemon();
    }
}

QCoro::Task<void> RenterdService::stopAdoptedDaemon(std::stop_token token)
{
    const auto weak = weakReference();
    RenterdLaunchConfiguration configuration;
    try {
        configuration = currentLaunchConfiguration();
    } catch (...) {
        recordFailure(std::current_exception());
        co_return;
    }
    logAction("Stopping adopted renterd process.");
    std::exception_ptr failure;
    try {
        const bool listed = co_await signalMatchingDaemons(configuration, false, token);
        if (!weak.get())
            co_return;
        if (!listed) {
            logAction(
                "No adopted renterd process matched the current launch configuration. Marking renterd as "
                "stopped.");
            markRenterdStopped();
            co_return;
        }
        bool gone = co_await waitForMatchingDaemonsToExit(configuration, 10, token);
        if (!gone) {
            co_await signalMatchingDaemons(configuration, true, token);
            gone = co_await waitForMatchingDaemonsToExit(configuration, 5, token);
        }
        if (!weak.get())
            co_return;
        if (gone) {
            logAction("Stopped adopted renterd process.");
            markRenterdStopped();
            co_return;
        }
        failure = std::make_exception_ptr(RenterdServiceError::terminationSignalFailed(0));
    } catch (...) {
        failure = std::current_exception();
    }
    if (weak.get())
        recordFailure(failure);
}

QCoro::Task<void> RenterdService::stopManagedDaemon(std::shared_ptr<ChildProcess> process,
                                                    std::stop_token token)
{
    const auto weak = weakReference();
    const auto identifier = process->processIdentifier();
    const auto shown = std::to_string(identifier);
    RenterdLaunchConfiguration configuration;
    try {
        configuration = currentLaunchConfiguration();
    } catch (...) {
        recordFailure(std::current_exception());
        co_return;
    }
    bool alive = false;
    try {
        alive = co_await isMatchingDaemonProcessAlive(configuration, identifier, token);
    } catch (...) {
        // The table could not be read: nothing is signalled on a guess and nothing is marked stopped.
        if (weak.get())
            recordFailure(std::current_exception());
        co_return;
    }
    if (!weak.get())
        co_return;
    if (!alive) {
        logAction("Managed renterd process handle " + shown + " was stale. Marking renterd as stopped.");
        markRenterdStopped();
        co_return;
    }
    logAction("Stopping managed renterd process " + shown + ".");
    try {
        co_await terminateDaemonProcess(configuration, identifier, token);
    } catch (...) {
        if (weak.get())
            recordFailure(std::current_exception());
        co_return;
    }
    if (!weak.get())
        co_return;
    logAction("Stopped managed renterd process " + shown + ".");
    markRenterdStopped();
}

void RenterdService::resetLaunchState(std::string_view sentence)
{
    liveStateRefreshTask = TaskHandle<void>();
    queuedLiveStateRefreshRequest.reset();
    forgetManagedProcess(true);
    currentManagedLaunchDate.reset();
    didReachStableApiStateForCurrentLaunch = false;
    didSampleConsensusDatabaseSizeForCurrentLaunch = false;
    lastSuccessfulApiResponseDate.reset();
    transientApiRefreshFailureStartDate.reset();
    updateLiveState([&](RenterdLiveState& state) {
        state.isProcessRunning = false;
        state.isApiResponsive = false;
        state.isConsensusSynced = false;
        state.currentOperationDescription = std::string(sentence);
        state.lastErrorDescription.reset();
    });
}

void RenterdService::markRenterdStopped(bool savesContractCapacityCache)
{
    if (savesContractCapacityCache)
        cancelContractCapacityRefresh();
    else
        contractCapacityRefreshTask = TaskHandle<void>();
    queuedLiveStateRefreshRequest.reset();
    // The termination handler stays: a later exit of this process is recognised as superseded.
    forgetCurrentLaunch();
    durableBackupUploadSessionDepth = 0;
    isDurableBackupUploadSessionActive = false;
    temporaryWarpUploadPackingOverride.reset();
    updateLiveState([](RenterdLiveState& state) { state.isUsingDurableBackupUploadMode = false; });
    activeUploadFinalizationCount = 0;
    updateLiveState([](RenterdLiveState& state) {
        state.isAwaitingUploadFinalization = false;
        state.currentOperationDescription = "renterd was stopped.";
        state.lastErrorDescription.reset();
    });
    didRequestTermination = false;
}

void RenterdService::resetLiveWorkerStatistics()
{
    updateLiveState([](RenterdLiveState& state) { state.clearWorkerStatistics(); });
}

void RenterdService::forgetCurrentLaunch()
{
    liveStateRefreshTask = TaskHandle<void>();
    forgetManagedProcess(false);
    currentManagedLaunchDate.reset();
    didReachStableApiStateForCurrentLaunch = false;
    lastSuccessfulApiResponseDate.reset();
    transientApiRefreshFailureStartDate.reset();
    updateLiveState([](RenterdLiveState& state) {
        state.isProcessRunning = false;
        state.isApiResponsive = false;
        state.isConsensusSynced = false;
    });
    resetLiveWorkerStatistics();
}

void RenterdService::cancelContractCapacityRefresh()
{
    // The live-state component saves the capacity cache its refresh changed; until it does, a
    // cancelled refresh has nothing of its own to save.
    contractCapacityRefreshTask = TaskHandle<void>();
}

void RenterdService::pauseAccountStatusForNetworkSuspension()
{
    ++accountStateGeneration;
    lastAccountTelemetryAttemptDate = kRenterdDistantPast;
    urlSession->cancelAllTasks();
    transferSession->cancelAllTasks();
    activeAccountTelemetryTaskID.reset();
    activeAccountTelemetryHeartbeatID.reset();
    isSendingAccountTelemetry = false;
}

} // namespace tess
