/*
 * Sorts the selection into warped roots, items inside such roots and everything else, and builds
 * the menu from the first group that applies. A single root or inside item is enough to suppress
 * the warp entry. Each path through the code adds at least one item, so the menu is never empty.
 */
#include "extensions/finder-sync/TessellariumFinderSyncMenu.h"

#include "extensions/finder-sync/TessellariumFinderPresentationCopy.h"
#include "extensions/finder-sync/TessellariumFinderSyncWarpedRoots.h"
#include "warp-shared/TessellariumWarpRootPaths.h"

namespace tess {

findersync::Menu buildFinderSyncMenu(const TessellariumFinderSyncEnvironment& environment,
                                     const findersync::Controller& controller)
{
    findersync::Menu menu{"Tessellarium", {}};
    const auto copy = finderPresentationCopy(environment);
    const auto selection = finderSyncSelectedURLs(controller);
    std::vector<std::string> roots;
    std::vector<std::string> inside;
    // Roots are tested first, since the enclosing-root test would match them too.
    for (const auto& url : selection) {
        if (isWarpedRootURL(environment, url))
            roots.push_back(url);
        else if (enclosingWarpedRootPath(environment, url))
            inside.push_back(url);
    }
    // One root, two inside items and a plain folder give Restore with one URL and Download with
    // two; the plain folder gets no entry.
    if (!roots.empty() || !inside.empty()) {
        if (!roots.empty())
            menu.items.push_back({copy.restoreActionTitle, kFinderSyncRestoreAction, roots, true});
        if (!inside.empty())
            menu.items.push_back({copy.downloadActionTitle, kFinderSyncMaterializeAction, inside, true});
        return menu;
    }
    // One plain folder is enough to offer the warp, so the search stops at the first.
    bool anyPlainFolder = false;
    for (const auto& url : selection) {
        const auto path = standardizedPath(finderItemPath(url));
        std::error_code error;
        if (!path.empty() && std::filesystem::is_directory(path, error) &&
            !isInsideFileProviderDomainFolder(environment, url) && !isWarpedRootURL(environment, url) &&
            !enclosingWarpedRootPath(environment, url)) {
            anyPlainFolder = true;
            break;
        }
    }
    if (anyPlainFolder) {
        // The count takes in each existing folder of the selection once: two folders, one of them
        // selected twice, and a file count as 2. A count equal to the limit still passes.
        const auto folders = static_cast<std::int64_t>(finderSyncDirectoryPaths(selection).size());
        const bool withinLimit = folders <= kFinderWarpMaximumFolderCount;
        menu.items.push_back({withinLimit ? copy.warpActionTitle : copy.warpMaximumActionTitle,
                              kFinderSyncWarpAction, selection, withinLimit});
    } else {
        // Also reached with an empty selection. The empty action and the absent URLs leave this
        // entry nothing to run.
        menu.items.push_back({copy.warpFoldersActionTitle, "", std::nullopt, false});
    }
    return menu;
}

} // namespace tess
