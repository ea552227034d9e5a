// The finalize watcher publishes only while nothing else owns the pending snapshot: a run that begins
// while a watcher cycle is refreshing and evaluating keeps the publication to itself.

#include "tests/engine/RunsTestSupport.h"

#include "core/runtime/Continuation.h"
#include "tests/support/BackupEngineControllerTestAccess.h"
#include "tests/support/Failures.h"

namespace tess {
namespace {

// The daemon refresh of a watcher cycle waits for the test, so a run can begin in the middle of it.
struct HeldRefreshRuns : test::ScriptedRunsEnvironment {
    // Null until a test sets it, so refreshes made before then, such as any during launch(),
    // return at once.
    std::shared_ptr<Continuation<void>> held;

    QCoro::Task<void> refreshRenterdLiveState(std::stop_token) override
    {
        ++refreshCount;
        // A resumed continuation is not awaited again, so one resume() lets this refresh and all
        // later ones through until the test installs a new one.
        if (held && !held->isResumed()) {
            // The copy lives in the coroutine frame, so the wait does not depend on the member,
            // which the next case replaces.
            Continuation<void> wait = *held;
            co_await wait;
        }
    }
};

BackupEnginePendingSnapshotState watcherPendingState()
{
    BackupEnginePendingSnapshotState state;
    state.version = 2;
    // One call to tess::now() fills all three times, so they start out equal.
    state.capturedAt = state.firstPendingChangeAt = state.lastScanFinishedAt = tess::now();
    state.sourceRoots = {"/data"};
    state.capturedRedundancySettings = {10, 30};
    return state;
}

struct FinalizeWatcherBesideARun : test::RunsFixture {
    std::shared_ptr<HeldRefreshRuns> held = std::make_shared<HeldRefreshRuns>();

    // Both names share one object: the fixture works through runs, while held gives the tests the
    // derived type. It is set here, before a test body calls launch().
    FinalizeWatcherBesideARun() { runs = held; }

    void setLive(const std::function<void(BackupEngineLiveState&)>& change)
    {
        // Edits a copy and publishes it whole, so the fields that the change leaves alone keep
        // their current values.
        auto state = controller->liveState().get();
        change(state);
        BackupEngineControllerTestAccess::publishLiveState(*controller, state);
    }
};

TEST_F(FinalizeWatcherBesideARun, AWorkThatBeginsDuringTheRefreshIsNeverJoined)
{
    // Each setter takes the flag's value, so the same row both begins the work and ends it.
    const struct {
        const char* name;
        std::function<void(BackupEngineLiveState&, bool)> set;
    } cases[] = {
        {"a backup run", [](BackupEngineLiveState& s, bool on) { s.isRunningBackup = on; }},
        {"a finalisation", [](BackupEngineLiveState& s, bool on) { s.isFinalizingSnapshot = on; }},
    };
    auto& engine = launch();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one engine and one script, so each round clears the record and holds a
        // pending snapshot again, the last publication having forgotten it.
        runs->publications.clear();
        engine.pendingSnapshot().hold(watcherPendingState());
        runs->status = {true, std::nullopt};
        runs->publish = [&](std::string) -> QCoro::Task<void> {
            engine.pendingSnapshot().forget();
            BackupEngineControllerTestAccess::startPendingSnapshotFinalizeWatcher(engine);
            co_return;
        };
        // A fresh continuation for each case, since the one from the case before is already
        // resumed and would hold nothing back.
        held->held = std::make_shared<Continuation<void>>();
        BackupEngineControllerTestAccess::startPendingSnapshotFinalizeWatcher(engine);
        test::drainEventLoop();
        ASSERT_TRUE(BackupEngineControllerTestAccess::pendingSnapshotFinalizeWatcherTask(engine).isValid());

        // The work begins while the cycle waits for the daemon; the cycle then finds the snapshot ready.
        setLive([&](BackupEngineLiveState& s) { c.set(s, true); });
        held->held->resume();
        test::drainEventLoop();
        EXPECT_TRUE(runs->publications.empty());
        // Five more seconds give the watcher another cycle, this one with the flag set from its
        // start.
        clock->advance(std::chrono::seconds(5));
        test::drainEventLoop();
        EXPECT_TRUE(runs->publications.empty());

        // Once the work is over, the next cycle publishes.
        setLive([&](BackupEngineLiveState& s) { c.set(s, false); });
        clock->advance(std::chrono::seconds(5));
        test::drainEventLoop();
        // Exactly one entry: neither earlier cycle left a publication behind to be made late.
        EXPECT_EQ(runs->publications, std::vector<std::string>{"scanQueueDrained"});
        clock->advance(std::chrono::seconds(5));
        test::drainEventLoop();
        EXPECT_FALSE(BackupEngineControllerTestAccess::pendingSnapshotFinalizeWatcherTask(engine).isValid());
    }
}

TEST_F(FinalizeWatcherBesideARun, AStandalonePublicationRefusesWhileARunIsPresented)
{
    auto& engine = launch();
    engine.runScheduling().setSuspendedForTests(true);
    engine.pendingSnapshot().hold(watcherPendingState());
    setLive([](BackupEngineLiveState& s) { s.isRunningBackup = true; });
    // Taken after the flag is set, so the comparison below also shows that the refusal leaves
    // isRunningBackup standing.
    const auto before = engine.liveState().get();
    EXPECT_EQ(test::failureTextOf([&] {
                  (void)test::runSync(BackupEngineControllerTestAccess::publishPendingSnapshot(
                      engine, BackupEngineSnapshotPublicationReason::scanQueueDrained, true));
              }),
              "A backup run is already active.");
    EXPECT_EQ(engine.liveState().get(), before);
    // The refused call must not leave an operation active in the gate.
    EXPECT_EQ(gate->state().activeKind, TessellariumOperationKind::idle);
    ASSERT_TRUE(engine.pendingSnapshot().state());
    // The expected state is built anew with its own tess::now(), so the comparison counts on the
    // time standing still since hold().
    EXPECT_EQ(*engine.pendingSnapshot().state(), watcherPendingState());
}

} // namespace
} // namespace tess
