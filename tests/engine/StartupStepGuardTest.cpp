// The guard of a mutating start-up step: what a failure of the step becomes; and when the start-up
// discard of multipart builds says it discarded them.

#include "tests/engine/RunsTestSupport.h"

#include "core/runtime/Cancellation.h"
#include "core/runtime/TaskHandle.h"
#include "engine/publication/BackupEngineMultipartBuilds.h"
#include "engine/publication/BackupEnginePendingSnapshot.h"
#include "engine/startup/BackupEngineInterruptedPublicationCleanup.h"
#include "engine/startup/BackupEngineStartupEnvironment.h"
#include "tests/support/BackupEngineControllerTestAccess.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <algorithm>
#include <string>
#include <vector>

namespace tess {
namespace {

// Guarded start-up steps, idle database maintenance and the discard of leftover multipart builds
// are driven with scripted failures, and the tests check what is retried, logged or shown as an
// error. The environments count calls and return set answers, so a count tells whether a step
// really ran. Retry pauses pass on the fixture's clock, which the guard helper moves forward
// between turns of the event loop. The discard test replaces the engine by callbacks that write
// into local lists.
struct CountingStartupEnvironment : BackupEngineStartupEnvironment {
    int recoveries = 0;
    int chainWaits = 0;
    QCoro::Task<void> recoverForBackupObjectRead(std::stop_token) override
    {
        ++recoveries;
        co_return;
    }
    QCoro::Task<bool> waitForRenterdChainReady(std::stop_token) override
    {
        ++chainWaits;
        // The chain reports ready at once, so a retry is held up by its pause alone.
        co_return true;
    }
};

struct StartupStepGuard : test::RunsFixture {
    std::shared_ptr<CountingStartupEnvironment> startup = std::make_shared<CountingStartupEnvironment>();
    // Counts runs of the step and is not reset by guard, so a test sets it to 0 before guarding
    // again.
    int tries = 0;

    // Runs the guarded step, failing its first `failures` tries with `message`, moving the clock over
    // the pauses between tries.
    void guard(int failures, std::string message, std::stop_source* stop = nullptr)
    {
        // The controller must exist by now, so a test calls launch before guard.
        auto& engine = *controller;
        engine.setStartupEnvironment(startup);
        auto operation = [this, failures, message](std::stop_token) -> QCoro::Task<void> {
            // Counted before the failure is decided, so failed tries are included: with failures
            // at 1, the first try throws, the second completes and tries ends at 2.
            ++tries;
            if (tries <= failures)
                throw BackupEngineError::stageFailed("Ziz3 Oreve", message);
            co_return;
        };
        // The engine is captured by reference and the step by copy. The stop source is a pointer
        // to the caller's object, which has to live until the task is done.
        auto task = TaskHandle<void>::start([&engine, operation, stop](std::stop_token) -> QCoro::Task<void> {
            // Without a stop source an empty token is passed, which can never report a stop.
            auto guarded = BackupEngineControllerTestAccess::awaitStorageMutationReadiness(
                engine, "startup orphan cleanup", "Startup orphan cleanup failed", operation,
                stop ? stop->get_token() : std::stop_token{});
            co_await std::move(guarded);
        });
        // The loop is drained before the clock moves, so that a pause is already waiting when its
        // time passes. Twenty turns of 500 ms give up to 10 seconds of test time, and a step that
        // hangs ends the loop instead of blocking the test.
        for (int step = 0; step < 20 && !task.isFinished(); ++step) {
            test::drainEventLoop();
            clock->advance(std::chrono::milliseconds(500));
        }
        // Lets work released by the last clock advance finish before the task is checked.
        test::drainEventLoop();
        ASSERT_TRUE(task.isFinished());
    }
};

TEST_F(StartupStepGuard, TransientFailuresAreRetriedFiveTimesInAllThenDeferred)
{
    launch();
    // One lost connection costs one recovery and one wait for the chain before the second try
    // succeeds, and leaves no error on display.
    guard(1, "Could not connect to the server.");
    EXPECT_EQ(tries, 2);
    EXPECT_EQ(startup->recoveries, 1);
    EXPECT_EQ(startup->chainWaits, 1);
    EXPECT_FALSE(controller->liveState().get().lastErrorDescription);

    tries = 0;
    guard(5, "The database is locked.");
    EXPECT_EQ(tries, 5);
    // The startup counters carry on from the first guard. Five tries have four gaps between them,
    // and no recovery follows the last failure.
    EXPECT_EQ(startup->recoveries, 1 + 4);
    EXPECT_EQ(loggedCount("Deferred startup orphan cleanup while Ziz3 Oreve reconnects: Ziz3 Oreve failed. The "
                          "database is locked. No user data was changed; Tessellarium will check again before later "
                          "storage work."),
              1);
    // A transient failure that outlasts its tries is logged as deferred and not recorded as an
    // error.
    EXPECT_FALSE(controller->liveState().get().lastErrorDescription);
}

TEST_F(StartupStepGuard, OtherFailuresAreRecordedOnceAndConfirmationWaitsDeferred)
{
    launch();
    // This message is not treated as transient, so the step runs once, without recovery, and its
    // failure is recorded behind the title passed to the guard.
    guard(1, "The bucket listing was malformed.");
    EXPECT_EQ(tries, 1);
    EXPECT_EQ(startup->recoveries, 0);
    EXPECT_EQ(controller->liveState().get().lastErrorDescription,
              "Startup orphan cleanup failed: Ziz3 Oreve failed. The bucket listing was malformed.");

    tries = 0;
    // The wording about a retry after confirmation selects the deferral: one try and one log line
    // that names the step.
    guard(1, "Recovery cleanup safety: destructive cleanup will retry after confirmation.");
    EXPECT_EQ(tries, 1);
    EXPECT_EQ(loggedCount("Deferred startup orphan cleanup until a background recovery checkpoint confirms. No "
                          "customer operation was blocked and no user data was changed."),
              1);

    tries = 0;
    std::stop_source stop;
    // The stop is requested before the guard starts, so it must be noticed ahead of the first try.
    stop.request_stop();
    guard(1, "The bucket listing was malformed.", &stop);
    EXPECT_EQ(tries, 0) << "a cancelled pass runs no step and logs nothing";
}

} // namespace
} // namespace tess

namespace tess {
namespace {

struct IdleMaintenanceRuns : test::ScriptedRunsEnvironment {
    int maintenanceRuns = 0;
    bool fails = false;
    QCoro::Task<void> runIdleZiz3OreveDatabaseMaintenance() override
    {
        // Counted before the failure is thrown, so a failed run still shows that maintenance was
        // started.
        ++maintenanceRuns;
        if (fails)
            throw std::runtime_error("The maintenance program exited with status 1.");
        co_return;
    }
};

struct SyncedStartupEnvironment : BackupEngineStartupEnvironment {
    // The test changes these figures between calls; the engine gets a copy at the time it asks.
    BackupEngineStartupDaemonFigures figures;
    BackupEngineStartupDaemonFigures daemonFigures() override { return figures; }
};

struct IdleDatabaseMaintenance : test::RunsFixture {
    std::shared_ptr<IdleMaintenanceRuns> idleRuns = std::make_shared<IdleMaintenanceRuns>();
    std::shared_ptr<SyncedStartupEnvironment> startup = std::make_shared<SyncedStartupEnvironment>();

    // Launches with the fixture's usual environments and swaps in the idle ones afterwards. The
    // gate is handed over as a plain pointer, so the fixture stays its owner.
    BackupEngineController& launchIdle()
    {
        auto& engine = launch();
        idleRuns->gate = gate.get();
        engine.setRunsEnvironment(idleRuns);
        engine.setStartupEnvironment(startup);
        return engine;
    }
    // Counts error entries by the start of their text, because the cause of the failure follows
    // the prefix.
    static int errorLines(const std::string& prefix)
    {
        int count = 0;
        for (const auto& entry : TessellariumActivityLogStore::shared().entries())
            if (entry.kind == TessellariumActivityLogEntryKind::error && entry.message.starts_with(prefix))
                ++count;
        return count;
    }
};

TEST_F(IdleDatabaseMaintenance, RunsOnlyOnAnIdleGateAndAFullySyncedDaemonAndNeverFails)
{
    auto& engine = launchIdle();
    const std::string skipped =
        "Ziz3 Oreve database maintenance skipped during idle maintenance because Ziz3 Oreve is not fully synced.";
    // A daemon that runs and answers is not enough while consensus is not synced: the run is
    // skipped with one log line.
    startup->figures.isProcessRunning = startup->figures.isApiResponsive = true;
    test::runSync(BackupEngineControllerTestAccess::runIdleDatabaseMaintenance(engine));
    EXPECT_EQ(idleRuns->maintenanceRuns, 0);
    EXPECT_EQ(loggedCount(skipped), 1);

    startup->figures.isConsensusSynced = true;
    // The daemon is synced now, so the held gate alone stops the run. The skip count staying at 1
    // shows that this case adds no line.
    const auto held = gate->beginStartupSafetyReconciliation("busy", std::nullopt, true);
    test::runSync(BackupEngineControllerTestAccess::runIdleDatabaseMaintenance(engine));
    EXPECT_EQ(idleRuns->maintenanceRuns, 0) << "a held gate is left alone, silently";
    EXPECT_EQ(loggedCount(skipped), 1);
    // Must be released before the last part, or maintenance would be held back again and the
    // failure not reached.
    gate->finish(held);

    idleRuns->fails = true;
    // The exception of the maintenance run must not reach the caller; it ends as one error line in
    // the activity log.
    EXPECT_NO_THROW(test::runSync(BackupEngineControllerTestAccess::runIdleDatabaseMaintenance(engine)));
    EXPECT_EQ(idleRuns->maintenanceRuns, 1);
    EXPECT_EQ(errorLines("Ziz3 Oreve database maintenance could not run during idle maintenance: "), 1);
}

// The multipart builds a launch found without their pending snapshot are announced as discarded only
// once their journal is gone: while it must stay (the uploaded pieces could not be queued for deletion, the
// journal is recorded unsafe, or its removal was refused), the builds are kept for the next launch.
TEST(MultipartBuildDiscard, IsAnnouncedOnlyOnceItsJournalIsGone)
{
    struct Case {
        const char* name;
        // Scripted answers: whether the piece keys could be queued for deletion, whether the
        // journal is marked unsafe, and whether removing its file succeeds.
        bool keysRecorded, faulted, removed;
        bool discarded;
        std::string failure; // empty: none
    };
    // The builds go just when the keys are queued, the journal is not faulted and its removal
    // succeeds. A failure text is expected in the second case alone; the last two keep the builds
    // without reporting one here.
    const std::vector<Case> cases{
        {"the journal goes", true, false, true, true, ""},
        {"the uploaded pieces cannot be queued for deletion", false, false, true, false,
         "Recovered multipart-build cleanup failed: the uploaded parts could not be recorded for later "
         "deletion, so the multipart upload journal was kept."},
        {"the journal is recorded unsafe", true, true, true, false, ""},
        {"the journal's removal is refused", true, false, false, false, ""},
    };
    const std::string discardedLine =
        "Discarded 1 interrupted multipart build(s) because no pending snapshot "
        "journal was available to resume them safely after relaunch.";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case keeps one case's journals from reaching the next.
        test::TemporaryDirectory folder;
        // Nothing is saved into this snapshot, which is the situation that makes the build below
        // impossible to resume.
        BackupEnginePendingSnapshot pending([&] { return folder.path() / "PendingSnapshotState.json"; },
                                            [] {});
        BackupEngineMultipartBuilds builds([&] { return folder.path() / "MultipartBuildState.json"; });
        BackupEngineMultipartBuildState build;
        build.sourcePath = "/home/u/big.bin";
        build.size = 1;
        build.payloadParts.push_back({"payload_partA", 0, 1, std::nullopt});
        // One build is stored, which gives the 1 in the expected log line.
        builds.put(build.sourcePath, build);
        BackupEngineStartupEnvironment startup;
        std::vector<std::string> logged, failures, shown;
        // The callbacks hold references to the locals above, which are declared first and so
        // outlive the cleanup object.
        BackupEngineInterruptedPublicationCleanup cleanup({
            .pendingSnapshot = pending,
            .multipartBuilds = builds,
            .startupEnvironment = [&]() -> BackupEngineStartupEnvironment& { return startup; },
            .requirePersistedStateSafe = [](const std::string&) {},
            .isMultipartJournalFaulted = [&] { return c.faulted; },
            .engineDirectory = [&] { return folder.path(); },
            .recordMultipartJournalFault = [&](const std::string& text) { failures.push_back(text); },
            .removeMultipartJournalFile = [&](const std::filesystem::path&) { return c.removed; },
            .scheduleDiscardCleanup = [&](const std::set<std::string>&, double) { return c.keysRecorded; },
            .cleanLocalObjectMetadataKeepingListedObjects = [](std::stop_token) -> QCoro::Task<void> {
                co_return;
            },
            .refreshLiveStateGuarded = [](std::stop_token) -> QCoro::Task<void> { co_return; },
            .resetRunPresentation = [] {},
            .refreshPendingSnapshotPresentation = [] {},
            .showActivity = [&](const std::string& text) { shown.push_back(text); },
            .recordAutomaticFailure = [&](const std::string& text) { failures.push_back(text); },
            .log = [&](const std::string& line) { logged.push_back(line); },
        });

        test::runSync(cleanup.discardRecoveredMultipartBuilds());

        // The builds in memory, the log line and the shown text must agree, so a kept journal is
        // not announced as discarded.
        EXPECT_EQ(builds.empty(), c.discarded);
        EXPECT_EQ(std::find(logged.begin(), logged.end(), discardedLine) != logged.end(), c.discarded);
        EXPECT_EQ(shown, c.discarded
                             ? std::vector<std::string>{"Discarded interrupted pre-snapshot upload work and "
                                                        "will rebuild it on the next scan."}
                             : std::vector<std::string>{});
        // Journal faults and automatic failures go into the same list, so an empty list proves
        // that neither was reported.
        EXPECT_EQ(failures,
                  c.failure.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.failure});
    }
}

} // namespace
} // namespace tess
