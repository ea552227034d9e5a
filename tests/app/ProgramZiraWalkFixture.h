#pragma once

// The program's controller and control window (ProgramPathWalk) with the Zira controller as the program
// composes it, in the data root's Zira folder and its on-demand files domain folder beside it; each
// recovery checkpoint a warp asks for is the engine's own, with its reason kept and a moment for the
// test right after it (before the warp replaces its folder). The folder dialog answers from a script;
// the Zira row and the actions' result line are found by their accessible names.

#include "tests/app/ProgramPathWalkFixture.h"
#include "tests/app/ScriptedItemChooser.h"
#include "tests/app/WindowWidgets.h"

#include "app/TessellariumAppComposition.h"
#include "platform/fileprovider/FileProviderManager.h"
#include "warp/TessellariumWarpController.h"

#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tess::test {

struct ProgramZiraWalk : ProgramPathWalk {
    MemorySettings warpSettings;
    fileprovider::InProcessManager domainManager;
    std::unique_ptr<TessellariumWarpController> warp;
    std::filesystem::path warpRoot;
    std::filesystem::path domainFolder;
    std::vector<std::string> checkpointReasons;
    // What a test does while a warp runs, after its recovery checkpoint and before its swap.
    std::function<void()> afterCheckpoint;
    std::shared_ptr<ScriptedItemChooser> chooser = std::make_shared<ScriptedItemChooser>();

    // The test's own change to the program's Zira services, before the controller is made.
    virtual void amendWarpServices(TessellariumWarpControllerServices&) {}

    void composeServices(TessellariumAppServices& services) override
    {
        warpRoot = warpRootFolder();
        domainFolder = warpDomainFolder();
        auto warpServices = programWarpServices(warpSettings, domainManager);
        amendWarpServices(warpServices);
        auto checkpoint = warpServices.createRecoveryCheckpoint;
        warpServices.createRecoveryCheckpoint =
            [this, checkpoint](std::string reason, std::int64_t minShards, std::int64_t totalShards,
                               std::stop_token token) -> QCoro::Task<void> {
            checkpointReasons.push_back(reason);
            co_await checkpoint(std::move(reason), minShards, totalShards, token);
            if (afterCheckpoint)
                afterCheckpoint();
        };
        warp = std::make_unique<TessellariumWarpController>(std::move(warpServices));
        services.warp = warp.get();
    }

    void SetUp() override
    {
        ProgramPathWalk::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        view->setItemChooser(chooser);
    }

    // The Zira row of the Actions section, under either of its names.
    QPushButton* ziraRow() const
    {
        for (auto* button : view->findChildren<QPushButton*>("actionRow"))
            if ((button->accessibleName() == "Zira folder" || button->accessibleName() == "Warping") &&
                button->isVisible())
                return button;
        return nullptr;
    }

    // The controls shown and the Actions section open, as a person opens them to reach the Zira row.
    void openActions()
    {
        view->refresh();
        if (named<QPushButton>(view, "Show controls"))
            click(view, "Show controls");
        if (!ziraRow())
            click(view, "Actions", "sectionButton");
    }

    // The actions' result line: what Zira did last.
    std::string actionsLine() const
    {
        auto* line = named<QLabel>(view, "Actions result");
        return line ? line->text().toStdString() : std::string();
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
