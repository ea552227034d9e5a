#pragma once

// Whether the newest journaled recovery checkpoint still describes the current state, so that it may be
// reused instead of uploading another bundle and paying for another anchor: the owner's settings, the
// set of retained Backup manifests and each of those manifests' contents, and the Zira manifests.

#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/recovery/TessellariumRecoveryBundle.h"

#include <functional>
#include <string>
#include <vector>

namespace tess {

// One retained Backup manifest of a bundle, decoded: its Base64, its digest (exactly as recorded, letter
// case included), a valid manifest name and a readable manifest. stageFailed "Recovery checkpoint reuse",
// or invalidManifestName for the name.
BackupEngineSnapshotManifest decodeRecoveryManifestRecord(const TessellariumRecoveryManifestRecord& record);

struct BackupEngineJournaledCheckpointCurrentState {
    std::string latestManifestKey;
    // The manifest keys the checkpoint must retain, in any order.
    std::vector<std::string> retainedManifestKeys;
    TessellariumRecoveryAppConfiguration ownerSettings;
    // Every retained manifest, the latest included, as the bucket holds it now: what a new checkpoint
    // would record. Not the local manifest cache, which may lack one, and which shows a compaction's
    // candidate layout under the active keys before the bucket does.
    const std::vector<TessellariumRecoveryManifestRecord>* storedManifests = nullptr;
    // Whether a bundle's Zira manifest records describe Zira as it is now. None: Zira is not known here,
    // so only a bundle that carries no Zira manifest matches.
    std::function<bool(const std::vector<TessellariumRecoveryWarpManifestRecord>&)> warpManifestsMatch;
};

// True only when the bundle is of the current version, its settings are the owner's current ones, it
// retains exactly the expected manifest keys, every retained manifest has the same source roots and the
// same entries by path as the current one (the same stored bytes need no decoding), a latest manifest
// named differently has the same contents,
// and it holds the same Zira manifests as Zira does now (`warpManifestsMatch`).
// One recorded and one current manifest are held at a time. Any failure on the way answers false.
bool journaledCheckpointMatchesCurrentState(
    const TessellariumRecoveryBundle& bundle,
    const BackupEngineJournaledCheckpointCurrentState& current) noexcept;

} // namespace tess
