/*
 * Brings a daemon back for two backup operations that share one restart routine and differ in
 * their wording and in how they treat failure. The routine first tries to adopt a daemon that
 * still answers, then clears launch state that no longer matches a live process, starts again and
 * waits for the API. The restore path waits for database maintenance beforehand and records a
 * failure instead of throwing it, while the publication path lets the exception reach its caller.
 * Because every wait can let the service be destroyed, replaced or cancelled, those conditions are
 * tested again after waits.
 */
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "core/runtime/TimeSource.h"
#include "platform/process/ChildProcess.h"
#include "renterd/RenterdFailureClassification.h"
#include "renterd/RenterdService.h"
#include "renterd/RenterdServiceError.h"

// Long backup operations bring a lost or stuck daemon back before they retry their own step: adopt what
// still answers, forget a handle that no longer runs, start again and wait a bounded time.
namespace tess {

namespace {

using namespace std::chrono_literals;

// The two tables below fill these members by position. All are plain strings, so a swapped pair
// would compile and only show up as a wrong message.
struct RecoveryTexts {
    const char* staleHandlePrefix;
    const char* stoppedHandle;
    const char* lostReachability;
    const char* operation;
    const char* timeout;
};

constexpr RecoveryTexts kBackupRestoreTexts{
    "Backup restore recovery detected a stale managed renterd handle",
    "Backup restore recovery detected a stopped managed renterd handle. Resetting launch state before "
    "restarting "
    "renterd.",
    "Backup restore recovery is restarting renterd after losing API reachability.",
    "Recovering renterd for backup restore.",
    "renterd did not become responsive again during backup restore recovery.",
};

constexpr RecoveryTexts kDurablePublicationTexts{
    "Backup upload recovery detected a stale managed renterd handle",
    "Backup upload recovery detected a stopped managed renterd handle. Resetting launch state before "
    "restarting "
    "renterd.",
    "Backup upload recovery is restarting renterd after losing API reachability.",
    "Recovering renterd for durable backup publication.",
    "renterd did not become responsive again during backup upload recovery.",
};

constexpr const char* kStaleHandleSuffix = ". Resetting launch state before restarting renterd.";

} // namespace

QCoro::Task<void> RenterdService::restartCore(RenterdLaunchConfiguration configuration,
                                              std::string apiPassword, bool forBackupRestore,
                                              std::stop_token token)
{
    const auto& texts = forBackupRestore ? kBackupRestoreTexts : kDurablePublicationTexts;
    // Built before the first wait, so it names the process held on entry. With process 4321 the
    // prefix is followed by " 4321"; without one, publication adds " 0" and restore adds nothing.
    std::string staleHandleSentence = texts.staleHandlePrefix;
    if (renterdProcess)
        staleHandleSentence += " " + std::to_string(renterdProcess->processIdentifier());
    else if (!forBackupRestore)
        staleHandleSentence += " 0";
    staleHandleSentence += kStaleHandleSuffix;

    const auto weak = weakReference();
    // Run after a wait and before members are used again. The weak reference is tested first
    // because the service itself may be gone; only then does the token matter.
    const auto ensureStillWanted = [&] {
        if (!weak.get())
            throw CancellationError();
        throwIfCancelled(token);
    };
    throwIfLifecycleTransitionActive();
    const auto generation = renterdStateReplacementGeneration;
    // A replacement that began and ended during a wait leaves the active flag false but changes
    // the generation, so both are compared. Either case ends the restart as a cancellation, not as
    // a failure.
    const auto generationTest = [&] {
        if (isRenterdStateReplacementActive || renterdStateReplacementGeneration != generation)
            throw CancellationError();
    };
    if (isRenterdStateReplacementActive)
        throw CancellationError();
    // A daemon that can be adopted ends the work here, with no reset and no new start.
    const bool adopted = co_await adoptExistingDaemon(true, token);
    ensureStillWanted();
    if (adopted)
        co_return;
    throwIfLifecycleTransitionActive();
    generationTest();

    bool managedRunning = false;
    // The local copy makes the process identifier asked about and the running test after the wait
    // refer to the same handle, even if the member changes meanwhile.
    if (auto handle = renterdProcess) {
        const bool listed =
            co_await isMatchingDaemonProcessAlive(configuration, handle->processIdentifier(), token);
        ensureStillWanted();
        if (listed) {
            if (!handle->isRunning()) {
                logAction(texts.stoppedHandle);
                resetLaunchState(texts.operation);
            }
        } else {
            throwIfLifecycleTransitionActive();
            logAction(staleHandleSentence);
            resetLaunchState(texts.operation);
        }
        // Read again from the member, since the wait and a reset may both have changed it.
        managedRunning = renterdProcess && renterdProcess->isRunning();
    }
    const bool anyMatching = co_await isAnyMatchingDaemonRunning(configuration, token);
    ensureStillWanted();
    throwIfLifecycleTransitionActive();
    // Launch state is cleared here only if neither a managed nor a matching foreign process runs.
    // In both cases the start request and the bounded wait below still follow.
    if (!managedRunning && !anyMatching) {
        logAction(texts.lostReachability);
        resetLaunchState(texts.operation);
    }
    throwIfLifecycleTransitionActive();
    generationTest();
    startRenterdIfAllowed(true, false, false);
    generationTest();
    co_await waitForAPIResponse(configuration, apiPassword, texts.timeout, true, 30, token);
}

// Does nothing while the network is suspended or the owner freeze is active, and does not throw
// then. Its caller therefore cannot take a normal return as proof that the daemon is reachable.
QCoro::Task<void> RenterdService::recoverForBackupRestore(std::stop_token token)
{
    if (isNetworkSuspendedByInternetPolicy.get() || ownerFreezeIsActive())
        co_return;
    const auto weak = weakReference();
    std::exception_ptr failure;
    try {
        if (isLocalDatabaseMaintenanceActive) {
            // The deadline is fixed once, before polling. With 250 ms between looks, 600 s allows
            // at most about 2400 rounds before the timeout is thrown into the handler below and
            // recorded.
            const auto deadline = now() + 600s;
            while (isLocalDatabaseMaintenanceActive) {
                throwIfCancelled(token);
                if (now() >= deadline)
                    throw RenterdServiceError::withText(
                        RenterdServiceError::Kind::databaseMaintenanceFailed,
                        "Timed out waiting for Ziz3 Oreve database maintenance to "
                        "finish.");
                co_await sleepFor(250ms, token);
                // Tested before the loop condition reads a member again, because the service may
                // have gone during the sleep.
                if (!weak.get())
                    co_return;
            }
        }
        const auto configuration = currentLaunchConfiguration();
        const auto password = localAPIPassword(configuration);
        co_await restartCore(configuration, password, true, token);
        co_await refreshLiveState(configuration, password, token);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // If the policy suspended the network meanwhile, a failure to reach the daemon is expected and
    // is not recorded.
    if (!weak.get() || isNetworkSuspendedByInternetPolicy.get())
        co_return;
    if (const auto description = errorDescriptionUnlessCancelled(failure))
        recordLastError("Failed to recover renterd reachability for one backup restore retry: " +
                        *description);
}

QCoro::Task<void> RenterdService::recoverForDurableBackupPublication(RenterdLaunchConfiguration configuration,
                                                                     std::string apiPassword,
                                                                     std::stop_token token)
{
    co_await restartCore(std::move(configuration), std::move(apiPassword), false, token);
}

} // namespace tess
