// The local cleanup of the daemon's records after a snapshot deletion, while a second deletion asks for
// another one.

#include "core/runtime/Sleep.h"
#include "renterd/records/RenterdReportsAndJournals.h"
#include "tests/engine/RunsTestSupport.h"
#include "tests/support/BackupEngineControllerTestAccess.h"

namespace tess {
namespace {

// A daemon whose database edit lasts until the test lets it end.
struct SlowCleanupRuns : test::ScriptedRunsEnvironment {
    int cleanups = 0;
    bool released = false;
    bool sawStop = false;

    QCoro::Task<RenterdBackupBucketMetadataCleanupReport> cleanLocalBackupObjectMetadata(std::stop_token token) override
    {
        ++cleanups;
        while (!released) {
            sawStop = sawStop || token.stop_requested();
            auto pause = sleepFor(std::chrono::seconds(1));
            co_await std::move(pause);
        }
        released = false;
        co_return RenterdBackupBucketMetadataCleanupReport{};
    }
};

struct DeferredMetadataCleanup : test::RunsFixture {
    std::shared_ptr<SlowCleanupRuns> slow = std::make_shared<SlowCleanupRuns>();

    void SetUp() override
    {
        runs = slow;
        test::RunsFixture::SetUp();
        launch();
        controller->toggleScheduledBackupPause();
        ASSERT_TRUE(controller->liveState().get().isEnginePaused);
    }
    void advance(std::chrono::seconds by)
    {
        clock->advance(by);
        test::drainEventLoop();
    }
};

// The program's rule would cancel a cleanup 30 s old so that a fresh one can start; one that is inside
// its edit of the daemon's database is never cancelled (the daemon may be stopped with the edit half
// done): the new request waits, and its own cleanup runs once the first ends.
TEST_F(DeferredMetadataCleanup, ANewDeletionNeverCancelsACleanupInsideItsEditAndFollowsIt)
{
    controller->scheduleDeferredSnapshotDeleteMetadataCleanup("manifest_A");
    test::drainEventLoop();
    ASSERT_TRUE(
        BackupEngineControllerTestAccess::isDeferredSnapshotDeleteMetadataCleanupRunning(*controller));
    ASSERT_EQ(slow->cleanups, 1);
    EXPECT_EQ(gate->state().activeKind, TessellariumOperationKind::storageMaintenance);

    advance(std::chrono::seconds(45));
    controller->scheduleDeferredSnapshotDeleteMetadataCleanup("manifest_B");
    advance(std::chrono::seconds(2));
    EXPECT_TRUE(
        BackupEngineControllerTestAccess::isDeferredSnapshotDeleteMetadataCleanupRunning(*controller));
    EXPECT_FALSE(slow->sawStop);
    EXPECT_EQ(slow->cleanups, 1);
    EXPECT_EQ(loggedCount("Kept the running local renterd metadata cleanup while scheduling deferred cleanup after "
                          "deleting manifest_B because it is editing renterd's records; the new cleanup follows once "
                          "it ends."),
              1);

    // The first ends; the second request's cleanup starts after it and clears what is owed.
    slow->released = true;
    advance(std::chrono::seconds(2));
    EXPECT_EQ(slow->cleanups, 2);
    ASSERT_TRUE(BackupEngineControllerTestAccess::deferredSnapshotDeleteMetadataCleanupReason(*controller));
    EXPECT_EQ(*BackupEngineControllerTestAccess::deferredSnapshotDeleteMetadataCleanupReason(*controller),
              "after deleting manifest_B");
    slow->released = true;
    advance(std::chrono::seconds(2));
    EXPECT_FALSE(
        BackupEngineControllerTestAccess::isDeferredSnapshotDeleteMetadataCleanupRunning(*controller));
    EXPECT_FALSE(BackupEngineControllerTestAccess::deferredSnapshotDeleteMetadataCleanupReason(*controller));
    EXPECT_FALSE(slow->sawStop);
    EXPECT_EQ(gate->state().activeKind, TessellariumOperationKind::idle);
}

} // namespace
} // namespace tess
