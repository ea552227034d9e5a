/*
 * Pins down how a handle owns a coroutine: when the body starts, how its value or error reaches
 * awaiting code, and what cancelling, replacing or destroying the handle does to a body in
 * mid-sleep. Where a body has to be caught asleep, the usual order is to install a manual clock,
 * turn the event loop until the sleep has registered its wake, and then act. `runSync` drives a
 * result to its end and returns its value or rethrows its error.
 */
#include "core/runtime/TaskHandle.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "platform/TimeSource.h"
#include "tests/support/RunSync.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

using namespace std::chrono_literals;
using tess::CancellationError;
using tess::TaskHandle;
using tess::VirtualClock;
using tess::test::runSync;

namespace {

struct DiskFull : std::runtime_error {
    using std::runtime_error::runtime_error;
};

QCoro::Task<int> innermost(bool fail)
{
    // The sleep makes the task really suspend, so the value or error has to travel through resumed
    // frames and not through one straight call.
    co_await tess::sleepFor(1s);
    if (fail)
        throw DiskFull("The disk is full.");
    co_return 42;
}

QCoro::Task<int> middle(bool fail)
{
    const int value = co_await innermost(fail);
    // Adding one shows that this frame was resumed too: 42 from the inner task arrives at the test
    // as 43.
    co_return value + 1;
}

// Marks when the frame that holds it is destroyed.
struct FrameProbe {
    // Shared ownership keeps the flag alive for the destructor's write, even after the test has
    // dropped its own reference.
    std::shared_ptr<bool> destroyed;
    ~FrameProbe() { *destroyed = true; }
};

} // namespace

TEST(TaskHandle, ValuesAndErrorsTravelThroughNestedAwaits)
{
    VirtualClock::Install clock;
    for (bool fail : {false, true}) {
        auto handle = TaskHandle<int>::start([fail](std::stop_token) { return middle(fail); });
        if (fail) {
            // Catching by hand checks the text as well as the type, so an error that was rewrapped
            // on its way through the two frames would be noticed.
            try {
                runSync(handle.result());
                ADD_FAILURE() << "the error must reach the awaiting code";
            } catch (const DiskFull& error) {
                EXPECT_STREQ(error.what(), "The disk is full.");
            }
        } else {
            EXPECT_EQ(runSync(handle.result()), 43);
            // A finished task answers every later await with the same value.
            EXPECT_EQ(runSync(handle.result()), 43);
        }
        EXPECT_TRUE(handle.isFinished());
    }
}

TEST(TaskHandle, TheBodyStartsOnALaterTurnOfTheEventLoop)
{
    bool ran = false;
    auto handle = tess::startTask([&](std::stop_token) -> QCoro::Task<void> {
        ran = true;
        co_return;
    });
    // The loop has not turned since the start, so the body is still queued; `runSync` below gives
    // it its turn.
    EXPECT_FALSE(ran);
    runSync(handle.result());
    EXPECT_TRUE(ran);
}

TEST(TaskHandle, StartNowRunsTheBodyUpToItsFirstWaitBeforeReturning)
{
    // In manual mode time moves only through `advance`, so the body stays in its sleep while the
    // checks in between run.
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    int step = 0;
    auto waiting = TaskHandle<int>::startNow([&](std::stop_token token) -> QCoro::Task<int> {
        step = 1;
        co_await tess::sleepFor(5s, token);
        step = 2;
        co_return 7;
    });
    EXPECT_EQ(step, 1);
    EXPECT_FALSE(waiting.isFinished());
    // An advance made before the sleep has registered would find no wake to fire, so the
    // registration is awaited first.
    tess::test::driveEventLoopUntil([&] { return clock->pendingWakes() == 1; });
    clock->advance(5s);
    EXPECT_EQ(runSync(waiting.result()), 7);
    EXPECT_EQ(step, 2);

    // A body that ends without waiting, by value or by error, leaves a finished handle behind.
    for (bool fail : {false, true}) {
        auto ended = TaskHandle<int>::startNow([fail](std::stop_token) -> QCoro::Task<int> {
            // The `co_return` below makes this lambda a coroutine, so the throw is kept in its
            // task and surfaces at the await, not out of `startNow`.
            if (fail)
                throw DiskFull("The disk is full.");
            co_return 3;
        });
        EXPECT_TRUE(ended.isFinished());
        if (fail)
            EXPECT_THROW(runSync(ended.result()), DiskFull);
        else
            EXPECT_EQ(runSync(ended.result()), 3);
    }

    // Its stop reaches the body's wait as a queued task's does.
    auto cancelled = TaskHandle<void>::startNow(
        [](std::stop_token token) -> QCoro::Task<void> { co_await tess::sleepFor(480s, token); });
    // Nothing advances the clock by 480 s, so only the stop can end this sleep.
    cancelled.cancel();
    EXPECT_THROW(runSync(cancelled.result()), CancellationError);
}

TEST(TaskHandle, CancelledBeforeStartNeverRunsTheBody)
{
    bool ran = false;
    auto handle = tess::startTask([&](std::stop_token) -> QCoro::Task<int> {
        ran = true;
        co_return 1;
    });
    // No turn of the loop lies between the start and this call, so the cancellation meets a task
    // that is still queued.
    handle.cancel();
    EXPECT_TRUE(handle.isCancelled());
    EXPECT_THROW(runSync(handle.result()), CancellationError);
    EXPECT_FALSE(ran);
}

TEST(TaskHandle, CancelDuringSleepEndsWithCancellationError)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    bool reachedAfterSleep = false;
    auto handle = tess::startTask([&](std::stop_token token) -> QCoro::Task<void> {
        co_await tess::sleepFor(480s, token);
        reachedAfterSleep = true;
    });
    // Without this wait the cancel would meet a body that has not begun, which is the case of the
    // test above.
    tess::test::driveEventLoopUntil([&] { return clock->pendingWakes() == 1; });
    handle.cancel();
    // Checked before the loop turns again: the cancel itself has to wake the sleep and unwind the
    // body.
    EXPECT_TRUE(handle.isFinished());
    EXPECT_THROW(runSync(handle.result()), CancellationError);
    EXPECT_FALSE(reachedAfterSleep);
    EXPECT_EQ(clock->pendingWakes(), 0u);
}

TEST(TaskHandle, DestroyingTheHandleMidSleepUnwindsTheTaskBeforeTheDestructorReturns)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    auto destroyed = std::make_shared<bool>(false);
    std::weak_ptr<bool> watch = destroyed;
    {
        auto handle = tess::startTask([destroyed](std::stop_token token) -> QCoro::Task<void> {
            FrameProbe probe{destroyed};
            co_await tess::sleepFor(3h, token);
            ADD_FAILURE() << "a destroyed handle's task must not carry on";
        });
        // From here on only the task's side owns the flag: the lambda's capture and the probe's
        // copy in the frame. With the test's own reference left, `watch` could never expire.
        destroyed.reset();
        tess::test::driveEventLoopUntil([&] { return clock->pendingWakes() == 1; });
        // Still false, so the frame is alive and suspended in its sleep when the handle goes out
        // of scope.
        EXPECT_FALSE(*watch.lock());
    }
    // The body's frame and the lambda that held the flag are gone.
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(clock->pendingWakes(), 0u);
}

TEST(TaskHandle, ReplacingAHandleCancelsTheTaskItHeld)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    int finished = 0;
    auto body = [&](std::stop_token token) -> QCoro::Task<void> {
        co_await tess::sleepFor(10s, token);
        ++finished;
    };
    TaskHandle<void> current = TaskHandle<void>::start(body);
    tess::test::driveEventLoopUntil([&] { return clock->pendingWakes() == 1; });
    // The right side starts the second task before the assignment cancels the first. The second
    // body is still queued then, so the count of 0 below shows that the first one's wake was
    // withdrawn.
    current = TaskHandle<void>::start(body);
    EXPECT_EQ(clock->pendingWakes(), 0u);
    tess::test::driveEventLoopUntil([&] { return clock->pendingWakes() == 1; });
    clock->advance(10s);
    runSync(current.result());
    // Had the first task still been asleep, the single advance of 10 s would have woken both and
    // made this 2.
    EXPECT_EQ(finished, 1);
}

// A value that owns memory (a digest's text) reaches every await whole, where a moved-from copy
// would hand the second awaiter an empty text; its one consumer takes it without a copy, and an await
// after that is refused rather than answered with the emptied value.
TEST(TaskHandle, EveryAwaitGetsTheWholeValueUntilItsConsumerTakesIt)
{
    VirtualClock::Install clock;
    // Sixty-four characters exceed the in-object buffer of the common string implementations, so a
    // moved-from text would show up as empty.
    const std::string digest(64, 'a');
    auto handle = TaskHandle<std::string>::start([digest](std::stop_token) -> QCoro::Task<std::string> {
        co_await tess::sleepFor(1s);
        co_return digest;
    });
    EXPECT_EQ(runSync(handle.result()), digest);
    EXPECT_EQ(runSync(handle.result()), digest);
    EXPECT_EQ(runSync(handle.takeResult()), digest);
    EXPECT_THROW(runSync(handle.result()), std::logic_error);
    EXPECT_THROW(runSync(handle.takeResult()), std::logic_error);
}

TEST(TaskHandle, AnEmptyHandleHasNoResult)
{
    TaskHandle<int> empty;
    EXPECT_FALSE(empty.isValid());
    EXPECT_FALSE(empty.isCancelled());
    // The call itself throws; no task is returned that would carry the error to an await.
    EXPECT_THROW((void)empty.result(), std::logic_error);
}
