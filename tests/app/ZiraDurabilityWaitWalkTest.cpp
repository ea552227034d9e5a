// A person pauses internet use in the control window while a warp waits for the network to hold its
// upload durably: the program's controller and window, the Zira controller and the internet card's stop
// as the program composes them, over the local daemon the test starts on 127.0.0.1. The network is made
// to take the upload and never confirm it.

#include "tests/app/ProgramZiraWalkFixture.h"
#include "tests/app/WindowWidgets.h"
#include "tests/support/FileContents.h"

#include "app/TessellariumAppComposition.h"
#include "core/runtime/Sleep.h"
#include "platform/TimeSource.h"
#include "renterd/internet/TessellariumInternetUsageService.h"
#include "warp/TessellariumWarpController.h"

#include <QPushButton>

#include <gtest/gtest.h>

#include <optional>

using namespace std::chrono_literals;

namespace tess::test {
namespace {

struct ZiraDurabilityWaitWalk : ProgramZiraWalk {
    int durabilityWaits = 0;

    void amendWarpServices(TessellariumWarpControllerServices& services) override
    {
        services.transfers.waitUntilDurable = [this](std::map<std::string, std::int64_t>, std::string, double,
                                                     std::stop_token token) -> QCoro::Task<void> {
            ++durabilityWaits;
            auto sleeping = sleepFor(std::chrono::hours(24), token);
            co_await std::move(sleeping);
        };
    }

    void SetUp() override
    {
        ProgramZiraWalk::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        installStopNetworkWorkForBlockedInternet(*shell.internet, shell.commonDocuments,
                                                 [this]() -> TessellariumWarpController& { return *warp; });
    }
};

TEST_F(ZiraDurabilityWaitWalk, PausingInternetUseEndsAWarpsWaitForDurableStorageAndLeavesTheFolderAsItWas)
{
    const auto photos = folder / "photos";
    writeFileBytes(photos / "report.txt", std::string(30'000, 'r'));
    std::optional<std::string> outcome;
    auto warping = [](TessellariumWarpController& controller, std::filesystem::path folder,
                      std::optional<std::string>& into) -> QCoro::Task<void> {
        try {
            (void)co_await controller.warpFolder(std::move(folder));
            into = "completed";
        } catch (const std::exception& error) {
            into = error.what();
        }
    }(*warp, photos, outcome);
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return durabilityWaits == 1; }, 60s))
        << warp->runtimeState.get().currentOperationTitle << ": "
        << warp->runtimeState.get().currentOperationDetail;
    EXPECT_EQ(warp->runtimeState.get().currentOperationTitle, "Securing Zira");

    // The internet card's Paused, in the window.
    view->refresh();
    if (named<QPushButton>(view, "Show controls"))
        click(view, "Show controls");
    if (!named<QPushButton>(view, "Paused"))
        click(view, "Actions", "sectionButton");
    const auto pausedAt = now();
    click(view, "Paused");
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return outcome.has_value(); }, 30s))
        << "the wait outlived the pause";
    EXPECT_LT(now() - pausedAt, std::chrono::seconds(900)) << "the deadline ended it, not the pause";
    EXPECT_NE(*outcome, "completed");
    const auto& state = warp->runtimeState.get();
    EXPECT_EQ(state.currentOperationTitle, "Zira paused");
    EXPECT_EQ(state.currentOperationDetail,
              "No local data was changed. Resume internet use and run Zira again.");
    EXPECT_FALSE(state.isWarping);
    EXPECT_TRUE(state.knownWarpedFolders.empty());
    EXPECT_EQ(readWholeFile(photos / "report.txt"), std::string(30'000, 'r'));
    EXPECT_EQ(TessellariumOperationGate::shared().state().activeKind, TessellariumOperationKind::idle);
}

} // namespace
} // namespace tess::test
