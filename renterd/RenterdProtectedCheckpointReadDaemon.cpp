// The daemon a Fresh Installation reads from while the owner's state is frozen: launched only with
// generation-checked authority from the existing configuration, password and seed, proved to be the
// same process before each use, and stopped again whenever its guard is lost.
#include "core/TessellariumProtectedLaunchAuthorizationUnderOwnerFreeze.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/RunDetached.h"
#include "platform/process/ChildProcess.h"
#include "renterd/RenterdAPIPassword.h"
#include "renterd/RenterdProcessTable.h"
#include "renterd/RenterdService.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/RenterdWalletSeedCustody.h"

#include <random>

namespace tess {

namespace {

using Kind = RenterdServiceError::Kind;

// Marked noreturn, so code after a guard that ends here can rely on what the guard tested, such as
// an optional holding a value.
[[noreturn]] void fail(std::string sentence)
{
    throw RenterdServiceError::withText(Kind::databaseMaintenanceFailed, std::move(sentence));
}

// Builds a 128-bit label of 32 hexadecimal digits. Sixteen divides the generator's range evenly,
// so the remainder favours no digit. The label is only compared for equality, to tell an ending
// task whether its slot still belongs to it.
std::string newTaskIdentifier()
{
    static std::mt19937_64 generator{std::random_device{}()};
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (int i = 0; i < 32; ++i)
        text.push_back(digits[generator() % 16]);
    return text;
}

constexpr const char* kSeedUnavailable =
    "The existing active Tessellarium seed was unavailable without migration.";

} // namespace

// The collaborator, when set, replaces the ordinary reader. A missing seed and an empty one both
// throw, so a caller that gets a string back can pass it on without testing it again.
std::string RenterdService::activeWalletSeedWithoutMigration() const
{
    const auto seed = collaborators_.readActiveWalletSeedPhrase ? collaborators_.readActiveWalletSeedPhrase()
                                                                : readActiveWalletSeedPhrase();
    if (!seed || seed->empty())
        throw RenterdServiceError::withText(Kind::persistedStateUnreadable, kSeedUnavailable);
    return *seed;
}

// Asked again at each decision instead of being remembered, because the answer can change between
// scheduling a launch and running it. A collaborator, when set, answers in place of the shared
// function.
bool RenterdService::isProtectedLaunchAuthorizedByEngine() const
{
    return collaborators_.isProtectedLaunchAuthorizedUnderOwnerFreeze
               ? collaborators_.isProtectedLaunchAuthorizedUnderOwnerFreeze()
               : isProtectedLaunchAuthorizedUnderOwnerFreeze();
}

// Empties one of the two task slots, but only for the task that still owns it. If task A was
// replaced by task B, A's late ending finds B's identifier and leaves B's handle alone. Two empty
// identifiers count as equal.
void RenterdService::clearTaskIfCurrent(const std::optional<std::string>& identifier, ProtectedTaskSlot slot)
{
    auto& storedIdentifier = slot == ProtectedTaskSlot::protectedCheckpointReadDaemon
                                 ? protectedCheckpointReadDaemonTaskID
                                 : retainedOwnerFreezeDaemonQuarantineTaskID;
    auto& storedTask = slot == ProtectedTaskSlot::protectedCheckpointReadDaemon
                           ? protectedCheckpointReadDaemonTask
                           : retainedOwnerFreezeDaemonQuarantineTask;
    if (storedIdentifier != identifier)
        return;
    storedIdentifier.reset();
    // The ending task may be the stored one: its handle is let go, never cancelled from inside.
    storedTask = TaskHandle<void>();
}

// Returns true when a launch is running, a proved daemon is already up, or a new launch was
// started; false means the authority is missing. True therefore does not mean ready: readiness is
// the availability flag and process identifier that the launch sets at its end.
bool RenterdService::ensureProtectedCheckpointReadDaemon()
{
    if (!protectedCheckpointReadDaemonLaunchIsAuthorizedAfterGuardedTaskQuiescence ||
        isRenterdStateReplacementActive || !isProtectedLaunchAuthorizedByEngine())
        return false;
    if (protectedCheckpointReadDaemonTask.isValid() && !protectedCheckpointReadDaemonTask.isFinished())
        return true;
    // A responsive API alone is not enough. The running process must also be the one the protected
    // launch recorded, so a daemon started by any other path leads to a new protected launch.
    if (protectedCheckpointReadDaemonIsAvailableForFreshInstallationOwnerFreeze && renterdProcess &&
        renterdProcess->isRunning() && protectedCheckpointReadDaemonProcessIdentifier &&
        *protectedCheckpointReadDaemonProcessIdentifier == renterdProcess->processIdentifier() &&
        liveState.get().isApiResponsive)
        return true;
    const auto identifier = newTaskIdentifier();
    protectedCheckpointReadDaemonTaskID = identifier;
    // Both generations are captured now and compared when the task runs, so a launch scheduled
    // under generation 4 refuses to go on once the service has moved to 5.
    const auto authorization = protectedCheckpointReadDaemonLaunchAuthorizationGeneration;
    const auto replacement = renterdStateReplacementGeneration;
    protectedCheckpointReadDaemonTask =
        TaskHandle<void>::start([weak = weakReference(), identifier, authorization,
                                 replacement](std::stop_token token) -> QCoro::Task<void> {
            // The task holds only a weak reference, so it does not keep the service alive and does
            // nothing if the service is gone before it begins.
            if (auto* service = weak.get())
                co_await service->runProtectedCheckpointReadDaemonTask(identifier, authorization, replacement,
                                                                       token);
        });
    return true;
}

// Wraps the launch so that its slot is cleared on success and on failure alike. The exception is
// stored first and thrown again last, so whoever awaits the task still sees it.
QCoro::Task<void> RenterdService::runProtectedCheckpointReadDaemonTask(std::string identifier,
                                                                       std::uint64_t authorizationGeneration,
                                                                       std::uint64_t replacementGeneration,
                                                                       std::stop_token token)
{
    const auto weak = weakReference();
    std::exception_ptr failure;
    try {
        auto launching =
            launchProtectedCheckpointReadDaemon(authorizationGeneration, replacementGeneration, token);
        co_await std::move(launching);
    } catch (...) {
        failure = std::current_exception();
    }
    // The service may have been destroyed while the launch was suspended, so the slot is reached
    // through the weak reference and not through this.
    if (auto* service = weak.get())
        service->clearTaskIfCurrent(identifier, ProtectedTaskSlot::protectedCheckpointReadDaemon);
    if (failure)
        std::rethrow_exception(failure);
}

// Works in a fixed order: check authority, read the saved configuration, password and seed, stop
// any existing daemon, check again, start, wait for the API, check a last time, then publish the
// process. Each wait lets other code run on the service, which is why the guards are repeated
// after it.
QCoro::Task<void> RenterdService::launchProtectedCheckpointReadDaemon(std::uint64_t authorizationGeneration,
                                                                      std::uint64_t replacementGeneration,
                                                                      std::stop_token token)
{
    const auto weak = weakReference();
    // These checks and reads stand outside the try block, so a refusal here throws without
    // stopping a daemon that this launch has not touched.
    if (!protectedCheckpointReadDaemonLaunchIsAuthorizedAfterGuardedTaskQuiescence ||
        authorizationGeneration != protectedCheckpointReadDaemonLaunchAuthorizationGeneration ||
        replacementGeneration != renterdStateReplacementGeneration || isRenterdStateReplacementActive ||
        !isProtectedLaunchAuthorizedByEngine())
        fail("The durable Fresh Installation owner-freeze authority was unavailable before protected Ziz3 "
             "Oreve "
             "launch.");
    // Strict reads only: nothing is created, migrated or repaired under the freeze.
    const auto configuration = existingLaunchConfiguration();
    const auto password = existingAPIPassword(configuration);
    const auto seed = activeWalletSeedWithoutMigration();

    std::exception_ptr failure;
    try {
        // The first argument is false because this code itself runs inside the protected task
        // slot; true would make the stop cancel the very launch that is waiting for it.
        auto stopping = stopExactDaemon(false, configuration, true, token);
        const auto foundGeneration = co_await std::move(stopping);
        auto* service = weak.get();
        if (!service)
            throw CancellationError();
        // The generation returned by the stop was read at its start. A difference now means the
        // authority changed while the old daemon was going down, so no new one may start.
        if (!ownerFreezeIsActive() ||
            foundGeneration != protectedCheckpointReadDaemonLaunchAuthorizationGeneration ||
            replacementGeneration != renterdStateReplacementGeneration || isRenterdStateReplacementActive ||
            isNetworkSuspendedByInternetPolicy.get() || didPrepareForApplicationTermination)
            fail("The retained Fresh Installation owner freeze could not authorize its protected Ziz3 Oreve "
                 "launch.");
        // The built-in quiescing inside the stop withdrew this permission, and the stop also
        // suppressed automatic starts. Both are set back only after the guards above have passed,
        // and before the process is launched.
        protectedCheckpointReadDaemonLaunchIsAuthorizedAfterGuardedTaskQuiescence = true;
        isAutomaticStartSuppressed = false;

        launchRenterdProcess(bundledDaemonExecutableURL(), configuration, password, seed,
                             configuration.generatedWalletAddress, false);
        auto waiting = waitForAPIResponse(configuration, password,
                                          "The Fresh Installation protected checkpoint-read Ziz3 Oreve "
                                          "daemon did not become API-responsive.",
                                          false, 120, token);
        co_await std::move(waiting);
        if (!weak.get())
            throw CancellationError();

        // The permission flag is tested again because another stop during the wait would have
        // cleared it. The process and its API state are tested too, since either can be lost after
        // the API first answered.
        if (!ownerFreezeIsActive() ||
            !protectedCheckpointReadDaemonLaunchIsAuthorizedAfterGuardedTaskQuiescence ||
            foundGeneration != protectedCheckpointReadDaemonLaunchAuthorizationGeneration ||
            replacementGeneration != renterdStateReplacementGeneration || isRenterdStateReplacementActive ||
            !renterdProcess || !renterdProcess->isRunning() || !liveState.get().isApiResponsive)
            fail("The Fresh Installation protected checkpoint-read Ziz3 Oreve daemon lost its exact launch "
                 "guard.");
        // Nothing suspends between the last guard and these two assignments, so the recorded
        // identifier belongs to the process that was just checked.
        protectedCheckpointReadDaemonIsAvailableForFreshInstallationOwnerFreeze = true;
        protectedCheckpointReadDaemonProcessIdentifier = renterdProcess->processIdentifier();
        co_return;
    } catch (...) {
        // A coroutine cannot await inside a catch handler, so the exception is kept here and the
        // cleanup runs after the block.
        failure = std::current_exception();
    }
    // No half-authorised daemon stays: whatever was touched is stopped before the failure is told.
    if (auto* service = weak.get()) {
        try {
            // The launch's token is deliberately not passed on: if cancellation caused the
            // failure, the same token could cut this cleanup short. An error from the stop is
            // dropped so that the first failure is the one reported.
            auto stopping = service->stopExactDaemon(false, configuration, true);
            co_await std::move(stopping);
        } catch (...) {
        }
    }
    std::rethrow_exception(failure);
}

// Ties an API answer to one process by checking the process identity before and after the request.
// If 4100 was recorded at the start and 4200 is running when the answer arrives, the proof fails
// even with status 200.
QCoro::Task<void> RenterdService::proveProtectedCheckpointReadDaemonAPI(std::stop_token token)
{
    const auto weak = weakReference();
    ensureProtectedCheckpointReadDaemonAvailable();
    if (!protectedCheckpointReadDaemonProcessIdentifier)
        fail("The Fresh Installation protected Ziz3 Oreve process identity was unavailable.");
    const auto identity = *protectedCheckpointReadDaemonProcessIdentifier;
    const auto configuration = existingLaunchConfiguration();
    const auto password = existingAPIPassword(configuration);
    // Called only for its exception: the proof must not go ahead when the seed can no longer be
    // read.
    activeWalletSeedWithoutMigration();
    if (didPrepareForApplicationTermination)
        throw RenterdServiceError::plain(Kind::applicationTerminationInProgress);
    if (isNetworkSuspendedByInternetPolicy.get())
        throw CancellationError();

    auto request = makeAuthorizedDaemonRequest("/api/bus/state", "GET", configuration.httpAddress, password);
    request.timeoutInterval = std::chrono::duration<double>(5);
    auto sending = performDataRequest(urlSession, std::move(request), std::nullopt, token);
    const auto answer = co_await std::move(sending);
    auto* service = weak.get();
    if (!service)
        throw CancellationError();
    if (answer.response.statusCode < 200 || answer.response.statusCode > 299)
        throw RenterdServiceError::httpStatus(answer.response.statusCode, renterdResponseText(answer.body));

    // The request suspended this coroutine, so availability is tested again. The recorded
    // identifier is compared as well as the running one; if a stop has cleared it, the empty value
    // is unequal to the saved identity and the proof fails.
    ensureProtectedCheckpointReadDaemonAvailable();
    if (!renterdProcess || renterdProcess->processIdentifier() != identity ||
        protectedCheckpointReadDaemonProcessIdentifier != identity)
        fail("The Fresh Installation protected Ziz3 Oreve process changed during its current API proof.");
}

// Cancels restart and refresh work so that it does not bring a daemon back during the freeze. A
// collaborator, when set, replaces the whole body, including the changes to the flags below.
void RenterdService::quiesceLifecycleForOwnerFreeze()
{
    if (collaborators_.quiesceLifecycleForOwnerFreeze) {
        collaborators_.quiesceLifecycleForOwnerFreeze();
        return;
    }
    // The protected launch must be authorised afresh after the lifecycle was quiesced.
    protectedCheckpointReadDaemonLaunchIsAuthorizedAfterGuardedTaskQuiescence = false;
    // An unfinished task is cancelled and its handle moved to the captured list, so it can still
    // be reached while it winds down. A finished one is just dropped. The slot ends empty either
    // way.
    const auto capture = [this](TaskHandle<void>& task) {
        if (task.isValid() && !task.isFinished()) {
            task.cancel();
            ownerFreezeCapturedGenericLifecycleTasks.push_back(std::move(task));
        }
        task = TaskHandle<void>();
    };
    capture(automaticRestartTask);
    capture(liveStateRefreshTask);
    // A queued refresh would otherwise outlive the cancelled refresh task and could start another
    // one.
    queuedLiveStateRefreshRequest.reset();
    shouldResumeRenterdAfterFreshInstallationOwnerFreeze = true;
}

// Stops the managed daemon and any other process matching the configuration, then demands proof
// that none is left. It returns the launch authorization generation seen at the start, so the
// caller can detect a change made during the waits.
QCoro::Task<std::uint64_t> RenterdService::stopExactDaemon(bool cancelsPendingProtectedTasks,
                                                           RenterdLaunchConfiguration configuration,
                                                           bool provesAbsence, std::stop_token token)
{
    const auto weak = weakReference();
    quiesceLifecycleForOwnerFreeze();
    const auto generation = protectedCheckpointReadDaemonLaunchAuthorizationGeneration;
    isAutomaticStartSuppressed = true;
    // Availability and identity are withdrawn before the first suspension, so code that runs
    // during the shutdown cannot take the old daemon for a usable one.
    protectedCheckpointReadDaemonIsAvailableForFreshInstallationOwnerFreeze = false;
    protectedCheckpointReadDaemonProcessIdentifier.reset();
    ++liveStateDatabaseGeneration;
    if (cancelsPendingProtectedTasks) {
        // Running tasks are cancelled and kept in the captured list, and both slots are emptied.
        // Clearing the identifiers below also makes a late ending of those tasks miss any newer
        // task in the slot.
        for (auto* task : {&retainedOwnerFreezeDaemonQuarantineTask, &protectedCheckpointReadDaemonTask}) {
            if (task->isValid() && !task->isFinished()) {
                task->cancel();
                ownerFreezeCapturedGenericLifecycleTasks.push_back(std::move(*task));
            }
            *task = TaskHandle<void>();
        }
        retainedOwnerFreezeDaemonQuarantineTaskID.reset();
        protectedCheckpointReadDaemonTaskID.reset();
    }

    const char* notStopped = "The exact existing Ziz3 Oreve daemon could not be stopped before Fresh "
                             "Installation authority persistence.";
    auto stopping = stopRenterd(true);
    co_await std::move(stopping);
    if (!weak.get())
        throw CancellationError();
    // Whatever else serves this data directory goes too, politely first.
    bool remaining = true;
    try {
        auto signalling = signalMatchingDaemons(configuration, false, token);
        if (co_await std::move(signalling)) {
            // The forced signal is sent only if the polite one found a process and the wait of 10
            // ran out. The result of the last wait is ignored because the listing below decides.
            auto waiting = waitForMatchingDaemonsToExit(configuration, 10, token);
            if (!co_await std::move(waiting)) {
                auto forcing = signalMatchingDaemons(configuration, true, token);
                co_await std::move(forcing);
                auto lastWait = waitForMatchingDaemonsToExit(configuration, 5, token);
                co_await std::move(lastWait);
            }
        }
        auto proving = runDetached(
            [configuration, provesAbsence] {
                return listMatchingDaemonProcessIdentifiers(configuration, provesAbsence).empty();
            },
            token);
        remaining = !co_await std::move(proving);
    } catch (const CancellationError&) {
        // Cancellation must reach the caller as itself and not turn into the message that the
        // daemon could not be stopped.
        throw;
    } catch (...) {
        remaining = true;
    }
    auto* service = weak.get();
    if (!service)
        throw CancellationError();
    if (remaining)
        fail(notStopped);
    // Asked before the state is marked stopped: a process handle or an unfinished startup task at
    // this point means something launched again while the matching processes were being waited
    // for.
    if (renterdProcess || (renterdStartupTask.isValid() && !renterdStartupTask.isFinished()))
        fail("A Ziz3 Oreve startup task relaunched the exact saved process during Fresh Installation "
             "shutdown.");
    markRenterdStopped();
    co_return generation;
}

// Tries to stop the daemon without reporting failure to its caller. When the configuration cannot
// be read or the stop fails, automatic starts stay suppressed.
QCoro::Task<void>
RenterdService::runRetainedOwnerFreezeDaemonQuarantine(std::optional<std::string> identifier,
                                                       std::stop_token token)
{
    const auto weak = weakReference();
    quiesceLifecycleForOwnerFreeze();
    std::optional<RenterdLaunchConfiguration> configuration;
    try {
        configuration = existingLaunchConfiguration();
    } catch (...) {
        isAutomaticStartSuppressed = true;
    }
    if (configuration) {
        bool stopped = false;
        try {
            // Passing false keeps the stop from cancelling the protected task slots, one of which
            // may hold this very quarantine.
            auto stopping = stopExactDaemon(false, *configuration, true, token);
            co_await std::move(stopping);
            stopped = true;
        } catch (...) {
        }
        if (!weak.get())
            co_return;
        // The stop suppresses automatic starts early on, but other code may have lifted that
        // during its waits, so a failed stop sets it again.
        if (!stopped)
            isAutomaticStartSuppressed = true;
    }
    clearTaskIfCurrent(identifier, ProtectedTaskSlot::retainedOwnerFreezeDaemonQuarantine);
}

} // namespace tess
