/*
 * Reduces the configured folders to scan roots: paths are resolved, sorted, then kept only when no
 * path kept so far equals or contains them. Shortest-first order makes one pass enough, since a
 * containing folder comes before what lies inside it.
 */
#include "engine/scan/BackupEngineEffectiveSourceRoots.h"

#include "engine/cache/BackupEngineManifestCache.h"

#include <algorithm>

namespace tess {

namespace {

bool rootContainsScanPath(const std::string& root, const std::string& path)
{
    std::string prefix = root;
    // The root "/" already ends in a slash; adding another would give "//", and "/a" would no
    // longer count as inside it.
    if (!prefix.ends_with('/'))
        prefix += '/';
    return path.starts_with(prefix);
}

} // namespace

std::vector<std::string> effectiveSourceRootURLs(const std::vector<BackupEngineSourceFolder>& sourceFolders)
{
    std::vector<std::string> paths;
    paths.reserve(sourceFolders.size());
    for (const auto& folder : sourceFolders)
        paths.push_back(resolvedPathText(folder.path));
    std::stable_sort(paths.begin(), paths.end(),
                     [](const std::string& a, const std::string& b) { return urlPathLengthOrder(a, b); });
    std::vector<std::string> kept;
    for (auto& path : paths) {
        const bool covered = std::any_of(kept.begin(), kept.end(), [&](const std::string& root) {
            return root == path || rootContainsScanPath(root, path);
        });
        if (!covered)
            kept.push_back(std::move(path));
    }
    return kept;
}

} // namespace tess
