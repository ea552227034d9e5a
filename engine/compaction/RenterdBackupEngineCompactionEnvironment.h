#pragma once

#include "engine/compaction/BackupEngineCompaction.h"
#include "engine/recovery/BackupEngineRecoveryCheckpoints.h"
#include "engine/scan/BackupEngineSourceConfiguration.h"

#include <functional>
#include <memory>

namespace tess {

class BackupEngineStartupEnvironment;
class RenterdService;
class TessellariumRedundancySettingsStore;

// What compaction over the daemon needs of the engine: what its recovery checkpoints take, the owner's
// choices a checkpoint carries, and the start-up environment whose chain wait it shares.
struct RenterdCompactionEnvironmentNeeds {
    BackupEngineRecoveryCheckpoints::Needs checkpoints;
    std::function<BackupEngineConfiguration()> heldConfiguration;
    std::function<std::shared_ptr<BackupEngineStartupEnvironment>()> startupEnvironment;
};

// Compaction over the daemon service: the backup bucket, the daemon's live-state footprint, and the
// engine's recovery checkpoints (checkpoint 1 of 2 reads the candidate manifests in place of the stored
// ones of the same keys). Recovery protection is what the engine's start-up environment proves.
std::shared_ptr<BackupEngineCompactionEnvironment>
makeRenterdCompactionEnvironment(RenterdService& service, RenterdCompactionEnvironmentNeeds engine,
                                 TessellariumRedundancySettingsStore* redundancySettings,
                                 std::function<void(const std::string& message, bool isError)> logLine);

} // namespace tess
