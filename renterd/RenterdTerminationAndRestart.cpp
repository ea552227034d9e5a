/*
 * Supervises a daemon once it has been started. An exit is first matched to the current launch,
 * then explained, and then ends in a wanted stop, a pause, an adoption or a scheduled restart. The
 * restart task sleeps, checks the state again and hands over to the start decision, which can
 * refuse. Meanwhile the refresh loop polls the API, and its first success in a managed launch
 * clears the count from which the back-off is computed. The request and suppression flags are
 * shared by these paths and decide whether an exit may lead to a restart.
 */
#include "core/TessellariumOperationGate.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "core/runtime/TimeSource.h"
#include "platform/process/ChildProcess.h"
#include "renterd/RenterdFailureClassification.h"
#include "renterd/RenterdService.h"

#include <algorithm>
#include <limits>

// What follows the end of the managed daemon: an explanation, adoption of a daemon that holds the ports,
// or a restart after a back-off that doubles up to a minute; and the refresh loop that watches the
// running daemon in between.
namespace tess {

using namespace std::chrono_literals;

// Counts of 1, 2 and 4 give 1, 2 and 8 seconds; 6 gives 1 << 5, or 32 seconds, and 7 or more gives
// 60. The two early returns also keep the shift amount between 1 and 5.
std::chrono::seconds RenterdService::automaticRestartDelay(std::int64_t unexpectedTerminationCount)
{
    if (unexpectedTerminationCount <= 1)
        return 1s;
    if (unexpectedTerminationCount > 6)
        return 60s;
    return std::chrono::seconds(std::int64_t{1} << (unexpectedTerminationCount - 1));
}

// Takes shared ownership of the process, so its exit data stays readable after the service has
// forgotten the launch.
QCoro::Task<void> RenterdService::handleDaemonTermination(std::shared_ptr<ChildProcess> process,
                                                          std::stop_token token)
{
    // The callback of a replaced process can arrive after a newer launch has begun. Without this
    // comparison it would tear down the state of the newer daemon.
    if (!renterdProcess || renterdProcess.get() != process.get()) {
        logAction("Ignored a stale termination callback from superseded renterd process " +
                  std::to_string(process->processIdentifier()) + ".");
        co_return;
    }
    // Under the owner freeze an exit is only noted: the checkpoint daemon's availability and
    // identifier are cleared, and suppression keeps later start requests out until one of them
    // explicitly lifts it.
    if (ownerFreezeIsActive()) {
        protectedCheckpointReadDaemonIsAvailableForFreshInstallationOwnerFreeze = false;
        protectedCheckpointReadDaemonProcessIdentifier.reset();
        markRenterdStopped(false);
        isAutomaticStartSuppressed = true;
        updateLiveState([](RenterdLiveState& state) {
            state.currentOperationDescription =
                "The protected Fresh Installation checkpoint-read Ziz3 Oreve daemon stopped.";
        });
        co_return;
    }
    // Keeps an unknown launch time apart from a real uptime of zero when the exit text is built.
    const bool hasNoLaunchTime = !currentManagedLaunchDate.has_value();
    const double uptime =
        hasNoLaunchTime ? 0 : std::chrono::duration<double>(now() - *currentManagedLaunchDate).count();
    recordLaunchFailureDiagnostic(*process, "termination handler");
    // The stable flag tells the exit text whether this launch ever answered; it is read before the
    // launch state is forgotten.
    const auto exitDescription = daemonExitDescription(*process, uptime, hasNoLaunchTime);
    const bool cleanExit = isCleanDaemonExit(*process);

    forgetCurrentLaunch();
    // No upload can still be finalizing in a daemon that has ended, and the waiting flag would
    // otherwise hold the refresh pause at half a second.
    activeUploadFinalizationCount = 0;
    updateLiveState([](RenterdLiveState& state) { state.isAwaitingUploadFinalization = false; });

    bool rolledBack = false;
    // A cursor mismatch is settled before any restart. A successful rollback continues below, an
    // exception pauses with its own message, and a false result or an absent rollback collaborator
    // pauses with the general one.
    if (outputCapture.consumeConsensusCursorMismatch()) {
        std::optional<std::string> refusal;
        try {
            const auto configuration = currentLaunchConfiguration();
            rolledBack = collaborators_.rollBackRecoveredMetadata &&
                         collaborators_.rollBackRecoveredMetadata(configuration);
        } catch (const std::exception& error) {
            refusal = "Tessellarium could not roll back the interrupted recovered-metadata handoff safely: " +
                      std::string(error.what());
        }
        if (rolledBack) {
            updateLiveState([](RenterdLiveState& state) {
                state.currentOperationDescription =
                    "Restored fresh Ziz3 Oreve state after a recovery mismatch.";
                state.recoveredMetadataRestoreStatus =
                    "Rolled back safely; seed recovery can retry after synchronization.";
            });
            appendActivity(
                "Recovery", "action",
                "renterd rejected a recovered SQL cursor. Tessellarium restored the journaled fresh "
                "database without deleting compact consensus or rebuilding from genesis.");
        } else {
            // Pauses restarts on data that was not rolled back. The flag holds until a start
            // request that resets it, and this path schedules none.
            isAutomaticStartSuppressed = true;
            if (refusal) {
                recordLastError(*refusal);
            } else {
                updateLiveState([](RenterdLiveState& state) {
                    state.currentOperationDescription = "Ziz3 Oreve history needs safe recovery.";
                });
                recordLastError(
                    "renterd detected a consensus cursor mismatch outside a journaled seed-recovery "
                    "handoff. Automatic restart is paused to protect local state.");
            }
            didRequestTermination = false;
            co_return;
        }
    }

    // These three conditions mark a stop that was wanted, so any earlier error text is cleared and
    // no restart follows.
    if (didRequestTermination || isAutomaticStartSuppressed || isNetworkSuspendedByInternetPolicy.get()) {
        const bool byPolicy = isNetworkSuspendedByInternetPolicy.get();
        updateLiveState([byPolicy](RenterdLiveState& state) {
            state.currentOperationDescription =
                byPolicy ? "Ziz3 Oreve network activity is stopped by internet policy."
                         : "renterd stopped with the app.";
            state.lastErrorDescription.reset();
        });
        // The request covers one exit only; the next one is judged afresh.
        didRequestTermination = false;
        co_return;
    }

    // Another daemon may hold the ports; the identity check decides whether it is ours to use.
    const auto weak = weakReference();
    // This await can last for the whole adoption window, hence the reference and token tests
    // before any member is used again. On success the adoption has already reset the failure
    // count.
    const bool adopted = co_await adoptExistingDaemon(true, token);
    if (!weak.get() || token.stop_requested())
        co_return;
    if (adopted) {
        didRequestTermination = false;
        co_return;
    }
    // A rollback takes precedence over the exit status, because it is what the user needs to know.
    // Only an unexpected exit records the description prepared earlier.
    if (rolledBack) {
        updateLiveState([](RenterdLiveState& state) {
            state.currentOperationDescription =
                "Restarting fresh Ziz3 Oreve state after safe recovery rollback.";
            state.lastErrorDescription.reset();
        });
    } else if (cleanExit) {
        updateLiveState([](RenterdLiveState& state) {
            state.currentOperationDescription = "renterd stopped cleanly. Restarting it now.";
            state.lastErrorDescription.reset();
        });
        logAction("renterd stopped cleanly and will be restarted automatically.");
    } else {
        updateLiveState([](RenterdLiveState& state) {
            state.currentOperationDescription = "renterd exited unexpectedly.";
        });
        recordLastError(exitDescription);
    }
    // All three outcomes share the back-off, so repeated clean exits also lengthen the delay until
    // the daemon has been reached again.
    scheduleAutomaticRestart();
}

void RenterdService::scheduleAutomaticRestart()
{
    // Tested again here because the caller may have suspended since its own test, and a stop or a
    // freeze can begin in between.
    if (didRequestTermination || isAutomaticStartSuppressed || isNetworkSuspendedByInternetPolicy.get() ||
        ownerFreezeIsActive())
        return;
    // Stops at the maximum, since signed overflow is undefined; the delay has long been at its
    // 60-second ceiling by then.
    if (unexpectedTerminationCount < std::numeric_limits<std::int64_t>::max())
        ++unexpectedTerminationCount;
    const auto delay = automaticRestartDelay(unexpectedTerminationCount);
    automaticRestartTask = TaskHandle<void>();
    updateLiveState([delay](RenterdLiveState& state) {
        state.currentOperationDescription =
            "Retrying renterd in " + std::to_string(delay.count()) + " seconds...";
    });
    automaticRestartTask =
        TaskHandle<void>::start([weak = weakReference(), delay](std::stop_token token) -> QCoro::Task<void> {
            if (auto* service = weak.get())
                co_await service->runAutomaticRestart(delay, token);
        });
}

// Runs after the back-off and picks one of three ways: reconnect to a child that still runs, clear
// one that has ended, or go straight to a new start.
QCoro::Task<void> RenterdService::runAutomaticRestart(std::chrono::seconds delay, std::stop_token token)
{
    const auto weak = weakReference();
    try {
        co_await sleepFor(delay, token);
    } catch (const CancellationError&) {
        co_return;
    }
    // Up to a minute has passed, so the decision is made on the present state. A daemon that
    // responds and already has a refresh loop needs no restart.
    if (token.stop_requested() || didRequestTermination || isNetworkSuspendedByInternetPolicy.get() ||
        ownerFreezeIsActive() || isPreparingLaunch || isStored(renterdStartupTask) ||
        (liveState.get().isApiResponsive && isStored(liveStateRefreshTask)))
        co_return;
    // The child is alive but nothing polls it, so it gets the adoption window to answer before it
    // is replaced.
    if (renterdProcess && !isStored(liveStateRefreshTask) && renterdProcess->isRunning()) {
        updateLiveState([](RenterdLiveState& state) {
            state.currentOperationDescription = "Reconnecting to Ziz3 Oreve.";
            state.lastErrorDescription.reset();
        });
        const bool adopted = co_await adoptExistingDaemon(true, token);
        if (adopted || !weak.get() || token.stop_requested())
            co_return;
        logAction(
            "The owned Ziz3 Oreve process stayed unavailable through its recovery window. Tessellarium is "
            "replacing it cleanly.");
        // The local copy keeps the process object alive through the stop, even if the member is
        // reset meanwhile.
        if (auto process = renterdProcess)
            co_await stopManagedDaemon(process, token);
        if (!weak.get() || token.stop_requested())
            co_return;
    } else if (renterdProcess && !renterdProcess->isRunning()) {
        // The diagnostic is taken while the process is still stored; marking the daemon stopped
        // comes after it.
        recordLaunchFailureDiagnostic(*renterdProcess, "automatic startup recovery");
        markRenterdStopped(true);
    }
    // The start decision refuses while either of these is stored. Scheduling again, with a higher
    // count, keeps the restart from being lost.
    if (renterdProcess || isStored(liveStateRefreshTask)) {
        scheduleAutomaticRestart();
        co_return;
    }
    // This task is the one stored; it ends right after asking, so the start decision sees no restart
    // pending.
    startRenterdIfAllowed(true, false, false);
}

// The loop gets its own copies of the configuration and password, so it keeps polling the daemon
// it was scheduled for. Nothing is scheduled during application termination or an owner freeze.
void RenterdService::scheduleLiveStateRefresh(const RenterdLaunchConfiguration& configuration,
                                              const std::string& apiPassword)
{
    if (didPrepareForApplicationTermination || ownerFreezeIsActive())
        return;
    liveStateRefreshTask = TaskHandle<void>::start(
        [weak = weakReference(), configuration, apiPassword](std::stop_token token) -> QCoro::Task<void> {
            if (auto* service = weak.get())
                co_await service->runLiveStateRefreshLoop(configuration, apiPassword, token);
        });
}

// Runs at most one pass at a time. The arguments are taken by value because the coroutine can
// outlive those of its caller.
QCoro::Task<void> RenterdService::refreshLiveState(RenterdLaunchConfiguration configuration,
                                                   std::string apiPassword, std::stop_token token)
{
    if (isRefreshingLiveState) {
        queuedLiveStateRefreshRequest = QueuedLiveStateRefreshRequest{configuration.httpAddress, apiPassword};
        co_return;
    }
    const auto weak = weakReference();
    // Set before the first suspension, so that a call arriving during the pass sees it.
    isRefreshingLiveState = true;
    try {
        if (collaborators_.liveStateRefreshPass) {
            auto pass = collaborators_.liveStateRefreshPass;
            co_await pass(configuration, apiPassword, token);
        } else {
            // The live-state component owns the full pass; until it is wired in, the pass reads the
            // consensus state and keeps the API health and the launch's stable state.
            const auto consensus = co_await getConsensusState(configuration.httpAddress, apiPassword, token);
            // Returning with the flag still set is harmless here, as it went away with the
            // service.
            if (!weak.get())
                co_return;
            if (consensus.succeeded()) {
                const bool synced = consensus.value()->synced;
                updateLiveState([synced](RenterdLiveState& state) {
                    state.isApiResponsive = true;
                    state.isConsensusSynced = synced;
                });
                lastSuccessfulApiResponseDate = now();
                transientApiRefreshFailureStartDate.reset();
                // The first answer of a managed launch proves it stable: the back-off starts over
                // and the diagnostic of a failed launch no longer applies. Later answers skip this
                // block.
                if (renterdProcess && !didReachStableApiStateForCurrentLaunch) {
                    didReachStableApiStateForCurrentLaunch = true;
                    unexpectedTerminationCount = 0;
                    outputCapture.clearLaunchFailureDiagnostic();
                }
            } else if (!isCancellationLikeError(consensus.error()) && !transientApiRefreshFailureStartDate) {
                // Holds the start of a run of failures: the first one sets it, later ones leave it
                // alone and a success clears it. Cancelled requests do not count.
                transientApiRefreshFailureStartDate = now();
            }
        }
    } catch (...) {
        // A pass that fails leaves the live state as the next pass finds it.
    }
    // A pass that threw also arrives here, so the flag is released; otherwise each later refresh
    // would be turned away.
    if (!weak.get())
        co_return;
    isRefreshingLiveState = false;
    queuedLiveStateRefreshRequest.reset();
}

// Depends on its arguments alone, and the order of the tests is their priority.
std::chrono::milliseconds RenterdService::liveStateRefreshPause(const TessellariumOperationGateState& gate,
                                                                const RenterdLiveState& state,
                                                                std::chrono::system_clock::time_point now)
{
    if (state.isAwaitingUploadFinalization)
        return 500ms;
    // During an operation a synced daemon is polled every second, one still syncing every ten, and
    // one that does not respond every second so that its return is noticed soon.
    if (gate.activeKind != TessellariumOperationKind::idle) {
        if (state.isApiResponsive)
            return state.isConsensusSynced ? 1000ms : 10000ms;
        return 1000ms;
    }
    // Comes before the pending and migration tests, so an idle daemon that is still syncing keeps
    // the ten-second pause even while a migration is shown.
    if (state.isApiResponsive && !state.isConsensusSynced)
        return 10000ms;
    if (gate.pendingForegroundKind || state.isAutopilotMigrating || state.isAutopilotPruning)
        return 1000ms;
    const auto lastActivity = state.lastNetworkHostUploadActivityAt ? state.lastNetworkHostUploadActivityAt
                                                                    : state.lastNetworkHostDownloadActivityAt;
    if (lastActivity) {
        const auto since = now - *lastActivity;
        // Activity 2.5 seconds ago still gives one second; 3 seconds ago gives fifteen. A negative
        // age, possible when the system clock is set back, does not count as recent.
        if (since >= 0ms && since <= 2500ms)
            return 1000ms;
    }
    return 15000ms;
}

// Each round finishes its pass before pausing, so a slow pass delays the next one and never
// overlaps it.
QCoro::Task<void> RenterdService::runLiveStateRefreshLoop(RenterdLaunchConfiguration configuration,
                                                          std::string apiPassword, std::stop_token token)
{
    const auto weak = weakReference();
    while (true) {
        if (token.stop_requested() || didPrepareForApplicationTermination || ownerFreezeIsActive())
            co_return;
        co_await refreshLiveState(configuration, apiPassword, token);
        if (!weak.get() || token.stop_requested())
            co_return;
        const auto gate = collaborators_.operationGateState ? collaborators_.operationGateState()
                                                            : TessellariumOperationGate::shared().state();
        // Computed after the pass, so a change it found sets the very next pause.
        const auto pause = liveStateRefreshPause(gate, liveState.get(), now());
        try {
            co_await sleepFor(pause, token);
        } catch (const CancellationError&) {
            co_return;
        }
    }
}

} // namespace tess
