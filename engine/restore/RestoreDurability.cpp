/*
 * Gets a restore's data onto the disk in two steps. Larger files begin their writeback as soon as
 * they are written, and a closing flush then syncs each device found under the given folders and
 * reports a failed sync as an error. The time spent in these flushes adds up in one process-wide
 * atomic counter, which callers can read from another thread.
 */
#include "engine/restore/RestoreDurability.h"

#include "core/BackupEngineError.h"
#include "core/EarlyWriteback.h"
#include "platform/TimeSource.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tess {

namespace fs = std::filesystem;

namespace {

std::atomic<std::int64_t> flushNanoseconds{0};

// Adds the time from its making to its end to the flushes' total, however the flush ends.
struct FlushTimer {
    const std::chrono::system_clock::time_point startedAt = tess::now();
    ~FlushTimer()
    {
        const auto spent = std::chrono::duration_cast<std::chrono::nanoseconds>(tess::now() - startedAt);
        // The clock is the system's and may be set back during a flush; a negative span counts as
        // 0, so the total never falls.
        flushNanoseconds.fetch_add(std::max<std::int64_t>(0, spent.count()), std::memory_order_relaxed);
    }
};

} // namespace

std::chrono::nanoseconds restoredItemsFlushTime()
{
    return std::chrono::nanoseconds(flushNanoseconds.load(std::memory_order_relaxed));
}

void flushRestoredItems(const std::vector<fs::path>& folders)
{
    const FlushTimer timer;
    // What still waits for its early writeback, the flush writes now.
    EarlyWriteback::leaveWaitingToTheFlush();
    std::set<std::string> seenFolders;
    std::set<dev_t> flushedDevices;
    for (const auto& folder : folders) {
        // Compares the text only: two spellings of one folder both pass and meet at the device set
        // below.
        if (!seenFolders.insert(folder.string()).second)
            continue;
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT)
                continue;
            throw std::system_error(errno > 0 ? errno : EIO, std::generic_category(), folder.string());
        }
        struct stat status {};
        // Three folders on one device lead to a single syncfs, made through the first of them.
        if (::fstat(fd, &status) != 0 || !flushedDevices.insert(status.st_dev).second) {
            ::close(fd);
            continue;
        }
        const int flushed = ::syncfs(fd);
        // Kept before close, which may overwrite errno.
        const int flushErrno = errno;
        ::close(fd);
        if (flushed != 0)
            throw BackupEngineError::stageFailed("Restore commit",
                                                 "The restored items in " + folder.string() +
                                                     " could not be written to disk: " + std::strerror(flushErrno) +
                                                     ".");
    }
}

bool restoredFileStartsWritingEarly(std::int64_t size) noexcept
{
    // 64 KiB: in a tree of mixed files, the few files above it hold nearly all of the bytes.
    constexpr std::int64_t kSmallestStartedEarly = 64 * 1024;
    // 65536 bytes start early, 65535 do not; a negative size is refused too, so the unsigned cast
    // in startWritingRestoredFile never wraps.
    return size >= kSmallestStartedEarly;
}

void startWritingRestoredFile(const fs::path& file, std::int64_t size) noexcept
{
    if (!restoredFileStartsWritingEarly(size))
        return;
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    EarlyWriteback::start(fd, static_cast<std::uint64_t>(size));
    ::close(fd);
}

} // namespace tess
