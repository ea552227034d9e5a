#pragma once

#include "engine/model/BackupEngineSnapshotManifest.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tess {

using TessellariumPayloadReferenceSizeMap =
    std::unordered_map<TessellariumPayloadReference, std::int64_t, TessellariumPayloadReferenceHash>;

// What the size map reads of a Zira manifest entry; the Zira model fills it from its own records.
struct TessellariumWarpPayloadEntryView {
    bool isFile = false;
    std::optional<std::string> payloadKey;
    std::vector<BackupEngineSnapshotPayloadPart> payloadParts;
    std::string uploadStrategy;
    std::int64_t storedSize = 0;
};

// The size every referenced object must have, the largest seen for an object referenced more than
// once. A Backup part without a namespace is `backup`, a Zira part without one `warp`; a Zira part of
// a "bundle-direct-unpacked" entry needs its object to reach the end of its extent.
TessellariumPayloadReferenceSizeMap
payloadReferenceSizes(const std::vector<BackupEngineSnapshotManifest>& backupManifests,
                      const std::vector<TessellariumWarpPayloadEntryView>& warpEntries);
// None on success, otherwise the failure sentence; the map is unchanged on failure.
std::optional<std::string> recordPayloadReferenceSize(TessellariumPayloadNamespace payloadNamespace,
                                                      const std::string& key, std::int64_t size,
                                                      bool largerSizeWins, TessellariumPayloadReferenceSizeMap& map);
// The text forms of the first 20 references in list order, sorted.
std::vector<std::string>
payloadReferenceSampleTokens(const std::vector<TessellariumPayloadReference>& references);
void sortPayloadReferenceSizes(std::vector<std::pair<TessellariumPayloadReference, std::int64_t>>& pairs);
void sortPayloadReferenceSizesLargestFirst(std::vector<std::pair<TessellariumPayloadReference, std::int64_t>>& pairs);

} // namespace tess
