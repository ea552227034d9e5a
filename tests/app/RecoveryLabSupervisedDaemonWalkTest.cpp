// The human recovery test from the diagnostics window's Recovery Lab card over a daemon the program's
// own supervisor launches (the bundled local daemon on a free 127.0.0.1 port): the lab stops and starts
// that daemon itself, so the fresh setup's daemon is a new process that makes the new seed, the restored
// setup's daemon is started on the restored state, and the recovery from the archived seed runs against
// them. After each action the engine's snapshots, the settings and the active seed are those the action
// promises.
#include "app/TessellariumAppComposition.h"
#include "tests/app/AppShellFixture.h"
#include "tests/app/WindowWidgets.h"

#include "app/TessellariumAppController.h"
#include "app/windows/TessellariumDiagnosticsKit.h"
#include "core/TessellariumMaintenanceCoordinator.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/TessellariumSettingsRestoreSurfaces.h"
#include "engine/controller/BackupEngineController.h"
#include "platform/base/AtomicFile.h"
#include "recovery-lab/TessellariumRecoveryLabController.h"
#include "recovery-lab/TessellariumRecoveryLabSeedCopy.h"
#include "recovery-lab/TessellariumRecoveryLabSeedRecoveryServices.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/configuration/TessellariumRedundancySettingsStore.h"
#include "renterd/internet/TessellariumInternetUsageService.h"
#include "tests/renterd/SupervisedDaemonFixture.h"
#include "tests/support/BackupEngineControllerTestAccess.h"
#include "tests/support/FileContents.h"

#include <QPushButton>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>

using namespace tess;
using namespace tess::test;
using namespace std::chrono_literals;

namespace {

struct SupervisedRecoveryLabWalk : SupervisedDaemonFixture {
    AppShellHarness shell;
    MemorySettings engineSettings;
    std::unique_ptr<TessellariumOwnerMutationFreezeGate> freezeGate;
    TessellariumMaintenanceCoordinator coordinator;
    std::unique_ptr<BackupEngineController> engine;
    std::optional<ScopedEnvironmentVariable> resources;
    std::unique_ptr<TessellariumRedundancySettingsStore> redundancy;
    std::unique_ptr<TessellariumRecoveryLabController> lab;
    std::unique_ptr<TessellariumAppController> controller;
    std::optional<TessellariumInternetUsageState> internetBefore;
    QWidget* window = nullptr;
    std::string seed;
    std::filesystem::path folder;

    void addCollaborators(RenterdService::Collaborators& c) override
    {
        // The operation gate the lab reflects its runs on is the one the supervisor's start asks.
        c.operationGateState = [] { return TessellariumOperationGate::shared().state(); };
        c.sharedWarpRoot = [this] { return home.path() / "group" / "Zira"; };
        installBackupEngineEntries(c, [this]() -> BackupEngineController& { return *engine; });
        installInternetUsageEntries(c, TessellariumInternetUsageService::shared());
    }

    void SetUp() override
    {
        // The bundle's daemon behind a script that adds the test hooks (the chain's advance) to a launch.
        const auto resourcesFolder = home.path() / "resources";
        std::filesystem::create_directories(resourcesFolder / "BundledDuv3Ozodozu");
        const std::string daemon = std::string(TESS_BUNDLE_RESOURCES_DIR) + "/BundledDuv3Ozodozu/duv3ozodozu";
        writeFileAtomically(resourcesFolder / "BundledDuv3Ozodozu" / "duv3ozodozu",
                            "#!/bin/sh\n"
                            "case \"$1\" in -*) exec \"" +
                                daemon +
                                "\" \"$@\" --test-hooks ;; esac\n"
                                "exec \"" +
                                daemon + "\" \"$@\"\n",
                            0700);
        resources.emplace("TESSELLARIUM_RESOURCES", resourcesFolder.c_str());
        SupervisedDaemonFixture::SetUp();
        seed = *readCachedActiveWalletSeed();
        // A connected, unmetered desktop: the test machine may have no link beyond loopback.
        auto& internet = TessellariumInternetUsageService::shared();
        internetBefore = internet.state.get();
        auto connected = *internetBefore;
        connected.pathStatus = TessellariumNetworkPathStatus::satisfied;
        connected.isExpensive = connected.isConstrained = false;
        internet.state.set(connected);
        TessellariumOperationGate::shared().setNetworkOperationCheck(
            [this](TessellariumOperationKind kind) { return service->ensureNetworkOperationCanStart(kind); });

        freezeGate = std::make_unique<TessellariumOwnerMutationFreezeGate>(home.path() / "no-marker");
        engine = std::make_unique<BackupEngineController>(engineSettings, makeApplicationEngineEnvironment(),
                                                          *freezeGate, coordinator, true);
        redundancy = std::make_unique<TessellariumRedundancySettingsStore>(
            settings, [] { return false; },
            redundancySettingsNeeds([this]() -> RenterdService& { return *service; }));
        installBackupEngineEnvironments(*engine, *service, *freezeGate, redundancy.get());
        // Scheduling live, as in the program: while it is held no start may create a new seed.
        engine->runScheduling().setSuspendedForTests(false);
        composeRecoveryLab();

        ASSERT_TRUE(service->startRenterdIfAllowed(false, false, false));
        ASSERT_TRUE(driveEventLoopUntilWithin([&] { return answers(); }))
            << service->liveState.get().currentOperationDescription;
        prepareDaemonForUploads();
        ASSERT_FALSE(HasFatalFailure());

        folder = home.path() / "Documents";
        writeFileBytes(folder / "photos" / "a.jpg", std::string(1'000, '\xff') + "tail");
        engine->addSourceFoldersInEditor({folder});
        engine->saveSourceFoldersFromEditor();
        ASSERT_EQ(engine->sourceFolders().get().size(), 1u);

        shell.settings.setValue(plist::Value(true), TessellariumGuidedSetupStore::kCompletedKey);
        shell.seedExists = true;
        shell.makeServices();
        auto services = shell.services();
        services.renterd = service.get();
        services.engine = engine.get();
        services.operationGate = &TessellariumOperationGate::shared();
        services.recoveryLab = lab.get();
        services.openUrl = [](const QUrl&) {};
        controller = std::make_unique<TessellariumAppController>(services);
    }

    // The program's Recovery Lab over this engine and the supervised daemon service: its archive
    // services stop and start the daemon through the supervisor, as in the program.
    void composeRecoveryLab()
    {
        TessellariumRecoveryLabEnvironment environment;
        environment.programFolder = [this] {
            return BackupEngineControllerTestAccess::programFolderURL(*engine);
        };
        environment.readActiveWalletSeedPhrase = [] { return readCachedActiveWalletSeed(); };
        environment.appendActivityLogEntry = [this](const std::string& source, const std::string& kind,
                                                    const std::string& message) {
            shell.log.push_back({source, kind, message});
        };
        lab = std::make_unique<TessellariumRecoveryLabController>(engineSettings, std::move(environment));
        auto archive = makeProgramRecoveryLabArchiveServices(
            *service, *engine, TessellariumOperationGate::shared(), *freezeGate, engineSettings, *redundancy,
            TessellariumInternetUsageService::shared());
        // The local daemon keeps no compact consensus, so it cannot say whether a saved database's chain
        // cursor is retained: the walk answers that it is (the check itself is the seed-recovery tests').
        archive.isDatabaseCursorRetained = [](std::filesystem::path, std::stop_token) -> QCoro::Task<bool> {
            co_return true;
        };
        archive.verifyRestoredDatabase = [](std::filesystem::path, std::stop_token) -> QCoro::Task<void> {
            co_return;
        };
        lab->installArchiveServices(std::move(archive));
        lab->installSeedRecoveryServices(
            makeProgramSeedRecoveryServices(*service, *engine, TessellariumOperationGate::shared(),
                                            *freezeGate, TessellariumInternetUsageService::shared(), *lab));
        // The engine's recovery checkpoints ask the process-wide lab (the program's one lab) about the
        // saved setups; they are this walk's, sealed with the keychain's key.
        TessellariumRecoveryLabArchiveServices sealing;
        sealing.sealingKey = [] { return savedSetupSealingKeyFromKeychain(); };
        TessellariumRecoveryLabController::shared().installArchiveServices(std::move(sealing));
    }

    void TearDown() override
    {
        controller.reset();
        drainEventLoop();
        lab.reset();
        TessellariumRecoveryLabController::shared().installArchiveServices({});
        engine->runScheduling().setSuspendedForTests(true);
        service->supervisor().prepareForApplicationTermination();
        SupervisedDaemonFixture::TearDown();
        TessellariumOperationGate::shared().setNetworkOperationCheck({});
        engine.reset();
        redundancy.reset();
        coordinator.cancelAll();
        if (internetBefore)
            TessellariumInternetUsageService::shared().state.set(*internetBefore);
        resources.reset();
    }

    void send(const std::string& method, const std::string& path, const std::string& body)
    {
        const auto answer = runSync(service->client().sendDaemonRequest(
            method, path, body, RenterdDaemonClient::kAPIRequestTimeout, configuration.httpAddress,
            service->localAPIPassword(configuration), std::nullopt, {}));
        EXPECT_EQ(answer.response.statusCode / 100, 2)
            << method << " " << path << ": " << answer.response.statusCode << " " << answer.body;
    }

    void prepareDaemonForUploads()
    {
        send("PUT", "/api/bus/autopilot", R"({"enabled":true})");
        send("POST", "/api/bus/buckets", R"({"name":"tessellarium"})");
    }

    std::map<std::string, plist::Value> restorableSettings()
    {
        std::map<std::string, plist::Value> values;
        for (const auto& key : restorableSettingsKeys())
            if (auto value = engineSettings.object(key))
                values.emplace(key, std::move(*value));
        return values;
    }
    static std::set<std::string> keysOf(const std::map<std::string, plist::Value>& values)
    {
        std::set<std::string> keys;
        for (const auto& [key, value] : values)
            keys.insert(key);
        return keys;
    }

    void press(const char* button)
    {
        auto* control = named<QPushButton>(window, button);
        ASSERT_TRUE(control) << button;
        ASSERT_TRUE(control->isEnabled()) << button;
        click(window, button);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(driveEventLoopUntilWithin(
            [&] { return !lab->liveState.get().isRunning && control->isEnabled(); }, 600s))
            << button << ": " << lab->liveState.get().statusDescription << " / "
            << service->processStateDescription();
        drainEventLoop();
    }

    void openDiagnosticsWindow()
    {
        controller->showDiagnosticsWindow();
        drainEventLoop();
        window = controller->diagnosticsWindow();
        ASSERT_TRUE(window && window->isVisible());
        ASSERT_TRUE(
            driveEventLoopUntilWithin([&] { return lab->liveState.get().didFinishActiveSeedLookup; }, 30s));
        drainEventLoop();
    }

    std::string errorsOfTheLab() const
    {
        std::string errors;
        for (const auto& line : shell.log)
            if (line.source == "Recovery Lab" && line.kind == "error")
                errors += line.message + "\n";
        return errors;
    }
};

} // namespace

// The fresh setup's daemon is a new process the supervisor launches, which makes the new seed; the saved
// setup comes back with its seed and settings and its daemon is started on it again. (A backup needs the
// daemon's upload capacity, which the local daemon's autopilot does not form within a test here, so the
// walk archives a setup of saved sources only.)
TEST_F(SupervisedRecoveryLabWalk, StartFreshAndRestoreOverTheSupervisedDaemon)
{
    const auto settingsBefore = restorableSettings();
    ASSERT_FALSE(settingsBefore.empty());
    const auto sourcesBefore = engine->sourceFolders().get();

    openDiagnosticsWindow();
    ASSERT_FALSE(HasFatalFailure());

    press("Archive Local State + Start Fresh");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(errorsOfTheLab(), "");
    ASSERT_EQ(lab->listArchiveManifests().size(), 1u);
    const auto archived = lab->listArchiveManifests().front();
    EXPECT_TRUE(archived.archivedSeedCopyPath);
    EXPECT_EQ(lab->liveState.get().statusDescription,
              "Fresh setup is active while Ziz3 Oreve starts in the background. Archive is ready at " +
                  archived.archivePath + ".");
    const auto freshSeed = readCachedActiveWalletSeed();
    ASSERT_TRUE(freshSeed);
    EXPECT_NE(*freshSeed, seed);
    EXPECT_TRUE(restorableSettings().empty());
    EXPECT_TRUE(engine->sourceFolders().get().empty());
    EXPECT_FALSE(lab->stateFiles().setupRollbackJournalExists());
    EXPECT_FALSE(lab->stateFiles().consensusTransitionJournalExists());
    EXPECT_FALSE(service->allowsRecoveryLabFreshConsensusTransitionStart());
    // The fresh setup's daemon comes up on its own state.
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return answers(); }))
        << service->liveState.get().currentOperationDescription;

    press("Restore Latest Archive");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(errorsOfTheLab(), "");
    EXPECT_EQ(readCachedActiveWalletSeed(), seed);
    auto settingsAfter = restorableSettings();
    settingsAfter.erase("TessellariumSourceExclusionDefaultsVersion");
    EXPECT_EQ(keysOf(settingsAfter), keysOf(settingsBefore));
    ASSERT_EQ(engine->sourceFolders().get().size(), 1u);
    EXPECT_EQ(engine->sourceFolders().get()[0].path, sourcesBefore[0].path);
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return answers(); }))
        << service->liveState.get().currentOperationDescription;
}
