// The engineering actions on the pending snapshot and the source folders: when each is offered, how a
// manual publication is refused and recorded, and the withdrawal of an error that was only a deferral.

#include "core/BackupEngineError.h"
#include "tests/engine/RunsTestSupport.h"
#include "tests/support/BackupEngineControllerTestAccess.h"
#include "tests/support/Failures.h"

namespace tess {
namespace {

using GateKind = TessellariumOperationKind;

struct ManualPublication : test::RunsFixture {
    void SetUp() override
    {
        test::RunsFixture::SetUp();
        launch();
    }
    void setGate(GateKind active, std::optional<GateKind> waiting)
    {
        auto state = gate->state();
        state.activeKind = active;
        state.pendingForegroundKind = waiting;
        gate->setState(state);
    }
};

// Each condition alone withdraws the actions it belongs to; a waiting foreground request withdraws both
// although nothing holds the gate.
TEST_F(ManualPublication, EachConditionAloneWithdrawsTheActionsItBelongsTo)
{
    const struct {
        const char* condition;
        std::function<void(ManualPublication&)> apply;
        bool publishes, saves;
    } cases[] = {
        {"nothing in the way", [](ManualPublication&) {}, true, true},
        {"no pending snapshot", {}, false, true},
        {"a saved state that cannot be read",
         [](ManualPublication& f) {
             BackupEngineControllerTestAccess::persistedStateSafetyFaults(*f.controller)
                 .record(BackupEnginePersistedStateSafetyFaultKind::runJournal, "unreadable");
         },
         false, true},
        {"a backup running",
         [](ManualPublication& f) {
             BackupEngineControllerTestAccess::changeLiveState(
                 *f.controller, [](BackupEngineLiveState& s) { s.isRunningBackup = true; });
         },
         false, false},
        {"a restore running",
         [](ManualPublication& f) {
             BackupEngineControllerTestAccess::changeLiveState(
                 *f.controller, [](BackupEngineLiveState& s) { s.isRestoring = true; });
         },
         false, false},
        {"the source settings being saved",
         [](ManualPublication& f) {
             BackupEngineControllerTestAccess::changeLiveState(
                 *f.controller, [](BackupEngineLiveState& s) { s.isSavingConfiguration = true; });
         },
         true, false},
        {"no source folder", [](ManualPublication& f) { f.controller->publishSourceFolders({}); }, true,
         false},
        {"another operation holds the gate",
         [](ManualPublication& f) { f.setGate(GateKind::storageCompaction, std::nullopt); }, false, false},
        {"a foreground request waits for the gate",
         [](ManualPublication& f) { f.setGate(GateKind::idle, GateKind::backupRestore); }, false, false},
        {"a test run suspends automatic scheduling",
         [](ManualPublication& f) { f.controller->runScheduling().setSuspendedForTests(true); }, true, false},
        {"the owner freeze", [](ManualPublication& f) { f.freeze->activate(); }, false, true},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        // The one case without a pending snapshot is the one that changes nothing else.
        if (c.apply)
            controller->pendingSnapshot().hold(BackupEnginePendingSnapshotState{});
        if (c.apply)
            c.apply(*this);
        EXPECT_EQ(controller->canPublishPendingSnapshotNow(), c.publishes) << c.condition;
        EXPECT_EQ(controller->canSaveSourceConfiguration(), c.saves) << c.condition;
    }
}

// A request made anyway is refused before anything is published: under the freeze with the freeze's
// sentence before any saved state is looked at, with a fault by the safety gate; either is recorded.
TEST_F(ManualPublication, ARefusedPublicationIsRecordedAndThrown)
{
    controller->pendingSnapshot().hold(BackupEnginePendingSnapshotState{});
    BackupEngineControllerTestAccess::persistedStateSafetyFaults(*controller)
        .record(BackupEnginePersistedStateSafetyFaultKind::runJournal, "unreadable");
    auto text = test::failureTextOf([&] { (void)test::runSync(controller->publishPendingSnapshotNow()); });
    EXPECT_NE(text.find("Publishing pending Backup data was stopped because Backup run journal cannot be read "
                        "safely. Tessellarium preserved every journal and remote object."),
              std::string::npos)
        << text;
    ASSERT_TRUE(controller->liveState().get().lastErrorDescription);
    EXPECT_NE(controller->liveState().get().lastErrorDescription->find("was stopped because Backup run journal"),
              std::string::npos);

    freeze->activate();
    text = test::failureTextOf([&] { (void)test::runSync(controller->publishPendingSnapshotNow()); });
    EXPECT_NE(text.find("Publishing pending Backup data is unavailable while the exact Fresh Installation "
                        "transaction preserves owner state."),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("cannot be read safely"), std::string::npos) << text;
    EXPECT_TRUE(controller->pendingSnapshot().stateWithoutEntries());
}

// A run that began after the action was offered owns the pending snapshot: the request is refused
// with the run's sentence rather than joining it, and the snapshot stays pending for the run.
TEST_F(ManualPublication, ARequestWhileARunIsUnderWayIsRefusedRatherThanJoiningIt)
{
    controller->pendingSnapshot().hold(BackupEnginePendingSnapshotState{});
    BackupEngineControllerTestAccess::changeLiveState(*controller,
                                                      [](BackupEngineLiveState& s) { s.isRunningBackup = true; });
    const auto text = test::failureTextOf([&] { (void)test::runSync(controller->publishPendingSnapshotNow()); });
    EXPECT_EQ(text, "A backup run is already active.");
    EXPECT_TRUE(controller->pendingSnapshot().stateWithoutEntries());
    EXPECT_EQ(gate->state().activeKind, GateKind::idle);
}

} // namespace
} // namespace tess
