/*
 * Runs one seed recovery attempt at a time in the background and decides what follows its end. The
 * public starters check their conditions, record the handoff where a kept seed is used and pass an
 * Attempt to startAttempt; runAttempt waits out a delay, obtains the seed, runs the recovery and
 * completes the setup. A failure goes to handleFailure, which ends quietly, schedules another
 * attempt or reports to the owner. Outside work goes through the hooks in environment_, and
 * recoveryTask_ holds the current attempt. resetKeepingSeed stops a submitted recovery before it
 * resets local state.
 */
#include "app/setup/TessellariumConsumerSeedRecoveryCoordinator.h"

#include "app/setup/TessellariumSeedRecoveryFailureKinds.h"
#include "core/BackupEngineError.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "platform/TimeSource.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace tess {

namespace {

constexpr const char* kResetStage = "Reset Tessellarium";
// Used for both refusals in stopSubmittedRecovery: an attempt that is still running, and an
// operation gate held by something else.
constexpr const char* kStillStopping = "Recovery is still stopping. Try Reset again in a moment.";
// A background recovery that waits for a passing condition tries again after this long.
constexpr double kRetryDelaySeconds = 300;
// How long the reset lets a running Mac-access check finish, and how often it looks.
constexpr auto kInstallLabCheckLimit = std::chrono::seconds(30);
constexpr auto kInstallLabCheckPoll = std::chrono::milliseconds(10);

const char* noticeText(TessellariumSeedRecoveryNoticeKind kind)
{
    switch (kind) {
    case TessellariumSeedRecoveryNoticeKind::alreadyContinuing:
        return "Recovery is already continuing automatically.";
    case TessellariumSeedRecoveryNoticeKind::waitingForCheckpoint:
        return "Recovery found a checkpoint that is still confirming and will continue automatically.";
    case TessellariumSeedRecoveryNoticeKind::waitingForZiz3Oreve:
        return "Recovery is waiting for Ziz3 Oreve and will continue automatically.";
    case TessellariumSeedRecoveryNoticeKind::noCheckpoint:
        return "No recovery checkpoint was found. Retry, or start clean with this seed and keep its account and "
               "funds.";
    case TessellariumSeedRecoveryNoticeKind::restoreFailed:
        return "Recovery data could not be restored safely. Retry, restore a saved setup, or start clean with this "
               "seed.";
    }
    // The switch covers its notice kinds without a default; this line answers a value outside
    // them.
    return "";
}

std::string describe(const std::exception_ptr& error)
{
    // An exception_ptr cannot be inspected directly, so it is thrown again here to reach its
    // message.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error.";
    }
}

bool isCancellation(const std::exception_ptr& error)
{
    // Tells a CancellationError from other failures by its type. Whether this attempt itself was
    // asked to stop is a separate question, answered by its stop token.
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Lets a hook or callback be left unset. The arguments are still evaluated in that case, so they
// should have no effect the caller relies on being skipped.
template <class F, class... A> void callIfSet(const F& f, A&&... arguments)
{
    if (f)
        f(std::forward<A>(arguments)...);
}

} // namespace

TessellariumConsumerSeedRecoveryCoordinator& TessellariumConsumerSeedRecoveryCoordinator::shared()
{
    // Created on first use; C++ guarantees that this happens once even when several threads arrive
    // together.
    static TessellariumConsumerSeedRecoveryCoordinator coordinator;
    return coordinator;
}

TessellariumConsumerSeedRecoveryCoordinator::TessellariumConsumerSeedRecoveryCoordinator(
    TessellariumConsumerSeedRecoveryEnvironment environment)
    : environment_(std::move(environment))
{
}

TessellariumConsumerSeedRecoveryCoordinator::~TessellariumConsumerSeedRecoveryCoordinator()
{
    // An attempt still running finds the coordinator gone and ends without touching it.
    self_.reset();
    recoveryTask_.cancel();
}

void TessellariumConsumerSeedRecoveryCoordinator::installEnvironment(TessellariumConsumerSeedRecoveryEnvironment environment)
{
    environment_ = std::move(environment);
}

bool TessellariumConsumerSeedRecoveryCoordinator::isFrozen() const
{
    // An unset hook reads as false here, as in the similar queries below, so a coordinator without
    // an environment is not frozen but also has no ready access, submitted recovery or account to
    // recover.
    return environment_.freezeIsActive && environment_.freezeIsActive();
}

bool TessellariumConsumerSeedRecoveryCoordinator::macAccessIsReady() const
{
    // Exactly 4 completed checks are required, the same number as kRequiredCheckCount in
    // TessellariumComputerAccessSummary.
    return environment_.completedAccessCheckCount && environment_.completedAccessCheckCount() == 4;
}

bool TessellariumConsumerSeedRecoveryCoordinator::accountNeedsRecovery() const
{
    return environment_.accountNeedsRecovery && environment_.accountNeedsRecovery();
}

bool TessellariumConsumerSeedRecoveryCoordinator::isSubmitted() const
{
    return environment_.isSeedRecoverySubmitted && environment_.isSeedRecoverySubmitted();
}

// Used as a precondition by the starters, so a missing, empty or unreadable seed gives the same
// answer. runAttempt reads the hook directly instead, so that a read error there reaches
// handleFailure with its own message.
std::optional<std::string> TessellariumConsumerSeedRecoveryCoordinator::keptSeedOrNone() const
{
    if (!environment_.readKeptSeed)
        return std::nullopt;
    try {
        auto seed = environment_.readKeptSeed();
        if (seed && !seed->empty())
            return seed;
    } catch (...) {
        // A keyring that cannot be read offers no seed; the caller refuses quietly.
    }
    return std::nullopt;
}

void TessellariumConsumerSeedRecoveryCoordinator::log(const std::string& kind, const std::string& message) const
{
    callIfSet(environment_.log, kind, message);
}

void TessellariumConsumerSeedRecoveryCoordinator::startRecovery(std::string seedPhrase, Callback onBackgroundHandoff,
                                                                Callback onCompletion, NoticeCallback onWaiting,
                                                                NoticeCallback onFailure)
{
    // Both refusals are told through onWaiting, so the caller hears the same notice whether
    // recovery is frozen or an attempt is running.
    if (isFrozen() || isRunning()) {
        callIfSet(onWaiting, TessellariumSeedRecoveryNoticeKind::alreadyContinuing);
        return;
    }
    // A newly entered seed must not inherit a generation chosen for an earlier recovery.
    callIfSet(environment_.recordChosenGeneration, std::optional<std::int64_t>());
    // This attempt brings its own phrase and has the current state archived. Attempts with a kept
    // seed pass the opposite pair of flags: no archiving, and a prepared recovery may be resumed.
    startAttempt({std::move(seedPhrase), true, false, 0, std::move(onBackgroundHandoff), std::move(onCompletion),
                  std::move(onWaiting), std::move(onFailure), std::nullopt});
}

bool TessellariumConsumerSeedRecoveryCoordinator::startCurrentSeedSetupHandoff(Callback onCompletion,
                                                                               NoticeCallback onWaiting,
                                                                               NoticeCallback onFailure)
{
    // These refusals return false without a callback; a handoff that fails further down also calls
    // onFailure.
    if (isFrozen() || isRunning() || !macAccessIsReady() || !accountNeedsRecovery() || !keptSeedOrNone())
        return false;
    try {
        if (!environment_.recordSeedRecoveryHandoff)
            throw BackupEngineError::stageFailed("Seed recovery setup handoff",
                                                 "Guided Setup cannot record a background recovery in this version.");
        // Recorded before the attempt starts, because runAttempt drops an attempt that does not
        // archive when no recovery is submitted.
        environment_.recordSeedRecoveryHandoff();
    } catch (...) {
        log("error", "Current-seed setup handoff failed: " + describe(std::current_exception()));
        callIfSet(onFailure, TessellariumSeedRecoveryNoticeKind::restoreFailed);
        return false;
    }
    startAttempt({std::nullopt, false, true, 0, nullptr, std::move(onCompletion), std::move(onWaiting),
                  std::move(onFailure), std::nullopt});
    return true;
}

void TessellariumConsumerSeedRecoveryCoordinator::resumePendingRecoveryIfReady(double delaySeconds)
{
    resumePendingRecovery(delaySeconds, false);
}

bool TessellariumConsumerSeedRecoveryCoordinator::isZiz3OreveReady() const
{
    return environment_.ziz3OreveIsReady && environment_.ziz3OreveIsReady();
}

void TessellariumConsumerSeedRecoveryCoordinator::resumePendingRecovery(double delaySeconds,
                                                                        bool goesOnOnceZiz3OreveIsReady)
{
    // Nothing starts unless a recovery is submitted and access is ready, so a call made too early
    // or twice has no effect.
    if (isFrozen() || !isSubmitted() || !macAccessIsReady() || isRunning())
        return;
    // A generation the owner chose before a relaunch stays chosen.
    std::optional<std::int64_t> chosen;
    if (environment_.readChosenGeneration)
        chosen = environment_.readChosenGeneration();
    // Generations count from 1, as in recoverOlderGeneration; a stored 0 or negative number is
    // treated as no choice, and the attempt then takes the ordinary recovery.
    if (chosen && *chosen <= 0)
        chosen.reset();
    // A resumed attempt carries no callbacks. Its outcome shows through the environment's status,
    // error and log hooks.
    startAttempt({std::nullopt, false, true, delaySeconds, nullptr, nullptr, nullptr, nullptr, chosen,
                  goesOnOnceZiz3OreveIsReady});
}

bool TessellariumConsumerSeedRecoveryCoordinator::retryCurrentSeedHandoff()
{
    if (isFrozen() || isRunning() || !macAccessIsReady())
        return false;
    // An unset hook refuses here as well: this retry is open only after a failure that permits a
    // clean start.
    if (!environment_.canStartCleanAfterSeedRecoveryFailure || !environment_.canStartCleanAfterSeedRecoveryFailure())
        return false;
    if (!accountNeedsRecovery() || !keptSeedOrNone())
        return false;
    try {
        if (!environment_.recordSeedRecoveryHandoff)
            throw BackupEngineError::stageFailed("Seed recovery setup handoff",
                                                 "Guided Setup cannot record a background recovery in this version.");
        environment_.recordSeedRecoveryHandoff();
    } catch (...) {
        log("error", "Current-seed retry handoff failed: " + describe(std::current_exception()));
        return false;
    }
    // Goes through the resume path rather than startAttempt, so the stored generation is read
    // again and the submitted state is checked once more.
    resumePendingRecoveryIfReady(0);
    return true;
}

// Common part of retryWithKeptSeed and recoverOlderGeneration. It records the handoff before
// starting the attempt; a refusal or a failed record returns false without calling the callbacks,
// and a failed record is logged under the name given in what.
bool TessellariumConsumerSeedRecoveryCoordinator::startKeptSeedAttempt(const char* what,
                                                                       std::optional<std::int64_t> expectedGeneration,
                                                                       Callback onCompletion, NoticeCallback onWaiting,
                                                                       NoticeCallback onFailure)
{
    if (isFrozen() || isRunning() || !macAccessIsReady() || !keptSeedOrNone())
        return false;
    try {
        if (!environment_.recordSeedRecoveryHandoff)
            throw BackupEngineError::stageFailed("Seed recovery setup handoff",
                                                 "Guided Setup cannot record a background recovery in this version.");
        environment_.recordSeedRecoveryHandoff();
    } catch (...) {
        log("error", std::string(what) + " handoff failed: " + describe(std::current_exception()));
        return false;
    }
    // Trying the newest again gives up an earlier choice of an older generation.
    if (!expectedGeneration)
        callIfSet(environment_.recordChosenGeneration, std::optional<std::int64_t>());
    // The generation travels inside the attempt, so this run does not depend on the stored choice.
    startAttempt({std::nullopt, false, true, 0, nullptr, std::move(onCompletion), std::move(onWaiting),
                  std::move(onFailure), expectedGeneration});
    return true;
}

bool TessellariumConsumerSeedRecoveryCoordinator::retryWithKeptSeed(Callback onCompletion, NoticeCallback onWaiting,
                                                                    NoticeCallback onFailure)
{
    // No generation means the newest one is tried, and an earlier stored choice is cleared on the
    // way.
    return startKeptSeedAttempt("Seed recovery retry", std::nullopt, std::move(onCompletion), std::move(onWaiting),
                                std::move(onFailure));
}

bool TessellariumConsumerSeedRecoveryCoordinator::recoverOlderGeneration(std::int64_t generation,
                                                                         Callback onCompletion,
                                                                         NoticeCallback onWaiting,
                                                                         NoticeCallback onFailure)
{
    if (generation <= 0)
        return false;
    if (!startKeptSeedAttempt("Older-generation recovery", generation, std::move(onCompletion),
                              std::move(onWaiting), std::move(onFailure)))
        return false;
    // Stored after the attempt was accepted, so a refused call leaves the earlier choice alone.
    // resumePendingRecovery reads it back, for instance after a relaunch.
    callIfSet(environment_.recordChosenGeneration, std::optional<std::int64_t>(generation));
    return true;
}

void TessellariumConsumerSeedRecoveryCoordinator::startAttempt(Attempt attempt)
{
    // self_ holds a pointer to the coordinator, and the attempt gets only a weak reference to it.
    // Once the destructor resets self_, lock() finds nothing and the attempt knows the coordinator
    // is gone.
    std::weak_ptr<TessellariumConsumerSeedRecoveryCoordinator*> self = self_;
    recoveryTask_ = TaskHandle<void>::start(
        [self, attempt = std::move(attempt)](std::stop_token token) mutable -> QCoro::Task<void> {
            // runAttempt takes its parameters by value, so the running coroutine owns them and
            // does not depend on this lambda's captures. Moving the attempt out is why the lambda
            // is mutable.
            return runAttempt(self, std::move(attempt), token);
        });
}

// Static, because the coordinator may be destroyed while this coroutine is suspended. After each
// await the pointer is looked up again, and a null one ends the attempt without touching any
// member. Keep that pattern when adding an await.
QCoro::Task<void> TessellariumConsumerSeedRecoveryCoordinator::runAttempt(
    std::weak_ptr<TessellariumConsumerSeedRecoveryCoordinator*> self, Attempt attempt, std::stop_token token)
{
    const auto coordinator = [&self]() -> TessellariumConsumerSeedRecoveryCoordinator* {
        const auto held = self.lock();
        return held ? *held : nullptr;
    };
    auto* c = coordinator();
    if (!c)
        co_return;
    if (c->isFrozen()) {
        c->recoveryTask_ = {};
        co_return;
    }
    std::exception_ptr failure;
    try {
        // A zero, negative, infinite or NaN delay starts the recovery at once; the finite test
        // also protects the conversion to nanoseconds in waitOutDelay.
        if (attempt.delaySeconds > 0 && std::isfinite(attempt.delaySeconds))
            co_await waitOutDelay(self, attempt, token);
        c = coordinator();
        if (!c)
            co_return;
        // A recovery withdrawn while the attempt waited is not started.
        if (!attempt.archiveCurrentState && !c->isSubmitted()) {
            // The stored generation belongs to the withdrawn recovery, so it goes too and cannot
            // steer a later one.
            callIfSet(c->environment_.recordChosenGeneration, std::optional<std::int64_t>());
            c->recoveryTask_ = {};
            co_return;
        }
        std::string phrase;
        if (attempt.seedPhrase) {
            phrase = std::move(*attempt.seedPhrase);
            // Moving from the string leaves the optional engaged. The reset empties it, so the
            // attempt passed on to handleFailure carries no phrase.
            attempt.seedPhrase.reset();
        } else {
            // Read after the delay and not when the attempt was made, so a waiting attempt holds
            // no phrase and uses the seed as it stands now.
            std::optional<std::string> kept;
            if (c->environment_.readKeptSeed)
                kept = c->environment_.readKeptSeed();
            if (!kept || kept->empty())
                throw BackupEngineError::stageFailed("Recover seed",
                                                     "The submitted recovery seed is no longer available in Keychain.");
            phrase = std::move(*kept);
        }
        if (attempt.expectedGeneration) {
            // The owner chose an older generation: the kept seed is installed already, so nothing is
            // archived or handed off again.
            if (!c->environment_.recoverGenerationWithInstalledSeed)
                throw BackupEngineError::stageFailed("Recover seed", "Recovering an older recovery generation is not "
                                                                     "available in this version of Tessellarium.");
            auto recovering = c->environment_.recoverGenerationWithInstalledSeed(std::move(phrase),
                                                                                 *attempt.expectedGeneration, token);
            co_await std::move(recovering);
        } else {
            if (!c->environment_.recoverFromSeed)
                throw BackupEngineError::stageFailed("Recover seed", "Recovery from a seed is not available in this "
                                                                     "version of Tessellarium.");
            // The recovery tells the guided setup it may go on unattended before anything else hears of it.
            auto handoff = [self, onBackgroundHandoff = attempt.onBackgroundHandoff] {
                // The recovery may call this after the coordinator has gone; the exception then
                // stops it from going on as if the handoff were recorded.
                const auto held = self.lock();
                if (!held)
                    throw CancellationError();
                auto& environment = (*held)->environment_;
                if (!environment.recordSeedRecoveryHandoff)
                    throw BackupEngineError::stageFailed(
                        "Seed recovery setup handoff",
                        "Guided Setup cannot record a background recovery in this version.");
                // Must succeed before the callback runs: if recording throws, onBackgroundHandoff
                // is not called.
                environment.recordSeedRecoveryHandoff();
                if (onBackgroundHandoff)
                    onBackgroundHandoff();
            };
            auto recovering = c->environment_.recoverFromSeed(std::move(phrase), attempt.archiveCurrentState,
                                                              attempt.allowPreparedRecoveryResume, std::move(handoff),
                                                              token);
            co_await std::move(recovering);
        }
        c = coordinator();
        if (!c)
            co_return;
        // Asked after the recovery, so it reflects the sources as they stand afterwards. An unset
        // hook counts as no protected source.
        const bool hasProtectedSource = c->environment_.hasProtectedSource && c->environment_.hasProtectedSource();
        if (!c->environment_.completeSeedRecoverySetup)
            throw BackupEngineError::stageFailed("Seed recovery setup completion",
                                                 "Guided Setup cannot complete a recovery in this version.");
        const bool reopened = c->environment_.completeSeedRecoverySetup(hasProtectedSource);
        // Cleared only after the setup was completed. If completion throws, the choice is still
        // there for handleFailure, which may wait and try the same generation again.
        callIfSet(c->environment_.recordChosenGeneration, std::optional<std::int64_t>());
        if (reopened)
            callIfSet(c->environment_.presentActionsSection);
        // The handle is cleared before the callback, so onCompletion no longer finds this attempt
        // in it.
        c->recoveryTask_ = {};
        callIfSet(attempt.onCompletion);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    c = coordinator();
    if (!c)
        co_return;
    // The token tells a stop requested through this task from a CancellationError that came out of
    // the recovery itself; the exception type alone could not.
    c->handleFailure(attempt, failure, token.stop_requested());
}

QCoro::Task<void> TessellariumConsumerSeedRecoveryCoordinator::waitOutDelay(
    std::weak_ptr<TessellariumConsumerSeedRecoveryCoordinator*> self, const Attempt& attempt,
    std::stop_token token)
{
    const auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(attempt.delaySeconds));
    const auto coordinator = [&self]() -> TessellariumConsumerSeedRecoveryCoordinator* {
        const auto held = self.lock();
        return held ? *held : nullptr;
    };
    auto* c = coordinator();
    // Without the flag this is one plain sleep. handleFailure sets it only when the failure's kind
    // is waitingForZiz3Oreve.
    if (!attempt.goesOnOnceZiz3OreveIsReady || !c) {
        co_await sleepFor(delay, token);
        co_return;
    }
    // A daemon that comes up (its restart, or a start that finished) lets the recovery go on at once
    // instead of leaving it at 0 % for the rest of the wait. Only a change counts: a daemon that
    // answered all along did not end what the recovery waits for, and is tried again after the delay.
    constexpr auto kLook = std::chrono::seconds(1);
    const auto until = tess::now() + delay;
    // The state at the start is the baseline. If it is ready now, ready at the first look, not
    // ready at the second and ready at the third, the wait ends at the third.
    bool wasReady = c->isZiz3OreveReady();
    while (tess::now() < until) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - tess::now());
        // Sleeps one second, or less when less is left: with 0.4 seconds to go it sleeps 0.4, so
        // looking does not lengthen the wait by a whole step.
        co_await sleepFor(std::min<std::chrono::nanoseconds>(left, kLook), token);
        c = coordinator();
        // Returning is enough here, since runAttempt looks the coordinator up again before it does
        // anything else.
        if (!c)
            co_return;
        const bool ready = c->isZiz3OreveReady();
        if (ready && !wasReady)
            co_return;
        wasReady = ready;
    }
}

// Sorts a failure into three ends: silence for a requested stop or an unsubmitted cancellation, a
// wait with another attempt for a submitted recovery that met a passing condition, and a final
// report for the rest. The handle is cleared in each of them before a callback runs or a new
// attempt starts.
void TessellariumConsumerSeedRecoveryCoordinator::handleFailure(const Attempt& attempt, std::exception_ptr failure,
                                                                bool cancelled)
{
    // Neither callbacks nor status are touched, because whoever cancelled, such as
    // stopSubmittedRecovery, takes care of what follows.
    if (cancelled) {
        recoveryTask_ = {};
        return;
    }
    const bool submitted = isSubmitted();
    // A cancellation the attempt was not asked for comes from below it: the daemon the recovery waits
    // for was stopped (the internet policy held the network back, or the program is ending). Ending in
    // silence there would leave a recovery that says it continues with nothing left to continue it, so
    // a submitted one waits for the daemon and goes on, as after any passing failure.
    const bool stoppedFromBelow = isCancellation(failure);
    if (stoppedFromBelow && !submitted) {
        recoveryTask_ = {};
        return;
    }
    if (submitted && (stoppedFromBelow || isTransientSeedRecoveryFailure(failure))) {
        const auto kind = seedRecoveryCheckpointFailureKind(failure);
        // Waiting is not an error, so an earlier error text is removed before the status says that
        // recovery continues.
        callIfSet(environment_.setRecoveryLastError, std::nullopt);
        callIfSet(environment_.setRecoveryStatus, std::string(noticeText(kind)));
        log("action", noticeText(kind));
        // Has to come before the restart below: resumePendingRecovery does nothing while isRunning
        // is true.
        recoveryTask_ = {};
        callIfSet(attempt.onWaiting, kind);
        // A generation the owner chose stays chosen through the wait; a plain resume would take the
        // newest again.
        const bool waitsForZiz3Oreve = kind == TessellariumSeedRecoveryNoticeKind::waitingForZiz3Oreve;
        if (attempt.expectedGeneration) {
            // Starts the attempt directly, so it repeats the frozen and access tests that
            // resumePendingRecovery would make. With generation 7 chosen, the next attempt waits
            // 300 seconds and asks for 7 again, with the same callbacks.
            if (!isFrozen() && macAccessIsReady())
                startAttempt({std::nullopt, false, true, kRetryDelaySeconds, nullptr, attempt.onCompletion,
                              attempt.onWaiting, attempt.onFailure, attempt.expectedGeneration,
                              waitsForZiz3Oreve});
            return;
        }
        resumePendingRecovery(kRetryDelaySeconds, waitsForZiz3Oreve);
        return;
    }
    if (submitted) {
        // A clean start is offered only when the kept seed can be read and the account still needs
        // recovery, since it would build on both.
        const bool cleanStart = keptSeedOrNone().has_value() && accountNeedsRecovery();
        callIfSet(environment_.returnToRecoveryAfterFailure, cleanStart);
    }
    const auto kind = finalSeedRecoveryFailureKind(failure);
    // A newer checkpoint that did not validate leaves the owner a choice the recovery's own sentence
    // names (both generations); the general notice would hide it.
    const std::string shown =
        isNewerRecoveryCheckpointUnavailableFailure(failure) ? describe(failure) : std::string(noticeText(kind));
    // The choice is spent: the next attempt is the owner's to choose again.
    callIfSet(environment_.recordChosenGeneration, std::optional<std::int64_t>());
    callIfSet(environment_.setRecoveryLastError, std::optional<std::string>(shown));
    callIfSet(environment_.setRecoveryStatus, shown);
    log("error", "Background seed recovery needs attention: " + describe(failure));
    // Cleared before onFailure, so a retry started from that callback is not turned away because
    // of this attempt.
    recoveryTask_ = {};
    callIfSet(attempt.onFailure, kind);
}

// Ends a submitted recovery in a fixed order: the attempt is cancelled and awaited, the operation
// gate is checked, the marker is cleared, and the gate must then be idle. Any step that cannot be
// confirmed throws, which keeps resetKeepingSeed from going on to erase local state.
QCoro::Task<void> TessellariumConsumerSeedRecoveryCoordinator::stopSubmittedRecovery()
{
    if (isFrozen())
        throw BackupEngineError::stageFailed(kResetStage,
                                             "The Fresh Installation owner freeze preserved the submitted recovery.");
    // With nothing submitted there is nothing to stop, and the gate is not examined.
    if (!isSubmitted())
        co_return;
    if (isRunning()) {
        // The end is awaited on the task's own state: a cancelled attempt may clear the handle before
        // cancel() returns.
        auto ending = recoveryTask_.result();
        recoveryTask_.cancel();
        try {
            co_await std::move(ending);
        } catch (...) {
            // The attempt's own way out has already been taken; only its end matters here.
        }
    }
    // An attempt stopped before its body began never cleared its own handle.
    if (recoveryTask_.isValid() && recoveryTask_.isFinished())
        recoveryTask_ = {};
    if (isRunning())
        throw BackupEngineError::stageFailed(kResetStage, kStillStopping);
    const bool idle = environment_.operationGateIsIdle && environment_.operationGateIsIdle();
    const bool holdsSubmitted =
        environment_.operationGateHoldsSubmittedRecovery && environment_.operationGateHoldsSubmittedRecovery();
    // The gate may be idle or still held by the submitted recovery; any other holder refuses the
    // stop. With both hooks unset neither is known, and that refuses as well.
    if (!idle && !holdsSubmitted)
        throw BackupEngineError::stageFailed(kResetStage, kStillStopping);
    if (!environment_.clearStoppedRecoveryMarker)
        throw BackupEngineError::stageFailed(kResetStage, "The stopped recovery marker did not clear durably.");
    environment_.clearStoppedRecoveryMarker();
    callIfSet(environment_.recordChosenGeneration, std::optional<std::int64_t>());
    // Stricter than the test above: once the marker is cleared, a hold by the submitted recovery
    // is no longer accepted.
    if (!environment_.operationGateIsIdle || !environment_.operationGateIsIdle())
        throw BackupEngineError::stageFailed(kResetStage,
                                             "Recovery did not release its operation safely. Try Reset again in a "
                                             "moment.");
}

QCoro::Task<void> TessellariumConsumerSeedRecoveryCoordinator::resetKeepingSeed(std::stop_token token)
{
    // Refused before this reset raises its own barrier, so the closing hook below does not run
    // against a transition that belongs to someone else.
    if (environment_.ownerTransitionBarrierIsActive && environment_.ownerTransitionBarrierIsActive())
        throw BackupEngineError::stageFailed(kResetStage, "Another protected owner transition is already running.");
    callIfSet(environment_.beginLocalResetBarrier);
    std::exception_ptr failure;
    try {
        const auto deadline = tess::now() + kInstallLabCheckLimit;
        // A reset given up while it waits for the check ends at once, not when the check or its
        // deadline does.
        while (environment_.installLabCheckIsRunning && environment_.installLabCheckIsRunning()) {
            throwIfCancelled(token);
            // The check gets 30 seconds, looked at every 10 milliseconds. After that the reset
            // fails instead of running beside it.
            if (tess::now() >= deadline)
                throw BackupEngineError::stageFailed(kResetStage, "Mac access did not finish its current bounded check.");
            co_await sleepFor(kInstallLabCheckPoll, token);
        }
        // Comes before the reset, so no recovery attempt is still at work on the local state while
        // it is being cleared.
        co_await stopSubmittedRecovery();
        if (!environment_.resetLocalStateKeepingSeed)
            throw BackupEngineError::stageFailed(kResetStage, "Resetting this computer is not available yet.");
        co_await environment_.resetLocalStateKeepingSeed(token);
    } catch (...) {
        failure = std::current_exception();
    }
    // The barrier is cleared and the installation looked at again whichever way the reset went.
    callIfSet(environment_.endLocalResetBarrierAndInspect);
    // Rethrown after the closing hook, so the caller still learns why the reset failed.
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace tess
