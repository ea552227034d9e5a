#pragma once

// The file manager's cue of a cached item Zira has just forgotten: it is remote only again.

#include "warp-shared/TessellariumWarpCachedItemsJournal.h"
#include "warp/model/TessellariumWarpManifest.h"

#include <filesystem>

namespace tess {

// While the mirror still holds the item's Zira, the item at its original place carries the tag of a
// remote-only item (not through a link) and its badge says so; the badge of its place in the warped
// folder says so in any case. Never throws: a cue that cannot be written is left as it was.
void applyForgottenWarpItemCue(const TessellariumWarpSharedCachedItemRecord& record,
                               const TessellariumWarpManifest& manifest,
                               const std::filesystem::path& warpRoot);

} // namespace tess
