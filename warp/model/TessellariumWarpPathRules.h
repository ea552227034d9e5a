#pragma once

#include <optional>
#include <string>
#include <string_view>

// The path rules every Zira path passes before it reaches the file system. Pure functions of strings:
// nothing is read from disk. The manifest's own checks (validateAbsolutePaths, entriesMatchingSelection)
// are members of TessellariumWarpManifest.
namespace tess {

// What every rule here gives in place of a path that fails the canonical test, so that a bad path can
// never equal, or lie inside, a real root.
inline constexpr std::string_view kInvalidWarpEntryPathSentinel =
    "/__tessellarium_invalid_relative_warp_path__";

// An empty path: the resolved root. A path that is not a canonical absolute path: the sentinel. Otherwise
// the path, standardized.
std::string canonicalWarpEntryPath(std::string_view path, std::string_view root);
// The same, but the empty string for an empty path or the root itself.
std::string canonicalWarpEntryPathExcludingRoot(std::string_view path, std::string_view root);
// The canonical path relative to the resolved root; the empty string for the root itself, for a path
// outside it and for an invalid path.
std::string relativePathWithinWarpRoot(std::string_view path, std::string_view root);
// Both standardized only: the empty string for the root itself, the remainder below it, none outside it.
std::optional<std::string> relativePathUnderRoot(std::string_view path, std::string_view root);

// Whether a saved upload failure is really a refusal of a Finder request that an older version stored.
bool isSavedWarpRequestRefusal(std::string_view text);

} // namespace tess
