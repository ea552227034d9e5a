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
        {"the only wake cancelled, a due one after", {{"gone", 0ns, true}, {"due", 0ns}}},
        {"a far wake cancelled, a due one after", {{"gone", 1h, true}, {"due", 0ns}}},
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

// The time follows whichever clock is installed, the innermost one while they nest, and comes back to
// the real clock once the last one ends: the real clock is read without a look at the installed one
// only while none is.
TEST(TimeSourceNow, FollowsTheInstalledClockAndTheRealOneOnceNoneIsInstalled)
{
    const auto real = [] {
        const auto before = std::chrono::system_clock::now();
        const auto read = now();
        const auto after = std::chrono::system_clock::now();
        return before <= read && read <= after;
    };
    EXPECT_TRUE(real());
    {
        VirtualClock::Install outer;
        EXPECT_EQ(now(), VirtualClock::defaultStart());
        {
            VirtualClock::Install inner(VirtualClock::defaultStart() + 24h);
            EXPECT_EQ(now(), VirtualClock::defaultStart() + 24h);
            inner->advance(5s);
            EXPECT_EQ(now(), VirtualClock::defaultStart() + 24h + 5s);
        }
        EXPECT_EQ(now(), VirtualClock::defaultStart());
    }
    EXPECT_TRUE(real());
}

} // namespace
} // namespace tess
