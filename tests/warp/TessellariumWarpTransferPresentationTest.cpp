#include "warp/controller/TessellariumWarpTransferPresentation.h"

#include "platform/TimeSource.h"
#include "tests/support/RunSync.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tess {
namespace {

struct WarpTransferPresentation : ::testing::Test {
    VirtualClock::Install clock{VirtualClock::Mode::manual};
    Published<TessellariumWarpRuntimeState> state;
    TessellariumWarpTransferPresentation presentation{TessellariumWarpTransferPresentation::Needs{state}};

    void change(const std::function<void(TessellariumWarpRuntimeState&)>& edit)
    {
        auto s = state.get();
        edit(s);
        state.set(std::move(s));
    }
};

TEST_F(WarpTransferPresentation, TheFractionNeverMovesBackwardsAndStaysWithinZeroAndOne)
{
    struct Case {
        const char* what;
        std::optional<double> shown;
        double published;
        double expected;
    };
    const std::vector<Case> cases = {
        {"0.5 after 0.7 keeps 0.7", 0.7, 0.5, 0.7},
        {"1.7 shows 1", 0.2, 1.7, 1},
        {"negative with nothing shown", std::nullopt, -0.3, 0},
        {"not a number with nothing shown", std::nullopt, std::numeric_limits<double>::quiet_NaN(), 0},
        {"a larger value moves on", 0.25, 0.5, 0.5},
    };
    for (const auto& c : cases) {
        change([&](auto& s) { s.currentProgressFraction = c.shown; });
        presentation.publishProgressFraction(c.published);
        EXPECT_EQ(state.get().currentProgressFraction, c.expected) << c.what;
    }
}

TEST_F(WarpTransferPresentation, ARestoreAddsItsFilesUpToNinetyFourPercentAndTheirSpeeds)
{
    change([](auto& s) {
        s.isRestoring = true;
        s.currentTotalBytes = 100;
    });
    presentation.beginTransferMeasurement();
    presentation.setRestoreFileProgress("/Docs/a", 60, 1000);
    presentation.setRestoreFileProgress("/Docs/b", -5, 500);
    EXPECT_EQ(state.get().currentProcessedBytes, 60u) << "a negative count is 0";
    EXPECT_EQ(state.get().currentTransferSpeedBytesPerSecond, 1500);
    presentation.completeWarpRestoreFile("/Docs/a", 60);
    presentation.setRestoreFileProgress("/Docs/b", 39, 0);
    EXPECT_EQ(state.get().currentProcessedBytes, 99u);
    EXPECT_EQ(state.get().currentProgressFraction, 0.94);
    // A file that was never in flight still adds its bytes.
    presentation.completeWarpRestoreFile("/Docs/c", 1);
    EXPECT_EQ(state.get().currentProcessedBytes, 100u);
    // A zero speed changes nothing.
    const auto updatedAt = state.get().currentTransferSpeedUpdatedAt;
    clock->advance(std::chrono::seconds(1));
    presentation.publishTransferSpeed(0);
    EXPECT_EQ(state.get().currentTransferSpeedUpdatedAt, updatedAt);
}

TEST_F(WarpTransferPresentation, TheTickerAveragesOverTheMeasurementAndClearsTheSpeedOnceNothingRuns)
{
    change([](auto& s) {
        s.isWarping = true;
        s.currentProcessedBytes = 5'000'000;
    });
    // The first tick that sees bytes starts the measurement: divisor 1.
    presentation.tickLiveTransferPresentation(now());
    EXPECT_EQ(state.get().currentTransferSpeedBytesPerSecond, 5'000'000);
    clock->advance(std::chrono::seconds(4));
    change([](auto& s) { s.currentProcessedBytes = 20'000'000; });
    presentation.tickLiveTransferPresentation(now());
    EXPECT_EQ(state.get().currentTransferSpeedBytesPerSecond, 5'000'000);
    EXPECT_EQ(state.get().currentTransferSpeedUpdatedAt, now());

    // The 1 s ticker on the installed time source: once nothing runs, it clears what a flow showed.
    presentation.startLiveTransferPresentationTicker();
    change([](auto& s) { s.isWarping = false; });
    presentation.publishTransferSpeed(42);
    clock->advance(std::chrono::seconds(1));
    test::drainEventLoop();
    EXPECT_EQ(state.get().currentTransferSpeedBytesPerSecond, 0);
    EXPECT_FALSE(state.get().currentTransferSpeedUpdatedAt);
    // The measurement ended with it: the next flow's first tick starts a new one.
    clock->advance(std::chrono::seconds(30));
    change([](auto& s) {
        s.isRestoring = true;
        s.currentProcessedBytes = 1000;
    });
    presentation.tickLiveTransferPresentation(now());
    EXPECT_EQ(state.get().currentTransferSpeedBytesPerSecond, 1000);
}

TEST_F(WarpTransferPresentation, AnIdleTickerRestsAndTicksAgainOnItsOwnSecondOnceAFlowRuns)
{
    const auto started = now();
    presentation.startLiveTransferPresentationTicker();
    // Nothing runs and nothing is shown: an hour passes without a wake a second.
    clock->advance(std::chrono::hours(1) + std::chrono::milliseconds(500));
    test::drainEventLoop();
    EXPECT_EQ(clock->pendingWakes(), 0u);
    change([](auto& s) {
        s.isWarping = true;
        s.currentProcessedBytes = 3000;
    });
    // The next tick falls on the second the ticker kept before it rested, not a second from the change.
    clock->advance(std::chrono::milliseconds(499));
    test::drainEventLoop();
    EXPECT_EQ(state.get().currentTransferSpeedBytesPerSecond, 0);
    clock->advance(std::chrono::milliseconds(1));
    test::drainEventLoop();
    EXPECT_EQ(state.get().currentTransferSpeedBytesPerSecond, 3000);
    EXPECT_EQ(state.get().currentTransferSpeedUpdatedAt, started + std::chrono::seconds(3601));
    // Once the flow ends, the next tick clears its speed and the ticker rests again.
    change([](auto& s) { s.isWarping = false; });
    clock->advance(std::chrono::seconds(1));
    test::drainEventLoop();
    EXPECT_EQ(state.get().currentTransferSpeedBytesPerSecond, 0);
    EXPECT_FALSE(state.get().currentTransferSpeedUpdatedAt);
    EXPECT_EQ(clock->pendingWakes(), 0u);
    // A measurement begun while nothing runs is ended by the next tick, as a ticking ticker would.
    clock->advance(std::chrono::milliseconds(300));
    presentation.beginTransferMeasurement();
    clock->advance(std::chrono::milliseconds(700));
    test::drainEventLoop();
    change([](auto& s) {
        s.isRestoring = true;
        s.currentProcessedBytes = 500;
    });
    clock->advance(std::chrono::seconds(1));
    test::drainEventLoop();
    // Measured from the tick that first saw the bytes (divisor 1), not from the measurement's start.
    EXPECT_EQ(state.get().currentTransferSpeedBytesPerSecond, 500);
}

} // namespace
} // namespace tess
