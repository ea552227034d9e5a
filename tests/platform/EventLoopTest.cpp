#include "platform/EventLoop.h"
#include "tests/support/RunSync.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QThreadPool>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using tess::eventloop::postToMainThread;

// Posts from a thread of its own and waits until it has: what follows on the main thread comes after.
void postFromAnotherThread(std::function<void()> work)
{
    std::thread poster([work = std::move(work)]() mutable { postToMainThread(std::move(work)); });
    poster.join();
}

// An event of Qt's own, queued on the main thread the way Qt queues its events.
void queueQtEvent(std::function<void()> work)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

void driveUntilCount(const std::vector<std::string>& log, std::size_t count)
{
    ASSERT_TRUE(tess::test::driveEventLoopUntilWithin([&] { return log.size() >= count; },
                                                      std::chrono::seconds(30)));
}

} // namespace

TEST(EventLoop, WorkRunsInTheOrderItWasQueuedFromEitherThread)
{
    // 'm' queues on the main thread, 'w' on another one, 'q' is one of Qt's own events; each step is
    // queued after the one before it has been queued.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"mwmw", "m0 w1 m2 w3"},
        {"wwmwmm", "w0 w1 m2 w3 m4 m5"},
        // Work from another thread joins such work already on its way, ahead of Qt's later event.
        {"mqmwqw", "m0 q1 m2 w3 w5 q4"},
        {"wqm", "w0 q1 m2"},
        {"qwwqm", "q0 w1 w2 q3 m4"},
    };
    for (const auto& [steps, expected] : cases) {
        std::vector<std::string> log;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const std::string label = std::string(1, steps[i]) + std::to_string(i);
            auto record = [&log, label] { log.push_back(label); };
            if (steps[i] == 'm')
                postToMainThread(record);
            else if (steps[i] == 'w')
                postFromAnotherThread(record);
            else
                queueQtEvent(record);
        }
        driveUntilCount(log, steps.size());
        std::string got;
        for (const auto& label : log)
            got += (got.empty() ? "" : " ") + label;
        EXPECT_EQ(got, expected) << steps;
        tess::test::drainEventLoop();
        EXPECT_EQ(tess::eventloop::outstandingWork(), 0U) << steps;
    }
}

TEST(EventLoop, WorkFromAnotherThreadArrivingDuringATurnRunsOnThatTurn)
{
    std::vector<std::string> log;
    postFromAnotherThread([&log] {
        log.push_back("first");
        // Arrives while the main thread runs this work, after Qt's event below was queued.
        postFromAnotherThread([&log] { log.push_back("arrived meanwhile"); });
    });
    queueQtEvent([&log] { log.push_back("qt event"); });
    driveUntilCount(log, 3);
    EXPECT_EQ(log, (std::vector<std::string>{"first", "arrived meanwhile", "qt event"}));
}

TEST(EventLoop, WorkFromAnotherThreadThatRunsAheadOfQueuedMainThreadWorkWaitsForIt)
{
    std::vector<std::string> log;
    postFromAnotherThread([&log] {
        log.push_back("first");
        postToMainThread([&log] { log.push_back("main"); });
        // Queued after the main thread's work: it must not overtake it on this turn.
        postFromAnotherThread([&log] { log.push_back("after main"); });
    });
    driveUntilCount(log, 3);
    EXPECT_EQ(log, (std::vector<std::string>{"first", "main", "after main"}));
}

TEST(EventLoop, ALongRunOfWorkFromAnotherThreadLetsQtsEventsIn)
{
    constexpr int kQueued = 500;
    std::vector<std::string> log;
    std::thread poster([&log] {
        for (int i = 0; i < kQueued; ++i)
            postToMainThread([&log] { log.push_back("w"); });
    });
    poster.join();
    std::size_t ranBeforeQtEvent = 0;
    queueQtEvent([&] {
        ranBeforeQtEvent = log.size();
        log.push_back("q");
    });
    driveUntilCount(log, kQueued + 1);
    EXPECT_GT(ranBeforeQtEvent, 0U);
    EXPECT_LT(ranBeforeQtEvent, static_cast<std::size_t>(kQueued));
    tess::test::drainEventLoop();
}

TEST(EventLoop, WorkQueuedWhileDrainedWorkRunsAnInnerLoopRunsInThatLoop)
{
    std::vector<std::string> log;
    bool innerSawIt = false;
    postFromAnotherThread([&] {
        log.push_back("outer");
        postFromAnotherThread([&log] { log.push_back("inner"); });
        // An inner loop, as a modal dialog runs one: the work above must reach it.
        innerSawIt = tess::test::driveEventLoopUntilWithin([&] { return log.size() == 2; },
                                                           std::chrono::seconds(30));
    });
    driveUntilCount(log, 2);
    EXPECT_TRUE(innerSawIt);
    EXPECT_EQ(log, (std::vector<std::string>{"outer", "inner"}));
}

// Waits on something other than the processor, more of them side by side than the pool has places: they
// all wait at once, and round after round they run on the same few threads instead of threads that the
// pool starts for each wait and ends after it (each new one without what its predecessor kept).
TEST(EventLoop, WaitsSideBySideBeyondThePoolsPlacesAllWaitAtOnceOnThreadsThatStay)
{
    QThreadPool* pool = QThreadPool::globalInstance();
    const int placesBefore = pool->maxThreadCount();
    pool->setMaxThreadCount(2);
    constexpr int kSideBySide = 4;
    constexpr int kRounds = 8;
    std::mutex mutex;
    std::condition_variable changed;
    std::set<pid_t> threads;
    int roundsMet = 0;
    for (int round = 0; round < kRounds; ++round) {
        int arrived = 0;
        int finished = 0;
        bool met = true;
        for (int i = 0; i < kSideBySide; ++i) {
            tess::eventloop::runOnWorkerThread([&] {
                tess::eventloop::WorkerThreadWait waiting(kSideBySide);
                std::unique_lock lock(mutex);
                threads.insert(static_cast<pid_t>(::gettid()));
                arrived += 1;
                changed.notify_all();
                // Only a guard against a pool that never lets all of them wait: they meet at once.
                met = changed.wait_for(lock, std::chrono::seconds(30), [&] { return arrived == kSideBySide; }) && met;
                finished += 1;
                changed.notify_all();
            });
        }
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return finished == kSideBySide; });
        roundsMet += met ? 1 : 0;
    }
    tess::test::drainEventLoop();
    pool->setMaxThreadCount(placesBefore);
    EXPECT_EQ(roundsMet, kRounds);
    // The pool's own places and the waits' beside them: never a thread more.
    EXPECT_LE(threads.size(), static_cast<std::size_t>(2 + kSideBySide));
}

// A lane's threads take what waits without going back to the pool: many pieces handed over while its
// threads already run ask the pool for no thread more, never run more at once than the lane allows, and
// each thread takes them in the order they came. Once the lane has run dry, the next piece asks again.
TEST(EventLoop, ALaneHandsWorkToItsRunningThreadsWithoutAskingThePoolForMore)
{
    struct Case {
        int runningAtMost;
        int pieces;
    };
    for (const auto& [runningAtMost, pieces] : {Case{1, 40}, Case{2, 100}, Case{3, 7}}) {
        SCOPED_TRACE(runningAtMost);
        tess::eventloop::WorkerLane lane(runningAtMost);
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
        int runningNow = 0;
        int mostAtOnce = 0;
        std::vector<int> ran;
        std::map<pid_t, std::vector<int>> byThread;
        for (int piece = 0; piece < pieces; ++piece) {
            lane.run([&, piece] {
                std::unique_lock lock(mutex);
                runningNow += 1;
                mostAtOnce = std::max(mostAtOnce, runningNow);
                // Held until every piece is handed over: the lane's threads are all busy meanwhile.
                changed.wait(lock, [&] { return released; });
                ran.push_back(piece);
                byThread[static_cast<pid_t>(::gettid())].push_back(piece);
                runningNow -= 1;
            });
        }
        // Counted as outstanding work while they wait in the lane.
        EXPECT_GE(tess::eventloop::outstandingWork(), static_cast<std::size_t>(pieces));
        EXPECT_EQ(lane.threadsAsked(), static_cast<std::size_t>(std::min(runningAtMost, pieces)));
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
        tess::test::drainEventLoop();
        EXPECT_EQ(ran.size(), static_cast<std::size_t>(pieces));
        EXPECT_LE(mostAtOnce, runningAtMost);
        EXPECT_EQ(lane.threadsAsked(), static_cast<std::size_t>(std::min(runningAtMost, pieces)));
        for (const auto& [thread, order] : byThread)
            EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "thread " << thread;
        // Dry now: the next piece needs a thread of its own again.
        bool later = false;
        lane.run([&] { later = true; });
        tess::test::drainEventLoop();
        EXPECT_TRUE(later);
        EXPECT_EQ(lane.threadsAsked(), static_cast<std::size_t>(std::min(runningAtMost, pieces)) + 1);
    }
}

// With a linger, a thread done with the lane's work stays for the next piece without sleeping: pieces
// handed over after the ones before have finished run on the threads still there and ask the pool for
// none, up to as many at once as threads linger; one more asks for a thread.
// The lane's end sends its lingering threads back to the pool at once.
TEST(EventLoop, ALingeringLaneThreadTakesTheNextPieceWithoutAskingThePool)
{
    struct Case {
        int runningAtMost;
        int lingering; // threads that finished a piece and linger when the next ones come
        int handedTogether;
        std::size_t threadsAskedAfter;
    };
    for (const auto& [runningAtMost, lingering, handedTogether, threadsAskedAfter] :
         {Case{1, 1, 1, 1}, Case{2, 1, 1, 1}, Case{2, 1, 2, 2}, Case{3, 2, 2, 2}, Case{3, 2, 3, 3}}) {
        SCOPED_TRACE(::testing::Message() << runningAtMost << " " << lingering << " " << handedTogether);
        {
            // Longer than any test: only the lane's end or a piece ends a linger here.
            tess::eventloop::WorkerLane lane(runningAtMost, std::chrono::hours(1));
            std::mutex mutex;
            std::condition_variable changed;
            std::set<pid_t> firstThreads;
            std::set<pid_t> laterThreads;
            int started = 0;
            // The first pieces run side by side, so that each takes a thread of its own.
            for (int piece = 0; piece < lingering; ++piece)
                lane.run([&] {
                    std::unique_lock lock(mutex);
                    started += 1;
                    firstThreads.insert(static_cast<pid_t>(::gettid()));
                    changed.notify_all();
                    changed.wait(lock, [&] { return started == lingering; });
                });
            tess::test::drainEventLoop();
            ASSERT_EQ(firstThreads.size(), static_cast<std::size_t>(lingering));
            EXPECT_EQ(lane.threadsAsked(), static_cast<std::size_t>(lingering));
            int ran = 0;
            bool released = false;
            // Each held until all are handed over: a lingering thread takes one piece at most.
            for (int piece = 0; piece < handedTogether; ++piece)
                lane.run([&] {
                    std::unique_lock lock(mutex);
                    changed.wait(lock, [&] { return released; });
                    ran += 1;
                    laterThreads.insert(static_cast<pid_t>(::gettid()));
                });
            {
                std::lock_guard lock(mutex);
                released = true;
            }
            changed.notify_all();
            tess::test::drainEventLoop();
            EXPECT_EQ(ran, handedTogether);
            EXPECT_EQ(lane.threadsAsked(), threadsAskedAfter);
            // Without a thread asked for them, the later pieces all ran on threads that lingered.
            if (threadsAskedAfter == static_cast<std::size_t>(lingering)) {
                for (const auto thread : laterThreads)
                    EXPECT_TRUE(firstThreads.contains(thread)) << "thread " << thread;
            }
        }
        // Gone with the lane: the pool has no work left (a linger of an hour would hold it here).
        QThreadPool::globalInstance()->waitForDone();
    }
}
