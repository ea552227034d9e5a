// Common Documents' background retention through the program's composition, on the virtual clock: the
// backups ask for the job, which waits for quiet and the gate and prunes by the user's preset; an
// unfinished deletion found by a status refresh is finished by it; a program killed (SIGKILL) again and
// again in a backup or a deletion loses no snapshot and leaves no orphan once relaunched; and a second
// installation of the same user finds the snapshots in the same synced folder and restores them.
#include "app/TessellariumAppComposition.h"
#include "app/setup/TessellariumConsumerSeedRecoveryCoordinator.h"
#include "app/setup/TessellariumGuidedSetupStore.h"
#include "common-documents/TessellariumCommonDocumentsBackupController.h"
#include "common-documents/TessellariumCommonDocumentsBackupFileIO.h"
#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumMaintenanceCoordinator.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/UUID.h"
#include "engine/controller/BackupEngineController.h"
#include "engine/retention/BackupEngineRetentionPolicy.h"
#include "platform/TimeSource.h"
#include "recovery-lab/TessellariumRecoveryLabController.h"
#include "renterd/RenterdService.h"
#include "renterd/seed/RenterdWalletSeedCustody.h"
#include "tests/support/FileContents.h"
#include "tests/support/KillPoint.h"
#include "tests/support/MemorySettings.h"
#include "tests/support/RunSync.h"
#include "tests/support/SelfChildProcess.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <random>

using namespace tess;
namespace fs = std::filesystem;

namespace {

using FileIO = TessellariumCommonDocumentsBackupFileIO;
using JobKind = TessellariumMaintenanceJobKind;

constexpr std::string_view kUserSeed =
    "legal winner thank year wave sausage worth useful legal winner thank yellow";
constexpr const char* kRetentionSuccess = "ZIRE background retention removed ";

// One launch of the program's Common Documents on one installation (its own data root and settings) of
// a user whose synced folder and documents are given: the engine over the program's environment, the
// controller as its source, and its background retention, all made by the program's composition.
struct CommonDocumentsLaunch {
    test::ScopedEnvironmentVariable home;
    test::MemorySettings engineSettings, documentSettings;
    TessellariumOwnerMutationFreezeGate freezeGate;
    TessellariumMaintenanceCoordinator coordinator;
    std::unique_ptr<BackupEngineController> engine;
    std::unique_ptr<TessellariumCommonDocumentsBackupController> documents;
    BackupEngineRetentionPolicy policy;

    using Seed = std::function<std::optional<std::string>()>;

    // `seed`: the installation's wallet seed in force; by default the user's. `sourceOn`: the user
    // switched the source on here.
    CommonDocumentsLaunch(const fs::path& dataRoot, const fs::path& synced, const fs::path& documentsFolder,
                          BackupEngineRetentionPolicy retention, Seed seed = {}, bool sourceOn = true)
        : home("TESSELLARIUM_HOME", dataRoot.c_str()), freezeGate(dataRoot / "no-marker"), policy(retention)
    {
        // The user chose the synced folder (and switched the source on).
        documentSettings.setValue(plist::Value(synced.string()),
                                  std::string(TessellariumCommonDocumentsBackupController::kSyncedFolderKey));
        if (sourceOn)
            documentSettings.setValue(
                plist::Value(true),
                std::string(TessellariumCommonDocumentsBackupController::kSourceEnabledKey));
        TessellariumCommonDocumentsBackupController::Needs needs;
        needs.settings = &documentSettings;
        needs.freezeGate = &freezeGate;
        needs.operationGate = &TessellariumOperationGate::shared();
        needs.storagePlaces = [](const std::optional<fs::path>& chosen) {
            return TessellariumCommonDocumentsStoragePlaces::forThisComputer(chosen);
        };
        needs.defaultSources = [documentsFolder] { return std::vector<fs::path>{documentsFolder}; };
        if (!seed)
            seed = [] { return std::optional<std::string>(std::string(kUserSeed)); };
        needs.seedPhrase = [seed] {
            if (auto phrase = seed())
                return *phrase;
            throw std::runtime_error("No wallet seed is stored on this installation.");
        };
        needs.retentionPolicy = [this] { return policy; };
        needs.log = [](TessellariumActivityLogEntryKind kind, const std::string& message) {
            TessellariumActivityLogStore::shared().append("Common Documents", kind, message);
        };
        documents = std::make_unique<TessellariumCommonDocumentsBackupController>(std::move(needs));
        engine = std::make_unique<BackupEngineController>(
            engineSettings,
            makeApplicationEngineEnvironment([this] { return documents->liveState.get().isSourceEnabled; }),
            freezeGate, coordinator, true);
        installCommonDocuments(*engine, *documents);
        installCommonDocumentsRetention(*documents, *engine, TessellariumOperationGate::shared(), coordinator,
                                        nullptr);
        // Automatic work as the program has it (built suspended, as every test engine is), and the
        // storage status the application controller refreshes once launching has finished.
        engine->runScheduling().setSuspendedForTests(false);
        documents->refreshStorageStatus();
    }

    ~CommonDocumentsLaunch()
    {
        engine->runScheduling().setSuspendedForTests(true);
        test::driveEventLoopUntil([this] { return !coordinator.isExecutingJob(); });
        coordinator.cancelAll();
        test::drainEventLoop();
        engine.reset();
        documents.reset();
        test::drainEventLoop();
    }

    std::optional<TessellariumMaintenanceJobSnapshot> pendingRetention() const
    {
        for (const auto& job : coordinator.pendingJobSnapshots())
            if (job.kind == JobKind::commonDocumentsRetention)
                return job;
        return std::nullopt;
    }

    // Moves the clock on in small steps, running what falls due, until no retention job is left.
    void runRetentionJobsOut(VirtualClock& clock)
    {
        for (int step = 0; step < 400 && (pendingRetention() || coordinator.isExecutingJob()); ++step) {
            clock.advance(std::chrono::seconds(1));
            test::driveEventLoopUntil([this] { return !coordinator.isExecutingJob(); });
        }
    }
};

BackupEngineRetentionPolicy keepEverything()
{
    BackupEngineRetentionPolicy policy;
    policy.minimumNewestSnapshotsToKeep = 100'000;
    return policy;
}

bool logged(const std::string& message)
{
    for (const auto& entry : TessellariumActivityLogStore::shared().entries())
        if (entry.source == "Common Documents" && entry.message == message)
            return true;
    return false;
}

int loggedStartingWith(const std::string& prefix)
{
    int count = 0;
    for (const auto& entry : TessellariumActivityLogStore::shared().entries())
        if (entry.source == "Common Documents" && entry.message.starts_with(prefix))
            ++count;
    return count;
}

// What a storage folder holds, read as a second program would: every restore point opened, every
// payload it names read and checked, and the items nothing names.
struct StoredState {
    std::map<std::string, TessellariumCommonDocumentsBackupManifest> manifests;
    std::vector<std::string> problems;
    std::vector<std::string> orphans;
};

StoredState storedState(const fs::path& root)
{
    StoredState state;
    std::set<std::string> named;
    std::vector<std::string> names;
    if (fs::exists(root))
        for (const auto& item : fs::directory_iterator(root))
            names.push_back(item.path().filename().string());
    for (const auto& name : names) {
        if (!FileIO::isCurrentManifestName(name))
            continue;
        try {
            auto manifest = FileIO::openManifest(test::readFileBytes(root / name), kUserSeed);
            for (const auto& entry : manifest.entries) {
                named.insert(entry.payloadKey);
                (void)FileIO::readPayload(root / entry.payloadKey, kUserSeed, entry.size, "check",
                                          entry.absolutePath);
            }
            state.manifests.emplace(manifest.snapshotID, std::move(manifest));
        } catch (const std::exception& error) {
            state.problems.push_back(name + ": " + error.what());
        }
    }
    for (const auto& name : names)
        if (!FileIO::isCurrentManifestName(name) && !named.contains(name))
            state.orphans.push_back(name);
    return state;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines)
        text += " " + line;
    return text;
}

// The test's user: a synced folder and a documents folder, and the program's first installation.
struct ProgramCommonDocumentsRetention : ::testing::Test {
    VirtualClock::Install clock{VirtualClock::Mode::manual};
    test::TemporaryDirectory root;
    fs::path synced = root.path() / "Syncthing";
    fs::path documentsFolder = root.path() / "Documents";
    std::optional<CommonDocumentsLaunch> launch;

    void SetUp() override
    {
        fs::create_directories(synced);
        for (int i = 0; i < 4; ++i)
            writeDocument(i, "first version");
        writeDocument(9, "a document no backup changes");
    }

    void TearDown() override
    {
        launch.reset();
        test::drainEventLoop();
    }

    fs::path storage() const { return synced / ".Tessellarium"; }

    void writeDocument(int number, const std::string& text)
    {
        test::writeFileBytes(documentsFolder / ("Note " + std::to_string(number) + ".txt"),
                             text + " of note " + std::to_string(number));
    }

    void start(BackupEngineRetentionPolicy policy, const fs::path& dataRoot)
    {
        launch.emplace(dataRoot, synced, documentsFolder, policy);
        test::drainEventLoop();
    }

    TessellariumCommonDocumentsBackupReport backUp()
    {
        clock->advance(std::chrono::seconds(1));
        return test::runSync(launch->documents->createSnapshot());
    }
};

TEST_F(ProgramCommonDocumentsRetention,
       BackupsAskForRetentionWhichWaitsForQuietAndTheGateThenPrunesByThePreset)
{
    start(presetPolicy(BackupEngineRetentionPolicyPreset::mirror), root.path() / "first");
    // Nothing is stored yet: the first refresh asks for nothing.
    EXPECT_FALSE(launch->pendingRetention());
    // Three snapshots of the same documents: under the mirror preset only the newest is needed.
    const auto firstAt = tess::now() + std::chrono::seconds(1);
    for (int i = 0; i < 3; ++i)
        ASSERT_FALSE(backUp().snapshotID.empty());
    test::drainEventLoop();
    ASSERT_EQ(storedState(storage()).manifests.size(), 3u);
    // The first backup's request stands: a job due no later is kept.
    auto job = launch->pendingRetention();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->notBefore, firstAt + std::chrono::seconds(30));

    // Another operation holds the gate when the job comes: it comes back 30 seconds later, silently.
    auto& gate = TessellariumOperationGate::shared();
    const auto held = test::runSync(gate.beginOperation(TessellariumOperationKind::dataDeletion, "Deleting"));
    clock->advance(job->notBefore - tess::now());
    test::driveEventLoopUntil([&] { return !launch->coordinator.isExecutingJob(); });
    job = launch->pendingRetention();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->notBefore, tess::now() + std::chrono::seconds(30));
    EXPECT_EQ(loggedStartingWith(kRetentionSuccess), 0);

    // The operation ends 20 seconds on; 10 seconds later the job finds 20 seconds of quiet still owed.
    clock->advance(std::chrono::seconds(20));
    gate.finish(held);
    clock->advance(std::chrono::seconds(10));
    test::driveEventLoopUntil([&] { return !launch->coordinator.isExecutingJob(); });
    job = launch->pendingRetention();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->notBefore, tess::now() + std::chrono::seconds(20));
    EXPECT_EQ(storedState(storage()).manifests.size(), 3u);

    // Then it prunes, under the gate's background maintenance, and says so.
    std::optional<TessellariumOperationKind> seenKind;
    auto watch = gate.subscribe([&](const TessellariumOperationGateState& state) {
        if (state.activeKind != TessellariumOperationKind::idle)
            seenKind = state.activeKind;
    });
    clock->advance(std::chrono::seconds(20));
    test::driveEventLoopUntil([&] { return !launch->coordinator.isExecutingJob(); });
    test::drainEventLoop();
    EXPECT_EQ(seenKind, TessellariumOperationKind::commonDocumentsMaintenance);
    EXPECT_FALSE(launch->pendingRetention());
    EXPECT_EQ(gate.state().activeKind, TessellariumOperationKind::idle);
    EXPECT_TRUE(logged("ZIRE background retention removed 2 old snapshot(s) and 0 unshared payload(s)."));
    const auto state = launch->documents->liveState.get();
    ASSERT_EQ(state.snapshotCount, 1);
    const auto stored = storedState(storage());
    EXPECT_EQ(stored.manifests.size(), 1u);
    EXPECT_TRUE(stored.manifests.contains(state.snapshotSummaries.front().snapshotID));
    EXPECT_EQ(joined(stored.problems), "");
    EXPECT_EQ(joined(stored.orphans), "");
    EXPECT_FALSE(state.lastErrorDescription) << *state.lastErrorDescription;
}

TEST_F(ProgramCommonDocumentsRetention, AnUnfinishedDeletionARefreshFindsIsFinishedByTheJobItAsksFor)
{
    start(keepEverything(), root.path() / "first");
    ASSERT_FALSE(backUp().snapshotID.empty());
    writeDocument(0, "second version");
    const auto doomed = backUp().snapshotID;
    writeDocument(0, "third version");
    const auto kept = backUp().snapshotID;
    launch->runRetentionJobsOut(*clock);
    ASSERT_EQ(storedState(storage()).manifests.size(), 3u);

    // A deletion that stopped dead after hiding its restore point: only its journal is left.
    const auto manifest = FileIO::manifestURL(storage(), doomed);
    fs::rename(manifest,
               storage() / (".deleting-" + manifest.filename().string() + "-" + UUID::random().uuidString()));
    launch->documents->refreshStorageStatus();
    test::drainEventLoop();
    ASSERT_TRUE(launch->pendingRetention());
    launch->runRetentionJobsOut(*clock);

    // The journal and the payload only it named are gone; the others stay whole.
    const auto stored = storedState(storage());
    EXPECT_EQ(stored.manifests.size(), 2u);
    EXPECT_TRUE(stored.manifests.contains(kept));
    EXPECT_FALSE(stored.manifests.contains(doomed));
    EXPECT_EQ(joined(stored.problems), "");
    EXPECT_EQ(joined(stored.orphans), "");
    EXPECT_TRUE(logged("ZIRE background retention removed 0 old snapshot(s) and 1 unshared payload(s)."));
}

// ---- Killed again and again

// A child: one launch of the program's Common Documents over the parent's folders, stopped dead at the
// drawn storage step. "backup" takes a snapshot; "delete" deletes the named one; "relaunch" is the
// next launch left alone: its first refresh and a backup ask for retention, whose job then runs.
TEST(KilledCommonDocumentsChild, OneLaunchUntilKilled)
{
    const char* folder = std::getenv("TESS_CD_CHILD_ROOT");
    if (!folder)
        GTEST_SKIP() << "runs only as the child process of the killed Common Documents tests";
    const fs::path base(folder);
    VirtualClock::Install clock(VirtualClock::defaultStart() +
                                    std::chrono::hours(std::atoi(std::getenv("TESS_CD_CHILD_LAUNCH"))),
                                VirtualClock::Mode::manual);
    test::KillPoint point;
    point.kind = std::getenv("TESS_KILL_CHILD_KIND");
    point.ordinal = std::atoi(std::getenv("TESS_KILL_CHILD_ORDINAL"));
    FileIO::setStorageStepObserverForTesting(
        [&point](std::string_view step) { point.reached(std::string(step)); });
    const std::string action = std::getenv("TESS_CD_CHILD_ACTION");
    {
        CommonDocumentsLaunch launch(base / "data", base / "Syncthing", base / "Documents", keepEverything());
        test::drainEventLoop();
        if (action == "backup") {
            (void)test::runSync(launch.documents->createSnapshot());
        } else if (action == "delete") {
            test::drainEventLoop();
            (void)test::runSync(launch.documents->deleteSnapshot(std::getenv("TESS_CD_CHILD_SNAPSHOT")));
        } else {
            clock->advance(std::chrono::seconds(1));
            (void)test::runSync(launch.documents->createSnapshot());
            launch.runRetentionJobsOut(*clock);
        }
        const auto state = launch.documents->liveState.get();
        std::fprintf(stdout, "LAUNCH-ENDED %s <%s>\n", state.currentOperationDetail.c_str(),
                     state.lastErrorDescription.value_or("").c_str());
    }
    FileIO::setStorageStepObserverForTesting(nullptr);
    std::fflush(stdout);
}

struct KilledCommonDocuments : ProgramCommonDocumentsRetention {
    int launches = 0;
    std::string history;
    std::mt19937 random{[] {
        std::uint32_t seed = std::random_device{}();
        if (const char* fixed = std::getenv("TESS_KILL_SEED"))
            seed = static_cast<std::uint32_t>(std::strtoul(fixed, nullptr, 10));
        std::printf("kill seed %u (set TESS_KILL_SEED to run it again)\n", seed);
        return seed;
    }()};

    // True when the child stopped dead at the drawn step.
    bool launchChild(const std::string& action, const std::string& kind, int ordinal,
                     const std::string& snapshot = {})
    {
        test::SelfChildProcess child(
            {"KilledCommonDocumentsChild.OneLaunchUntilKilled",
             {"TESS_CD_CHILD_ROOT=" + root.path().string(),
              "TESS_CD_CHILD_LAUNCH=" + std::to_string(++launches), "TESS_CD_CHILD_ACTION=" + action,
              "TESS_CD_CHILD_SNAPSHOT=" + snapshot, "TESS_KILL_CHILD_KIND=" + kind,
              "TESS_KILL_CHILD_ORDINAL=" + std::to_string(ordinal)},
             true});
        const bool killed = child.readUntil(test::kKillPointMarker);
        child.kill();
        const int status = child.wait();
        history += " " + action + ":" + kind + "#" + std::to_string(ordinal) + (killed ? "!" : "");
        if (!killed) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << history << "\n" << child.output();
            const auto at = child.output().find("LAUNCH-ENDED ");
            if (at != std::string::npos)
                history +=
                    "{" + child.output().substr(at + 13, child.output().find('\n', at) - at - 13) + "}";
        }
        return killed;
    }

    // The relaunch after a kill, left alone, and what it must leave: every snapshot that was there, each
    // whole, and nothing that no snapshot names.
    void relaunchAndCheck(const std::set<std::string>& mustStay, const std::string& mayGo)
    {
        changeSomeDocuments();
        launchChild("relaunch", "none", 0);
        const auto stored = storedState(storage());
        for (const auto& snapshot : mustStay)
            if (snapshot != mayGo)
                EXPECT_TRUE(stored.manifests.contains(snapshot)) << snapshot << history;
        EXPECT_EQ(joined(stored.problems), "") << history;
        EXPECT_EQ(joined(stored.orphans), "") << history;
    }

    void changeSomeDocuments()
    {
        for (int i = 0; i < 3; ++i)
            writeDocument(std::uniform_int_distribution<int>(0, 3)(random),
                          "version " + std::to_string(launches) + "." + std::to_string(i));
    }

    std::set<std::string> storedSnapshots()
    {
        std::set<std::string> snapshots;
        for (const auto& [snapshot, manifest] : storedState(storage()).manifests)
            snapshots.insert(snapshot);
        return snapshots;
    }
};

// Ten kills (or more) at drawn steps of a backup: while it writes a payload's temporary file or moves
// one in place, or writes or moves its manifest. Each relaunch's backup and retention leave every
// earlier snapshot whole and no orphan payload or temporary file behind.
TEST_F(KilledCommonDocuments, ABackupKilledAtItsWritesLosesNoSnapshotAndLeavesNoOrphanOnceRelaunched)
{
    const std::vector<std::pair<std::string, int>> kinds = {
        {"payload-temporary", 3}, {"payload-move", 3}, {"manifest-temporary", 1}, {"manifest-move", 1}};
    launchChild("relaunch", "none", 0);
    ASSERT_EQ(storedSnapshots().size(), 1u) << history;
    int kills = 0;
    while (kills < 10 && launches < 60) {
        const auto before = storedSnapshots();
        changeSomeDocuments();
        const auto& [kind, most] =
            kinds[std::uniform_int_distribution<std::size_t>(0, kinds.size() - 1)(random)];
        if (launchChild("backup", kind, std::uniform_int_distribution<int>(1, most)(random)))
            ++kills;
        relaunchAndCheck(before, {});
        if (HasFailure())
            break;
    }
    std::printf("Common Documents backup kills:%s\n", history.c_str());
    EXPECT_GE(kills, 10) << history;
}

// Ten kills (or more) at drawn steps of a deletion: as it hides the restore point in its journal, between
// the removals of the payloads only it named, as the journal goes, and in the cleanup after it. The
// other snapshots stay whole, and after the relaunch nothing of the deleted one is left but what others
// share.
TEST_F(KilledCommonDocuments, ADeletionKilledAtItsStepsLosesNoOtherSnapshotAndLeavesNoOrphanOnceRelaunched)
{
    const std::vector<std::pair<std::string, int>> kinds = {
        {"journal-move", 1}, {"payload-removal", 3}, {"journal-removal", 1}, {"cleanup-removal", 1}};
    for (int i = 0; i < 3; ++i) {
        changeSomeDocuments();
        launchChild("relaunch", "none", 0);
    }
    int kills = 0;
    while (kills < 10 && launches < 60) {
        const auto before = storedSnapshots();
        ASSERT_GE(before.size(), 3u) << history;
        // One in the middle, whose changed documents newer snapshots no longer hold.
        const auto doomed = *std::next(before.begin(), static_cast<long>(before.size() / 2));
        const auto& [kind, most] =
            kinds[std::uniform_int_distribution<std::size_t>(0, kinds.size() - 1)(random)];
        if (launchChild("delete", kind, std::uniform_int_distribution<int>(1, most)(random), doomed))
            ++kills;
        relaunchAndCheck(before, doomed);
        if (HasFailure())
            break;
    }
    std::printf("Common Documents deletion kills:%s\n", history.c_str());
    EXPECT_GE(kills, 10) << history;
}

// ---- A second installation of the same user

// The program's background recovery on a second installation (another data root of the same user,
// with an account of its own and the same synced folder chosen): the Recovery Lab's recovery over a
// daemon side scripted below the lab installs the user's words and restores the carried settings,
// Common Documents' switch among them; the recovery's end reloads Common Documents, which finds the
// first installation's snapshots with the recovered seed and restores them.
TEST_F(ProgramCommonDocumentsRetention, ASecondInstallationRecoveredFromTheSeedFindsAndRestoresTheSnapshots)
{
    start(keepEverything(), root.path() / "first computer");
    ASSERT_FALSE(backUp().snapshotID.empty());
    writeDocument(1, "changed before the computer was lost");
    const auto newest = backUp().snapshotID;
    launch.reset();
    const auto original = test::readFileBytes(documentsFolder / "Note 1.txt");

    // The second installation: its own account's seed, and the source not switched on there yet.
    resetActiveWalletSeedCache();
    storeActiveWalletSeed(
        "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about");
    const auto second = root.path() / "second computer";
    launch.emplace(
        second, synced, documentsFolder, keepEverything(), [] { return readCachedActiveWalletSeed(); },
        false);
    test::drainEventLoop();
    EXPECT_FALSE(launch->documents->liveState.get().isSourceEnabled);
    EXPECT_EQ(launch->documents->liveState.get().snapshotCount, 0) << "another seed opens none of them";

    test::MemorySettings serviceSettings, labSettings, setupSettings;
    RenterdService::Collaborators c;
    c.applicationSupportDirectory = [folder = makeRenterdSharedFolder(second / "Application Support")] {
        return folder;
    };
    c.appendActivityLogEntry = [](const std::string&, const std::string&, const std::string&) {};
    c.ownerFreezeIsActive = [] { return false; };
    RenterdService service(serviceSettings, true, std::move(c));
    TessellariumGuidedSetupStore setup(setupSettings);
    TessellariumRecoveryLabEnvironment labEnvironment;
    labEnvironment.programFolder = [second] { return std::optional<fs::path>(second / "Tessellarium"); };
    labEnvironment.readActiveWalletSeedPhrase = [] { return readCachedActiveWalletSeed(); };
    labEnvironment.appendActivityLogEntry = [](const std::string&, const std::string&, const std::string&) {};
    TessellariumRecoveryLabController lab(labSettings, std::move(labEnvironment));
    TessellariumRecoveryLabSeedRecoveryServices daemonSide;
    daemonSide.freshInstallationOwnsState = [] { return false; };
    daemonSide.beginUserInitiatedTransfer = []() -> QCoro::Task<std::optional<std::string>> {
        co_return std::nullopt;
    };
    daemonSide.endUserInitiatedTransfer = [](const std::optional<std::string>&) {};
    // The second installation's own account is archived first.
    bool needsRecovery = false;
    daemonSide.needsSeedRecoveryAfterLocalReset = [&] { return needsRecovery; };
    daemonSide.clearNeedsSeedRecoveryAfterLocalReset = [&] { needsRecovery = false; };
    daemonSide.archiveLocalStateAndReset = [&](std::stop_token) -> QCoro::Task<void> {
        needsRecovery = true;
        co_return;
    };
    daemonSide.releaseArchiveJournal = [] {};
    daemonSide.ensureNoOtherCoreOperationIsActive = [](const std::string&, bool) {};
    daemonSide.beginSeedRecovery = [](std::string) { return TessellariumOperationKind::seedRecovery; };
    daemonSide.finishOperation = [](TessellariumOperationKind) {};
    daemonSide.installSeed = [](std::string phrase, std::function<void()> installed,
                                std::stop_token) -> QCoro::Task<void> {
        storeActiveWalletSeed(phrase);
        if (installed)
            installed();
        co_return;
    };
    daemonSide.installedSeedPhrase = [] { return readCachedActiveWalletSeed(); };
    daemonSide.waitForAuthoritativeRecoveryAnchorState = [](std::stop_token) -> QCoro::Task<void> {
        co_return;
    };
    daemonSide.ensureNetworkOperationCanStart = [](std::stop_token) -> QCoro::Task<void> { co_return; };
    auto& settings = launch->documentSettings;
    daemonSide.restoreMetadataFromSeedRecoveryBundle =
        [&settings](std::string, std::optional<std::int64_t>,
                    std::stop_token) -> QCoro::Task<TessellariumSeedRecoveryRestoreReport> {
        // The carried choices as the settings restore writes them: Common Documents was on.
        settings.setValue(plist::Value(true),
                          std::string(TessellariumCommonDocumentsBackupController::kSourceEnabledKey));
        TessellariumSeedRecoveryRestoreReport report;
        report.generation = 1;
        report.manifestCount = 0;
        co_return report;
    };
    daemonSide.commitRecoveredAccountState = [](std::stop_token) -> QCoro::Task<void> { co_return; };
    lab.installSeedRecoveryServices(std::move(daemonSide));
    auto recovery =
        makeProgramSeedRecoveryEnvironment(lab, service, *launch->engine, *launch->documents, setup,
                                           TessellariumOperationGate::shared(), launch->freezeGate);
    test::runSync(recovery.recoverFromSeed(std::string(kUserSeed), true, false, {}, {}));
    test::drainEventLoop();

    const auto state = launch->documents->liveState.get();
    EXPECT_TRUE(state.isSourceEnabled);
    EXPECT_TRUE(state.isAvailable());
    EXPECT_EQ(state.rootPath, storage().string());
    ASSERT_EQ(state.snapshotCount, 2) << state.lastErrorDescription.value_or("");
    EXPECT_EQ(state.lastSnapshotID, newest);
    // The storage folder held data: its retention keeps what the level keeps.
    launch->runRetentionJobsOut(*clock);
    EXPECT_EQ(launch->documents->liveState.get().snapshotCount, 2);

    const auto destination = root.path() / "Restored";
    const auto restored =
        test::runSync(launch->documents->restoreSnapshot(newest, std::nullopt, destination));
    EXPECT_EQ(restored.verifiedFileCount, 5);
    EXPECT_EQ(test::readFileBytes(destination / (documentsFolder / "Note 1.txt").relative_path()), original);
    launch.reset();
    resetActiveWalletSeedCache();
}

// A new account's installation over the synced folder that holds the earlier account's restore points:
// its retention cannot open them, removes nothing, and its log line says whose they may be, not only
// that the data "failed authentication".
TEST_F(ProgramCommonDocumentsRetention,
       RetentionOverAnotherAccountsRestorePointsKeepsThemAndSaysWhoseTheyMayBe)
{
    start(presetPolicy(BackupEngineRetentionPolicyPreset::mirror), root.path() / "first");
    ASSERT_FALSE(backUp().snapshotID.empty());
    ASSERT_FALSE(backUp().snapshotID.empty());
    launch.reset();
    test::drainEventLoop();
    ASSERT_EQ(storedState(storage()).manifests.size(), 2u);

    // The new account, whose words are other, on an installation of its own; its first refresh of a
    // folder where data lies asks for the job.
    launch.emplace(root.path() / "second", synced, documentsFolder,
                   presetPolicy(BackupEngineRetentionPolicyPreset::mirror), [] {
                       return std::optional<std::string>(
                           "abandon abandon abandon abandon abandon abandon abandon "
                           "abandon abandon abandon abandon about");
                   });
    test::drainEventLoop();
    for (int step = 0; step < 120 && loggedStartingWith("Background retention preserved all data") == 0;
         ++step) {
        clock->advance(std::chrono::seconds(1));
        test::driveEventLoopUntil([&] { return !launch->coordinator.isExecutingJob(); });
    }
    EXPECT_TRUE(
        logged("Background retention preserved all data and will retry later: The encrypted data failed "
               "authentication. Common Documents backups in this cloud folder were made with other "
               "recovery words or are damaged; Tessellarium keeps them as they are."));
    EXPECT_EQ(storedState(storage()).manifests.size(), 2u) << "nothing of the earlier account's is removed";
    EXPECT_EQ(joined(storedState(storage()).problems), "");
}

} // namespace
