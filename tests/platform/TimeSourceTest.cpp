#include "platform/EventLoop.h"
#include "platform/TimeSource.h"
#include "tests/support/RunSync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace tess {
namespace {

// The real clock keeps one timer for its earliest wake. Each case schedules wakes (a delay of zero
// is due at once, an hour never is within the test), cancels some, then turns the event loop until
// the ones due at once have run: a timer left on a later wake would leave them waiting, until a timer
// of the event loop's own ends the broken case.
TEST(SystemTimeSource, TheTimerFollowsTheEarliestWakeAsWakesComeAndGo)
{
    struct Step {
        std::string name;
        std::chrono::nanoseconds delay;
        bool cancelled = false;
    };
    struct Case {
        const char* title;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"a due wake behind a far one", {{"far", 1h}, {"due", 0ns}}},
        {"a far wake behind a due one", {{"due", 0ns}, {"far", 1h}}},
        {"the earliest cancelled, a due one after", {{"near", 30min, true}, {"far", 1h}, {"due", 0ns}}},
        {"one behind the earliest cancelled", {{"due", 0ns}, {"far", 1h, true}, {"later", 2h}}},
        {"several due, in order", {{"far", 1h}, {"first", 0ns}, {"second", 0ns}}},
    };
    const auto source = systemTimeSource();
    for (const auto& testCase : cases) {
        std::vector<std::string> woken;
        std::vector<TimeSource::WakeId> pending;
        std::vector<std::string> expected;
        for (const auto& step : testCase.steps) {
            const auto id = source->scheduleAfter(step.delay, [&woken, name = step.name](bool reached) {
                if (reached)
                    woken.push_back(name);
            });
            if (step.cancelled)
                source->cancelWake(id);
            else if (step.delay > 0ns)
                pending.push_back(id);
            else
                expected.push_back(step.name);
        }
        bool gaveUp = false;
        eventloop::MainThreadTimer guard([&gaveUp] { gaveUp = true; });
        guard.start(std::chrono::seconds(20));
        test::driveEventLoopUntil([&] { return gaveUp || woken.size() >= expected.size(); });
        EXPECT_FALSE(gaveUp) << testCase.title;
        test::drainEventLoop();
        EXPECT_EQ(woken, expected) << testCase.title;
        for (const auto id : pending)
            source->cancelWake(id);
    }
}

} // namespace
} // namespace tess
