#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tess {

enum class BackupEngineErrorCondition { none, enginePaused, other };

// The part of the engine's published state record that the engine core writes. The status models own
// the full record; its other fields join here as their subsystems land.
struct BackupEngineLiveState {
    using Date = std::chrono::system_clock::time_point;

    std::string activityDescription = "Add folders and save them to keep them across launches.";
    bool isEnginePaused = false;
    std::optional<std::string> lastErrorDescription;
    BackupEngineErrorCondition lastErrorCondition = BackupEngineErrorCondition::none;
    std::optional<Date> lastCompactionFinishedAt;
    std::optional<Date> nextScheduledBackupAt;
    bool isAutomaticBackupRetryPending = false;
    std::optional<Date> automaticBackupRetryAt;
    std::optional<std::string> automaticBackupRetryReason;
    std::string latestRecoveryAnchorStatus = "Not created";
    std::int64_t pendingRecoveryAnchorRetryCount = 0;
    std::string pendingRecoveryAnchorRetryStatus = "None";
    std::optional<Date> currentFlowSessionStartedAt;
    std::uint64_t currentFlowBatchUploadCapBytes = 0;
    std::uint64_t currentFlowBatchHardLimitBytes = 0;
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

    bool operator==(const BackupEngineLiveState&) const = default;
};

} // namespace tess
