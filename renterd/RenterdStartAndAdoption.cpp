/*
 * Gets a renterd daemon running behind a set of gates, and decides whether a daemon already on the
 * machine can be taken over. The start decision stores a task that clears stale artifacts, tries
 * adoption, stops a matching daemon that was not adopted, and then launches. The adoption routine
 * also serves the termination and restart code, so it resets the supervision fields itself. These
 * coroutines hold a weak reference and test it after suspending, because the service can be
 * destroyed while they wait.
 */
#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "core/runtime/TimeSource.h"
#include "platform/process/ChildProcess.h"
#include "renterd/RenterdFailureClassification.h"
#include "renterd/RenterdProcessTable.h"
#include "renterd/RenterdService.h"
#include "renterd/RenterdText.h"

// Each start reuses a daemon that proves to be this build's, replaces one that does not, or launches a
// new one; all of it inside the one startup task of the service.
namespace tess {

using namespace std::chrono_literals;

// True means only that the startup task was stored; the daemon may still fail to launch or be
// refused later. False leaves the process and its tasks as they were.
bool RenterdService::startRenterdIfAllowed(bool resetsAutomaticStartSuppression,
                                           bool startsCleanForFreshSetup, bool allowsNewSeedCreation)
{
    // The suppression is lifted before the gates are read, so it stays lifted even when one of
    // them refuses this call.
    if (resetsAutomaticStartSuppression)
        isAutomaticStartSuppressed = false;
    // The gates the start decision owns; each one means "not now", and the waits that lift them ask
    // again.
    if (ownerFreezeIsActive() || isNetworkSuspendedByInternetPolicy.get() ||
        isRenterdStateReplacementActive || isLocalDatabaseMaintenanceActive || isAutomaticStartSuppressed ||
        didPrepareForApplicationTermination)
        return false;
    // A managed process, a refresh loop, a launch in preparation or a stored startup task each
    // count as a start already made. Two quick calls therefore yield one startup task.
    if (renterdProcess || isStored(liveStateRefreshTask) || isPreparingLaunch || isStored(renterdStartupTask))
        return false;
    automaticRestartTask = TaskHandle<void>();
    // Left set from an earlier stop, this flag would make the exit of the new daemon look
    // requested, and no restart would follow.
    didRequestTermination = false;
    logAction("Starting renterd.");
    renterdStartupTask =
        TaskHandle<void>::start([weak = weakReference(), allowsNewSeedCreation,
                                 startsCleanForFreshSetup](std::stop_token token) -> QCoro::Task<void> {
            if (auto* service = weak.get())
                co_await service->runStartupTask(allowsNewSeedCreation, startsCleanForFreshSetup, token);
        });
    return true;
}

QCoro::Task<void> RenterdService::runStartupTask(bool allowsNewSeedCreation, bool startsCleanForFreshSetup,
                                                 std::stop_token token)
{
    const auto weak = weakReference();
    // The weak reference is tested first so that the remaining terms never read members of a
    // destroyed service. A start that may create a new seed also ends while automatic scheduling
    // is suspended; other starts go on.
    const auto mustEnd = [&] {
        return !weak.get() || token.stop_requested() || ownerFreezeIsActive() ||
               (allowsNewSeedCreation && isAutomaticSchedulingSuspended());
    };
    if (mustEnd())
        co_return;
    co_await cleanStaleRenterdArtifacts(token);
    if (mustEnd())
        co_return;

    // A fresh setup skips the identity check, so even a daemon of this build falls through to the
    // stop sequence below.
    if (startsCleanForFreshSetup) {
        logAction("Starting a clean renterd process for the fresh setup without adopting the daemon being "
                  "replaced.");
    } else {
        // False covers both a refused daemon and an interrupted attempt, which is why the
        // reference and the token are tested again before going on.
        const bool adopted = co_await adoptExistingDaemon(true, token);
        if (adopted || !weak.get() || token.stop_requested())
            co_return;
    }

    // Stays empty when the configuration cannot be read, which skips the replacement step and
    // leads straight to the launch sequence.
    std::optional<RenterdLaunchConfiguration> configuration;
    try {
        configuration = currentLaunchConfiguration();
    } catch (...) {
        // The launch sequence reads it again and reports the failure.
    }
    if (configuration) {
        // The exception is carried out of the handler so that mustEnd can confirm the service
        // still exists before an error is recorded on it.
        std::exception_ptr failure;
        try {
            // Read strictly: a table that cannot be read must not pass for "no daemon", or a second
            // daemon would be launched on the same data directory.
            const bool running = co_await tess::isAnyMatchingDaemonRunning(*configuration, token);
            // A stop that arrived during the table read becomes a CancellationError here, before
            // any process is signalled.
            throwIfCancelled(token);
            if (running && weak.get()) {
                logAction("The existing Ziz3 Oreve process could not be safely adopted. Stopping it before a "
                          "clean replacement launch.");
                // Stopping has two stages: a signal with false and a wait bounded by 10, then,
                // only if a daemon is still there, a signal with true and a wait bounded by 5.
                co_await signalMatchingDaemons(*configuration, false, token);
                const bool exited = co_await waitForMatchingDaemonsToExit(*configuration, 10, token);
                if (!exited) {
                    co_await signalMatchingDaemons(*configuration, true, token);
                    co_await waitForMatchingDaemonsToExit(*configuration, 5, token);
                }
            }
        } catch (const CancellationError&) {
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        if (mustEnd())
            co_return;
        // A failure ends the startup without launching, since it is then unknown whether the old
        // daemon still uses the data directory. Cancellation gives no description and so records
        // nothing.
        if (failure) {
            if (const auto description = errorDescriptionUnlessCancelled(failure))
                recordLastError("Tessellarium could not replace an unresponsive renterd process safely: " +
                                *description);
            co_return;
        }
    }
    co_await prepareAndLaunchManagedDaemon(allowsNewSeedCreation, token);
}

// Cleanup is best effort: its failures are swallowed and the startup continues without it.
QCoro::Task<void> RenterdService::cleanStaleRenterdArtifacts(std::stop_token token)
{
    const auto weak = weakReference();
    const auto mustStop = [&] { return !weak.get() || token.stop_requested() || ownerFreezeIsActive(); };
    if (mustStop())
        co_return;
    RenterdDataDirectoryHousekeepingReport report;
    try {
        const auto configuration = currentLaunchConfiguration();
        if (mustStop())
            co_return;
        ensureOwnerOnlyDirectory(standardizedFilePath(configuration.dataDirectoryPath));
        report = co_await runDataDirectoryHousekeepingDetached(configuration, token);
    } catch (...) {
        co_return;
    }
    // Nothing is logged when no item was removed; the reference test comes first because logging
    // needs the service.
    if (mustStop() || report.removedItemCount() == 0)
        co_return;
    logAction("Application Support cleanup removed " + std::to_string(report.removedItemCount()) +
              " stale renterd artifact(s) and reclaimed " + renterdFileStyleByteCount(report.reclaimedBytes) +
              ".");
}

// Asks the API for its identity until it answers or the time runs out, and returns true only for a
// matching runtime with the service still alive. Failures before the connection is made mostly
// come back as false, which leaves the caller to replace or launch.
QCoro::Task<bool> RenterdService::adoptExistingDaemon(bool refreshesLiveState, std::stop_token token)
{
    const auto weak = weakReference();
    const auto gone = [&] { return !weak.get() || token.stop_requested(); };
    if (ownerFreezeIsActive())
        co_return false;
    RenterdLaunchConfiguration configuration;
    std::string password;
    try {
        configuration = currentLaunchConfiguration();
        password = localAPIPassword(configuration);
    } catch (...) {
        co_return false;
    }
    bool matchingProcess = co_await isAnyMatchingDaemonRunning(configuration, token);
    if (gone())
        co_return false;
    // With a matching process there are 15 seconds to answer, polled with pauses of 500 ms.
    // Without one the deadline is already reached, so a single failed request ends the attempt.
    const auto deadline = now() + (matchingProcess ? std::chrono::seconds(15) : std::chrono::seconds(0));
    if (matchingProcess && !liveState.get().isApiResponsive)
        updateLiveState([](RenterdLiveState& state) {
            state.isProcessRunning = true;
            state.isApiResponsive = false;
            state.isConsensusSynced = false;
            state.currentOperationDescription = "Connecting to the existing Ziz3 Oreve process.";
            state.lastErrorDescription.reset();
        });
    if (ownerFreezeIsActive())
        co_return false;

    while (true) {
        bool identityMatches = false;
        bool answered = false;
        try {
            // There are three outcomes: true is a match, false is a different runtime and ends the
            // attempt at once, and an exception means no answer yet, so the loop may retry.
            identityMatches = co_await readRuntimeIdentity(configuration, password, token);
            answered = true;
        } catch (...) {
        }
        if (gone())
            co_return false;
        if (answered) {
            if (!identityMatches) {
                logAction("The existing Ziz3 Oreve runtime does not match this app build. Replacing it.");
                co_return false;
            }
            break;
        }
        if (!matchingProcess || now() >= deadline)
            co_return false;
        try {
            co_await sleepFor(500ms, token);
        } catch (const CancellationError&) {
            co_return false;
        }
        if (gone() || ownerFreezeIsActive())
            co_return false;
        // Read again so that a daemon that exits does not use up the whole window. Once it is
        // gone, one more identity request is made, and its failure returns false.
        matchingProcess = co_await isAnyMatchingDaemonRunning(configuration, token);
        if (gone() || ownerFreezeIsActive())
            co_return false;
    }

    if (ownerFreezeIsActive())
        co_return false;
    // A running child of the service keeps its handle and launch date. Otherwise the daemon
    // belongs to no launch of this service, so the leftovers of the last one are cleared.
    if (renterdProcess && renterdProcess->isRunning()) {
        didReachStableApiStateForCurrentLaunch = true;
    } else {
        forgetManagedProcess(true);
        currentManagedLaunchDate.reset();
        lastSuccessfulApiResponseDate.reset();
        transientApiRefreshFailureStartDate.reset();
        didReachStableApiStateForCurrentLaunch = false;
    }
    // The next restart delay begins again at one second after an adoption.
    unexpectedTerminationCount = 0;
    lastSuccessfulApiResponseDate = now();
    transientApiRefreshFailureStartDate.reset();
    isRecoveryLabSeedRecoveryMode = hasRecoveryLabContractFormationMarker(configuration);

    // While scheduling is suspended, an adopted daemon must have its autopilot switched off before
    // it is shown as connected. If that request fails, the adoption is refused.
    if (isAutomaticSchedulingSuspended()) {
        try {
            if (collaborators_.ensureAutopilotDisabled) {
                // Copied into the coroutine frame, because the member it comes from would go away
                // with the service during the await.
                auto disable = collaborators_.ensureAutopilotDisabled;
                co_await disable(configuration, password, token);
            } else {
                const std::string put = "PUT";
                const std::string route = "/api/bus/autopilot";
                co_await sendDaemonRequest(put, route, std::string(R"({"enabled":false})"), std::nullopt,
                                           configuration.httpAddress, password, std::nullopt, token);
            }
        } catch (...) {
            co_return false;
        }
    } else if (isRecoveryLabSeedRecoveryMode && collaborators_.enforceSeedRecoveryAutopilotSuppression) {
        auto suppress = collaborators_.enforceSeedRecoveryAutopilotSuppression;
        co_await suppress(token);
    }
    if (gone())
        co_return false;

    updateLiveState([](RenterdLiveState& state) {
        state.isProcessRunning = true;
        state.isApiResponsive = true;
        state.currentOperationDescription = "Connected to an existing renterd daemon.";
        state.lastErrorDescription.reset();
    });
    if (refreshesLiveState) {
        // The loop and the direct pass may meet; the refresh flag lets one run and makes the other
        // return early.
        scheduleLiveStateRefresh(configuration, password);
        co_await refreshLiveState(configuration, password, token);
    }
    co_return weak.get() != nullptr;
}

// Throws the cancellation type, which the handlers in this code end on without recording an error.
void RenterdService::throwIfLifecycleTransitionActive() const
{
    if (isPreparingLaunch || isStored(renterdStartupTask) || isNetworkSuspendedByInternetPolicy.get() ||
        isLocalDatabaseMaintenanceActive || isRenterdStateReplacementActive || didRequestTermination ||
        isAutomaticStartSuppressed)
        throw CancellationError();
}

// Drops the service's hold on the process without stopping it. The pipe has its own shared
// reference to the process, so its handler can still be removed after the first reset. Calling
// this with nothing stored does nothing.
void RenterdService::forgetManagedProcess(bool removesTerminationHandler)
{
    if (renterdProcess && removesTerminationHandler)
        renterdProcess->removeTerminationHandler();
    renterdProcess.reset();
    if (renterdOutputPipe)
        renterdOutputPipe->removeReadabilityHandler();
    renterdOutputPipe.reset();
}

} // namespace tess
