/*
 * Runs automatic backups in a loop that sleeps between slots. Each pass serves an owed retry
 * first, then an overdue backup, then a 60-second recheck when an overdue backup is blocked, and
 * otherwise sleeps to the next planned date and runs that slot. A run notes its slot before it
 * starts, which keeps the overdue test from starting the same slot again; later attempts at it
 * come through the retry. When a run fails, its exception decides whether the slot is owed a
 * retry, the failure is recorded, or only the schedule and activity text change. The stop token is
 * passed to every sleep and run, and a cancelled sleep ends the loop.
 */
#include "engine/runs/BackupEngineAutomaticBackupScheduler.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumOperationGate.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "engine/runs/BackupEngineAutomaticBackupRetry.h"
#include "engine/runs/BackupEngineAutomaticBackupSlots.h"
#include "engine/runs/BackupEngineRunScheduling.h"
#include "engine/runs/BackupEngineRunsEnvironment.h"
#include "engine/startup/BackupEngineFailurePredicates.h"
#include "platform/TimeSource.h"
#include "renterd/client/RenterdFailureClassification.h"

namespace tess {

namespace {

// 24 hours. The comparisons are strict, so a backup exactly 24 hours old is not yet overdue.
constexpr auto kOverdueAge = std::chrono::seconds(86'400);

QCoro::Task<void> sleepUntilEngineDate(std::chrono::system_clock::time_point date, std::stop_token token)
{
    // A date already passed gives a zero wait instead of a negative one.
    const auto span = std::max(std::chrono::system_clock::duration::zero(), date - tess::now());
    auto sleep = sleepFor(span, token);
    co_await sleep;
}

} // namespace

bool BackupEngineAutomaticBackupScheduler::isAutomaticSchedulingSuspended() const
{
    return needs_.runScheduling.isSuspendedForTests();
}

bool BackupEngineAutomaticBackupScheduler::isInternetUseAllowedForAutomaticWork() const
{
    return !needs_.runsEnvironment().internetUsageState().blocksAutomaticTransfers();
}

// Not a pure test: answering true also publishes now as the next scheduled date. The blocking
// conditions are repeated in isAutomaticBackupOverdueButBlocked, so a change to one usually needs
// the same change in the other.
bool BackupEngineAutomaticBackupScheduler::isAutomaticBackupDue(Date now)
{
    auto& environment = needs_.runsEnvironment();
    const auto& state = needs_.liveState.get();
    if (!needs_.hasAnyBackupSource() || state.isEnginePaused || state.isSavingConfiguration ||
        state.isRunningBackup || state.isRestoring)
        return false;
    const auto documents = environment.commonDocumentsState();
    if (documents.isRunningBackup || documents.isRestoring)
        return false;
    const auto& gate = environment.operationGate().state();
    // A foreground operation that is still waiting counts as busy, so an automatic run does not
    // get ahead of it.
    if (gate.activeKind != TessellariumOperationKind::idle || gate.pendingForegroundKind)
        return false;
    if (!isInternetUseAllowedForAutomaticWork())
        return false;
    const auto latest = needs_.latestBackupActivityDate();
    // Without any earlier activity nothing is overdue, and the first backup waits for a planned
    // date. With activity 23 hours ago this returns false; with 25 hours it goes on.
    if (!latest || now - *latest <= kOverdueAge)
        return false;
    // A failed attempt can leave the latest activity older than 24 hours. Without this test the
    // loop would start the same slot again at once.
    if (needs_.runScheduling.lastDueAttemptSlotStartAt() == backupEngineAutomaticBackupSlotStart(now))
        return false;
    needs_.changeLiveState([&](BackupEngineLiveState& live) { live.nextScheduledBackupAt = now; });
    return true;
}

// Tells a passing obstacle from a lasting one. No source, a paused engine or refused internet use
// gives false, so the loop sleeps to the next planned date; a save, backup, restore or busy gate
// gives true, which earns a recheck after 60 seconds.
bool BackupEngineAutomaticBackupScheduler::isAutomaticBackupOverdueButBlocked(Date now) const
{
    auto& environment = needs_.runsEnvironment();
    const auto& state = needs_.liveState.get();
    if (!needs_.hasAnyBackupSource() || state.isEnginePaused || !isInternetUseAllowedForAutomaticWork())
        return false;
    const auto latest = needs_.latestBackupActivityDate();
    if (!latest || now - *latest <= kOverdueAge ||
        needs_.runScheduling.lastDueAttemptSlotStartAt() == backupEngineAutomaticBackupSlotStart(now))
        return false;
    if (state.isSavingConfiguration || state.isRunningBackup || state.isRestoring)
        return true;
    const auto documents = environment.commonDocumentsState();
    if (documents.isRunningBackup || documents.isRestoring)
        return true;
    const auto& gate = environment.operationGate().state();
    return gate.activeKind != TessellariumOperationKind::idle || gate.pendingForegroundKind.has_value();
}

// True means this pass was used up, by waiting or by running, and the loop must start again with a
// fresh time. False means only that no retry is owed.
QCoro::Task<bool> BackupEngineAutomaticBackupScheduler::runPendingAutomaticBackupRetry(Date now,
                                                                                       std::stop_token token)
{
    if (!needs_.runScheduling.pendingRetrySlotStartAt())
        co_return false;
    // Copied, because the run below may clear the pending slot while still working for it.
    const auto slot = *needs_.runScheduling.pendingRetrySlotStartAt();
    // A retry without a due time counts as due now.
    const auto dueAt = needs_.liveState.get().automaticBackupRetryAt.value_or(now);
    // Only waits here and does not run afterwards. The next pass reads everything again, so a
    // retry cleared or moved during the sleep is respected.
    if (now < dueAt) {
        needs_.changeLiveState([&](BackupEngineLiveState& state) { state.nextScheduledBackupAt = dueAt; });
        auto wait = sleepUntilEngineDate(dueAt, token);
        co_await wait;
        co_return true;
    }
    const auto& state = needs_.liveState.get();
    const auto documents = needs_.runsEnvironment().commonDocumentsState();
    const auto& gate = needs_.runsEnvironment().operationGate().state();
    const bool isIdle = !state.isEnginePaused && !state.isSavingConfiguration && !state.isRunningBackup &&
                        !state.isRestoring && !documents.isRunningBackup && !documents.isRestoring &&
                        gate.activeKind == TessellariumOperationKind::idle && !gate.pendingForegroundKind;
    // The retry stays pending while the run goes on; runDueAutomaticBackup clears or renews it
    // according to the outcome.
    if (isInternetUseAllowedForAutomaticWork() && isIdle) {
        needs_.changeLiveState([](BackupEngineLiveState& live) {
            live.activityDescription = "Retrying the scheduled backup after connectivity returned.";
        });
        needs_.log("Retrying the waiting scheduled backup after connectivity returned.");
        auto run = runDueAutomaticBackup(slot, token);
        co_await run;
        co_return true;
    }
    // Still blocked, so only the dates move: a pass at 10:00:00 tries again at 10:01:00. Slot and
    // reason stay, and the journal needs no rewrite because it holds no due time.
    const auto later = now + std::chrono::seconds(60);
    needs_.changeLiveState([&](BackupEngineLiveState& live) {
        live.automaticBackupRetryAt = later;
        live.nextScheduledBackupAt = later;
    });
    auto wait = sleepUntilEngineDate(later, token);
    co_await wait;
    co_return true;
}

QCoro::Task<void> BackupEngineAutomaticBackupScheduler::runDueAutomaticBackup(Date slotStart,
                                                                              std::stop_token token)
{
    using Kind = BackupEngineError::Kind;
    if (isAutomaticSchedulingSuspended())
        co_return;
    // Noted before anything can fail, so even an attempt turned away by the gate counts for the
    // slot.
    needs_.runScheduling.noteDueAttempt(slotStart);
    const auto& gate = needs_.runsEnvironment().operationGate().state();
    if (gate.activeKind != TessellariumOperationKind::idle || gate.pendingForegroundKind) {
        needs_.scheduleRetry(slotStart, "Waiting for the current Tessellarium operation to finish.", 60);
        co_return;
    }
    // The exception is carried out of the handler so that the helpers below can rethrow and
    // inspect it more than once.
    std::exception_ptr failure;
    try {
        auto run = needs_.runScheduledBackup(token);
        const auto result = co_await run;
        // Waiting for setup is a normal result, not an exception, but the slot is still unserved
        // and keeps its retry.
        if (result.isWaitingForZiz3Oreve) {
            needs_.scheduleRetry(slotStart, "Waiting for Ziz3 Oreve setup to finish.", 60);
            co_return;
        }
        // The backup is done, so the retry goes before the storage work starts. That work shares
        // this try block, and an exception from it is sorted by the same rules below.
        needs_.clearRetry();
        if (needs_.isAutomaticCompactionDue()) {
            auto optimize = needs_.runsEnvironment().optimizeStorageInBackground();
            co_await optimize;
            auto maintenance = needs_.runIdleDatabaseMaintenance();
            co_await maintenance;
        }
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }

    const auto retry = [&](const char* reason, double delay) {
        needs_.scheduleRetry(slotStart, reason, delay);
    };
    // Anything not derived from std::exception gives an empty text, which the helpers below treat
    // as nothing to record.
    const auto describe = [&]() -> std::string {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            return error.what();
        } catch (...) {
            return "";
        }
    };
    const auto record = [&]() {
        if (const auto text = trimmedNonEmptyText(describe()))
            needs_.recordOperationFailure(*text, true);
    };
    // Clearing comes first because recording a failure may owe a new retry, which a later clear
    // would throw away.
    const auto clearAndRecord = [&]() {
        needs_.clearRetry();
        if (trimmedNonEmptyText(describe())) {
            needs_.recordScanPassFailureInRunJournal(failure);
            record();
        }
    };
    // Tested before all other causes, so that closing the application is not recorded as a
    // failure. A retry already owed is left in place.
    if (needs_.runScheduling.endedAsAStop(failure)) {
        needs_.log(
            "Stopped in-flight Backup network work because Tessellarium is closing; durable recovery state "
            "remains preserved.");
        co_return;
    }
    // Whether the last checkpoint is still reusable could not be told (a daemon read that failed right
    // after a restart, say): like a refused connection, the slot tries again soon.
    if (isIndeterminateCheckpointReuseFailure(failure)) {
        retry("Waiting to recheck the recovery checkpoint.", 60);
        record();
        co_return;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const BackupEngineError& error) {
        // A case that returns has dealt with the failure completely; a case that breaks goes on to
        // the handling after the switch for a run without a usable source.
        switch (error.kind()) {
        case Kind::ziz3OrevePreparationPending:
            // An internet refusal takes precedence. Deferring has then already dealt with the
            // slot, and a second retry would replace its reason with the setup text.
            if (!needs_.deferForInternetUsage(slotStart))
                retry("Waiting for Ziz3 Oreve setup to finish.", 60);
            co_return;
        case Kind::renterdNotReady:
            if (!needs_.deferForInternetUsage(slotStart))
                retry("Waiting for Ziz3 Oreve to reconnect.", 60);
            co_return;
        case Kind::fileChangedDuringBackup:
            needs_.handleFileChangedDuringScan(failure, slotStart);
            co_return;
        case Kind::noSourceFolders:
            break;
        case Kind::enginePaused: {
            needs_.clearRetry();
            needs_.refreshLastErrorPresentation();
            // Read after the refresh, since the engine may have been resumed after the run failed;
            // the text follows the present state, not the exception.
            const bool paused = needs_.liveState.get().isEnginePaused;
            needs_.changeLiveState([&](BackupEngineLiveState& state) {
                state.activityDescription = paused ? "Scheduled backups are paused." : "Scheduled backups remain active.";
            });
            needs_.refreshSchedule();
            co_return;
        }
        case Kind::backupAlreadyRunning:
        case Kind::restoreAlreadyRunning:
            retry("Waiting for the current backup or restore to finish.", 60);
            co_return;
        case Kind::sourceScanStopped:
            needs_.clearRetry();
            needs_.finishSafelyStoppedSourceScan();
            co_return;
        case Kind::commonDocumentsStorageUnavailable: {
            // Waits five minutes where the other retries wait one. Scheduling sets a general
            // waiting text, so the specific description has to be written after it.
            retry("Waiting for enough Mac storage to protect Common Documents.", 300);
            const std::string description = error.what();
            needs_.changeLiveState(
                [&](BackupEngineLiveState& state) { state.activityDescription = description; });
            co_return;
        }
        case Kind::stageFailed:
        case Kind::recoveryBundleMismatch:
        case Kind::recoveryBundleReadbackMismatch:
            // These kinds cover several causes, told apart by title and text. The order is a busy
            // gate, no available source, an internet refusal, and then a failure to be recorded.
            if (error.stageTitle() == "Tessellarium busy") {
                retry("Waiting for the current Tessellarium operation to finish.", 60);
                co_return;
            }
            // Matched by exact wording: if the thrown message changes, this case becomes a
            // recorded failure.
            if (error.stageTitle() == "Backup" && error.message() == "No enabled backup source is currently available.")
                break;
            if (needs_.isInternetUsageRefusal(failure)) {
                // The retry is owed before recording. With none pending, recording an internet
                // refusal could schedule its own and restart the scheduler that is awaiting this
                // very run.
                retry("Waiting for the internet connection to return.", 60);
                record();
                co_return;
            }
            clearAndRecord();
            co_return;
        default:
            clearAndRecord();
            co_return;
        }
        // No source that a run could protect.
        needs_.clearRetry();
        needs_.refreshLastErrorPresentation();
        // Separates sources that exist but cannot be used now from having none at all, which need
        // different advice.
        const bool hasSource = needs_.hasAnyBackupSource();
        needs_.changeLiveState([&](BackupEngineLiveState& state) {
            state.activityDescription = hasSource ? "Waiting for an enabled backup source to become available."
                                                  : "Add a source to start scheduled backups.";
        });
        needs_.refreshSchedule();
    } catch (...) {
        // Reached by exceptions other than BackupEngineError; they get no retry of their own here.
        clearAndRecord();
    }
}

QCoro::Task<void> BackupEngineAutomaticBackupScheduler::runScheduler(std::stop_token token)
{
    try {
        while (!token.stop_requested() && !isAutomaticSchedulingSuspended()) {
            // One time serves all tests of a pass, so they agree on the age and slot of the
            // backup.
            const auto now = tess::now();
            auto retry = runPendingAutomaticBackupRetry(now, token);
            if (co_await retry)
                continue;
            if (isAutomaticBackupDue(now)) {
                auto run = runDueAutomaticBackup(backupEngineAutomaticBackupSlotStart(now), token);
                co_await run;
                continue;
            }
            if (isAutomaticBackupOverdueButBlocked(now)) {
                // The obstacle may end at any moment. Without this short wait the overdue backup
                // would be left until the next planned date.
                const auto recheck = now + std::chrono::seconds(60);
                needs_.changeLiveState(
                    [&](BackupEngineLiveState& state) { state.nextScheduledBackupAt = recheck; });
                auto wait = sleepUntilEngineDate(recheck, token);
                co_await wait;
                continue;
            }
            const auto wake = needs_.nextAutomaticBackupDate(now);
            needs_.changeLiveState([&](BackupEngineLiveState& state) { state.nextScheduledBackupAt = wake; });
            auto wait = sleepUntilEngineDate(wake, token);
            co_await wait;
            // Guards against starting a backup if the sleep returns normally after a stop was
            // requested.
            if (token.stop_requested())
                co_return;
            // Every boundary the scheduler sleeps to runs its slot, without the age test of a due run.
            if (needs_.liveState.get().isEnginePaused || !needs_.hasAnyBackupSource())
                continue;
            if (!needs_.liveState.get().isRunningBackup && !needs_.liveState.get().isRestoring) {
                // The time is read again because now dates from before the sleep and could name an
                // earlier slot.
                auto run = runDueAutomaticBackup(backupEngineAutomaticBackupSlotStart(tess::now()), token);
                co_await run;
            } else {
                // The slot is not noted as attempted here, so a later pass may still run it if it
                // is overdue. The pause keeps the loop from spinning while the other work goes on.
                auto pause = sleepFor(std::chrono::seconds(1), token);
                co_await pause;
            }
        }
    } catch (const CancellationError&) {
        // A cancelled sleep ends the scheduler; the schedule refresh starts a new one when needed.
    }
}

} // namespace tess
