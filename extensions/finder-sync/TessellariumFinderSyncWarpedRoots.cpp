/*
 * Answers what a file manager's item is by comparing its path with the live warped roots.
 * isWarpedRootURL asks enclosingWarpedRootPath, which asks liveFinderSyncWarpedRootPaths, and that
 * loads the manifests on each call. Nothing is kept between calls, so answers follow the disk at
 * the price of a reload for each question. Roots and items are both standardized before they are
 * compared.
 */
#include "extensions/finder-sync/TessellariumFinderSyncWarpedRoots.h"

#include "platform/findersync/FinderSyncHost.h"
#include "warp-shared/TessellariumWarpRootPaths.h"
#include "warp-shared/TessellariumWarpSharedHandoff.h"
#include "warp-shared/TessellariumWarpSharedManifestMirror.h"

#include <set>

namespace tess {

namespace {

bool isExistingDirectory(const std::string& path)
{
    // With the error_code overload, a folder that cannot be examined counts as absent instead of
    // throwing.
    std::error_code error;
    return !path.empty() && std::filesystem::is_directory(path, error);
}

bool isLiveStatus(TessellariumWarpSharedStatus status)
{
    using Status = TessellariumWarpSharedStatus;
    return status == Status::verified || status == Status::replaced || status == Status::needsAttention;
}

} // namespace

std::string finderItemPath(const std::string& url)
{
    return findersync::pathOfFileURL(url).value_or(std::string());
}

// Two filters run in turn: the status, then the live marker. anyStatus lifts only the first. When
// the shared folder cannot be located the list is empty, so no item counts as warped.
std::vector<std::string> liveFinderSyncWarpedRootPaths(const TessellariumFinderSyncEnvironment& environment,
                                                       bool anyStatus)
{
    std::vector<std::string> roots;
    const auto warpRoot = environment.warpRoot ? environment.warpRoot() : std::nullopt;
    if (!warpRoot)
        return roots;
    std::vector<TessellariumWarpSharedManifest> candidates;
    for (auto& manifest : loadSharedWarpManifests(*warpRoot))
        if (anyStatus || isLiveStatus(manifest.status))
            candidates.push_back(std::move(manifest));
    for (const auto& manifest : liveWarpedRootManifests(candidates, *warpRoot))
        roots.push_back(standardizedPath(manifest.originalFolderPath));
    return roots;
}

std::vector<std::string> refreshFinderSyncDirectoryURLs(const TessellariumFinderSyncEnvironment& environment)
{
    // This desktop's counterparts of the system folders a file manager shows: the file system's root,
    // the users' homes, installed programs, removable volumes, the shared temporary folder, then the
    // person's home.
    std::vector<std::string> candidates = {"/", "/home", "/opt", "/media", "/tmp"};
    if (environment.homeFolder)
        candidates.push_back(environment.homeFolder().string());
    if (environment.mountedVolumes)
        for (const auto& volume : environment.mountedVolumes())
            candidates.push_back(volume);
    if (environment.fileProviderFolder)
        candidates.push_back(environment.fileProviderFolder().string());
    for (const auto& root : liveFinderSyncWarpedRootPaths(environment))
        candidates.push_back(root);
    std::vector<std::string> kept;
    std::set<std::string> seen;
    // Paths are standardized before the duplicate check, so two spellings of one folder can meet.
    // The first one keeps its place: a mounted volume reported as /media adds nothing to the fixed
    // entry.
    for (const auto& candidate : candidates) {
        const auto path = standardizedPath(candidate);
        if (isExistingDirectory(path) && seen.insert(path).second)
            kept.push_back(path);
    }
    return kept;
}

std::vector<std::string> finderSyncSelectedURLs(const findersync::Controller& controller)
{
    if (auto selected = controller.selectedItemURLs())
        return *selected;
    if (auto target = controller.targetedURL())
        return {*target};
    return {};
}

bool isInsideFileProviderDomainFolder(const TessellariumFinderSyncEnvironment& environment,
                                      const std::string& url)
{
    if (!environment.fileProviderFolder)
        return false;
    const auto path = standardizedPath(finderItemPath(url));
    const auto domain = standardizedPath(environment.fileProviderFolder().string());
    // The added slash keeps sibling names out: with the domain /data/files, /data/files/a is
    // inside but /data/files-old is not. The domain folder itself counts as inside.
    return !path.empty() && (path == domain || path.starts_with(domain + "/"));
}

std::optional<std::string> enclosingWarpedRootPath(const TessellariumFinderSyncEnvironment& environment,
                                                   const std::string& url)
{
    const auto path = finderItemPath(url);
    if (path.empty())
        return std::nullopt;
    // The answer may be the item itself when it is a root; isWarpedRootURL relies on that, and
    // callers that want only items inside must rule roots out first.
    return enclosingRootPath(standardizedPath(path), liveFinderSyncWarpedRootPaths(environment));
}

bool isWarpedRootURL(const TessellariumFinderSyncEnvironment& environment, const std::string& url)
{
    const auto path = finderItemPath(url);
    if (path.empty())
        return false;
    // An item without a marker is turned away here, before any manifest is loaded. A failed lookup
    // also counts as no marker.
    std::error_code error;
    // The marker is looked for inside the item as it was named, not standardized.
    if (!std::filesystem::exists(std::filesystem::path(path) / kWarpedMarkerFileName, error))
        return false;
    // A marker file alone does not make a root. If /data/docs is the live root and /data/docs/sub
    // holds a marker without being a live root, the enclosing root is /data/docs, the paths
    // differ, and sub counts as an inside item.
    const auto root = enclosingWarpedRootPath(environment, url);
    return root && *root == standardizedPath(path);
}

std::vector<std::string> finderSyncDirectoryPaths(const std::vector<std::string>& urls)
{
    std::vector<std::string> directories;
    for (const auto& url : urls) {
        const auto path = finderItemPath(url);
        // Existence is checked on the path as given; standardizing and removing duplicates come
        // afterwards, on the folders that passed.
        if (isExistingDirectory(path))
            directories.push_back(path);
    }
    return standardizedUniquePaths(directories);
}

} // namespace tess
