#pragma once

#include "engine/model/BackupEngineSnapshotManifest.h"

#include <cstdint>
#include <unordered_set>
#include <vector>

namespace tess {

using TessellariumPayloadReferenceSet = std::unordered_set<TessellariumPayloadReference, TessellariumPayloadReferenceHash>;

// The logical bytes that older snapshots keep only for earlier versions of changed files and for
// deleted files. Each stored object counts once, against the newest older snapshot that needs it;
// objects of the newest snapshot or of `activeReferences` cost nothing; a file whose objects are only
// partly new counts in proportion. Every sum saturates instead of overflowing. The manifests are read
// where they lie (the manifest index's own): a copy would hold a large tree's entries twice.
std::uint64_t retainedDeletedLogicalBytes(std::vector<const BackupEngineSnapshotManifest*> manifests,
                                          const TessellariumPayloadReferenceSet& activeReferences);

} // namespace tess
