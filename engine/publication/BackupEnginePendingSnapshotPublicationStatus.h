#pragma once

#include "engine/controller/BackupEnginePendingSnapshotPresentation.h"
#include "engine/journals/BackupEnginePendingSnapshotState.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "renterd/objects/RenterdDurableCommitRules.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tess {

// Whether a pending snapshot may be published now, and the sentences that say what it waits for.
struct BackupEngineLiveState;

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

// The status of a pending snapshot a scan pass has just saved, shown until the daemon's slab buffers
// have been read for it: never ready, with the saved fill fraction and the 24-hour fallback deadline.
BackupEnginePendingSnapshotPublicationStatus
interimPendingSnapshotPublicationStatus(const BackupEnginePendingSnapshotState& pending,
                                        std::uint64_t deltaBytes, std::int64_t deltaPayloadCount);

// "1 full slab", otherwise the number and " full slabs".
std::string fullSlabText(std::uint64_t count);
// Decimal byte counts in file style: "Zero KB", "1 byte", "999 bytes", "12 KB", "12.3 MB", "1.23 GB".
std::string formattedFileByteCount(std::uint64_t bytes);

// The figures shown for `pending` (none when it is null), read where the record lies: a large tree's
// pending snapshot is not copied to be shown.
BackupEnginePendingSnapshotPresentation
pendingSnapshotPresentation(const BackupEnginePendingSnapshotState* pending,
                            const std::optional<BackupEnginePendingSnapshotPublicationStatus>& status,
                            std::uint64_t deltaBytes, std::int64_t deltaPayloadCount);

// The stage record of a live state as it stands: its pending-snapshot figures and times with the flow's
// limits and counts.
BackupEngineLastPendingSnapshotStageRecord pendingSnapshotStageRecordOf(const BackupEngineLiveState& live);
// The stage record of a live state whose pending-snapshot figures were just shown for `pending`.
BackupEngineLastPendingSnapshotStageRecord
lastPendingSnapshotStageRecord(const BackupEngineLiveState& live,
                               const BackupEnginePendingSnapshotState& pending);

} // namespace tess
