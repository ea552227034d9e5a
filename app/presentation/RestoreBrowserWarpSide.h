#pragma once

#include "app/presentation/RestoreBrowserAuxiliarySource.h"
#include "warp/model/TessellariumWarpManifest.h"
#include "warp/model/TessellariumWarpRuntimeState.h"

#include <qcoro/qcorotask.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

// The Zira side of the restore browser: the warped folders it lists, the items of one of them read
// from its manifest, and the restore of a selection item by item. The browser reaches the Zira
// controller only through these needs.
namespace tess {

struct RestoreBrowserWarpNeeds {
    // The warped folders Zira publishes, newest first.
    std::function<std::vector<TessellariumWarpSummary>()> warpedFolders;
    // The folder's manifest by its key (the local mirror first, else the stored object); throws when it
    // cannot be read or validated, or when the folder was already restored.
    std::function<QCoro::Task<TessellariumWarpManifest>(std::string manifestKey)> loadManifest;
    // Restores one item (an absolute path inside the folder, or "" for the whole folder) with
    // everything beneath it into the destination; throws Zira's refusal or failure.
    std::function<QCoro::Task<void>(std::string manifestKey, std::string itemPath,
                                    std::filesystem::path destination, bool skipsMeteredPrompt)>
        openWarpedItem;
    // The items' paths of each listed warped folder, for the search; a folder without a readable
    // manifest is left out.
    std::function<QCoro::Task<std::map<std::string, std::vector<std::string>>>()> searchPaths;
};

// Where the folder's tree starts: its location before it was warped, standardized.
std::string warpBrowserFolderPath(const TessellariumWarpManifest& manifest);

// One entry per manifest entry in its order (its absolute path trimmed and standardized, its kind,
// size and modification time, restorable), then the folder itself as a restorable directory of size 0
// with the root's modification time. An entry path without a leading "/" fails the whole list
// ("Zira manifest entry path is not absolute.").
std::vector<RestoreBrowserAuxiliaryEntry> warpBrowserEntries(const TessellariumWarpManifest& manifest);

} // namespace tess
