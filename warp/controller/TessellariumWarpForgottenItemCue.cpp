/*
 * Marks an item as remote only in the file manager by writing a Finder tag and posting badge
 * updates. The place in the original folder comes from the shared manifest mirror and gets both
 * tag and badge; the place in the warped folder comes from the manifest passed in and gets a badge
 * only. The two are independent, so a missing mirror entry does not hold back the second badge.
 */
#include "warp/controller/TessellariumWarpForgottenItemCue.h"

#include "core/UUID.h"
#include "platform/notifications/DistributedNotificationCenter.h"
#include "warp-shared/TessellariumWarpRootPaths.h"
#include "warp-shared/TessellariumWarpSharedFinderBadgeUpdate.h"
#include "warp-shared/TessellariumWarpSharedFinderTags.h"
#include "warp-shared/TessellariumWarpSharedManifestMirror.h"
#include "warp/model/TessellariumWarpPathRules.h"

#include <map>
#include <optional>
#include <string>

namespace tess {

namespace {

constexpr int kRemoteTagColour = 6;

// Each update goes out under a fresh random identifier and covers one path. Exceptions are
// swallowed here, so a failed first badge does not prevent the second.
void postBadge(const std::string& path, TessellariumWarpSharedFinderBadgeState state,
               const std::filesystem::path& warpRoot)
{
    try {
        (void)writeFinderBadgeUpdate({{path, state}}, {}, UUID::random().uuidString(), warpRoot,
                                     DistributedNotificationCenter::shared());
    } catch (...) {
    }
}

// The item's recorded place, standardized against its Zira's original folder; empty while the mirror
// does not hold the Zira (a mirror that cannot be read counts as not holding it).
std::string originalPlace(const TessellariumWarpSharedCachedItemRecord& record,
                          const std::filesystem::path& warpRoot)
{
    // A record without a Zira or a path has no place to work out, so the mirror is not read for
    // it.
    if (record.warpID.empty() || record.relativePath.empty())
        return {};
    try {
        const auto shared = loadSharedManifest(record.warpID, warpRoot);
        return shared ? standardizedAbsolutePathOrEmpty(record.relativePath, shared->originalFolderPath)
                      : std::string();
    } catch (...) {
        return {};
    }
}

} // namespace

void applyForgottenWarpItemCue(const TessellariumWarpSharedCachedItemRecord& record,
                               const TessellariumWarpManifest& manifest,
                               const std::filesystem::path& warpRoot)
{
    constexpr auto kRemoteOnly = TessellariumWarpSharedFinderBadgeState::remoteOnly;
    const std::string tag(finderTagName(kRemoteOnly));
    if (const auto place = originalPlace(record, warpRoot); !place.empty()) {
        // A Finder tag is stored as its name, a line break and the colour number, so the two parts
        // have to stay in this order.
        writeFinderUserTags({tag + "\n" + std::to_string(kRemoteTagColour)}, place, false);
        // The badge state is looked up from the tag's name, so a name that maps to no state posts
        // no badge for this place.
        if (const auto state = finderBadgeStateForTagName(tag))
            postBadge(place, *state, warpRoot);
    }
    postBadge(canonicalWarpEntryPath(record.relativePath, manifest.originalFolderPath), kRemoteOnly,
              warpRoot);
}

} // namespace tess
