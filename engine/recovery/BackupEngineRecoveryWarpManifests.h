#pragma once

// What recovery checkpoints and seed recovery need of Zira: the records of the Zira manifests still
// shown, which a new bundle carries beside the Backup manifests, the payload objects those records name
// (the bundle carries the daemon's metadata of each), whether the records of an earlier bundle still
// describe Zira as it is now (so that bundle may be reused), the identity a carried manifest proves, and
// on a new computer the install of a recovered bundle's manifests as Zira's own. The composition root
// installs Zira's; without one a bundle carries no Zira manifest, one that carries any never counts as
// current, and it is neither read nor installed.

#include "core/TessellariumPayloadReference.h"
#include "engine/recovery/TessellariumRecoveryBundle.h"
#include "engine/recovery/TessellariumRecoveryImportValidation.h"

#include <cstdint>
#include <span>

#include <string>
#include <vector>

namespace tess {

class BackupEngineRecoveryWarpManifests {
public:
    virtual ~BackupEngineRecoveryWarpManifests() = default;
    // Refused, under the operation's title, while saved Zira state cannot be read safely: a checkpoint
    // asks before it begins, so that it never starts a bundle it could not finish.
    virtual void requireSavedStateReadable(const std::string& operationTitle) = 0;
    // Refused, under the operation's title, while saved Zira state cannot be read safely.
    virtual std::vector<TessellariumRecoveryWarpManifestRecord>
    makeRecoveryWarpManifestRecords(const std::string& operationTitle) = 0;
    // Every record proved first; stageFailed "Recovery object metadata" names the one that is not.
    virtual std::vector<TessellariumPayloadReference>
    requiredPayloadReferences(const std::vector<TessellariumRecoveryWarpManifestRecord>& records) = 0;
    virtual bool
    recordsMatchCurrentState(const std::vector<TessellariumRecoveryWarpManifestRecord>& records) noexcept = 0;
    // The identity of one carried manifest from its JSON bytes; throws when they are not a Zira manifest.
    virtual TessellariumWarpManifestIdentity readWarpManifestIdentity(std::span<const std::uint8_t> json) = 0;
    // The `warpID` of each recovered record's manifest, in record order, every record proved first.
    // stageFailed "Seed recovery restore".
    virtual std::vector<std::string>
    recoveredWarpIDs(const std::vector<TessellariumRecoveryWarpManifestRecord>& records) = 0;
    // The recovered manifests become Zira's mirror, its visible folders and this computer's device
    // identity. Returns the number installed.
    virtual std::int64_t
    installRecoveredWarpManifests(const std::vector<TessellariumRecoveryWarpManifestRecord>& records) = 0;
    // The newest checkpoint generation has just been confirmed on the chain.
    virtual void recoveryGenerationConfirmed(std::int64_t generation) { (void)generation; }
};

} // namespace tess
