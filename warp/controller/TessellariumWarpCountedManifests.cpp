/*
 * Sorts mirrored manifests by whether their Warp is still shown and whether it still holds
 * storage. For each manifest it gathers the facts the shared rule needs (status, file entries,
 * tombstone, marker) and lets that rule choose the lists. The second function runs the same count
 * and then passes the visible identifiers on to the index.
 */
#include "warp/controller/TessellariumWarpCountedManifests.h"

#include "warp-shared/TessellariumWarpSharedVisibility.h"

#include <algorithm>
#include <set>
#include <string>

namespace tess {

namespace {

// There is no default label, so a compiler can warn when a status is added. needsAttention, and a
// value outside the enumeration, reach the final return.
TessellariumWarpSharedStatus sharedStatus(TessellariumWarpStatus status)
{
    switch (status) {
    case TessellariumWarpStatus::uploading:
        return TessellariumWarpSharedStatus::uploading;
    case TessellariumWarpStatus::verified:
        return TessellariumWarpSharedStatus::verified;
    case TessellariumWarpStatus::replaced:
        return TessellariumWarpSharedStatus::replaced;
    case TessellariumWarpStatus::failed:
        return TessellariumWarpSharedStatus::failed;
    case TessellariumWarpStatus::needsAttention:
        break;
    }
    return TessellariumWarpSharedStatus::needsAttention;
}

} // namespace

TessellariumWarpCountedManifests countWarpManifests(const std::vector<TessellariumWarpManifest>& manifests,
                                                    const std::filesystem::path& warpRoot)
{
    // Every operation that deletes or changes anything refuses on a tombstone index it cannot read
    // before it asks.
    const auto destroyed = loadDestroyedSetsOrNone(warpRoot);
    TessellariumWarpCountedManifests counted;
    for (const auto& manifest : manifests) {
        TessellariumWarpVisibilityFacts facts;
        facts.status = sharedStatus(manifest.status);
        facts.hasFileEntry =
            std::any_of(manifest.entries.begin(), manifest.entries.end(),
                        [](const auto& entry) { return entry.kind == TessellariumWarpEntryKind::file; });
        // A tombstone is looked up by identifier and manifest key together. When one is found, the
        // marker on disk is not read and that fact keeps its initial value.
        facts.destroyed = destroyed.names(manifest.warpID, manifest.manifestKey);
        if (!facts.destroyed)
            facts.marker = readWarpMarker(manifest.originalFolderPath, manifest.warpID);
        switch (warpVisibility(facts)) {
        case TessellariumWarpVisibility::visible:
            // A visible manifest goes into both lists, so visible is always a subset of
            // holdingStorage. With one visible, one hidden but holding and one not counted, the
            // lists have 1 and 2 items.
            counted.visible.push_back(manifest);
            counted.holdingStorage.push_back(manifest);
            break;
        case TessellariumWarpVisibility::hiddenButHoldingStorage:
            counted.holdingStorage.push_back(manifest);
            break;
        case TessellariumWarpVisibility::notCounted:
            break;
        }
    }
    return counted;
}

TessellariumWarpCountedManifests
countWarpManifestsKeepingIndex(const std::vector<TessellariumWarpManifest>& manifests,
                               const std::filesystem::path& warpRoot)
{
    auto counted = countWarpManifests(manifests, warpRoot);
    // Being a set, it holds an identifier once even if two visible manifests share it. Hidden
    // Warps that still hold storage are left out of the index.
    std::set<std::string> visibleIDs;
    for (const auto& manifest : counted.visible)
        visibleIDs.insert(manifest.warpID);
    keepManifestVisibilityIndex(visibleIDs, warpRoot);
    return counted;
}

} // namespace tess
