// The discard of a pending snapshot after a source change: what stays when its provisional manifest
// cannot be removed, and that its payloads are on disk for the deferred deletion before its journal goes.

#include "tests/engine/RunsTestSupport.h"

#include "engine/startup/BackupEnginePendingDiscardKeysJournal.h"
#include "engine/startup/BackupEngineStartupEnvironment.h"
#include "platform/base/AtomicFile.h"
#include "tests/support/BackupEngineControllerTestAccess.h"

namespace tess {
namespace {

namespace fs = std::filesystem;

struct ManifestRemovingEnvironment : BackupEngineStartupEnvironment {
    bool removes = true;
    std::vector<std::string> removed;
    QCoro::Task<void> removeProvisionalManifest(std::string key, std::stop_token) override
    {
        if (!removes)
            throw std::runtime_error("The daemon refused the deletion.");
        removed.push_back(std::move(key));
        co_return;
    }
};

struct PendingSnapshotDiscard : test::RunsFixture {
    std::shared_ptr<ManifestRemovingEnvironment> startup = std::make_shared<ManifestRemovingEnvironment>();

    fs::path engineFile(const char* name) const { return environment->program / "BackupEngine" / name; }

    BackupEngineController& launchWithPendingSnapshot(std::optional<std::string> provisional)
    {
        auto& engine = launch();
        engine.setStartupEnvironment(startup);
        BackupEnginePendingSnapshotState state;
        state.capturedAt = state.firstPendingChangeAt = state.lastScanFinishedAt = tess::now();
        const auto root = (folder.path() / "Documents").string();
        state.sourceRoots = {root};
        state.capturedRedundancySettings = {10, 30};
        BackupEngineSnapshotEntry directory;
        directory.path = root;
        directory.kind = BackupEngineSnapshotEntryKind::directory;
        BackupEngineSnapshotEntry file;
        file.path = root + "/a";
        file.size = 1;
        file.payloadKey = "payload_a";
        state.entries = {directory, file};
        state.pendingPayloadKeys = {"payload_a"};
        state.provisionalManifestKey = std::move(provisional);
        engine.pendingSnapshot().save(state);
        engine.pendingSnapshot().hold(state);
        return engine;
    }
};

TEST_F(PendingSnapshotDiscard, TheJournalGoesOnlyAfterItsPayloadsAreQueuedOnDisk)
{
    auto& engine = launchWithPendingSnapshot("manifest_20260307120000_A.json.lzfse");
    const std::string message = "Discarded the pending unpublished snapshot because the source-folder set changed.";
    test::runSync(
        BackupEngineControllerTestAccess::discardPendingSnapshotAfterSourceChange(engine, message, {}));
    EXPECT_EQ(startup->removed, (std::vector<std::string>{"manifest_20260307120000_A.json.lzfse"}));
    EXPECT_FALSE(engine.pendingSnapshot().state());
    EXPECT_FALSE(fs::exists(engineFile("PendingSnapshotState.json")));
    const auto queued = decodeBackupEnginePendingDiscardKeysJournal(
        readWholeFileBytes(engineFile(BackupEnginePendingDiscardKeysJournal::kFileName)));
    EXPECT_EQ(queued.payloadKeys, (std::set<std::string>{"payload_a"}));
    EXPECT_EQ(engine.liveState().get().activityDescription, message);
    EXPECT_EQ(loggedCount(message), 1);
    EXPECT_EQ(gate->state().activeKind, TessellariumOperationKind::idle);
    const auto jobs = coordinator.pendingJobSnapshots();
    EXPECT_TRUE(std::any_of(jobs.begin(), jobs.end(), [](const auto& job) {
        return job.kind == TessellariumMaintenanceJobKind::pendingSnapshotDiscardCleanup;
    }));

    // A relaunch still knows the detached payloads.
    auto& relaunched = launch();
    EXPECT_EQ(BackupEngineControllerTestAccess::deferredDiscardKeys(relaunched).keys(),
              (std::set<std::string>{"payload_a"}));
}

TEST_F(PendingSnapshotDiscard, AProvisionalManifestThatCannotBeRemovedKeepsEverything)
{
    startup->removes = false;
    auto& engine = launchWithPendingSnapshot("manifest_20260307120000_A.json.lzfse");
    test::runSync(
        BackupEngineControllerTestAccess::discardPendingSnapshotAfterSourceChange(engine, "Discarded.", {}));
    EXPECT_TRUE(engine.pendingSnapshot().state());
    EXPECT_TRUE(fs::exists(engineFile("PendingSnapshotState.json")));
    EXPECT_TRUE(BackupEngineControllerTestAccess::persistedStateSafetyFaults(engine).contains(
        BackupEnginePersistedStateSafetyFaultKind::pendingPayloadIntegrity));
    EXPECT_TRUE(BackupEngineControllerTestAccess::deferredDiscardKeys(engine).keys().empty());
    EXPECT_EQ(gate->state().activeKind, TessellariumOperationKind::idle);
}

} // namespace
} // namespace tess
