#pragma once

// Zira's part of a saved setup: the items of the shared Zira folder copied into the archive's "Zira"
// folder, and put back from there by a restore. The folder's lock files never belong to a setup: other
// processes hold them across the change, so they are neither copied nor removed nor replaced (a lock
// file removed while held would let a second holder in through a new file). Nor is the write
// boundary's sentinel, which belongs to a Fresh Installation freeze in force, not to a setup.
//
// An archive made before Zira's state was archived has no "Zira" folder. Its setup never took Zira's
// files away, so the Zira state that is live when it is restored is the one that went on from it: such
// an archive leaves the live Zira state as it finds it.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tess::recoverylab {

inline constexpr const char* kArchivedWarpFolderName = "Zira";

// "warp-mutation.lock", "warp-cached-items.lock", "finder-badge-update.lock" and the write
// boundary's sentinel.
bool isWarpCoordinationItemName(const std::string& name);

// Whether the archive folder carries Zira state (its "Zira" folder, a link never followed).
bool archiveCarriesWarpState(const std::filesystem::path& archive);

// Copies every item of the shared Zira folder but its lock files into `archive`/Zira with the verified
// private-state copy, and returns their standardized source paths, sorted. The "Zira" folder is made
// even when the shared folder does not exist or holds only its locks, so that the archive says that it
// carries Zira state (none). The first failure throws; what was copied stays for the caller.
std::vector<std::string> copyWarpStateIntoArchive(const std::filesystem::path& warpRoot,
                                                  const std::filesystem::path& archive,
                                                  const std::function<void()>& afterEachItem = {});

// Empties the live Zira folder but its lock files (made when missing) and fills it with verified copies
// of the archived Zira folder's items, lock-file names aside. The first failure throws; the steps
// already done stay done (the caller's setup rollback journal covers them).
void restoreWarpRoot(const std::filesystem::path& archivedWarp, const std::filesystem::path& liveRoot,
                     const std::function<void()>& afterEachItem = {});

} // namespace tess::recoverylab
