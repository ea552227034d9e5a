/*
 * Narrows the URLs of a menu choice to paths that fit the chosen action and writes them as one
 * handoff request. Warp, restore and materialize each filter in their own way and then share
 * writeHandoff, which turns a standard exception into a log line and false. The restore and
 * materialize filters read the warped roots again, so an item whose state changed after the menu
 * was built is judged by its present state. A result of true means that the request was written,
 * not that the work was done.
 */
#include "extensions/finder-sync/TessellariumFinderSyncHandoff.h"

#include "extensions/finder-sync/TessellariumFinderSyncWarpedRoots.h"
#include "platform/base/Crypto.h"
#include "platform/notifications/DistributedNotificationCenter.h"
#include "warp-shared/TessellariumWarpRootPaths.h"
#include "warp-shared/TessellariumWarpSharedHandoff.h"

namespace tess {

namespace {

// A missing folder and a refused request are thrown here so that they end in the same catch as a
// failure of the writer. The log then holds the prefix and the reason in one line, such as
// "Tessellarium Finder Sync handoff failed: The request holds no path."
bool writeHandoff(const TessellariumFinderSyncEnvironment& environment,
                  TessellariumWarpSharedHandoffAction action, const std::vector<std::string>& paths,
                  const char* failurePrefix)
{
    try {
        // An unset callback counts the same as a folder that could not be found.
        const auto warpRoot = environment.warpRoot ? environment.warpRoot() : std::nullopt;
        if (!warpRoot)
            throw std::runtime_error("The shared Zira folder could not be located.");
        // The notification center is optional in the environment, so it is dereferenced only when
        // set.
        const bool written = environment.notifications ? writeFinderHandoffRequest(action, paths, *warpRoot,
                                                                                   *environment.notifications)
                                                       : writeFinderHandoffRequest(action, paths, *warpRoot);
        if (!written)
            throw std::runtime_error("The request holds no path.");
        return true;
    } catch (const std::exception& error) {
        // Without a log callback the failure shows only in the returned false.
        if (environment.systemLog)
            environment.systemLog(failurePrefix + std::string(error.what()));
        return false;
    }
}

void logLine(const TessellariumFinderSyncEnvironment& environment, const char* line)
{
    if (environment.systemLog)
        environment.systemLog(line);
}

} // namespace

bool handOffFinderSyncWarp(const TessellariumFinderSyncEnvironment& environment,
                           const std::vector<std::string>& urls)
{
    const auto paths = finderSyncDirectoryPaths(urls);
    if (paths.empty())
        return false;
    return writeHandoff(environment, TessellariumWarpSharedHandoffAction::warpFolder, paths,
                        "Tessellarium Finder Sync handoff failed: ");
}

bool handOffFinderSyncRestore(const TessellariumFinderSyncEnvironment& environment,
                              const std::vector<std::string>& urls)
{
    std::vector<std::string> accepted;
    // Each test loads the manifests again. Paths are standardized only after the test, because
    // isWarpedRootURL looks for the marker under the path as given.
    for (const auto& url : urls)
        if (isWarpedRootURL(environment, url))
            accepted.push_back(standardizedPath(finderItemPath(url)));
    const auto paths = standardizedUniquePaths(accepted);
    if (paths.empty()) {
        logLine(environment,
                "Tessellarium Finder Sync restore ignored because no selected marker roots were captured.");
        return false;
    }
    return writeHandoff(environment, TessellariumWarpSharedHandoffAction::restoreMarkerFolder, paths,
                        "Tessellarium Finder Sync restore handoff failed: ");
}

bool handOffFinderSyncMaterialize(const TessellariumFinderSyncEnvironment& environment,
                                  const std::vector<std::string>& urls)
{
    std::vector<std::string> accepted;
    // The root test is needed because enclosingWarpedRootPath also answers for a root itself. With
    // the live root /data/docs, /data/docs/a.txt is accepted while /data/docs is left to restore.
    for (const auto& url : urls)
        if (!isWarpedRootURL(environment, url) && enclosingWarpedRootPath(environment, url))
            accepted.push_back(standardizedPath(finderItemPath(url)));
    const auto paths = standardizedUniquePaths(accepted);
    if (paths.empty()) {
        logLine(environment, "Tessellarium Finder Sync materialize ignored because no selected marker "
                             "children were captured.");
        return false;
    }
    return writeHandoff(environment, TessellariumWarpSharedHandoffAction::materializeMarkerItem, paths,
                        "Tessellarium Finder Sync materialize handoff failed: ");
}

std::string sha256HexOfText(std::string_view text)
{
    return crypto::sha256Hex(crypto::bytesOf(text));
}

} // namespace tess
