#pragma once

#include "engine/journals/BackupEngineRunJournalState.h"
#include "engine/model/BackupEngineSnapshotManifest.h"

#include <chrono>
#include <optional>
#include <string>

namespace tess {

// The result of one scan pass.
struct BackupEngineScanPassResult {
    BackupEngineScanPassResultType resultType = BackupEngineScanPassResultType::noChanges;
    std::optional<BackupEngineSnapshotSummary> publishedSnapshotSummary;
    bool operator==(const BackupEngineScanPassResult&) const = default;
};

// What one Common Documents backup reports; carried unchanged to the caller of a run.
struct TessellariumCommonDocumentsBackupReport {
    std::int64_t protectedItemCount = 0;
    std::optional<std::chrono::system_clock::time_point> snapshotAt;
    bool operator==(const TessellariumCommonDocumentsBackupReport&) const = default;
};

// The result of the customer's "back up now" and of one scheduled run.
struct TessellariumCustomerBackupRunResult {
    bool wasStoppedByUser = false;
    bool isWaitingForZiz3Oreve = false;
    std::optional<BackupEngineScanPassResult> web3ScanResult;
    std::optional<TessellariumCommonDocumentsBackupReport> commonDocumentsBackupReport;
    bool operator==(const TessellariumCustomerBackupRunResult&) const = default;
};

} // namespace tess
