// A snapshot publication killed (SIGKILL) at an exact step, then the next launch over the same state
// folder and the same local daemon: its start-up reconciliation and the pending snapshot's publication
// finish or undo what the killed process left, so that exactly one manifest of the pending snapshot
// ends under its final key, the journals and the manifest cache agree with the bucket, and no staging
// object or marker is left behind.

#include "core/BackupEngineError.h"
#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumMaintenanceCoordinator.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/TessellariumRuntimeCoordinationSnapshot.h"
#include "engine/cache/BackupEngineManifestCache.h"
#include "engine/controller/BackupEngineController.h"
#include "engine/controller/BackupEngineControllerManifestPublication.h"
#include "engine/controller/BackupEngineControllerPartNeeds.h"
#include "engine/journals/BackupEnginePendingSnapshotState.h"
#include "engine/journals/BackupEngineRunJournalState.h"
#include "engine/payload/TessellariumPayloadStorageCodec.h"
#include "engine/restore/RestoreIntegrityChecks.h"
#include "engine/runs/RenterdBackupEngineRunsEnvironment.h"
#include "engine/scan/BackupEngineSourceScan.h"
#include "engine/startup/BackupEngineStartupEnvironment.h"
#include "platform/base/AtomicFile.h"
#include "platform/compression/CompressionStream.h"
#include "renterd/RenterdService.h"
#include "renterd/client/RenterdRoutes.h"
#include "renterd/objects/RenterdObjectTransfer.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"
#include "tests/engine-e2e/DaemonEngineFixtures.h"
#include "tests/support/BackupEngineControllerTestAccess.h"
#include "tests/support/FileContents.h"
#include "tests/support/LocalDaemonProcess.h"
#include "tests/support/MemorySettings.h"
#include "tests/support/PacedVirtualTime.h"
#include "tests/support/RunSync.h"
#include "tests/support/SelfChildProcess.h"
#include "tests/support/SourceEntries.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace tess {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHaltedLine = "PUBLICATION-HALTED";
constexpr int kCheckpointGeneration = 7;

// Where the killed process stops: right after the step has reached the daemon or the disk.
enum class PublicationHalt { afterStagingUpload, afterMarker, afterRename, afterCacheWrite };

std::optional<PublicationHalt> publicationHaltNamed(const std::string& name)
{
    if (name == "staging")
        return PublicationHalt::afterStagingUpload;
    if (name == "marker")
        return PublicationHalt::afterMarker;
    if (name == "rename")
        return PublicationHalt::afterRename;
    if (name == "cache")
        return PublicationHalt::afterCacheWrite;
    return std::nullopt;
}

// Tells the parent and waits for its SIGKILL: nothing after the step runs.
[[noreturn]] void haltPublicationForKill()
{
    std::fputs(kHaltedLine, stdout);
    std::fputs("\n", stdout);
    std::fflush(stdout);
    for (;;)
        ::pause();
}

// The program's publication over the controller and the daemon, halted after one step.
class HaltingManifestPublication final : public BackupEngineControllerManifestPublication {
public:
    HaltingManifestPublication(RenterdService& service, BackupEngineController& controller,
                               PublicationHalt halt)
        : BackupEngineControllerManifestPublication(
              service, controller, [&controller] { return snapshotRestoreNeeds(controller); }),
          halt_(halt)
    {
    }

    QCoro::Task<void> uploadBackupObject(std::string bytes, std::string key, RenterdUploadRedundancySettings redundancy,
                                         std::stop_token token) override
    {
        const bool staging = key.starts_with(kStagingManifestKeyPrefix);
        auto upload = BackupEngineControllerManifestPublication::uploadBackupObject(std::move(bytes), std::move(key),
                                                                                    redundancy, token);
        co_await std::move(upload);
        if (staging && halt_ == PublicationHalt::afterStagingUpload)
            haltPublicationForKill();
    }

    void recordProvisionalManifestKey(const std::optional<std::string>& finalKey) override
    {
        BackupEngineControllerManifestPublication::recordProvisionalManifestKey(finalKey);
        if (finalKey && halt_ == PublicationHalt::afterMarker)
            haltPublicationForKill();
    }

    QCoro::Task<void> renameBackupObject(std::string from, std::string to, std::stop_token token) override
    {
        auto rename = BackupEngineControllerManifestPublication::renameBackupObject(std::move(from), std::move(to), token);
        co_await std::move(rename);
        if (halt_ == PublicationHalt::afterRename)
            haltPublicationForKill();
    }

    void writeCachedManifest(const std::string& key, const std::string& bytes) override
    {
        BackupEngineControllerManifestPublication::writeCachedManifest(key, bytes);
        if (halt_ == PublicationHalt::afterCacheWrite)
            haltPublicationForKill();
    }

private:
    PublicationHalt halt_;
};

// The program's runs environment over the test's daemon with a gate of its own; the daemon is marked
// live by the test, and the seed-recovery checkpoint and its preflight are scripted: these tests are
// about the manifest's publication around them, in a child process that is killed mid-way.
struct InterruptedPublicationRuns final : test::ProgramCheckpointRuns {
    using ProgramCheckpointRuns::ProgramCheckpointRuns;
    std::optional<PublicationHalt> halt;
    // The engine a halted publication works for.
    BackupEngineController* controller = nullptr;
    std::vector<std::string> checkpointedKeys;

    QCoro::Task<void> exportRecoveryObjectMetadata(std::string, std::stop_token) override { co_return; }

    QCoro::Task<std::int64_t> createRecoveryCheckpoint(std::string key, BackupEngineSnapshotManifest,
                                                       RenterdUploadRedundancySettings, std::stop_token,
                                                       std::shared_ptr<TessellariumRecoveryKeptObjectRecords>,
                                                       std::function<void()>) override
    {
        checkpointedKeys.push_back(std::move(key));
        co_return kCheckpointGeneration;
    }
    std::unique_ptr<BackupEngineProvisionalResumeEnvironment> makeManifestPublicationEnvironment() override
    {
        if (!halt)
            return RenterdBackupEngineRunsEnvironment::makeManifestPublicationEnvironment();
        return std::make_unique<HaltingManifestPublication>(service_, *controller, *halt);
    }
};

// The daemon half of start-up reconciliation is the program's; what other subsystems (Zira, the
// recovery bundle, the daemon-database edit) would answer is scripted.
struct InterruptedPublicationStartup final : RenterdStartupEnvironment {
    using RenterdStartupEnvironment::RenterdStartupEnvironment;
    std::vector<std::vector<std::string>> metadataCleanups;

    bool mayRefreshLiveState() override { return false; }
    void requireReconciledWarpState(const std::string&) override {}
    std::set<std::string> warpReferencedBackupPayloadKeys() override { return {}; }
    QCoro::Task<std::set<std::string>> authenticateRecoveryProtectionForCleanup(std::stop_token) override { co_return {}; }
    QCoro::Task<std::vector<std::string>> listRecoveryBundleKeys(std::stop_token) override { co_return {}; }
    std::set<std::string> compactionProtectedObjectKeys() override { return {}; }
    QCoro::Task<bool> refreshRecoveryBundleInventory(bool, bool, std::stop_token) override { co_return true; }
    QCoro::Task<void> cleanLocalObjectMetadata(std::vector<std::string> kept, std::string, std::string,
                                               std::stop_token) override
    {
        metadataCleanups.push_back(std::move(kept));
        co_return;
    }
    QCoro::Task<void> flushCompletedPackedSlabs(std::string, std::string, bool, double, std::stop_token) override
    {
        co_return;
    }
};

// What one process of the program holds: its daemon service (which finds the daemon through the launch
// configuration saved under the home folder), its operation gate and its engine over the state folder.
struct PublicationProcess {
    fs::path home;
    test::MemorySettings serviceSettings;
    test::MemorySettings engineSettings;
    std::unique_ptr<RenterdService> service;
    std::unique_ptr<TessellariumOwnerMutationFreezeGate> freeze;
    std::unique_ptr<TessellariumIdleMemoryReliefCoordinator> relief;
    std::unique_ptr<TessellariumOperationGate> gate;
    TessellariumMaintenanceCoordinator coordinator;
    std::shared_ptr<InterruptedPublicationRuns> runs;
    std::shared_ptr<InterruptedPublicationStartup> startup;
    std::unique_ptr<BackupEngineController> engine;

    explicit PublicationProcess(fs::path folder) : home(std::move(folder))
    {
        service = test::makeLocalDaemonService(serviceSettings, home);
        freeze = std::make_unique<TessellariumOwnerMutationFreezeGate>(home / "no-marker");
        relief = std::make_unique<TessellariumIdleMemoryReliefCoordinator>([] {});
        gate = test::makeOpenOperationGate(engineSettings, *freeze, *relief, home / "runtime");
    }

    ~PublicationProcess()
    {
        engine.reset();
        runs.reset();
        coordinator.cancelAll();
        gate.reset();
    }

    // The engine's launch: it loads the journals the state folder holds.
    BackupEngineController& launch(std::optional<PublicationHalt> halt)
    {
        service->updateLiveState([](RenterdLiveState& s) {
            s.isProcessRunning = s.isApiResponsive = s.isConsensusSynced = true;
        });
        auto environment = std::make_shared<test::ProgramFolderEnvironment>();
        environment->program = home / "Tessellarium";
        fs::create_directories(environment->program);
        engine = std::make_unique<BackupEngineController>(engineSettings, environment, *freeze, coordinator, true);
        runs = std::make_shared<InterruptedPublicationRuns>(*service, renterdRunsEnvironmentNeeds(*engine));
        runs->gate = gate.get();
        runs->reconciledWarpStateCheck = [](const std::string&) {};
        runs->halt = halt;
        runs->controller = engine.get();
        engine->setRunsEnvironment(runs);
        startup = std::make_shared<InterruptedPublicationStartup>(*service, *freeze);
        engine->setStartupEnvironment(startup);
        engine->runScheduling().setSuspendedForTests(false);
        return *engine;
    }
};

// The body of the child process of the tests below: the program publishing the pending snapshot that
// the parent left in the state folder, halted after the step the parent names, where it is killed. It
// does nothing when run on its own.
struct InterruptedPublicationChild : ::testing::Test {};

TEST_F(InterruptedPublicationChild, PublishesUntilKilled)
{
    const char* homeText = std::getenv("TESS_PUBLICATION_CHILD_HOME");
    const char* haltText = std::getenv("TESS_PUBLICATION_CHILD_HALT");
    if (!homeText || !haltText)
        GTEST_SKIP() << "runs only as the child process of an interrupted publication test";
    const auto halt = publicationHaltNamed(haltText);
    ASSERT_TRUE(halt) << haltText;
    test::PacedVirtualTime time;
    PublicationProcess process(homeText);
    auto& engine = process.launch(halt);
    ASSERT_TRUE(engine.pendingSnapshot().state());
    (void)test::runSync(BackupEngineControllerTestAccess::publishPendingSnapshot(
        engine, BackupEngineSnapshotPublicationReason::manualForced));
    ADD_FAILURE() << "the publication finished before the test killed it";
}

struct KilledPublicationCase {
    const char* name;
    const char* halt;
    // What the killed process left: the marker in the pending journal, the staging and final objects.
    bool markerLeft;
    bool stagingLeft;
    bool finalLeft;
    // The pending journal is changed before the next launch, so that it no longer matches the
    // provisional manifest.
    bool journalChanged;
    // The snapshot ends under the provisional key (resumed) rather than under a new one.
    bool resumed;
    // What the next launch says it did.
    const char* logged;
};

void PrintTo(const KilledPublicationCase& c, std::ostream* out)
{
    *out << c.name;
}

struct KilledPublication : ::testing::TestWithParam<KilledPublicationCase> {
    test::TemporaryDirectory home;
    test::TessellariumHomeOverride homeOverride;
    std::optional<test::PacedVirtualTime> clock;
    std::unique_ptr<test::LocalDaemonProcess> daemon;
    std::optional<PublicationProcess> process;
    fs::path source;

    void SetUp() override
    {
        // The child process finds the same launch configuration and password through it.
        homeOverride.apply(home.path());
        clock.emplace();
        process.emplace(home.path());
        auto daemonSettings = test::LocalDaemonProcess::Settings::in(home.path() / "daemon");
        daemonSettings.executable = TESS_LOCAL_DAEMON_EXECUTABLE;
        daemon = test::startDaemonForService(*process->service, daemonSettings);
        source = home.path() / "source";
        fs::create_directories(source);
    }

    void TearDown() override
    {
        process.reset();
        (void)test::runSync(TessellariumActivityLogStore::shared().exportRecentText());
        daemon.reset();
        clock.reset();
        homeOverride.restore();
    }

    // A new process over what the last one left on disk and in the daemon.
    BackupEngineController& relaunch()
    {
        process.reset();
        process.emplace(home.path());
        return process->launch(std::nullopt);
    }

    fs::path engineFile(const std::string& name) const { return home.path() / "Tessellarium" / "BackupEngine" / name; }

    // The source folder and one file whose payload is on the daemon, saved as the pending snapshot.
    BackupEnginePendingSnapshotState savePendingSnapshotOfSource(BackupEngineController& engine)
    {
        std::string text;
        for (int line = 0; text.size() < 90'000; ++line)
            text += "line " + std::to_string(line) + " of the notes\n";
        test::writeFileBytes(source / "notes.txt", text);
        BackupEnginePendingSnapshotState pending;
        pending.capturedAt = pending.firstPendingChangeAt = pending.lastScanFinishedAt = tess::now();
        pending.sourceRoots = {source.string()};
        auto folder = test::sourceEntryOf(source);
        auto file = test::sourceEntryOf(source / "notes.txt");
        const std::string stored = test::preparePayloadOf(*file, source / "notes.txt");
        file->payloadKey = test::newPayloadKey();
        test::runSync(process->service->objectTransfer().uploadBackupObject(stored, *file->payloadKey, {2, 3}));
        pending.entries = {*folder, *file};
        pending.pendingPayloadKeys = {*file->payloadKey};
        pending.capturedRedundancySettings = {2, 3};
        engine.pendingSnapshot().save(pending);
        engine.pendingSnapshot().hold(pending);
        return pending;
    }

    std::vector<std::string> bucketKeys() { return test::bucketKeys(*daemon); }

    std::vector<std::string> manifestKeysInBucket()
    {
        std::vector<std::string> keys;
        for (const auto& key : bucketKeys())
            if (key.starts_with("manifest_"))
                keys.push_back(key);
        return keys;
    }

    std::optional<std::string> storedBytes(const std::string& key)
    {
        auto answer = daemon->get("/api/worker/object" + renterdObjectKeyPath("/" + key) + "?bucket=tessellarium");
        if (!answer || answer->status != 200)
            return std::nullopt;
        return answer->body;
    }

    // Starts this test binary as the child, waits for it to report the halt and kills it there.
    void publishInAChildUntilKilled(const std::string& halt)
    {
        test::SelfChildProcess child({"InterruptedPublicationChild.PublishesUntilKilled",
                                      {"TESS_PUBLICATION_CHILD_HOME=" + home.path().string(),
                                       "TESS_PUBLICATION_CHILD_HALT=" + halt}});
        ASSERT_EQ(child.pipeError(), 0);
        ASSERT_EQ(child.spawnError(), 0);
        const bool halted = child.readUntil(kHaltedLine);
        const int status = child.killAndWait();
        ASSERT_TRUE(halted) << child.output();
        ASSERT_TRUE(WIFSIGNALED(status));
        ASSERT_EQ(WTERMSIG(status), SIGKILL);
    }

    static bool logged(const std::string& text)
    {
        for (const auto& entry : TessellariumActivityLogStore::shared().entries())
            if (entry.message.find(text) != std::string::npos)
                return true;
        return false;
    }
};

TEST_P(KilledPublication, TheNextLaunchEndsWithExactlyOneManifestOfThePendingSnapshot)
{
    const auto& c = GetParam();
    auto pending = savePendingSnapshotOfSource(process->launch(std::nullopt));
    const std::string payloadKey = pending.pendingPayloadKeys.front();
    process.reset();

    publishInAChildUntilKilled(c.halt);

    // What the killed process left, exactly at its step.
    const auto journal = decodeBackupEnginePendingSnapshotState(readWholeFileBytes(engineFile("PendingSnapshotState.json")));
    EXPECT_EQ(journal.provisionalManifestKey.has_value(), c.markerLeft);
    std::vector<std::string> stagingKeys;
    for (const auto& key : bucketKeys())
        if (key.starts_with(kStagingManifestKeyPrefix))
            stagingKeys.push_back(key);
    ASSERT_EQ(stagingKeys.size(), c.stagingLeft ? 1u : 0u);
    ASSERT_EQ(manifestKeysInBucket().size(), c.finalLeft ? 1u : 0u);
    if (c.markerLeft && c.stagingLeft) {
        EXPECT_EQ(stagingKeys.front(), stagingManifestKey(*journal.provisionalManifestKey));
    }
    if (c.finalLeft) {
        EXPECT_EQ(manifestKeysInBucket().front(), journal.provisionalManifestKey);
    }
    std::optional<std::string> provisionalBytes;
    if (c.finalLeft)
        provisionalBytes = storedBytes(*journal.provisionalManifestKey);

    auto* engine = &relaunch();
    ASSERT_TRUE(engine->pendingSnapshot().state());
    EXPECT_EQ(engine->pendingSnapshot().state()->provisionalManifestKey, journal.provisionalManifestKey);
    if (c.journalChanged) {
        // The folder's mode as a later scan saw it: the pending snapshot is no longer the one published.
        auto changed = *engine->pendingSnapshot().state();
        changed.entries.front().posixPermissions ^= 0070;
        engine->pendingSnapshot().save(changed);
        pending = changed;
        engine = &relaunch();
    }

    test::runSync(BackupEngineControllerTestAccess::reconcileInterruptedStorageAfterLaunch(*engine));
    const auto summary = test::runSync(BackupEngineControllerTestAccess::publishPendingSnapshot(
        *engine, BackupEngineSnapshotPublicationReason::manualForced));

    // One manifest, under its final key; the payload kept; no staging or flush helper.
    const auto& key = summary.manifestKey;
    EXPECT_EQ(bucketKeys(), (std::vector<std::string>{key, payloadKey})) << c.name;
    if (c.resumed) {
        EXPECT_EQ(key, journal.provisionalManifestKey);
    } else if (journal.provisionalManifestKey) {
        EXPECT_NE(key, *journal.provisionalManifestKey);
    }
    EXPECT_TRUE(logged(c.logged)) << c.logged;

    // Its content is the pending snapshot's, entries in path order.
    const auto stored = storedBytes(key);
    ASSERT_TRUE(stored);
    const auto manifest = decodeBackupEngineSnapshotManifest(compression::decodeBuffer(
        std::vector<std::uint8_t>(stored->begin(), stored->end()), compression::CompressionAlgorithm::lzfse));
    EXPECT_EQ(manifest.sourceRoots, pending.sourceRoots);
    EXPECT_EQ(manifest.entries, pending.entries);
    EXPECT_EQ(process->runs->checkpointedKeys, std::vector<std::string>{key});

    // The journals on disk: no pending snapshot, the run finalized with that key.
    EXPECT_FALSE(engine->pendingSnapshot().state());
    EXPECT_FALSE(fs::exists(engineFile("PendingSnapshotState.json")));
    const auto run = decodeBackupEngineRunJournalState(readWholeFileBytes(engineFile("RunJournalState.json")));
    EXPECT_EQ(run.phase, BackupEngineRunJournalPhase::finalized);
    EXPECT_EQ(run.manifestKey, key);

    // The cache holds that manifest, byte for byte, and nothing else; so does the index.
    EXPECT_EQ(BackupEngineControllerTestAccess::cachedManifestFileURLs(*engine),
              std::vector<std::string>{key});
    EXPECT_EQ(readWholeFile(BackupEngineControllerTestAccess::manifestCacheDirectoryURL(*engine) / key),
              *stored);
    EXPECT_EQ(test::runSync(engine->loadLocalManifestIndex()), std::vector<std::string>{key});

    // A provisional manifest that no longer matched is kept once, beside its journal, for diagnosis.
    const auto diagnosis = engineFile("ProvisionalManifestDiagnosis");
    EXPECT_EQ(fs::exists(diagnosis), c.journalChanged);
    if (c.journalChanged) {
        const auto folder = diagnosis / *journal.provisionalManifestKey;
        EXPECT_EQ(readWholeFile(folder / *journal.provisionalManifestKey), provisionalBytes);
        const auto kept =
            decodeBackupEnginePendingSnapshotState(readWholeFileBytes(folder / "PendingSnapshotState.json"));
        EXPECT_EQ(kept.entries.front().posixPermissions, pending.entries.front().posixPermissions);
    }

    // A second launch finds nothing left to do and publishes nothing.
    engine = &relaunch();
    test::runSync(BackupEngineControllerTestAccess::reconcileInterruptedStorageAfterLaunch(*engine));
    EXPECT_FALSE(engine->pendingSnapshot().state());
    EXPECT_EQ(bucketKeys(), (std::vector<std::string>{key, payloadKey}));
}

INSTANTIATE_TEST_SUITE_P(
    Kills, KilledPublication,
    ::testing::Values(
        KilledPublicationCase{"afterStagingUpload", "staging", false, true, false, false, false,
                              "Removed 1 stale internal renterd publication helper object(s)."},
        KilledPublicationCase{"afterMarkerBeforeRename", "marker", true, true, false, false, false,
                              "Cleared an interrupted pre-rename manifest marker after confirming that no final "
                              "manifest was visible remotely."},
        KilledPublicationCase{"afterRename", "rename", true, false, true, false, true,
                              "Finalized resumed manifest "},
        // Verified and cached, but the checkpoint and the journals were not reached.
        KilledPublicationCase{"afterCacheWrite", "cache", true, false, true, false, true,
                              "Finalized resumed manifest "},
        KilledPublicationCase{"afterRenameWithAChangedJournal", "rename", true, false, true, true, false,
                              "did not exactly match its pending journal. Both were kept for diagnosis in "}),
    [](const ::testing::TestParamInfo<KilledPublicationCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace tess
