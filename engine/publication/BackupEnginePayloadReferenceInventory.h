#pragma once

#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/startup/TessellariumPayloadReferenceSizes.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// Which stored payload objects the kept snapshots and the visible Zira folders reference, with their
// stored sizes, and one digest of such an inventory so that two of them compare as one string.
namespace tess {

using BackupEnginePayloadReferenceSizes = TessellariumPayloadReferenceSizeMap;

// What the Zira side offers the inventory: the entries of its visible manifests and the names of mirror
// files it could not read (reported, then left out).
struct BackupEngineWarpManifestMirror {
    std::vector<TessellariumWarpPayloadEntryView> visibleEntries;
    std::vector<std::string> unreadableFileNames;
};

// SHA-256 over "namespace|key" NUL size LF lines sorted by "namespace|key"; 64 lower-case hex digits.
std::string payloadReferenceDigest(const BackupEnginePayloadReferenceSizes& inventory);

// The order in which recovery-anchor candidates are ranked: newer creation, more entries, fewer payload
// bytes, newer update. Works on any candidate record with those four fields.
template <class Candidate> bool anchorCandidatePrecedes(const Candidate& a, const Candidate& b)
{
    if (a.createdAt != b.createdAt)
        return a.createdAt > b.createdAt;
    if (a.entries.size() != b.entries.size())
        return a.entries.size() > b.entries.size();
    if (a.totalPayloadByteCount != b.totalPayloadByteCount)
        return a.totalPayloadByteCount < b.totalPayloadByteCount;
    return a.updatedAt > b.updatedAt;
}

} // namespace tess
