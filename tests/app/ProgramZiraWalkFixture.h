#pragma once

// The program's controller and control window (ProgramPathWalk) with the program's Zira controller in
// the test's data root, for the walks that drive Zira through the real windows. The folder dialog
// answers from a script.

#include "tests/app/ProgramPathWalkFixture.h"
#include "tests/app/ScriptedItemChooser.h"

#include "platform/fileprovider/FileProviderManager.h"
#include "warp/TessellariumWarpController.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace tess::test {

struct ProgramZiraWalk : ProgramPathWalk {
    MemorySettings warpSettings;
    fileprovider::InProcessManager domainManager;
    std::unique_ptr<TessellariumWarpController> warp;
    std::filesystem::path warpRoot;
    std::filesystem::path domainFolder;
    std::shared_ptr<ScriptedItemChooser> chooser = std::make_shared<ScriptedItemChooser>();

    // The test's own Zira services, over the program's, before the controller is made.
    virtual void amendWarpServices(TessellariumWarpControllerServices&) {}

    void composeServices(TessellariumAppServices& services) override
    {
        warpRoot = warpRootFolder();
        domainFolder = warpDomainFolder();
        auto warpServices = programWarpServices(warpSettings, domainManager);
        amendWarpServices(warpServices);
        warp = std::make_unique<TessellariumWarpController>(std::move(warpServices));
        services.warp = warp.get();
    }

    void SetUp() override
    {
        ProgramPathWalk::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        view->setItemChooser(chooser);
    }

    void TearDown() override
    {
        controller.reset();
        drainEventLoop();
        warp.reset();
        ProgramPathWalk::TearDown();
    }
};

} // namespace tess::test
