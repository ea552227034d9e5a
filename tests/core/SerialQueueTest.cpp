/*
 * Checks that a SerialQueue runs its items one at a time in hand-over order, that sync passes
 * results and exceptions back to the caller, and that destroying a queue first finishes what it
 * was given.
 */
#include "core/SerialQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace tess {
namespace {

TEST(SerialQueue, RunsWorkOneAtATimeInHandOverOrder)
{
    SerialQueue queue("io.quorvatel.Tessellarium.test");
    std::vector<int> order; // touched only on the queue
    std::atomic<int> running = 0;
    std::atomic<bool> overlapped = false;
    for (int i = 0; i < 500; ++i)
        queue.async([&, i] {
            // The count is above zero on entry only while another item is still running, so one
            // overlap is enough to set the flag for good.
            if (running.fetch_add(1) != 0)
                overlapped = true;
            order.push_back(i);
            running.fetch_sub(1);
        });
    // Handed over after the 500 items, this runs last, so the copy is complete and the vector is
    // still touched on the queue alone.
    auto seen = queue.sync([&] { return order; });
    ASSERT_EQ(seen.size(), 500u);
    for (int i = 0; i < 500; ++i)
        EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
    EXPECT_FALSE(overlapped.load());
}

TEST(SerialQueue, SyncReturnsValuesRethrowsAndRunsInlineOnTheQueueItself)
{
    SerialQueue queue("io.quorvatel.Tessellarium.test");
    EXPECT_EQ(queue.sync([] { return 42; }), 42);
    EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("no"); }), std::runtime_error);
    EXPECT_FALSE(queue.isCurrent());
    auto nested =
        queue.sync([&] { return queue.isCurrent() && queue.sync([&] { return queue.isCurrent(); }); });
    EXPECT_TRUE(nested) << "a sync from the queue itself must not wait for itself";
    queue.async([] { throw std::runtime_error("kept to itself"); });
    EXPECT_EQ(queue.sync([] { return 1; }), 1) << "a failing async item does not stop the queue";
}

TEST(SerialQueue, DestructionFinishesWorkAlreadyHandedOver)
{
    // Declared outside the inner scope because the items hold a reference to it until the queue's
    // destructor returns.
    std::atomic<int> done = 0;
    {
        SerialQueue queue("io.quorvatel.Tessellarium.test");
        for (int i = 0; i < 100; ++i)
            queue.async([&] { done++; });
    }
    EXPECT_EQ(done.load(), 100);
}

} // namespace
} // namespace tess
