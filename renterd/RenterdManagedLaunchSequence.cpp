/*
 * Runs one managed launch from the guard checks to the final status, as a coroutine that can stay
 * suspended for a long time. isPreparingLaunch keeps a second call out meanwhile, and the returns
 * after it is set clear it if the service still exists. Stop requests and the suppression flags
 * can change during a suspension, so they are read again afterwards. An exception leaves the
 * launch steps as a stored pointer, and the second half turns it into a status, an adopted daemon
 * or a scheduled restart.
 */
#include "core/BackupEngineError.h"
#include "core/TessellariumOperationGate.h"
#include "core/runtime/Cancellation.h"
#include "platform/process/ChildProcess.h"
#include "renterd/RenterdFailureClassification.h"
#include "renterd/RenterdService.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/RenterdWalletSeedCustody.h"

// The launch of a daemon the service owns: everything it needs prepared, the process started, 120 s
// for its API, then the live state. A failure ends in the status that fits it: quiet for a stop,
// waiting for an account, adoption after all, or a launch failure with an automatic restart.
namespace tess {

namespace {

BackupEngineError ownerFreezeRefusal()
{
    return BackupEngineError::stageFailed(
        "Fresh Installation owner freeze",
        "Preparing Ziz3 Oreve is unavailable while the exact Fresh Installation "
        "transaction preserves owner state.");
}

} // namespace

QCoro::Task<void> RenterdService::prepareAndLaunchManagedDaemon(bool allowsNewSeedCreation,
                                                                std::stop_token token)
{
    if (isPreparingLaunch || token.stop_requested())
        co_return;
    if (ownerFreezeIsActive())
        co_return;
    // Holds back just the launch that may create a seed; one that may not create a seed goes on
    // while scheduling is suspended.
    if (allowsNewSeedCreation && isAutomaticSchedulingSuspended())
        co_return;
    const auto weak = weakReference();
    // Nothing suspends between the check of this flag and setting it, so a call made during a
    // later co_await returns at the top.
    isPreparingLaunch = true;
    automaticRestartTask = TaskHandle<void>();
    updateLiveState([](RenterdLiveState& state) {
        state.currentOperationDescription = "Preparing renterd...";
        state.lastErrorDescription.reset();
    });

    // Called between the preparation steps. It throws instead of returning, so an interruption
    // takes the same way out as a failed step.
    const auto checkCancellationAndFreeze = [&] {
        throwIfCancelled(token);
        if (ownerFreezeIsActive())
            throw ownerFreezeRefusal();
    };
    std::exception_ptr failure;
    try {
        checkCancellationAndFreeze();
        const auto executable = bundledDaemonExecutableURL();
        auto configuration = currentLaunchConfiguration();
        checkCancellationAndFreeze();
        ensureOwnerOnlyDirectory(standardizedFilePath(configuration.dataDirectoryPath));
        isRecoveryLabSeedRecoveryMode = hasRecoveryLabContractFormationMarker(configuration);
        const auto password = localAPIPassword(configuration);
        checkCancellationAndFreeze();
        persistWarpConnectionSnapshot();

        const auto seed =
            co_await walletSeedForLaunch(executable, configuration, allowsNewSeedCreation, token);
        // Obtaining the seed may suspend, so the conditions are read again before anything is
        // deleted or launched. This exit records no failure and schedules no restart.
        if (token.stop_requested() || ownerFreezeIsActive() ||
            (allowsNewSeedCreation && isAutomaticSchedulingSuspended()) || isAutomaticStartSuppressed ||
            isNetworkSuspendedByInternetPolicy.get()) {
            isPreparingLaunch = false;
            co_return;
        }
        // Runs once the password and the seed are both in hand, so a launch that failed earlier
        // leaves the old entries in place.
        deleteLegacyRenterdKeychainSecret(kLegacyRenterdAPIPasswordAccount);
        deleteLegacyRenterdKeychainSecret(kLegacyRenterdSeedAccount);
        // The address is recorded before the process starts, and the configuration that persisting
        // returns is the one launched with.
        if (seed.walletAddress) {
            checkCancellationAndFreeze();
            auto recorded = configuration;
            recorded.generatedWalletAddress = seed.walletAddress;
            configuration = persistLaunchConfiguration(recorded);
        }

        launchRenterdProcess(executable, configuration, password, seed.seedPhrase, seed.walletAddress, true);
        co_await waitForAPIResponse(configuration, password,
                                    "renterd launched but did not expose its API in time.", true, 120, token);

        if (!token.stop_requested() && !isAutomaticStartSuppressed &&
            !isNetworkSuspendedByInternetPolicy.get()) {
            if (isRecoveryLabSeedRecoveryMode && collaborators_.enforceSeedRecoveryAutopilotSuppression) {
                // The local copy keeps the callable alive across the suspension even if the
                // service is destroyed meanwhile.
                auto suppress = collaborators_.enforceSeedRecoveryAutopilotSuppression;
                co_await suppress(token);
                if (!weak.get())
                    co_return;
            }
            scheduleLiveStateRefresh(configuration, password);
            co_await refreshLiveState(configuration, password, token);
        } else if (auto process = renterdProcess) {
            // The start was interrupted while the daemon came up: it is not left running unwatched.
            co_await stopManagedDaemon(process);
        }
        if (weak.get())
            isPreparingLaunch = false;
        co_return;
    } catch (...) {
        // C++ forbids co_await inside a handler, and the adoption attempt below needs it, so the
        // exception is carried out of the catch block.
        failure = std::current_exception();
    }
    if (!weak.get())
        co_return;

    // A failure that coincides with a stop, termination or suspension ends quietly: no error is
    // recorded and no restart scheduled.
    if (token.stop_requested() || didRequestTermination || didPrepareForApplicationTermination ||
        isAutomaticStartSuppressed || isNetworkSuspendedByInternetPolicy.get()) {
        isPreparingLaunch = false;
        co_return;
    }
    // Rethrown to read its kind. Anything but the missing account choice is swallowed here and
    // goes on below, with failure still holding it.
    try {
        std::rethrow_exception(failure);
    } catch (const RenterdServiceError& error) {
        if (error.is(RenterdServiceError::Kind::newSeedGenerationRequiresExplicitSetup)) {
            updateLiveState([](RenterdLiveState& state) {
                state.isProcessRunning = false;
                state.isApiResponsive = false;
                state.isConsensusSynced = false;
                state.currentOperationDescription = "Waiting for an account choice.";
                state.lastErrorDescription.reset();
            });
            isPreparingLaunch = false;
            co_return;
        }
    } catch (...) {
    }

    // Tried before a failure is reported: if a daemon is adopted, the launch ends with no error
    // recorded and no restart scheduled.
    const bool adopted = co_await adoptExistingDaemon(true, token);
    if (!weak.get())
        co_return;
    if (adopted || token.stop_requested()) {
        isPreparingLaunch = false;
        co_return;
    }
    // If the API wait ran out with the process alive and no refresh task stored, isProcessRunning
    // stays true and the status says it is still starting. With a refresh task stored, the process
    // is reported as not running.
    const bool stillRunning = renterdProcess && renterdProcess->isRunning();
    const bool refreshUnderWay = isStored(liveStateRefreshTask);
    updateLiveState([&](RenterdLiveState& state) {
        state.isProcessRunning = stillRunning && !refreshUnderWay;
        state.isApiResponsive = false;
        state.isConsensusSynced = false;
    });
    const auto gateState = collaborators_.operationGateState ? collaborators_.operationGateState()
                                                             : TessellariumOperationGate::shared().state();
    if (stillRunning && !refreshUnderWay) {
        updateLiveState([](RenterdLiveState& state) {
            state.currentOperationDescription = "Ziz3 Oreve is still starting. Retrying automatically.";
            state.lastErrorDescription.reset();
        });
        logAction(
            "The owned Ziz3 Oreve process needed longer to expose its API. Tessellarium kept the account "
            "safe and scheduled automatic recovery.");
    } else if (gateState.activeKind != TessellariumOperationKind::seedRecovery &&
               !allowsRecoveryLabFreshConsensusTransitionStart) {
        updateLiveState(
            [](RenterdLiveState& state) { state.currentOperationDescription = "renterd failed to launch."; });
        // Of the three outcomes this one records the failure; the other two clear the error text.
        recordFailure(failure);
    } else {
        updateLiveState([](RenterdLiveState& state) {
            state.currentOperationDescription = "Ziz3 Oreve is reconnecting in the background.";
            state.lastErrorDescription.reset();
        });
        logAction(
            "Setup or seed recovery kept its verified account state while Ziz3 Oreve retried an interrupted "
            "startup in the background.");
    }
    // All three outcomes come here. Termination is tested again because it may have been requested
    // during the adoption attempt.
    if (!didRequestTermination)
        scheduleAutomaticRestart();
    isPreparingLaunch = false;
}

} // namespace tess
