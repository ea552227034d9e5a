/*
 * Deletes a fixed list of shared Zira items, files or whole folders, and returns the paths that
 * were present and went. Each item stands alone: one without a usable path or not found is passed
 * over silently, and a failed removal is logged before the loop goes on.
 */
#include "warp/controller/TessellariumWarpLocalStateFiles.h"

#include "warp-shared/TessellariumWarpSharedLocations.h"

#include <sys/stat.h>

#include <array>
#include <string_view>
#include <system_error>

namespace tess {

std::vector<std::filesystem::path>
clearLocalWarpStateFiles(const std::function<std::filesystem::path()>& warpRoot,
                         const std::function<void(const std::string& kind, const std::string& message)>& log)
{
    static constexpr std::array<std::string_view, 9> kItems = {
        sharedWarpNames::manifestMirrorFolder,
        sharedWarpNames::manifestVisibilityIndex,
        sharedWarpNames::destroyedManifestIndex,
        sharedWarpNames::fileProviderMaterializationState,
        sharedWarpNames::fileProviderCachedItems,
        sharedWarpNames::finderBadgeUpdate,
        sharedWarpNames::fileProviderPendingWritebackFolder,
        sharedWarpNames::finderHandoffFolder,
        sharedWarpNames::pendingRemoteDestructionJournal,
    };
    std::vector<std::filesystem::path> removed;
    for (const auto name : kItems) {
        std::filesystem::path item;
        try {
            // The root is asked for anew for each item within the try, so a throw skips that item
            // only.
            item = sharedWarpItemURL(name, warpRoot());
        } catch (...) {
            continue;
        }
        struct stat status {};
        // Removing a missing path is no error for remove_all, so without this test absent items
        // would be returned as removed. lstat looks at a symbolic link itself, so a dangling one
        // is still found.
        if (::lstat(item.c_str(), &status) != 0)
            continue;
        std::error_code error;
        std::filesystem::remove_all(item, error);
        if (!error) {
            removed.push_back(item);
            continue;
        }
        if (log)
            log("error", "Could not clear local Zira state at " + item.string() + ": " + error.message());
    }
    return removed;
}

} // namespace tess
