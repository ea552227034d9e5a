#pragma once

#include "engine/controller/BackupEngineBrowserPresentation.h"
#include "engine/controller/BackupEnginePendingSnapshotPresentation.h"
#include "engine/controller/BackupEngineSelectedPaths.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tess {

enum class BackupEngineErrorCondition { none, enginePaused, other };
enum class BackupEngineScanOutcomeCondition { none, completedWithoutFilesystemChanges, other };
enum class BackupEngineFinalizePresentationStage { general, securingRemoteData, recoveryBundle, recoveryAnchor };
// The step of storage compaction shown; `recoveryCheckpoint` comes with the checkpoint's number of two.
enum class BackupEngineCompactionPresentationPhase {
    preparing,
    inspecting,
    downloading,
    uploading,
    candidateManifests,
    securing,
    verifying,
    recoveryCheckpoint,
    waitingInBackground,
    checkingProtectedRecords,
    resuming,
    confirmingSafeCleanup,
    checkingSafeCleanup,
    releasingOldStorage,
    finishingCleanup,
};

// The upload window and the hard limit of a flow's batches until its planning sets its own (160 MiB).
inline constexpr std::uint64_t kBackupEngineFlowBatchLimitBytes = 167'772'160;

// The share of the engine's published state record that the engine core writes. The status models own
// the full record; its other fields join here as their subsystems land.
struct BackupEngineLiveState {
    using Date = std::chrono::system_clock::time_point;

    std::string activityDescription = "Add folders and save them to keep them across launches.";
    bool isEnginePaused = false;
    // What a run, its scheduler and its upload flow show (engine/runs).
    bool isSavingConfiguration = false;
    bool isRunningBackup = false;
    bool isScanningSources = false;
    bool isStoppingSourceScan = false;
    bool isInQueuedPayloadBuildStep = false;
    bool isSelectingSourceBatch = false;
    bool isCompactingStorage = false;
    bool isPublishingPendingSnapshot = false;
    bool isEvaluatingPendingSnapshotPublication = false;
    std::optional<std::string> currentSourceScanPath;
    std::optional<Date> lastScanStartedAt;
    std::optional<Date> lastScanFinishedAt;
    std::optional<std::string> lastScanOutcomeDescription;
    BackupEngineScanOutcomeCondition lastScanOutcomeCondition = BackupEngineScanOutcomeCondition::none;
    std::optional<Date> lastBackupStartedAt;
    std::optional<Date> lastBackupFinishedAt;
    std::int64_t manifestCount = 0;
    std::optional<std::string> latestManifestKey;
    std::uint64_t latestManifestLogicalBytesUsed = 0;
    std::optional<Date> lastPublishedSnapshotCapturedAt;
    std::optional<std::string> lastPublishedSnapshotReason;
    std::int64_t queueDepth = 0;
    std::int64_t uploadedFileCount = 0;
    std::int64_t currentScanPlannedBatchCount = 0;
    std::int64_t currentScanDetectedPayloadFileCount = 0;
    std::uint64_t currentScanDetectedPayloadBytesUsed = 0;
    std::int64_t currentScanReusedPayloadFileCount = 0;
    std::uint64_t currentScanReusedPayloadBytesUsed = 0;
    double currentFinalizeProgressFraction = 0;
    std::string currentFinalizeProgressText = "Waiting";
    BackupEngineFinalizePresentationStage currentFinalizePresentationStage =
        BackupEngineFinalizePresentationStage::general;
    // The restore of snapshot items (engine/restore).
    bool isRestoring = false;
    std::optional<std::string> lastRestoreDescription;
    std::optional<Date> lastRestoreFinishedAt;
    // Where a restore was going when the program ended under it: what the browser tells the person
    // until the next restore starts.
    std::optional<std::string> stoppedRestoreDestination;
    std::int64_t currentRestoreProcessedEntryCount = 0;
    std::int64_t currentRestoreTotalEntryCount = 0;
    std::uint64_t currentRestoreProcessedBytes = 0;
    std::uint64_t currentRestoreTotalBytes = 0;
    double currentRestoreSpeedBytesPerSecond = 0;
    std::optional<double> currentRestoreProgressFraction;
    // The restore browser (engine/restore).
    bool isBackupBrowserLoadingSnapshots = false;
    bool isBackupBrowserDeletingSnapshot = false;
    bool isBackupBrowserLoadingTree = false;
    std::optional<std::string> backupBrowserSelectedManifestKey;
    std::optional<std::string> backupBrowserLoadedManifestKey;
    BackupEngineSelectedPaths backupBrowserSelectedPaths;
    std::optional<std::string> backupBrowserDestinationPath;
    std::optional<std::string> backupBrowserErrorDescription;
    std::optional<std::string> backupBrowserStatusDescription;
    BackupEngineBrowserStatusCondition backupBrowserStatusCondition = BackupEngineBrowserStatusCondition::none;
    BackupEngineBrowserPresentationState backupBrowserPresentationState;
    std::optional<std::string> lastErrorDescription;
    BackupEngineErrorCondition lastErrorCondition = BackupEngineErrorCondition::none;
    std::optional<Date> lastCompactionFinishedAt;
    // What the last finished storage optimization pass did, as the diagnostics window shows it.
    std::optional<std::string> lastCompactionSummaryDescription;
    std::int64_t lastCompactionRewrittenPayloadCount = 0;
    std::int64_t lastCompactionRewrittenBytes = 0;
    std::int64_t lastCompactionFailedPayloadCount = 0;
    std::optional<Date> nextScheduledBackupAt;
    bool isAutomaticBackupRetryPending = false;
    std::optional<Date> automaticBackupRetryAt;
    std::optional<std::string> automaticBackupRetryReason;
    std::string latestRecoveryAnchorStatus = "Not created";
    // The newest recovery bundle a checkpoint made or tried to make, and how its upload ended.
    std::int64_t latestRecoveryBundleGeneration = 0;
    std::optional<std::string> latestRecoveryBundleKey;
    std::string latestRecoveryBundleUploadStatus = "Not created";
    // The size of the daemon database copy sealed into that bundle; none without one.
    std::optional<std::int64_t> latestRecoveryBundleSQLiteBackupSize;
    // When the newest checkpoint became wholly confirmed; none while it is not.
    std::optional<Date> lastSuccessfulSeedRecoveryCheckpointAt;
    // What the retained recovery bundles protect, as the last cleanup preflight authenticated them.
    std::int64_t recoveryProtectedBackupObjectCount = 0;
    std::int64_t recoveryProtectedWarpObjectCount = 0;
    std::vector<std::int64_t> recoveryProtectedGenerations;
    std::string recoveryReferenceProtectionStatus = "Not checked";
    std::int64_t pendingRecoveryAnchorRetryCount = 0;
    std::string pendingRecoveryAnchorRetryStatus = "None";
    // The recovery bundles the bucket lists, those kept as recovery points, and what pruning or the
    // inventory last said of them.
    std::int64_t availableRecoveryBundleObjectCount = 0;
    std::int64_t retainedRecoveryBundleCount = 0;
    std::string recoveryBundlePruneStatus = "Idle";
    std::optional<Date> currentFlowSessionStartedAt;
    std::uint64_t currentFlowBatchUploadCapBytes = kBackupEngineFlowBatchLimitBytes;
    std::uint64_t currentFlowBatchHardLimitBytes = kBackupEngineFlowBatchLimitBytes;
    std::int64_t currentFlowQueuedPayloadFileCount = 0;
    std::int64_t currentFlowUploadedPayloadFileCount = 0;
    std::int64_t currentFlowUploadedPayloadPartCount = 0;
    std::uint64_t currentFlowQueuedPayloadBytesUsed = 0;
    std::uint64_t currentFlowUploadedPayloadBytesUsed = 0;
    std::int64_t currentFlowProcessedBatchCount = 0;
    std::int64_t currentFlowReusedPayloadFileCount = 0;
    std::uint64_t currentFlowReusedPayloadBytesUsed = 0;
    std::int64_t currentScanBatchPayloadFileCount = 0;
    std::int64_t currentScanBatchPayloadPartCount = 0;
    std::uint64_t currentScanBatchPayloadBytesUsed = 0;
    std::int64_t currentBatchUploadedPayloadFileCount = 0;
    std::int64_t currentBatchUploadedPayloadPartCount = 0;
    std::uint64_t currentBatchUploadedPayloadBytesUsed = 0;
    std::int64_t currentFlowDeferredPayloadFileCount = 0;
    std::uint64_t currentFlowDeferredPayloadBytesUsed = 0;
    std::int64_t currentFlowRemainingPayloadFileCount = 0;
    std::int64_t currentFlowRemainingPayloadPartCount = 0;
    std::uint64_t currentFlowRemainingPayloadBytesUsed = 0;
    bool currentScanBatchUsesDirectFinalTransferMode = false;
    std::optional<std::string> currentPublishToHostsReason;
    std::optional<std::string> currentFinalizeSnapshotReason;
    bool isPublishingCurrentBatchToHosts = false;
    bool isFinalizingSnapshot = false;
    std::optional<Date> currentRenterdNetworkWaitStartedAt;
    std::optional<Date> lastRenterdNetworkProgressAt;
    // The current payload transfer and the upload flow's speed.
    std::int64_t currentUploadBytesSent = 0;
    std::int64_t currentUploadTotalBytes = 0;
    double currentUploadSpeedBytesPerSecond = 0;
    std::optional<std::string> currentQueueItemPath;
    double currentFlowUploadSpeedBytesPerSecond = 0;
    std::optional<Date> currentFlowUploadSpeedUpdatedAt;
    std::int64_t retryCount = 0;
    std::int64_t currentFlowRetryCount = 0;
    // What the scan pass and the publication show of the pass and of the last published snapshot.
    std::int64_t currentSourceScanVisitedItemCount = 0;
    std::int64_t currentSourceScanVisitedFileCount = 0;
    std::int64_t currentSourceScanVisitedDirectoryCount = 0;
    std::optional<std::string> pendingSnapshotPublishReason;
    // The pending snapshot's figures and what its publication waits for, as last evaluated.
    BackupEnginePendingSnapshotPresentation pendingSnapshot;
    // Set by each evaluation of a pending snapshot from the figures above and the flow's; see the type.
    std::optional<BackupEngineLastPendingSnapshotStageRecord> lastCompletedPendingSnapshotStageRecord;
    std::optional<BackupEngineLastPublishToHostsStageRecord> lastCompletedPublishToHostsStageRecord;
    // Storage compaction's progress through one pass (reset before each), and its last result.
    std::int64_t currentCompactionCandidatePayloadCount = 0;
    std::int64_t currentCompactionSelectedPayloadCount = 0;
    std::int64_t currentCompactionProcessedPayloadCount = 0;
    std::int64_t currentCompactionRewrittenPayloadCount = 0;
    std::int64_t currentCompactionFailedPayloadCount = 0;
    std::int64_t currentCompactionSelectedBytes = 0;
    std::int64_t currentCompactionProcessedBytes = 0;
    std::optional<std::string> currentCompactionPayloadKey;
    std::int64_t currentCompactionPayloadBytes = 0;
    std::string currentCompactionPayloadPhase = "Preparing";
    BackupEngineCompactionPresentationPhase currentCompactionPresentationPhase =
        BackupEngineCompactionPresentationPhase::preparing;
    // With `recoveryCheckpoint`: which of the two checkpoints (1 or 2); 0 otherwise.
    std::int64_t currentCompactionRecoveryCheckpointNumber = 0;
    double currentCompactionPayloadPhaseFraction = 0;
    std::optional<double> currentCompactionOverallProgressFraction;

    // Defined out of line: one compiled copy, not one in every unit that copies the record.
    BackupEngineLiveState();
    BackupEngineLiveState(const BackupEngineLiveState&);
    BackupEngineLiveState(BackupEngineLiveState&&) noexcept;
    BackupEngineLiveState& operator=(const BackupEngineLiveState&);
    BackupEngineLiveState& operator=(BackupEngineLiveState&&) noexcept;
    ~BackupEngineLiveState();

    bool operator==(const BackupEngineLiveState&) const;
};

} // namespace tess
