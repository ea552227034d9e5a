/*
 * Opens, closes and checks a boundary whose whole state is one empty file: absent means open, the
 * exact file means closed, and anything else is refused. inspectWriteBoundarySentinel makes that
 * decision for admission, opening and closing alike, so the file that closing creates must match
 * its test. setSharedWarpWriteBoundaryOpen wraps a change in the two locks; the open and close
 * functions take no lock themselves, so a direct caller has to provide that exclusion.
 */
#include "warp-shared/TessellariumWarpSharedFreshMutationAdmission.h"

#include "platform/base/Paths.h"
#include "warp-shared/TessellariumWarpSharedLocations.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tess {

namespace {

// Being noreturn lets the switches below call this in a case without a break; control never falls
// through to the absent case.
[[noreturn]] void refuseInexactSentinel()
{
    throw TessellariumWarpSharedFreshMutationAdmissionError::unavailable(
        "The shared Zira write boundary is not the exact managed sentinel.");
}

} // namespace

TessellariumWarpSharedFreshMutationAdmissionPaths TessellariumWarpSharedFreshMutationAdmissionPaths::make()
{
    return make(paths::appGroupContainer());
}

TessellariumWarpSharedFreshMutationAdmissionPaths
TessellariumWarpSharedFreshMutationAdmissionPaths::make(const std::filesystem::path& container)
{
    if (container.empty())
        throw TessellariumWarpSharedFreshMutationAdmissionError::unavailable(
            "The shared Zira write boundary is unavailable.");
    // All three paths share the "Zira" folder as parent, so making or flushing the sentinel's
    // folder also concerns the folder of the lock files.
    const auto root = sharedWarpItemURL("Zira", container);
    return {sharedWarpItemURL(sharedWarpNames::writeBoundarySentinel, root),
            sharedWarpItemURL(sharedWarpNames::warpMutationLock, root),
            sharedWarpItemURL(sharedWarpNames::warpCachedItemsLock, root)};
}

TessellariumWarpSharedWriteBoundarySentinelState
inspectWriteBoundarySentinel(const std::filesystem::path& sentinel)
{
    errno = 0;
    struct stat status {};
    // lstat looks at the entry itself, so a link at this path is unexpected even when its target
    // would pass. Only ENOENT counts as absent: a denied lookup, for instance, must not read as an
    // open boundary.
    if (::lstat(sentinel.c_str(), &status) != 0)
        return errno == ENOENT ? TessellariumWarpSharedWriteBoundarySentinelState::absent
                               : TessellariumWarpSharedWriteBoundarySentinelState::unexpected;
    // Each condition has to match what closeSharedWarpWriteBoundary makes. A file of mode 0644,
    // one with a second hard link or one holding a single byte is unexpected, not closed.
    const bool exact = S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
                       (status.st_mode & 0777) == 0600 && status.st_nlink == 1 && status.st_size == 0;
    return exact ? TessellariumWarpSharedWriteBoundarySentinelState::exactSentinel
                 : TessellariumWarpSharedWriteBoundarySentinelState::unexpected;
}

void checkFreshMutationAdmission(const TessellariumWarpSharedFreshMutationAdmissionPaths& paths)
{
    switch (inspectWriteBoundarySentinel(paths.barrierFileURL)) {
    case TessellariumWarpSharedWriteBoundarySentinelState::absent:
        return;
    case TessellariumWarpSharedWriteBoundarySentinelState::exactSentinel:
        throw TessellariumWarpSharedFreshMutationAdmissionError::closed();
    // An unclear state refuses writes just as a closed one does, but with the kind unavailable, so
    // callers can tell the two apart.
    case TessellariumWarpSharedWriteBoundarySentinelState::unexpected:
        break;
    }
    throw TessellariumWarpSharedFreshMutationAdmissionError::unavailable(
        "The shared Zira write boundary could not be inspected safely.");
}

void checkFreshMutationAdmission()
{
    checkFreshMutationAdmission(TessellariumWarpSharedFreshMutationAdmissionPaths::make());
}

void synchronizeWarpStateDirectory(const std::filesystem::path& file)
{
    const int folder = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        throw TessellariumWarpSharedPOSIXError(errno,
                                               "The shared Zira state directory could not be opened safely.");
    if (::fsync(folder) != 0) {
        // errno is saved first because close may overwrite it.
        const int error = errno;
        ::close(folder);
        throw TessellariumWarpSharedPOSIXError(error,
                                               "The shared Zira state directory could not be synchronized.");
    }
    ::close(folder);
}

void closeSharedWarpWriteBoundary(const TessellariumWarpSharedFreshMutationAdmissionPaths& paths,
                                  const std::function<void(const std::filesystem::path&)>& synchronize)
{
    const auto& sentinel = paths.barrierFileURL;
    switch (inspectWriteBoundarySentinel(sentinel)) {
    // A boundary that is already closed is left alone, so closing twice succeeds without another
    // flush.
    case TessellariumWarpSharedWriteBoundarySentinelState::exactSentinel:
        return;
    case TessellariumWarpSharedWriteBoundarySentinelState::unexpected:
        refuseInexactSentinel();
    case TessellariumWarpSharedWriteBoundarySentinelState::absent:
        break;
    }
    const auto folder = sentinel.parent_path();
    // The mode is set only on a folder made here; an existing folder keeps its permissions.
    if (!std::filesystem::is_directory(folder)) {
        std::filesystem::create_directories(folder);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
    }
    // O_EXCL makes creation fail if something has appeared at the path since the inspection, so a
    // foreign file is never adopted as the sentinel.
    const int descriptor =
        ::open(sentinel.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0)
        throw TessellariumWarpSharedPOSIXError(errno, "The shared Zira write boundary could not be closed.");
    // The umask can take bits away from the mode given to open: a umask of 0200 would leave 0400,
    // which the inspection calls unexpected. fchmod sets 0600 regardless. When this step fails the
    // file stays, and admission refuses for as long as it is there.
    if (::fchmod(descriptor, 0600) != 0 || ::fsync(descriptor) != 0) {
        const int error = errno;
        ::close(descriptor);
        throw TessellariumWarpSharedPOSIXError(error,
                                               "The shared Zira write boundary could not be committed.");
    }
    if (::close(descriptor) != 0)
        throw TessellariumWarpSharedPOSIXError(errno,
                                               "The shared Zira write boundary could not be closed safely.");
    // Syncing the file does not make its name durable; the folder has to be flushed too, or the
    // sentinel could be missing after a crash.
    synchronize(sentinel);
    // Success is reported only after the path passes the same test that admission will apply.
    if (inspectWriteBoundarySentinel(sentinel) !=
        TessellariumWarpSharedWriteBoundarySentinelState::exactSentinel)
        throw TessellariumWarpSharedFreshMutationAdmissionError::unavailable(
            "The shared Zira write boundary failed exact readback.");
}

void openSharedWarpWriteBoundary(const TessellariumWarpSharedFreshMutationAdmissionPaths& paths,
                                 const std::function<void(const std::filesystem::path&)>& synchronize)
{
    const auto& sentinel = paths.barrierFileURL;
    switch (inspectWriteBoundarySentinel(sentinel)) {
    case TessellariumWarpSharedWriteBoundarySentinelState::absent:
        return;
    case TessellariumWarpSharedWriteBoundarySentinelState::unexpected:
        refuseInexactSentinel();
    case TessellariumWarpSharedWriteBoundarySentinelState::exactSentinel:
        break;
    }
    // Reached only for an exact sentinel, so an unexpected entry is never deleted here.
    if (::unlink(sentinel.c_str()) != 0)
        throw TessellariumWarpSharedPOSIXError(errno, "The shared Zira write boundary could not be opened.");
    try {
        synchronize(sentinel);
    } catch (...) {
        // The sentinel is gone: the boundary is open whether or not its removal is durable yet.
    }
}

void setSharedWarpWriteBoundaryOpen(bool open, const TessellariumWarpSharedFreshMutationAdmissionPaths& paths,
                                    const TessellariumWarpSharedLockWaiting& waiting)
{
    constexpr std::chrono::seconds kLockWait(5);
    // The root mutation lock is taken before the cached-items lock; other code that needs both
    // must keep this order, or two holders could wait for each other. Both stay held over
    // inspection and change, so an admission check under the cached-items lock sees the boundary
    // before or after the change, not midway.
    auto locks = acquireWarpMutationAndCachedItemsLocks(
        paths.rootMutationLockFileURL, kLockWait, paths.cachedItemsMutationLockFileURL, kLockWait, waiting);
    if (open)
        openSharedWarpWriteBoundary(paths);
    else
        closeSharedWarpWriteBoundary(paths);
    locks.release();
}

} // namespace tess
