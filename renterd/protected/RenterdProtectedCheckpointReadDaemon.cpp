// The daemon a Fresh Installation reads from while the owner's state is frozen: launched only with
// generation-checked authority from the existing configuration, password and seed, proved to be the
// same process before each use, and stopped again whenever its guard is lost.
#include "renterd/protected/RenterdProtectedCheckpointReadDaemon.h"
#include "core/UUID.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Published.h"
#include "core/runtime/RunDetached.h"
#include "core/runtime/Sleep.h"
#include "platform/TimeSource.h"
#include "platform/process/ChildProcess.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdAPIPassword.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/livestate/RenterdLiveState.h"
#include "renterd/records/RenterdJSON.h"
#include "renterd/records/RenterdStateRecords.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"
#include "renterd/supervisor/RenterdProcessTable.h"

namespace tess {

namespace {

using Kind = RenterdServiceError::Kind;

// Gives every refusal raised through it the kind databaseMaintenanceFailed. Because it is
// [[noreturn]], code after a call may rely on the tested condition having held.
[[noreturn]] void fail(std::string sentence)
{
    throw RenterdServiceError::withText(Kind::databaseMaintenanceFailed, std::move(sentence));
}

std::string newTaskIdentifier()
{
    return UUID::random().uuidString();
}

constexpr const char* kSeedUnavailable =
    "The existing active Tessellarium seed was unavailable without migration.";

} // namespace

RenterdProtectedCheckpointReadDaemon::RenterdProtectedCheckpointReadDaemon(Needs needs)
    : needs_(std::move(needs))
{
}

RenterdProtectedCheckpointReadDaemon::~RenterdProtectedCheckpointReadDaemon()
{
    // Cancelling requests a stop, and this body cannot await the end. A coroutine that resumes
    // later finds serviceLifetime expired and leaves the members alone. Tasks in
    // capturedLifecycleTasks_ were already cancelled when they were captured.
    launchTask_.cancel();
    quarantineTask_.cancel();
}

std::string RenterdProtectedCheckpointReadDaemon::activeWalletSeedWithoutMigration() const
{
    const auto seed = needs_.readActiveWalletSeedPhrase();
    // A missing seed and an empty one are refused alike, with persistedStateUnreadable rather than
    // the kind fail() uses, so a caller can tell unreadable saved state from a lost guard.
    if (!seed || seed->empty())
        throw RenterdServiceError::withText(Kind::persistedStateUnreadable, kSeedUnavailable);
    return *seed;
}

// Matches by identifier because a slot may have been emptied or refilled while its task was
// ending. If stopExactDaemon captured task A and reset the identifier, A's late call compares "A"
// with nothing and returns; had task B been stored since, B's handle would stay.
void RenterdProtectedCheckpointReadDaemon::clearTaskIfCurrent(const std::optional<std::string>& identifier,
                                                              TaskSlot slot)
{
    auto& storedIdentifier = slot == TaskSlot::launch ? launchTaskID_ : quarantineTaskID_;
    auto& storedTask = slot == TaskSlot::launch ? launchTask_ : quarantineTask_;
    if (storedIdentifier != identifier)
        return;
    storedIdentifier.reset();
    // The ending task may be the stored one: its handle is let go, never cancelled from inside.
    storedTask = TaskHandle<void>();
}

bool RenterdProtectedCheckpointReadDaemon::ensureProtectedCheckpointReadDaemon()
{
    if (!isLaunchAuthorizedAfterGuardedTaskQuiescence_ || needs_.isRenterdStateReplacementActive() ||
        !needs_.isProtectedLaunchAuthorizedUnderOwnerFreeze())
        return false;
    // An unfinished launch is shared rather than doubled. This test comes before the availability
    // test because the running launch has itself marked the daemon unavailable during its stop.
    if (launchTask_.isValid() && !launchTask_.isFinished())
        return true;
    // The recorded identifier has to equal that of the managed process, so a daemon restarted by
    // other means is not mistaken for the proved one and a new launch is started instead.
    const auto process = needs_.managedProcess();
    if (isAvailable_ && process && process->isRunning() && processIdentifier_ &&
        *processIdentifier_ == process->processIdentifier() && needs_.liveState.get().isApiResponsive)
        return true;
    const auto identifier = newTaskIdentifier();
    // Stored before the task starts, so that the body finds its own identifier in the slot when it
    // clears it.
    launchTaskID_ = identifier;
    // Both generations are copied now and compared inside the launch. With the grant at generation
    // 3, a revocation and a new grant move it to 5: the flag is true again, yet a launch carrying
    // 3 is refused.
    const auto authorization = launchAuthorizationGeneration_;
    const auto replacement = needs_.renterdStateReplacementGeneration();
    launchTask_ = TaskHandle<void>::start([this, lifetime = needs_.serviceLifetime, identifier, authorization,
                                           replacement](std::stop_token token) -> QCoro::Task<void> {
        if (!lifetime.expired())
            co_await runLaunchTask(identifier, authorization, replacement, token);
    });
    return true;
}

// Wraps the launch so that the slot is cleared on success and on failure alike. The error is then
// rethrown, because startProtectedCheckpointReadDaemon awaits this task's result and passes its
// failure on to the caller.
QCoro::Task<void> RenterdProtectedCheckpointReadDaemon::runLaunchTask(std::string identifier,
                                                                      std::uint64_t authorizationGeneration,
                                                                      std::uint64_t replacementGeneration,
                                                                      std::stop_token token)
{
    // A local copy of the weak pointer: after a suspension the object may be gone, and then even
    // needs_ must not be read to find that out. The other coroutines here follow the same rule and
    // test it after an await before they use a member.
    const auto lifetime = needs_.serviceLifetime;
    std::exception_ptr failure;
    try {
        auto launching =
            launchProtectedCheckpointReadDaemon(authorizationGeneration, replacementGeneration, token);
        co_await std::move(launching);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!lifetime.expired())
        clearTaskIfCurrent(identifier, TaskSlot::launch);
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> RenterdProtectedCheckpointReadDaemon::launchProtectedCheckpointReadDaemon(
    std::uint64_t authorizationGeneration, std::uint64_t replacementGeneration, std::stop_token token)
{
    const auto lifetime = needs_.serviceLifetime;
    // Tested again although ensureProtectedCheckpointReadDaemon did so, since time may pass before
    // the task runs. A refusal here, or an unreadable configuration, password or seed below, is
    // thrown before the try block, so no running daemon has been stopped for it.
    if (!isLaunchAuthorizedAfterGuardedTaskQuiescence_ ||
        authorizationGeneration != launchAuthorizationGeneration_ ||
        replacementGeneration != needs_.renterdStateReplacementGeneration() ||
        needs_.isRenterdStateReplacementActive() || !needs_.isProtectedLaunchAuthorizedUnderOwnerFreeze())
        fail("The durable Fresh Installation owner-freeze authority was unavailable before protected Ziz3 "
             "Oreve "
             "launch.");
    // Strict reads only: nothing is created, migrated or repaired under the freeze.
    const auto configuration = needs_.existingLaunchConfiguration();
    const auto password = existingAPIPassword(configuration);
    const auto seed = activeWalletSeedWithoutMigration();

    std::exception_ptr failure;
    try {
        // The first argument is false because this coroutine normally runs inside launchTask_;
        // true would make the stop capture and cancel the very launch that asked for it.
        auto stopping = stopExactDaemon(false, configuration, true, token);
        const auto foundGeneration = co_await std::move(stopping);
        if (lifetime.expired())
            throw CancellationError();
        // Compares with the generation found by the stop, not the one passed in, because the
        // stop's own quiescing may have raised it. If quiescing moved 5 to 6, the stop answers 6
        // and the launch goes on; a further revocation during the stop gives 7, and 6 no longer
        // matches.
        if (!needs_.isOwnerFreezeActive() || foundGeneration != launchAuthorizationGeneration_ ||
            replacementGeneration != needs_.renterdStateReplacementGeneration() ||
            needs_.isRenterdStateReplacementActive() || needs_.isNetworkSuspendedByInternetPolicy.get() ||
            needs_.didPrepareForApplicationTermination())
            fail("The retained Fresh Installation owner freeze could not authorize its protected Ziz3 Oreve "
                 "launch.");
        // Takes back the grant that quiescing may have dropped, without raising the generation. A
        // raise would make foundGeneration stale and fail the comparison after the API wait.
        isLaunchAuthorizedAfterGuardedTaskQuiescence_ = true;
        // The stop suppressed automatic starts; that is lifted just before the launch, and the
        // failure path below sets it again through its own stop.
        needs_.setAutomaticStartSuppressed(false);

        needs_.launchRenterdProcess(needs_.bundledDaemonExecutableURL(), configuration, password, seed,
                                    configuration.generatedWalletAddress, false);
        auto waiting =
            needs_.waitForAPIResponse(configuration, password,
                                      "The Fresh Installation protected checkpoint-read Ziz3 Oreve "
                                      "daemon did not become API-responsive.",
                                      false, 120, token);
        co_await std::move(waiting);
        if (lifetime.expired())
            throw CancellationError();

        const auto process = needs_.managedProcess();
        // The wait can last up to 120 seconds, so nothing checked before it still counts. The
        // grant flag is included this time, because a revocation during the wait clears it as well
        // as moving the generation.
        if (!needs_.isOwnerFreezeActive() || !isLaunchAuthorizedAfterGuardedTaskQuiescence_ ||
            foundGeneration != launchAuthorizationGeneration_ ||
            replacementGeneration != needs_.renterdStateReplacementGeneration() ||
            needs_.isRenterdStateReplacementActive() || !process || !process->isRunning() ||
            !needs_.liveState.get().isApiResponsive)
            fail("The Fresh Installation protected checkpoint-read Ziz3 Oreve daemon lost its exact launch "
                 "guard.");
        // Reached with no suspension since the checks, so the recorded identifier belongs to the
        // process they just examined. Until here the daemon stays marked unavailable, even if its
        // API already answers.
        markAvailable(process->processIdentifier());
        co_return;
    } catch (...) {
        // C++ does not allow co_await inside a catch handler, so the error is carried out of it
        // and the cleanup awaits afterwards.
        failure = std::current_exception();
    }
    // No half-authorised daemon stays: whatever was touched is stopped before the failure is told.
    if (!lifetime.expired()) {
        try {
            // No token is passed, so a launch that failed because it was cancelled still gets its
            // daemon stopped. An error from this second stop is dropped in favour of the first
            // failure, which is the one that explains what happened.
            auto stopping = stopExactDaemon(false, configuration, true);
            co_await std::move(stopping);
        } catch (...) {
        }
    }
    std::rethrow_exception(failure);
}

QCoro::Task<void>
RenterdProtectedCheckpointReadDaemon::proveProtectedCheckpointReadDaemonAPI(std::stop_token token)
{
    const auto lifetime = needs_.serviceLifetime;
    ensureProtectedCheckpointReadDaemonAvailable();
    if (!processIdentifier_)
        fail("The Fresh Installation protected Ziz3 Oreve process identity was unavailable.");
    // The identifier is copied before the request so that there is something to compare with after
    // it; processIdentifier_ itself may be reset or replaced while the answer is awaited.
    const auto identity = *processIdentifier_;
    const auto configuration = needs_.existingLaunchConfiguration();
    const auto password = existingAPIPassword(configuration);
    // The value is dropped on purpose: the call is made for its throw, so the proof fails when the
    // seed can no longer be read.
    activeWalletSeedWithoutMigration();
    needs_.client.admit();

    auto request = RenterdDaemonClient::makeAuthorizedDaemonRequest("/api/bus/state", "GET",
                                                                    configuration.httpAddress, password);
    request.timeoutInterval = std::chrono::duration<double>(5);
    auto sending = RenterdDaemonClient::performDataRequest(needs_.client.urlSession(), std::move(request),
                                                           std::nullopt, token);
    const auto answer = co_await std::move(sending);
    if (lifetime.expired())
        throw CancellationError();
    if (answer.response.statusCode < 200 || answer.response.statusCode > 299)
        throw RenterdServiceError::httpStatus(answer.response.statusCode, renterdResponseText(answer.body));

    // The availability check is repeated because the freeze, the grant or the daemon may have
    // changed during the request. A good status alone shows that something answered at this
    // address, not that the guard still stands.
    ensureProtectedCheckpointReadDaemonAvailable();
    const auto process = needs_.managedProcess();
    // Both the managed process and the recorded identifier must still equal the copy. If process
    // 410 was asked and 522 is managed by the time the answer arrives, the proof fails even on
    // status 200. An emptied record also compares unequal.
    if (!process || process->processIdentifier() != identity || processIdentifier_ != identity)
        fail("The Fresh Installation protected Ziz3 Oreve process changed during its current API proof.");
}

QCoro::Task<void>
RenterdProtectedCheckpointReadDaemon::startProtectedCheckpointReadDaemon(std::stop_token token)
{
    const auto lifetime = needs_.serviceLifetime;
    if (!isLaunchAuthorizedAfterGuardedTaskQuiescence_ || needs_.isRenterdStateReplacementActive())
        fail("Guarded owner tasks were not quiescent before protected Ziz3 Oreve launch.");
    const auto process = needs_.managedProcess();
    const auto& state = needs_.liveState.get();
    // Stricter than the reuse test in ensureProtectedCheckpointReadDaemon, as it also wants
    // isProcessRunning in the live state. When only that is missing, no launch starts there and
    // the proof below throws.
    const bool reusable = isAvailable_ && process && process->isRunning() && processIdentifier_ &&
                          *processIdentifier_ == process->processIdentifier() && state.isProcessRunning &&
                          state.isApiResponsive && !needs_.isRenterdStateReplacementActive();
    if (!reusable) {
        (void)ensureProtectedCheckpointReadDaemon();
        // Every caller joins the one launch task; its failure is theirs too.
        if (launchTask_.isValid() && !launchTask_.isFinished()) {
            // The caller's token is not handed to the launch, which runs under its task's own
            // token. Cancelling one caller therefore does not stop the launch that others may have
            // joined; the token takes effect in the proof.
            auto launching = launchTask_.result();
            co_await std::move(launching);
            if (lifetime.expired())
                throw CancellationError();
        }
    }
    // A launch that was not allowed left nothing to await: the proof says the daemon is unavailable.
    auto proving = proveProtectedCheckpointReadDaemonAPI(token);
    co_await std::move(proving);
}

QCoro::Task<std::pair<RenterdConsensusStateResponse, RenterdWalletStateResponse>>
RenterdProtectedCheckpointReadDaemon::fetchConsensusAndWalletStateUnderAuthorization(
    std::function<void()> verify, std::stop_token token)
{
    const auto lifetime = needs_.serviceLifetime;
    verify();
    auto starting = startProtectedCheckpointReadDaemon(token);
    co_await std::move(starting);
    if (lifetime.expired())
        throw CancellationError();
    const auto configuration = needs_.existingLaunchConfiguration();
    const auto password = existingAPIPassword(configuration);
    activeWalletSeedWithoutMigration();
    std::vector<std::string> bodies;
    // The order of the routes fixes the order of the bodies: index 0 is the consensus state and
    // index 1 the wallet, as the decoding at the end expects. A failed request throws before its
    // body is stored, so decoding is reached with both present.
    for (const char* route : {"/api/bus/consensus/state", "/api/bus/wallet"}) {
        needs_.client.admit();
        auto request = RenterdDaemonClient::makeAuthorizedDaemonRequest(route, "GET",
                                                                        configuration.httpAddress, password);
        request.timeoutInterval = std::chrono::duration<double>(5);
        auto sending = RenterdDaemonClient::performDataRequest(needs_.client.urlSession(), std::move(request),
                                                               std::nullopt, token);
        auto answer = co_await std::move(sending);
        if (lifetime.expired())
            throw CancellationError();
        if (answer.response.statusCode < 200 || answer.response.statusCode > 299)
            throw RenterdServiceError::httpStatus(answer.response.statusCode,
                                                  renterdResponseText(answer.body));
        bodies.push_back(std::move(answer.body));
    }
    // Checked before the proof so that a lost capability ends the read without another request,
    // and again after it because the proof suspends. The bodies stay undecoded text until both
    // checks and the proof have passed.
    verify();
    auto proving = proveProtectedCheckpointReadDaemonAPI(token);
    co_await std::move(proving);
    if (lifetime.expired())
        throw CancellationError();
    verify();
    co_return std::pair{decodeRenterdJSON<RenterdConsensusStateResponse>(bodies[0]),
                        decodeRenterdJSON<RenterdWalletStateResponse>(bodies[1])};
}

QCoro::Task<void> RenterdProtectedCheckpointReadDaemon::queueProtectedLaunchForSavedSetupRestore(
    std::function<void()> verify, std::function<bool()> queueStart, std::stop_token token)
{
    const auto lifetime = needs_.serviceLifetime;
    // The grant under the capability, as the arming takes it; nothing is held here.
    auto granting = armSavedSetupRestore(verify, [] {}, token);
    co_await std::move(granting);
    if (lifetime.expired())
        throw CancellationError();
    if (!queueStart())
        fail("The exact Fresh Installation saved-setup restore could not queue its protected Ziz3 Oreve "
             "process.");
    // Joins the launch task if queueStart left one running, or starts one through
    // ensureProtectedCheckpointReadDaemon, so either way the return means a proved daemon and not
    // merely a queued start.
    auto starting = startProtectedCheckpointReadDaemon(token);
    co_await std::move(starting);
    if (lifetime.expired())
        throw CancellationError();
    verify();
}

QCoro::Task<void> RenterdProtectedCheckpointReadDaemon::armSavedSetupRestore(std::function<void()> verify,
                                                                           std::function<void()> hold,
                                                                           std::stop_token token)
{
    const auto lifetime = needs_.serviceLifetime;
    verify();
    auto authorizing = authorizeProtectedLaunchAfterGuardedTaskQuiescence(token);
    co_await std::move(authorizing);
    if (lifetime.expired())
        throw CancellationError();
    // The quiescence behind the grant can wait for minutes, so the capability is checked afresh.
    // There is no suspension between this check and hold(), and a throw here leaves hold()
    // uncalled.
    verify();
    hold();
}

void RenterdProtectedCheckpointReadDaemon::quiesceLifecycleForOwnerFreeze()
{
    // Goes to the owner freeze's function, not directly to quiesceLifecycle() below, which is this
    // class's own part of the work.
    needs_.quiesceLifecycleForOwnerFreeze();
}

void RenterdProtectedCheckpointReadDaemon::quiesceLifecycle()
{
    // The protected launch must be authorised afresh after the lifecycle was quiesced. The generation
    // moves too: a launch suspended in its own exact stop compares it afterwards, and must not take
    // back the authorisation that this quiescing revoked.
    isLaunchAuthorizedAfterGuardedTaskQuiescence_ = false;
    ++launchAuthorizationGeneration_;
    // Every task that could restart the saved daemon, touch its databases or publish what it read is
    // cancelled and kept, so that the quiescence can wait until each has ended.
    const auto take = [this](const std::function<TaskHandle<void>()>& slot) {
        // Calling an empty std::function throws std::bad_function_call, so a slot that was not
        // provided is skipped and the remaining tasks are still captured.
        if (slot)
            captureTask(slot());
    };
    take(needs_.takeRefreshTask);
    // This one hands over no task to keep. Its end is noticed through
    // isGenericRefreshOrPeerWorkRunning, which awaitGuardedTaskQuiescence polls.
    needs_.cancelAutomaticSyncerPeerRefresh();
    take(needs_.takeStartupTask);
    take(needs_.takeAutomaticRestartTask);
    take(needs_.takeAutomaticConsensusMaintenanceTask);
    take(needs_.takeContractCapacityRefreshTask);
    take(needs_.takeConsensusSyncStallRecoveryTask);
    if (needs_.dropResultsOfQuiescedWork)
        needs_.dropResultsOfQuiescedWork();
    if (needs_.cancelQueuedStoragePruning)
        needs_.cancelQueuedStoragePruning();
    take(needs_.takeAccountTelemetryTask);
    shouldResumeAfterOwnerFreeze_ = true;
}

QCoro::Task<void> RenterdProtectedCheckpointReadDaemon::awaitGuardedTaskQuiescence(std::stop_token token)
{
    const auto lifetime = needs_.serviceLifetime;
    // List by list: a task kept while earlier ones were awaited is awaited too.
    while (!capturedLifecycleTasks_.empty()) {
        // The list is moved out before it is walked. captureTask may append while a task is
        // awaited, and growing a vector under iteration would invalidate the loop's iterators;
        // tasks added meanwhile land in the emptied member and are taken by the next round.
        auto tasks = std::exchange(capturedLifecycleTasks_, {});
        for (auto& task : tasks) {
            try {
                auto ending = task.result();
                co_await std::move(ending);
            } catch (...) {
                // A cancelled task's own failure is no concern of the quiescence.
            }
            if (lifetime.expired())
                throw CancellationError();
        }
    }
    // Done before the polling starts: a send still counted as running after its cancellation would
    // otherwise keep the loop below busy until the deadline.
    if (needs_.stopCountingAccountTelemetry)
        needs_.stopCountingAccountTelemetry();
    // The clock starts once the captured tasks have ended, so their time is not counted. With 10
    // ms sleeps the loop makes at most about 12,000 rounds in 120 s.
    const auto deadline = tess::now() + std::chrono::seconds(120);
    while (needs_.isGenericRefreshOrPeerWorkRunning && needs_.isGenericRefreshOrPeerWorkRunning()) {
        // Tested before the deadline, so a wait that was cancelled reports the cancellation even
        // if its time has also run out.
        if (token.stop_requested())
            throw CancellationError();
        if (tess::now() >= deadline)
            fail("Generic Ziz3 Oreve refresh or peer work did not quiesce before protected launch.");
        co_await tess::sleepFor(std::chrono::milliseconds(10), token);
        if (lifetime.expired())
            throw CancellationError();
    }
}

QCoro::Task<void> RenterdProtectedCheckpointReadDaemon::authorizeProtectedLaunchAfterGuardedTaskQuiescence(
    std::stop_token token)
{
    const auto lifetime = needs_.serviceLifetime;
    co_await awaitGuardedTaskQuiescence(token);
    // Asked after the waiting, since the freeze may have ended meanwhile. An authority function
    // that was not provided counts as a refusal.
    if (!needs_.isOwnerFreezeActive() || !needs_.isProtectedLaunchAuthorizedUnderOwnerFreeze ||
        !needs_.isProtectedLaunchAuthorizedUnderOwnerFreeze())
        fail("The durable Fresh Installation owner-freeze authority was unavailable after guarded-task "
             "quiescence.");
    const auto configuration = needs_.existingLaunchConfiguration();
    auto waiting =
        tess::waitForMatchingDaemonsToExit(configuration, std::chrono::duration<double>(0.5), token);
    const bool gone = co_await std::move(waiting);
    if (lifetime.expired())
        throw CancellationError();
    if (!gone)
        fail("A guarded Ziz3 Oreve task relaunched the saved process before protected launch authorization.");
    // Nothing suspends between the answer that the daemons are gone and this grant, so no other
    // work on this thread can come between them.
    authorizeLaunchAfterGuardedTaskQuiescence();
}

void RenterdProtectedCheckpointReadDaemon::captureTask(TaskHandle<void> task)
{
    // Empty and finished handles are dropped, as there is nothing left to wait for. Ownership of a
    // running one passes to the list, which awaitGuardedTaskQuiescence drains.
    if (task.isValid() && !task.isFinished()) {
        task.cancel();
        capturedLifecycleTasks_.push_back(std::move(task));
    }
}

// Does not cancel a launch in progress. That launch fails at its next generation comparison, and
// if it had already begun its exact stop it also stops whatever it started. Unlike
// quiesceLifecycle, this captures no tasks and forgets the recorded process.
void RenterdProtectedCheckpointReadDaemon::revokeLaunchAuthorization()
{
    isLaunchAuthorizedAfterGuardedTaskQuiescence_ = false;
    ++launchAuthorizationGeneration_;
    markUnavailable();
}

void RenterdProtectedCheckpointReadDaemon::markAvailable(std::int32_t processIdentifier)
{
    isAvailable_ = true;
    processIdentifier_ = processIdentifier;
}

void RenterdProtectedCheckpointReadDaemon::markUnavailable()
{
    // The flag and the identifier change together here and in markAvailable, so an available
    // daemon has a recorded process to be compared with.
    isAvailable_ = false;
    processIdentifier_.reset();
}

bool RenterdProtectedCheckpointReadDaemon::isLaunchTaskRunning() const
{
    return launchTask_.isValid() && !launchTask_.isFinished();
}

bool RenterdProtectedCheckpointReadDaemon::isQuarantineRunning() const
{
    return quarantineTask_.isValid() && !quarantineTask_.isFinished();
}

bool RenterdProtectedCheckpointReadDaemon::isManagedProcessTheProtectedOne() const
{
    const auto process = needs_.managedProcess();
    // With no identifier recorded, any running managed process passes. This alone is thus no proof
    // of identity; ensureProtectedCheckpointReadDaemonAvailable also asks for isAvailable_, which
    // is set together with the identifier.
    return process && process->isRunning() &&
           (!processIdentifier_ || *processIdentifier_ == process->processIdentifier());
}

QCoro::Task<std::uint64_t>
RenterdProtectedCheckpointReadDaemon::stopExactDaemon(bool cancelsPendingProtectedTasks,
                                                      RenterdLaunchConfiguration configuration,
                                                      bool provesAbsence, std::stop_token token)
{
    const auto lifetime = needs_.serviceLifetime;
    quiesceLifecycleForOwnerFreeze();
    // Read after quiescing, which may raise it, and before the first await. A change made during
    // the stop thus shows up as a difference between the answer and the current value.
    const auto generation = launchAuthorizationGeneration_;
    needs_.setAutomaticStartSuppressed(true);
    markUnavailable();
    // The captured tasks are cancelled and kept for awaitGuardedTaskQuiescence. Resetting the
    // identifiers as well means that their late clearTaskIfCurrent calls match nothing and cannot
    // empty a slot filled since.
    if (cancelsPendingProtectedTasks) {
        captureTask(std::exchange(quarantineTask_, TaskHandle<void>()));
        captureTask(std::exchange(launchTask_, TaskHandle<void>()));
        quarantineTaskID_.reset();
        launchTaskID_.reset();
    }

    const char* notStopped = "The exact existing Ziz3 Oreve daemon could not be stopped before Fresh "
                             "Installation authority persistence.";
    auto stopping = needs_.stopRenterdKeepingProtectedLaunch(true);
    co_await std::move(stopping);
    if (lifetime.expired())
        throw CancellationError();
    // Whatever else serves this data directory goes too, politely first.
    bool remaining = true;
    try {
        auto escalating = tess::stopMatchingDaemons(configuration, token);
        co_await std::move(escalating);
        // The lambda copies its two values and does not capture this, so the process listing does
        // not depend on the object's lifetime.
        auto proving = runDetached(
            [configuration, provesAbsence] {
                return listMatchingDaemonProcessIdentifiers(configuration, provesAbsence).empty();
            },
            token);
        remaining = !co_await std::move(proving);
    } catch (const CancellationError&) {
        // Passed on as it is, so that a cancelled stop is not reported as a daemon that could not
        // be stopped. Other errors leave remaining true: failing to prove absence counts as
        // presence.
        throw;
    } catch (...) {
        remaining = true;
    }
    if (lifetime.expired())
        throw CancellationError();
    if (remaining)
        fail(notStopped);
    // The process list was empty, but a start may have slipped in during the awaits. Only after
    // this check is the service told that the daemon stopped.
    if (needs_.managedProcess() || needs_.isStartupTaskRunning())
        fail("A Ziz3 Oreve startup task relaunched the exact saved process during Fresh Installation "
             "shutdown.");
    needs_.markRenterdStopped();
    co_return generation;
}

QCoro::Task<void> RenterdProtectedCheckpointReadDaemon::runRetainedOwnerFreezeDaemonQuarantine(
    std::optional<std::string> identifier, std::stop_token token)
{
    const auto lifetime = needs_.serviceLifetime;
    quiesceLifecycleForOwnerFreeze();
    std::optional<RenterdLaunchConfiguration> configuration;
    // Without a readable configuration there is nothing to match daemons against, so no stop is
    // tried and suppressing automatic starts is all that is done.
    try {
        configuration = needs_.existingLaunchConfiguration();
    } catch (...) {
        needs_.setAutomaticStartSuppressed(true);
    }
    if (configuration) {
        bool stopped = false;
        try {
            // False again, because this may be running as the stored quarantine task and must not
            // capture and cancel itself.
            auto stopping = stopExactDaemon(false, *configuration, true, token);
            co_await std::move(stopping);
            stopped = true;
        } catch (...) {
        }
        if (lifetime.expired())
            co_return;
        if (!stopped)
            needs_.setAutomaticStartSuppressed(true);
    }
    // An absent identifier matches only a slot without one, so a direct call that passes none does
    // not disturb a stored quarantine.
    clearTaskIfCurrent(identifier, TaskSlot::quarantine);
}

void RenterdProtectedCheckpointReadDaemon::startRetainedOwnerFreezeDaemonQuarantine()
{
    if (isQuarantineRunning())
        return;
    const auto identifier = newTaskIdentifier();
    quarantineTaskID_ = identifier;
    quarantineTask_ = TaskHandle<void>::start(
        [this, lifetime = needs_.serviceLifetime, identifier](std::stop_token token) -> QCoro::Task<void> {
            if (!lifetime.expired()) {
                // A local copy of the function, kept in the coroutine's frame, so the callable and
                // its captures outlive the await even if this object goes away during it.
                auto quarantine = needs_.retainedOwnerFreezeDaemonQuarantine;
                try {
                    co_await quarantine(token);
                } catch (...) {
                }
            }
            // Only the task that still owns the slot clears it; a newer one keeps its own.
            if (!lifetime.expired())
                clearTaskIfCurrent(identifier, TaskSlot::quarantine);
        });
}

void RenterdProtectedCheckpointReadDaemon::ensureProtectedCheckpointReadDaemonAvailable() const
{
    const auto& state = needs_.liveState.get();
    // The managed process must run and, once one was recorded, be the very process the protected launch
    // proved.
    const bool processRuns = needs_.isProtectedCheckpointReadDaemonProcessRunning();
    // Reads current state without sending a request or suspending, so callers can repeat it after
    // each await. It refuses as soon as stopExactDaemon has marked the daemon unavailable, even
    // while the process is still exiting.
    if (needs_.isOwnerFreezeActive() && isLaunchAuthorizedAfterGuardedTaskQuiescence_ && isAvailable_ &&
        processRuns && state.isProcessRunning && state.isApiResponsive &&
        !needs_.isRenterdStateReplacementActive())
        return;
    throw RenterdServiceError::withText(
        RenterdServiceError::Kind::databaseMaintenanceFailed,
        "The Fresh Installation protected checkpoint-read Ziz3 Oreve daemon is unavailable.");
}

} // namespace tess
