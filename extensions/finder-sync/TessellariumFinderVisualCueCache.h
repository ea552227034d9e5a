#pragma once

#include "extensions/finder-sync/TessellariumFinderSyncEnvironment.h"

#include <chrono>
#include <optional>
#include <set>
#include <string>

namespace tess {

// Which paths the file manager shows as warped roots, as items stored remotely only, cached locally or
// being opened right now, and which roots need attention: a snapshot of the shared Zira state, looked
// up by exact standardized path (a path under a warped root that its manifest does not list matches
// nothing).
struct FinderVisualCueCache {
    std::set<std::string> rootPaths;
    std::set<std::string> issuePaths;
    std::set<std::string> remoteOnlyPaths;
    std::set<std::string> cachedPaths;
    std::set<std::string> openingPaths;
    std::optional<std::chrono::system_clock::time_point> loadedAt;
    bool operator==(const FinderVisualCueCache&) const = default;
};

// Never fails: each source that cannot be read counts as empty. loadedAt is the time source's now,
// taken after the sources were read.
FinderVisualCueCache buildFinderVisualCueCache(const TessellariumFinderSyncEnvironment& environment);

} // namespace tess
