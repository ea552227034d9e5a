#pragma once

#include "warp-shared/TessellariumWarpSharedPOSIXError.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

// The three named locks of the shared Zira folder, which serialise changes of its files between the
// main program, the extensions and their threads. Each is a lock file held through a whole-file fcntl
// record lock (which the system drops when its process ends, however it ends), together with one
// in-process semaphore per lock file: record locks belong to a process, so they cannot keep two threads
// of one process apart, and closing any descriptor of the file would drop the process's lock.
//
// A caller that needs "warp-mutation.lock" and "warp-cached-items.lock" takes the mutation lock first
// and releases the cached-items lock first; when the second acquisition fails it releases the first
// before passing the error on (acquireWarpMutationAndCachedItemsLocks does all of that).
namespace tess {

// How a lock wait passes time. The program's waits run on the installed time source, so that a test
// clock runs a wait of seconds at once instead of on the wall clock.
struct TessellariumWarpSharedLockWaiting {
    // Monotonic time since an arbitrary start.
    std::function<std::chrono::nanoseconds()> uptime;
    // Blocks the calling thread for at most `span`; it may return early (when a lock of this process is
    // given back).
    std::function<void(std::chrono::nanoseconds span)> pause;

    // On the real clock: the monotonic clock, and pauses that end early when a lock of this process is
    // given back. On a test clock (VirtualClock): its time, and pauses that move it on by the span
    // (called on the main thread, as the test clock requires).
    static TessellariumWarpSharedLockWaiting ofTimeSource();
};

// One lock file's semaphore of this process: one holder at a time. Never destroyed.
class TessellariumWarpSharedProcessSemaphore {
public:
    bool tryTake();
    void signal();
    // Whether it can be taken now (for checks).
    bool isAvailable() const;

private:
    mutable std::mutex mutex_;
    int count_ = 1;
};

std::shared_ptr<TessellariumWarpSharedProcessSemaphore> warpMutationLockSemaphore();
std::shared_ptr<TessellariumWarpSharedProcessSemaphore> warpCachedItemsLockSemaphore();
std::shared_ptr<TessellariumWarpSharedProcessSemaphore> finderBadgeUpdateLockSemaphore();

// A held shared lock; releasing or destroying it gives the lock back.
class TessellariumWarpSharedMutationLock {
public:
    // Waits at most `timeout` (0 or less: no waiting) for the semaphore and then for the record lock,
    // trying the record lock again every 50 ms while another process holds it; at least one attempt is
    // made once the semaphore is had. Throws sharedMutationBusyError when the lock is not had in time,
    // the folder's filesystem_error when the lock file's folder cannot be created, and a
    // TessellariumWarpSharedPOSIXError when the file cannot be opened or locked. A failure leaves the
    // semaphore free and no descriptor open. The lock file is created 0600 and never deleted.
    static TessellariumWarpSharedMutationLock acquire(
        const std::filesystem::path& lockFile,
        const std::shared_ptr<TessellariumWarpSharedProcessSemaphore>& semaphore,
        std::chrono::duration<double> timeout,
        const TessellariumWarpSharedLockWaiting& waiting = TessellariumWarpSharedLockWaiting::ofTimeSource());

    TessellariumWarpSharedMutationLock(TessellariumWarpSharedMutationLock&& other) noexcept;
    TessellariumWarpSharedMutationLock& operator=(TessellariumWarpSharedMutationLock&& other) noexcept;
    TessellariumWarpSharedMutationLock(const TessellariumWarpSharedMutationLock&) = delete;
    TessellariumWarpSharedMutationLock& operator=(const TessellariumWarpSharedMutationLock&) = delete;
    ~TessellariumWarpSharedMutationLock();

    // Unlocks, closes and signals the semaphore, once; later calls do nothing.
    void release() noexcept;
    bool isHeld() const { return fileDescriptor_ >= 0; }
    int fileDescriptor() const { return fileDescriptor_; }

private:
    TessellariumWarpSharedMutationLock(int descriptor,
                                       std::shared_ptr<TessellariumWarpSharedProcessSemaphore> semaphore)
        : fileDescriptor_(descriptor), processSemaphoreToRelease_(std::move(semaphore))
    {
    }
    int fileDescriptor_ = -1;
    std::shared_ptr<TessellariumWarpSharedProcessSemaphore> processSemaphoreToRelease_;
};

// "Another Tessellarium file change is still finishing. Please try again." with ETIMEDOUT.
TessellariumWarpSharedPOSIXError sharedMutationBusyError();

// The three locks in the Zira folder `warpRoot` (sharedWarpRootURL when not given; its failure is
// passed on).
TessellariumWarpSharedMutationLock acquireWarpMutationLock(
    std::chrono::duration<double> timeout, const std::filesystem::path& warpRoot,
    const TessellariumWarpSharedLockWaiting& waiting = TessellariumWarpSharedLockWaiting::ofTimeSource());
TessellariumWarpSharedMutationLock acquireWarpMutationLock(std::chrono::duration<double> timeout);
TessellariumWarpSharedMutationLock acquireWarpCachedItemsLock(
    std::chrono::duration<double> timeout, const std::filesystem::path& warpRoot,
    const TessellariumWarpSharedLockWaiting& waiting = TessellariumWarpSharedLockWaiting::ofTimeSource());
TessellariumWarpSharedMutationLock acquireWarpCachedItemsLock(std::chrono::duration<double> timeout);
TessellariumWarpSharedMutationLock acquireFinderBadgeUpdateLock(
    std::chrono::duration<double> timeout, const std::filesystem::path& warpRoot,
    const TessellariumWarpSharedLockWaiting& waiting = TessellariumWarpSharedLockWaiting::ofTimeSource());
TessellariumWarpSharedMutationLock acquireFinderBadgeUpdateLock(std::chrono::duration<double> timeout);

// Both Zira locks in the one allowed order.
struct TessellariumWarpSharedMutationAndCachedItemsLocks {
    TessellariumWarpSharedMutationLock mutation;
    TessellariumWarpSharedMutationLock cachedItems;
    // The cached-items lock first, then the mutation lock.
    void release() noexcept
    {
        cachedItems.release();
        mutation.release();
    }
    TessellariumWarpSharedMutationAndCachedItemsLocks(TessellariumWarpSharedMutationLock m,
                                                      TessellariumWarpSharedMutationLock c)
        : mutation(std::move(m)), cachedItems(std::move(c))
    {
    }
    TessellariumWarpSharedMutationAndCachedItemsLocks(TessellariumWarpSharedMutationAndCachedItemsLocks&&) =
        default;
    ~TessellariumWarpSharedMutationAndCachedItemsLocks() { release(); }
};

// Takes "warp-mutation.lock" and then "warp-cached-items.lock" (each waiting at most its own time-out)
// from the given lock files; when the second fails the first is given back before the error is thrown.
TessellariumWarpSharedMutationAndCachedItemsLocks acquireWarpMutationAndCachedItemsLocks(
    const std::filesystem::path& mutationLockFile, std::chrono::duration<double> mutationTimeout,
    const std::filesystem::path& cachedItemsLockFile, std::chrono::duration<double> cachedItemsTimeout,
    const TessellariumWarpSharedLockWaiting& waiting = TessellariumWarpSharedLockWaiting::ofTimeSource());

} // namespace tess
