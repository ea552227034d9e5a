/*
 * Races an operation coroutine against a time-out through a shared box and checks which outcome
 * reaches the waiter, on a virtual clock instead of real waiting. The race's task goes to
 * endingOf, which runs it to its end and folds a value or one of three exception types into an
 * Ending. Tests that step in mid-race install the clock in manual mode and read pendingWakes: two
 * while operation and timer both sleep, zero once neither is left. The clock must be installed
 * before the race starts, because the race begins sleeping at once.
 */
#include "core/TessellariumFirstResultTimeoutBox.h"

#include "core/runtime/Sleep.h"
#include "platform/TimeSource.h"
#include "tests/support/RunSync.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using tess::CancellationError;
using tess::Continuation;
using tess::TaskHandle;
using tess::VirtualClock;
using tess::test::runSync;

namespace {

// Stands in for the storage daemon's object record: the box only stores and hands it on.
struct ObjectRecord {
    std::string key;
    std::int64_t size = 0;
    std::string eTag;
    // Compares the three members in turn, which lets a test check a delivered record with a single
    // EXPECT_EQ.
    bool operator==(const ObjectRecord&) const = default;
};

struct UploadTimedOut : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A sibling of UploadTimedOut, not a base or a subclass, so neither handler in endingOf can catch
// the other's exception.
struct OperationFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

template <class T> using Box = tess::TessellariumFirstResultTimeoutBox<T>;

// Returns a factory rather than an exception, so the error object is made only when the factory is
// called. The text is captured by value and outlives the argument. The tests tell endings apart by
// exception type and do not look at the message.
std::function<std::exception_ptr()> timedOut(std::string what)
{
    return [what] { return std::make_exception_ptr(UploadTimedOut(what + " timed out after 900 seconds.")); };
}

enum class Ending { value, operationError, timeout, cancellation };

// Stored replaces void by bool because std::optional<void> is ill-formed and would break the
// default parameter type. The target of value is written only when the task returns a result, so
// an empty optional afterwards means that no value arrived. An exception of another type passes
// through and fails the calling test.
template <class T, class Stored = std::conditional_t<std::is_void_v<T>, bool, T>>
Ending endingOf(QCoro::Task<T> task, std::optional<Stored>* value = nullptr)
{
    try {
        // The branch must be chosen at compile time: for void the other one would declare a
        // variable of type void.
        if constexpr (std::is_void_v<T>) {
            runSync(std::move(task));
        } else {
            auto result = runSync(std::move(task));
            if (value != nullptr)
                *value = std::move(result);
        }
        return Ending::value;
    } catch (const UploadTimedOut&) {
        return Ending::timeout;
    } catch (const OperationFailed&) {
        return Ending::operationError;
    } catch (const CancellationError&) {
        return Ending::cancellation;
    }
}

} // namespace

TEST(TessellariumFirstResultTimeoutBox, TheFirstOutcomeWinsAndTheLoserIsCancelled)
{
    struct Case {
        const char* name;
        std::chrono::seconds operationTakes;
        bool operationFails;
        double timeoutSeconds;
        Ending expected;
        // Virtual time from the start of the race to its end, not the time the test itself takes.
        std::chrono::seconds endsAfter;
    };
    // In the third row the operation would sleep 1000 s, but the timer is due at 900 s, so the
    // race ends with the clock 900 s on and the last 100 s are not waited out. The fourth row ends
    // the same way, since its failure would be thrown only after that sleep.
    const Case cases[] = {
        {"operation first", 5s, false, 900, Ending::value, 5s},
        {"operation fails first", 5s, true, 900, Ending::operationError, 5s},
        {"time-out first", 1000s, false, 900, Ending::timeout, 900s},
        {"time-out first over a failing operation", 1000s, true, 900, Ending::timeout, 900s},
        {"an instant operation beats a zero time-out's later turn", 0s, false, 0, Ending::value, 0s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new clock for each row, so no sleep or elapsed time carries over from the row before.
        VirtualClock::Install clock;
        const auto start = tess::now();
        bool operationSawStop = false;
        auto box = std::make_shared<Box<int>>();
        // The captures of a coroutine lambda live in the closure object, not in the coroutine
        // frame, so the closure must outlive the coroutine's run. Here it is a local of the loop
        // body, and endingOf finishes the race before that scope ends.
        auto operation = [&, c](std::stop_token token) -> QCoro::Task<int> {
            try {
                co_await tess::sleepFor(c.operationTakes, token);
            } catch (const CancellationError&) {
                operationSawStop = true;
                // Passed on after being noted, so that the operation still ends as cancelled and
                // does not go on to return 7.
                throw;
            }
            if (c.operationFails)
                throw OperationFailed("The upload failed.");
            co_return 7;
        };
        std::optional<int> value;
        EXPECT_EQ(endingOf(Box<int>::race(box, operation, c.timeoutSeconds, timedOut("The upload")), &value),
                  c.expected);
        EXPECT_EQ(tess::now() - start, std::chrono::system_clock::duration(c.endsAfter));
        if (c.expected == Ending::value) {
            // An empty optional is unequal to 7, so this also fails if no value was handed over.
            EXPECT_EQ(value, 7);
        }
        // Only a time-out catches the operation asleep. In the other rows its sleep has run out
        // before the race is decided, so there is no sleep left for a stop to interrupt.
        EXPECT_EQ(operationSawStop, c.expected == Ending::timeout);
        // The loser is cancelled at once: nothing is left sleeping on the clock.
        EXPECT_EQ(clock->pendingWakes(), 0u);
        EXPECT_TRUE(box->didFinish());
    }
}

TEST(TessellariumFirstResultTimeoutBox, CancellingTheCallerEndsTheWaitAndBothTasks)
{
    for (bool beforeTheRace : {false, true}) {
        SCOPED_TRACE(beforeTheRace ? "cancelled before the race" : "cancelled while waiting");
        // In manual mode neither the hour nor the 900 seconds runs out by itself, so the caller's
        // stop is the only thing that can end this race.
        VirtualClock::Install clock(VirtualClock::Mode::manual);
        bool operationRan = false;
        auto box = std::make_shared<Box<void>>();
        auto operation = [&](std::stop_token token) -> QCoro::Task<void> {
            operationRan = true;
            co_await tess::sleepFor(1h, token);
        };
        std::stop_source caller;
        if (beforeTheRace)
            caller.request_stop();
        auto waiting = Box<void>::race(box, operation, 900, timedOut("The wait"), caller.get_token());
        if (!beforeTheRace) {
            // Both sleeps must be registered before the stop is requested; otherwise the zero
            // count at the end would not show that two waiting tasks were ended.
            tess::test::driveEventLoopUntil([&] { return clock->pendingWakes() == 2; });
            caller.request_stop();
        }
        // Checked before the event loop gets another turn, so a resumption that was merely queued
        // would fail here.
        EXPECT_TRUE(waiting.isReady()) << "the waiter resumes before the stop returns";
        EXPECT_EQ(endingOf(std::move(waiting)), Ending::cancellation);
        // A caller that has already stopped keeps the operation from being entered at all; a later
        // stop finds it asleep.
        EXPECT_EQ(operationRan, !beforeTheRace);
        EXPECT_EQ(clock->pendingWakes(), 0u);
    }
}

TEST(TessellariumFirstResultTimeoutBox, TheOperationBeginsBeforeTheRaceFirstWaits)
{
    // No turn of the event loop comes between the race's start and the operation's: an upload
    // attempt a file would otherwise wait behind every event queued meanwhile.
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    bool operationBegan = false;
    auto box = std::make_shared<Box<int>>();
    auto operation = [&](std::stop_token token) -> QCoro::Task<int> {
        operationBegan = true;
        co_await tess::sleepFor(1h, token);
        co_return 1;
    };
    auto waiting = Box<int>::race(box, operation, 900, timedOut("The upload"));
    EXPECT_TRUE(operationBegan);
    EXPECT_FALSE(waiting.isReady());
    // The clock stands still, so the test ends the race through the box. That also cancels both
    // sleeps, which the last check counts.
    box->finishWithError(std::make_exception_ptr(CancellationError()));
    EXPECT_EQ(endingOf(std::move(waiting)), Ending::cancellation);
    EXPECT_EQ(clock->pendingWakes(), 0u);
}

TEST(TessellariumFirstResultTimeoutBox, AnOwnersFinishEndsARunningRace)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    auto box = std::make_shared<Box<ObjectRecord>>();
    auto operation = [](std::stop_token token) -> QCoro::Task<ObjectRecord> {
        co_await tess::sleepFor(1h, token);
        co_return ObjectRecord{"late", 1, "x"};
    };
    // The time-out equals the operation's hour, but neither falls due on the manual clock, so the
    // tie is not played out.
    auto waiting = Box<ObjectRecord>::race(box, operation, 3600, timedOut("The durability wait"));
    tess::test::driveEventLoopUntil([&] { return clock->pendingWakes() == 2; });
    box->finishWithError(std::make_exception_ptr(CancellationError()));
    EXPECT_EQ(endingOf(std::move(waiting)), Ending::cancellation);
    EXPECT_EQ(clock->pendingWakes(), 0u);
}

TEST(TessellariumFirstResultTimeoutBox, TheTimerEndsWithTheRaceFromAnyThreadAndWithItsClock)
{
    enum class End { finishFromAnotherThread, clockEnds };
    for (const End end : {End::finishFromAnotherThread, End::clockEnds}) {
        SCOPED_TRACE(static_cast<int>(end));
        // Held in an optional so that the clockEnds case can destroy the clock while the race is
        // still waiting on it.
        std::optional<VirtualClock::Install> clock(std::in_place, VirtualClock::Mode::manual);
        auto box = std::make_shared<Box<int>>();
        auto operation = [](std::stop_token token) -> QCoro::Task<int> {
            co_await tess::sleepFor(1h, token);
            co_return 1;
        };
        auto waiting = Box<int>::race(box, operation, 900, timedOut("The upload"));
        // Both sleeps are registered by the time race returns, with no turn of the event loop. An
        // ASSERT, because both cases below need two live sleeps to end.
        ASSERT_EQ((*clock)->pendingWakes(), 2u);
        switch (end) {
        case End::finishFromAnotherThread: {
            // Joined at once, so finish has returned before the checks go on and the reference to
            // box stays valid for the thread. The sleeps may still be registered at this point, so
            // the event loop is driven until they are gone.
            std::thread([&] { box->finish(5); }).join();
            auto source = clock->clock();
            tess::test::driveEventLoopUntil([&] { return source->pendingWakes() == 0; });
            std::optional<int> value;
            EXPECT_EQ(endingOf(std::move(waiting), &value), Ending::value);
            EXPECT_EQ(value, 5);
            break;
        }
        case End::clockEnds:
            // As a sleep ends when its clock goes: the wait ends cancelled, not timed out.
            clock.reset();
            EXPECT_EQ(endingOf(std::move(waiting)), Ending::cancellation);
            break;
        }
    }
}

TEST(TessellariumFirstResultTimeoutBox, ARecordTravelsUnchangedAndLaterFinishesChangeNothing)
{
    VirtualClock::Install clock;
    const ObjectRecord record{"payloads/p-0001.bin", 4194304, "d41d8cd98f00b204e9800998ecf8427e"};
    auto box = std::make_shared<Box<ObjectRecord>>();
    // Offers the box four outcomes: three finishes from inside the operation and then its return
    // value. Only the first, record, may reach the waiter.
    auto operation = [&](std::stop_token) -> QCoro::Task<ObjectRecord> {
        box->finish(record);
        box->finish(ObjectRecord{"other", 1, "y"});
        box->finishWithError(std::make_exception_ptr(OperationFailed("late")));
        co_return ObjectRecord{"also dropped", 2, "z"};
    };
    std::optional<ObjectRecord> received;
    EXPECT_EQ(endingOf(Box<ObjectRecord>::race(box, operation, 900, timedOut("The upload")), &received),
              Ending::value);
    EXPECT_EQ(received, record);
}

TEST(TessellariumFirstResultTimeoutBox, AttachAfterAFinishResumesAtOnceAndCancelsTheGivenTasks)
{
    struct Case {
        const char* name;
        bool finishedTwiceBefore; // the second attach finds the outcome already delivered
    };
    for (const Case c : {Case{"finished early", false}, Case{"closed", true}}) {
        SCOPED_TRACE(c.name);
        auto box = std::make_shared<Box<int>>();
        box->finish(11);
        // The outcome is handed out once. This attach, with empty task handles, uses up the 11, so
        // the attach under test finds the box closed and its continuation ends in cancellation.
        if (c.finishedTwiceBefore)
            box->attach(Continuation<int>(), {}, {});
        // Stays false: starting a task does not enter its body at once, and both tasks are stopped
        // before their first turn.
        bool bodyRan = false;
        auto body = [&](std::stop_token) -> QCoro::Task<void> {
            bodyRan = true;
            co_return;
        };
        auto operationTask = TaskHandle<void>::start(body);
        auto timeoutTask = TaskHandle<void>::start(body);
        // The tokens are taken now because the handles are moved into attach, and they still show
        // the stop request afterwards.
        auto operationToken = operationTask.stopToken();
        auto timeoutToken = timeoutTask.stopToken();
        Continuation<int> continuation;
        box->attach(continuation, std::move(operationTask), std::move(timeoutTask));
        EXPECT_TRUE(continuation.isResumed());
        EXPECT_TRUE(operationToken.stop_requested());
        EXPECT_TRUE(timeoutToken.stop_requested());
        // Takes the continuation as a parameter, which is copied into the coroutine frame, so it
        // does not depend on the temporary closure.
        auto read = [](Continuation<int> k) -> QCoro::Task<int> { co_return co_await k; };
        std::optional<int> value;
        EXPECT_EQ(endingOf(read(continuation), &value),
                  c.finishedTwiceBefore ? Ending::cancellation : Ending::value);
        if (!c.finishedTwiceBefore) {
            EXPECT_EQ(value, 11);
        }
        tess::test::driveEventLoopUntil([] { return true; });
        EXPECT_FALSE(bodyRan);
    }
}

TEST(TessellariumFirstResultTimeoutBox, TimeOutsAreWholeNanosecondsOfFiniteNonNegativeSeconds)
{
    using B = Box<void>;
    EXPECT_EQ(B::timeoutInterval(0), 0ns);
    EXPECT_EQ(B::timeoutInterval(1.5), 1500000000ns);
    EXPECT_EQ(B::timeoutInterval(900), 900s);
    // A tenth of a nanosecond is less than the smallest step and comes out as zero, not as an
    // error.
    EXPECT_EQ(B::timeoutInterval(1e-10), 0ns);
    // Beyond what a signed count holds but within 64 unsigned bits: waits as long as can be.
    EXPECT_EQ(B::timeoutInterval(1.8e10), std::chrono::nanoseconds::max());
    // 1.8e10 s is 1.8e19 ns, above the signed limit of about 9.22e18 but below 2^64, about
    // 1.845e19, so it is capped. 1.9e10 s is 1.9e19 ns, beyond both, and is refused like negative,
    // infinite and NaN input.
    for (double bad : {-1.0, std::nan(""), double(INFINITY), 1.9e10})
        EXPECT_THROW(B::timeoutInterval(bad), std::invalid_argument) << bad;
}
