#pragma once

#include "app/diagnostics/TessellariumDiagnosticsFormatting.h"
#include "app/presentation/BackupEngineWorkflowPresentation.h"

#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace tess {

// What the backup-engine card reads: the engine's and the daemon's published states and the engine's
// answers to whether each hand control may act now.
struct TessellariumBackupEngineCardInputs {
    std::size_t sourceFolderCount = 0;
    BackupEngineLiveState engine;
    bool pendingSnapshotExists = false;
    RenterdLiveState daemon;
    bool canStartCustomerScan = false;
    bool canSaveSourceConfiguration = false;
    std::optional<std::string> customerScanBlockingReason;
    bool canPublishPendingSnapshot = false;
    bool canRunBackgroundMaintenance = false;
    std::chrono::system_clock::time_point now;
};

// The card's figures and controls: six dials (Session, Folders, Queue, Uploaded, Deferred, Snapshot),
// the busy row's phase text, the five engine actions and the workflow the Flow panel draws.
struct TessellariumBackupEngineCardPresentation {
    enum Action { pauseResume, save, runScan, publish, compact, actionCount };

    std::vector<TessellariumDiagnosticsDial> dials;
    bool isBusy = false;
    std::string phaseText;
    std::vector<TessellariumDiagnosticsAction> actions;
    BackupEngineWorkflowPresentation workflow;

    static TessellariumBackupEngineCardPresentation make(const TessellariumBackupEngineCardInputs& in);
};

// The busy row's sentence, the first case that holds.
std::string backupEnginePhaseText(const BackupEngineLiveState& engine);

// What a failed hand-started scan, publication or compaction leaves in the activity log (source
// "Backup Engine"): a paused engine or a file changed during the scan is an action, not an error.
TessellariumDiagnosticsLogEntry manualScanFailureLogEntry(const std::exception_ptr& error);
TessellariumDiagnosticsLogEntry manualPublishFailureLogEntry(const std::exception_ptr& error);
TessellariumDiagnosticsLogEntry storageCompactionFailureLogEntry(const std::exception_ptr& error);

// ---- The Flow panel ----

// One progress block of a stage: its status text and the bar's value out of 1.
struct BackupEngineStageProgressBlock {
    std::string label;
    std::string statusText;
    double barValue = 0;
    bool operator==(const BackupEngineStageProgressBlock&) const = default;
};
BackupEngineStageProgressBlock
backupEngineStageProgressBlock(const BackupEngineWorkflowStagePresentation& stage, const std::string& label,
                               std::optional<double> fraction, const std::optional<std::string>& text);
// The stage's primary and secondary blocks, each present only with its label.
std::vector<BackupEngineStageProgressBlock>
backupEngineStageProgressBlocks(const BackupEngineWorkflowStagePresentation& stage);

struct BackupEngineSequenceFactRow {
    std::string label;
    std::string value;
    bool isPlaceholder = false;
    bool operator==(const BackupEngineSequenceFactRow&) const = default;
};
// Exactly seven rows: the first seven facts, then blank placeholders.
std::vector<BackupEngineSequenceFactRow>
backupEngineStageFactRows(const BackupEngineWorkflowStagePresentation& stage);

} // namespace tess
