#pragma once

#include "core/TessellariumOperationGate.h"
#include "core/runtime/Published.h"
#include "renterd/records/RenterdUploadSettingsRecords.h"
#include "warp-shared/TessellariumWarpSharedMutationLock.h"
#include "warp/model/TessellariumWarpJournalRecords.h"
#include "warp/model/TessellariumWarpManifest.h"
#include "warp/model/TessellariumWarpRuntimeState.h"
#include "warp/model/TessellariumWarpTryLaterErrors.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

namespace tess {

struct TessellariumWarpDeletionOutcome {
    std::string manifestKey;
    std::string originalFolderPath;
    bool isOriginalLocationClear = false;
    bool isRemoteCleanupQueued = false;
    bool operator==(const TessellariumWarpDeletionOutcome&) const = default;
};

// Deleting a Zira the user chose in the restore browser: its marker folder is proved to be the
// selected Zira's, journaled, moved aside under a staging name and committed, and its remote objects go
// to the deferred cleanup, which keeps them until newer recovery checkpoints confirm. A Zira that never
// replaced its folder loses only its record. Nothing on disk changes before the journal is written and
// read back. Main thread only.
class TessellariumWarpDeletion {
public:
    struct Needs {
        Published<TessellariumWarpRuntimeState>& runtimeState;
        TessellariumOperationGate& operationGate;
        std::function<bool()> ownerFreezeIsActive;
        // A test hook: true when it protects this Zira (or every owner item) from deletion.
        std::function<bool(const std::string& manifestKey)> testProtectionRefusesDeletion;
        // Throw their refusal for the operation title.
        std::function<void(const std::string&)> requireReconciledWarpState;
        std::function<void(const std::string&)> requirePersistedStateSafe;
        std::function<TessellariumWarpBackupActivity()> backupActivity;
        std::function<QCoro::Task<TessellariumWarpManifest>(std::string manifestKey)> loadWarpManifest;
        std::function<TessellariumWarpSharedMutationLock(std::chrono::duration<double> timeout)>
            acquireMutationLock;
        // The incomplete Zira's record removed, its folder untouched; the caller lets the lock go after.
        std::function<QCoro::Task<TessellariumWarpDeletionOutcome>(TessellariumWarpManifest,
                                                                   std::filesystem::path originalFolder,
                                                                   TessellariumWarpSharedMutationLock&)>
            removeIncompleteVerifiedWarp;
        std::function<void(const TessellariumWarpManifest&, const std::string& operationTitle)>
            ensureWarpLocalEditsAreDurable;
        std::function<TessellariumWarpManifest(const std::filesystem::path& markerFolder)>
            readRestorableMarkerManifest;
        std::function<void(const TessellariumWarpLocalMutationJournal&)> persistLocalMutationJournal;
        std::function<QCoro::Task<void>(TessellariumWarpLocalMutationJournal)> commitLocalMutation;
        std::function<RenterdUploadRedundancySettings()> redundancySettings;
        // Tells the desktop that the folder's contents changed (none: nobody is told).
        std::function<void(const std::filesystem::path&)> notifyFileSystemChanged;
        std::function<void()> refreshKnownWarpedFolders;
        std::function<void(std::chrono::system_clock::time_point, double defaultDelaySeconds)>
            scheduleRemoteDestructionMaintenance;
        std::function<std::optional<std::string>()> latestForegroundFailureDescription;
        std::function<void(const std::string& kind, const std::string& message)> log;
    };

    static constexpr const char* kOperationTitle = "Deleting a Zira";

    explicit TessellariumWarpDeletion(Needs needs);

    QCoro::Task<TessellariumWarpDeletionOutcome> deleteWarpedFiles(std::string manifestKey);

    // "." + the folder's name + ".tessellarium-delete-" + the Zira's identifier, beside the folder.
    static std::filesystem::path stagingFolder(const std::filesystem::path& originalFolder,
                                               const std::string& warpID);

private:
    void refuseWhileFrozen() const;
    QCoro::Task<TessellariumWarpDeletionOutcome> deleteHoldingGate(std::string manifestKey);

    Needs needs_;
};

} // namespace tess
