/*
 * Takes one snapshot of the shared state and sorts the paths of the live warped roots into the
 * sets behind the badges. Manifests supply the roots and entries, the journal tells which entries
 * are cached, and the materialization state names the one being opened. Without a shared folder
 * the snapshot has no paths but still gets a load time.
 */
#include "extensions/finder-sync/TessellariumFinderVisualCueCache.h"

#include "platform/TimeSource.h"
#include "warp-shared/TessellariumWarpCachedItemsJournal.h"
#include "warp-shared/TessellariumWarpMaterializationState.h"
#include "warp-shared/TessellariumWarpRootPaths.h"
#include "warp-shared/TessellariumWarpSharedManifestMirror.h"

namespace tess {

FinderVisualCueCache buildFinderVisualCueCache(const TessellariumFinderSyncEnvironment& environment)
{
    using Status = TessellariumWarpSharedStatus;
    const auto warpRoot = environment.warpRoot ? environment.warpRoot() : std::nullopt;
    std::vector<TessellariumWarpSharedManifest> live;
    std::set<std::string> cachedKeys;
    std::optional<TessellariumWarpSharedMaterializationState> materialization;
    if (warpRoot) {
        std::vector<TessellariumWarpSharedManifest> candidates;
        // These are the statuses that isLiveStatus accepts for the menu. The two lists must stay
        // alike, or badges and menu would disagree about what a warped root is.
        for (auto& manifest : loadSharedWarpManifests(*warpRoot))
            if (manifest.status == Status::verified || manifest.status == Status::replaced ||
                manifest.status == Status::needsAttention)
                candidates.push_back(std::move(manifest));
        live = liveWarpedRootManifests(candidates, *warpRoot);
        try {
            for (const auto& record : loadWarpCachedItemRecords(*warpRoot))
                cachedKeys.insert(record.id());
        } catch (const std::exception&) {
            // An unreadable journal: every item that is not opening shows as stored remotely only.
            cachedKeys.clear();
        }
        materialization = readMaterializationState(*warpRoot);
    }

    FinderVisualCueCache cache;
    cache.loadedAt = now();
    for (const auto& manifest : live) {
        const auto root = standardizedPath(manifest.originalFolderPath);
        cache.rootPaths.insert(root);
        // Such a root is in both rootPaths and issuePaths.
        if (manifest.status == Status::needsAttention)
            cache.issuePaths.insert(root);
        for (const auto& entry : manifest.entries) {
            // An empty relativePath means the root itself, and one starting with a slash is used
            // as a full path, not joined to the root. Anything else, such as "a.txt", leaves the
            // path empty and the entry in no set.
            std::string path;
            if (entry.relativePath.empty())
                path = root;
            else if (entry.relativePath.front() == '/' && entry.relativePath.find('\0') == std::string::npos)
                path = standardizedPath(entry.relativePath);
            // The key compares the stored text as it is, without standardizing it.
            const auto key = manifest.warpID + ":" + entry.relativePath;
            // Remote only is the fallback, and opening wins over cached. If the journal holds
            // "w1:/data/a", that entry of warp w1 is cached, but while an active materialization
            // names the same warp and path it shows as opening.
            std::set<std::string>* set = &cache.remoteOnlyPaths;
            if (materialization && materialization->isActive && materialization->warpID == manifest.warpID &&
                materialization->relativePath == entry.relativePath)
                set = &cache.openingPaths;
            else if (cachedKeys.contains(key))
                set = &cache.cachedPaths;
            if (!path.empty())
                set->insert(path);
        }
    }
    return cache;
}

} // namespace tess
