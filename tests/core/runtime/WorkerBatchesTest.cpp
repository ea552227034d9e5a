#include "core/runtime/WorkerBatches.h"
#include "core/runtime/Cancellation.h"
#include "platform/EventLoop.h"
#include "tests/support/RunSync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

using tess::CancellationError;
using tess::WorkerBatches;
using tess::test::runSync;

namespace {

using Numbers = WorkerBatches<int, std::string>;

std::string spelled(int& value)
{
    if (value < 0)
        throw std::invalid_argument("negative " + std::to_string(value));
    return "n" + std::to_string(value);
}

} // namespace

TEST(WorkerBatches, ItemsWaitUntilTheirBatchIsFullAndEachKeepsItsOwnValueOrError)
{
    std::atomic<bool> ranOnMain{false};
    Numbers batches(
        [&ranOnMain](int& value) {
            if (tess::eventloop::isMainThread())
                ranOnMain = true;
            return spelled(value);
        },
        3, 2);
    std::vector<Numbers::Ticket> tickets;
    for (int value : {1, -2}) {
        tickets.push_back(batches.add(value));
        EXPECT_TRUE(batches.isWaiting(tickets.back())) << value;
    }
    // The third item fills the batch, which starts for all three at once.
    tickets.push_back(batches.add(3));
    for (const auto& ticket : tickets)
        EXPECT_FALSE(batches.isWaiting(ticket));
    // The fourth begins the next batch and waits for it to fill.
    auto fourth = batches.add(4);
    EXPECT_TRUE(batches.isWaiting(fourth));

    EXPECT_EQ(runSync(batches.take(std::move(tickets[0]))), "n1");
    try {
        runSync(batches.take(std::move(tickets[1])));
        ADD_FAILURE() << "an item's error stays its own and reaches whoever takes it";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "negative -2");
    }
    EXPECT_EQ(runSync(batches.take(std::move(tickets[2]))), "n3");
    // An item that is wanted starts its batch, however few it holds.
    EXPECT_TRUE(batches.isWaiting(fourth));
    EXPECT_EQ(runSync(batches.take(std::move(fourth))), "n4");
    EXPECT_FALSE(ranOnMain);
}

TEST(WorkerBatches, AFullBatchWaitsWhileAsManyAsAllowedRunAndStartsAtTheNextAddOrFlush)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Numbers batches(
        [released](int& value) {
            if (value == 0)
                released.wait();
            return spelled(value);
        },
        2, 1);
    auto held = batches.add(0);
    auto first = batches.add(1);
    EXPECT_FALSE(batches.isWaiting(first));
    // One batch may run: the next full one waits, even while more items come.
    auto second = batches.add(2);
    auto third = batches.add(3);
    auto fourth = batches.add(4);
    EXPECT_TRUE(batches.isWaiting(second));
    EXPECT_TRUE(batches.isWaiting(fourth));
    EXPECT_FALSE(batches.isDone(first));

    release.set_value();
    EXPECT_EQ(runSync(batches.take(std::move(held))), "n0");
    EXPECT_TRUE(batches.isDone(first));
    // With the lane free, the next add starts everything waiting, already past its size.
    auto fifth = batches.add(5);
    EXPECT_FALSE(batches.isWaiting(second));
    EXPECT_FALSE(batches.isWaiting(fifth));
    auto sixth = batches.add(6);
    EXPECT_TRUE(batches.isWaiting(sixth));
    batches.flush();
    EXPECT_FALSE(batches.isWaiting(sixth));
    std::vector<std::string> values;
    for (auto* ticket : {&first, &second, &third, &fourth, &fifth, &sixth})
        values.push_back(runSync(batches.take(std::move(*ticket))));
    EXPECT_EQ(values, (std::vector<std::string>{"n1", "n2", "n3", "n4", "n5", "n6"}));
}

TEST(WorkerBatches, AStopEndsTheWaitForABatchWithCancellation)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::stop_source stop;
    Numbers batches(
        [released](int& value) {
            released.wait();
            return spelled(value);
        },
        1, 1, stop.get_token());
    auto running = batches.add(7);
    stop.request_stop();
    EXPECT_THROW(runSync(batches.take(std::move(running))), CancellationError);
    // A batch asked for after the stop never reaches a worker.
    auto late = batches.add(8);
    EXPECT_THROW(runSync(batches.take(std::move(late))), CancellationError);
    release.set_value();
}
