#pragma once

// The shell's services with a backup engine of their own and the program's controller over both; no
// daemon runs. The controller goes first, then the engine and the maintenance it queued.
#include "tests/app/AppShellFixture.h"
#include "tests/engine-e2e/DaemonEngineFixtures.h"

#include "app/TessellariumAppController.h"
#include "core/TessellariumMaintenanceCoordinator.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "engine/controller/BackupEngineController.h"

#include <QWidget>

#include <functional>
#include <memory>

namespace tess::test {

struct AppShellEngine {
    // `beforeLaunch` sets up the engine as an earlier launch left it, before the controller is made.
    explicit AppShellEngine(AppShellHarness& shell,
                            const std::function<void(BackupEngineController&)>& beforeLaunch = {})
        : environment(std::make_shared<ProgramFolderEnvironment>()), freeze(shell.home.path() / "no-marker")
    {
        environment->program = shell.home.path() / "program";
        std::filesystem::create_directories(environment->program);
        engine =
            std::make_unique<BackupEngineController>(engineSettings, environment, freeze, coordinator, true);
        if (beforeLaunch)
            beforeLaunch(*engine);
        auto services = shell.services();
        services.engine = engine.get();
        controller = std::make_unique<TessellariumAppController>(services);
    }
    // The control window as a person first sees it: presented, with what it asked for drawn.
    QWidget* presentControlWindow()
    {
        controller->presentMainWindow();
        drainEventLoop();
        return controller->controlWindow();
    }

    ~AppShellEngine()
    {
        controller.reset();
        drainEventLoop();
        engine.reset();
        coordinator.cancelAll();
        drainEventLoop();
    }

    std::shared_ptr<ProgramFolderEnvironment> environment;
    TessellariumOwnerMutationFreezeGate freeze;
    TessellariumMaintenanceCoordinator coordinator;
    MemorySettings engineSettings;
    std::unique_ptr<BackupEngineController> engine;
    std::unique_ptr<TessellariumAppController> controller;
};

} // namespace tess::test
