#pragma once

// The two installations of the seed-recovery tests: the first backs up through the program's own scan,
// publication and checkpoints over a daemon the test starts; the second has its own home (keychain
// stand-in, settings, daemon data), a daemon its own supervisor launches from the bundle, and shares
// only the first one's simulated network, as two machines share the real one.

#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "core/TessellariumSettingsStore.h"
#include "engine/controller/BackupEngineControllerPartNeeds.h"
#include "engine/recovery/BackupEngineRecoveryCheckpoints.h"
#include "engine/recovery/RenterdBackupEngineRecoveryCheckpointEnvironment.h"
#include "engine/retention/BackupEngineRetentionPolicy.h"
#include "engine/runs/BackupEngineScanPassFeed.h"
#include "platform/UserDefaults.h"
#include "platform/base/Paths.h"
#include "renterd/RenterdServiceDefaults.h"
#include "renterd/configuration/TessellariumRedundancySettingsStore.h"
#include "renterd/internet/TessellariumInternetUsageService.h"
#include "renterd/livestate/RenterdLiveStateRefresher.h"
#include "renterd/seed/RenterdSeedCustody.h"
#include "renterd/seed/RenterdWalletSeedCustody.h"
#include "renterd/supervisor/RenterdProcessTable.h"
#include "renterd/supervisor/RenterdSupervisor.h"
#include "tests/engine-e2e/EngineOverDaemonFixture.h"
#include "tests/support/BackupEngineControllerTestAccess.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/PacedVirtualTime.h"
#include "tests/support/ScriptedPathMonitor.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TestDaemonListener.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>

// The fixtures name the file system by this alias whichever test includes them first.
namespace fs = std::filesystem;

namespace tess::test {

// How a second installation keeps what a relaunch finds.
struct SecondInstallationOptions {
    // The program's own settings file in the home, shared by the daemon service and the engine as the
    // program shares it, instead of settings that end with the process.
    bool persistentSettings = false;
    // A relaunch keeps the keyring as the launch before left it; otherwise the given words are stored
    // at every launch.
    bool relaunchKeepsKeyring = false;
    // The daemon service's entries that the program's composition fills from the backup engine (what the
    // account's usage record counts among them), given this installation's engine (none before it is
    // made and once it has gone). Without them the service has only its own defaults.
    std::function<void(RenterdService::Collaborators&, std::function<BackupEngineController*()>)>
        engineEntries;
};

// The second installation: its own home (keychain stand-in, settings, daemon data), a daemon that its
// own supervisor launches from the bundle, its own engine and gate. The first installation's network
// folder is the only thing it shares: the one network of this user, as a second data root finds it.
struct SecondInstallation {
    ScopedEnvironmentVariable homeVariable;
    ScopedEnvironmentVariable networkVariable;
    MemorySettings memoryServiceSettings;
    MemorySettings memoryEngineSettings;
    std::unique_ptr<TessellariumSettingsStore> fileSettings;
    TessellariumSettingsProviding& serviceSettings;
    TessellariumSettingsProviding& engineSettings;
    std::unique_ptr<RenterdService> service;
    RenterdLaunchConfiguration configuration;
    // The installation's redundancy choice, over its own settings and daemon service.
    std::unique_ptr<TessellariumRedundancySettingsStore> redundancy;
    std::unique_ptr<TessellariumOwnerMutationFreezeGate> freeze;
    // The installation's retention choice, over the engine's settings.
    std::unique_ptr<BackupEngineRetentionPolicyStore> retention;
    // The installation's internet usage choice, over the engine's settings: the process-wide service
    // reads the settings of whichever home first used it, which in a test process is an earlier test's.
    std::unique_ptr<TessellariumInternetUsageService> internetUsage;
    std::unique_ptr<TessellariumIdleMemoryReliefCoordinator> relief;
    std::unique_ptr<TessellariumOperationGate> gate;
    TessellariumMaintenanceCoordinator coordinator;
    std::unique_ptr<BackupEngineController> engine;
    std::shared_ptr<ProgramCheckpointRuns> runs;
    std::shared_ptr<BackupEngineRecoveryCheckpoints> checkpoints;
    std::vector<std::string> log;
    // Told of each line of the daemon service's activity log as it is appended.
    std::function<void(const std::string&)> onLogLine;

    SecondInstallation(const fs::path& home, const fs::path& network, const std::string& seedWords,
                       SecondInstallationOptions options = {})
        : homeVariable("TESSELLARIUM_HOME", home.c_str()), networkVariable("TESS_LOCAL_NETWORK_DIR", network.c_str()),
          fileSettings(options.persistentSettings
                           ? std::make_unique<TessellariumSettingsStore>(
                                 std::make_shared<UserDefaults>("legacy", home / "legacy-defaults.plist"),
                                 home / "settings" / TessellariumSettingsStore::kSettingsFileName)
                           : nullptr),
          serviceSettings(fileSettings ? static_cast<TessellariumSettingsProviding&>(*fileSettings)
                                       : memoryServiceSettings),
          engineSettings(fileSettings ? static_cast<TessellariumSettingsProviding&>(*fileSettings)
                                      : memoryEngineSettings)
    {
        ::setenv("TESSELLARIUM_RESOURCES", TESS_BUNDLE_RESOURCES_DIR, 0);
        // A relaunch finds the launch configuration of the launch before it.
        const bool relaunch = fs::exists(home / "Tessellarium");
        fs::create_directories(home);
        if (fileSettings)
            fs::create_directories(home / "settings");
        resetActiveWalletSeedCache();
        RenterdService::Collaborators c;
        // The test's own daemon listens on the configured address.
        c.isDaemonListener = tess::test::listenerIsATestDaemon;
        c.ownerFreezeIsActive = [] { return false; };
        // The daemon service sees this installation's own gate, as the program's does (made below).
        c.operationGateState = [this] { return gate ? gate->state() : TessellariumOperationGateState{}; };
        c.applicationSupportDirectory = [] { return makeRenterdSharedFolder(paths::applicationSupport()); };
        c.appendActivityLogEntry = [this](const std::string&, const std::string&,
                                          const std::string& message) {
            log.push_back(message);
            if (onLogLine)
                onLogLine(message);
        };
        c.invalidateStorageUsageCaches = [] {};
        c.uploadFinalizationStallRecovery = [](RenterdLaunchConfiguration, std::uint64_t, std::stop_token) -> QCoro::Task<void> { co_return; };
        c.requestWorthwhilePruning = [](const std::string&) {};
        // A connected link the policy lets every transfer use, as the program's policy reports it here.
        c.internetUsageState = [] { return TessellariumInternetUsageState{}; };
        if (options.engineEntries)
            options.engineEntries(c, [this] { return engine.get(); });
        service = std::make_unique<RenterdService>(serviceSettings, std::nullopt, std::move(c));
        redundancy = std::make_unique<TessellariumRedundancySettingsStore>(
            serviceSettings, [] { return false; },
            redundancySettingsNeeds([this]() -> RenterdService& { return *service; }));
        configuration = service->currentLaunchConfiguration();
        if (!relaunch) {
            configuration.httpAddress = "127.0.0.1:" + std::to_string(reserveLoopbackPort());
            configuration.s3Address = "127.0.0.1:" + std::to_string(reserveLoopbackPort());
            configuration = service->persistLaunchConfiguration(configuration);
        }
        // What the guided setup's seed entry leaves: the words, normalised, in this installation's custody.
        if (!relaunch || !options.relaunchKeepsKeyring)
            storeActiveWalletSeed(normalizedSeedPhrase(seedWords));

        freeze = std::make_unique<TessellariumOwnerMutationFreezeGate>(home / "no-marker");

        retention = std::make_unique<BackupEngineRetentionPolicyStore>(engineSettings, *freeze,

                                                                     [](bool, const std::string&) {});
        internetUsage = std::make_unique<TessellariumInternetUsageService>(
            engineSettings, std::make_unique<ScriptedPathMonitor>(NetworkPathState{true, false, false, {"wiredEthernet"}}));
        relief = std::make_unique<TessellariumIdleMemoryReliefCoordinator>([] {});
        gate = makeOpenOperationGate(engineSettings, *freeze, *relief, home / "runtime");
        auto environment = std::make_shared<ProgramFolderEnvironment>();
        environment->program = home / "Tessellarium";
        fs::create_directories(environment->program);
        engine =
            std::make_unique<BackupEngineController>(engineSettings, environment, *freeze, coordinator, true);
        runs = std::make_shared<ProgramCheckpointRuns>(*service, renterdRunsEnvironmentNeeds(*engine));
        runs->gate = gate.get();
        runs->reconciledWarpStateCheck = [](const std::string&) {};
        // The supervisor's daemon, whose live state the service reads as the program's does.
        runs->refreshesDaemonLiveState = true;
        engine->setRunsEnvironment(runs);
        checkpoints =
            makeRenterdRecoveryCheckpoints(*service, recoveryCheckpointNeeds(*engine),
                                           heldBackupConfigurationReader(*engine), nullptr, {}, nullptr);
        runs->recoveryCheckpoints = checkpoints;
        engine->setScanPassFeedEnvironment(makeRenterdScanPassFeedEnvironment(*service));
    }

    bool answers() const
    {
        const auto& state = service->liveState.get();
        return state.isProcessRunning && state.isApiResponsive &&
               !service->supervisor().isPreparingLaunch() && !service->supervisor().isStartupTaskRunning();
    }

    void start()
    {
        // This computer's account waits for its recovery from the seed words, so the program starts its
        // daemon only within that recovery. The tests bring it up by hand before the recovery, and the
        // account waits again afterwards.
        auto& custody = service->seedCustody();
        const bool waitsForRecovery = custody.currentAccountNeedsSeedRecoveryAfterLocalReset();
        custody.setCurrentAccountNeedsSeedRecoveryAfterLocalReset(false);
        const bool started = service->startRenterdIfAllowed(false, false, false);
        custody.setCurrentAccountNeedsSeedRecoveryAfterLocalReset(waitsForRecovery);
        ASSERT_TRUE(started);
        ASSERT_TRUE(driveEventLoopUntilWithin([&] { return answers(); }, std::chrono::seconds(300)));
    }

    ~SecondInstallation()
    {
        coordinator.cancelAll();
        driveEventLoopUntil([&] { return !coordinator.isExecutingJob(); });
        runs->recoveryCheckpoints.reset();
        checkpoints.reset();
        engine.reset();
        runs.reset();
        gate.reset();
        service->supervisor().cancelLifecycleTasks();
        service->liveStateRefresher().stopRefresh();
        try {
            signalMatchingDaemonsNow(configuration, true);
            runSync(tess::waitForMatchingDaemonsToExit(configuration, std::chrono::seconds(30)));
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
        service.reset();
        drainEventLoop();
        resetActiveWalletSeedCache();
    }
};

struct SeedRecoveryFixture : EngineOverDaemonFixture<ProgramCheckpointRuns> {
    std::unique_ptr<TessellariumRedundancySettingsStore> redundancy;
    std::shared_ptr<BackupEngineRecoveryCheckpoints> checkpoints;
    std::string seed;

    void SetUp() override
    {
        // The base fixture points TESSELLARIUM_HOME at the test's home, and puts it back after its own
        // tear-down.
        EngineOverDaemonFixture<ProgramCheckpointRuns>::SetUp();
        resetActiveWalletSeedCache();
        seed = normalizedSeedPhrase(daemon->settings().seed);
        storeActiveWalletSeed(seed);
        // The owner chose the balanced protection, which the bundle carries to the next installation.
        redundancy = std::make_unique<TessellariumRedundancySettingsStore>(
            settings, [] { return false; },
            redundancySettingsNeeds([this]() -> RenterdService& { return *service; }));
        settings.setValue(plist::Value(std::string("balanced")),
                          TessellariumRedundancySettingsStore::kSettingsKey);
        redundancy->reloadRedundancyPresetFromSettings();
        checkpoints = makeRenterdRecoveryCheckpoints(
            *service, recoveryCheckpointNeeds(*engine), heldBackupConfigurationReader(*engine),
            redundancy.get(),
            // A retention choice other than the default, so that a recovery shows it carried over.
            [] { return presetPolicy(BackupEngineRetentionPolicyPreset::light); },
            [this](const std::string& line, bool) { recoveryLog.push_back(line); });
        runs->recoveryCheckpoints = checkpoints;
        engine->setScanPassFeedEnvironment(makeRenterdScanPassFeedEnvironment(*service));
        // The source folder saved, as the source editor leaves it: the bundle carries it over.
        BackupEngineConfiguration configuration;
        configuration.sourceFolders = engine->sourceFolders().get();
        configuration.protectionSourceSelection.presets = {BackupEngineProtectionSourcePreset::chooseFolders};
        configuration.protectionSourceSelection.customSourceFolders = engine->sourceFolders().get();
        ASSERT_TRUE(BackupEngineControllerTestAccess::saveConfiguration(*engine, configuration, false));
        BackupEngineControllerTestAccess::loadSourceConfiguration(*engine);
    }

    void TearDown() override
    {
        coordinator.cancelAll();
        driveEventLoopUntil([&] { return !coordinator.isExecutingJob(); });
        runs->recoveryCheckpoints.reset();
        checkpoints.reset();
        EngineOverDaemonFixture<ProgramCheckpointRuns>::TearDown();
        redundancy.reset();
        resetActiveWalletSeedCache();
    }

    void mineBlocks(int count)
    {
        ASSERT_EQ(daemon->post("/api/test/chain", nlohmann::json{{"advance", count}})->status, 200);
    }
};

// Changes smaller than the upload gate's size go up once they are a day old: the first pass sees
// them, the one a day later publishes them. A change of a full slab or more goes up at once.
inline BackupEngineScanPassResult backUpChanges(BackupEngineController& engine, PacedVirtualTime& paced)
{
    auto first = runSync(engine.runScanPass("manual", false));
    if (first.resultType != BackupEngineScanPassResultType::droppedBelowThreshold)
        return first;
    paced.clock().advance(std::chrono::hours(25));
    return runSync(engine.runScanPass("manual", false));
}

} // namespace tess::test
