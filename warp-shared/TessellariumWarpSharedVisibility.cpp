#include "warp-shared/TessellariumWarpSharedVisibility.h"

#include "warp-shared/TessellariumWarpSharedHandoff.h"
#include "warp-shared/TessellariumWarpSharedManifestCoding.h"
#include "warp-shared/TessellariumWarpSharedManifestIndexes.h"

#include <vector>

namespace tess {

TessellariumWarpMarkerReading readWarpMarker(const std::filesystem::path& originalFolderPath,
                                             const std::string& warpID)
{
    using Reading = TessellariumWarpMarkerReading;
    const auto marker = originalFolderPath / kWarpedMarkerFileName;
    // A folder that cannot be searched says nothing either way: that counts as unreadable, not absent.
    std::error_code error;
    if (!std::filesystem::exists(marker, error) && !error)
        return Reading::absent;
    try {
        const auto document = warp_shared_coding::Json::parse(warp_shared_coding::readFileBytes(marker));
        if (!document.is_object())
            return Reading::namesAnotherOrUnreadable;
        const auto found = document.find("warpID");
        return found != document.end() && found->is_string() && found->get<std::string>() == warpID
                   ? Reading::namesThisZira
                   : Reading::namesAnotherOrUnreadable;
    } catch (const std::exception&) {
        return Reading::namesAnotherOrUnreadable;
    }
}

TessellariumWarpVisibility warpVisibility(const TessellariumWarpVisibilityFacts& facts)
{
    using Status = TessellariumWarpSharedStatus;
    using Reading = TessellariumWarpMarkerReading;
    if (facts.destroyed)
        return TessellariumWarpVisibility::notCounted;
    const auto effective = facts.marker == Reading::namesThisZira ? Status::replaced : facts.status;
    if (effective != Status::verified && effective != Status::replaced && effective != Status::needsAttention)
        return TessellariumWarpVisibility::notCounted;
    return facts.hasFileEntry && facts.marker != Reading::namesAnotherOrUnreadable
               ? TessellariumWarpVisibility::visible
               : TessellariumWarpVisibility::hiddenButHoldingStorage;
}

TessellariumWarpDestroyedSets loadDestroyedSetsOrNone(const std::filesystem::path& warpRoot)
{
    TessellariumWarpDestroyedSets sets;
    try {
        for (const auto& record : loadDestroyedManifestRecords(warpRoot)) {
            sets.warpIDs.insert(record.warpID);
            sets.manifestKeys.insert(record.manifestKey);
        }
    } catch (const std::exception&) {
        return {};
    }
    return sets;
}

void keepManifestVisibilityIndex(const std::set<std::string>& visibleWarpIDs,
                                 const std::filesystem::path& warpRoot)
{
    if (loadVisibleWarpIDs(warpRoot) == visibleWarpIDs)
        return;
    try {
        writeManifestVisibilityIndex(std::vector<std::string>(visibleWarpIDs.begin(), visibleWarpIDs.end()),
                                     warpRoot);
    } catch (const std::exception&) {
    }
}

} // namespace tess
