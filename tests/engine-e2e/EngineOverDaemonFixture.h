#pragma once

// A test's engine over the local daemon of an object-transfer fixture: the daemon marked live, an open
// operation gate, the engine over a program folder of its own with the runs environment `Runs` (a
// `test::PassThroughCheckpointRuns` or a script built on it) and one source folder.

#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumMaintenanceCoordinator.h"
#include "core/UUID.h"
#include "tests/engine-e2e/DaemonEngineFixtures.h"
#include "tests/renterd-e2e/ObjectTransferFixture.h"
#include "tests/support/RunSync.h"

#include <filesystem>
#include <memory>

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

    void SetUp() override
    {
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
        runs = std::make_shared<Runs>(*service, *engine);
        runs->gate = gate.get();
        runs->reconciledWarpStateCheck = [](const std::string&) {};
        engine->setRunsEnvironment(runs);
        source = root.path() / "source";
        std::filesystem::create_directories(source);
        engine->sourceFolders.set({BackupEngineSourceFolder{UUID::random(), source.string()}});
    }

    void TearDown() override
    {
        engine.reset();
        runs.reset();
        coordinator.cancelAll();
        gate.reset();
        (void)runSync(TessellariumActivityLogStore::shared().exportRecentText());
        ObjectTransferFixture::TearDown();
    }
};

} // namespace tess::test
