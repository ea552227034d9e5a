/*
 * Checks how the value or error of work on a worker thread reaches the main thread, both when the
 * work ended before anyone asked and when a take is already waiting. Where the order matters, a
 * promise shared as a future holds the worker at a chosen point, so the outcome does not hang on
 * timing. Taking empties the result object, and a stop given to the start or to the take surfaces
 * as `CancellationError`.
 */
#include "core/runtime/WorkerResult.h"
#include "core/runtime/Cancellation.h"
#include "platform/EventLoop.h"
#include "tests/support/RunSync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using tess::CancellationError;
using tess::WorkerResult;
using tess::test::runSync;

namespace {

// Spins on the worker's own published state, not on any clock: the event loop is never turned, so a
// worker that handed its end to the main thread would leave `take` waiting.
void waitUntilEndedWithoutTheLoop(const WorkerResult<std::string>& result)
{
    while (!result.isReady())
        std::this_thread::yield();
}

} // namespace

TEST(WorkerResult, AValueThatEndedWhileNobodyWaitedIsTakenWithoutATurnOfTheLoop)
{
    // Starts as true, so the false expected at the end also proves that the work ran and wrote its
    // answer.
    std::atomic<bool> ranOnMain{true};
    auto result = WorkerResult<std::string>::start([&ranOnMain] {
        ranOnMain = tess::eventloop::isMainThread();
        return std::string("prepared");
    });
    waitUntilEndedWithoutTheLoop(result);
    auto taking = result.take();
    // Looked at before `runSync`, which could turn the loop and hide a take that needed it.
    EXPECT_TRUE(taking.isReady()) << "an ended worker's value waits for no completion of its own";
    EXPECT_EQ(runSync(std::move(taking)), "prepared");
    EXPECT_FALSE(ranOnMain);
    EXPECT_FALSE(result.isValid());
    EXPECT_THROW(runSync(result.take()), std::logic_error);
}

TEST(WorkerResult, ATakeThatWaitsIsResumedOnTheMainThreadWithTheValueOrTheError)
{
    struct Case {
        const char* name;
        bool fails;
    };
    for (const Case c : {Case{"value", false}, Case{"error", true}}) {
        SCOPED_TRACE(c.name);
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        // The worker blocks on its own copy of the future until `release` is set, so the take
        // below is certain to find the work unfinished.
        auto result = WorkerResult<std::string>::start([released, fails = c.fails] {
            released.wait();
            if (fails)
                throw std::out_of_range("The payload's file changed while it was read.");
            return std::string("sealed");
        });
        bool continuedOnMain = false;
        // A coroutine lambda's captures live in the lambda object and not in its frame, so `job`
        // has to outlive `waiter`.
        auto job = [&]() -> QCoro::Task<std::string> {
            auto taking = result.take();
            auto value = co_await std::move(taking);
            continuedOnMain = tess::eventloop::isMainThread();
            co_return value;
        };
        // The call runs the body up to its await, so `take` has already emptied `result` by the
        // checks below, although no value exists yet.
        auto waiter = job();
        EXPECT_FALSE(waiter.isReady());
        EXPECT_FALSE(result.isValid());
        release.set_value();
        if (c.fails) {
            try {
                runSync(std::move(waiter));
                ADD_FAILURE() << "the worker's error must reach the take";
            } catch (const std::out_of_range& error) {
                EXPECT_STREQ(error.what(), "The payload's file changed while it was read.");
            }
        } else {
            EXPECT_EQ(runSync(std::move(waiter)), "sealed");
            // Checked for the value only: with an error the `co_await` throws, and the line that
            // sets the flag is skipped.
            EXPECT_TRUE(continuedOnMain);
        }
    }
}

TEST(WorkerResult, AStopBeforeTheStartNeverRunsTheWorkAndAStopWhileWaitingEndsTheWait)
{
    std::stop_source stoppedFirst;
    stoppedFirst.request_stop();
    bool ran = false;
    auto never = WorkerResult<std::string>::start(
        [&ran] {
            ran = true;
            return std::string();
        },
        stoppedFirst.get_token());
    // A refused start is an ended result at once, with no worker or turn of the loop to wait for.
    EXPECT_TRUE(never.isReady());
    EXPECT_THROW(runSync(never.take()), CancellationError);
    EXPECT_FALSE(ran);

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto payload = std::make_shared<int>(7);
    std::weak_ptr<int> watch = payload;
    // Moving the payload in leaves the work as its only owner, so `watch` expires when the work
    // itself is destroyed.
    auto running = WorkerResult<std::string>::start([released, payload = std::move(payload)] {
        released.wait();
        return std::to_string(*payload);
    });
    std::stop_source stop;
    // This token belongs to the take and not to the start, so its stop ends the waiting alone; the
    // work stays blocked on `released`.
    auto waiter = running.take(stop.get_token());
    EXPECT_FALSE(waiter.isReady());
    stop.request_stop();
    EXPECT_THROW(runSync(std::move(waiter)), CancellationError);
    // The work ends on its own afterwards; its value is dropped with the worker's hold on it.
    release.set_value();
    tess::test::driveEventLoopUntil([&] { return watch.expired(); });
}

TEST(WorkerResult, WorksStartedInOrderRunOnOneWorkerAndEachValueIsThereAsItsWorkEnds)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The works append without a lock, which holds only while they run one after another; the main
    // thread reads the list after the third value has been taken.
    auto threads = std::make_shared<std::vector<std::thread::id>>();
    std::vector<std::function<std::string()>> works;
    works.push_back([threads] {
        threads->push_back(std::this_thread::get_id());
        return std::string("first");
    });
    works.push_back([threads, released] {
        threads->push_back(std::this_thread::get_id());
        released.wait();
        throw std::runtime_error("The second file could not be read.");
        // Never reached, but it gives the lambda its `std::string` return type; with the throw
        // alone that would be `void`, which does not fit the `std::function`.
        return std::string();
    });
    works.push_back([threads] {
        threads->push_back(std::this_thread::get_id());
        return std::string("third");
    });
    auto results = WorkerResult<std::string>::startInOrder(std::move(works));
    ASSERT_EQ(results.size(), 3u);
    // The first is there while the second still runs, and the third waits behind it on the same worker.
    waitUntilEndedWithoutTheLoop(results[0]);
    // Not a matter of timing: the second work cannot end before `release` is set, and the third is
    // queued behind it.
    EXPECT_FALSE(results[2].isReady());
    auto first = results[0].take();
    EXPECT_TRUE(first.isReady());
    EXPECT_EQ(runSync(std::move(first)), "first");
    EXPECT_FALSE(results[1].isReady());
    release.set_value();
    // Taken ahead of the second on purpose: the second's error neither stops the third work nor
    // gets lost, but waits for its own take.
    EXPECT_EQ(runSync(results[2].take()), "third");
    EXPECT_THROW(runSync(results[1].take()), std::runtime_error);
    ASSERT_EQ(threads->size(), 3u);
    EXPECT_EQ((*threads)[0], (*threads)[1]);
    EXPECT_EQ((*threads)[1], (*threads)[2]);
    // One shared id could also mean that everything ran on the calling thread; this rules that
    // out.
    EXPECT_NE((*threads)[0], std::this_thread::get_id());
}
