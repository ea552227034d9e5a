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
    bool operator==(const BackupEnginePendingSnapshotPresentation&) const = default;
};

} // namespace tess
