#pragma once

#include "engine/journals/BackupEnginePendingSnapshotState.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "renterd/objects/RenterdDurableCommitRules.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tess {

// Whether a pending snapshot may be published now, and the sentences that say what it waits for.
struct BackupEnginePendingSnapshotPublicationStatus {
    bool isReadyToPublish = false;
    std::optional<BackupEngineSnapshotPublicationReason> publicationReason;
    std::optional<double> minimumSlabFillFraction;
    std::int64_t completedSlabBufferCount = 0;
    std::int64_t incompleteSlabBufferCount = 0;
    std::optional<std::int64_t> currentWorkingSlabTargetBytes;
    std::optional<std::chrono::system_clock::time_point> forcedPublicationDeadlineAt;
    std::string statusDescription;
    std::string projectedNextPublicationDescription;
    bool operator==(const BackupEnginePendingSnapshotPublicationStatus&) const = default;
};

// The daemon's slab size for the shard count, and how a delta divides into it.
struct BackupEngineDeltaSlabs {
    std::uint64_t slabBytes = 0;
    std::uint64_t fullSlabs = 0;
    std::uint64_t tailBytes = 0;
    double tailFraction = 0;
    bool operator==(const BackupEngineDeltaSlabs&) const = default;
};
BackupEngineDeltaSlabs measureDeltaSlabs(std::uint64_t deltaBytes, std::int64_t minimumRequiredUploadShardCount);

// The readiness rule: the 24-hour fallback, then (with the daemon's slab buffers known) a delta of
// metadata or deletions with nothing staged, then two full slabs; otherwise it waits.
BackupEnginePendingSnapshotPublicationStatus
makePendingSnapshotPublicationStatus(const BackupEnginePendingSnapshotState& pending,
                                     const std::optional<RenterdPackedSlabBufferSnapshot>& slabBuffers,
                                     std::uint64_t deltaBytes, std::int64_t deltaPayloadCount,
                                     std::int64_t minimumRequiredUploadShardCount,
                                     std::chrono::system_clock::time_point now);

// "1 full slab", otherwise the number and " full slabs".
std::string fullSlabText(std::uint64_t count);
// Decimal byte counts in file style: "Zero KB", "1 byte", "999 bytes", "12 KB", "12.3 MB", "1.23 GB".
std::string formattedFileByteCount(std::uint64_t bytes);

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

BackupEnginePendingSnapshotPresentation
pendingSnapshotPresentation(const std::optional<BackupEnginePendingSnapshotState>& pending,
                            const std::optional<BackupEnginePendingSnapshotPublicationStatus>& status,
                            std::uint64_t deltaBytes, std::int64_t deltaPayloadCount);

} // namespace tess
