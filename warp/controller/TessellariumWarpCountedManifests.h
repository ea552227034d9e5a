#pragma once

#include "warp/model/TessellariumWarpManifest.h"

#include <filesystem>
#include <vector>

// The shared visibility rule (warp-shared/TessellariumWarpSharedVisibility.h) over this program's
// mirrored manifests.
namespace tess {

struct TessellariumWarpCountedManifests {
    // The Warps that still exist for the customer, in the given order.
    std::vector<TessellariumWarpManifest> visible;
    // The visible ones and those not shown only because the marker in their place does not name them
    // or they hold no file, in the given order: whatever keeps or deletes remote objects, or copies the
    // Warps for another computer, reads these.
    std::vector<TessellariumWarpManifest> holdingStorage;
};

// Never fails: a tombstone index that cannot be read counts as no tombstones, which keeps more.
TessellariumWarpCountedManifests countWarpManifests(const std::vector<TessellariumWarpManifest>& manifests,
                                                    const std::filesystem::path& warpRoot);
// The same, and the visibility index is made to name exactly the visible ones (not rewritten when it
// already does; a write error is dropped).
TessellariumWarpCountedManifests
countWarpManifestsKeepingIndex(const std::vector<TessellariumWarpManifest>& manifests,
                               const std::filesystem::path& warpRoot);

} // namespace tess
