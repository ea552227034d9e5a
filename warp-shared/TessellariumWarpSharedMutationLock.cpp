#include "warp-shared/TessellariumWarpSharedMutationLock.h"

#include "platform/TimeSource.h"
#include "warp-shared/TessellariumWarpSharedLocations.h"

#include <algorithm>
#include <condition_variable>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace tess {

namespace {

constexpr std::chrono::milliseconds kRecordLockRetryInterval{50};

// Woken whenever a lock of this process is given back, so that a waiter on the real clock takes it at
// once rather than at the end of its pause.
struct ReleaseSignal {
    std::mutex mutex;
    std::condition_variable released;
};

ReleaseSignal& releaseSignal()
{
    static auto* signal = new ReleaseSignal;
    return *signal;
}

std::shared_ptr<TessellariumWarpSharedProcessSemaphore> makeSemaphore()
{
    return std::make_shared<TessellariumWarpSharedProcessSemaphore>();
}

int setWholeFileLock(int descriptor, short type)
{
    struct flock record {};
    record.l_type = type;
    record.l_whence = SEEK_SET;
    record.l_start = 0;
    record.l_len = 0;
    return ::fcntl(descriptor, F_SETLK, &record);
}

} // namespace

TessellariumWarpSharedLockWaiting TessellariumWarpSharedLockWaiting::ofTimeSource()
{
    if (auto clock = std::dynamic_pointer_cast<VirtualClock>(currentTimeSource())) {
        return {[clock] { return std::chrono::nanoseconds(clock->now().time_since_epoch()); },
                [clock](std::chrono::nanoseconds span) { clock->advance(span); }};
    }
    return {[] { return std::chrono::nanoseconds(std::chrono::steady_clock::now().time_since_epoch()); },
            [](std::chrono::nanoseconds span) {
                auto& signal = releaseSignal();
                std::unique_lock lock(signal.mutex);
                signal.released.wait_for(lock, span);
            }};
}

bool TessellariumWarpSharedProcessSemaphore::tryTake()
{
    const std::lock_guard lock(mutex_);
    if (count_ <= 0)
        return false;
    count_ -= 1;
    return true;
}

void TessellariumWarpSharedProcessSemaphore::signal()
{
    {
        const std::lock_guard lock(mutex_);
        count_ += 1;
    }
    auto& signal = releaseSignal();
    const std::lock_guard lock(signal.mutex);
    signal.released.notify_all();
}

bool TessellariumWarpSharedProcessSemaphore::isAvailable() const
{
    const std::lock_guard lock(mutex_);
    return count_ > 0;
}

std::shared_ptr<TessellariumWarpSharedProcessSemaphore> warpMutationLockSemaphore()
{
    static const auto semaphore = makeSemaphore();
    return semaphore;
}

std::shared_ptr<TessellariumWarpSharedProcessSemaphore> warpCachedItemsLockSemaphore()
{
    static const auto semaphore = makeSemaphore();
    return semaphore;
}

std::shared_ptr<TessellariumWarpSharedProcessSemaphore> finderBadgeUpdateLockSemaphore()
{
    static const auto semaphore = makeSemaphore();
    return semaphore;
}

TessellariumWarpSharedPOSIXError sharedMutationBusyError()
{
    return TessellariumWarpSharedPOSIXError(
        ETIMEDOUT, "Another Tessellarium file change is still finishing. Please try again.");
}

TessellariumWarpSharedMutationLock TessellariumWarpSharedMutationLock::acquire(
    const std::filesystem::path& lockFile,
    const std::shared_ptr<TessellariumWarpSharedProcessSemaphore>& semaphore,
    std::chrono::duration<double> timeout, const TessellariumWarpSharedLockWaiting& waiting)
{
    const auto budget = timeout.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(timeout)
                                            : std::chrono::nanoseconds::zero();
    const auto deadline = waiting.uptime() + budget;
    const auto pauseUntilDeadline = [&](std::chrono::nanoseconds longest) {
        const auto remaining = deadline - waiting.uptime();
        if (remaining <= std::chrono::nanoseconds::zero())
            return false;
        waiting.pause(std::min<std::chrono::nanoseconds>(remaining, longest));
        return true;
    };

    while (!semaphore->tryTake()) {
        if (!pauseUntilDeadline(kRecordLockRetryInterval))
            throw sharedMutationBusyError();
    }
    // From here every way out but success gives the semaphore back.
    struct SemaphoreGuard {
        std::shared_ptr<TessellariumWarpSharedProcessSemaphore> semaphore;
        ~SemaphoreGuard()
        {
            if (semaphore)
                semaphore->signal();
        }
    } guard{semaphore};

    std::filesystem::create_directories(lockFile.parent_path());
    const int descriptor = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor < 0)
        throw TessellariumWarpSharedPOSIXError(errno,
                                               "Tessellarium could not open the shared Zira mutation lock.");
    for (;;) {
        if (setWholeFileLock(descriptor, F_WRLCK) == 0)
            return TessellariumWarpSharedMutationLock(descriptor, std::exchange(guard.semaphore, nullptr));
        const int error = errno;
        if (error == EINTR)
            continue;
        if (error == EAGAIN || error == EACCES) {
            // Another process holds it.
            if (pauseUntilDeadline(kRecordLockRetryInterval))
                continue;
            ::close(descriptor);
            throw sharedMutationBusyError();
        }
        ::close(descriptor);
        throw TessellariumWarpSharedPOSIXError(error,
                                               "Tessellarium could not lock shared Zira mutation state.");
    }
}

TessellariumWarpSharedMutationLock::TessellariumWarpSharedMutationLock(
    TessellariumWarpSharedMutationLock&& other) noexcept
    : fileDescriptor_(std::exchange(other.fileDescriptor_, -1)),
      processSemaphoreToRelease_(std::move(other.processSemaphoreToRelease_))
{
}

TessellariumWarpSharedMutationLock&
TessellariumWarpSharedMutationLock::operator=(TessellariumWarpSharedMutationLock&& other) noexcept
{
    if (this != &other) {
        release();
        fileDescriptor_ = std::exchange(other.fileDescriptor_, -1);
        processSemaphoreToRelease_ = std::move(other.processSemaphoreToRelease_);
    }
    return *this;
}

TessellariumWarpSharedMutationLock::~TessellariumWarpSharedMutationLock()
{
    release();
}

void TessellariumWarpSharedMutationLock::release() noexcept
{
    if (fileDescriptor_ < 0)
        return;
    (void)setWholeFileLock(fileDescriptor_, F_UNLCK);
    ::close(fileDescriptor_);
    fileDescriptor_ = -1;
    if (auto semaphore = std::exchange(processSemaphoreToRelease_, nullptr))
        semaphore->signal();
}

TessellariumWarpSharedMutationLock acquireWarpMutationLock(std::chrono::duration<double> timeout,
                                                           const std::filesystem::path& warpRoot,
                                                           const TessellariumWarpSharedLockWaiting& waiting)
{
    return TessellariumWarpSharedMutationLock::acquire(
        sharedWarpItemURL(sharedWarpNames::warpMutationLock, warpRoot), warpMutationLockSemaphore(), timeout,
        waiting);
}

TessellariumWarpSharedMutationLock acquireWarpMutationLock(std::chrono::duration<double> timeout)
{
    return acquireWarpMutationLock(timeout, sharedWarpRootURL());
}

TessellariumWarpSharedMutationLock
acquireWarpCachedItemsLock(std::chrono::duration<double> timeout, const std::filesystem::path& warpRoot,
                           const TessellariumWarpSharedLockWaiting& waiting)
{
    return TessellariumWarpSharedMutationLock::acquire(
        sharedWarpItemURL(sharedWarpNames::warpCachedItemsLock, warpRoot), warpCachedItemsLockSemaphore(),
        timeout, waiting);
}

TessellariumWarpSharedMutationLock acquireWarpCachedItemsLock(std::chrono::duration<double> timeout)
{
    return acquireWarpCachedItemsLock(timeout, sharedWarpRootURL());
}

TessellariumWarpSharedMutationLock
acquireFinderBadgeUpdateLock(std::chrono::duration<double> timeout, const std::filesystem::path& warpRoot,
                             const TessellariumWarpSharedLockWaiting& waiting)
{
    return TessellariumWarpSharedMutationLock::acquire(
        sharedWarpItemURL(sharedWarpNames::finderBadgeUpdateLock, warpRoot), finderBadgeUpdateLockSemaphore(),
        timeout, waiting);
}

TessellariumWarpSharedMutationLock acquireFinderBadgeUpdateLock(std::chrono::duration<double> timeout)
{
    return acquireFinderBadgeUpdateLock(timeout, sharedWarpRootURL());
}

TessellariumWarpSharedMutationAndCachedItemsLocks acquireWarpMutationAndCachedItemsLocks(
    const std::filesystem::path& mutationLockFile, std::chrono::duration<double> mutationTimeout,
    const std::filesystem::path& cachedItemsLockFile, std::chrono::duration<double> cachedItemsTimeout,
    const TessellariumWarpSharedLockWaiting& waiting)
{
    auto mutation = TessellariumWarpSharedMutationLock::acquire(mutationLockFile, warpMutationLockSemaphore(),
                                                                mutationTimeout, waiting);
    // A failure here destroys `mutation` on the way out: the first lock is given back before the error
    // reaches the caller.
    auto cachedItems = TessellariumWarpSharedMutationLock::acquire(
        cachedItemsLockFile, warpCachedItemsLockSemaphore(), cachedItemsTimeout, waiting);
    return {std::move(mutation), std::move(cachedItems)};
}

} // namespace tess
