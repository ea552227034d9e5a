/*
 * Decides whether a captured but unpublished snapshot can be finalized yet, and puts that decision
 * into words and figures for display and records. The decision combines the age of the first
 * pending change, renterd's slab buffer report and the size of the unpublished delta. Its result
 * flows into a presentation, which the stage record then reads back out of the live state. The
 * functions keep no state between calls, and the current time comes in as an argument, so the same
 * inputs give the same answer.
 */
#include "engine/publication/BackupEnginePendingSnapshotPublicationStatus.h"

#include "core/TessellariumActivityLogEntry.h"
#include "engine/controller/BackupEngineLiveState.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tess {

namespace {

// One shard's share of a slab, 4 MiB. Multiplied by the shard count it gives the slab size, so 10
// shards make 41,943,040 bytes.
constexpr std::uint64_t kDeltaShardSlabBytes = 4194304;
// 2^42 shards of 2^22 bytes make 2^64, the first product that no longer fits in 64 unsigned bits.
// The two constants must change together.
constexpr std::int64_t kDeltaHugeShardCount = std::int64_t{1} << 42;
// Compared with a strict greater-than, so exactly 4096 bytes still counts as clear staging.
constexpr std::int64_t kStagedDataFloorBytes = 4096;
// 24 hours. The deadline text below spells the figure out, so a change here must be made there
// too.
constexpr auto kFallbackWindow = std::chrono::seconds(86400);

// Rounds first and trims afterwards: 1.50 becomes "1.5" and 2.00 becomes "2".
std::string trimmedDecimal(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string result = text;
    // Without the test for a point, a whole number would lose real zeros and "100" would become
    // "1". The point also stops the loop, so the text is never emptied.
    if (result.find('.') != std::string::npos) {
        while (result.back() == '0')
            result.pop_back();
        if (result.back() == '.')
            result.pop_back();
    }
    return result;
}

} // namespace

// Splits the delta into whole slabs and a remainder. With 10 shards, 100,000,000 bytes give 2 full
// slabs, a tail of 16,113,920 bytes and a tail fraction of about 0.384.
BackupEngineDeltaSlabs measureDeltaSlabs(std::uint64_t deltaBytes, std::int64_t shards)
{
    BackupEngineDeltaSlabs slabs;
    // Counts below 10, zero and negative ones included, are raised to 10 before the unsigned cast,
    // so the divisor is at least 40 MiB. The upper limit is tested before multiplying: at 2^42
    // shards the product would wrap to 0 and the division below would be by zero. Such counts use
    // the 10-shard size instead.
    slabs.slabBytes = shards < kDeltaHugeShardCount
                          ? static_cast<std::uint64_t>(std::max<std::int64_t>(shards, 10)) * kDeltaShardSlabBytes
                          : 10 * kDeltaShardSlabBytes;
    slabs.fullSlabs = deltaBytes / slabs.slabBytes;
    slabs.tailBytes = deltaBytes % slabs.slabBytes;
    slabs.tailFraction = static_cast<double>(slabs.tailBytes) / static_cast<double>(slabs.slabBytes);
    return slabs;
}

std::string fullSlabText(std::uint64_t count)
{
    return count == 1 ? "1 full slab" : std::to_string(count) + " full slabs";
}

// Uses decimal units, with more decimals as the unit grows: none for KB, one for MB, two from GB
// up. 1,500,000 bytes read "1.5 MB" and 2,345,678,900 read "2.35 GB".
std::string formattedFileByteCount(std::uint64_t bytes)
{
    if (bytes == 0)
        return "Zero KB";
    if (bytes == 1)
        return "1 byte";
    if (bytes < 1000)
        return std::to_string(bytes) + " bytes";
    const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1000.0;
    std::size_t unit = 0;
    // The step up happens at 999.5 rather than 1000 because rounding comes later: 999,500 bytes
    // would otherwise print as "1000 KB", and now print as "1 MB". The second condition keeps the
    // index inside the table; the largest 64-bit count is about 18.45 EB.
    while (value >= 999.5 && unit + 1 < std::size(units)) {
        value /= 1000.0;
        ++unit;
    }
    const int decimals = unit == 0 ? 0 : (unit == 1 ? 1 : 2);
    return trimmedDecimal(value, decimals) + " " + units[unit];
}

// The first matching case returns, so the order of the tests is the priority: deadline, absent
// report, nothing left to upload, two full slabs, and finally waiting. Readiness and a reason are
// set together, in three of these cases; the two waiting ones leave both alone.
BackupEnginePendingSnapshotPublicationStatus
makePendingSnapshotPublicationStatus(const BackupEnginePendingSnapshotState& pending,
                                     const std::optional<RenterdPackedSlabBufferSnapshot>& slabBuffers,
                                     std::uint64_t deltaBytes, std::int64_t deltaPayloadCount, std::int64_t shards,
                                     std::chrono::system_clock::time_point now)
{
    BackupEnginePendingSnapshotPublicationStatus status;
    // Counts from the first pending change; the capture and last scan times have no effect on it.
    const auto deadline = pending.firstPendingChangeAt + kFallbackWindow;
    status.forcedPublicationDeadlineAt = deadline;
    // Tolerates an absent report because the deadline case calls it before the report has been
    // checked. The figures then keep their initial values.
    const auto copySlabFigures = [&status, &slabBuffers] {
        if (!slabBuffers)
            return;
        status.minimumSlabFillFraction = slabBuffers->minimumIncompleteFillFraction;
        status.completedSlabBufferCount = slabBuffers->completeSlabBufferCount;
        status.incompleteSlabBufferCount = slabBuffers->incompleteSlabBufferCount;
        status.currentWorkingSlabTargetBytes = slabBuffers->minimumIncompleteMaxSize;
    };
    const auto deadlineText = formatActivityLogTimestamp(deadline);

    // Comes before the check for a report, so that a renterd which reports nothing cannot hold the
    // snapshot past the window. The exact moment of the deadline already counts as reached.
    if (now >= deadline) {
        copySlabFigures();
        status.isReadyToPublish = true;
        status.publicationReason = BackupEngineSnapshotPublicationReason::deadlineForced;
        status.statusDescription = "The 24-hour fallback window has been reached. Tessellarium is waiting for "
                                   "renterd to clear local staged data before finalizing.";
        status.projectedNextPublicationDescription = "Renterd fallback window reached.";
        return status;
    }
    // With no report, the fill fraction kept in the pending record is the one to show.
    if (!slabBuffers) {
        status.minimumSlabFillFraction = pending.minimumSlabFillFraction;
        status.statusDescription = "Waiting for renterd staged-upload status. Tessellarium will keep the pending "
                                   "snapshot open until renterd reports enough state to finalize.";
        status.projectedNextPublicationDescription =
            "If staged slab fill stays low, renterd's fallback deadline is " + deadlineText + ".";
        return status;
    }
    copySlabFigures();
    // Any one sign is enough, and the two sizes are not added up: 3000 buffered and 3000
    // unfinished bytes stay below the floor unless the flag is set.
    const bool holdsStagedData = slabBuffers->bufferedBytes > kStagedDataFloorBytes ||
                                 slabBuffers->totalUnfinishedObjectsSize > kStagedDataFloorBytes ||
                                 slabBuffers->hasBufferedSlabs;
    // Both parts are needed. Data still staged sends an empty delta on to the slab gate, and a
    // delta with payloads goes there even when staging is clear.
    if (deltaPayloadCount == 0 && !holdsStagedData) {
        status.isReadyToPublish = true;
        status.publicationReason = BackupEngineSnapshotPublicationReason::scanQueueDrained;
        status.statusDescription = "The pending snapshot only changes metadata or deletions, and renterd local "
                                   "staging is clear. Tessellarium can finalize it now.";
        status.projectedNextPublicationDescription = "Finalize now.";
        return status;
    }
    const auto slabs = measureDeltaSlabs(deltaBytes, shards);
    // Takes the larger count, so one slab's worth of delta with two complete buffers reported
    // gives 2. A negative report is raised to 0 before the cast, as -1 would turn into a huge
    // unsigned number and open the gate.
    const auto full = std::max<std::uint64_t>(
        slabs.fullSlabs, static_cast<std::uint64_t>(std::max<std::int64_t>(0, slabBuffers->completeSlabBufferCount)));
    // The waiting texts below name the same threshold through their own literal 2, which has to
    // follow this one.
    if (full >= 2) {
        std::string tail;
        const bool hasTail = slabs.tailBytes != 0 || slabBuffers->minimumIncompleteFillFraction.has_value();
        if (slabBuffers->incompleteSlabBufferCount >= 1 && hasTail) {
            // The fraction renterd reports wins over the one computed from the delta, which serves
            // only when the report has none.
            double fraction = slabBuffers->minimumIncompleteFillFraction.value_or(slabs.tailFraction);
            fraction = std::min(fraction, 1.0);
            // Written as a negation so that NaN, for which every comparison is false, also becomes
            // 0. A fraction of 0.384 is then shown as "38.4%".
            if (!(fraction > 0))
                fraction = 0;
            char text[32];
            std::snprintf(text, sizeof text, "%.1f%%", fraction * 100);
            tail = std::string(" including the ") + text + " tail";
        }
        status.isReadyToPublish = true;
        status.publicationReason = BackupEngineSnapshotPublicationReason::thresholdReached;
        status.statusDescription = "The accepted scan reached " + fullSlabText(full) +
                                   ". Tessellarium is clearing all staged data" + tail + " to hosts before finalizing.";
        status.projectedNextPublicationDescription = "Wait for renterd to clear all local staged data, then finalize.";
        return status;
    }
    // Ends at the bare number: both branches below begin with " payload(s)" and complete the
    // sentence.
    status.statusDescription = "The unpublished delta is " + formattedFileByteCount(deltaBytes) + " across " +
                               std::to_string(deltaPayloadCount);
    // The full count can only be 0 or 1 here. In the other branch the delta has payloads, since an
    // empty one with clear staging has returned above.
    if (holdsStagedData)
        status.statusDescription += " payload(s). Renterd currently has " + fullSlabText(full) +
                                    " staged locally, so the scan is still below the " + fullSlabText(2) +
                                    " upload gate.";
    else
        status.statusDescription += " payload(s). Tessellarium has fed renterd but is still waiting for renterd's "
                                    "staged-state snapshot to settle.";
    status.projectedNextPublicationDescription =
        "Wait for the " + fullSlabText(2) + " upload gate or fallback at " + deadlineText + ".";
    return status;
}

// Serves while the slab state is still being checked. It fills in the deadline without comparing
// it to a clock, and sets neither readiness nor a reason.
BackupEnginePendingSnapshotPublicationStatus
interimPendingSnapshotPublicationStatus(const BackupEnginePendingSnapshotState& pending,
                                        std::uint64_t deltaBytes, std::int64_t deltaPayloadCount)
{
    BackupEnginePendingSnapshotPublicationStatus status;
    status.minimumSlabFillFraction = pending.minimumSlabFillFraction;
    status.forcedPublicationDeadlineAt = pending.firstPendingChangeAt + kFallbackWindow;
    status.statusDescription = "The unpublished delta is " + formattedFileByteCount(deltaBytes) + " across " +
                               std::to_string(deltaPayloadCount) +
                               " payload(s). Tessellarium is evaluating renterd's slab state after the scan.";
    status.projectedNextPublicationDescription =
        "Tessellarium is checking renterd's current slab state before deciding whether this snapshot should "
        "publish now.";
    return status;
}

// A null record gives the default presentation, whatever the status holds. File count and logical
// bytes are summed from the record's entries, so a record whose entries are parked, as
// `stateWithoutEntries` may return, would show zero for both.
BackupEnginePendingSnapshotPresentation
pendingSnapshotPresentation(const BackupEnginePendingSnapshotState* pending,
                            const std::optional<BackupEnginePendingSnapshotPublicationStatus>& status,
                            std::uint64_t deltaBytes, std::int64_t deltaPayloadCount)
{
    BackupEnginePendingSnapshotPresentation shown;
    if (!pending)
        return shown;
    shown.pendingSnapshotExists = true;
    shown.pendingSnapshotCapturedAt = pending->capturedAt;
    shown.pendingSnapshotFirstChangeAt = pending->firstPendingChangeAt;
    shown.pendingSnapshotLastScanFinishedAt = pending->lastScanFinishedAt;
    for (const auto& entry : pending->entries) {
        if (entry.kind != BackupEngineSnapshotEntryKind::file)
            continue;
        // A negative size adds nothing instead of wrapping to a huge unsigned value; the file is
        // still counted.
        shown.pendingSnapshotLogicalBytesUsed += static_cast<std::uint64_t>(std::max<std::int64_t>(0, entry.size));
        ++shown.pendingSnapshotFileCount;
    }
    shown.pendingSnapshotDeltaBytesUsed = deltaBytes;
    shown.pendingSnapshotDeltaPayloadCount = deltaPayloadCount;
    shown.pendingSnapshotMinimumSlabFillFraction = pending->minimumSlabFillFraction;
    if (status) {
        // Replaces the record's fraction only when the status has one, so a status without it does
        // not blank the figure. The slab counts below are copied as they are, set or not.
        if (status->minimumSlabFillFraction)
            shown.pendingSnapshotMinimumSlabFillFraction = status->minimumSlabFillFraction;
        shown.pendingSnapshotCompletedSlabBufferCount = status->completedSlabBufferCount;
        shown.pendingSnapshotIncompleteSlabBufferCount = status->incompleteSlabBufferCount;
        shown.pendingSnapshotCurrentWorkingSlabTargetBytes = status->currentWorkingSlabTargetBytes;
        shown.pendingSnapshotReadyToPublish = status->isReadyToPublish;
        if (status->publicationReason)
            shown.pendingSnapshotPublishReason = std::string(rawValue(*status->publicationReason));
        shown.pendingSnapshotForcedPublishDeadlineAt = status->forcedPublicationDeadlineAt;
        shown.pendingSnapshotStatusDescription = status->statusDescription;
        shown.pendingSnapshotProjectedNextPublicationDescription = status->projectedNextPublicationDescription;
    }
    return shown;
}

// Built from the live state alone: what was last presented for the snapshot comes first, then the
// counters of the current flow and scan batch.
BackupEngineLastPendingSnapshotStageRecord pendingSnapshotStageRecordOf(const BackupEngineLiveState& live)
{
    const auto& shown = live.pendingSnapshot;
    BackupEngineLastPendingSnapshotStageRecord r;
    r.capturedAt = shown.pendingSnapshotCapturedAt;
    r.firstChangeAt = shown.pendingSnapshotFirstChangeAt;
    r.lastScanFinishedAt = shown.pendingSnapshotLastScanFinishedAt;
    r.fileCount = shown.pendingSnapshotFileCount;
    r.deltaBytesUsed = shown.pendingSnapshotDeltaBytesUsed;
    r.deltaPayloadCount = shown.pendingSnapshotDeltaPayloadCount;
    r.minimumSlabFillFraction = shown.pendingSnapshotMinimumSlabFillFraction;
    r.completedSlabBufferCount = shown.pendingSnapshotCompletedSlabBufferCount;
    r.incompleteSlabBufferCount = shown.pendingSnapshotIncompleteSlabBufferCount;
    r.currentWorkingSlabTargetBytes = shown.pendingSnapshotCurrentWorkingSlabTargetBytes;
    r.readyToPublish = shown.pendingSnapshotReadyToPublish;
    r.publishReason = shown.pendingSnapshotPublishReason;
    r.forcedPublishDeadlineAt = shown.pendingSnapshotForcedPublishDeadlineAt;
    r.statusDescription = shown.pendingSnapshotStatusDescription;
    r.batchTargetBytes = live.currentFlowBatchUploadCapBytes;
    r.batchHardLimitBytes = live.currentFlowBatchHardLimitBytes;
    r.plannedBatchCount = live.currentScanPlannedBatchCount;
    r.queuedPayloadFileCount = live.currentFlowQueuedPayloadFileCount;
    r.queuedPayloadBytesUsed = live.currentFlowQueuedPayloadBytesUsed;
    r.reusedPayloadFileCount = live.currentFlowReusedPayloadFileCount;
    r.reusedPayloadBytesUsed = live.currentFlowReusedPayloadBytesUsed;
    r.processedBatchCount = live.currentFlowProcessedBatchCount;
    r.selectedPayloadFileCount = live.currentScanBatchPayloadFileCount;
    r.selectedPayloadPartCount = live.currentScanBatchPayloadPartCount;
    r.selectedPayloadBytesUsed = live.currentScanBatchPayloadBytesUsed;
    r.usesDirectFinalTransferMode = live.currentScanBatchUsesDirectFinalTransferMode;
    r.deferredPayloadBytesUsed = live.currentFlowDeferredPayloadBytesUsed;
    r.deferredPayloadFileCount = live.currentFlowDeferredPayloadFileCount;
    r.remainingPayloadFileCount = live.currentFlowRemainingPayloadFileCount;
    r.remainingPayloadPartCount = live.currentFlowRemainingPayloadPartCount;
    r.remainingPayloadBytesUsed = live.currentFlowRemainingPayloadBytesUsed;
    r.flowUploadedPayloadFileCount = live.currentFlowUploadedPayloadFileCount;
    r.flowUploadedPayloadPartCount = live.currentFlowUploadedPayloadPartCount;
    r.flowUploadedPayloadBytesUsed = live.currentFlowUploadedPayloadBytesUsed;
    return r;
}

// The three times come from the record given here, while everything else, file count and delta
// included, remains what the live state shows. The times must be assigned after the copy, which
// would otherwise overwrite them.
BackupEngineLastPendingSnapshotStageRecord
lastPendingSnapshotStageRecord(const BackupEngineLiveState& live,
                               const BackupEnginePendingSnapshotState& pending)
{
    auto r = pendingSnapshotStageRecordOf(live);
    r.capturedAt = pending.capturedAt;
    r.firstChangeAt = pending.firstPendingChangeAt;
    r.lastScanFinishedAt = pending.lastScanFinishedAt;
    return r;
}

} // namespace tess
