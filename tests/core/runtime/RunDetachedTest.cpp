#include "core/runtime/RunDetached.h"
#include "core/runtime/Cancellation.h"
#include "platform/EventLoop.h"
#include "tests/support/RunSync.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

using tess::CancellationError;
using tess::test::runSync;

namespace {

// Hands work to `run` (the pool or a lane): the work runs off the main thread, the caller continues on
// it with the work's value.
template <class Run> void expectWorkRunsOffTheMainThreadAndComesBack(Run run)
{
    bool workOnMain = true;
    bool continuedOnMain = false;
    auto job = [&]() -> QCoro::Task<int> {
        const int value = co_await run([&] {
            workOnMain = tess::eventloop::isMainThread();
            return 6 * 7;
        });
        continuedOnMain = tess::eventloop::isMainThread();
        co_return value;
    };
    EXPECT_EQ(runSync(job()), 42);
    EXPECT_FALSE(workOnMain);
    EXPECT_TRUE(continuedOnMain);
}

} // namespace

TEST(RunDetached, WorkRunsOffTheMainThreadAndTheCallerContinuesOnIt)
{
    expectWorkRunsOffTheMainThreadAndComesBack([](auto work) { return tess::runDetached(std::move(work)); });
}

TEST(RunDetached, TheWorkersErrorIsRethrownAtTheAwait)
{
    auto job = []() -> QCoro::Task<void> {
        co_await tess::runDetached([] { throw std::out_of_range("The block index is out of range."); });
    };
    try {
        runSync(job());
        ADD_FAILURE() << "the error must cross back to the main thread";
    } catch (const std::out_of_range& error) {
        EXPECT_STREQ(error.what(), "The block index is out of range.");
    }
}

TEST(RunDetached, AStopEndsTheWaitAtOnceAndTheLateResultIsDropped)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    auto workStarted = started.get_future();
    std::promise<void> finished;
    auto workDone = finished.get_future();
    std::stop_source stop;
    auto payload = std::make_shared<int>(5);
    std::weak_ptr<int> watch = payload;

    auto waiter = tess::runDetached(
        [released, payload = std::move(payload), &started, &finished](std::stop_token token) {
            started.set_value();
            released.wait();
            finished.set_value();
            return *payload + (token.stop_requested() ? 100 : 0);
        },
        stop.get_token());
    EXPECT_FALSE(waiter.isReady());
    // A stop that comes before the worker picks the job up skips the work altogether; this case is
    // about a stop while the work runs.
    workStarted.wait();
    stop.request_stop();
    EXPECT_THROW(runSync(std::move(waiter)), CancellationError);

    release.set_value();
    workDone.wait();
    // The worker's completion still arrives on the main thread and finds nobody waiting.
    tess::test::driveEventLoopUntil([&] { return watch.expired(); });
}

TEST(RunDetached, AStopBeforeTheStartNeverRunsTheWork)
{
    std::stop_source stop;
    stop.request_stop();
    bool ran = false;
    EXPECT_THROW(runSync(tess::runDetached([&] { ran = true; }, stop.get_token())), CancellationError);
    EXPECT_FALSE(ran);
}

// Through a lane as through the pool: the value and the error cross back to the main thread, and the
// work ran on the lane's thread.
TEST(RunDetached, WorkHandedToALaneRunsOnItsThreadAndComesBackAsTheSameValueOrError)
{
    tess::eventloop::WorkerLane lane(1);
    expectWorkRunsOffTheMainThreadAndComesBack(
        [&lane](auto work) { return tess::runDetachedIn(lane, std::move(work)); });
    EXPECT_EQ(lane.threadsAsked(), 1u);
    // Its thread gone back to the pool: the next piece asks for one again.
    tess::test::drainEventLoop();
    auto failing = [&]() -> QCoro::Task<void> {
        co_await tess::runDetachedIn(lane,
                                     [] { throw std::out_of_range("The block index is out of range."); });
    };
    EXPECT_THROW(runSync(failing()), std::out_of_range);
    EXPECT_EQ(lane.threadsAsked(), 2u);
}
