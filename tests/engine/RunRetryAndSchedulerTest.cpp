/*
 * Drives the backup engine through its test access and checks when an automatic backup runs, what
 * its failures turn into, and which texts the person sees. Tests launch an engine from a shared
 * fixture, script the outside world through `runs`, `environment`, `gate` and `clock`, and then
 * read the result from the live state, the activity log and the stored retry journal. Time moves
 * by hand: a test advances `clock` and drains the event loop so that waiting scheduler work can
 * run before anything is checked. Slots are three hours long, and a failed slot run leaves a
 * retry, a status text or an error behind. The live state is published as a whole, so tests copy
 * it, change a field and publish the copy.
 */
#include "tests/engine/RunsTestSupport.h"
#include "tests/support/Failures.h"

#include "core/runtime/Cancellation.h"
#include "engine/recovery/TessellariumJournaledRecoveryCheckpointReuseFailure.h"
#include "engine/runs/BackupEngineAutomaticBackupRetry.h"
#include "tests/support/BackupEngineControllerTestAccess.h"

#include <string>

namespace tess {
namespace {

using test::utc;
using Date = std::chrono::system_clock::time_point;
// Must equal the key the engine stores its retry under. With a different key, the checks that
// nothing was journaled would pass without proving anything.
constexpr const char* kRetryKey = "TessellariumAutomaticBackupRetryJournalV1";

// Adds access to the stored retry to the common fixture. Failure recording and background
// maintenance are tested on it too, not just retries.
struct AutomaticBackupRetry : test::RunsFixture {
    // Gives the stored bytes back as text without parsing them, so tests can compare the exact
    // form. An absent entry yields nullopt, which keeps it distinct from an entry that is present
    // but empty.
    std::optional<std::string> journalText()
    {
        const auto data = settings.data(kRetryKey);
        if (!data)
            return std::nullopt;
        return std::string(data->begin(), data->end());
    }
};

// A second request while a retry is pending replaces the reason and the due time but not the slot.
// The slot says which scheduled run is still owed, so the 08:00 run must not turn into the 11:00
// one.
TEST_F(AutomaticBackupRetry, ALaterRequestKeepsTheFirstSlotAndLogsOnce)
{
    auto& engine = launch();
    const auto first = utc("2026-03-07T08:00:00Z");
    EXPECT_TRUE(BackupEngineControllerTestAccess::scheduleAutomaticBackupRetry(
        engine, first, "Waiting for Ziz3 Oreve setup to finish.", 60));
    // Moves the clock between the requests so that the two due times cannot coincide: the first
    // retry is due 60 seconds after the start, the second 10 + 300 = 310 seconds after it.
    clock->advance(std::chrono::seconds(10));
    EXPECT_TRUE(BackupEngineControllerTestAccess::scheduleAutomaticBackupRetry(
        engine, utc("2026-03-07T11:00:00Z"), "Waiting for the internet connection to return.", 300));
    EXPECT_EQ(BackupEngineControllerTestAccess::pendingAutomaticBackupRetrySlotStartAt(engine), first);
    const auto& state = engine.liveState().get();
    EXPECT_TRUE(state.isAutomaticBackupRetryPending);
    EXPECT_EQ(state.automaticBackupRetryReason, "Waiting for the internet connection to return.");
    // Counted from the second request, so the earlier due time is gone.
    EXPECT_EQ(state.automaticBackupRetryAt, tess::now() + std::chrono::seconds(300));
    EXPECT_EQ(state.nextScheduledBackupAt, state.automaticBackupRetryAt);
    EXPECT_EQ(state.activityDescription, "Backup is waiting and will retry automatically.");
    // The log line belongs to the request that made the retry pending. A later change of reason
    // stays out of the log, so repeated deferrals do not fill it.
    EXPECT_EQ(loggedCount("Scheduled an automatic backup retry. Waiting for Ziz3 Oreve setup to finish."), 1);
    EXPECT_EQ(loggedCount("Scheduled an automatic backup retry. Waiting for the internet connection to return."), 0);
    // Compares the whole stored text: the newest reason together with the first slot, with the
    // keys in alphabetical order. Any change to the stored format shows up here.
    EXPECT_EQ(journalText(), "{\"reason\":\"Waiting for the internet connection to return.\",\"slotStartAt\":"
                             "\"2026-03-07T08:00:00Z\",\"version\":1}");

    // Clearing has to undo all three traces together: the pending slot, the flag in the live state
    // and the stored entry. A leftover entry could bring the retry back at a later restore.
    BackupEngineControllerTestAccess::clearAutomaticBackupRetry(engine);
    EXPECT_FALSE(BackupEngineControllerTestAccess::pendingAutomaticBackupRetrySlotStartAt(engine));
    EXPECT_FALSE(engine.liveState().get().isAutomaticBackupRetryPending);
    EXPECT_FALSE(journalText());
}

// Covers the two ways a request leaves nothing in storage: a blank reason still schedules the
// retry, while a suspended scheduler refuses the request altogether.
TEST_F(AutomaticBackupRetry, ABlankReasonIsShownButNeverJournaledAndSuspensionChangesNothing)
{
    auto& engine = launch();
    EXPECT_TRUE(BackupEngineControllerTestAccess::scheduleAutomaticBackupRetry(
        engine, utc("2026-03-07T08:00:00Z"), " \n\t", 60));
    // The blank text reaches the live state untrimmed.
    EXPECT_EQ(engine.liveState().get().automaticBackupRetryReason, " \n\t");
    // A stored entry with a blank reason counts as unreadable on restore, as the third journal of
    // the next test shows, so none is written.
    EXPECT_FALSE(journalText());
    BackupEngineControllerTestAccess::clearAutomaticBackupRetry(engine);

    engine.runScheduling().setSuspendedForTests(true);
    // Copies the state before the refused call. Comparing the whole copy afterwards catches a
    // change in any compared field, not just in the retry fields.
    const auto before = engine.liveState().get();
    EXPECT_FALSE(BackupEngineControllerTestAccess::scheduleAutomaticBackupRetry(
        engine, utc("2026-03-07T08:00:00Z"), "Reason.", 60));
    EXPECT_EQ(engine.liveState().get(), before);
    EXPECT_FALSE(BackupEngineControllerTestAccess::pendingAutomaticBackupRetrySlotStartAt(engine));
    EXPECT_FALSE(journalText());
}

// A stored retry that cannot be read is not dropped, because it still shows that a backup was
// owed. It is replaced by a retry that is due at once, for the slot of the current time.
TEST_F(AutomaticBackupRetry, AnUnreadableJournalIsRestoredAsTheSafetyRetryOfTheLaunchSlot)
{
    // Three different defects: an unknown version, a missing slot and a blank reason. The first
    // and third hold a well-formed slot time, yet it is not used either.
    const std::string journals[] = {
        "{\"reason\":\"R\",\"slotStartAt\":\"2026-03-07T08:00:00Z\",\"version\":2}",
        "{\"reason\":\"R\",\"version\":1}",
        "{\"reason\":\"  \",\"slotStartAt\":\"2026-03-07T08:00:00Z\",\"version\":1}",
    };
    for (const auto& text : journals) {
        SCOPED_TRACE(text);
        // Stored before the launch, so the entry is already there when the engine starts, as it
        // would be after a restart.
        settings.setValue(plist::Value(plist::Data(text.begin(), text.end())), kRetryKey);
        auto& engine = launch();
        // The launch ran suspended; restore as a launch that may schedule does.
        BackupEngineControllerTestAccess::restoreAutomaticBackupRetry(engine);
        // The slot is worked out from the clock and not taken from the damaged text.
        EXPECT_EQ(BackupEngineControllerTestAccess::pendingAutomaticBackupRetrySlotStartAt(engine),
                  backupEngineAutomaticBackupSlotStart(tess::now()));
        EXPECT_EQ(engine.liveState().get().automaticBackupRetryReason,
                  "Recovered an unreadable retry intent with a fresh safety scan.");
        // Due without any delay, unlike the 60 or 300 seconds that a normal waiting reason gets.
        EXPECT_EQ(engine.liveState().get().automaticBackupRetryAt, tess::now());
        // The replacement is stored as a valid version 1 entry, so the unreadable one does not
        // survive the restore.
        const auto rewritten = journalText();
        ASSERT_TRUE(rewritten);
        EXPECT_NE(rewritten->find("\"version\":1"), std::string::npos);
        EXPECT_NE(rewritten->find("Recovered an unreadable retry intent"), std::string::npos);
        // Ends this engine before the next text is stored, so each journal meets a fresh one. The
        // `engine` reference must not be used after this.
        controller.reset();
    }
}

// Termination is final for the scheduler: it stops the task, removes the planned time, and a later
// request to plan does not start it again.
TEST_F(AutomaticBackupRetry, EndingTheProgramEndsTheSchedulerAndNothingPlansItAgain)
{
    auto& engine = launch();
    // An automatic internet refusal is used here because it schedules a retry and with it starts
    // the scheduler task that the test then needs to see ended.
    BackupEngineControllerTestAccess::recordOperationFailure(
        engine, "Internet usage failed. Backup is waiting: You paused all Tessellarium network transfers.",
        true);
    // An assertion, not an expectation: without a running task, the later check that it has ended
    // would hold for no reason.
    ASSERT_TRUE(BackupEngineControllerTestAccess::schedulerTask(engine).isValid());
    engine.prepareForApplicationTermination();
    EXPECT_FALSE(BackupEngineControllerTestAccess::schedulerTask(engine).isValid());
    EXPECT_FALSE(engine.liveState().get().nextScheduledBackupAt);
    // A refresh otherwise starts the scheduler, as the scheduler tests below rely on. Work that
    // finishes late during shutdown may still ask for one, so it must have no effect now.
    engine.refreshAutomaticBackupSchedule();
    EXPECT_FALSE(BackupEngineControllerTestAccess::schedulerTask(engine).isValid());
}

// Walks one engine through a series of failures, so each step depends on the state left by the one
// before. The last argument of `recordOperationFailure` tells whether the failed operation was
// automatic.
TEST_F(AutomaticBackupRetry, AnAutomaticInternetRefusalBecomesOneRetryAndEveryFailureTheLastError)
{
    auto& engine = launch();
    // A text of nothing but white space does not count as an error and leaves the last error
    // unset.
    BackupEngineControllerTestAccess::recordOperationFailure(engine, " \n ", true);
    EXPECT_FALSE(engine.liveState().get().lastErrorDescription);

    const std::string refusal = "Internet usage failed. Backup is waiting: You paused all Tessellarium network transfers.";
    BackupEngineControllerTestAccess::recordOperationFailure(engine, refusal, true);
    EXPECT_TRUE(engine.liveState().get().isAutomaticBackupRetryPending);
    // The retry shows a fixed waiting text, while the last error keeps the full wording of the
    // refusal.
    EXPECT_EQ(engine.liveState().get().automaticBackupRetryReason,
              "Waiting for the internet connection to return.");
    EXPECT_TRUE(BackupEngineControllerTestAccess::schedulerTask(engine).isValid());
    EXPECT_EQ(engine.liveState().get().lastErrorDescription, refusal);
    EXPECT_EQ(engine.liveState().get().lastErrorCondition, BackupEngineErrorCondition::other);

    // Lets 20 seconds pass so that a retry scheduled afresh would get a visibly different due
    // time.
    clock->advance(std::chrono::seconds(20));
    const auto dueAt = engine.liveState().get().automaticBackupRetryAt;
    // A repeated refusal updates the error text but leaves the due time alone. If every refusal
    // pushed it back, refusals arriving faster than the delay would keep the retry from ever
    // coming due. A direct schedule request does move the time, as the first test shows.
    BackupEngineControllerTestAccess::recordOperationFailure(engine, refusal + " Again.", true);
    EXPECT_EQ(engine.liveState().get().automaticBackupRetryAt, dueAt);
    EXPECT_EQ(engine.liveState().get().lastErrorDescription, refusal + " Again.");

    // An unresolved failure outranks newer ones: it stays the last error even though another
    // failure is recorded after it.
    engine.runScheduling().recordUnresolvedFailure("An earlier failure.");
    BackupEngineControllerTestAccess::recordOperationFailure(engine, "Something else failed.", false);
    EXPECT_EQ(engine.liveState().get().lastErrorDescription, "An earlier failure.");

    // A busy refusal appears as the current activity. It says that something else is running, and
    // the unresolved failure remains the last error.
    BackupEngineControllerTestAccess::recordOperationFailure(
        engine, "Tessellarium busy failed. Backup is already running.", false);
    EXPECT_EQ(engine.liveState().get().activityDescription,
              "Tessellarium busy failed. Backup is already running.");
    EXPECT_EQ(engine.liveState().get().lastErrorDescription, "An earlier failure.");
}

// A failed compaction takes precedence over a new failure as the shown error. The new text must
// then reach the log, or it would be lost.
TEST_F(AutomaticBackupRetry, AFailedCompactionKeepsItsTextAsTheLastErrorWhileTheLogGetsTheNewOne)
{
    auto& engine = launch();
    BackupEngineCompactionJournalState compaction;
    compaction.phase = BackupEngineCompactionJournalPhase::failed;
    // The second entry is blank and must leave no trace: the expected error is exactly the first
    // text, without a separator or trailing spaces.
    compaction.failedPayloads = {"payload_a could not be rewritten.", "  "};
    BackupEngineControllerTestAccess::compactionJournal(engine).hold(compaction);
    BackupEngineControllerTestAccess::recordOperationFailure(engine, "The scan failed for a new reason.",
                                                             false);
    EXPECT_EQ(engine.liveState().get().lastErrorDescription, "payload_a could not be rewritten.");
    // Message and kind have to match on the same entry. The text logged under a kind other than
    // error would not be enough.
    bool logged = false;
    for (const auto& entry : TessellariumActivityLogStore::shared().entries())
        logged = logged || (entry.message == "The scan failed for a new reason." &&
                            entry.kind == TessellariumActivityLogEntryKind::error);
    EXPECT_TRUE(logged);
}

// A background cleanup that only waits for recovery maintenance takes back the error the engine shows for
// it, and no other: the shown error is worked out again from what is still unresolved.
TEST_F(AutomaticBackupRetry, ADeferredRecoveryMaintenanceErrorIsWithdrawnOnlyWhenItIsTheOneShown)
{
    // The error on display at the start of every case, whatever the cleanup then reports.
    const std::string checkpointFailure = "Seed recovery checkpoint failed during recovery bundle upload.";
    // The prefix of the log entry that replaces a withdrawn error; the cleanup's own message
    // follows it unchanged.
    const std::string softened = "Deferred recovery maintenance will retry without blocking normal app use: ";
    // `message` is what the cleanup reports and `unresolved` is a backup failure recorded
    // beforehand, if there is one. An empty `shownAfter` means that no error is left on display.
    struct Case {
        const char* name;
        std::string message;
        std::optional<std::string> unresolved;
        std::optional<std::string> shownAfter;
    };
    // Two texts count as the same error when either one contains the other. The first case wraps
    // the shown text in a longer message; in the second, "recovery bundle upload." is just the
    // tail of the shown text. The last message has no such overlap, so the shown error stays.
    const std::vector<Case> cases{
        {"the cleanup's error holds the shown one", "Recovery bundle upload failed. " + checkpointFailure,
         std::nullopt, std::nullopt},
        {"the shown error holds the cleanup's", "recovery bundle upload.", std::nullopt, std::nullopt},
        {"an unresolved backup failure is shown again", checkpointFailure, "The last backup stopped.",
         "The last backup stopped."},
        {"another error stays", "Remote Zira cleanup is not available yet.", std::nullopt, checkpointFailure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& engine = launch();
        // Recorded before the shown error is set, so that a withdrawal has something to fall back
        // to.
        if (c.unresolved)
            engine.runScheduling().recordUnresolvedFailure(*c.unresolved);
        // Writes the error straight into the live state. Going through `recordOperationFailure`
        // would let the unresolved failure take its place.
        BackupEngineControllerTestAccess::changeLiveState(
            engine, [&](BackupEngineLiveState& state) { state.lastErrorDescription = checkpointFailure; });
        engine.softenDeferredRecoveryMaintenanceError(c.message);
        EXPECT_EQ(engine.liveState().get().lastErrorDescription, c.shownAfter);
        const auto entries = TessellariumActivityLogStore::shared().entries();
        // The softened entry is logged exactly when the error was withdrawn. An empty `shownAfter`
        // also differs from the checkpoint text, so the comparison is true for the first three
        // cases. The log is shared between the cases, which works because each of them has its own
        // message.
        EXPECT_EQ(std::any_of(entries.begin(), entries.end(),
                              [&](const auto& entry) { return entry.message == softened + c.message; }),
                  c.shownAfter != checkpointFailure);
    }
}

// Asks the same question twice, before and after the link becomes metered. The answer tells the
// caller whether the run was put off; a false answer must leave no retry behind.
TEST_F(AutomaticBackupRetry, AnInternetDeferralSchedulesARetryAndRecordsTheRefusal)
{
    auto& engine = launch();
    EXPECT_FALSE(BackupEngineControllerTestAccess::deferAutomaticBackupForInternetUsage(
        engine, utc("2026-03-07T11:00:00Z")));
    EXPECT_FALSE(BackupEngineControllerTestAccess::pendingAutomaticBackupRetrySlotStartAt(engine));
    runs->internet.isExpensive = true;
    EXPECT_TRUE(BackupEngineControllerTestAccess::deferAutomaticBackupForInternetUsage(
        engine, utc("2026-03-07T11:00:00Z")));
    // The pending slot is the one the caller passed in, so the retry stands for the run that was
    // put off.
    EXPECT_EQ(BackupEngineControllerTestAccess::pendingAutomaticBackupRetrySlotStartAt(engine),
              utc("2026-03-07T11:00:00Z"));
    // The refusal is recorded as the last error besides scheduling the retry, so the person can
    // see why nothing is running.
    EXPECT_EQ(
        engine.liveState().get().lastErrorDescription,
        "Internet usage failed. Backing Up is waiting: Metered network: automatic transfers are paused.");
}

// Trims both ends and keeps inner spaces. Text that is empty after trimming becomes nullopt, so
// callers need a single test for both missing and blank text.
TEST(TrimmedNonEmptyText, TrimsWhiteSpaceAndNewlines)
{
    EXPECT_EQ(trimmedNonEmptyText("  a b \n"), "a b");
    EXPECT_FALSE(trimmedNonEmptyText(" \t\r\n"));
    EXPECT_FALSE(trimmedNonEmptyText(""));
}

// Serves the tests of the due check and of the scheduler task itself.
struct AutomaticBackupScheduler : test::RunsFixture {
    // Sets the finish time of the last backup relative to the current clock and leaves the other
    // fields as they are. Advancing the clock afterwards makes that backup older.
    void completedBackupSecondsAgo(BackupEngineController& engine, int seconds)
    {
        auto state = engine.liveState().get();
        state.lastBackupFinishedAt = tess::now() - std::chrono::seconds(seconds);
        BackupEngineControllerTestAccess::publishLiveState(engine, state);
    }
};

// Background maintenance (compaction after a scheduled backup, the deferred jobs) is admitted only with
// something to maintain, nothing else recorded or running, and background transfers allowed.
TEST_F(AutomaticBackupRetry, BackgroundMaintenanceIsAdmittedOnlyWithSomethingToKeepAndTheNetworkAllowed)
{
    using Policy = TessellariumInternetUsagePolicy;
    auto& engine = launch();
    // One row of conditions and the expected answer. The same answer is expected of the
    // maintenance check and of the compaction check.
    struct Case {
        const char* name;
        bool warpedFolders;
        Policy policy;
        TessellariumNetworkPathStatus path;
        bool expensive;
        bool approved;
        bool admitted;
    };
    const auto satisfied = TessellariumNetworkPathStatus::satisfied;
    // Rows differ in few fields, so a wrong answer points at its cause. A metered link stops the
    // automatic policy but not the custom one, and a missing network path stops even the unlimited
    // policy. With nothing to maintain, a perfect connection does not help.
    const Case cases[] = {
        {"nothing to maintain", false, Policy::automatic, satisfied, false, false, false},
        {"warped folders only, idle and online", true, Policy::automatic, satisfied, false, false, true},
        {"automatic on a metered link", true, Policy::automatic, satisfied, true, false, false},
        // The program's approval covers the person's own transfer only, never background work.
        {"automatic, metered, an approved transfer running", true, Policy::automatic, satisfied, true, true, false},
        {"custom on a metered link", true, Policy::custom, satisfied, true, false, true},
        {"unlimited without a network path", true, Policy::unlimited, TessellariumNetworkPathStatus::unsatisfied,
         false, false, false},
        {"paused", true, Policy::paused, satisfied, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Changed on a running engine: every row uses the same one, so the conditions have to take
        // effect without a new launch.
        environment->warpedFolders = c.warpedFolders;
        runs->internet.policy = c.policy;
        runs->internet.pathStatus = c.path;
        runs->internet.isExpensive = c.expensive;
        runs->internet.isUserApprovedTransferActive = c.approved;
        EXPECT_EQ(engine.canRunBackgroundMaintenance(), c.admitted);
        // Compaction is due only when maintenance is admitted (none has ever finished).
        EXPECT_EQ(BackupEngineControllerTestAccess::isAutomaticCompactionDue(engine), c.admitted);
    }

    // A recorded safety fault and a running exclusive operation each hold it back.
    environment->warpedFolders = true;
    // Discards what the last row left, in particular its paused policy, so that the fault and the
    // running operation are judged on their own.
    runs->internet = TessellariumInternetUsageState{};
    // Establishes that maintenance is admitted before the fault is recorded; otherwise the refusal
    // below could have another cause.
    ASSERT_TRUE(engine.canRunBackgroundMaintenance());
    BackupEngineControllerTestAccess::recordPersistedStateSafetyFault(
        engine, BackupEnginePersistedStateSafetyFaultKind::runJournal, "unsafe");
    EXPECT_FALSE(engine.canRunBackgroundMaintenance());
    // Clearing the same kind of fault lifts the block at once, without a new launch.
    BackupEngineControllerTestAccess::clearPersistedStateSafetyFault(
        engine, BackupEnginePersistedStateSafetyFaultKind::runJournal);
    ASSERT_TRUE(engine.canRunBackgroundMaintenance());
    // Occupies the gate with a restore. It has to be finished with the same kind, after which
    // maintenance is admitted again.
    test::runSync(gate->beginOperation(TessellariumOperationKind::backupRestore, "Restoring"));
    EXPECT_FALSE(engine.canRunBackgroundMaintenance());
    gate->finish(TessellariumOperationKind::backupRestore);
    EXPECT_TRUE(engine.canRunBackgroundMaintenance());
}

// Steps through the conditions of the due check on a clock that stands still, changing one thing
// at a time.
TEST_F(AutomaticBackupScheduler, TheDueTestWantsMoreThanADayAndAnUntriedSlot)
{
    auto& engine = launch();
    EXPECT_FALSE(
        BackupEngineControllerTestAccess::isAutomaticBackupDue(engine, tess::now())); // nothing completed yet
    // Exactly a day, 24 x 3600 = 86,400 seconds, is not yet enough; one second more is. The two
    // calls pin down a strict comparison.
    completedBackupSecondsAgo(engine, 86'400);
    EXPECT_FALSE(BackupEngineControllerTestAccess::isAutomaticBackupDue(engine, tess::now()));
    completedBackupSecondsAgo(engine, 86'401);
    EXPECT_TRUE(BackupEngineControllerTestAccess::isAutomaticBackupDue(engine, tess::now()));
    // The day ran out one second ago, yet the plan shows the present moment and not a time already
    // past.
    EXPECT_EQ(engine.liveState().get().nextScheduledBackupAt, tess::now());

    // Marks the current slot as tried. The backup stays overdue by age, but it is neither due nor
    // blocked, which keeps a failing run from starting again and again within one slot.
    engine.runScheduling().noteDueAttempt(backupEngineAutomaticBackupSlotStart(tess::now()));
    EXPECT_FALSE(BackupEngineControllerTestAccess::isAutomaticBackupDue(engine, tess::now()));
    EXPECT_FALSE(BackupEngineControllerTestAccess::isAutomaticBackupOverdueButBlocked(engine, tess::now()));
    // Removes the mark so that the next check cannot be false because of the tried slot.
    engine.runScheduling().forgetDueAttempt();

    // A scan that found nothing to back up counts as backup activity.
    auto state = engine.liveState().get();
    // The last backup is still 86,401 seconds old, so only the scan of ten seconds ago can turn
    // the answer to not due.
    state.lastScanFinishedAt = tess::now() - std::chrono::seconds(10);
    state.lastScanOutcomeDescription = "Finished a scan without filesystem changes.";
    BackupEngineControllerTestAccess::publishLiveState(engine, state);
    EXPECT_FALSE(BackupEngineControllerTestAccess::isAutomaticBackupDue(engine, tess::now()));
}

// Tells two answers apart: due means that the run may start now, blocked means that it is owed but
// has to wait for other work.
TEST_F(AutomaticBackupScheduler, AnOverdueRunHeldUpByOtherWorkIsBlockedNotDue)
{
    auto& engine = launch();
    // 90,000 seconds are 25 hours, an hour past the limit, so age alone makes the run due in every
    // round.
    completedBackupSecondsAgo(engine, 90'000);
    // Each function sets up one obstacle: saving the configuration, a restore in the live state, a
    // Common Documents backup, an operation that holds the gate, and a foreground operation that
    // is still waiting for it.
    const std::function<void()> holdUps[] = {
        [&] {
            auto s = engine.liveState().get();
            s.isSavingConfiguration = true;
            BackupEngineControllerTestAccess::publishLiveState(engine, s);
        },
        [&] {
            auto s = engine.liveState().get();
            s.isRestoring = true;
            BackupEngineControllerTestAccess::publishLiveState(engine, s);
        },
        [&] { runs->documents.isRunningBackup = true; },
        [&] {
            auto g = gate->state();
            g.activeKind = TessellariumOperationKind::storageMaintenance;
            gate->setState(g);
        },
        [&] {
            auto g = gate->state();
            // Nothing holds the gate here. A waiting foreground request is enough to keep an
            // automatic run from starting ahead of it.
            g.pendingForegroundKind = TessellariumOperationKind::backupRestore;
            gate->setState(g);
        },
    };
    for (const auto& hold : holdUps) {
        // Taken before the obstacle is set up, so it can serve as the state to return to.
        const auto keep = engine.liveState().get();
        hold();
        EXPECT_FALSE(BackupEngineControllerTestAccess::isAutomaticBackupDue(engine, tess::now()));
        EXPECT_TRUE(
            BackupEngineControllerTestAccess::isAutomaticBackupOverdueButBlocked(engine, tess::now()));
        // Undoes whichever obstacle was set, in the live state, the documents and the gate alike,
        // so that no round inherits one from the round before.
        auto reset = keep;
        reset.isSavingConfiguration = false;
        reset.isRestoring = false;
        BackupEngineControllerTestAccess::publishLiveState(engine, reset);
        runs->documents = {};
        gate->setState(TessellariumOperationGateState::idleState());
    }
    // A paused internet policy counts as neither due nor blocked: there is no other work whose end
    // would let the run go ahead.
    runs->internet.policy = TessellariumInternetUsagePolicy::paused;
    EXPECT_FALSE(BackupEngineControllerTestAccess::isAutomaticBackupDue(engine, tess::now()));
    EXPECT_FALSE(BackupEngineControllerTestAccess::isAutomaticBackupOverdueButBlocked(engine, tess::now()));
}

// A scan pass that ends at once with a default result. It ignores its trigger argument, because
// tests read the triggers from `runs->scanTriggers`.
QCoro::Task<BackupEngineScanPassResult> noChangesPass(std::string)
{
    co_return BackupEngineScanPassResult{};
}

// With no completed backup there is no age to judge by, so the first run is planned for the start
// of the next slot and not for right after launch.
TEST_F(AutomaticBackupScheduler, WithoutACompletedBackupTheFirstRunWaitsForTheSlotBoundary)
{
    auto& engine = launch();
    runs->scanPass = noChangesPass;
    // Starts the scheduler task. Draining the event loop afterwards lets it reach its wait, so
    // that advancing the clock can wake it.
    engine.refreshAutomaticBackupSchedule();
    test::drainEventLoop();
    // The end of the current slot. If the slot began at 08:00, the boundary is 11:00.
    const auto boundary = backupEngineAutomaticBackupSlotStart(tess::now()) + std::chrono::hours(3);
    EXPECT_EQ(engine.liveState().get().nextScheduledBackupAt, boundary);
    EXPECT_TRUE(runs->scanTriggers.empty());
    // Stops one second short, at 10:59:59 in that example, to show that the run does not start
    // early.
    clock->advance(boundary - tess::now() - std::chrono::seconds(1));
    test::drainEventLoop();
    EXPECT_TRUE(runs->scanTriggers.empty());
    clock->advance(std::chrono::seconds(1));
    test::drainEventLoop();
    EXPECT_EQ(runs->scanTriggers, std::vector<std::string>{"scheduled"});
    // The attempt is noted for the slot that begins at the boundary, not for the one that just
    // ended.
    EXPECT_EQ(engine.runScheduling().lastDueAttemptSlotStartAt(), boundary);
    EXPECT_EQ(engine.liveState().get().nextScheduledBackupAt, boundary + std::chrono::hours(3));

    // Builds the changed copy in a function that is called on the spot, so the paused state is
    // published in one piece.
    BackupEngineControllerTestAccess::publishLiveState(engine, [&] {
        auto s = engine.liveState().get();
        s.isEnginePaused = true;
        return s;
    }());
    // Publishing the pause is followed by a refresh, which ends the task and removes the planned
    // time.
    engine.refreshAutomaticBackupSchedule();
    EXPECT_FALSE(BackupEngineControllerTestAccess::schedulerTask(engine).isValid());
    EXPECT_FALSE(engine.liveState().get().nextScheduledBackupAt);
}

// With slots at 08:00, 11:00, 14:00 and 17:00, an engine at 09:30 plans for 11:00. Seven hours of
// sleep bring it to 16:30, and the new plan has to be 17:00.
TEST_F(AutomaticBackupScheduler, AWakeThatJumpsTheWallClockPlansTheScheduleAgainFromTheNewTime)
{
    using std::chrono::hours;
    auto& engine = launch();
    runs->scanPass = noChangesPass;
    engine.refreshAutomaticBackupSchedule();
    test::drainEventLoop();
    const auto planned = backupEngineAutomaticBackupSlotStart(tess::now()) + hours(3);
    ASSERT_EQ(engine.liveState().get().nextScheduledBackupAt, planned);

    // The machine sleeps through two boundaries: the scheduler's wait is a span and does not run
    // meanwhile, so without a new plan it would wake hours late and show a time already past.
    clock->jumpWallClock(hours(7));
    test::drainEventLoop();
    EXPECT_TRUE(runs->scanTriggers.empty());
    // The old plan still stands although its time has passed, which shows that the jump alone does
    // not correct it.
    EXPECT_EQ(engine.liveState().get().nextScheduledBackupAt, planned);

    engine.replanAutomaticBackupScheduleAfterWake();
    test::drainEventLoop();
    // Worked out again from the time after the jump, so it differs from `planned`.
    const auto next = backupEngineAutomaticBackupSlotStart(tess::now()) + hours(3);
    EXPECT_GT(next, tess::now());
    EXPECT_EQ(engine.liveState().get().nextScheduledBackupAt, next);
    clock->advance(next - tess::now());
    test::drainEventLoop();
    // The boundaries slept through are not made up one by one: a single run takes place, and it
    // counts for the slot `next`.
    EXPECT_EQ(runs->scanTriggers, std::vector<std::string>{"scheduled"});
    EXPECT_EQ(engine.runScheduling().lastDueAttemptSlotStartAt(), next);
}

// A due retry that cannot run is moved, not dropped, and is tried again every minute until the
// conditions allow it.
TEST_F(AutomaticBackupScheduler, APendingRetryRunsWhenIdleAndOnlineElseMovesAMinute)
{
    auto& engine = launch();
    runs->scanPass = noChangesPass;
    const auto slot = backupEngineAutomaticBackupSlotStart(tess::now());
    // Set before the schedule is refreshed, so the very first look at the retry finds the network
    // closed.
    runs->internet.policy = TessellariumInternetUsagePolicy::paused;
    // A delay of zero makes the retry due at once. The scheduler then moves it to 60 seconds from
    // now by itself.
    ASSERT_TRUE(BackupEngineControllerTestAccess::scheduleAutomaticBackupRetry(
        engine, slot, "Waiting for the internet connection to return.", 0));
    engine.refreshAutomaticBackupSchedule();
    test::drainEventLoop();
    EXPECT_TRUE(runs->scanTriggers.empty());
    EXPECT_EQ(engine.liveState().get().automaticBackupRetryAt, tess::now() + std::chrono::seconds(60));
    // Reaches the moved time with the policy still paused; the retry moves by another minute.
    clock->advance(std::chrono::seconds(60));
    test::drainEventLoop();
    EXPECT_EQ(engine.liveState().get().automaticBackupRetryAt, tess::now() + std::chrono::seconds(60));

    runs->internet.policy = TessellariumInternetUsagePolicy::unlimited;
    // Opening the policy does not start the retry by itself here. It runs once its current minute
    // is over.
    clock->advance(std::chrono::seconds(60));
    test::drainEventLoop();
    // A retry reaches the scan pass under the same trigger as a regular slot run.
    EXPECT_EQ(runs->scanTriggers, std::vector<std::string>{"scheduled"});
    // The completed run clears the retry, so the slot is not backed up a second time.
    EXPECT_FALSE(BackupEngineControllerTestAccess::pendingAutomaticBackupRetrySlotStartAt(engine));
    EXPECT_EQ(loggedCount("Retrying the waiting scheduled backup after connectivity returned."), 1);
}

// One failure of a scan pass and what the engine should make of it.
struct FailureCase {
    const char* name;
    // Builds the exception when its row is tested. A function lets rows hold unrelated exception
    // types.
    std::function<std::exception_ptr()> error;
    // Empty when no retry may be pending after the failure; `retryDelay` is then not looked at.
    std::optional<std::string> retryReason;
    // In seconds, counted from the failure.
    double retryDelay;
    // Empty means that the activity text is not checked, not that it has to be blank.
    std::optional<std::string> activity;
};

TEST_F(AutomaticBackupScheduler, EveryFailureOfASlotRunBecomesARetryAClearedRetryOrAText)
{
    using Kind = BackupEngineError::Kind;
    // Captures the error by value, since the argument is gone by the time the returned function is
    // called.
    const auto engineError = [](BackupEngineError error) { return [error] { return std::make_exception_ptr(error); }; };
    // The first eight rows become retries, all after 60 seconds except the storage shortage, which
    // waits 300. The others leave no retry. The internet row spells its stage in capitals, so the
    // stage has to be recognised whatever its case.
    const FailureCase cases[] = {
        {"Ziz3 Oreve preparing",
         engineError(BackupEngineError::withText(Kind::ziz3OrevePreparationPending, "Preparing.")),
         "Waiting for Ziz3 Oreve setup to finish.", 60, std::nullopt},
        {"daemon not ready", engineError(BackupEngineError::withText(Kind::renterdNotReady, "Not ready.")),
         "Waiting for Ziz3 Oreve to reconnect.", 60, std::nullopt},
        {"changed file", engineError(BackupEngineError::withText(Kind::fileChangedDuringBackup, "/a")),
         "A protected file changed during the scan. Tessellarium will scan again automatically.", 60,
         std::nullopt},
        {"gate busy", engineError(BackupEngineError::stageFailed("Tessellarium busy", "Busy.")),
         "Waiting for the current Tessellarium operation to finish.", 60, std::nullopt},
        {"restore running", engineError(BackupEngineError::plain(Kind::restoreAlreadyRunning)),
         "Waiting for the current backup or restore to finish.", 60, std::nullopt},
        {"no storage for Common Documents",
         engineError(BackupEngineError::plain(Kind::commonDocumentsStorageUnavailable)),
         "Waiting for enough Mac storage to protect Common Documents.", 300,
         BackupEngineError::plain(Kind::commonDocumentsStorageUnavailable).what()},
        {"internet refusal",
         engineError(BackupEngineError::stageFailed("INTERNET USAGE", "Backup is waiting: x.")),
         "Waiting for the internet connection to return.", 60, std::nullopt},
        {"checkpoint reuse undecided",
         [] {
             // This failure is a type of its own and not built through `BackupEngineError`, so the
             // engine has to recognise it separately.
             return std::make_exception_ptr(TessellariumJournaledRecoveryCheckpointReuseFailure(
                 TessellariumJournaledRecoveryCheckpointReuseFailure::Case::indeterminate,
                 "Latest journaled generation 3 could not be authenticated from its existing bundle: "
                 "refused."));
         },
         "Waiting to recheck the recovery checkpoint.", 60, std::nullopt},
        {"paused", engineError(BackupEngineError::plain(Kind::enginePaused)), std::nullopt, 0,
         "Scheduled backups remain active."},
        {"no source", engineError(BackupEngineError::plain(Kind::noSourceFolders)), std::nullopt, 0,
         "Waiting for an enabled backup source to become available."},
        {"stopped", engineError(BackupEngineError::plain(Kind::sourceScanStopped)), std::nullopt, 0,
         "Protected-item scan stopped safely."},
        {"generic", [] { return std::make_exception_ptr(std::runtime_error("Disk exploded.")); },
         std::nullopt, 0, std::nullopt},
        {"cancelled", [] { return std::make_exception_ptr(CancellationError()); }, std::nullopt, 0,
         std::nullopt},
    };
    auto& engine = launch();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One engine serves all rows and the clock stands still, so every row runs in the same
        // slot. A leftover retry or attempt mark would let a row pass on the result of the one
        // before.
        BackupEngineControllerTestAccess::clearAutomaticBackupRetry(engine);
        engine.runScheduling().forgetDueAttempt();
        BackupEngineControllerTestAccess::publishLiveState(engine, [&] {
            auto s = engine.liveState().get();
            s.activityDescription = "before";
            // Needed by the cancelled row, which expects no error but follows the row that leaves
            // "Disk exploded." behind.
            s.lastErrorDescription.reset();
            return s;
        }());
        const auto error = c.error();
        // Captures a copy of the error. Captures live in the closure and not in the coroutine's
        // frame, so the closure has to outlive the pass. The `co_return` is not reached, but it
        // makes the function a coroutine, so the exception arrives through the task.
        runs->scanPass = [error](std::string) -> QCoro::Task<BackupEngineScanPassResult> {
            std::rethrow_exception(error);
            co_return {};
        };
        const auto slot = backupEngineAutomaticBackupSlotStart(tess::now());
        // The run handles the failure itself. An exception escaping from it would end the test
        // here.
        test::runSync(BackupEngineControllerTestAccess::runDueAutomaticBackup(engine, slot));
        // The slot counts as tried even though the run failed; a new attempt comes from the retry
        // or from a later slot.
        EXPECT_EQ(engine.runScheduling().lastDueAttemptSlotStartAt(), slot);
        EXPECT_EQ(engine.liveState().get().automaticBackupRetryReason, c.retryReason);
        if (c.retryReason) {
            EXPECT_EQ(BackupEngineControllerTestAccess::pendingAutomaticBackupRetrySlotStartAt(engine), slot);
            // The clock has not moved during the run, so the due time can be compared exactly.
            EXPECT_EQ(engine.liveState().get().automaticBackupRetryAt,
                      tess::now() + std::chrono::seconds(static_cast<int>(c.retryDelay)));
        }
        if (c.activity) {
            EXPECT_EQ(engine.liveState().get().activityDescription, *c.activity);
        }
        if (std::string(c.name) == "generic") {
            EXPECT_EQ(engine.liveState().get().lastErrorDescription, "Disk exploded.");
        }
        // This failure leaves an error besides its retry. The text given at construction comes
        // back behind a prefix that names the failed stage.
        if (std::string(c.name) == "checkpoint reuse undecided") {
            EXPECT_EQ(
                engine.liveState().get().lastErrorDescription,
                "Journaled recovery checkpoint reuse failed. Latest journaled generation 3 could not be "
                "authenticated from its existing bundle: refused.");
        }
        // A cancellation is a stop and not a fault: it goes to the log and leaves no error on
        // display.
        if (std::string(c.name) == "cancelled") {
            EXPECT_FALSE(engine.liveState().get().lastErrorDescription);
            EXPECT_GE(loggedCount("Stopped in-flight Backup network work because Tessellarium is closing; durable "
                                  "recovery state remains preserved."),
                      1);
        }
    }
}

// The slot's scan pass stops with the scheduler's task (a pause or the quit cancels it), so the pass's
// waiting points see that stop; a customer scan's pass has no caller's stop of its own.
TEST_F(AutomaticBackupScheduler, TheSchedulersStopReachesTheSlotsScanPass)
{
    auto& engine = launch();
    runs->scanPass = [](std::string) -> QCoro::Task<BackupEngineScanPassResult> {
        co_return BackupEngineScanPassResult{BackupEngineScanPassResultType::noChanges, std::nullopt};
    };
    // Stands in for the scheduler task's own stop, so the test can request it by hand.
    std::stop_source schedulerTask;
    test::runSync(BackupEngineControllerTestAccess::runDueAutomaticBackup(
        engine, backupEngineAutomaticBackupSlotStart(tess::now()), schedulerTask.get_token()));
    ASSERT_EQ(runs->scanTriggers, std::vector<std::string>{"scheduled"});
    // A copy of the token that the pass received. It stays tied to its source after the run has
    // ended, which is why the stop can be requested afterwards.
    const auto handed = runs->lastScanPassStop;
    // Checked before the request, so that the change afterwards proves the two are connected.
    EXPECT_FALSE(handed.stop_requested());
    schedulerTask.request_stop();
    EXPECT_TRUE(handed.stop_requested());

    (void)test::failureOf([&] { (void)test::runSync(engine.runCustomerScan()); });
    // How the manual scan ended is not looked at. What matters is that its pass was started, or
    // the token checked below would still be the one from the slot run.
    ASSERT_FALSE(runs->scanTriggers.empty());
    EXPECT_EQ(runs->scanTriggers.back(), "manual");
    // No stop can ever reach this token, which is stronger than none having been requested yet.
    EXPECT_FALSE(runs->lastScanPassStop.stop_possible());
}

TEST_F(AutomaticBackupScheduler, AGenericFailureDuringAnActiveRunIsJournaledAsUnresolved)
{
    auto& engine = launch();
    // Puts a run in progress into the journal before the failure. Without it, there would be no
    // active run to mark as failed.
    BackupEngineControllerTestAccess::recordRunJournalPhase(engine, BackupEngineRunJournalPhase::scanning,
                                                            "Scanning.", std::nullopt);
    runs->scanPass = [](std::string) -> QCoro::Task<BackupEngineScanPassResult> {
        throw std::runtime_error("Disk exploded.");
        co_return {};
    };
    test::runSync(BackupEngineControllerTestAccess::runDueAutomaticBackup(
        engine, backupEngineAutomaticBackupSlotStart(tess::now())));
    // The text is kept as an unresolved failure and the journal moves to its failed phase, so the
    // problem outlasts this one run.
    EXPECT_EQ(engine.runScheduling().unresolvedFailure(), "Disk exploded.");
    ASSERT_TRUE(BackupEngineControllerTestAccess::runJournalState(engine));
    EXPECT_EQ(BackupEngineControllerTestAccess::runJournalState(engine)->phase,
              BackupEngineRunJournalPhase::failed);

    // The unresolved failure now holds scheduled work back until a scan clears it.
    EXPECT_THROW(
        {
            try {
                (void)test::runSync(BackupEngineControllerTestAccess::runScheduledBackup(engine));
            } catch (const BackupEngineError& error) {
                // The inner handler checks the text and throws the same exception on, so that the
                // outer check can still verify its type.
                EXPECT_STREQ(error.what(), "Backup needs attention failed. Disk exploded.");
                throw;
            }
        },
        BackupEngineError);
    // The refused run also tells the person how to get out of this state.
    EXPECT_EQ(engine.liveState().get().activityDescription,
              "Backup needs attention. Select Scan to retry it.");
}

// Its tests call the scheduled run directly, without the scheduler or its due check, so errors
// reach the test instead of becoming retries.
struct ScheduledBackupRun : test::RunsFixture {};

// Common Documents is a source in its own right: with it alone, the run succeeds without starting
// a scan pass.
TEST_F(ScheduledBackupRun, CommonDocumentsAloneRunsWithoutAScan)
{
    environment->commonDocuments = true;
    auto& engine = launch(false);
    // The second value is what separates this test from the next one, where it is false and the
    // run finds no source.
    runs->documents = {true, true, false, false, std::nullopt};
    const auto result = test::runSync(BackupEngineControllerTestAccess::runScheduledBackup(engine));
    EXPECT_TRUE(runs->scanTriggers.empty());
    EXPECT_EQ(runs->commonDocumentsRuns, 1);
    // Empty because no scan took place, while the report of the documents backup is present.
    EXPECT_FALSE(result.web3ScanResult);
    EXPECT_TRUE(result.commonDocumentsBackupReport);
    EXPECT_FALSE(result.isWaitingForZiz3Oreve);
}

// Having Common Documents switched on is not enough. When it is unavailable and there are no
// folders, the run fails instead of reporting an empty success.
TEST_F(ScheduledBackupRun, UnavailableCommonDocumentsWithoutFoldersHasNoSource)
{
    environment->commonDocuments = true;
    auto& engine = launch(false);
    runs->documents = {true, false, false, false, std::nullopt};
    try {
        (void)test::runSync(BackupEngineControllerTestAccess::runScheduledBackup(engine));
        // Reached only when nothing was thrown; without it, a run that wrongly succeeds would pass
        // the test.
        ADD_FAILURE() << "the run should fail";
    } catch (const BackupEngineError& error) {
        EXPECT_STREQ(error.what(), "Backup failed. No enabled backup source is currently available.");
    }
}

// Runs twice with the same fault. With folders alone the run has nothing left that it may do and
// fails; with Common Documents available it leaves the scan out and goes on.
TEST_F(ScheduledBackupRun, ASafetyFaultStopsZiz3OreveWorkButNotCommonDocuments)
{
    auto& engine = launch();
    runs->scanPass = noChangesPass;
    BackupEngineControllerTestAccess::persistedStateSafetyFaults(engine).record(
        BackupEnginePersistedStateSafetyFaultKind::pendingSnapshot, "unreadable");
    try {
        (void)test::runSync(BackupEngineControllerTestAccess::runScheduledBackup(engine));
        ADD_FAILURE() << "the run should fail";
    } catch (const BackupEngineError& error) {
        EXPECT_TRUE(error.isStageFailed("Saved backup state"));
        // The message names the step that was held back, so the person can tell what the fault
        // stopped.
        EXPECT_NE(std::string(error.what()).find("Starting a scheduled Ziz3 Oreve Backup"), std::string::npos);
    }
    // Switched on after the first run, while the fault is still recorded.
    environment->commonDocuments = true;
    runs->documents = {true, true, false, false, std::nullopt};
    const auto result = test::runSync(BackupEngineControllerTestAccess::runScheduledBackup(engine));
    EXPECT_TRUE(runs->scanTriggers.empty());
    EXPECT_EQ(runs->commonDocumentsRuns, 1);
    EXPECT_TRUE(result.commonDocumentsBackupReport);
    // Logged by the second run alone, since the first one failed instead of skipping.
    EXPECT_EQ(loggedCount("Skipped scheduled Ziz3 Oreve work because saved Backup safety state needs attention; "
                          "continuing Common Documents."),
              1);
}

// A failed phase in the journal does not block scheduled work by itself; an unresolved failure
// text does. Compare the generic failure during an active run above, which leaves such a text.
TEST_F(ScheduledBackupRun, AFailedJournalWithoutATextStillScansAndAnInternetRefusalStopsFirst)
{
    auto& engine = launch();
    runs->scanPass = noChangesPass;
    BackupEngineControllerTestAccess::recordRunJournalPhase(engine, BackupEngineRunJournalPhase::failed,
                                                            "An older failure.", std::nullopt);
    // Makes sure the journal entry brought no unresolved failure with it, which is the condition
    // under test.
    ASSERT_FALSE(engine.runScheduling().unresolvedFailure());
    const auto result = test::runSync(BackupEngineControllerTestAccess::runScheduledBackup(engine));
    EXPECT_EQ(runs->scanTriggers, std::vector<std::string>{"scheduled"});
    EXPECT_TRUE(result.web3ScanResult);

    // The same engine has just scanned successfully, so the missing connection is the only new
    // reason to fail.
    runs->internet.pathStatus = TessellariumNetworkPathStatus::unsatisfied;
    try {
        (void)test::runSync(BackupEngineControllerTestAccess::runScheduledBackup(engine));
        ADD_FAILURE() << "the run should fail";
    } catch (const BackupEngineError& error) {
        EXPECT_STREQ(error.what(), "Internet usage failed. Backup is waiting: No usable internet connection is available.");
    }
}

// Prepares an engine for which every condition of a resumed backup is met, so that each test takes
// away just what it wants to examine.
struct ConnectivityRestored : test::RunsFixture {
    BackupEngineController& readyEngine()
    {
        auto& engine = launch();
        runs->figures.isUploadReady = true;
        // Starts from a fresh internet state, so an earlier row's metered link or approved
        // transfer cannot leak into the next.
        runs->internet = TessellariumInternetUsageState{};
        runs->internet.policy = TessellariumInternetUsagePolicy::unlimited;
        return engine;
    }
    // Needs a launched engine, because it publishes through `controller`.
    void showError(const std::string& text)
    {
        auto state = controller->liveState().get();
        state.lastErrorDescription = text;
        BackupEngineControllerTestAccess::publishLiveState(*controller, state);
    }
};

// An error is withdrawn when two things hold: it describes waiting for the daemon or the network,
// and that wait is really over.
TEST_F(ConnectivityRestored, OnlyAReadyDaemonAndAnOpenPolicyClearAWaitingError)
{
    struct Case {
        const char* name;
        std::function<void(test::ScriptedRunsEnvironment&)> arrange;
        std::string error;
        bool cleared;
    };
    using Policy = TessellariumInternetUsagePolicy;
    // The first three rows show which texts count as waiting, including one with white space
    // around it. The later rows keep a waiting text and close one condition each. An approved
    // transfer opens a metered link here, although it does not do so for background maintenance.
    const std::vector<Case> cases = {
        {"ready and unlimited", [](auto&) {}, "renterd is not ready for backup operations.", true},
        {"an internet usage refusal, whatever its message", [](auto&) {},
         "  Internet usage failed. Backup is waiting: the link is metered.\n", true},
        {"preparing", [](auto&) {}, "Ziz3 Oreve is still preparing for backup (stage 3 of 12).", true},
        {"an unrelated failure", [](auto&) {}, "The source folder could not be read.", false},
        {"daemon not ready", [](auto& r) { r.figures.isUploadReady = false; },
         "renterd is not ready for backup operations.", false},
        {"paused policy", [](auto& r) { r.internet.policy = Policy::paused; },
         "renterd is not ready for backup operations.", false},
        {"automatic on a metered link", [](auto& r) {
             r.internet.policy = Policy::automatic;
             r.internet.isExpensive = true;
         }, "renterd is not ready for backup operations.", false},
        {"automatic on a metered link with an approved transfer", [](auto& r) {
             r.internet.policy = Policy::automatic;
             r.internet.isExpensive = true;
             r.internet.isUserApprovedTransferActive = true;
         }, "renterd is not ready for backup operations.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& engine = readyEngine();
        // Has to come after `readyEngine`, which would otherwise overwrite the arranged
        // conditions.
        c.arrange(*runs);
        showError(c.error);
        engine.resumeAfterConnectivityRestored();
        // An error that is not cleared has to remain, so both outcomes are checked for every row.
        EXPECT_EQ(engine.liveState().get().lastErrorDescription.has_value(), !c.cleared);
        // The activity text changes together with the error: it may not claim active backups while
        // the error is still shown.
        EXPECT_EQ(engine.liveState().get().activityDescription == "Scheduled backups are active.", c.cleared);
    }
}

// A retry parked for 600 seconds is brought forward to the present as soon as the connection is
// back, instead of sitting out its delay.
TEST_F(ConnectivityRestored, AParkedRetryIsWokenAtOnceAndAPastOneIsLeft)
{
    auto& engine = readyEngine();
    ASSERT_TRUE(BackupEngineControllerTestAccess::scheduleAutomaticBackupRetry(
        engine, tess::now(), "Internet usage is paused.", 600));
    engine.resumeAfterConnectivityRestored();
    EXPECT_EQ(engine.liveState().get().automaticBackupRetryAt, tess::now());
    // The planned backup time moves along with the retry, so both show the same moment.
    EXPECT_EQ(engine.liveState().get().nextScheduledBackupAt, tess::now());
    EXPECT_EQ(engine.liveState().get().activityDescription,
              "Internet is available again. Retrying the waiting backup.");
    EXPECT_EQ(loggedCount("Internet is available again. Waking the waiting scheduled backup now."), 1);

    // Already due: the schedule is not touched again.
    clock->advance(std::chrono::seconds(1));
    engine.resumeAfterConnectivityRestored();
    EXPECT_EQ(loggedCount("Internet is available again. Waking the waiting scheduled backup now."), 1);
}

} // namespace
} // namespace tess
