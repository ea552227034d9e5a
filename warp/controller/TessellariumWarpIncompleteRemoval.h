#pragma once

#include "core/TessellariumOperationGate.h"
#include "core/runtime/Published.h"
#include "renterd/records/RenterdUploadSettingsRecords.h"
#include "warp-shared/TessellariumWarpSharedMutationLock.h"
#include "warp/controller/TessellariumWarpDeletion.h"
#include "warp/model/TessellariumWarpJournalRecords.h"
#include "warp/model/TessellariumWarpManifest.h"
#include "warp/model/TessellariumWarpRuntimeState.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tess {

class TessellariumWarpLocalMutations;

// Deleting a Zira that was uploaded and verified but never replaced its folder by a marker (a warp
// stopped before its swap, or a failed swap): the folder still holds every original item, so it is
// proved to match the manifest to the last byte and left alone; only the Zira's local record goes
// (hidden by its tombstone) and its remote objects wait in the deferred cleanup, which keeps them until
// newer recovery checkpoints confirm. Main thread only.
class TessellariumWarpIncompleteRemoval {
public:
    struct Needs {
        Published<TessellariumWarpRuntimeState>& runtimeState;
        TessellariumOperationGate& operationGate;
        TessellariumWarpLocalMutations& localMutations;
        std::function<RenterdUploadRedundancySettings()> redundancySettings;
        std::function<void(std::optional<std::vector<TessellariumWarpPendingRemoteDestructionRecord>>)>
            refreshPendingRemoteDestructionStatus;
        std::function<void(TessellariumWarpForegroundFailureKind)> resolveForegroundFailure;
        std::function<std::optional<std::string>()> latestForegroundFailureDescription;
        std::function<void()> refreshKnownWarpedFolders;
        std::function<void(std::chrono::system_clock::time_point, double defaultDelaySeconds)>
            scheduleRemoteDestructionMaintenance;
        std::function<void(const std::string& kind, const std::string& message)> log;
    };

    explicit TessellariumWarpIncompleteRemoval(Needs needs);

    // The caller holds the `dataDeletion` gate and the lock; the lock is let go here on success only
    // (after the records are written), and the caller's own release then does nothing.
    TessellariumWarpDeletionOutcome removeIncompleteWarp(const TessellariumWarpManifest& manifest,
                                                         const std::filesystem::path& originalFolder,
                                                         TessellariumWarpSharedMutationLock& lock);

private:
    void setState(const std::function<void(TessellariumWarpRuntimeState&)>& change);
    std::optional<std::string> latestFailure() const;

    Needs needs_;
};

} // namespace tess
