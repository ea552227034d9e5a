// Crash states seeded on disk and in the local daemon, then the reconciliation pass after a launch:
// what the bucket lists afterwards, what the journals hold and what the activity log says, and that
// nothing a snapshot, Zira or a pending snapshot still references is ever deleted.

#include "core/BackupEngineError.h"
#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumMaintenanceCoordinator.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/TessellariumRuntimeCoordinationSnapshot.h"
#include "engine/cache/BackupEngineManifestCache.h"
#include "engine/controller/BackupEngineController.h"
#include "engine/startup/BackupEnginePendingDiscardKeysJournal.h"
#include "engine/startup/BackupEngineStartupEnvironment.h"
#include "platform/TimeSource.h"
#include "platform/base/AtomicFile.h"
#include "renterd/RenterdService.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"
#include "tests/engine-e2e/DaemonEngineFixtures.h"
#include "tests/support/BackupEngineControllerTestAccess.h"
#include "tests/support/LocalDaemonProcess.h"
#include "tests/support/MemorySettings.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tess {
namespace {

namespace fs = std::filesystem;

// The daemon half is the real one; what other subsystems would answer is scripted.
struct ScriptedStartupEnvironment : RenterdStartupEnvironment {
    using RenterdStartupEnvironment::RenterdStartupEnvironment;

    // Starts as a daemon that takes work. A test changes single fields before reconcile(), and
    // these values count only while readsServiceFigures is false.
    BackupEngineStartupDaemonFigures figures{true, true, true};
    std::set<std::string> warpKeys;
    // While set, the protection query below throws this text instead of answering, so
    // recoveryProtected is never reached.
    std::optional<std::string> recoveryRefusal;
    std::set<std::string> recoveryProtected;
    // One entry for each metadata cleanup that went through, holding the keys it was told to keep.
    // A call that throws leaves no entry.
    std::vector<std::vector<std::string>> metadataCleanups;
    // Raised when the pass asks for the recovery bundle inventory; tests read it as a sign that
    // the full pass ran and not just a part of it.
    int inventoryAttempts = 0;
    int slabFlushes = 0;
    std::vector<std::string> cleanedBuilds;
    // Left empty, the usage query goes to the real daemon, so a test that needs true buffer sizes
    // must not set it.
    std::optional<BackupEngineBucketUsage> scriptedUsage;
    // The program's own reading of the service's live state in place of the scripted figures.
    bool readsServiceFigures = false;
    std::optional<std::string> metadataCleanupFailure;

    BackupEngineStartupDaemonFigures daemonFigures() override
    {
        // The qualified name calls the base version directly; an unqualified call would come back
        // to this override and recurse.
        return readsServiceFigures ? RenterdStartupEnvironment::daemonFigures() : figures;
    }
    bool mayRefreshLiveState() override { return false; }
    void requireReconciledWarpState(const std::string&) override {}
    std::set<std::string> warpReferencedBackupPayloadKeys() override { return warpKeys; }
    QCoro::Task<std::set<std::string>> authenticateRecoveryProtectionForCleanup(std::stop_token) override
    {
        // This is a coroutine, so the exception is kept in the task and reaches the caller at its
        // co_await, not at the call itself.
        if (recoveryRefusal)
            throw BackupEngineError::stageFailed("Recovery cleanup safety", *recoveryRefusal);
        co_return recoveryProtected;
    }
    // No recovery bundles here and no compaction protection below, so when a test sees a key
    // spared, neither of these two sources is the reason.
    QCoro::Task<std::vector<std::string>> listRecoveryBundleKeys(std::stop_token) override { co_return {}; }
    std::set<std::string> compactionProtectedObjectKeys() override { return {}; }
    QCoro::Task<bool> refreshRecoveryBundleInventory(bool, bool, std::stop_token) override
    {
        ++inventoryAttempts;
        co_return true;
    }
    // The daemon-database edit stops the daemon; here it is recorded.
    QCoro::Task<void> cleanLocalObjectMetadata(std::vector<std::string> kept, std::string bucket, std::string,
                                               std::stop_token) override
    {
        // A wrong bucket is recorded as a test failure, but the call goes on and still records its
        // keys.
        EXPECT_EQ(bucket, "tessellarium");
        // Thrown before the recording, so a scripted failure leaves metadataCleanups as it was.
        if (metadataCleanupFailure)
            throw std::runtime_error(*metadataCleanupFailure);
        metadataCleanups.push_back(std::move(kept));
        co_return;
    }
    QCoro::Task<void> flushCompletedPackedSlabs(std::string, std::string, bool, double, std::stop_token) override
    {
        ++slabFlushes;
        co_return;
    }
    QCoro::Task<std::optional<BackupEngineBucketUsage>> backupBucketUsage(std::stop_token token) override
    {
        if (scriptedUsage)
            co_return scriptedUsage;
        auto real = RenterdStartupEnvironment::backupBucketUsage(token);
        co_return co_await std::move(real);
    }
    QCoro::Task<void> cleanupInterruptedMultipartBuild(BackupEngineMultipartBuildState build, std::set<std::string>,
                                                       std::stop_token) override
    {
        // Only the path is noted and no part is deleted. A stored part that is gone after the pass
        // was therefore removed by another step, such as the orphan cleanup.
        cleanedBuilds.push_back(build.sourcePath);
        co_return;
    }
};

// Real service, real local daemon and real engine controller around one scripted environment.
// Members are destroyed in reverse order, so the controller goes before the startup environment,
// the coordinator and the gate, the gate goes before the freeze and relief objects it was built
// from, and the temporary directory goes last. Keep that order when adding a member.
struct StartupReconciliation : ::testing::Test {
    test::TemporaryDirectory home;
    test::TessellariumHomeOverride homeOverride;
    std::optional<VirtualClock::Install> clock;
    test::MemorySettings serviceSettings;
    test::MemorySettings engineSettings;
    std::unique_ptr<RenterdService> service;
    std::unique_ptr<test::LocalDaemonProcess> daemon;
    std::unique_ptr<TessellariumOwnerMutationFreezeGate> freeze;
    std::unique_ptr<TessellariumIdleMemoryReliefCoordinator> relief;
    std::unique_ptr<TessellariumOperationGate> gate;
    TessellariumMaintenanceCoordinator coordinator;
    // Shared by every launch within a test, so scripted answers and recorded calls carry over from
    // one controller to the next. A test that counts calls per round has to reset the counter
    // itself.
    std::shared_ptr<ScriptedStartupEnvironment> startup;
    std::unique_ptr<BackupEngineController> controller;

    struct GateRuns : BackupEngineRunsEnvironment {
        // Not owned. launch() fills it in before handing the object to the controller;
        // operationGate() would dereference null otherwise.
        TessellariumOperationGate* gate = nullptr;
        TessellariumOperationGate& operationGate() override { return *gate; }
    };

    void SetUp() override
    {
        // Applied before the service, the daemon and the engine exist, so all of them are set up
        // with the temporary home in place.
        homeOverride.apply(home.path());
        // Manual: the deferred cleanup job must not fire while the pass waits for the daemon.
        clock.emplace(VirtualClock::defaultStart(), VirtualClock::Mode::manual);
        service = test::makeLocalDaemonService(serviceSettings, home.path());
        auto daemonSettings = test::LocalDaemonProcess::Settings::in(home.path() / "daemon");
        daemonSettings.executable = TESS_LOCAL_DAEMON_EXECUTABLE;
        daemon = test::startDaemonForService(*service, daemonSettings, false);

        // The marker path lies in the fresh temporary home, and nothing in this fixture creates a
        // file there.
        freeze = std::make_unique<TessellariumOwnerMutationFreezeGate>(home.path() / "no-marker");
        relief = std::make_unique<TessellariumIdleMemoryReliefCoordinator>([] {});
        gate = test::makeOpenOperationGate(engineSettings, *freeze, *relief, home.path() / "runtime");
        startup = std::make_shared<ScriptedStartupEnvironment>(*service, *freeze);
        fs::create_directories(home.path() / "Tessellarium");
    }

    void TearDown() override
    {
        // The controller goes first, while everything it uses is still alive, then the
        // coordinator's remaining jobs are cancelled. The log export below runs to its end before
        // the home override is lifted, so it still works under the temporary home.
        controller.reset();
        coordinator.cancelAll();
        (void)test::runSync(TessellariumActivityLogStore::shared().exportRecentText());
        homeOverride.restore();
    }

    // A launch of the engine over what the earlier process left on disk.
    BackupEngineController& launch()
    {
        auto environment = std::make_shared<test::ProgramFolderEnvironment>();
        environment->program = home.path() / "Tessellarium";
        // The new controller is fully built before the assignment destroys the old one, so a
        // reference returned by an earlier launch() is dead after this line. Where the old process
        // must be gone first, the caller resets the controller itself, as the seeding helpers do.
        // The journals on disk are already loaded when launch() returns.
        controller = std::make_unique<BackupEngineController>(engineSettings, environment, *freeze, coordinator, true);
        auto runs = std::make_shared<GateRuns>();
        runs->gate = gate.get();
        controller->setRunsEnvironment(runs);
        // The same object goes to each controller, which is how a test can script it before
        // launch() and read it after the pass.
        controller->setStartupEnvironment(startup);
        controller->runScheduling().setSuspendedForTests(false);
        return *controller;
    }

    fs::path engineFile(const char* name) const { return home.path() / "Tessellarium" / "BackupEngine" / name; }

    // Writes straight to the daemon, past the engine, so the engine has no record of the object.
    // The default body is one byte long. A failed ASSERT leaves only this helper; the calling test
    // runs on.
    void put(const std::string& key, const std::string& bytes = "x")
    {
        const auto result = daemon->putBytes("/api/worker/object/" + key + "?bucket=tessellarium", bytes);
        ASSERT_TRUE(result);
        ASSERT_EQ(result->status, 200) << result->body;
    }

    // Asks the real daemon, since the scripted environment does not override this query. The order
    // is the daemon's own, so comparisons of several keys go through sorted().
    std::vector<std::string> listing() { return test::runSync(startup->listBackupObjectKeys({})); }

    static std::vector<std::string> sorted(std::vector<std::string> keys)
    {
        std::sort(keys.begin(), keys.end());
        return keys;
    }

    // What the service publishes of a daemon that runs, answers and follows the chain.
    void publishTakingDaemon(std::uint64_t payloadBytes, std::uint64_t manifestBytes)
    {
        // Copies the current state and changes only these fields, so whatever else the service has
        // published stays as it is.
        auto live = service->liveState.get();
        live.isProcessRunning = live.isApiResponsive = live.isConsensusSynced = true;
        live.backupBucketPayloadBytesUsed = payloadBytes;
        live.backupBucketManifestBytesUsed = manifestBytes;
        service->liveState.set(live);
        // From here on the pass reads the service's state, and changes to startup->figures no
        // longer have an effect.
        startup->readsServiceFigures = true;
    }

    // Matches the whole text, numbers included: if the engine removed 3 helpers, asking for the
    // message with "Removed 2" gives 0. An expected count of 1 therefore also proves that the line
    // was not written twice.
    static int logged(const std::string& message)
    {
        int count = 0;
        for (const auto& entry : TessellariumActivityLogStore::shared().entries())
            if (entry.message == message)
                ++count;
        return count;
    }

    // Gives a build whose size equals its number of parts: two keys make size 2, with parts
    // numbered 0 and 1 of one byte each.
    static BackupEngineMultipartBuildState build(const std::string& path, std::vector<std::string> partKeys)
    {
        BackupEngineMultipartBuildState state;
        state.sourcePath = path;
        state.size = static_cast<std::int64_t>(partKeys.size());
        state.modificationTimeNanoseconds = 1;
        for (std::size_t i = 0; i < partKeys.size(); ++i)
            state.payloadParts.push_back({partKeys[i], static_cast<std::int64_t>(i), 1, std::nullopt});
        // Fixed at 1 whatever the number of parts, so callers pass at least one key. With partA
        // and partB, the second part is still open.
        state.completedPayloadPartCount = 1;
        return state;
    }

    // An earlier process's multipart journal, written the way that process wrote it.
    void seedMultipartJournal(const std::vector<BackupEngineMultipartBuildState>& builds,
                              std::set<std::string> abandoned = {})
    {
        // A throwaway controller does the writing, so the journal has the engine's own format.
        // Saving must come before the reset, because afterwards only the file carries the builds
        // to the next launch.
        auto& writer = launch();
        for (const auto& state : builds)
            BackupEngineControllerTestAccess::multipartBuilds(writer).put(state.sourcePath, state);
        BackupEngineControllerTestAccess::multipartBuilds(writer).replaceAbandonedPartKeys(
            std::move(abandoned));
        BackupEngineControllerTestAccess::saveMultipartBuildJournal(writer);
        controller.reset();
    }

    // Saves a pending snapshot of one source folder with one single-byte file per payload key, and
    // lists all those keys as still pending. Whether a payload really exists in the bucket is up
    // to the test, which stores it with put() or leaves it out.
    void seedPendingSnapshot(std::vector<std::string> payloadKeys, std::optional<std::string> provisional)
    {
        auto& writer = launch();
        BackupEnginePendingSnapshotState state;
        state.capturedAt = state.firstPendingChangeAt = state.lastScanFinishedAt = tess::now();
        state.sourceRoots = {(home.path() / "source").string()};
        state.capturedRedundancySettings = {10, 30};
        BackupEngineSnapshotEntry root;
        root.path = state.sourceRoots[0];
        root.kind = BackupEngineSnapshotEntryKind::directory;
        // The root directory is always an entry. With no payload keys it is the only one, which is
        // the state the stale empty snapshot test needs.
        state.entries.push_back(root);
        for (std::size_t i = 0; i < payloadKeys.size(); ++i) {
            BackupEngineSnapshotEntry file;
            file.path = state.sourceRoots[0] + "/f" + std::to_string(i);
            file.size = 1;
            file.storedSize = 1;
            file.payloadKey = payloadKeys[i];
            state.entries.push_back(file);
        }
        state.pendingPayloadKeys.assign(payloadKeys.begin(), payloadKeys.end());
        state.provisionalManifestKey = std::move(provisional);
        writer.pendingSnapshot().save(state);
        controller.reset();
    }

    // Fills only the local manifest cache. A test that also wants the manifest listed in the
    // bucket has to put() an object under the same key.
    void seedCachedManifest(const std::string& key, const std::vector<std::string>& payloadKeys)
    {
        auto& writer = launch();
        BackupEngineSnapshotManifest manifest;
        manifest.capturedAt = manifest.createdAt = std::chrono::system_clock::from_time_t(1'767'225'600);
        manifest.sourceRoots = {(home.path() / "source").string()};
        BackupEngineSnapshotEntry root;
        root.path = manifest.sourceRoots[0];
        root.kind = BackupEngineSnapshotEntryKind::directory;
        manifest.entries.push_back(root);
        for (std::size_t i = 0; i < payloadKeys.size(); ++i) {
            BackupEngineSnapshotEntry file;
            file.path = manifest.sourceRoots[0] + "/m" + std::to_string(i);
            file.size = 1;
            file.storedSize = 1;
            file.payloadKey = payloadKeys[i];
            manifest.entries.push_back(file);
        }
        BackupEngineControllerTestAccess::writeCachedManifest(writer, encodeManifestForStorage(manifest),
                                                              key);
        controller.reset();
    }

    // Runs the pass on the current controller and blocks until it ends, so launch() must come
    // first. The gate check runs for every test, also for passes that stop early or meet a
    // failure.
    void reconcile()
    {
        test::runSync(BackupEngineControllerTestAccess::reconcileInterruptedStorageAfterLaunch(*controller));
        EXPECT_EQ(gate->state().activeKind, TessellariumOperationKind::idle) << "the pass always releases the gate";
    }
};

// Eight objects are stored. Two helpers go first; of the other six, the two orphans, partA and the
// abandoned piece make the 4 in the orphan message, and two stay. payload_zira stays because it is
// referenced, the legacy file because its name is not recognized, and only the latter counts as
// preserved.
TEST_F(StartupReconciliation, AnEmptyEngineLosesHelpersOrphansAndItsMultipartBuildButKeepsWhatOthersReference)
{
    for (const auto* key : {"payload_orphan1", "payload_orphan2", "payload_zira", "legacy/unknown.bin",
                            "__tessellarium_internal/flush_1", "__tessellarium_internal/staging_manifest_2",
                            "payload_partA", "payload_abandoned"})
        put(key);
    seedMultipartJournal({build("/home/u/big.bin", {"payload_partA", "payload_partB"})}, {"payload_abandoned"});
    startup->warpKeys = {"payload_zira"};
    // The scripted figure is not measured from the objects above; it only has to be non-zero for
    // the daemon to show stored data.
    startup->figures.backupBucketPayloadBytesUsed = 5;

    auto& engine = launch();
    // Shows that this launch read the seeded journal, so the empty list checked later is the work
    // of the pass.
    ASSERT_EQ(BackupEngineControllerTestAccess::multipartBuilds(engine).size(), 1u);
    reconcile();

    EXPECT_EQ(sorted(listing()), (std::vector<std::string>{"legacy/unknown.bin", "payload_zira"}));
    EXPECT_FALSE(fs::exists(engineFile("MultipartBuildState.json")));
    EXPECT_TRUE(BackupEngineControllerTestAccess::multipartBuilds(engine).empty());
    EXPECT_EQ(startup->cleanedBuilds, (std::vector<std::string>{"/home/u/big.bin"}));
    // Both parts wait for the deferred deletion on disk, the stored one and the one never stored, and so
    // does the upload piece of a build dropped earlier that the journal still carried.
    const auto deferred = decodeBackupEnginePendingDiscardKeysJournal(
        readWholeFileBytes(engineFile(BackupEnginePendingDiscardKeysJournal::kFileName)));
    // partA is listed although its object is already gone: the queue is filled without regard to
    // what the bucket holds. The clock stands still, so the deferred job has not emptied it yet.
    EXPECT_EQ(deferred.payloadKeys, (std::set<std::string>{"payload_abandoned", "payload_partA", "payload_partB"}));
    EXPECT_TRUE(BackupEngineControllerTestAccess::multipartBuilds(engine).abandonedPartKeys().empty());
    EXPECT_EQ(logged("Removed 2 stale internal renterd publication helper object(s)."), 1);
    EXPECT_EQ(logged("Discarded 1 interrupted multipart build(s) because no pending snapshot journal was available "
                     "to resume them safely after relaunch."),
              1);
    EXPECT_EQ(logged("Removed 4 orphaned backup object(s) and renterd-local residue on startup because no manifest, "
                     "pending snapshot, or multipart build remained."),
              1);
    EXPECT_EQ(logged("Preserved 1 unrecognized Ziz3 Oreve object(s) during startup cleanup for old/new-version "
                     "compatibility."),
              1);
    // The orphan cleanup keeps the daemon's metadata of exactly what it kept.
    ASSERT_FALSE(startup->metadataCleanups.empty());
    // The pass may clean metadata more than once with different lists, so it is enough that one
    // call kept exactly these two keys.
    EXPECT_TRUE(std::find(startup->metadataCleanups.begin(), startup->metadataCleanups.end(),
                          std::vector<std::string>{"legacy/unknown.bin", "payload_zira"}) !=
                startup->metadataCleanups.end());
    EXPECT_EQ(startup->inventoryAttempts, 1);
}

TEST_F(StartupReconciliation, TheDaemonFiguresReadTheStoredBytesAndTheRunsReadiness)
{
    struct Case {
        const char* name;
        bool running, answering, synced;
        std::uint64_t payload, manifest, buffered;
        bool ready, showsData;
    };
    // Readiness needs all three flags and ignores the byte counts; showing data needs one non-zero
    // count and ignores the flags. So a stopped daemon with 5 payload bytes is not ready but still
    // shows data, and a ready one with three zeros shows none.
    const Case cases[] = {
        {"stored payloads only", true, true, true, 5, 0, 0, true, true},
        {"stored manifests only", true, true, true, 0, 7, 0, true, true},
        {"buffered bytes only", true, true, true, 0, 0, 1, true, true},
        {"an empty bucket", true, true, true, 0, 0, 0, true, false},
        {"not running", false, true, true, 5, 0, 0, false, true},
        {"not answering", true, false, true, 0, 0, 0, false, false},
        {"still syncing", true, true, false, 0, 0, 0, false, false},
    };
    for (const auto& c : cases) {
        auto live = service->liveState.get();
        live.isProcessRunning = c.running;
        live.isApiResponsive = c.answering;
        live.isConsensusSynced = c.synced;
        live.backupBucketPayloadBytesUsed = c.payload;
        live.backupBucketManifestBytesUsed = c.manifest;
        // The state carries over from case to case, so each varied field is written every time.
        // Without this line, the 1 from the third case would make the empty bucket show data.
        live.backupBucketBufferedPackedBytesUsed = c.buffered;
        service->liveState.set(live);
        // Calls the base version by name, since the override would return the scripted figures.
        const auto figures = startup->RenterdStartupEnvironment::daemonFigures();
        EXPECT_EQ(figures.isUploadReady, c.ready) << c.name;
        EXPECT_EQ(figures.showsBackupBucketData(), c.showsData) << c.name;
        // One rule for the runs and the start-up work.
        EXPECT_EQ(figures.isUploadReady, live.acceptsBackupStorageWork()) << c.name;
    }
}

// Two one-byte payloads match the 2 bytes published. No journal, manifest or other reference names
// them, so both are orphans, and the byte count alone must be enough to start the cleanup.
TEST_F(StartupReconciliation, AFirstBackupWhosePayloadsReachedTheHostsLosesThemAtTheNextLaunch)
{
    put("payload_flushed1");
    put("payload_flushed2");
    // The daemon no longer buffers anything: only the stored bytes show the interrupted backup.
    publishTakingDaemon(2, 0);

    launch();
    reconcile();

    EXPECT_TRUE(listing().empty());
    EXPECT_EQ(
        logged(
            "Removed 2 orphaned backup object(s) and renterd-local residue on startup because no manifest, "
            "pending snapshot, or multipart build remained."),
        1);
    EXPECT_EQ(startup->inventoryAttempts, 1) << "the full pass ran under the gate";
}

// The published daemon is ready but holds no bytes, so the only trouble is the metadata cleanup
// that throws. The log must name that error and must not put it down to a daemon that was not
// ready.
TEST_F(StartupReconciliation, AFailedMultipartMetadataCleanupOfATakingDaemonIsAFailureNotASkip)
{
    seedMultipartJournal({build("/home/u/big.bin", {"payload_partA"})});
    publishTakingDaemon(0, 0);
    startup->metadataCleanupFailure = "disk I/O error";

    launch();
    reconcile();

    // The error does not keep the build itself from being handed to its cleanup.
    EXPECT_EQ(startup->cleanedBuilds, (std::vector<std::string>{"/home/u/big.bin"}));
    EXPECT_EQ(logged("Recovered multipart-build cleanup failed: disk I/O error"), 1);
    EXPECT_EQ(logged("Skipped recovered multipart-build cleanup because renterd was not ready."), 0);
}

// Helpers need no proof of ownership and go even while the recovery protection refuses to answer.
// An orphan could belong to a recovery bundle, so it stays until a later pass gets an answer.
TEST_F(StartupReconciliation, AnUnprovableRecoveryProtectionDeletesNothingButTheHelpers)
{
    for (const auto* key : {"payload_orphan1", "__tessellarium_internal/flush_1"})
        put(key);
    startup->figures.backupBucketPayloadBytesUsed = 5;
    startup->recoveryRefusal = "Newer recovery generation 7 is still awaiting confirmation; destructive cleanup will retry after confirmation.";
    launch();
    reconcile();
    EXPECT_EQ(listing(), (std::vector<std::string>{"payload_orphan1"}));
    EXPECT_EQ(logged("Deferred startup orphan cleanup until a background recovery checkpoint confirms. No customer "
                     "operation was blocked and no user data was changed."),
              1);
}

// The same gap, one of two payloads absent, is read in two ways. Without a provisional manifest
// the upload was simply not finished, so the queue continues; with one, a manifest already relies
// on the missing payload, so a fault is recorded and no continuation is planned.
TEST_F(StartupReconciliation, MissingPayloadsAreAQueueToContinueOrAnIntegrityFaultBehindAProvisionalManifest)
{
    struct Case {
        std::optional<std::string> provisional;
        bool faultRecorded;
    };
    for (const auto& c : {Case{std::nullopt, false}, Case{"manifest_20260101000000_A.json.lzfse", true}}) {
        SCOPED_TRACE(c.provisional.value_or("no provisional manifest"));
        // The old controller has to go before its folder is deleted, so that it cannot write into
        // the folder the next round starts from.
        controller.reset();
        // The environment outlives the launches, so the second round would otherwise count the
        // first round's flush as well.
        startup->slabFlushes = 0;
        fs::remove_all(home.path() / "Tessellarium" / "BackupEngine");
        put("payload_present");
        put("__tessellarium_internal/staging_manifest_x");
        if (c.provisional)
            put(*c.provisional);
        seedPendingSnapshot({"payload_present", "payload_missing"}, c.provisional);
        auto& engine = launch();
        ASSERT_TRUE(engine.pendingSnapshot().state());
        // Uses the same path as the root of the seeded snapshot, so the pending state belongs to a
        // folder that is still configured.
        engine.publishSourceFolders(
            {BackupEngineSourceFolder{UUID::random(), (home.path() / "source").string()}});
        reconcile();

        // Nothing the pending snapshot names is deleted; only the staging helper goes.
        auto expected = std::vector<std::string>{"payload_present"};
        if (c.provisional)
            expected.push_back(*c.provisional);
        EXPECT_EQ(sorted(listing()), sorted(expected));
        EXPECT_TRUE(fs::exists(engineFile("PendingSnapshotState.json")));
        EXPECT_TRUE(engine.pendingSnapshot().state());
        EXPECT_EQ(BackupEngineControllerTestAccess::persistedStateSafetyFaults(engine).contains(
                      BackupEnginePersistedStateSafetyFaultKind::pendingPayloadIntegrity),
                  c.faultRecorded);
        // Exactly one of the two outcomes may hold: a recorded fault excludes the automatic
        // continuation.
        EXPECT_EQ(engine.runScheduling().hasRecoveredDeferredQueueContinuation(), !c.faultRecorded);
        EXPECT_EQ(startup->slabFlushes, 1) << "the pending snapshot's completed slabs are flushed";
        if (c.faultRecorded) {
            const auto fault = BackupEngineControllerTestAccess::persistedStateSafetyFaults(engine).at(
                BackupEnginePersistedStateSafetyFaultKind::pendingPayloadIntegrity);
            EXPECT_NE(fault.find("(" + *c.provisional + ") but 1 referenced payload(s) are missing."),
                      std::string::npos);
        } else {
            EXPECT_EQ(logged("Recovered an incomplete Backup queue with 1 payload(s) still to upload. Tessellarium "
                             "will rescan and continue automatically."),
                      1);
            EXPECT_TRUE(engine.liveState().get().isAutomaticBackupRetryPending);
        }
        // A second launch finds the same state and changes nothing remote.
        launch();
        reconcile();
        EXPECT_EQ(sorted(listing()), sorted(expected));
        // Removing the engine folder does not touch the daemon, which serves both rounds, so the
        // bucket is emptied by hand. The loop runs over a copy of the listing, so deleting inside
        // it is fine.
        for (const auto& key : listing())
            (void)test::runSync(startup->deleteBackupObject(key, {}));
    }
}

// The snapshot holds only its root directory in both rounds. It is kept while the daemon reports
// one byte and removed once it reports none, since one byte could still be data of the interrupted
// backup.
TEST_F(StartupReconciliation, AStaleEmptyPendingSnapshotGoesOnlyWhileTheDaemonHoldsNothing)
{
    for (const bool buffered : {true, false}) {
        SCOPED_TRACE(buffered ? "daemon buffers data" : "daemon holds nothing");
        controller.reset();
        seedPendingSnapshot({}, std::nullopt);
        startup->scriptedUsage = BackupEngineBucketUsage{buffered ? 1u : 0u, 0, false, false};
        auto& engine = launch();
        ASSERT_TRUE(engine.pendingSnapshot().state());
        reconcile();
        EXPECT_EQ(engine.pendingSnapshot().state().has_value(), buffered);
        EXPECT_EQ(fs::exists(engineFile("PendingSnapshotState.json")), buffered);
    }
    // Counted over both rounds, so the single line also shows that the first round removed
    // nothing.
    EXPECT_EQ(logged("Removed a stale empty pending snapshot because only the configured source-root directories "
                     "remained and renterd had no buffered or remote backup data."),
              1);
    // The controller is the one launched in the second round, after its snapshot was removed.
    EXPECT_EQ(controller->liveState().get().activityDescription, "No payload data detected yet.");
}

TEST_F(StartupReconciliation, AOneByteSlabBufferOfAnEmptyBucketWithoutManifestsIsWiped)
{
    // One byte sits in the daemon's slab buffer while the bucket lists nothing.
    put("payload_tiny", "z");
    (void)test::runSync(startup->deleteBackupObject("payload_tiny", {}));
    ASSERT_TRUE(listing().empty());
    const auto usage = test::runSync(startup->backupBucketUsage({}));
    ASSERT_TRUE(usage);
    // Guards the setup: deleting the object emptied the listing but left its one byte in the slab
    // buffer. If the daemon dropped that byte too, the test would prove nothing.
    ASSERT_EQ(usage->slabBufferBytes, 1u);
    // The pass reads the scripted figures here, so the byte measured above has to be entered by
    // hand.
    startup->figures.backupBucketBufferedPackedBytesUsed = 1;

    launch();
    reconcile();
    ASSERT_FALSE(startup->metadataCleanups.empty());
    for (const auto& kept : startup->metadataCleanups)
        EXPECT_TRUE(kept.empty()) << "an empty bucket keeps no object's metadata";
    // This line may appear more than once in a pass, while the summary below must appear exactly
    // once.
    EXPECT_GE(logged("Removed stale local renterd slab residue after confirming the Tessellarium bucket was empty."), 1);
    EXPECT_EQ(logged("Removed orphaned renterd-local backup residue on startup because no manifest, pending snapshot, "
                     "or multipart build remained."),
              1);
}

TEST_F(StartupReconciliation, DeferredPayloadDeletionsSurviveARelaunchAndSpareEveryReferencedPayload)
{
    for (const auto* key : {"payload_kept_by_snapshot", "payload_detached", "payload_zira"})
        put(key);
    // The cached copy is what names the payload. The object stored under the same key has only a
    // one-byte body and serves to make the manifest appear in the bucket.
    seedCachedManifest("manifest_20260101000000_A.json.lzfse", {"payload_kept_by_snapshot"});
    put("manifest_20260101000000_A.json.lzfse");
    seedMultipartJournal({build("/home/u/big.bin", {"payload_kept_by_snapshot", "payload_detached"}),
                          build("/home/u/other.bin", {"payload_zira"})});
    startup->warpKeys = {"payload_zira"};
    startup->recoveryRefusal = "Newer recovery generation 7 is still awaiting confirmation; destructive cleanup will retry after confirmation.";

    auto& first = launch();
    reconcile();
    EXPECT_TRUE(BackupEngineControllerTestAccess::multipartBuilds(first).empty());
    // Recovery ownership cannot be proved yet: nothing is deleted and the keys stay queued.
    test::runSync(BackupEngineControllerTestAccess::runPendingSnapshotDiscardCleanup(first));
    // All three part keys are queued, also the two that are still referenced; the references are
    // checked when the deletion runs. The listing has 4 objects: three payloads and the manifest.
    EXPECT_EQ(BackupEngineControllerTestAccess::deferredDiscardKeys(first).keys().size(), 3u);
    EXPECT_EQ(listing().size(), 4u);

    // A relaunch still knows them; once protection is proved, only the unreferenced one goes.
    startup->recoveryRefusal.reset();
    // No second pass runs here, so the keys can only come from the journal on disk. The reference
    // first is no longer valid after this call.
    auto& second = launch();
    EXPECT_EQ(BackupEngineControllerTestAccess::deferredDiscardKeys(second).keys(),
              (std::set<std::string>{"payload_detached", "payload_kept_by_snapshot", "payload_zira"}));
    test::runSync(BackupEngineControllerTestAccess::runPendingSnapshotDiscardCleanup(second));
    EXPECT_EQ(sorted(listing()), (std::vector<std::string>{"manifest_20260101000000_A.json.lzfse",
                                                           "payload_kept_by_snapshot", "payload_zira"}));
    // Referenced keys leave the queue as well, without being deleted. With nothing left, the
    // journal file is removed too.
    EXPECT_TRUE(BackupEngineControllerTestAccess::deferredDiscardKeys(second).keys().empty());
    EXPECT_FALSE(fs::exists(engineFile(BackupEnginePendingDiscardKeysJournal::kFileName)));
    EXPECT_EQ(logged("Deleted 1 superseded pending payload object(s) that were no longer referenced."), 1);
}

// Without consensus the pass stops before its first change: even the helper object stays, although
// it is removed in the test where only the recovery protection refuses.
TEST_F(StartupReconciliation, AnUnsyncedDaemonDefersWithOneLineAndNeverTakesTheGate)
{
    put("__tessellarium_internal/flush_1");
    seedMultipartJournal({build("/home/u/big.bin", {"payload_partA"})});
    startup->figures.isConsensusSynced = false;
    auto& engine = launch();
    int gateChanges = 0;
    // The returned subscription is kept in a local so that it lasts through the pass.
    auto subscription = gate->subscribe([&](const TessellariumOperationGateState&) { ++gateChanges; });
    // Set back after subscribing, so a notification delivered during the subscription itself does
    // not count against the pass.
    gateChanges = 0;
    reconcile();
    EXPECT_EQ(gateChanges, 0);
    EXPECT_EQ(logged("Deferred startup backup reconciliation until Ziz3 Oreve consensus and wallet replay are ready."),
              1);
    EXPECT_EQ(listing().size(), 1u);
    // The build stays loaded, so a later pass can still deal with it once the daemon is ready.
    EXPECT_EQ(BackupEngineControllerTestAccess::multipartBuilds(engine).size(), 1u);
}

} // namespace
} // namespace tess
