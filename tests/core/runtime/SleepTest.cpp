/*
 * Checks sleeps for a span and until a deadline, mostly against a virtual clock that is in force
 * while its Install object lives. Sleeping tasks start at once and leave a wake with the clock. In
 * manual mode time moves when the test calls advance, jumpWallClock or wakeNext; in the default
 * mode running a task to its end carries time forward to the wakes it needs. A stop on the token
 * or the end of the clock surfaces from the sleep as CancellationError.
 */
#include "core/runtime/Sleep.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/TaskHandle.h"
#include "platform/EventLoop.h"
#include "platform/TimeSource.h"
#include "tests/support/RunSync.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using tess::CancellationError;
using tess::VirtualClock;
using tess::test::runSync;

namespace {

// Logs the time seen on waking, so an entry shows both the order and the instant. Span and name
// are copied into the frame, but the log is a reference and must outlive the task.
QCoro::Task<void>
sleepAndRecord(std::chrono::nanoseconds span, std::string name,
               std::vector<std::pair<std::string, std::chrono::system_clock::time_point>>& log)
{
    co_await tess::sleepFor(span);
    log.emplace_back(name, tess::now());
}

// Waits for a wall-clock instant instead of a length of time, so a jump of the wall clock can make
// it due.
QCoro::Task<void>
sleepUntilAndRecord(std::chrono::system_clock::time_point deadline, std::string name,
                    std::vector<std::pair<std::string, std::chrono::system_clock::time_point>>& log)
{
    co_await tess::sleepUntil(deadline);
    log.emplace_back(name, tess::now());
}

} // namespace

TEST(Sleep, AWallClockJumpCarriesSpansAlongAndReachesWallClockDeadlines)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    const auto start = tess::now();
    std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> log;
    auto span = sleepAndRecord(60s, "span", log);
    // Both tasks have run up to their sleeps by the end of this line, so their wakes are in place
    // before the jump.
    auto deadline = sleepUntilAndRecord(start + 30min, "deadline", log);

    // A suspend of an hour: the wall-clock deadline passed, the span did not run.
    clock->jumpWallClock(1h);
    EXPECT_EQ(tess::now(), start + 1h);
    // Advancing by zero moves no time but delivers what is already due. The deadline lay at 30
    // minutes, yet its sleeper reads one hour, the time after the jump.
    clock->advance(0s);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], std::make_pair(std::string("deadline"), start + 1h));
    // The jump used up none of the span: after 59 s one second is still owed, and the next advance
    // ends it at start + 1 h + 60 s.
    clock->advance(59s);
    EXPECT_EQ(log.size(), 1u);
    clock->advance(1s);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1], std::make_pair(std::string("span"), start + 1h + 60s));
}

TEST(Sleep, VirtualThreeHourSleepEndsAtOnceWithTimeMovedByExactlyThreeHours)
{
    VirtualClock::Install clock;
    const auto before = tess::now();
    // No advance is needed in the default mode; waiting for the task is what moves the clock.
    runSync(tess::sleepFor(3h));
    EXPECT_EQ(tess::now() - before, std::chrono::system_clock::duration(3h));
    EXPECT_EQ(clock->pendingWakes(), 0u);
}

TEST(Sleep, UntilADeadlineMovesTimeExactlyThere)
{
    VirtualClock::Install clock;
    const auto deadline = tess::now() + 480s;
    runSync(tess::sleepUntil(deadline));
    EXPECT_EQ(tess::now(), deadline);
    // A deadline already passed does not wait and does not move time.
    runSync(tess::sleepUntil(deadline - 1s));
    EXPECT_EQ(tess::now(), deadline);
}

TEST(Sleep, ConcurrentVirtualSleepersWakeInDueOrderEachAtItsOwnTime)
{
    struct Case {
        std::string name;
        std::chrono::nanoseconds span;
    };
    const std::vector<Case> cases{
        {"five", 5s}, {"one", 1s}, {"three", 3s}, {"one-again", 1s}, {"half", 500ms}};
    VirtualClock::Install clock;
    const auto start = tess::now();
    // Declared before the tasks that refer to it, so it is destroyed after them.
    std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> log;
    std::vector<QCoro::Task<void>> sleepers;
    // All the tasks are started before any is waited for, so their spans count from the same
    // start. Waiting for "five" then wakes the other four on the way to 5 s.
    for (const auto& c : cases)
        sleepers.push_back(sleepAndRecord(c.span, c.name, log));
    for (auto& sleeper : sleepers)
        runSync(std::move(sleeper));

    // Equal due times keep the order of starting, so "one" precedes "one-again" at 1 s.
    const std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> expected{
        {"half", start + 500ms},
        {"one", start + 1s},
        {"one-again", start + 1s},
        {"three", start + 3s},
        {"five", start + 5s}};
    EXPECT_EQ(log, expected);
}

TEST(Sleep, ManualClockWakesOnlyTheSleepersThatFallDueWithinTheAdvance)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    const auto start = tess::now();
    std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> log;
    auto early = sleepAndRecord(10s, "early", log);
    auto late = sleepAndRecord(60s, "late", log);
    EXPECT_EQ(clock->pendingWakes(), 2u);

    // The clock halts at each due time on its way: the early sleeper reads 10 s, not 30 s,
    // although the advance ends at 30 s.
    clock->advance(30s);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], std::make_pair(std::string("early"), start + 10s));
    EXPECT_EQ(tess::now(), start + 30s);

    // wakeNext goes straight to the next due time, here from 30 s to 60 s, and returns false once
    // no wake is left.
    EXPECT_TRUE(clock->wakeNext());
    EXPECT_EQ(log.back(), std::make_pair(std::string("late"), start + 60s));
    EXPECT_FALSE(clock->wakeNext());
}

TEST(Sleep, CancellationEndsTheSleepAndTimeStandsStill)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    const auto start = tess::now();
    std::stop_source stop;
    auto sleeper = tess::sleepFor(1h, stop.get_token());
    EXPECT_FALSE(sleeper.isReady());
    stop.request_stop();
    EXPECT_TRUE(sleeper.isReady()) << "a stop on the main thread resumes the sleeper before it returns";
    EXPECT_THROW(runSync(std::move(sleeper)), CancellationError);
    EXPECT_EQ(tess::now(), start);
    EXPECT_EQ(clock->pendingWakes(), 0u) << "the cancelled wake must leave the clock";
}

TEST(Sleep, AStopRequestedBeforeTheSleepThrowsWithoutWaiting)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    std::stop_source stop;
    stop.request_stop();
    // A stop takes precedence over the length of the span, so even a sleep of zero, which has
    // nothing to wait for, throws.
    for (std::chrono::nanoseconds span : {0ns, 1ns, 300000000000ns}) {
        auto sleeper = tess::sleepFor(span, stop.get_token());
        EXPECT_TRUE(sleeper.isReady());
        EXPECT_THROW(runSync(std::move(sleeper)), CancellationError);
    }
    EXPECT_THROW(runSync(tess::sleepUntil(tess::now() + 1s, stop.get_token())), CancellationError);
    EXPECT_EQ(clock->pendingWakes(), 0u);
}

TEST(Sleep, AStopFromAnotherThreadResumesTheSleeperOnTheMainThread)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    std::stop_source stop;
    bool cancelledOnMain = false;
    // Named so that the lambda object, which holds the captured references, outlives the suspended
    // coroutine.
    auto sleep = [&]() -> QCoro::Task<void> {
        try {
            co_await tess::sleepFor(1h, stop.get_token());
        } catch (const CancellationError&) {
            cancelledOnMain = tess::eventloop::isMainThread();
        }
    };
    auto sleeper = sleep();
    // The stop is complete once the thread is joined, but the sleeper's handler runs only when
    // runSync gives the main thread its turn.
    std::thread([&] { stop.request_stop(); }).join();
    runSync(std::move(sleeper));
    EXPECT_TRUE(cancelledOnMain);
    EXPECT_EQ(clock->pendingWakes(), 0u);
}

TEST(Sleep, EndingTheClockEndsItsPendingSleepers)
{
    // Held in an optional so that the clock can be taken down while a sleeper still waits on it.
    // That sleeper must end with an error, as no later wake could reach it.
    std::optional<VirtualClock::Install> clock(std::in_place, VirtualClock::Mode::manual);
    auto sleeper = tess::sleepFor(1h);
    EXPECT_FALSE(sleeper.isReady());
    clock.reset();
    EXPECT_THROW(runSync(std::move(sleeper)), CancellationError);
}

TEST(Sleep, AHugeSpanDoesNotWrapIntoThePast)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    // The largest span is about 292 years. Added to a present later than the epoch, it exceeds a
    // signed 64-bit count of nanoseconds, and a wrapped sum would be due at once. A hundred years
    // of advance must therefore leave the sleeper waiting.
    auto sleeper = tess::sleepFor(std::chrono::nanoseconds::max());
    clock->advance(24h * 365 * 100);
    EXPECT_FALSE(sleeper.isReady());
    // Ends the sleeper so that its frame is not left behind.
    clock->wakeNext();
    EXPECT_TRUE(sleeper.isReady());
}

TEST(Sleep, RealClockSleepIsCancelledPromptly)
{
    // The real clock's timers are exercised without waiting on them: the stop ends the wait.
    ASSERT_EQ(tess::currentTimeSource(), tess::systemTimeSource());
    std::stop_source stop;
    auto sleeper = tess::sleepFor(1h, stop.get_token());
    EXPECT_FALSE(sleeper.isReady());
    // The stop comes from a separate task, whose result is collected below so that it has finished
    // before the stop source it refers to goes away.
    auto stopper = tess::startTask([&](std::stop_token) -> QCoro::Task<void> {
        stop.request_stop();
        co_return;
    });
    EXPECT_THROW(runSync(std::move(sleeper)), CancellationError);
    runSync(stopper.result());
    // A span that is already over completes without a timer.
    runSync(tess::sleepFor(0s));
    runSync(tess::sleepUntil(tess::now() - 1s));
}
