#pragma once

// The control window over the program's composition for the setup and recovery panel and its recovery
// tasks: the engine with the program's environments over a local daemon (started by the test on
// 127.0.0.1) whose wallet seed is this computer's, the program's Recovery Lab with its archive of the
// current setup, and the real window on the offscreen platform. Once the window is up, its waits run
// on a manual virtual clock the test moves.

#include "tests/app/AppCompositionFixture.h"
#include "tests/app/AppShellFixture.h"
#include "tests/app/WindowStateAtFirstStart.h"
#include "tests/app/WindowWidgets.h"

#include "app/TessellariumAppComposition.h"
#include "app/TessellariumAppController.h"
#include "app/setup/TessellariumInstallLabController.h"
#include "app/windows/TessellariumControlWindowView.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "engine/restore/BackupEngineSharedUtilities.h"
#include "platform/TimeSource.h"
#include "renterd/RenterdServiceDefaults.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace tess::test {

struct RecoveryWindowFixture : AppComposition {
    AppShellHarness shell;
    std::unique_ptr<TessellariumRedundancySettingsStore> redundancy;
    std::unique_ptr<TessellariumRecoveryLabController> lab;
    std::unique_ptr<TessellariumAppController> controller;
    std::optional<VirtualClock::Install> clock;
    TessellariumControlWindowView* view = nullptr;
    std::string seed;

    // The test's own services, over the composition's, before the controller is made.
    virtual void composeServices(TessellariumAppServices&) {}
    // What the test needs of the window before it starts.
    virtual void windowPresented() {}

    void SetUp() override
    {
        ::setenv("TESSELLARIUM_RESOURCES", TESS_BUNDLE_RESOURCES_DIR, 0);
        AppComposition::SetUp();
        resetActiveWalletSeedCache();
        seed = normalizedSeedPhrase(daemon->settings().seed);
        storeActiveWalletSeed(seed);
        redundancy = std::make_unique<TessellariumRedundancySettingsStore>(
            settings, [] { return false; },
            redundancySettingsNeeds([this]() -> RenterdService& { return *service; }));
        // The daemon is the test's own: it is neither stopped nor started by the archive.
        lab = programRecoveryLab(
            *redundancy,
            [this](const std::string& source, const std::string& kind, const std::string& message) {
                shell.log.push_back({source, kind, message});
            },
            [](std::stop_token) -> QCoro::Task<void> { co_return; }, [] {});
        shell.makeServices();
        auto services = shell.services();
        services.renterd = service.get();
        services.engine = engine.get();
        services.recoveryLab = lab.get();
        services.loadCurrentSeedPhrase = [this] { return loadCurrentSeedPhrase(*freezeGate, *service); };
        composeServices(services);
        controller = std::make_unique<TessellariumAppController>(services);
        // From here on the window's waits run on a clock the test moves.
        clock.emplace(VirtualClock::Mode::manual);
        controller->presentMainWindow();
        drainEventLoop();
        view = first<TessellariumControlWindowView>(controller->controlWindow());
        ASSERT_TRUE(view);
        windowPresented();
    }

    // The seed-recovery coordinator over the program's environment, as the program composes it, for a
    // test that reaches it through the window (the shell's own answers only whether a recovery waits).
    void useProgramSeedRecovery()
    {
        shell.seedRecovery.installEnvironment(makeProgramSeedRecoveryEnvironment(
            *lab, *service, *engine, shell.commonDocuments, *shell.guidedSetup,
            TessellariumOperationGate::shared(), *freezeGate));
    }

    void TearDown() override
    {
        // The window's store is process-wide: what a test left in it is not left for the next, which
        // finds it as a first start leaves it.
        windowStateAtFirstStart();
        controller.reset();
        drainEventLoop();
        clock.reset();
        lab.reset();
        redundancy.reset();
        AppComposition::TearDown();
    }
};

} // namespace tess::test
