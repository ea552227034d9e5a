#pragma once

#include "warp-shared/TessellariumWarpRootPaths.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

class DistributedNotificationCenter;

enum class TessellariumWarpSharedHandoffAction { warpFolder, restoreMarkerFolder, materializeMarkerItem };

std::string_view rawValue(TessellariumWarpSharedHandoffAction action);
std::optional<TessellariumWarpSharedHandoffAction> warpSharedHandoffActionFromRawValue(std::string_view text);

inline constexpr const char* kFinderHandoffNotificationName = "io.quorvatel.Tessellarium.finderHandoff";
inline constexpr const char* kFileProviderMaterializationNotificationName =
    "io.quorvatel.Tessellarium.fileProviderMaterializationUpdate";
// The most paths one request may carry; a larger request is declined whole.
inline constexpr std::size_t kFinderHandoffMaximumPathCount = 25;
// The most bytes a request file may hold: 25 paths of the longest path length with room to spare.
inline constexpr std::size_t kFinderHandoffMaximumFileBytes = 256 * 1024;

// One Finder handoff request, as the extensions and the Finder services write it.
struct TessellariumFinderHandoffRequest {
    TessellariumWarpSharedHandoffAction action = TessellariumWarpSharedHandoffAction::warpFolder;
    std::chrono::system_clock::time_point createdAt;
    std::vector<std::string> folderPaths;
    bool operator==(const TessellariumFinderHandoffRequest&) const = default;
};

// The shared Zira root's handoff folder.
std::filesystem::path finderHandoffFolder(const std::filesystem::path& warpRoot);

// Writes one request file, "<new upper-case UUID>.json" in the handoff folder of the Zira folder
// `warpRoot` (created with its intermediate folders when missing), and only once the file is in place
// posts the handoff notification, which wakes the main program. The paths become their standardized
// file URLs' paths, without empty ones and repeats, in the caller's order; with none left nothing is
// written or posted and false is returned. The file is pretty-printed JSON with sorted keys, its date
// the time source's now at whole seconds. Throws the folder, encoding or write error; after a failure
// nothing is posted.
bool writeFinderHandoffRequest(TessellariumWarpSharedHandoffAction action,
                               const std::vector<std::string>& paths, const std::filesystem::path& warpRoot);
bool writeFinderHandoffRequest(TessellariumWarpSharedHandoffAction action,
                               const std::vector<std::string>& paths, const std::filesystem::path& warpRoot,
                               DistributedNotificationCenter& notifications);

// Why a request file was not taken.
class TessellariumFinderHandoffFileRefusal : public std::runtime_error {
public:
    enum class Kind { notTrusted, unreadable };
    TessellariumFinderHandoffFileRefusal(Kind kind, const std::string& sentence)
        : std::runtime_error(sentence), kind(kind)
    {
    }
    Kind kind;
};

// Reads a request file only when it can be trusted: a file (no link followed) owned by this user and
// writable by nobody else, in a folder that is owned by this user and writable by nobody else. Throws
// the refusal: notTrusted for a link and for the ownership and permission checks (such a file is not
// ours to move); unreadable for anything that is not a regular file, a file longer than
// kFinderHandoffMaximumFileBytes, and one that cannot be read or decoded. A request without "action"
// asks for warpFolder; "createdAt" and "folderPaths" are required.
TessellariumFinderHandoffRequest readFinderHandoffRequestFile(const std::filesystem::path& file);

inline constexpr const char* kWarpedMarkerFileName = ".tessellarium-warped.json";

} // namespace tess
