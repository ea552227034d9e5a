/*
 * Tests the file locks of the Zira folder, both between holders in one process and between
 * processes. A semaphore shared within the process is taken first and the lock on the file after
 * it, so an attempt that fails has to give back whatever it already had. Waiting runs on a manual
 * clock that moves on with each pause, so timeouts of seconds pass at once and the number of
 * pauses can be checked exactly. Contention from outside comes from a forked child steered over
 * two pipes, whose answers are read before a test goes on, so no step depends on scheduling.
 */
#include "warp-shared/TessellariumWarpSharedMutationLock.h"

#include "platform/TimeSource.h"
#include "tests/support/FileModes.h"
#include "tests/support/OpenDescriptors.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Compared in full with the text of the exception, so rewording the message in the lock has to be
// done here too.
constexpr const char* kBusy = "Another Tessellarium file change is still finishing. Please try again.";

// The waits of these tests on a manual test clock, counting the pauses.
struct CountedWaiting {
    VirtualClock::Install clock{VirtualClock::Mode::manual};
    int pauses = 0;
    std::function<void()> onPause;

    std::chrono::nanoseconds elapsed() const { return clock->now() - VirtualClock::defaultStart(); }
    // The returned pause captures `this`, so this object must stay in place and outlive every
    // acquire that uses it. The clock is moved on before onPause runs, so a lock given back in the
    // hook is found by the attempt that follows that same pause.
    TessellariumWarpSharedLockWaiting waiting()
    {
        auto base = TessellariumWarpSharedLockWaiting::ofTimeSource();
        return {base.uptime, [this, pause = base.pause](std::chrono::nanoseconds span) {
                    pauses += 1;
                    pause(span);
                    if (onPause)
                        onPause();
                }};
    }
};

// Passes only on the timeout error with its exact code and text. An exception of another type
// leaves this function and fails the test through the test framework.
void expectBusy(const std::function<void()>& acquire)
{
    try {
        acquire();
        ADD_FAILURE() << "the lock was had";
    } catch (const TessellariumWarpSharedPOSIXError& error) {
        EXPECT_EQ(error.code().value(), ETIMEDOUT);
        EXPECT_STREQ(error.what(), kBusy);
    }
}

// Another process that takes a lock of the Zira folder and holds it until told to give it back ('r')
// or to end ('x'); it ends by itself when this process closes its pipe, so it never outlives a test.
class OtherProcessHolder {
public:
    // Forks the holder and returns only after the child has reported, so holds() is settled from
    // the start. Create it before this process takes a lock of its own, because a forked child
    // inherits the descriptors that are open at that moment.
    explicit OtherProcessHolder(const fs::path& lockFile)
    {
        int toChild[2];
        int fromChild[2];
        if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0)
            throw std::runtime_error("pipe");
        // If the fork fails, the parent closes the last write end of the answer pipe below, so its
        // read gets end of file and holds_ stays false.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(toChild[1]);
            ::close(fromChild[0]);
            // The child has closed the pipe ends it does not use. Had it kept its copy of the
            // write end of toChild, its own read could not reach end of file and it would not stop
            // when the parent closes the pipe.
            char answer = 'f';
            std::optional<TessellariumWarpSharedMutationLock> held;
            try {
                // A fresh semaphore leaves the file lock as the only thing that can refuse the
                // child. With a timeout of 0 and a clock standing at 0 it does not wait, and a
                // refusal is answered with 'f'.
                held.emplace(TessellariumWarpSharedMutationLock::acquire(
                    lockFile, std::make_shared<TessellariumWarpSharedProcessSemaphore>(), 0s,
                    {[] { return std::chrono::nanoseconds(0); }, [](std::chrono::nanoseconds) {}}));
                answer = 'h';
            } catch (...) {
            }
            (void)!::write(fromChild[1], &answer, 1);
            char order = 0;
            // The read blocks while the lock is held and returns 0 once the parent has closed its
            // end. The child then leaves through _exit, which runs no destructors, so its copies
            // of the parent's objects, such as the temporary folder, are not cleaned up twice.
            while (::read(toChild[0], &order, 1) == 1) {
                if (order == 'r' && held) {
                    held->release();
                    answer = 'r';
                    (void)!::write(fromChild[1], &answer, 1);
                }
            }
            ::_exit(0);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        toChild_ = toChild[1];
        fromChild_ = fromChild[0];
        char answer = 0;
        holds_ = ::read(fromChild_, &answer, 1) == 1 && answer == 'h';
    }
    ~OtherProcessHolder() { end(); }

    bool holds() const { return holds_; }
    // Returns once the other process has given the lock back.
    bool release()
    {
        const char order = 'r';
        char answer = 0;
        return ::write(toChild_, &order, 1) == 1 && ::read(fromChild_, &answer, 1) == 1 && answer == 'r';
    }
    // The pipe must be closed before waitpid: the child leaves its loop on end of file, so waiting
    // first would hang. Resetting pid_ makes the later call from the destructor do nothing after
    // an explicit end().
    void end()
    {
        if (pid_ <= 0)
            return;
        ::close(toChild_);
        ::close(fromChild_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    bool holds_ = false;
};

TEST(TessellariumWarpSharedMutationLock, FirstAcquireCreatesTheFolderAndAnOwnerOnlyLockFile)
{
    test::TemporaryDirectory folder;
    const auto root = folder.path() / "container" / "Zira";
    CountedWaiting time;
    {
        // Neither "container" nor "Zira" exists yet, so the acquire has to make both levels. A
        // timeout of 0 still allows one attempt.
        auto lock = acquireWarpMutationLock(0s, root, time.waiting());
        EXPECT_TRUE(lock.isHeld());
        EXPECT_EQ(test::modeOf(root / "warp-mutation.lock"), 0600u);
        EXPECT_EQ(test::descriptorsOpenOn(root / "warp-mutation.lock"), 1);
    }
    // Given back on destruction: closed, the semaphore free, the file left in place.
    EXPECT_EQ(test::descriptorsOpenOn(root / "warp-mutation.lock"), 0);
    EXPECT_TRUE(warpMutationLockSemaphore()->isAvailable());
    EXPECT_TRUE(fs::exists(root / "warp-mutation.lock"));
    EXPECT_EQ(time.pauses, 0);
    // The three locks are three files, each with its own semaphore.
    auto a = acquireWarpMutationLock(0s, root, time.waiting());
    // Taken while `a` is still held and with no time to wait, so a file or semaphore shared
    // between two of the locks would show up as a busy error.
    auto b = acquireWarpCachedItemsLock(0s, root, time.waiting());
    auto c = acquireFinderBadgeUpdateLock(0s, root, time.waiting());
    EXPECT_TRUE(fs::exists(root / "warp-cached-items.lock"));
    EXPECT_TRUE(fs::exists(root / "finder-badge-update.lock"));
}

TEST(TessellariumWarpSharedMutationLock, SecondHolderInThisProcessWaitsForTheSemaphoreThenIsBusy)
{
    test::TemporaryDirectory folder;
    CountedWaiting time;
    auto first = acquireWarpCachedItemsLock(0s, folder.path(), time.waiting());

    // No waiting at all: busy at once.
    for (const auto timeout : {0.0, -3.0}) {
        expectBusy([&] {
            (void)acquireWarpCachedItemsLock(std::chrono::duration<double>(timeout), folder.path(),
                                             time.waiting());
        });
        EXPECT_EQ(time.pauses, 0);
    }
    // A pause lasts 50 ms, so 2 s make 40 pauses, and the wait ends exactly on the deadline.
    expectBusy([&] { (void)acquireWarpCachedItemsLock(2s, folder.path(), time.waiting()); });
    EXPECT_EQ(time.elapsed(), 2s);
    EXPECT_EQ(time.pauses, 40);
    // The first holder's descriptor was never touched by the waiter.
    EXPECT_EQ(test::descriptorsOpenOn(folder.path() / "warp-cached-items.lock"), 1);

    first.release();
    auto second = acquireWarpCachedItemsLock(0s, folder.path(), time.waiting());
    EXPECT_TRUE(second.isHeld());
}

TEST(TessellariumWarpSharedMutationLock, AWaiterTakesTheLockWhenThisProcessGivesItBack)
{
    test::TemporaryDirectory folder;
    CountedWaiting time;
    std::optional<TessellariumWarpSharedMutationLock> first =
        acquireWarpMutationLock(0s, folder.path(), time.waiting());
    // The third pause ends at 3 x 50 ms = 150 ms. The lock is dropped there, and the attempt right
    // after it succeeds, long before the 10 s are over.
    time.onPause = [&] {
        if (time.pauses == 3)
            first.reset();
    };
    auto second = acquireWarpMutationLock(10s, folder.path(), time.waiting());
    EXPECT_TRUE(second.isHeld());
    EXPECT_EQ(time.elapsed(), 150ms);
}

TEST(TessellariumWarpSharedMutationLock, ReleasingTwiceGivesTheLockBackOnce)
{
    test::TemporaryDirectory folder;
    CountedWaiting time;
    {
        auto lock = acquireWarpMutationLock(0s, folder.path(), time.waiting());
        lock.release();
        // A second signal here would raise the semaphore's count to two and let two holders in at
        // once.
        lock.release();
        EXPECT_FALSE(lock.isHeld());
        EXPECT_EQ(lock.fileDescriptor(), -1);
        auto moved = acquireWarpMutationLock(0s, folder.path(), time.waiting());
        auto target = std::move(moved);
        // Releasing the moved-from object must do nothing, since ownership now lies with `target`.
        moved.release();
        EXPECT_TRUE(target.isHeld());
        // The semaphore was signalled once per holder: with the lock held it cannot be had again.
        EXPECT_FALSE(warpMutationLockSemaphore()->isAvailable());
        expectBusy([&] { (void)acquireWarpMutationLock(0s, folder.path(), time.waiting()); });
    } // `lock` destroyed after its releases, `target` released here
    EXPECT_TRUE(warpMutationLockSemaphore()->isAvailable());
    auto again = acquireWarpMutationLock(0s, folder.path(), time.waiting());
    // One acquire must use up the semaphore. A surplus signal from the releases above would still
    // leave it available here.
    EXPECT_FALSE(warpMutationLockSemaphore()->isAvailable());
}

TEST(TessellariumWarpSharedMutationLock, AnotherProcessHoldingTheLockMakesAcquireRetryUntilTheDeadline)
{
    test::TemporaryDirectory folder;
    const auto lockFile = folder.path() / "warp-mutation.lock";
    OtherProcessHolder other(lockFile);
    ASSERT_TRUE(other.holds());

    CountedWaiting time;
    // The semaphore is free in this process, so it is the file lock that refuses: 5 s at 50 ms a
    // pause give 100 pauses. The checks below make sure that giving up also closes the file and
    // frees the semaphore.
    expectBusy([&] { (void)acquireWarpMutationLock(5s, folder.path(), time.waiting()); });
    // One attempt every 50 ms from the start to the deadline: never a wait on the wall clock.
    EXPECT_EQ(time.elapsed(), 5s);
    EXPECT_EQ(time.pauses, 100);
    EXPECT_EQ(test::descriptorsOpenOn(lockFile), 0);
    EXPECT_TRUE(warpMutationLockSemaphore()->isAvailable());

    // Given back by the other process while this one waits: the next attempt has it.
    time.pauses = 0;
    time.onPause = [&] {
        if (time.pauses == 4)
            EXPECT_TRUE(other.release());
    };
    // The clock already stands at 5 s and is not reset, so this passes only if the deadline is
    // counted from the start of this call.
    auto lock = acquireWarpMutationLock(5s, folder.path(), time.waiting());
    EXPECT_TRUE(lock.isHeld());
    EXPECT_EQ(time.pauses, 4);
}

TEST(TessellariumWarpSharedMutationLock, AProcessThatEndsGivesItsLockBack)
{
    test::TemporaryDirectory folder;
    CountedWaiting time;
    {
        OtherProcessHolder other(folder.path() / "finder-badge-update.lock");
        ASSERT_TRUE(other.holds());
        expectBusy([&] { (void)acquireFinderBadgeUpdateLock(0s, folder.path(), time.waiting()); });
        // The child ends without calling release, so the system drops the lock with the process.
        // end() waits for that, which is why a timeout of 0 is enough below.
        other.end();
    }
    auto lock = acquireFinderBadgeUpdateLock(0s, folder.path(), time.waiting());
    EXPECT_TRUE(lock.isHeld());
}

TEST(TessellariumWarpSharedMutationLock, TakingBothZiraLocksGivesTheFirstBackWhenTheSecondIsBusy)
{
    test::TemporaryDirectory folder;
    const auto mutation = folder.path() / "warp-mutation.lock";
    const auto cachedItems = folder.path() / "warp-cached-items.lock";
    OtherProcessHolder other(cachedItems);
    ASSERT_TRUE(other.holds());
    CountedWaiting time;
    expectBusy(
        [&] { (void)acquireWarpMutationAndCachedItemsLocks(mutation, 5s, cachedItems, 1s, time.waiting()); });
    // The mutation lock is had at once, so the whole second is spent on the cached items lock with
    // its own 1 s timeout, not the 5 s of the first.
    EXPECT_EQ(time.elapsed(), 1s);
    EXPECT_TRUE(warpMutationLockSemaphore()->isAvailable());
    EXPECT_EQ(test::descriptorsOpenOn(mutation), 0);

    other.end();
    {
        auto both = acquireWarpMutationAndCachedItemsLocks(mutation, 5s, cachedItems, 5s, time.waiting());
        EXPECT_TRUE(both.mutation.isHeld());
        EXPECT_TRUE(both.cachedItems.isHeld());
        // The destructor runs after this explicit release, so the pair has to bear being given
        // back twice as well.
        both.release();
        EXPECT_FALSE(both.mutation.isHeld());
        EXPECT_TRUE(warpCachedItemsLockSemaphore()->isAvailable());
    }
    EXPECT_TRUE(warpMutationLockSemaphore()->isAvailable());
}

TEST(TessellariumWarpSharedMutationLock, FileFailuresLeaveNothingTaken)
{
    test::TemporaryDirectory folder;
    CountedWaiting time;
    // The lock file's name is taken by a folder: it cannot be opened.
    fs::create_directories(folder.path() / "a" / "warp-mutation.lock");
    try {
        (void)acquireWarpMutationLock(1s, folder.path() / "a", time.waiting());
        ADD_FAILURE() << "the lock was had";
    } catch (const TessellariumWarpSharedPOSIXError& error) {
        // Opening a folder for writing fails with EISDIR. This is reported as its own error and
        // not as busy, although the semaphore was already taken and has to be given back.
        EXPECT_EQ(error.code().value(), EISDIR);
        EXPECT_STREQ(error.what(), "Tessellarium could not open the shared Zira mutation lock.");
    }
    EXPECT_TRUE(warpMutationLockSemaphore()->isAvailable());
    // The Zira folder's name is taken by a file: the folder cannot be made, and the file system says so.
    std::ofstream(folder.path() / "b") << "x";
    EXPECT_THROW((void)acquireWarpMutationLock(1s, folder.path() / "b", time.waiting()),
                 fs::filesystem_error);
    EXPECT_TRUE(warpMutationLockSemaphore()->isAvailable());
    // Both calls allowed 1 s, yet no pause was made: a file error ends the acquire at once, and
    // only a held lock is waited for.
    EXPECT_EQ(time.pauses, 0);
}

TEST(TessellariumWarpSharedMutationLock, TheProgramsWaitsRunOnTheInstalledClock)
{
    test::TemporaryDirectory folder;
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    auto first = acquireFinderBadgeUpdateLock(0s, folder.path());
    // No waiting is passed in, so the default one must follow the installed clock. If it used real
    // time, this test would take 30 seconds and the manual clock would not move.
    expectBusy([&] { (void)acquireFinderBadgeUpdateLock(30s, folder.path()); });
    EXPECT_EQ(clock->now() - VirtualClock::defaultStart(), 30s);
}

} // namespace
} // namespace tess
