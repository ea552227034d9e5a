/*
 * Lets the engine's recovery checkpoints work with warp manifests by adapting the warp controller
 * to the interface they expect. Calls that concern saved or current state go to the controller,
 * fetched anew through a stored function; calls that only read records or JSON use the decoding
 * functions and need no controller. The adapter takes effect once installWarpRecoveryManifests has
 * handed it to the checkpoints.
 */
#include "app/TessellariumWarpRecoveryManifests.h"

#include "engine/controller/BackupEngineController.h"
#include "engine/recovery/BackupEngineRecoveryCheckpoints.h"
#include "engine/recovery/BackupEngineRecoveryWarpManifests.h"
#include "engine/runs/RenterdBackupEngineRunsEnvironment.h"
#include "warp/TessellariumWarpController.h"
#include "warp/model/TessellariumWarpRecoveryRecords.h"

namespace tess {

namespace {

class TessellariumAppRecoveryWarpManifests final : public BackupEngineRecoveryWarpManifests {
public:
    explicit TessellariumAppRecoveryWarpManifests(std::function<TessellariumWarpController&()> warp)
        : warp_(std::move(warp))
    {
    }

    void requireSavedStateReadable(const std::string& operationTitle) override
    {
        warp_().ensureSavedWarpStateReadable(operationTitle);
    }

    std::vector<TessellariumRecoveryWarpManifestRecord>
    makeRecoveryWarpManifestRecords(const std::string& operationTitle) override
    {
        return warp_().makeRecoveryWarpManifestRecords(operationTitle);
    }

    std::vector<TessellariumPayloadReference>
    requiredPayloadReferences(const std::vector<TessellariumRecoveryWarpManifestRecord>& records) override
    {
        return requiredRecoveryWarpPayloadReferences(records);
    }

    // An exception, including one from reaching the controller, counts as no match. It has to be
    // caught here, because leaving a noexcept function would end the program.
    bool recordsMatchCurrentState(
        const std::vector<TessellariumRecoveryWarpManifestRecord>& records) noexcept override
    {
        try {
            return warp_().recoveryWarpManifestsMatchCurrentState(records);
        } catch (...) {
            return false;
        }
    }

    // Collects payload references from file entries only, in manifest order and with duplicates
    // kept: two files with 3 and 1 references beside an entry of another kind give 4.
    TessellariumWarpManifestIdentity readWarpManifestIdentity(std::span<const std::uint8_t> json) override
    {
        const auto manifest = decodeWarpManifestJSON(json);
        TessellariumWarpManifestIdentity identity;
        identity.manifestKey = manifest.manifestKey;
        identity.warpID = manifest.warpID;
        identity.deviceID = manifest.deviceID;
        for (const auto& entry : manifest.entries)
            if (entry.kind == TessellariumWarpEntryKind::file)
                for (auto& reference : entry.payloadReferences())
                    identity.filePayloadReferences.push_back(std::move(reference));
        return identity;
    }

    // Gives one ID per decoded manifest, in decoded order; repeated IDs are not merged.
    std::vector<std::string>
    recoveredWarpIDs(const std::vector<TessellariumRecoveryWarpManifestRecord>& records) override
    {
        std::vector<std::string> ids;
        for (const auto& manifest : decodeRecoveredWarpManifests(records))
            ids.push_back(manifest.warpID);
        return ids;
    }

    std::int64_t
    installRecoveredWarpManifests(const std::vector<TessellariumRecoveryWarpManifestRecord>& records) override
    {
        // The records are decoded before the controller's install begins, so an exception from
        // decoding leaves nothing installed.
        return warp_().installRecoveredWarpManifests(decodeRecoveredWarpManifests(records));
    }

    // A warp that timed out waiting for this confirmation may be run again, and the deferred cleanup
    // of retired Warps looks at its two recovery copies again at once.
    void recoveryGenerationConfirmed(std::int64_t generation) override
    {
        warp_().clearWarpTimeoutAfterRecoveryConfirmed(generation);
    }

private:
    std::function<TessellariumWarpController&()> warp_;
};

} // namespace

void installWarpRecoveryManifests(BackupEngineController& engine,
                                  std::function<TessellariumWarpController&()> warp)
{
    // The cast gives null for a missing environment or one of another type, and the function then
    // does nothing.
    const auto runs = std::dynamic_pointer_cast<RenterdBackupEngineRunsEnvironment>(engine.runsEnvironment());
    if (runs && runs->recoveryCheckpoints)
        runs->recoveryCheckpoints->setWarpManifests(
            std::make_shared<TessellariumAppRecoveryWarpManifests>(std::move(warp)));
}

} // namespace tess
