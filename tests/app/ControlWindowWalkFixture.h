#pragma once

// The program's controller and control window over the local daemon (started by the test on
// 127.0.0.1) and a backup engine over it, as the walks through the window drive them: the engine's
// real recovery checkpoints, the shell's services, a new account's archive over the walk's own daemon.
// A walk adds its own services (scripted computer checks, say) before the controller is made.

#include "tests/app/AppShellFixture.h"
#include "tests/app/ScriptedItemChooser.h"
#include "tests/app/WindowStateAtFirstStart.h"
#include "tests/engine-e2e/DaemonEngineFixtures.h"
#include "tests/renterd-e2e/ObjectTransferFixture.h"
#include "tests/support/PacedVirtualTime.h"

#include "app/TessellariumAppComposition.h"
#include "app/TessellariumAppController.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "engine/runs/BackupEngineScanPassFeed.h"
#include "recovery-lab/TessellariumRecoveryLabSeedRecoveryServices.h"
#include "renterd/RenterdServiceDefaults.h"
#include "renterd/account/TessellariumAccountUsageSnapshot.h"
#include "renterd/configuration/TessellariumRedundancySettingsStore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tess::test {

struct ControlWindowWalkFixture : ObjectTransferFixture {
    // The daemon needs real time to store what is sent: virtual time runs paced to the wall clock, from
    // the first request to the last wait of the tear-down.
    std::optional<PacedVirtualTime> time;
    // The program's requests still with the daemon, from the first: the tear-down lets them end.
    std::optional<ExchangesAwaitingAnswer> exchanges;
    AppShellHarness shell;
    MemorySettings engineSettings;
    std::unique_ptr<TessellariumOwnerMutationFreezeGate> freezeGate;
    std::unique_ptr<TessellariumIdleMemoryReliefCoordinator> relief;
    std::unique_ptr<TessellariumOperationGate> operationGate;
    TessellariumMaintenanceCoordinator coordinator;
    std::unique_ptr<BackupEngineController> engine;
    // The runs read the internet policy the window shows: the shell's, whose path is satisfied.
    std::shared_ptr<ProgramCheckpointRuns> runs;
    std::unique_ptr<TessellariumRedundancySettingsStore> redundancy;
    std::unique_ptr<TessellariumAppController> controller;
    std::filesystem::path source;

    // Before the shell makes its services: what this computer holds at the walk's start.
    virtual void prepareShell() {}
    // The walk's own services, over the fixture's, before the controller is made.
    virtual void composeServices(TessellariumAppServices&) {}

    void SetUp() override
    {
        ::setenv("TESSELLARIUM_RESOURCES", TESS_BUNDLE_RESOURCES_DIR, 0);
        windowStateAtFirstStart();
        time.emplace();
        exchanges.emplace();
        // The account counts what the walk's engine protects, as the program's does.
        amendCollaborators = [this](RenterdService::Collaborators& c) {
            c.accountUsageEngineFigures = [this] {
                return engine ? accountUsageEngineFigures(*engine) : TessellariumAccountUsageEngineFigures{};
            };
        };
        ObjectTransferFixture::SetUp();
        daemon->prepareForUploads();
        service->updateLiveState(
            [](RenterdLiveState& s) { s.isProcessRunning = s.isApiResponsive = s.isConsensusSynced = true; });
        freezeGate = std::make_unique<TessellariumOwnerMutationFreezeGate>(root.path() / "no-marker");
        relief = std::make_unique<TessellariumIdleMemoryReliefCoordinator>([] {});
        operationGate = makeOpenOperationGate(engineSettings, *freezeGate, *relief, root.path() / "runtime");
        auto environment = std::make_shared<ProgramFolderEnvironment>();
        environment->program = root.path() / "Tessellarium";
        std::filesystem::create_directories(environment->program);
        engine = std::make_unique<BackupEngineController>(engineSettings, environment, *freezeGate,
                                                          coordinator, true);
        runs = std::make_shared<ProgramCheckpointRuns>(*service, renterdRunsEnvironmentNeeds(*engine));
        runs->gate = operationGate.get();
        runs->reconciledWarpStateCheck = [](const std::string&) {};
        installProgramRecoveryCheckpoints(*runs, *service, *engine, *daemon);
        engine->setRunsEnvironment(runs);
        engine->setScanPassFeedEnvironment(makeRenterdScanPassFeedEnvironment(*service));
        // Scheduled runs stay off, so that the backup of this walk is the one the person starts.
        engine->runScheduling().setSuspendedForTests(true);
        source = root.path() / "Pictures";
        std::filesystem::create_directories(source / "cache");
        std::ofstream(source / "holiday.txt") << std::string(50'000, 'h');
        std::ofstream(source / "cache" / "thumbs.db") << "t";
        std::ofstream(source / "notes.tmp") << "scratch";

        prepareShell();
        shell.makeServices();
        runs->internet = shell.internet.get();
        auto services = shell.services();
        services.renterd = service.get();
        services.engine = engine.get();
        services.operationGate = operationGate.get();
        // The redundancy choice applies to the walk's daemon, as the program's applies to its own.
        redundancy = std::make_unique<TessellariumRedundancySettingsStore>(
            shell.settings, [] { return false; },
            redundancySettingsNeeds([this]() -> RenterdService& { return *service; }));
        services.redundancySettings = redundancy.get();
        composeServices(services);
        // A new account archives the current setup as the program does, over the walk's daemon service
        // and engine. The daemon is the test's own, so it is neither stopped nor started and its files
        // stay where the test keeps them; at this first start no seed is active yet. The new setup's
        // daemon stands in as what its first start leaves: the walk daemon's own wallet phrase as the
        // new account's seed, which the change waits for before it commits.
        auto archive = makeProgramRecoveryLabArchiveServices(*service, *engine, *operationGate, *freezeGate,
                                                             shell.settings, *redundancy, *shell.internet);
        archive.stopDaemon = [](std::stop_token) -> QCoro::Task<void> { co_return; };
        // That daemon runs on by design: the program's question whether it still runs would refuse.
        archive.isDaemonStillRunning = {};
        archive.startDaemonIfAllowed = [] {};
        archive.daemonDataDirectory = [this] { return std::optional(root.path() / "first-start-daemon"); };
        auto newAccountSeed = std::make_shared<std::optional<std::string>>();
        archive.readActiveSeed = [newAccountSeed] { return *newAccountSeed; };
        archive.startFreshDaemon = [this, newAccountSeed] {
            *newAccountSeed = normalizedSeedPhrase(daemon->settings().seed);
            return true;
        };
        shell.recoveryLab->installArchiveServices(std::move(archive));
        controller = std::make_unique<TessellariumAppController>(services);
    }

    void TearDown() override
    {
        // The window's store is process-wide: what this walk opened or started (the controls, a
        // section, the new account's phase) is not left for the next test.
        windowStateAtFirstStart();
        controller.reset();
        drainEventLoop();
        redundancy.reset();
        engine.reset();
        runs.reset();
        coordinator.cancelAll();
        operationGate.reset();
        // Live-state reads that the uploads started may still wait for the daemon's answer; the daemon
        // answers in real time, so the loop runs until they have their answers (a bounded while at
        // most) and what the answers start has run, before the service goes.
        letRequestsEnd(*exchanges);
        ObjectTransferFixture::TearDown();
        resetActiveWalletSeedCache();
        time.reset();
    }
};

} // namespace tess::test
