/*
 * Exercises a continuation that one coroutine awaits and other code resumes with a value or an
 * error. Copies of it share one state, so a test can hand a copy to a coroutine and resume the
 * original. The first outcome, whether value, error or a stop on the token, is kept for the single
 * await that may take it. runSync then finishes the waiting task and passes on its value or
 * exception.
 */
#include "core/runtime/Continuation.h"
#include "core/runtime/Cancellation.h"
#include "platform/EventLoop.h"
#include "tests/support/RunSync.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

using tess::CancellationError;
using tess::Continuation;
using tess::test::runSync;

namespace {

// Takes the continuation by value so that the coroutine frame owns its copy while suspended.
QCoro::Task<std::string> await(Continuation<std::string> continuation)
{
    co_return co_await continuation;
}

} // namespace

TEST(Continuation, TheFirstResumeWinsAndLaterOnesAreIgnored)
{
    struct Case {
        const char* name;
        bool resumeBeforeAwait;
        bool firstIsError;
    };
    const Case cases[] = {
        {"value while suspended", false, false},
        {"value before the await", true, false},
        {"error while suspended", false, true},
        {"error before the await", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Continuation<std::string> continuation;
        // Offers three outcomes in a row; the first has to hold against both a later value and a
        // later error.
        auto resumeTwice = [&] {
            if (c.firstIsError)
                continuation.resumeThrowing(std::make_exception_ptr(std::runtime_error("first")));
            else
                continuation.resume("first");
            continuation.resume("second");
            continuation.resumeThrowing(std::make_exception_ptr(std::runtime_error("second")));
        };
        if (c.resumeBeforeAwait)
            resumeTwice();
        auto waiter = await(continuation);
        // The task runs at once up to its first real suspension. It is therefore finished here if
        // the resume came first, and still waiting otherwise.
        EXPECT_EQ(waiter.isReady(), c.resumeBeforeAwait);
        if (!c.resumeBeforeAwait)
            resumeTwice();
        EXPECT_TRUE(continuation.isResumed());
        if (c.firstIsError) {
            try {
                runSync(std::move(waiter));
                ADD_FAILURE() << "the first resume was an error";
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "first");
            }
        } else {
            EXPECT_EQ(runSync(std::move(waiter)), "first");
        }
    }
}

TEST(Continuation, AStopOnItsTokenResumesItWithCancellation)
{
    std::stop_source stop;
    Continuation<void> continuation(stop.get_token());
    // The lambda captures nothing and gets the continuation as a parameter, which is copied into
    // the frame, so the coroutine does not depend on the temporary lambda object.
    auto waiter = [](Continuation<void> c) -> QCoro::Task<void> { co_await c; }(continuation);
    EXPECT_FALSE(waiter.isReady());
    stop.request_stop();
    continuation.resume(); // too late: ignored
    EXPECT_THROW(runSync(std::move(waiter)), CancellationError);

    // A token already stopped resumes it at once.
    Continuation<int> early(stop.get_token());
    EXPECT_TRUE(early.isResumed());
    EXPECT_THROW(runSync([](Continuation<int> c) -> QCoro::Task<int> { co_return co_await c; }(early)),
                 CancellationError);
}

TEST(Continuation, AResumeFromAnotherThreadContinuesOnTheMainThread)
{
    Continuation<std::string> continuation;
    bool onMain = false;
    // A named lambda: a coroutine lambda's captures live in the lambda object, not in its frame.
    auto wait = [&]() -> QCoro::Task<std::string> {
        auto value = co_await continuation;
        onMain = tess::eventloop::isMainThread();
        co_return value;
    };
    auto waiter = wait();
    // The join blocks the main thread until the worker's resume has been made. The rest of the
    // coroutine can then run only once runSync lets the main thread work, which is what onMain
    // records.
    std::thread([continuation] { continuation.resume("from a worker"); }).join();
    EXPECT_EQ(runSync(std::move(waiter)), "from a worker");
    EXPECT_TRUE(onMain);
}

TEST(Continuation, ASecondAwaitIsRefused)
{
    Continuation<int> continuation;
    continuation.resume(7);
    // Both calls await copies of the same continuation. The first takes the 7; the second gets
    // std::logic_error instead of the 7 again or an endless wait.
    auto reader = [](Continuation<int> c) -> QCoro::Task<int> { co_return co_await c; };
    EXPECT_EQ(runSync(reader(continuation)), 7);
    EXPECT_THROW(runSync(reader(continuation)), std::logic_error);
}
