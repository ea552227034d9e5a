/*
 * Drives the box that holds a maintenance helper through storing, terminating and clearing, with a
 * fake process, a hand-moved clock and a sender that only records signals. What counts is which
 * calls reach the fake and which signals follow as the clock advances.
 */
#include "renterd/supervisor/RenterdConsensusMaintenanceProcessBox.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace tess;
using namespace std::chrono_literals;

namespace {
// Stubborn by default: terminate is counted but the process keeps running, which forces the box to
// escalate. Clearing ignoresTerminate makes it stop at the first request.
struct FakeProcess : RenterdMaintenanceProcess {
    bool running = true;
    bool ignoresTerminate = true;
    int terminateCalls = 0;
    bool isRunning() const override { return running; }
    void terminate() override
    {
        ++terminateCalls;
        if (!ignoresTerminate)
            running = false;
    }
    std::int32_t processIdentifier() const override { return 4242; }
};

struct MaintenanceProcessBox : ::testing::Test {
    // Declared before the box, so the clock is installed when the box is built and outlives it.
    VirtualClock::Install clock{VirtualClock::Mode::manual};
    std::vector<std::pair<std::int32_t, int>> sentSignals;
    std::unique_ptr<RenterdConsensusMaintenanceProcessBox> box =
        std::make_unique<RenterdConsensusMaintenanceProcessBox>(
            [this](std::int32_t pid, int signal) { sentSignals.emplace_back(pid, signal); });
};
} // namespace

TEST_F(MaintenanceProcessBox, StubbornHelperIsKilledFiveSecondsAfterTerminateEvenWhenTheBoxIsGone)
{
    auto process = std::make_shared<FakeProcess>();
    box->store(process);
    box->terminate();
    EXPECT_EQ(process->terminateCalls, 1);
    // The pending kill must not depend on the box. The sender captures the fixture, so it can
    // still record afterwards.
    box.reset();
    clock->advance(4999ms);
    EXPECT_TRUE(sentSignals.empty());
    clock->advance(1ms);
    EXPECT_EQ(sentSignals, (std::vector<std::pair<std::int32_t, int>>{{4242, SIGKILL}}));
}

TEST_F(MaintenanceProcessBox, HelperThatStopsInTimeIsNeverSignalledAgain)
{
    auto process = std::make_shared<FakeProcess>();
    process->ignoresTerminate = false;
    box->store(process);
    box->terminate();
    clock->advance(10s);
    EXPECT_TRUE(sentSignals.empty());
    box->terminate(); // already finished: nothing
    EXPECT_EQ(process->terminateCalls, 1);
}

TEST_F(MaintenanceProcessBox, ClearForgetsOnlyTheSameProcess)
{
    auto current = std::make_shared<FakeProcess>();
    auto stale = std::make_shared<FakeProcess>();
    box->store(current);
    // Clearing with another process must leave the current one stored.
    box->clear(stale);
    EXPECT_EQ(box->process(), current);
    box->clear(current);
    EXPECT_EQ(box->process(), nullptr);
    box->terminate(); // no process: nothing
    EXPECT_EQ(current->terminateCalls, 0);
}

