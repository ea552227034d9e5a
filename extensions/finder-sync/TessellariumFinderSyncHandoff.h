#pragma once

#include "extensions/finder-sync/TessellariumFinderSyncEnvironment.h"

#include <string>
#include <string_view>
#include <vector>

// The menu's three actions hand the chosen items to the main program: each keeps the items that fit
// it, writes one Finder handoff request into the shared Zira folder and says whether it did; the main
// program checks the request again and does the work.
namespace tess {

// Existing folders, as warpFolder. Nothing accepted: false, nothing logged.
bool handOffFinderSyncWarp(const TessellariumFinderSyncEnvironment& environment,
                           const std::vector<std::string>& urls);
// Live warped roots holding their marker, as restoreMarkerFolder.
bool handOffFinderSyncRestore(const TessellariumFinderSyncEnvironment& environment,
                              const std::vector<std::string>& urls);
// Items inside a live warped root that are no root themselves (whether they exist is not asked), as
// materializeMarkerItem.
bool handOffFinderSyncMaterialize(const TessellariumFinderSyncEnvironment& environment,
                                  const std::vector<std::string>& urls);

// The SHA-256 of the text's UTF-8 bytes in 64 lower-case hexadecimal digits.
std::string sha256HexOfText(std::string_view text);

} // namespace tess
