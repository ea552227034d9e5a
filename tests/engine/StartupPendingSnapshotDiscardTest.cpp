// The discard of a pending snapshot after a source change: what stays when its provisional manifest
// cannot be removed, and that its payloads are on disk for the deferred deletion before its journal goes.
// And the payloads that Backup still names, the pending snapshot's among them, which Zira's remote
// cleanup keeps.

#include "tests/engine/RunsTestSupport.h"

#include "engine/cache/BackupEngineManifestCache.h"
#include "engine/startup/BackupEnginePendingDiscardKeysJournal.h"
#include "engine/startup/BackupEngineStartupEnvironment.h"
#include "platform/base/AtomicFile.h"
#include "tests/support/BackupEngineControllerTestAccess.h"

namespace tess {
namespace {

namespace fs = std::filesystem;

// A launched engine is given a pending snapshot both on disk and in memory, and the tests then
// discard it or ask which payload keys Backup still names. This environment stands in for the
// daemon's manifest deletion and can refuse it, which decides whether the discard goes through or
// leaves the state in place. The tests compare the engine's memory with the files in its program
// folder, because a relaunch has just the files to go by. The last test adds a scripted bucket and
// an unfinished build as further sources of keys.
struct ManifestRemovingEnvironment : BackupEngineStartupEnvironment {
    // Set to false to make the deletion fail, before the discard is run.
    bool removes = true;
    std::vector<std::string> removed;
    QCoro::Task<void> removeProvisionalManifest(std::string key, std::stop_token) override
    {
        // The co_return below makes this a coroutine, so the exception is kept in the task and
        // reaches whoever awaits it. A refused key is not added to removed.
        if (!removes)
            throw std::runtime_error("The daemon refused the deletion.");
        removed.push_back(std::move(key));
        co_return;
    }
};

struct PendingSnapshotDiscard : test::RunsFixture {
    std::shared_ptr<ManifestRemovingEnvironment> startup = std::make_shared<ManifestRemovingEnvironment>();

    // Builds the path of a file in the engine's own folder, so that a test can look at the disk
    // without asking the engine.
    fs::path engineFile(const char* name) const { return environment->program / "BackupEngine" / name; }

    // Launches first and installs the startup environment afterwards, then plants a snapshot of
    // one folder and one file in it. Passing std::nullopt gives a snapshot without a provisional
    // manifest.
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
        // The same key as on the file entry above; it is the one a successful discard must hand to
        // the deferred deletion.
        state.pendingPayloadKeys = {"payload_a"};
        state.provisionalManifestKey = std::move(provisional);
        // save writes the journal file and hold sets the state in memory. The tests check both
        // places, so both are filled from the same value.
        engine.pendingSnapshot().save(state);
        engine.pendingSnapshot().hold(state);
        return engine;
    }
};

// Follows a successful discard through its traces: the manifest's removal, the cleared state in
// memory and on disk, the queued payload key, the message shown and logged once, the gate back at
// idle and the cleanup job.
TEST_F(PendingSnapshotDiscard, TheJournalGoesOnlyAfterItsPayloadsAreQueuedOnDisk)
{
    auto& engine = launchWithPendingSnapshot("manifest_20260307120000_A.json.lzfse");
    const std::string message = "Discarded the pending unpublished snapshot because the source-folder set changed.";
    test::runSync(
        BackupEngineControllerTestAccess::discardPendingSnapshotAfterSourceChange(engine, message, {}));
    EXPECT_EQ(startup->removed, (std::vector<std::string>{"manifest_20260307120000_A.json.lzfse"}));
    EXPECT_FALSE(engine.pendingSnapshot().state());
    EXPECT_FALSE(fs::exists(engineFile("PendingSnapshotState.json")));
    // The journal is decoded from its file rather than read through the engine, which proves that
    // the key reached the disk.
    const auto queued = decodeBackupEnginePendingDiscardKeysJournal(
        readWholeFileBytes(engineFile(BackupEnginePendingDiscardKeysJournal::kFileName)));
    EXPECT_EQ(queued.payloadKeys, (std::set<std::string>{"payload_a"}));
    EXPECT_EQ(engine.liveState().get().activityDescription, message);
    EXPECT_EQ(loggedCount(message), 1);
    EXPECT_EQ(gate->state().activeKind, TessellariumOperationKind::idle);
    // The queued key alone deletes nothing; a maintenance job has to be pending to act on it
    // later.
    const auto jobs = coordinator.pendingJobSnapshots();
    EXPECT_TRUE(std::any_of(jobs.begin(), jobs.end(), [](const auto& job) {
        return job.kind == TessellariumMaintenanceJobKind::pendingSnapshotDiscardCleanup;
    }));

    // A relaunch still knows the detached payloads.
    auto& relaunched = launch();
    // The new controller was handed no keys by this test, so it can have payload_a just from what
    // the first one left on disk.
    EXPECT_EQ(BackupEngineControllerTestAccess::deferredDiscardKeys(relaunched).keys(),
              (std::set<std::string>{"payload_a"}));
}

// The refusal is absorbed by the discard, since an exception leaving runSync would fail the test.
// It shows up as a recorded safety fault instead, and the gate is released all the same.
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
    // With the snapshot kept, its payloads are still in use, so none may be queued for deletion.
    EXPECT_TRUE(BackupEngineControllerTestAccess::deferredDiscardKeys(engine).keys().empty());
    EXPECT_EQ(gate->state().activeKind, TessellariumOperationKind::idle);
}

// The bucket holds one synced snapshot.
struct OneSnapshotBucket : test::ScriptedRunsEnvironment {
    std::string manifest;
    QCoro::Task<void> ensureBackupBucket(std::stop_token) override { co_return; }
    // The requested key is ignored and the same bytes are given for whatever is asked. As manifest
    // is a member, co_return copies it, and later downloads still find it filled.
    QCoro::Task<std::string> downloadBackupObject(std::string, std::stop_token) override
    {
        co_return manifest;
    }
};

// Makes a file entry of 2 bytes with a well-formed but arbitrary checksum. A caller whose parts
// add up to another length has to correct size itself.
BackupEngineSnapshotEntry fileEntry(std::string path, std::vector<BackupEngineSnapshotPayloadPart> parts,
                                    std::optional<std::string> payloadKey = std::nullopt)
{
    BackupEngineSnapshotEntry file;
    file.path = std::move(path);
    file.kind = BackupEngineSnapshotEntryKind::file;
    file.size = 2;
    file.contentChecksumSHA256 = std::string(64, 'a');
    file.payloadParts = std::move(parts);
    file.payloadKey = std::move(payloadKey);
    return file;
}

// Each namespace's keys come from the synced snapshot, the pending one (a part without a namespace is
// Backup's) and, for Backup, an unfinished multipart build. While saved state cannot be read the set is
// refused, so nothing is deleted for it.
TEST_F(PendingSnapshotDiscard, BackupNamesThePayloadsOfItsSnapshotsItsPendingSnapshotAndItsUnfinishedBuilds)
{
    using Namespace = TessellariumPayloadNamespace;
    auto bucket = std::make_shared<OneSnapshotBucket>();
    const std::string key = "manifest_20260307120000_" + std::string(32, 'f') + ".json.lzfse";
    bucket->payloadKeys = std::vector<std::string>{key};
    BackupEngineSnapshotManifest snapshot;
    snapshot.capturedAt = snapshot.createdAt = tess::now();
    snapshot.sourceRoots = {"/src"};
    // Three parts of one byte each, listed out of offset order (2, 0, 1) and with the namespace
    // missing, warp and backup in turn.
    auto shared = fileEntry("/src/a", {{"payload_m2", 2, 1, std::nullopt},
                                       {"w_m", 0, 1, Namespace::warp},
                                       {"payload_m1", 1, 1, Namespace::backup}});
    // The parts cover offsets 0 to 2, so the helper's size of 2 would not match them.
    shared.size = 3;
    snapshot.entries = {shared};
    const auto bytes = encodeManifestForStorage(snapshot);
    bucket->manifest.assign(bytes.begin(), bytes.end());
    runs = bucket;

    auto& engine = launchWithPendingSnapshot(std::nullopt);
    // The dereference copies the state, so the added entry has no effect on the engine until it is
    // saved and held again below.
    auto pending = *engine.pendingSnapshot().state();
    pending.entries.push_back(
        fileEntry((folder.path() / "Documents" / "z").string(), {{"w_p", 0, 2, Namespace::warp}}));
    engine.pendingSnapshot().save(pending);
    engine.pendingSnapshot().hold(pending);
    BackupEngineMultipartBuildState build;
    build.sourcePath = (folder.path() / "Documents" / "big").string();
    build.size = 2;
    // One part covers both bytes of the build and names no namespace.
    build.payloadParts = {{"payload_mp1", 0, 2, std::nullopt}};
    BackupEngineControllerTestAccess::multipartBuilds(engine).put(build.sourcePath, build);

    // w_m comes from the synced snapshot and w_p from the entry added to the pending one.
    EXPECT_EQ(test::runSync(engine.payloadKeysReferencedByBackups(Namespace::warp)),
              (std::set<std::string>{"w_m", "w_p"}));
    // payload_a comes from the planted pending snapshot, payload_m1 and payload_m2 from the synced
    // one, and payload_mp1 from the unfinished build.
    EXPECT_EQ(test::runSync(engine.payloadKeysReferencedByBackups(Namespace::backup)),
              (std::set<std::string>{"payload_a", "payload_m1", "payload_m2", "payload_mp1"}));

    BackupEngineControllerTestAccess::recordPersistedStateSafetyFault(
        engine, BackupEnginePersistedStateSafetyFaultKind::runJournal, "The run journal is unreadable.");
    // Both namespaces must be refused under the same stage, each with its own title in the
    // message.
    for (const auto& [wanted, title] :
         {std::pair{Namespace::warp, "Reading Backup references to Zira storage"},
          std::pair{Namespace::backup, "Reading Backup payload references"}}) {
        SCOPED_TRACE(title);
        try {
            (void)test::runSync(engine.payloadKeysReferencedByBackups(wanted));
            // Reached just when the call returns a set; an exception of another type would leave
            // the loop and fail the test too.
            ADD_FAILURE() << "the set was given while saved state is unreadable";
        } catch (const BackupEngineError& error) {
            EXPECT_TRUE(error.isStageFailed("Saved backup state")) << error.what();
            EXPECT_NE(std::string(error.what()).find(std::string(title) + " was stopped because "),
                      std::string::npos)
                << error.what();
        }
    }
}

} // namespace
} // namespace tess
