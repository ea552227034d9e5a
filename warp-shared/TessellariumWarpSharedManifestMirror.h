#pragma once

#include "warp-shared/TessellariumWarpSharedManifest.h"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

// The manifests the main program mirrors into the shared Zira folder (`ManifestMirror/<warpID>.json`),
// and whether a warped folder is still in place: its marker file names the same Zira and the Zira was
// not restored or destroyed. Nothing here moves, deletes or repairs a damaged file.
namespace tess {

// The mirrored manifest of one Zira, or none when it has no mirror file (an identifier that cannot
// name a file of the mirror folder, such as one holding "/", has none). A file that cannot be read or
// decoded throws that error; a manifest of another Zira, or not in absolute-path form, throws the
// shared file error 259.
std::optional<zira::TessellariumWarpSharedManifest> loadSharedManifest(const std::string& warpID,
                                                                       const std::filesystem::path& warpRoot);

// True when the Zira is neither among the destroyed identifiers nor the destroyed manifest keys, and
// the marker file directly in its original folder is a JSON object whose "warpID" is the same string.
bool sharedManifestHasLiveMarker(const zira::TessellariumWarpSharedManifest& manifest,
                                 const std::set<std::string>& destroyedWarpIDs,
                                 const std::set<std::string>& destroyedManifestKeys);

// The nearest folder, the item itself or one of the 63 above it, that holds a marker file, standardized;
// none for a relative path or when there is none.
std::optional<std::filesystem::path> enclosingWarpMarkerRoot(const std::string& itemPath);

inline namespace zira {

// Every readable mirrored manifest ("json" files of the mirror folder, hidden ones too) in absolute-path
// form, newest first (equal dates in listing order). Never fails: what cannot be read is skipped.
std::vector<TessellariumWarpSharedManifest> loadSharedWarpManifests(const std::filesystem::path& warpRoot);

// The given manifests, in order, whose marker is live, with the destroyed sets taken from the
// destroyed-manifest index (none when the index cannot be loaded). Never fails.
std::vector<TessellariumWarpSharedManifest>
liveWarpedRootManifests(const std::vector<TessellariumWarpSharedManifest>& manifests,
                        const std::filesystem::path& warpRoot);

} // namespace zira

} // namespace tess
