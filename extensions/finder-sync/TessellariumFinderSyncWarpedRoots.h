#pragma once

#include "extensions/finder-sync/TessellariumFinderSyncEnvironment.h"

#include <optional>
#include <string>
#include <vector>

// Whether an item the file manager names is a warped root (a marker folder a warp left behind), an item
// inside one or a plain folder, and which folders the file manager watches. Every test reads the shared
// Zira state afresh; only manifests that are verified, replaced or need attention, and whose marker is
// still live, count as warped roots.
namespace tess {

namespace findersync {
class Controller;
}

// The folders the file manager watches, each once: the fixed ones, the mounted volumes, the on-demand
// files domain's folder and every live warped root; only existing folders, standardized.
std::vector<std::string> refreshFinderSyncDirectoryURLs(const TessellariumFinderSyncEnvironment& environment);
// The selection the menu was opened for: the selected items when the file manager reports a list (even
// an empty one), else the targeted folder alone, else nothing.
std::vector<std::string> finderSyncSelectedURLs(const findersync::Controller& controller);
bool isInsideFileProviderDomainFolder(const TessellariumFinderSyncEnvironment& environment,
                                      const std::string& url);
// The standardized roots of the live warped roots, in manifest order: of the manifests that are verified,
// replaced or need attention, or (anyStatus) of every manifest whose marker is live.
std::vector<std::string> liveFinderSyncWarpedRootPaths(const TessellariumFinderSyncEnvironment& environment,
                                                       bool anyStatus = false);
std::optional<std::string> enclosingWarpedRootPath(const TessellariumFinderSyncEnvironment& environment,
                                                   const std::string& url);
bool isWarpedRootURL(const TessellariumFinderSyncEnvironment& environment, const std::string& url);
// The standardized paths of the items that are existing folders (a link to a folder counts), each once.
std::vector<std::string> finderSyncDirectoryPaths(const std::vector<std::string>& urls);

// A path named by a path or a file URL, as the file manager gave it; "" for anything else.
std::string finderItemPath(const std::string& url);

} // namespace tess
