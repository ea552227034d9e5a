#pragma once

#include "engine/compaction/BackupEngineCompaction.h"

#include <functional>
#include <memory>

namespace tess {

class RenterdService;
class TessellariumRedundancySettingsStore;

// Compaction over the daemon service: the backup bucket, the daemon's live-state footprint, and the
// engine's recovery checkpoints (checkpoint 1 of 2 reads the candidate manifests in place of the stored
// ones of the same keys). Recovery protection is what the engine's start-up environment proves.
std::shared_ptr<BackupEngineCompactionEnvironment>
makeRenterdCompactionEnvironment(RenterdService& service, BackupEngineController& controller,
                                 TessellariumRedundancySettingsStore* redundancySettings,
                                 std::function<void(const std::string& message, bool isError)> logLine);

} // namespace tess
