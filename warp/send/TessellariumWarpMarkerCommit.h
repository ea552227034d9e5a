#pragma once

#include "warp/model/TessellariumWarpManifest.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// Replacing a verified folder by its marker folder, and finding an interrupted replacement again at
// start-up. Every step is named by fixed paths in the folder's parent, so that whatever moment a
// process ends at, the next launch can tell from the names alone which copy is the user's:
//   .<name>.tessellarium-warp-marker-<warpID>  the marker under construction (or, after the swap, the source)
//   .<name>.tessellarium-warp-delete-<warpID>  the superseded source until it is removed
namespace tess {

std::filesystem::path warpMarkerStagingURL(const std::filesystem::path& folder, const std::string& warpID);
std::filesystem::path supersededSourceCleanupURL(const std::filesystem::path& folder,
                                                 const std::string& warpID);

// The manifest JSON in the marker file of a folder, when it holds one for that Zira.
bool folderHoldsMarkerOf(const std::filesystem::path& folder, const std::string& warpID);

// Throws stageFailed "Zira source verification" unless the folder still holds exactly the manifest's
// items with the recorded kind, size, modification time, mode and link target. Verifying checksums, the
// contents of every file with a recorded checksum are hashed as well: a file whose bytes changed behind
// unchanged metadata is `fileChangedDuringBackup` with its path.
void verifySourceTreeMatchesManifest(const TessellariumWarpManifest& manifest,
                                     const std::filesystem::path& folder, bool ignoringRootTimes,
                                     bool verifyingChecksums = false);

struct TessellariumWarpMarkerCommitNeeds {
    // Where the on-demand files domain shows a warped item: each placeholder is a link to it.
    std::filesystem::path domainFolder;
    // Records the marker manifest (status replaced) before the swap, and the attention manifest on failure.
    std::function<void(const TessellariumWarpManifest&)> persistManifestMirror;
    std::function<void(const std::string& detail, double fraction)> publishPlaceholderProgress;
    std::function<void(const std::string& kind, const std::string& message)> log;
    // Asked again once later when the superseded source could not be removed now.
    std::function<void()> scheduleLocalReconciliation;
};

// Builds the marker beside the folder, proves the folder unchanged, swaps the two in one atomic
// exchange, proves the committed marker and removes the superseded source. Until the swap the folder
// is never touched; a failure before or at the swap leaves it exactly as it was. Returns the marker
// manifest (status replaced).
TessellariumWarpManifest commitWarpMarker(const TessellariumWarpManifest& verified,
                                          const std::filesystem::path& folder,
                                          const TessellariumWarpMarkerCommitNeeds& needs);

// Start-up: for each mirrored Zira, finishes a replacement that reached its swap (removing the
// superseded source once it proves to hold only the manifest's unchanged items) and undoes one that did
// not (putting the source back, removing the unfinished marker); a Zira whose mirror says replaced while
// its folder is whole again is recorded as needing attention through `persistManifestMirror`. Anything
// it cannot prove is left in place and logged.
void recoverInterruptedWarpMarkerCommits(
    const std::vector<TessellariumWarpManifest>& mirrored,
    const std::function<void(const std::string& kind, const std::string& message)>& log,
    const std::function<void(const TessellariumWarpManifest&)>& persistManifestMirror = {});

} // namespace tess
