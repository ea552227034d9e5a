#pragma once

#include "warp-shared/TessellariumWarpSharedManifest.h"

#include <filesystem>
#include <set>
#include <string>

// Which Warps count, in one place for every process: the main program's answers (which Warps exist
// for the customer, which remote objects they hold), the visibility index it writes, and the
// on-demand mount that lists what the index names.
namespace tess {

// What the marker file directly in a Zira's original folder says about that Zira. It is read as a
// loose JSON object and only its "warpID" is looked at.
enum class TessellariumWarpMarkerReading {
    absent,
    namesThisZira,
    // Another Zira's marker, or one that cannot be read or parsed, or whose "warpID" is missing or not
    // a string.
    namesAnotherOrUnreadable,
};

TessellariumWarpMarkerReading readWarpMarker(const std::filesystem::path& originalFolderPath,
                                             const std::string& warpID);

struct TessellariumWarpVisibilityFacts {
    TessellariumWarpSharedStatus status = TessellariumWarpSharedStatus::uploading;
    bool hasFileEntry = false;
    // Its identifier or its manifest key has a tombstone.
    bool destroyed = false;
    TessellariumWarpMarkerReading marker = TessellariumWarpMarkerReading::absent;
};

enum class TessellariumWarpVisibility {
    // Restored, deleted or never finished: nothing of it is presented or kept for it.
    notCounted,
    // Not presented, while its objects stay protected and it stays in the recovery copy: the marker
    // at its original place does not name it (the folder may have been moved elsewhere with its
    // placeholders, whose only copy of every file is then remote), or it holds no file to show.
    hiddenButHoldingStorage,
    visible,
};

// Tombstoned Warps never count. A marker that names the Zira makes it a replaced one whatever its
// saved status (its folder holds placeholders now); otherwise it counts when verified, replaced or
// needing attention. A counted Zira is visible when it has at least one file entry and its marker is
// absent or names it.
TessellariumWarpVisibility warpVisibility(const TessellariumWarpVisibilityFacts& facts);

struct TessellariumWarpDestroyedSets {
    std::set<std::string> warpIDs;
    std::set<std::string> manifestKeys;
    bool names(const std::string& warpID, const std::string& manifestKey) const
    {
        return warpIDs.contains(warpID) || manifestKeys.contains(manifestKey);
    }
};

// The identifiers and manifest keys of the tombstones, for presenting and counting Warps; an index that
// cannot be read gives none here (every operation that changes or deletes anything refuses on it).
TessellariumWarpDestroyedSets loadDestroyedSetsOrNone(const std::filesystem::path& warpRoot);

// Writes the visibility index with these identifiers unless it already names exactly them; a write
// error is dropped (the next refresh writes again, since the stored set still differs).
void keepManifestVisibilityIndex(const std::set<std::string>& visibleWarpIDs,
                                 const std::filesystem::path& warpRoot);

} // namespace tess
