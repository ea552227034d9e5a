#pragma once

#include "warp-shared/TessellariumWarpMaterializationState.h"
#include "warp/model/TessellariumWarpManifest.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// How the file manager shows warped items that have a local copy, are being opened or failed to open:
// a tag (its name, a line feed and a label colour) on the item's place in its warped folder, and the
// badge that tag stands for. Every failure only leaves a cue as it was.
namespace tess {

enum class TessellariumWarpItemCue { cached, opening, issue };

// The tag and the badge of the cue on `item`, not following a link.
void applyWarpItemCue(TessellariumWarpItemCue cue, const std::filesystem::path& item,
                      const std::filesystem::path& warpRoot);

// Items materialized in place: each file is recorded in the cached-items journal (its times as it lies
// now, so that the cache pass can tell a later edit) and shown as cached. A journal that cannot be
// locked, read or written, or a closed write boundary, records nothing; the cues are applied anyway.
void recordMaterializedWarpItemsAsCached(const std::vector<TessellariumWarpEntry>& entries,
                                         const TessellariumWarpManifest& manifest,
                                         const std::filesystem::path& warpRoot);

// The cached cue on every item of the cached-items journal, only when the journal's set (paths,
// edit dates, pending edits) differs from `lastAppliedSignature`, which is updated.
void applyCachedWarpItemCues(const std::filesystem::path& warpRoot,
                             std::optional<std::string>& lastAppliedSignature);

// The cue of the item the on-demand files extension reports: issue with an error, opening while active,
// cached once done; nothing without a Zira and a path, or without the Zira's mirrored manifest.
void applyMaterializationItemCue(const TessellariumWarpSharedMaterializationState& state,
                                 const std::filesystem::path& warpRoot);

} // namespace tess
