#pragma once

#include "core/TessellariumOperationGate.h"
#include "engine/journals/BackupEnginePendingSnapshotState.h"
#include "engine/journals/BackupEngineRunJournalState.h"
#include "engine/model/BackupEngineSnapshotManifest.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tess {

// The result of one scan pass.
struct BackupEngineScanPassResult {
    BackupEngineScanPassResultType resultType = BackupEngineScanPassResultType::noChanges;
    std::optional<BackupEngineSnapshotSummary> publishedSnapshotSummary;
    bool operator==(const BackupEngineScanPassResult&) const = default;
};

class BackupEngineSourceScanCancellationToken;

// What one scan pass carries from step to step; its clean-up reads the reservation, the operation
// kind the gate began and whether a durable upload session was begun.
struct BackupEngineScanPassFrame {
    std::string trigger;
    bool ignoresEnginePause = false;
    TessellariumOperationReservation reservation;
    std::optional<TessellariumOperationKind> activeKind;
    std::chrono::system_clock::time_point scanStartedAt;
    std::int64_t totalShardCount = 20;
    bool didBeginDurableUploadSession = false;
    std::optional<BackupEnginePendingSnapshotState> startingPendingSnapshot;
    std::vector<std::string> manifestKeys;
    std::shared_ptr<BackupEngineSourceScanCancellationToken> cancellationToken;
    // The stop of the whole run: its caller's (a scheduled run's task, ended by a pause or the quit)
    // joined with the program's end. Seen where the run waits between its steps, never in the middle
    // of a package that is already going up.
    std::stop_token runStop;
    // Whether the engine's pause now holds this run: a run that the pause keeps from starting stops
    // at its next waiting point once the person pauses. Empty for a run that ignores the pause.
    std::function<bool()> isHeldByPause;
};

// What one Common Documents backup reports; carried unchanged to the caller of a run.
struct BackupEngineCommonDocumentsRunReport {
    std::int64_t protectedItemCount = 0;
    std::optional<std::chrono::system_clock::time_point> snapshotAt;
    bool operator==(const BackupEngineCommonDocumentsRunReport&) const = default;
};

// The result of the customer's "back up now" and of one scheduled run.
struct TessellariumCustomerBackupRunResult {
    bool wasStoppedByUser = false;
    bool isWaitingForZiz3Oreve = false;
    std::optional<BackupEngineScanPassResult> web3ScanResult;
    std::optional<BackupEngineCommonDocumentsRunReport> commonDocumentsBackupReport;
    bool operator==(const TessellariumCustomerBackupRunResult&) const = default;
};

} // namespace tess
