#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tess {

// What the live state shows of the pending snapshot; the empty value when there is none.
struct BackupEnginePendingSnapshotPresentation {
    using Date = std::chrono::system_clock::time_point;
    bool pendingSnapshotExists = false;
    std::optional<Date> pendingSnapshotCapturedAt;
    std::optional<Date> pendingSnapshotFirstChangeAt;
    std::optional<Date> pendingSnapshotLastScanFinishedAt;
    std::uint64_t pendingSnapshotLogicalBytesUsed = 0;
    std::int64_t pendingSnapshotFileCount = 0;
    std::uint64_t pendingSnapshotDeltaBytesUsed = 0;
    std::int64_t pendingSnapshotDeltaPayloadCount = 0;
    std::optional<double> pendingSnapshotMinimumSlabFillFraction;
    std::int64_t pendingSnapshotCompletedSlabBufferCount = 0;
    std::int64_t pendingSnapshotIncompleteSlabBufferCount = 0;
    std::optional<std::int64_t> pendingSnapshotCurrentWorkingSlabTargetBytes;
    bool pendingSnapshotReadyToPublish = false;
    std::optional<std::string> pendingSnapshotPublishReason;
    std::optional<Date> pendingSnapshotForcedPublishDeadlineAt;
    std::optional<std::string> pendingSnapshotStatusDescription;
    std::optional<std::string> pendingSnapshotProjectedNextPublicationDescription;
    // Defined out of line: one compiled copy, not one in every unit that copies the record.
    BackupEnginePendingSnapshotPresentation();
    BackupEnginePendingSnapshotPresentation(const BackupEnginePendingSnapshotPresentation&);
    BackupEnginePendingSnapshotPresentation(BackupEnginePendingSnapshotPresentation&&) noexcept;
    BackupEnginePendingSnapshotPresentation& operator=(const BackupEnginePendingSnapshotPresentation&);
    BackupEnginePendingSnapshotPresentation& operator=(BackupEnginePendingSnapshotPresentation&&) noexcept;
    ~BackupEnginePendingSnapshotPresentation();

    bool operator==(const BackupEnginePendingSnapshotPresentation&) const;
};

// The figures of the last pending-snapshot stage that completed: the pending snapshot as last shown, with
// the flow's batch limits and counts at that moment. A flow session that starts forgets it.
struct BackupEngineLastPendingSnapshotStageRecord {
    using Date = std::chrono::system_clock::time_point;
    std::optional<Date> capturedAt;
    std::optional<Date> firstChangeAt;
    std::optional<Date> lastScanFinishedAt;
    std::int64_t fileCount = 0;
    std::uint64_t deltaBytesUsed = 0;
    std::int64_t deltaPayloadCount = 0;
    std::optional<double> minimumSlabFillFraction;
    std::int64_t completedSlabBufferCount = 0;
    std::int64_t incompleteSlabBufferCount = 0;
    std::optional<std::int64_t> currentWorkingSlabTargetBytes;
    bool readyToPublish = false;
    std::optional<std::string> publishReason;
    std::optional<Date> forcedPublishDeadlineAt;
    std::optional<std::string> statusDescription;
    std::uint64_t batchTargetBytes = 0;
    std::uint64_t batchHardLimitBytes = 0;
    std::int64_t plannedBatchCount = 0;
    std::int64_t queuedPayloadFileCount = 0;
    std::uint64_t queuedPayloadBytesUsed = 0;
    std::int64_t reusedPayloadFileCount = 0;
    std::uint64_t reusedPayloadBytesUsed = 0;
    std::int64_t processedBatchCount = 0;
    std::int64_t selectedPayloadFileCount = 0;
    std::int64_t selectedPayloadPartCount = 0;
    std::uint64_t selectedPayloadBytesUsed = 0;
    bool usesDirectFinalTransferMode = false;
    std::uint64_t deferredPayloadBytesUsed = 0;
    std::int64_t deferredPayloadFileCount = 0;
    std::int64_t remainingPayloadFileCount = 0;
    std::int64_t remainingPayloadPartCount = 0;
    std::uint64_t remainingPayloadBytesUsed = 0;
    std::int64_t flowUploadedPayloadFileCount = 0;
    std::int64_t flowUploadedPayloadPartCount = 0;
    std::uint64_t flowUploadedPayloadBytesUsed = 0;
    // Defined out of line: one compiled copy, not one in every unit that copies the record.
    BackupEngineLastPendingSnapshotStageRecord();
    BackupEngineLastPendingSnapshotStageRecord(const BackupEngineLastPendingSnapshotStageRecord&);
    BackupEngineLastPendingSnapshotStageRecord(BackupEngineLastPendingSnapshotStageRecord&&) noexcept;
    BackupEngineLastPendingSnapshotStageRecord& operator=(const BackupEngineLastPendingSnapshotStageRecord&);
    BackupEngineLastPendingSnapshotStageRecord&
    operator=(BackupEngineLastPendingSnapshotStageRecord&&) noexcept;
    ~BackupEngineLastPendingSnapshotStageRecord();

    bool operator==(const BackupEngineLastPendingSnapshotStageRecord&) const;
};

// The figures of the last batch publication to the hosts that completed: when it started and ended, why,
// which manifest it produced, what it uploaded and how much stayed local. A snapshot found published
// without a record of its stage (a launch, another installation) gets one with its own size and zero
// counts. Nothing presents it.
struct BackupEngineLastPublishToHostsStageRecord {
    using Date = std::chrono::system_clock::time_point;
    std::optional<Date> startedAt;
    std::optional<Date> finishedAt;
    std::optional<std::string> publishReason;
    std::optional<std::string> manifestKey;
    std::int64_t uploadedFileCount = 0;
    std::int64_t batchFileCount = 0;
    std::int64_t batchPartCount = 0;
    std::int64_t retryCount = 0;
    std::uint64_t batchBytesUsed = 0;
    std::uint64_t remainingLocalBatchBytesUsed = 0;
    std::uint64_t snapshotBytesUsed = 0;
    std::int64_t snapshotFileCount = 0;
    // Defined out of line: one compiled copy, not one in every unit that copies the record.
    BackupEngineLastPublishToHostsStageRecord();
    BackupEngineLastPublishToHostsStageRecord(const BackupEngineLastPublishToHostsStageRecord&);
    BackupEngineLastPublishToHostsStageRecord(BackupEngineLastPublishToHostsStageRecord&&) noexcept;
    BackupEngineLastPublishToHostsStageRecord& operator=(const BackupEngineLastPublishToHostsStageRecord&);
    BackupEngineLastPublishToHostsStageRecord&
    operator=(BackupEngineLastPublishToHostsStageRecord&&) noexcept;
    ~BackupEngineLastPublishToHostsStageRecord();

    bool operator==(const BackupEngineLastPublishToHostsStageRecord&) const;
};

} // namespace tess
