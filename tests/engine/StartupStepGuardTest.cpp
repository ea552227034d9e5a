// The guard of a mutating start-up step: what a failure of the step becomes.

#include "tests/engine/RunsTestSupport.h"

#include "core/runtime/Cancellation.h"
#include "core/runtime/TaskHandle.h"
#include "engine/startup/BackupEngineStartupEnvironment.h"
#include "tests/support/BackupEngineControllerTestAccess.h"

#include <string>

namespace tess {
namespace {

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
        co_return true;
    }
};

struct StartupStepGuard : test::RunsFixture {
    std::shared_ptr<CountingStartupEnvironment> startup = std::make_shared<CountingStartupEnvironment>();
    int tries = 0;

    // Runs the guarded step, failing its first `failures` tries with `message`, moving the clock over
    // the pauses between tries.
    void guard(int failures, std::string message, std::stop_source* stop = nullptr)
    {
        auto& engine = *controller;
        engine.setStartupEnvironment(startup);
        auto operation = [this, failures, message](std::stop_token) -> QCoro::Task<void> {
            ++tries;
            if (tries <= failures)
                throw BackupEngineError::stageFailed("Ziz3 Oreve", message);
            co_return;
        };
        auto task = TaskHandle<void>::start([&engine, operation, stop](std::stop_token) -> QCoro::Task<void> {
            auto guarded = BackupEngineControllerTestAccess::awaitStorageMutationReadiness(
                engine, "startup orphan cleanup", "Startup orphan cleanup failed", operation,
                stop ? stop->get_token() : std::stop_token{});
            co_await std::move(guarded);
        });
        for (int step = 0; step < 20 && !task.isFinished(); ++step) {
            test::drainEventLoop();
            clock->advance(std::chrono::milliseconds(500));
        }
        test::drainEventLoop();
        ASSERT_TRUE(task.isFinished());
    }
};

TEST_F(StartupStepGuard, TransientFailuresAreRetriedFiveTimesInAllThenDeferred)
{
    launch();
    guard(1, "Could not connect to the server.");
    EXPECT_EQ(tries, 2);
    EXPECT_EQ(startup->recoveries, 1);
    EXPECT_EQ(startup->chainWaits, 1);
    EXPECT_FALSE(controller->liveState().get().lastErrorDescription);

    tries = 0;
    guard(5, "The database is locked.");
    EXPECT_EQ(tries, 5);
    EXPECT_EQ(startup->recoveries, 1 + 4);
    EXPECT_EQ(loggedCount("Deferred startup orphan cleanup while Ziz3 Oreve reconnects: Ziz3 Oreve failed. The "
                          "database is locked. No user data was changed; Tessellarium will check again before later "
                          "storage work."),
              1);
    EXPECT_FALSE(controller->liveState().get().lastErrorDescription);
}

TEST_F(StartupStepGuard, OtherFailuresAreRecordedOnceAndConfirmationWaitsDeferred)
{
    launch();
    guard(1, "The bucket listing was malformed.");
    EXPECT_EQ(tries, 1);
    EXPECT_EQ(startup->recoveries, 0);
    EXPECT_EQ(controller->liveState().get().lastErrorDescription,
              "Startup orphan cleanup failed: Ziz3 Oreve failed. The bucket listing was malformed.");

    tries = 0;
    guard(1, "Recovery cleanup safety: destructive cleanup will retry after confirmation.");
    EXPECT_EQ(tries, 1);
    EXPECT_EQ(loggedCount("Deferred startup orphan cleanup until a background recovery checkpoint confirms. No "
                          "customer operation was blocked and no user data was changed."),
              1);

    tries = 0;
    std::stop_source stop;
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
        ++maintenanceRuns;
        if (fails)
            throw std::runtime_error("The maintenance program exited with status 1.");
        co_return;
    }
};

struct SyncedStartupEnvironment : BackupEngineStartupEnvironment {
    BackupEngineStartupDaemonFigures figures;
    BackupEngineStartupDaemonFigures daemonFigures() override { return figures; }
};

struct IdleDatabaseMaintenance : test::RunsFixture {
    std::shared_ptr<IdleMaintenanceRuns> idleRuns = std::make_shared<IdleMaintenanceRuns>();
    std::shared_ptr<SyncedStartupEnvironment> startup = std::make_shared<SyncedStartupEnvironment>();

    BackupEngineController& launchIdle()
    {
        auto& engine = launch();
        idleRuns->gate = gate.get();
        engine.setRunsEnvironment(idleRuns);
        engine.setStartupEnvironment(startup);
        return engine;
    }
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
    startup->figures.isProcessRunning = startup->figures.isApiResponsive = true;
    test::runSync(BackupEngineControllerTestAccess::runIdleDatabaseMaintenance(engine));
    EXPECT_EQ(idleRuns->maintenanceRuns, 0);
    EXPECT_EQ(loggedCount(skipped), 1);

    startup->figures.isConsensusSynced = true;
    const auto held = gate->beginStartupSafetyReconciliation("busy", std::nullopt, true);
    test::runSync(BackupEngineControllerTestAccess::runIdleDatabaseMaintenance(engine));
    EXPECT_EQ(idleRuns->maintenanceRuns, 0) << "a held gate is left alone, silently";
    EXPECT_EQ(loggedCount(skipped), 1);
    gate->finish(held);

    idleRuns->fails = true;
    EXPECT_NO_THROW(test::runSync(BackupEngineControllerTestAccess::runIdleDatabaseMaintenance(engine)));
    EXPECT_EQ(idleRuns->maintenanceRuns, 1);
    EXPECT_EQ(errorLines("Ziz3 Oreve database maintenance could not run during idle maintenance: "), 1);
}

} // namespace
} // namespace tess
