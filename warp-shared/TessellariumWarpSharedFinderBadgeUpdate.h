#pragma once

#include "warp-shared/TessellariumWarpSharedMutationLock.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The Finder badges of warped paths: the main program decides them, the Finder Sync extension draws
// them. Decisions travel in one shared file, finder-badge-update.json in the Zira folder, which every
// write merges into whatever the extension has not consumed yet, under "finder-badge-update.lock", and
// announces with the badge notification once the lock is given back.
namespace tess {

class DistributedNotificationCenter;

inline constexpr const char* kFinderBadgeUpdateNotificationName =
    "io.quorvatel.Tessellarium.finderBadgeUpdate";

enum class TessellariumWarpSharedFinderBadgeState { warpedRoot, remoteOnly, cached, opening, issue };

std::string_view rawValue(TessellariumWarpSharedFinderBadgeState state);
std::optional<TessellariumWarpSharedFinderBadgeState>
warpSharedFinderBadgeStateFromRawValue(std::string_view text);
// Every state, in their order.
const std::vector<TessellariumWarpSharedFinderBadgeState>& allWarpSharedFinderBadgeStates();
// The Finder tag that belongs to the state ("Tessellarium", "Tessellarium Remote", ...).
std::string_view finderTagName(TessellariumWarpSharedFinderBadgeState state);
// The state whose tag name is exactly `tagName`; none for any other name.
std::optional<TessellariumWarpSharedFinderBadgeState> finderBadgeStateForTagName(std::string_view tagName);

struct TessellariumWarpSharedFinderBadgeUpdate {
    std::optional<std::string> requestIdentifier;
    std::chrono::system_clock::time_point createdAt;
    std::map<std::string, TessellariumWarpSharedFinderBadgeState> badgeStatesByPath;
    // Sorted ascending; never a key of badgeStatesByPath.
    std::vector<std::string> clearPaths;
    bool operator==(const TessellariumWarpSharedFinderBadgeUpdate&) const = default;
};

// Compact JSON, the date at whole seconds in UTC, requestIdentifier left out when absent.
std::string encodeFinderBadgeUpdate(const TessellariumWarpSharedFinderBadgeUpdate& update);
// Throws std::invalid_argument when the text is not an update (a required key missing, a wrong type,
// a date of another form, a badge value that is not one of the five).
TessellariumWarpSharedFinderBadgeUpdate decodeFinderBadgeUpdate(std::string_view json);

// Merges the changes into the pending update of the Zira folder `warpRoot`: the clear paths first
// (each removed from the states and listed as cleared), then the states (each set and no longer
// cleared), every path standardized; writes the merged update with `requestIdentifier` and the time
// source's now, gives the lock back, posts the notification and returns the update as written. A
// pending file that cannot be read or decoded is replaced by the changes of this call alone. Never
// throws: when the Zira folder cannot be found, the lock is not had within 5 seconds or the file cannot
// be written, nothing is changed or posted and none is returned.
std::optional<TessellariumWarpSharedFinderBadgeUpdate>
writeFinderBadgeUpdate(const std::map<std::string, TessellariumWarpSharedFinderBadgeState>& badgeStatesByPath,
                       const std::vector<std::string>& clearPaths,
                       const std::optional<std::string>& requestIdentifier);
std::optional<TessellariumWarpSharedFinderBadgeUpdate> writeFinderBadgeUpdate(
    const std::map<std::string, TessellariumWarpSharedFinderBadgeState>& badgeStatesByPath,
    const std::vector<std::string>& clearPaths, const std::optional<std::string>& requestIdentifier,
    const std::filesystem::path& warpRoot, DistributedNotificationCenter& notifications,
    const TessellariumWarpSharedLockWaiting& waiting = TessellariumWarpSharedLockWaiting::ofTimeSource());

} // namespace tess
