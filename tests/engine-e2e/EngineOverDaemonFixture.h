#pragma once

// A test's engine over the local daemon of an object-transfer fixture: the daemon marked live, an open
// operation gate, the engine over a program folder of its own with the runs environment `Runs` (a
// `test::ProgramCheckpointRuns` or a script built on it) and one source folder. Every publication ends
// with the engine's real recovery checkpoint, sealed with the daemon's wallet seed in the program's
// custody under a home folder of the test's own.

#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumMaintenanceCoordinator.h"
#include "core/UUID.h"
#include "tests/engine-e2e/DaemonEngineFixtures.h"
#include "tests/renterd-e2e/ObjectTransferFixture.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tess::test {

template <class Runs>
struct EngineOverDaemonFixture : ObjectTransferFixture {
    MemorySettings engineSettings;
    std::unique_ptr<TessellariumOwnerMutationFreezeGate> freezeGate;
    std::unique_ptr<TessellariumIdleMemoryReliefCoordinator> relief;
    std::unique_ptr<TessellariumOperationGate> gate;
    TessellariumMaintenanceCoordinator coordinator;
    std::unique_ptr<BackupEngineController> engine;
    std::shared_ptr<Runs> runs;
    std::filesystem::path source;
    std::optional<ScopedEnvironmentVariable> home;
    // The recovery checkpoints' activity-log lines.
    std::vector<std::string> recoveryLog;

    void SetUp() override
    {
        home.emplace("TESSELLARIUM_HOME", (root.path() / "home").c_str());
        ObjectTransferFixture::SetUp();
        daemon->prepareForUploads();
        service->updateLiveState([](RenterdLiveState& s) {
            s.isProcessRunning = s.isApiResponsive = s.isConsensusSynced = true;
        });
        freezeGate = std::make_unique<TessellariumOwnerMutationFreezeGate>(root.path() / "no-marker");
        relief = std::make_unique<TessellariumIdleMemoryReliefCoordinator>([] {});
        gate = makeOpenOperationGate(engineSettings, *freezeGate, *relief, root.path() / "runtime");
        auto environment = std::make_shared<ProgramFolderEnvironment>();
        environment->program = root.path() / "Tessellarium";
        std::filesystem::create_directories(environment->program);
        engine = std::make_unique<BackupEngineController>(engineSettings, environment, *freezeGate, coordinator, true);
        runs = std::make_shared<Runs>(*service, renterdRunsEnvironmentNeeds(*engine));
        runs->gate = gate.get();
        runs->reconciledWarpStateCheck = [](const std::string&) {};
        installProgramRecoveryCheckpoints(*runs, *service, *engine, *daemon,
                                          [this](const std::string& line, bool) { recoveryLog.push_back(line); });
        engine->setRunsEnvironment(runs);
        source = root.path() / "source";
        std::filesystem::create_directories(source);
        engine->publishSourceFolders({BackupEngineSourceFolder{UUID::random(), source.string()}});
    }

    void TearDown() override
    {
        // A maintenance pass still under way ends before what it uses goes.
        coordinator.cancelAll();
        driveEventLoopUntil([&] { return !coordinator.isExecutingJob(); });
        engine.reset();
        if (runs)
            runs->recoveryCheckpoints.reset();
        runs.reset();
        coordinator.cancelAll();
        gate.reset();
        (void)runSync(TessellariumActivityLogStore::shared().exportRecentText());
        ObjectTransferFixture::TearDown();
        resetActiveWalletSeedCache();
        home.reset();
    }
};

} // namespace tess::test
