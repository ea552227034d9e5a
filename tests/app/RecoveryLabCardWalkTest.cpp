// The human recovery test as an engineer runs it from the diagnostics window's Recovery Lab card: the
// program's controller over the local daemon (started by the test on 127.0.0.1), the backup engine and
// the Recovery Lab as the program composes them, the card's buttons found by their accessible names and
// clicked. After each action the engine's snapshots, the settings and the active seed are those the
// action promises.
#include "tests/app/ProgramPathWalkFixture.h"
#include "tests/app/ProgramZiraFixture.h"
#include "tests/app/RecoveryLabCardDriving.h"
#include "tests/app/WindowWidgets.h"
#include "tests/support/OpenDescriptors.h"
#include "tests/support/RecoveryLabControllerTestAccess.h"

#include "app/TessellariumAppController.h"
#include "app/windows/TessellariumDiagnosticsKit.h"
#include "core/TessellariumSettingsRestoreSurfaces.h"
#include "engine/recovery/TessellariumRecoveryAnchorJournalFile.h"
#include "engine/retention/BackupEngineRetentionPolicy.h"
#include "recovery-lab/TessellariumRecoveryLabController.h"
#include "recovery-lab/TessellariumRecoveryLabSeedCopy.h"
#include "recovery-lab/TessellariumRecoveryLabSeedRecoveryServices.h"
#include "renterd/configuration/TessellariumRedundancySettingsStore.h"
#include "renterd/seed/RenterdWalletSeedCustody.h"
#include "warp-shared/TessellariumWarpSharedHandoff.h"
#include "warp-shared/TessellariumWarpSharedManifestIndexes.h"
#include "warp/TessellariumWarpController.h"

#include <QPushButton>
#include <QUrl>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>

#include <csignal>
#include <vector>

using namespace tess;
using namespace tess::test;
using namespace std::chrono_literals;

namespace {

QCoro::Task<std::string> warpedKey(TessellariumWarpController& warp, std::filesystem::path folder)
{
    auto warping = warp.warpFolder(std::move(folder));
    co_return (co_await std::move(warping)).manifestKey;
}

struct RecoveryLabCardWalk : ProgramPathWalk {
    std::unique_ptr<TessellariumRedundancySettingsStore> redundancy;
    MemorySettings warpSettings;
    fileprovider::InProcessManager domainManager;
    std::unique_ptr<TessellariumWarpController> warp;
    std::unique_ptr<TessellariumRecoveryLabController> lab;
    // What the card asked the desktop to open; nothing is launched.
    std::vector<QUrl> opened;
    QWidget* window = nullptr;

    void composeServices(TessellariumAppServices& services) override
    {
        redundancy = std::make_unique<TessellariumRedundancySettingsStore>(
            settings, [] { return false; },
            redundancySettingsNeeds([this]() -> RenterdService& { return *service; }));
        // The daemon is the test's own: the lab stops it before it moves the daemon's folder and starts
        // it again over what it put there, as the program's stop and start do the program's daemon; and
        // asks, as the program does, whether it still runs once the stop has returned.
        asksWhetherTheDaemonStillRuns = true;
        lab = programRecoveryLab(
            *redundancy,
            [this](const std::string& source, const std::string& kind, const std::string& message) {
                shell.log.push_back({source, kind, message});
            },
            stopOwnDaemon(), [this] { startOwnDaemon(); });
        // The local daemon keeps no compact consensus in the program's daemon folder, so it cannot say
        // whether a saved database's chain cursor is retained: the test answers that it is (the check
        // itself is the seed-recovery tests'). Every other neighbour of the restore is the program's.
        auto archive =
            programArchiveServices(*redundancy, stopUnlessTheDaemonRefuses(), [this] { startOwnDaemon(); });
        archive.isDatabaseCursorRetained = [](std::filesystem::path, std::stop_token) -> QCoro::Task<bool> {
            co_return true;
        };
        archive.verifyRestoredDatabase = [](std::filesystem::path, std::stop_token) -> QCoro::Task<void> {
            co_return;
        };
        // The program's Zira controller in the shared Zira folder the daemon service names, with the
        // on-demand files domain beside it.
        warp = std::make_unique<TessellariumWarpController>(programWarpServices(warpSettings, domainManager));
        // As the composition root wires them: the reset makes Zira forget the state an archive took,
        // and a restore has Zira read its saved state again (the guided setup and Common Documents,
        // the composition's other reloads, keep process-wide stores this walk leaves alone).
        installWarpIntoRecoveryLabArchive(archive, *warp);
        archive.reloadSetupServices = [this] { warp->reloadSavedWarpState(); };
        lab->installArchiveServices(std::move(archive));
        // The engine's recovery checkpoints ask the process-wide lab (the program's one lab) for the
        // highest generation a pending setup change archived for the active seed; the saved setups it
        // reads are this walk's, sealed with the keychain's key. A fresh setup's seed is sealed into the
        // rollback archive of the restore that follows it.
        TessellariumRecoveryLabArchiveServices sealing;
        sealing.sealingKey = [] { return savedSetupSealingKeyFromKeychain(); };
        TessellariumRecoveryLabController::shared().installArchiveServices(std::move(sealing));
        lab->installSeedRecoveryServices(
            makeProgramSeedRecoveryServices(*service, *engine, TessellariumOperationGate::shared(),
                                            *freezeGate, TessellariumInternetUsageService::shared(),
                                            *redundancy, BackupEngineRetentionPolicyStore::shared(), *lab));
        auto testData = makeProgramRecoveryLabTestDataServices(
            *service, *engine, TessellariumOperationGate::shared(), *freezeGate,
            TessellariumInternetUsageService::shared(), root.path() / "RecoveryLabTestData");
        // The local daemon forms no contracts, so it never reads as ready for paid uploads.
        testData.waitForUploadReadiness = [](std::stop_token) -> QCoro::Task<void> { co_return; };
        testData.warpFolder = [this](std::filesystem::path folder) -> QCoro::Task<std::string> {
            return warpedKey(*warp, std::move(folder));
        };
        lab->installTestDataServices(std::move(testData));
        services.recoveryLab = lab.get();
        services.openUrl = [this](const QUrl& url) { opened.push_back(url); };
    }

    // Set by runADaemonThatRefusesToStop: the lab's stop asks the daemon to end and it runs on.
    bool daemonRefusesToStop = false;

    // The lab's stop: the test's own, or, while the daemon refuses, a SIGTERM it ignores, after which
    // the stop returns as the program's does when a daemon outlives it (it says nothing of that).
    DaemonStop stopUnlessTheDaemonRefuses()
    {
        return [this, stop = stopOwnDaemon()](std::stop_token token) -> QCoro::Task<void> {
            if (daemonRefusesToStop && daemon) {
                ::kill(daemon->pid(), SIGTERM);
                co_return;
            }
            auto stopping = stop(token);
            co_await std::move(stopping);
        };
    }

    // The test's daemon started again on its address over its folder, told to ignore SIGTERM.
    void runADaemonThatRefusesToStop()
    {
        runSync(stopOwnDaemon()({}));
        ASSERT_TRUE(stoppedDaemon);
        stoppedDaemon->extraArguments.push_back("--test-ignore-sigterm");
        startOwnDaemon();
        ASSERT_TRUE(daemon);
        daemonRefusesToStop = true;
        // A fresh setup's launch configuration went with the archived folder; the one the program
        // launches the fresh daemon with records the address that daemon listens on.
        auto configuration = service->currentLaunchConfiguration();
        if (configuration.httpAddress != daemon->address()) {
            configuration.httpAddress = daemon->address();
            service->persistLaunchConfiguration(configuration);
        }
        ASSERT_EQ(service->currentLaunchConfiguration().httpAddress, daemon->address());
    }

    // The refusing daemon ended (SIGINT still ends it) and started again as it was before.
    void letTheDaemonStopAgain()
    {
        if (!daemonRefusesToStop || !daemon)
            return;
        daemonRefusesToStop = false;
        auto settings = daemon->settings();
        std::erase(settings.extraArguments, std::string("--test-ignore-sigterm"));
        ::kill(daemon->pid(), SIGINT);
        daemon.reset();
        daemon = std::make_unique<LocalDaemonProcess>(std::move(settings));
    }

    bool setupRollbackJournalExists()
    {
        return TessellariumRecoveryLabControllerTestAccess::stateFiles(*lab).setupRollbackJournalExists();
    }

    void TearDown() override
    {
        letTheDaemonStopAgain();
        controller.reset();
        drainEventLoop();
        lab.reset();
        TessellariumRecoveryLabController::shared().installArchiveServices({});
        warp.reset();
        redundancy.reset();
        ProgramPathWalk::TearDown();
    }

    std::map<std::string, plist::Value> restorableSettings() { return restorableSettingsIn(engineSettings); }

    std::int64_t snapshots() { return engine->liveState().get().manifestCount; }

    // The metadata databases the daemon has open: after a setup change only the one now in the program's
    // daemon folder, none that moved away with the setup before it.
    std::set<std::string> daemonDatabases()
    {
        return daemon ? filesNamedOpenIn(daemon->pid(), "db.sqlite") : std::set<std::string>{};
    }
    std::set<std::string> daemonFolderDatabase()
    {
        return {
            std::filesystem::weakly_canonical(service->renterdDataDirectory() / "db" / "db.sqlite").string()};
    }

    // The card's button pressed, and the lab's run (if it starts one) waited for.
    // A run that never ends shows the last lines the program logged before it stopped.
    void press(const char* button)
    {
        pressRecoveryLabButton(window, *lab, button, [this] {
            std::string lines;
            const auto from = shell.log.size() > 20 ? shell.log.size() - 20 : 0;
            for (auto i = from; i < shell.log.size(); ++i)
                lines += "\n" + shell.log[i].source + " " + shell.log[i].kind + ": " + shell.log[i].message;
            return "the last lines logged:" + lines;
        });
    }

    std::string detail(const char* label)
    {
        auto* row = named<TessellariumDiagnosticsDetailRow>(window, label);
        return row && row->isVisible() ? row->value().toStdString() : "(no row " + std::string(label) + ")";
    }

    std::string dial(const char* caption)
    {
        auto* found = named<TessellariumDiagnosticsStatusDial>(window, caption);
        return found ? found->dial().value : "(no dial " + std::string(caption) + ")";
    }

    // After a backup, "photos" of the backup source warped by the program's Zira controller over the
    // local daemon; its manifest.
    TessellariumWarpManifest backUpAndWarpPhotos()
    {
        EXPECT_FALSE(backUpNow().empty());
        TessellariumOperationGate::shared().setNetworkOperationCheck(
            [](TessellariumOperationKind) -> QCoro::Task<void> { co_return; });
        const auto photos = folder / "photos";
        writeFileBytes(photos / "letters" / "to-anna.txt", std::string_view("dear anna"));
        writeFileBytes(photos / "original.bin", std::string(70'000, 'h'));
        return runSync(warp->warpFolder(photos));
    }

    // The diagnostics window shown, with the active seed looked up.
    void openDiagnosticsWindow() { openRecoveryLabCard(*controller, *lab, window); }

    // The Recovery Lab's first error line that begins with `start`, whole, or empty: a run that failed
    // shows why in the test's output.
    std::string errorLine(const std::string& start)
    {
        for (const auto& line : shell.log)
            if (line.source == "Recovery Lab" && line.kind == "error" && line.message.starts_with(start))
                return line.message;
        return {};
    }
    bool loggedError(const std::string& start) { return !errorLine(start).empty(); }
};

} // namespace

TEST_F(RecoveryLabCardWalk, ArchiveStartFreshRestoreAndTheSeedTestsFromTheCard)
{
    ASSERT_FALSE(backUpNow().empty());
    const auto snapshotsBefore = snapshots();
    ASSERT_GE(snapshotsBefore, 1);
    auto settingsBefore = restorableSettings();
    ASSERT_FALSE(settingsBefore.empty());
    const auto sourcesBefore = engine->sourceFolders().get();
    ASSERT_EQ(readCachedActiveWalletSeed(), seed);

    openDiagnosticsWindow();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(dial("Active Seed"), "Yes");
    EXPECT_EQ(dial("Archives"), "0");
    EXPECT_FALSE(named<QPushButton>(window, "Restore Latest Archive")->isEnabled());

    // Test data never replaces the folder the person backs up: refused, and nothing changed.
    press("Prepare Test Backup + Zira Data");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(
        loggedError("Prepare test data failed: Recovery Lab failed. Recovery Lab test data replaces the "
                    "backup sources, and " +
                    folder.string() + " is not test data."));
    EXPECT_EQ(snapshots(), snapshotsBefore);
    EXPECT_EQ(engine->sourceFolders().get().size(), 1u);

    // Archived and started fresh: no snapshot, no restorable setting and no seed of this setup active.
    // The fresh setup is committed only once its daemon has stored a new seed (here the fixture's
    // stand-in for the daemon the program would start), so a seed is active, and it is another one.
    press("Archive Local State + Start Fresh");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(errorLine("Archive/start fresh failed: "), "");
    auto manifests = lab->listArchiveManifests();
    ASSERT_EQ(manifests.size(), 1u);
    EXPECT_EQ(snapshots(), 0);
    expectOnlyAnEmptyEngineConfigurationIn(engineSettings);
    const auto freshSeed = readCachedActiveWalletSeed();
    ASSERT_TRUE(freshSeed);
    EXPECT_NE(*freshSeed, seed);
    EXPECT_EQ(daemonDatabases(), daemonFolderDatabase());
    EXPECT_EQ(dial("Archives"), "1");
    EXPECT_EQ(detail("Latest archive"), manifests[0].archivePath);

    // The archives folder is the lab's own, handed to the program's opener.
    press("Show Recovery Archives");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], QUrl::fromLocalFile(QString::fromStdString(lab->archivesFolder().string())));
    EXPECT_EQ(std::filesystem::path(manifests[0].archivePath).parent_path(), lab->archivesFolder());

    // The saved setup back: its snapshots, its settings and its seed.
    press("Restore Latest Archive");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(errorLine("Restore latest archive failed: "), "");
    EXPECT_EQ(snapshots(), snapshotsBefore);
    // The saved settings are back (the engine writes its saved configuration again, and its
    // exclusion-defaults marker, as it reads the restored state), and with them the folder backed up.
    auto settingsAfter = restorableSettings();
    settingsAfter.erase("TessellariumSourceExclusionDefaultsVersion");
    // (The setup wrote the marker too when its folder was chosen; it is left out on both sides.)
    settingsBefore.erase("TessellariumSourceExclusionDefaultsVersion");
    std::set<std::string> keysBefore, keysAfter;
    for (const auto& [key, value] : settingsBefore)
        keysBefore.insert(key);
    for (const auto& [key, value] : settingsAfter)
        keysAfter.insert(key);
    EXPECT_EQ(keysAfter, keysBefore);
    ASSERT_EQ(engine->sourceFolders().get().size(), 1u);
    EXPECT_EQ(engine->sourceFolders().get()[0].path, sourcesBefore[0].path);
    EXPECT_EQ(readCachedActiveWalletSeed(), seed);
    EXPECT_EQ(dial("Active Seed"), "Yes");
    // The daemon stores and reads in the restored database alone: the restore's own checkpoint found
    // the bundle it had just uploaded.
    EXPECT_EQ(daemonDatabases(), daemonFolderDatabase());

    // The dry run and the recovery from the archived seed go as far as the local daemon takes them: its
    // chain confirmed no recovery anchor of this setup, so both refuse, logged under their buttons'
    // words, and the restored setup stays as it is.
    const std::string noTestArchive =
        "Recovery Lab failed. No Recovery Lab archive contains both an archived "
        "seed and a confirmed TSREC1 recovery-anchor journal.";
    press("Run Seed Recovery Dry Run");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(loggedError("Seed dry run from archive failed: " + noTestArchive));
    press("Recover From Seed");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(loggedError("Funded seed recovery restore failed: " + noTestArchive));
    EXPECT_EQ(snapshots(), snapshotsBefore);
    EXPECT_EQ(readCachedActiveWalletSeed(), seed);
}

namespace {

constexpr const char* kDaemonStillRunning =
    "Ziz3 Oreve is still running after it was asked to stop, so nothing of the setup was moved.";

} // namespace

// A daemon that outlives the stop before an archive keeps its folder: nothing is archived or cleared,
// the setup (seed, settings, snapshots) stays, and the daemon goes on with the database in its folder.
TEST_F(RecoveryLabCardWalk, AnArchiveWhoseDaemonDoesNotStopMovesNothing)
{
    ASSERT_FALSE(backUpNow().empty());
    const auto snapshotsBefore = snapshots();
    ASSERT_GE(snapshotsBefore, 1);
    const auto settingsBefore = restorableSettings();
    openDiagnosticsWindow();
    ASSERT_FALSE(HasFatalFailure());
    runADaemonThatRefusesToStop();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(daemonDatabases(), daemonFolderDatabase());

    press("Archive Local State + Start Fresh");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(lab->liveState.get().statusDescription, "Setup archive/reset failed.");
    const auto logged = errorLine("Recovery Lab archive/reset failed: ");
    EXPECT_NE(logged.find(kDaemonStillRunning), std::string::npos) << logged;
    EXPECT_TRUE(logged.ends_with(" No active state was committed.")) << logged;
    EXPECT_NE(lab->liveState.get().lastErrorDescription.value_or("").find(kDaemonStillRunning),
              std::string::npos);
    EXPECT_TRUE(lab->listArchiveManifests().empty());
    EXPECT_EQ(dial("Archives"), "0");
    EXPECT_FALSE(setupRollbackJournalExists());
    EXPECT_EQ(readCachedActiveWalletSeed(), seed);
    EXPECT_EQ(restorableSettings(), settingsBefore);
    EXPECT_EQ(snapshots(), snapshotsBefore);
    EXPECT_EQ(daemonDatabases(), daemonFolderDatabase());
    const auto answer = daemon->get("/api/bus/state");
    EXPECT_TRUE(answer && answer->status == 200);
}

// A restore whose daemon does not stop leaves the active (fresh) setup and its daemon's folder as they
// were and makes no rollback archive; once the daemon stops, the same button restores the saved setup.
TEST_F(RecoveryLabCardWalk, ARestoreWhoseDaemonDoesNotStopKeepsTheActiveSetupUntilItStops)
{
    ASSERT_FALSE(backUpNow().empty());
    const auto snapshotsBefore = snapshots();
    openDiagnosticsWindow();
    ASSERT_FALSE(HasFatalFailure());
    press("Archive Local State + Start Fresh");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(errorLine("Archive/start fresh failed: "), "");
    ASSERT_EQ(lab->listArchiveManifests().size(), 1u);
    const auto freshSeed = readCachedActiveWalletSeed();
    ASSERT_TRUE(freshSeed);
    ASSERT_NE(*freshSeed, seed);
    const auto freshSettings = restorableSettings();
    runADaemonThatRefusesToStop();
    ASSERT_FALSE(HasFatalFailure());

    press("Restore Latest Archive");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(lab->liveState.get().statusDescription, "Restore saved setup failed.");
    const auto logged = errorLine("Restore archived local state from ");
    EXPECT_NE(logged.find(kDaemonStillRunning), std::string::npos) << logged;
    EXPECT_EQ(lab->listArchiveManifests().size(), 1u);
    EXPECT_FALSE(setupRollbackJournalExists());
    EXPECT_EQ(readCachedActiveWalletSeed(), freshSeed);
    EXPECT_EQ(restorableSettings(), freshSettings);
    EXPECT_EQ(snapshots(), 0);
    EXPECT_EQ(daemonDatabases(), daemonFolderDatabase());

    letTheDaemonStopAgain();
    shell.log.clear();
    press("Restore Latest Archive");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(errorLine("Restore latest archive failed: "), "");
    EXPECT_EQ(lab->liveState.get().statusDescription,
              "Saved setup is restored. The funded seed should be active again.");
    EXPECT_EQ(readCachedActiveWalletSeed(), seed);
    EXPECT_EQ(snapshots(), snapshotsBefore);
    EXPECT_EQ(daemonDatabases(), daemonFolderDatabase());
}

namespace {

// The shared Zira folder as a setup holds it: every item with its bytes, modes, times and attributes,
// the folder's own entry and its lock files (never part of a setup) left out.
std::map<std::string, std::string> setupWarpStateOf(const std::filesystem::path& folder)
{
    auto walk = fidelityWalkOf(folder);
    walk.erase(".");
    walk.erase("");
    for (const char* lock : {"warp-mutation.lock", "warp-cached-items.lock", "finder-badge-update.lock"})
        walk.erase(lock);
    return walk;
}

// Reading its saved state again, Zira writes its visibility index anew, stamped with the time it was
// written: that one file's time and bytes are its own after a restore (what it lists is compared apart).
std::map<std::string, std::string> withoutIndexTime(std::map<std::string, std::string> walk)
{
    auto& index = walk["manifest-visibility-index.json"];
    for (const char* field : {" mtime=", " sha="})
        if (const auto at = index.find(field); at != std::string::npos)
            index.erase(at, index.find(' ', at + 1) - at);
    return walk;
}

} // namespace

TEST_F(RecoveryLabCardWalk, ArchiveResetAndRestoreGiveBackAWarpedFoldersZiraStateByteForByte)
{
    const auto manifest = backUpAndWarpPhotos();
    ASSERT_EQ(warp->runtimeState.get().knownWarpedFolders.size(), 1u);
    const auto warpRoot = warpRootFolder();
    const auto before = setupWarpStateOf(warpRoot);
    ASSERT_TRUE(before.contains("ManifestMirror/" + manifest.warpID + ".json"));
    const auto visibleBefore = loadVisibleWarpIDs(warpRoot);
    ASSERT_EQ(visibleBefore, std::set<std::string>{manifest.warpID});
    openDiagnosticsWindow();
    ASSERT_FALSE(HasFatalFailure());

    // The archive takes Zira's state along; the shared folder keeps only its locks, and Zira forgets the
    // warped folder (its marker folder stays where the warp left it).
    press("Archive Local State + Start Fresh");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(errorLine("Archive/start fresh failed: "), "");
    const auto manifests = lab->listArchiveManifests();
    ASSERT_EQ(manifests.size(), 1u);
    const std::filesystem::path archive(manifests[0].archivePath);
    EXPECT_EQ(setupWarpStateOf(archive / "Zira"), before);
    EXPECT_TRUE(setupWarpStateOf(warpRoot).empty());
    EXPECT_TRUE(std::filesystem::exists(warpRoot / "warp-mutation.lock"));
    EXPECT_TRUE(std::filesystem::exists(warpRoot / "warp-cached-items.lock"));
    EXPECT_FALSE(std::filesystem::exists(archive / "Zira" / "warp-mutation.lock"));
    const auto reset = warp->runtimeState.get();
    EXPECT_EQ(reset.currentOperationTitle, "Recovery Lab reset");
    EXPECT_TRUE(reset.knownWarpedFolders.empty());
    EXPECT_TRUE(std::filesystem::exists(folder / "photos" / kWarpedMarkerFileName));

    // The saved setup back: Zira's files exactly as the warp left them, and the warped folder known again.
    press("Restore Latest Archive");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(errorLine("Restore latest archive failed: "), "");
    EXPECT_EQ(withoutIndexTime(setupWarpStateOf(warpRoot)), withoutIndexTime(before));
    EXPECT_EQ(loadVisibleWarpIDs(warpRoot), visibleBefore);
    const auto restored = warp->runtimeState.get();
    EXPECT_EQ(restored.currentOperationDetail, "Restored saved Zira state.");
    ASSERT_EQ(restored.knownWarpedFolders.size(), 1u);
    EXPECT_EQ(restored.knownWarpedFolders[0].manifestKey, manifest.manifestKey);
}

TEST_F(RecoveryLabCardWalk, ASavedSetupOfAnEarlierBuildWithoutZiraStateKeepsTheLiveZiraState)
{
    const auto manifest = backUpAndWarpPhotos();
    const auto warpRoot = warpRootFolder();
    openDiagnosticsWindow();
    ASSERT_FALSE(HasFatalFailure());
    press("Archive Local State + Start Fresh");
    ASSERT_FALSE(HasFatalFailure());
    const auto manifests = lab->listArchiveManifests();
    ASSERT_EQ(manifests.size(), 1u);

    // As an earlier build left it: the archive holds no Zira folder, and Zira's files stayed in the
    // shared folder through the reset.
    const std::filesystem::path archived = std::filesystem::path(manifests[0].archivePath) / "Zira";
    for (const auto& entry : std::filesystem::directory_iterator(archived))
        std::filesystem::rename(entry.path(), warpRoot / entry.path().filename());
    std::filesystem::remove(archived);
    const auto live = setupWarpStateOf(warpRoot);
    ASSERT_TRUE(live.contains("ManifestMirror/" + manifest.warpID + ".json"));

    // Restoring it takes nothing of Zira away: the Zira state it never gave up is the live one.
    press("Restore Latest Archive");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(errorLine("Restore latest archive failed: "), "");
    EXPECT_EQ(readCachedActiveWalletSeed(), seed);
    EXPECT_EQ(withoutIndexTime(setupWarpStateOf(warpRoot)), withoutIndexTime(live));
    ASSERT_EQ(warp->runtimeState.get().knownWarpedFolders.size(), 1u);
    EXPECT_EQ(warp->runtimeState.get().knownWarpedFolders[0].manifestKey, manifest.manifestKey);
}

// An archive folder holding a named pipe or a link to a device in place of its manifest is no saved
// setup: the card neither hangs on it nor counts it, and the archive and restore from the card go on
// beside it with the setups that are saved.
TEST_F(RecoveryLabCardWalk, AnArchiveWhoseManifestIsAPipeOrADeviceLinkNeitherHoldsNorCountsOnTheCard)
{
    ASSERT_FALSE(backUpNow().empty());
    const auto snapshotsBefore = snapshots();
    const auto archives = lab->archivesFolder();
    const auto manifestName = TessellariumRecoveryLabController::kArchiveManifestFileName;
    const auto withPipe = archives / "2027-01-02-000000-0000aaaa";
    std::filesystem::create_directories(withPipe);
    ASSERT_EQ(::mkfifo((withPipe / manifestName).c_str(), 0600), 0);
    const auto withLink = archives / "2027-01-02-000001-0000bbbb";
    std::filesystem::create_directories(withLink);
    std::filesystem::create_symlink("/dev/zero", withLink / manifestName);
    // What the program does at its start and after each run.
    lab->refreshSeedAndSavedSetups();
    openDiagnosticsWindow();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(dial("Archives"), "0");

    press("Archive Local State + Start Fresh");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(errorLine("Archive/start fresh failed: "), "");
    EXPECT_EQ(dial("Archives"), "1");
    press("Restore Latest Archive");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(errorLine("Restore latest archive failed: "), "");
    EXPECT_EQ(snapshots(), snapshotsBefore);
    EXPECT_EQ(readCachedActiveWalletSeed(), seed);
    EXPECT_TRUE(std::filesystem::is_fifo(std::filesystem::symlink_status(withPipe / manifestName)));
    EXPECT_TRUE(std::filesystem::is_symlink(withLink / manifestName));
}

// The test data from the card, the whole way: once the person's own folder is no longer a backup source,
// a run folder is made under the test-data root, its Zira folder warped by the program's Zira, its backup
// folder made the only source and backed up, and the recovery figures that backup made are the ones the
// card reports.
TEST_F(RecoveryLabCardWalk, PreparedTestDataIsWarpedBackedUpAndReportedWithItsRecoveryGeneration)
{
    engine->resetConsumerSetupChoices();
    const auto snapshotsBefore = snapshots();
    TessellariumOperationGate::shared().setNetworkOperationCheck(
        [](TessellariumOperationKind) -> QCoro::Task<void> { co_return; });
    openDiagnosticsWindow();
    ASSERT_FALSE(HasFatalFailure());

    press("Prepare Test Backup + Zira Data");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(errorLine("Prepare test data failed: "), "");
    const auto& state = lab->liveState.get();
    ASSERT_TRUE(state.preparedDataRootPath && state.preparedBackupSourcePath && state.preparedWarpSourcePath);
    const std::filesystem::path run(*state.preparedDataRootPath);
    EXPECT_EQ(run.parent_path(), root.path() / "RecoveryLabTestData");
    EXPECT_EQ(*state.preparedBackupSourcePath, (run / "Backup Source").string());
    EXPECT_EQ(*state.preparedWarpSourcePath, (run / "Zira Source").string());

    // The Zira folder is warped: Zira knows it, and a marker is what stays in its place.
    const auto known = warp->runtimeState.get().knownWarpedFolders;
    ASSERT_EQ(known.size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(run / "Zira Source" / kWarpedMarkerFileName));
    // The backup folder is the only source, and it was backed up.
    const auto sources = engine->sourceFolders().get();
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(std::filesystem::path(sources[0].path), run / "Backup Source");
    EXPECT_GT(snapshots(), snapshotsBefore);
    // What the card reports is what the engine shows after that backup.
    const auto generation = engine->liveState().get().latestRecoveryBundleGeneration;
    EXPECT_GE(generation, 1);
    EXPECT_EQ(state.lastPreparedRecoveryGeneration, generation);
    EXPECT_EQ(state.statusDescription,
              "Prepared Recovery Lab data with recovery generation " + std::to_string(generation) + ".");
    EXPECT_FALSE(state.isRunning);
    EXPECT_NE(std::find_if(shell.log.begin(), shell.log.end(),
                           [&](const auto& line) {
                               return line.source == "Recovery Lab" && line.kind == "action" &&
                                      line.message == "Prepared test backup source and Zira source under " +
                                                          run.string() + ".";
                           }),
              shell.log.end());
}

// Once this setup's recovery anchor is mined and confirmed, the saved setup carries the anchor journal,
// and the human recovery test runs from the card: the saved setup back, its anchors loaded from the
// archive, and the dry run validating the confirmed generation from the archived seed alone, with the
// restored snapshots, settings and seed left as they are.
TEST_F(RecoveryLabCardWalk, TheHumanRecoveryTestRunsFromTheCardOnceTheSetupsAnchorIsConfirmed)
{
    ASSERT_FALSE(backUpNow().empty());
    mineAndRunRecoveryMaintenance();
    ASSERT_EQ(engine->liveState().get().latestRecoveryAnchorStatus, "confirmed");
    const auto snapshotsBefore = snapshots();
    const auto journal = [&] {
        return readRecoveryAnchorJournal(BackupEngineControllerTestAccess::engineDirectoryURL(*engine) /
                                         "RecoveryAnchorJournal.json");
    };
    const auto confirmedJournal = journal();
    ASSERT_EQ(confirmedJournal.entries.size(), 1u);

    openDiagnosticsWindow();
    ASSERT_FALSE(HasFatalFailure());
    press("Archive Local State + Start Fresh");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(errorLine("Archive/start fresh failed: "), "");
    EXPECT_TRUE(journal().entries.empty());
    press("Restore Latest Archive");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(errorLine("Restore latest archive failed: "), "");
    ASSERT_EQ(readCachedActiveWalletSeed(), seed);
    // The restored journal holds the confirmed generation again (the restore's own checkpoint adds the
    // next one beside it).
    ASSERT_FALSE(journal().entries.empty());
    EXPECT_EQ(journal().entries.front(), confirmedJournal.entries.front());

    const auto settingsRestored = restorableSettings();
    ASSERT_FALSE(settingsRestored.empty());
    press("Load Archived Recovery Anchors");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(errorLine("Import archived anchors failed: "), "");
    EXPECT_EQ(journal(), confirmedJournal);

    press("Run Seed Recovery Dry Run");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(errorLine("Seed dry run from archive failed: "), "");
    EXPECT_EQ(lab->liveState.get().lastSeedDryRunGeneration, 1);
    EXPECT_EQ(lab->liveState.get().lastSeedDryRunManifestCount, snapshotsBefore);
    EXPECT_EQ(lab->liveState.get().statusDescription, "Seed-recovery check validated generation 1.");
    // A dry run installs nothing: the restored setup's snapshots, settings, seed and anchors stay.
    EXPECT_EQ(snapshots(), snapshotsBefore);
    EXPECT_EQ(restorableSettings(), settingsRestored);
    EXPECT_EQ(readCachedActiveWalletSeed(), seed);
    EXPECT_EQ(journal(), confirmedJournal);
}
