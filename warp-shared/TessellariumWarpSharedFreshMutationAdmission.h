#pragma once

#include "warp-shared/TessellariumWarpSharedMutationLock.h"
#include "warp-shared/TessellariumWarpSharedPOSIXError.h"

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

// The shared write boundary: while a Fresh Installation preserves the owner's state, the main program
// keeps a sentinel file in the Zira folder, and whatever would bring new local data into the shared
// state (recording a materialized item, cache maintenance, the File Provider's write-back) checks it
// under "warp-cached-items.lock" and refuses while it is there. Only the exact sentinel this program
// makes counts as closed; anything else at its path is an unsafe state that admission, opening and
// closing all refuse, and that nothing repairs on its own.
namespace tess {

class TessellariumWarpSharedFreshMutationAdmissionError : public std::runtime_error {
public:
    enum class Kind { unavailable, closed };
    static TessellariumWarpSharedFreshMutationAdmissionError unavailable(const std::string& message)
    {
        return {Kind::unavailable, message};
    }
    static TessellariumWarpSharedFreshMutationAdmissionError closed()
    {
        return {Kind::closed, "Fresh Installation is preserving Zira state."};
    }
    Kind kind() const { return kind_; }

private:
    TessellariumWarpSharedFreshMutationAdmissionError(Kind kind, const std::string& description)
        : std::runtime_error(description), kind_(kind)
    {
    }
    Kind kind_;
};

// The boundary's three files, formed from the app-group container alone (never from a fallback folder).
struct TessellariumWarpSharedFreshMutationAdmissionPaths {
    std::filesystem::path barrierFileURL;
    std::filesystem::path rootMutationLockFileURL;
    std::filesystem::path cachedItemsMutationLockFileURL;

    // Of the program's app-group container.
    static TessellariumWarpSharedFreshMutationAdmissionPaths make();
    // Of the container `container`; an empty path is no container: throws unavailable, "The shared Zira
    // write boundary is unavailable.".
    static TessellariumWarpSharedFreshMutationAdmissionPaths make(const std::filesystem::path& container);

    bool operator==(const TessellariumWarpSharedFreshMutationAdmissionPaths&) const = default;
};

enum class TessellariumWarpSharedWriteBoundarySentinelState { absent, exactSentinel, unexpected };

// absent (open) only when nothing stands at the path; exactSentinel (closed) only for a regular file
// (not a link) of the effective user, mode 0600, one link, empty; unexpected otherwise. Never fails.
TessellariumWarpSharedWriteBoundarySentinelState
inspectWriteBoundarySentinel(const std::filesystem::path& sentinel);

// Returns when writes are admitted; throws closed, or unavailable ("The shared Zira write boundary could
// not be inspected safely." for anything but the exact sentinel). The caller holds
// "warp-cached-items.lock".
void checkFreshMutationAdmission(const TessellariumWarpSharedFreshMutationAdmissionPaths& paths);
void checkFreshMutationAdmission();

// Flushes the folder that holds `file`. Throws TessellariumWarpSharedPOSIXError.
void synchronizeWarpStateDirectory(const std::filesystem::path& file);

// Makes the exact sentinel exist (created exclusively, made durable, read back); an exact sentinel
// already there is kept as it is. Throws unavailable for an unexpected sentinel or a failed read-back,
// the folder's filesystem_error, or TessellariumWarpSharedPOSIXError. `synchronize` flushes the folder.
void closeSharedWarpWriteBoundary(
    const TessellariumWarpSharedFreshMutationAdmissionPaths& paths,
    const std::function<void(const std::filesystem::path&)>& synchronize = synchronizeWarpStateDirectory);

// Removes the exact sentinel (nothing to do when absent); an unexpected one is left in place and
// refused. The boundary counts as open even when the folder cannot be flushed afterwards.
void openSharedWarpWriteBoundary(
    const TessellariumWarpSharedFreshMutationAdmissionPaths& paths,
    const std::function<void(const std::filesystem::path&)>& synchronize = synchronizeWarpStateDirectory);

// The launch's one change of the boundary: under "warp-mutation.lock" and then "warp-cached-items.lock"
// (5 s each) the boundary is opened (`open`) or closed, and the locks are given back in the other
// order. Throws what forming the paths, taking a lock, opening or closing throws; nothing is changed
// without both locks.
void setSharedWarpWriteBoundaryOpen(
    bool open, const TessellariumWarpSharedFreshMutationAdmissionPaths& paths,
    const TessellariumWarpSharedLockWaiting& waiting = TessellariumWarpSharedLockWaiting::ofTimeSource());

} // namespace tess
