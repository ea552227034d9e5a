#include "core/runtime/AsyncMutex.h"

#include "core/runtime/TaskHandle.h"
#include "platform/TimeSource.h"
#include "tests/support/RunSync.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

using namespace std::chrono_literals;
using tess::AsyncMutex;
using tess::TaskHandle;
using tess::VirtualClock;

namespace {

struct MutexKeptTooLong : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::function<std::exception_ptr(const std::string&)> mutexKeptTooLong()
{
    return [](const std::string& heldBy) {
        return std::make_exception_ptr(MutexKeptTooLong("held by " + heldBy));
    };
}

// What a waiter ended with: the lock, or the text of the error it gave up with.
struct LockWaitEnding {
    std::optional<AsyncMutex::Lock> lock;
    std::optional<std::string> error;
};

QCoro::Task<void> waitForTheMutex(QCoro::Task<AsyncMutex::Lock> locking, LockWaitEnding& ending)
{
    try {
        ending.lock = co_await std::move(locking);
    } catch (const MutexKeptTooLong& error) {
        ending.error = error.what();
    }
}

} // namespace

// A holder that never lets go is named by the waiter that gives up at its limit; a holder that lets go
// in time hands over as before, and a waiter that gave up is passed over when the mutex is let go.
TEST(AsyncMutex, AWaitPastItsLimitNamesTheHolderAndTheNextWaiterStillGetsItsTurn)
{
    struct Case {
        const char* name;
        std::chrono::seconds holderLetsGoAfter;
        bool firstWaiterGetsIt;
    };
    const Case cases[] = {
        {"let go within the limit", 60s, true},
        {"kept past the limit", 600s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualClock::Install clock{VirtualClock::Mode::manual};
        AsyncMutex mutex;
        auto holder = tess::test::runSync(mutex.lock("the pass"));

        LockWaitEnding bounded;
        LockWaitEnding unbounded;
        auto first = TaskHandle<void>::start([&](std::stop_token) {
            return waitForTheMutex(mutex.lockWithin(120s, "the switch", mutexKeptTooLong()), bounded);
        });
        auto second = TaskHandle<void>::start(
            [&](std::stop_token) { return waitForTheMutex(mutex.lock("the suppression"), unbounded); });
        tess::test::drainEventLoop();
        EXPECT_FALSE(first.isFinished());

        const auto giveUpOrLetGo = std::min<std::chrono::seconds>(c.holderLetsGoAfter, 120s);
        clock->advance(giveUpOrLetGo - 1s);
        tess::test::drainEventLoop();
        EXPECT_FALSE(first.isFinished());
        if (c.firstWaiterGetsIt) {
            clock->advance(1s);
            holder.release();
            tess::test::drainEventLoop();
            ASSERT_TRUE(first.isFinished());
            EXPECT_TRUE(bounded.lock.has_value());
            EXPECT_FALSE(bounded.error);
            // Its limit no longer stands once it holds the mutex.
            clock->advance(600s);
            tess::test::drainEventLoop();
            EXPECT_FALSE(second.isFinished());
            bounded.lock->release();
        } else {
            clock->advance(1s);
            tess::test::drainEventLoop();
            ASSERT_TRUE(first.isFinished());
            EXPECT_FALSE(bounded.lock.has_value());
            EXPECT_EQ(bounded.error, "held by the pass");
            EXPECT_FALSE(second.isFinished());
            clock->advance(c.holderLetsGoAfter - 120s);
            holder.release();
        }
        tess::test::drainEventLoop();
        ASSERT_TRUE(second.isFinished());
        ASSERT_TRUE(unbounded.lock.has_value());
        unbounded.lock->release();
        // Free again: the next one holds it at once.
        auto again = TaskHandle<AsyncMutex::Lock>::start([&](std::stop_token) { return mutex.lock(); });
        tess::test::drainEventLoop();
        EXPECT_TRUE(again.isFinished());
        EXPECT_EQ(clock->pendingWakes(), 0u);
    }
}

// A waiter behind one that gave up names the holder of the moment, the one that took over.
TEST(AsyncMutex, AWaiterThatGivesUpNamesWhoeverHoldsItThen)
{
    VirtualClock::Install clock{VirtualClock::Mode::manual};
    AsyncMutex mutex;
    auto holder = tess::test::runSync(mutex.lock("the pass"));
    LockWaitEnding next;
    LockWaitEnding last;
    auto taking = TaskHandle<void>::start(
        [&](std::stop_token) { return waitForTheMutex(mutex.lock("the switch-off"), next); });
    auto giving = TaskHandle<void>::start([&](std::stop_token) {
        return waitForTheMutex(mutex.lockWithin(120s, "the switch", mutexKeptTooLong()), last);
    });
    tess::test::drainEventLoop();
    holder.release();
    tess::test::drainEventLoop();
    ASSERT_TRUE(next.lock.has_value());
    clock->advance(120s);
    tess::test::drainEventLoop();
    ASSERT_TRUE(giving.isFinished());
    EXPECT_EQ(last.error, "held by the switch-off");
    next.lock->release();
}
