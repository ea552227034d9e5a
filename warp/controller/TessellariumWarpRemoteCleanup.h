#pragma once

#include "core/runtime/Published.h"
#include "engine/recovery/TessellariumRecoveryCleanupSafety.h"
#include "engine/recovery/TessellariumRecoveryStatusPresentation.h"
#include "engine/startup/TessellariumRetiredWarpRecoveryGate.h"
#include "renterd/records/RenterdUploadSettingsRecords.h"
#include "warp/model/TessellariumWarpJournalRecords.h"
#include "warp/model/TessellariumWarpManifest.h"
#include "warp/model/TessellariumWarpRuntimeState.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

class TessellariumOperationGate;

// What the deferred remote cleanup needs beyond Zira: the engine's recovery copies and protection, the
// objects Backup and an unfinished compaction still use, and the Zira bucket. Without them no remote
// object is ever deleted.
struct TessellariumWarpRemoteCleanupServices {
    // Makes sure two recovery generations taken at or after the change are confirmed and retained,
    // creating the next one (with the given redundancy) when none is on its way; throws when it cannot.
    std::function<QCoro::Task<TessellariumRetiredWarpCleanupRecoveryGateResult>(
        std::string label, std::chrono::system_clock::time_point mutationCompletedAt,
        RenterdUploadRedundancySettings redundancy, std::stop_token)>
        secureRecoveryCopies;
    std::function<TessellariumAnchorJournalGenerationDates()> anchorJournalGenerationDates;
    // The objects the retained, authenticated recovery bundles name; throws when they cannot be proved.
    std::function<QCoro::Task<TessellariumRecoveryProtectedObjectKeys>(std::stop_token)>
        recoveryProtectedObjectKeys;
    // The payload keys of one namespace that Backup still names: its snapshots, the pending one and
    // an unfinished multipart build; throws when they cannot all be read.
    std::function<QCoro::Task<std::set<std::string>>(TessellariumPayloadNamespace)>
        backupReferencedPayloadKeys;
    std::function<std::set<std::string>(TessellariumPayloadNamespace)> compactionProtectedObjectKeys;
    // Deletes one object of a bucket; an object already gone answers 404.
    std::function<QCoro::Task<void>(std::string key, std::string bucket, std::stop_token)> deleteObject;
    // Every key of the Zira (or Backup) bucket under a prefix, without outer slashes, ascending.
    std::function<QCoro::Task<std::vector<std::string>>(std::string prefix, std::stop_token)>
        listWarpObjectKeys;
    std::function<QCoro::Task<std::vector<std::string>>(std::string prefix, std::stop_token)>
        listBackupObjectKeys;
    // Told why an attempt stopped: the engine withdraws the error it shows when it is only this
    // postponement (a recovery copy that could not be made yet is retried by the next attempt).
    std::function<void(const std::string& description)> softenDeferredRecoveryMaintenanceError;

    bool isComplete() const
    {
        return secureRecoveryCopies && anchorJournalGenerationDates && recoveryProtectedObjectKeys &&
               backupReferencedPayloadKeys && compactionProtectedObjectKeys && deleteObject &&
               listWarpObjectKeys && listBackupObjectKeys;
    }
};

// The deferred deletion of retired Warps' remote data (restored in place or deleted by the customer):
// a bounded batch under the operation gate, each record only once its 150-minute window has passed, its
// local change is proved by a tombstone, and two recovery generations taken after the change are
// confirmed and retained; then every object of its manifest that no active Zira, retained backup,
// recovery checkpoint or unfinished compaction names is deleted and verified gone
// (TessellariumWarpRemoteDestruction), and the record goes once no Zira payload is still named.
// Every failure keeps the remote data and the record. Main thread only.
class TessellariumWarpRemoteCleanup {
public:
    struct Needs {
        Published<TessellariumWarpRuntimeState>& runtimeState;
        TessellariumOperationGate& operationGate;
        std::function<std::filesystem::path()> warpRoot;
        std::function<std::vector<TessellariumWarpPendingRemoteDestructionRecord>()> loadRecords;
        std::function<void(const std::vector<TessellariumWarpPendingRemoteDestructionRecord>&)>
            persistRecords;
        std::function<void(std::optional<std::vector<TessellariumWarpPendingRemoteDestructionRecord>>)>
            refreshPendingStatus;
        // The manifests destructive cleanup must respect: every Zira still shown or still stored.
        std::function<QCoro::Task<std::vector<TessellariumWarpManifest>>()> activeManifests;
        // The bytes of one object (tombstone recovery and the proof that a manifest is gone).
        std::function<QCoro::Task<std::string>(std::string key, std::string bucket)> downloadObjectData;
        std::function<RenterdUploadRedundancySettings()> redundancySettings;
        std::function<void(const std::exception_ptr&, TessellariumWarpForegroundFailureKind)>
            recordForegroundFailure;
        std::function<std::optional<std::string>()> latestForegroundFailureDescription;
        std::function<void(const std::string& kind, const std::string& message)> log;
        // Never lowers the progress shown.
        std::function<void(double)> publishProgressFraction;
        TessellariumWarpRemoteCleanupServices services;
    };

    explicit TessellariumWarpRemoteCleanup(Needs needs);

    // One batch (at most `batchLimit` records, 1..25; exactly one with a `warpID`), oldest change first,
    // under the gate as storage maintenance. Returns at once, without the gate, when nothing is pending,
    // the oldest record's window has not passed or another operation holds the gate.
    QCoro::Task<TessellariumWarpRemoteDestructionMaintenanceReport>
    runBatch(int batchLimit, std::optional<std::string> warpID, bool isBackgroundMaintenance,
             std::stop_token token);

    // Records again the restored Warps whose tombstone lost its record (a stop between the two).
    QCoro::Task<void> recoverPendingRemoteDestructionsFromTombstones();

private:
    QCoro::Task<TessellariumWarpRemoteDestructionMaintenanceReport>
    runOne(std::string warpID, TessellariumWarpRemoteDestructionBatchContext& context, std::stop_token token);
    QCoro::Task<TessellariumWarpRemoteDestructionCleanupSafetyContext>
    makeSafetyContext(std::stop_token token);
    void publish(const std::string& title, const std::string& detail, TessellariumWarpPresentationStage stage,
                 bool finished = false);
    void setGateDetail(const std::string& detail, std::optional<std::string> customerDetail = std::nullopt);

    Needs needs_;
};

} // namespace tess
