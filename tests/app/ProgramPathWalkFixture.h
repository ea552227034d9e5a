#pragma once

// The program's controller and its control window over the local daemon (started by ProgramPath on
// 127.0.0.1) and the backup engine as the program composes them, for the walks that drive the real
// windows with clicks.

#include "tests/app/AppCompositionFixture.h"
#include "tests/app/AppShellFixture.h"
#include "tests/app/WindowWidgets.h"

#include "app/TessellariumAppController.h"
#include "app/windows/TessellariumControlWindowView.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>

namespace tess::test {

struct ProgramPathWalk : ProgramPath {
    AppShellHarness shell;
    std::unique_ptr<TessellariumAppController> controller;
    TessellariumControlWindowView* view = nullptr;

    // The test's own services, over the composition's, before the controller is made.
    virtual void composeServices(TessellariumAppServices&) {}

    void SetUp() override
    {
        ::setenv("TESSELLARIUM_RESOURCES", TESS_BUNDLE_RESOURCES_DIR, 0);
        ProgramPath::SetUp();
        shell.settings.setValue(plist::Value(true), TessellariumGuidedSetupStore::kCompletedKey);
        // The daemon's wallet seed is in the program's custody (ProgramPath), so the setup has one.
        shell.seedExists = true;
        shell.makeServices();
        auto services = shell.services();
        services.renterd = service.get();
        services.engine = engine.get();
        services.operationGate = &TessellariumOperationGate::shared();
        composeServices(services);
        controller = std::make_unique<TessellariumAppController>(services);
        controller->presentMainWindow();
        drainEventLoop();
        ASSERT_TRUE(controller->controlWindow());
        view = first<TessellariumControlWindowView>(controller->controlWindow());
        ASSERT_TRUE(view);
    }

    // Turns the loop, the clock hurried, while the program only waits for its own next due time: the
    // watch for queued requests (every 30 s), a retry's next attempt. These waits refresh the window at
    // every turn, which under the sanitizers makes a turn slow, and the clock's pace is counted in turns:
    // at the usual pace the waits were most of a walk's time. The hurried clock holds while a request
    // is with the daemon, so no request times out however slowly the daemon answers.
    bool hurriedUntil(const std::function<bool()>& condition,
                      std::chrono::steady_clock::duration guard = std::chrono::minutes(10))
    {
        PacedVirtualTime::Hurry hurry(*time, kHurry);
        return driveEventLoopUntilWithin(condition, guard);
    }
    static constexpr int kHurry = 50;

    void TearDown() override
    {
        controller.reset();
        drainEventLoop();
        // Reads the uploads started may still wait for the daemon, which answers in real time.
        letRequestsEnd(*exchanges);
        ProgramPath::TearDown();
    }
};

} // namespace tess::test
