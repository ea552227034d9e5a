/*
 * Turns the live state of the backup engine and the daemon into the scan, package and finalize
 * stages shown to the user. makeWorkflowPresentation first settles which step is current, then
 * reduces both states to one set of flow figures that the scan and package builders share, so
 * their queue and upload numbers agree. The functions in the workflow namespace answer narrower
 * questions, such as whether the flow has finished, and the stage builders rely on them too.
 * Results depend on the arguments alone, with the current time passed in where an age or speed is
 * needed. Conditions are tested in order of priority and the first match supplies the text, so
 * reordering branches changes what is shown.
 */
#include "app/presentation/BackupEngineWorkflowPresentation.h"

#include "engine/publication/BackupEnginePendingSnapshotPublicationStatus.h"
#include "renterd/RenterdText.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace tess {

namespace {

using WfClock = std::chrono::system_clock;
using WfStep = BackupEngineWorkflowStep;
using WfCondition = BackupEngineWorkflowStageCondition;
using WfTint = BackupEngineWorkflowTintRole;

// Held bytes up to and including this count as nothing held. The same limit decides whether a
// slab's missing rest is large enough to show a tail.
constexpr std::uint64_t kWorkflowHeldBytesThreshold = 4096;
constexpr const char* kWorkflowDot = " \u2022 ";

// Bytes the daemon has taken but still holds in packing buffers or unfinished objects. They are
// subtracted from what was uploaded to estimate what is secured.
std::uint64_t workflowHeldBytes(const RenterdLiveState& daemon)
{
    return daemon.backupBucketBufferedPackedBytesUsed + daemon.backupBucketUnfinishedObjectBytesUsed;
}

// Clamps before the cast, because a signed -1 turned unsigned would become 18446744073709551615
// and swamp any sum it joins.
std::uint64_t workflowNonNegative(std::int64_t value)
{
    return value > 0 ? static_cast<std::uint64_t>(value) : 0;
}

double workflowClampUnit(double value)
{
    // NaN compares false with both bounds, so clamp would hand it through unchanged.
    if (std::isnan(value))
        return 0;
    return std::clamp(value, 0.0, 1.0);
}

// The package the flow is working on: the scan's selected batch, else what was uploaded, else the queue.
struct PackageFigures {
    std::int64_t files = 0;
    std::int64_t parts = 0;
    std::uint64_t bytes = 0;
    // True when the figures describe a selected or uploaded batch, false when they stand for the
    // whole queue. It decides between file or part counts and a fill percentage, and whether the
    // package may count as processed.
    bool isBatch = false;
};

using StageRecord = BackupEngineLastPendingSnapshotStageRecord;

// A stage record is the current flow's when no flow session is recorded, or when it was made at or after
// the session's start (its capture, else its last scan, else its first change).
bool stageRecordBelongsToCurrentFlow(const StageRecord& record, const BackupEngineLiveState& e)
{
    if (!e.currentFlowSessionStartedAt)
        return true;
    // Only the first time that is set gets compared. A record captured before the session began is
    // refused even if its scan finished later.
    const auto reference = record.capturedAt           ? record.capturedAt
                           : record.lastScanFinishedAt ? record.lastScanFinishedAt
                                                       : record.firstChangeAt;
    // A record with none of the three times cannot be placed, so it is refused while a session is
    // recorded.
    return reference && *reference >= *e.currentFlowSessionStartedAt;
}

// The figures of the pending-snapshot stage in progress: the live ones while a pending snapshot exists,
// topped up from the last completed stage of the same flow; else that stage's own.
std::optional<StageRecord> currentStageRecord(const BackupEngineWorkflowInputs& in)
{
    const auto& e = in.engine;
    // Points into the caller's inputs rather than at a copy, and stays null when the last
    // completed stage belongs to an earlier flow.
    const StageRecord* previous =
        e.lastCompletedPendingSnapshotStageRecord &&
                stageRecordBelongsToCurrentFlow(*e.lastCompletedPendingSnapshotStageRecord, e)
            ? &*e.lastCompletedPendingSnapshotStageRecord
            : nullptr;
    // An empty result here sends the readers to the engine's live flow counters.
    if (!in.pendingSnapshotExists)
        return previous ? std::optional(*previous) : std::nullopt;
    StageRecord r = pendingSnapshotStageRecordOf(e);
    // An empty record stands in for a missing previous stage, so the merging below needs no null
    // tests. It has to outlive the reference taken on the next line.
    const StageRecord none;
    const StageRecord& p = previous ? *previous : none;
    // Taking the larger count keeps progress from stepping back when a live counter has restarted:
    // live 2 and previous 5 give 5.
    r.processedBatchCount = std::max(r.processedBatchCount, p.processedBatchCount);
    // The selection is replaced as a group, and only when the live batch shows no bytes, files or
    // parts. Filling single fields would pair the file count of one batch with the bytes of
    // another. Without a previous stage the group takes an empty record's defaults.
    if (!(e.currentScanBatchPayloadBytesUsed != 0 || e.currentScanBatchPayloadFileCount > 0 ||
          e.currentScanBatchPayloadPartCount > 0)) {
        r.selectedPayloadFileCount = p.selectedPayloadFileCount;
        r.selectedPayloadPartCount = p.selectedPayloadPartCount;
        r.selectedPayloadBytesUsed = p.selectedPayloadBytesUsed;
        r.usesDirectFinalTransferMode = p.usesDirectFinalTransferMode;
    }
    // Uploaded totals follow the same larger-of-two rule, field by field.
    r.flowUploadedPayloadFileCount = std::max(r.flowUploadedPayloadFileCount, p.flowUploadedPayloadFileCount);
    r.flowUploadedPayloadPartCount = std::max(r.flowUploadedPayloadPartCount, p.flowUploadedPayloadPartCount);
    r.flowUploadedPayloadBytesUsed = std::max(r.flowUploadedPayloadBytesUsed, p.flowUploadedPayloadBytesUsed);
    return r;
}

// The figures of the upload flow that several stages read.
struct FlowFigures {
    // Empty when neither a pending snapshot nor a completed stage of this flow exists.
    std::optional<StageRecord> stage;
    // The stage record's figures when there is one, else the live flow's.
    std::int64_t queuedFiles = 0;
    std::uint64_t queuedBytes = 0;
    std::int64_t remainingFiles = 0;
    std::uint64_t remainingBytes = 0;
    std::int64_t processedBatches = 0;
    std::int64_t selectedFiles = 0;
    // Zero means that no target is known, which the package stage words as "Waiting" or "Working"
    // instead of dividing by it.
    std::uint64_t batchTargetBytes = 0;
    PackageFigures package;
    // Processed means taken from the queue, not sent: a batch being uploaded already counts in
    // full here, and uploadedBytes tells how far it got.
    std::int64_t processedFiles = 0;
    std::uint64_t processedBytes = 0;
    bool isMultipart = false;
    // Capped at processedBytes, so the "x of y" texts cannot exceed their total.
    std::uint64_t uploadedBytes = 0;
    // The part of the upload the daemon still holds, or zero when that is within the held-bytes
    // threshold.
    std::uint64_t networkPendingBytes = 0;
    std::uint64_t securedBytes = 0;
    // Starts at 1 because it is used as a divisor; flowFigures replaces it with a positive size.
    std::uint64_t slabBytes = 1;
    std::uint64_t fullSlabs = 0;
    // Fill of the last, partly filled slab as a fraction. Empty when there is no such slab worth
    // showing.
    std::optional<double> tailFill;
    bool flowFinished = false;
};

// Later figures build on earlier ones: the package leads to the processed amount, that caps the
// uploaded bytes, those cap the pending bytes, and secured is what remains. Moving a block above
// one it reads from would make it work with zeros.
FlowFigures flowFigures(const BackupEngineWorkflowInputs& in)
{
    const auto& e = in.engine;
    FlowFigures f;
    f.flowFinished = workflow::hasFinishedCurrentFlow(e);
    f.stage = currentStageRecord(in);
    const StageRecord* r = f.stage ? &*f.stage : nullptr;
    // From here on one source is used per figure, the merged stage record when it exists and the
    // live flow otherwise.
    f.queuedFiles = r ? r->queuedPayloadFileCount : e.currentFlowQueuedPayloadFileCount;
    f.queuedBytes = r ? r->queuedPayloadBytesUsed : e.currentFlowQueuedPayloadBytesUsed;
    f.remainingFiles = r ? r->remainingPayloadFileCount : e.currentFlowRemainingPayloadFileCount;
    f.remainingBytes = r ? r->remainingPayloadBytesUsed : e.currentFlowRemainingPayloadBytesUsed;
    f.processedBatches = r ? r->processedBatchCount : e.currentFlowProcessedBatchCount;
    f.selectedFiles = r ? r->selectedPayloadFileCount : e.currentScanBatchPayloadFileCount;
    f.batchTargetBytes = r ? r->batchTargetBytes : e.currentFlowBatchUploadCapBytes;
    const PackageFigures selected =
        r ? PackageFigures{r->selectedPayloadFileCount, r->selectedPayloadPartCount,
                           r->selectedPayloadBytesUsed, true}
          : PackageFigures{e.currentScanBatchPayloadFileCount, e.currentScanBatchPayloadPartCount,
                           e.currentScanBatchPayloadBytesUsed, true};
    // Record and live counters can each be ahead of the other, so the larger one stands for what
    // the flow has uploaded.
    const std::int64_t uploadedParts =
        std::max(r ? r->flowUploadedPayloadPartCount : 0, e.currentFlowUploadedPayloadPartCount);
    const std::int64_t uploadedFiles =
        std::max(r ? r->flowUploadedPayloadFileCount : 0, e.currentFlowUploadedPayloadFileCount);
    // What the flow handed over: the stage's record keeps it through a scan that cleared the live figures.
    const std::uint64_t flowUploadedBytes = std::max<std::uint64_t>(r ? r->flowUploadedPayloadBytesUsed : 0,
                                                                    e.currentFlowUploadedPayloadBytesUsed);
    // One non-zero figure is enough, so a batch of a single empty file, with 1 file and 0 bytes,
    // still counts as selected.
    if (selected.bytes != 0 || selected.files >= 1 || selected.parts >= 1) {
        f.package = selected;
    } else {
        const PackageFigures uploaded{uploadedFiles, uploadedParts, flowUploadedBytes, true};
        const bool nothingUploaded = uploaded.files < 1 && uploaded.parts <= 0 && uploaded.bytes == 0;
        // The queue is described without a part count, and its false flag marks it as no batch.
        const PackageFigures queue{f.queuedFiles, 0, f.queuedBytes, false};
        // With no batch selected, a finished flow shows what it uploaded. An open flow does so
        // only while a pending snapshot exists or is being finalized; between packages it shows
        // the queue. If nothing was uploaded, the queue is used in each case.
        if (f.flowFinished)
            f.package = nothingUploaded ? queue : uploaded;
        else if (nothingUploaded || (!in.pendingSnapshotExists && !e.isFinalizingSnapshot))
            f.package = queue;
        else
            f.package = uploaded;
    }
    if (f.package.isBatch && (workflow::isPackagingQueuedPayloads(e) || e.currentUploadTotalBytes >= 1 ||
                              e.currentQueueItemPath)) {
        // While a batch is being packaged or uploaded it counts as wholly taken from the queue. A
        // 50 MB batch with 20 MB sent gives 50 processed here, and the 20 go into uploadedBytes
        // below.
        f.processedFiles = f.package.files;
        f.processedBytes = f.package.bytes;
    } else {
        // Otherwise progress is what has left the queue: 100 files queued and 60 remaining make
        // 40. The byte difference is guarded because an unsigned subtraction below zero would wrap
        // to a huge number.
        const std::int64_t doneFiles = f.queuedFiles - f.remainingFiles;
        const std::uint64_t doneBytes =
            f.queuedBytes > f.remainingBytes ? f.queuedBytes - f.remainingBytes : 0;
        if (doneFiles >= 1) {
            f.processedFiles = doneFiles;
            f.processedBytes = doneBytes;
        } else if (doneBytes > 0) {
            // Bytes have moved but no whole file has left the queue, as when a large file goes up
            // in parts. The batch's file count is then used, or 0 if the figures describe the
            // queue.
            f.processedFiles = f.package.isBatch ? f.package.files : 0;
            f.processedBytes = doneBytes;
        } else {
            // Nothing has left the queue by either measure, so the processed figures take over
            // those of the package itself.
            f.processedFiles = f.package.files;
            f.processedBytes = f.package.bytes;
        }
    }
    // More parts than files means that at least one file was split. The package, the remaining
    // queue and the uploaded total are each checked, since the split file may be in any of them.
    f.isMultipart = f.package.files < f.package.parts ||
                    (r ? r->remainingPayloadFileCount < r->remainingPayloadPartCount
                       : e.currentFlowRemainingPayloadFileCount < e.currentFlowRemainingPayloadPartCount) ||
                    (r ? r->flowUploadedPayloadFileCount < r->flowUploadedPayloadPartCount
                       : e.currentFlowUploadedPayloadFileCount < e.currentFlowUploadedPayloadPartCount);
    // Live progress is the finished payloads plus the bytes of the upload in hand. With 100 MB
    // processed, 30 in the record and 25 + 10 live, the result is 35. With nothing processed it
    // stays 0.
    if (f.processedBytes != 0)
        f.uploadedBytes =
            std::min(f.processedBytes, std::max<std::uint64_t>(r ? r->flowUploadedPayloadBytesUsed : 0,
                                                               workflowNonNegative(e.currentUploadBytesSent) +
                                                                   e.currentFlowUploadedPayloadBytesUsed));
    // Held bytes may exceed what this flow has sent, so they are capped by it: 60 held and 40
    // uploaded give 40 pending. Before any upload is counted, they matter only while a pending
    // snapshot exists.
    const std::uint64_t held = workflowHeldBytes(in.daemon);
    if (held > kWorkflowHeldBytesThreshold)
        f.networkPendingBytes = f.uploadedBytes != 0 ? std::min(held, f.uploadedBytes)
                                : in.pendingSnapshotExists ? held
                                                           : 0;
    if (f.processedBytes != 0) {
        if (f.flowFinished) {
            f.securedBytes = f.processedBytes;
        } else {
            // Only payloads the flow has handed over can be secured; the bytes of the upload in
            // hand are left out of this figure. With 100 processed, 80 handed over and 30 pending,
            // 50 are secured. The comparison keeps the unsigned subtraction from wrapping.
            const std::uint64_t u = flowUploadedBytes;
            const std::uint64_t d = std::min(f.processedBytes, u);
            f.securedBytes = u == 0 ? 0 : f.networkPendingBytes < d ? d - f.networkPendingBytes : 0;
        }
    }
    // The daemon's own slab figures when it reported them, else what its shard count makes of a slab.
    const auto& live = e.pendingSnapshot;
    // The record's target wins over the live one. The slab size below accepts only the record's
    // target, while the tail calculation can also use the live one.
    const std::optional<std::int64_t> workingTarget = r && r->currentWorkingSlabTargetBytes
                                                          ? r->currentWorkingSlabTargetBytes
                                                          : live.pendingSnapshotCurrentWorkingSlabTargetBytes;
    if (r && r->currentWorkingSlabTargetBytes && *r->currentWorkingSlabTargetBytes > 0) {
        f.slabBytes = static_cast<std::uint64_t>(*r->currentWorkingSlabTargetBytes);
    } else {
        // The largest count whose product with 4194304 still fits in 64 unsigned bits: (2^42 - 1)
        // * 2^22 is 2^64 - 2^22. Ten shards give 41943040 bytes, the same size used when the count
        // is beyond this limit. A count below 1 is read as 1, which keeps the slab size above
        // zero.
        constexpr std::int64_t kLargestShardCount = (std::int64_t{1} << 42) - 1;
        const std::int64_t shards = std::max<std::int64_t>(1, in.daemon.minimumRequiredUploadShardCount);
        f.slabBytes =
            shards > kLargestShardCount ? 41'943'040 : static_cast<std::uint64_t>(shards) * 4'194'304;
    }
    // The outer lower bound of 1 keeps the tail division below from dividing by zero.
    const std::uint64_t target = std::max<std::uint64_t>(
        workingTarget && *workingTarget > 0 ? static_cast<std::uint64_t>(*workingTarget) : f.slabBytes, 1);
    const std::int64_t completedBuffers =
        r ? r->completedSlabBufferCount : live.pendingSnapshotCompletedSlabBufferCount;
    // Takes the larger of what the pending bytes fill and the completed buffers reported. With
    // 100000000 bytes pending and slabs of 41943040, the bytes make 2 full slabs; 3 reported
    // buffers would raise that to 3.
    f.fullSlabs = std::max(f.networkPendingBytes / f.slabBytes, workflowNonNegative(completedBuffers));
    const std::int64_t incompleteBuffers =
        r ? r->incompleteSlabBufferCount : live.pendingSnapshotIncompleteSlabBufferCount;
    const std::optional<double> minimumFill =
        r ? r->minimumSlabFillFraction : live.pendingSnapshotMinimumSlabFillFraction;
    // In the same example 16113920 bytes are left over, a fill of about 0.38. A fill reported for
    // incomplete buffers is preferred to this estimate, and a rest that falls short of the target
    // by no more than the threshold is not shown as a tail.
    const std::uint64_t tail = f.networkPendingBytes % f.slabBytes;
    if (incompleteBuffers >= 1 && minimumFill)
        f.tailFill = *minimumFill;
    else if (tail != 0 && target - std::min(target, tail) > kWorkflowHeldBytesThreshold)
        f.tailFill = static_cast<double>(tail) / static_cast<double>(target);
    return f;
}

std::string fullChunksText(std::uint64_t count)
{
    // Zero would read "0 full chunks", so the callers test for at least one first.
    return std::to_string(count) + " full " + (count == 1 ? "chunk" : "chunks");
}

// Callers pass a rate above zero, so rounding before the unsigned cast never meets a negative
// number.
std::string workflowSpeedText(double bytesPerSecond)
{
    return workflow::megabyteGigabyteByteCount(static_cast<std::uint64_t>(std::llround(bytesPerSecond))) + "/s";
}

BackupEngineWorkflowStagePresentation scanStage(std::size_t folders, const BackupEngineWorkflowInputs& in,
                                                const FlowFigures& f, WfStep current)
{
    const auto& e = in.engine;
    BackupEngineWorkflowStagePresentation s;
    s.step = WfStep::scanSources;
    s.title = "Scan items";
    s.isCurrent = current == WfStep::scanSources;
    s.primaryProgressLabel = "Progress";
    // Each stage builder sets the error only when its stage is current, which keeps one error from
    // appearing on several stages.
    if (s.isCurrent)
        s.attentionText = e.lastErrorDescription;
    // Shown as the progress text in place of a fraction, because a running scan sets no known end
    // for its bar.
    const std::string checked = std::to_string(e.currentSourceScanVisitedItemCount) + " checked";
    // Sets the four descriptive fields together, so that no branch can leave one from another
    // state behind.
    const auto row = [&](std::string state, WfCondition condition, WfTint tint, std::string summary) {
        s.state = std::move(state);
        s.condition = condition;
        s.tintRole = tint;
        s.summary = std::move(summary);
    };
    // Looks at live counters only. It is combined below with the missing scan time and stage
    // record to recognise an engine that has no scan result to show yet.
    const bool nothingInFlow = e.currentFlowQueuedPayloadFileCount <= 0 && e.currentFlowProcessedBatchCount <= 0 &&
                               e.currentFlowUploadedPayloadPartCount <= 0;
    const std::int64_t queued = f.queuedFiles;
    const std::int64_t remaining = f.remainingFiles;
    // Missing folders outrank everything, and stopping comes before scanning because a scan that
    // is stopping may still carry a current path. The running rows need this stage to be current,
    // so a backup that has moved on to packaging shows the scan's result instead.
    if (folders == 0) {
        row("Needs Folders", WfCondition::setupNeeded, WfTint::secondary, "Add folders to start.");
    } else if (s.isCurrent && e.isRunningBackup && e.isStoppingSourceScan) {
        row("Stopping", WfCondition::active, WfTint::warning, "Stopping safely before any new upload starts.");
        s.primaryProgressText = checked;
    } else if (s.isCurrent && e.isRunningBackup && e.currentSourceScanPath) {
        row("Scanning", WfCondition::active, WfTint::info,
            "Checked " + std::to_string(e.currentSourceScanVisitedItemCount) + " item(s). Now scanning " +
                *e.currentSourceScanPath + ".");
        s.primaryProgressText = checked;
    } else if (s.isCurrent && e.isRunningBackup) {
        row("Scanning", WfCondition::active, WfTint::info, "Preparing protected items for a responsive, stoppable scan.");
        s.primaryProgressText = checked;
    } else if (!e.lastScanFinishedAt && !f.stage && nothingInFlow) {
        // A pause is worded here only while there is no earlier result; after a scan, its outcome
        // stays visible.
        if (e.isEnginePaused)
            row("Paused", WfCondition::paused, WfTint::warning, "Scanning is paused.");
        else
            row("Waiting", WfCondition::waiting, WfTint::secondary, "Waiting for next scan.");
    } else {
        // Both empty-queue rows are told apart by what was detected: 3 files found and none queued
        // is "Below Target", none found is "No Changes". With 12 queued, none remaining gives
        // "Scanned" and 5 remaining gives "Queued".
        if (queued < 1 && e.currentScanDetectedPayloadFileCount < 1)
            row("No Changes", WfCondition::completed, WfTint::secondary, "Last scan found nothing new.");
        else if (queued < 1)
            row("Below Target", WfCondition::completed, WfTint::secondary,
                "Scan found changes but dropped them below the upload threshold.");
        else if (remaining < 1)
            row("Scanned", WfCondition::completed, WfTint::secondary, "Scan finished and handed the queue to packaging.");
        else
            row("Queued", WfCondition::completed, WfTint::secondary, "Scan finished and left files in the queue.");
        // All four outcomes fill the bar, since it measures the scan and not the work left in the
        // queue.
        s.primaryProgressFraction = 1.0;
        s.primaryProgressText = "Done";
    }
    // Exact zeros get a fixed text; a batch of empty files still goes through the counting path
    // and keeps its number.
    const auto filesAndBytes = [](std::int64_t files, std::uint64_t bytes) {
        if (files == 0 && bytes == 0)
            return std::string("0 files \u2022 Zero KB");
        return workflow::countText(files, "file") + kWorkflowDot + renterdFileStyleByteCount(bytes);
    };
    s.facts.push_back({"New", filesAndBytes(e.currentScanDetectedPayloadFileCount, e.currentScanDetectedPayloadBytesUsed)});
    s.facts.push_back({"Reused", filesAndBytes(e.currentScanReusedPayloadFileCount, e.currentScanReusedPayloadBytesUsed)});
    // Once anything has been taken from the queue, the fact switches from the queued total to what
    // remains, so the number counts down. Before that, the whole queue is shown.
    const bool showsRemaining = f.selectedFiles >= 1 || f.processedBatches >= 1 || e.isSelectingSourceBatch ||
                                workflow::isPackagingQueuedPayloads(e) || e.isPublishingCurrentBatchToHosts ||
                                e.currentFlowRemainingPayloadFileCount >= 1 ||
                                e.currentFlowRemainingPayloadPartCount >= 1;
    s.facts.push_back({"Queue", showsRemaining
                                    ? workflow::filesPartsBytesText(remaining, 0, f.remainingBytes, "None")
                                    : workflow::filesPartsBytesText(queued, 0, f.queuedBytes, "None")});
    s.facts.push_back({"Items", workflow::countText(static_cast<std::int64_t>(folders), "folder")});
    return s;
}

// Names the one thing the staged package waits for, as a phrase the package stage lower-cases into
// its summary. The earliest unfinished step wins: the upload itself, then publishing, then
// finalizing, then room for more data.
std::string waitReason(const BackupEngineWorkflowInputs& in, const FlowFigures& f)
{
    const auto& e = in.engine;
    const bool somethingRemains = !(f.remainingFiles < 1 && f.remainingBytes == 0);
    if (f.flowFinished)
        return "Done";
    // Nothing processed, held, pending or queued: the flow has no input yet.
    if (f.processedBytes == 0 && f.networkPendingBytes == 0 && !in.pendingSnapshotExists && !somethingRemains)
        return "Files from scan";
    if (f.processedBytes != 0 && f.uploadedBytes < f.processedBytes)
        return "Current upload to Ziz3 Oreve";
    if (e.isPublishingCurrentBatchToHosts)
        return "Securing staged data in Ziz3 Oreve";
    if (e.isFinalizingSnapshot)
        return "Finalize snapshot";
    // Nothing is held here, so the wait is either for more input or, with the queue empty, for the
    // snapshot.
    if (f.networkPendingBytes == 0)
        return somethingRemains ? "Feed next package" : "Finalize snapshot";
    if (in.daemon.isAwaitingUploadFinalization)
        return "Ziz3 Oreve upload finishing";
    // With nothing left to feed, free room no longer matters and only the held data is waited for.
    if (!somethingRemains)
        return f.fullSlabs >= 1 ? "Ziz3 Oreve securing " + fullChunksText(f.fullSlabs)
                                : "Finishing the Ziz3 Oreve upload";
    // The next package needs room for a whole slab. With a window of 160, 100 held and slabs of
    // 40, 60 are free and feeding goes on; with 130 held only 30 are free, so the text asks for 10
    // more. An unknown window of 0 leaves no room.
    const std::uint64_t window = f.batchTargetBytes;
    const std::uint64_t free = window > f.networkPendingBytes ? window - f.networkPendingBytes : 0;
    if (f.slabBytes <= free)
        return "Feed next package";
    return "Free " + renterdFileStyleByteCount(f.slabBytes - free) + " in the upload window";
}

std::string workflowLowerCased(std::string text)
{
    // Changes the ASCII letters only and ignores the locale, so the bytes of multi-byte UTF-8
    // characters stay intact.
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

BackupEngineWorkflowStagePresentation packageStage(std::size_t folders, const BackupEngineWorkflowInputs& in,
                                                   const FlowFigures& f, WfStep current, WfClock::time_point now)
{
    const auto& e = in.engine;
    BackupEngineWorkflowStagePresentation s;
    s.step = WfStep::packageFiles;
    s.title = "Package files";
    s.isCurrent = current == WfStep::packageFiles;
    s.primaryProgressLabel = "Packaging";
    s.secondaryProgressLabel = "Cloud staging";
    if (s.isCurrent)
        s.attentionText = e.lastErrorDescription;
    // The rows of this stage set no tint, unlike those of the other two stages, so the tint
    // depends just on being current and having folders.
    s.tintRole = s.isCurrent && folders > 0 ? WfTint::info : WfTint::secondary;
    const bool packaging = workflow::isPackagingQueuedPayloads(e);
    const std::string waiting = "Current package is staged locally. Waiting for " + workflowLowerCased(waitReason(in, f)) + ".";
    // Set by the rows that report completion, so that the bar can still read "Done" when no batch
    // is left to measure.
    bool completionMark = false;
    const auto row = [&](std::string state, WfCondition condition, std::string summary, bool mark = false) {
        s.state = std::move(state);
        s.condition = condition;
        s.summary = std::move(summary);
        completionMark = mark;
    };
    // The tests that require the current stage come first and end in a catch-all for it, so
    // everything from the missing stage record on applies only when another step is current. While
    // publishing, the state turns from "Staged" to "Uploading" once some bytes are secured or the
    // snapshot is being finalized.
    const std::int64_t remainingFiles = f.remainingFiles;
    if (folders == 0)
        row("Waiting", WfCondition::setupNeeded, "Add folders to start.");
    else if (s.isCurrent && packaging)
        row("Packaging", WfCondition::active, "Send the current package to Ziz3 Oreve.");
    else if (s.isCurrent && e.isPublishingCurrentBatchToHosts)
        row(f.securedBytes > 0 || e.isFinalizingSnapshot ? "Uploading" : "Staged", WfCondition::active, waiting);
    else if (s.isCurrent && f.package.bytes != 0 && f.networkPendingBytes != 0 && f.securedBytes != 0)
        row("Uploading", WfCondition::active, "Ziz3 Oreve is securing the current package.");
    else if (s.isCurrent && f.package.bytes != 0)
        row("Staged", WfCondition::active, waiting);
    else if (s.isCurrent && in.pendingSnapshotExists)
        row("Staged", WfCondition::active, waiting);
    else if (s.isCurrent)
        row("Waiting", WfCondition::waiting, "Waiting for files from the scan queue.");
    else if (!f.stage && e.currentFlowProcessedBatchCount < 1 && e.currentFlowQueuedPayloadFileCount < 1)
        row("Waiting", WfCondition::waiting, "Waiting for files from the scan queue.");
    else if (f.package.bytes == 0 && remainingFiles < 1)
        row("Done", WfCondition::completed, "All packages from this scan are uploaded.", true);
    else if (f.package.bytes == 0)
        row("Ready", WfCondition::waiting, "Waiting to take the next package from the queue.");
    else if (f.flowFinished)
        row("Done", WfCondition::completed, "All packages from this scan are uploaded.", true);
    else if (e.isFinalizingSnapshot)
        row("Done", WfCondition::completed, "Current package is uploaded and final verification is running.", true);
    else
        row("Staged", WfCondition::waiting, "Current package is staged locally.");

    // The primary bar.
    if (folders == 0) {
    } else if (packaging && f.package.bytes != 0) {
        // Adds the batch's finished payloads to the bytes of the upload in hand: 50 MB done and 30
        // MB sent of a 200 MB package give 0.4. The branch condition keeps the divisor above zero,
        // and the cap holds a sum that runs past the package at 1.
        s.primaryProgressFraction =
            std::min(static_cast<double>(workflowNonNegative(e.currentUploadBytesSent) + e.currentBatchUploadedPayloadBytesUsed) /
                         static_cast<double>(f.package.bytes),
                     1.0);
        // The text follows what is known: the percentage of the upload in hand first, then a file
        // or part count for a batch, and for the queue how full it makes the batch target.
        if (f.package.files < 1 && f.package.parts < 1) {
            s.primaryProgressText = "Working";
        } else if (e.currentUploadTotalBytes >= 1) {
            s.primaryProgressText = workflow::uploadPercentText(e) + " (" +
                                    workflow::megabyteGigabyteByteCount(workflowNonNegative(e.currentUploadBytesSent)) +
                                    " of " +
                                    workflow::megabyteGigabyteByteCount(workflowNonNegative(e.currentUploadTotalBytes)) + ")";
        } else if (f.package.isBatch) {
            // Multipart batches count in parts, because one large file would otherwise stand at "0
            // of 1" until its end. Capping the done count avoids texts such as "7 of 6".
            const std::int64_t total = f.isMultipart ? std::max<std::int64_t>(f.package.parts, 1) : f.package.files;
            const std::int64_t done =
                f.isMultipart ? e.currentBatchUploadedPayloadPartCount : e.currentBatchUploadedPayloadFileCount;
            s.primaryProgressText = std::to_string(std::min(done, total)) + " of " + std::to_string(total) +
                                    (f.isMultipart ? " parts" : " files");
        } else {
            const std::uint64_t target = f.batchTargetBytes;
            s.primaryProgressText =
                target == 0 ? std::string("Working")
                            : std::to_string(std::llround(
                                  std::min(static_cast<double>(f.package.bytes) / static_cast<double>(target), 1.0) *
                                  100)) +
                                  "% full";
        }
    } else if (f.package.bytes != 0 && f.package.isBatch) {
        // Outside packaging, a batch is done unless the current stage still has more than the
        // threshold held in an open flow. That last case sets a text and no fraction, as the time
        // to secure the data is not measured by this bar.
        if (!s.isCurrent || f.networkPendingBytes <= kWorkflowHeldBytesThreshold || f.flowFinished) {
            s.primaryProgressFraction = 1.0;
            s.primaryProgressText = "Done";
        } else {
            s.primaryProgressText = "Securing";
        }
    } else if (completionMark) {
        s.primaryProgressFraction = 1.0;
        s.primaryProgressText = "Done";
    }

    // The secondary bar: cloud staging.
    if (f.flowFinished) {
        // A finished flow clears the staging bar whatever the daemon still holds.
        s.secondaryProgressFraction = 1.0;
        s.secondaryProgressText = "Clear";
    } else if (f.networkPendingBytes == 0 && f.processedBytes != 0) {
        // Nothing is held, but that alone does not mean the upload is over: the bar stays empty
        // until all processed bytes are sent.
        s.secondaryProgressFraction = f.uploadedBytes < f.processedBytes ? 0.0 : 1.0;
        s.secondaryProgressText = "Clear";
    } else if (const auto fill = f.tailFill ? f.tailFill
                                 : e.pendingSnapshot.pendingSnapshotMinimumSlabFillFraction
                                     ? e.pendingSnapshot.pendingSnapshotMinimumSlabFillFraction
                                 : f.stage ? f.stage->minimumSlabFillFraction
                                           : std::nullopt;
               !fill) {
        // No fill was found in the flow figures, the live snapshot or the stage record, so only
        // full slabs can be reported. Without one, the bar has a text but no fraction.
        if (f.fullSlabs < 1) {
            s.secondaryProgressText = "Waiting";
        } else {
            s.secondaryProgressFraction = 1.0;
            s.secondaryProgressText = fullChunksText(f.fullSlabs) + " local";
        }
    } else {
        // The bar follows the partly filled slab, while full ones appear in the text only, as in
        // "2 full chunks", then "38% tail", then what the slab is waiting for.
        s.secondaryProgressFraction = std::min(*fill, 1.0);
        std::string text = f.fullSlabs >= 1 ? fullChunksText(f.fullSlabs) + kWorkflowDot : std::string();
        text += workflow::percentText(fill) + " tail" + kWorkflowDot +
                (e.isPublishingCurrentBatchToHosts ? "securing in Ziz3 Oreve" : "waiting for more data");
        s.secondaryProgressText = text;
    }

    // The facts follow the data through the flow. With 100 processed, 80 handed over and 30 still
    // held, "To cloud" tells 80 of 100 and "Secured" 50 of 100; the gap is what "Local staged"
    // shows.
    s.facts.push_back({"Queue in", workflow::filesPartsBytesText(f.processedFiles, 0, f.processedBytes, "Waiting")});
    s.facts.push_back({"To cloud", f.processedBytes == 0 ? std::string("Waiting")
                                                         : renterdFileStyleByteCount(f.uploadedBytes) + " of " +
                                                               renterdFileStyleByteCount(f.processedBytes)});
    s.facts.push_back({"Secured", f.processedBytes == 0 ? std::string("Waiting")
                                                        : renterdFileStyleByteCount(f.securedBytes) + " of " +
                                                              renterdFileStyleByteCount(f.processedBytes) + " logical"});
    std::string staged;
    // Zero pending bytes have two meanings: "Clear" when something was processed and has moved on,
    // "Waiting" when nothing has arrived yet.
    if (f.flowFinished || (f.networkPendingBytes == 0 && f.processedBytes != 0)) {
        staged = "Clear";
    } else if (f.networkPendingBytes == 0 && f.processedBytes == 0) {
        staged = "Waiting";
    } else {
        staged = renterdFileStyleByteCount(f.networkPendingBytes);
        if (f.fullSlabs >= 1)
            staged += kWorkflowDot + fullChunksText(f.fullSlabs);
        if (f.tailFill)
            staged += kWorkflowDot + workflow::percentText(f.tailFill) + " tail";
    }
    s.facts.push_back({"Local staged", staged});
    std::string cloudWait;
    if (f.flowFinished) {
        cloudWait = "Done";
    } else if (f.networkPendingBytes == 0 && !e.isPublishingCurrentBatchToHosts &&
               !in.daemon.isAwaitingUploadFinalization) {
        cloudWait = "Idle";
    } else if (!e.currentRenterdNetworkWaitStartedAt) {
        // The cloud is busy, but no start time was recorded, so no duration can be given.
        cloudWait = "Waiting";
    } else {
        // The duration runs from the start of the wait, the verdict from the last progress. A wait
        // of 20 minutes with progress one minute ago reads "20m" and "clearing"; without progress
        // for 3 minutes it is "slow", for 15 minutes "stuck". With no progress recorded, both run
        // from the start.
        const double waited =
            std::chrono::duration<double>(now - *e.currentRenterdNetworkWaitStartedAt).count();
        const double sinceProgress = std::chrono::duration<double>(
                                         now - e.lastRenterdNetworkProgressAt.value_or(*e.currentRenterdNetworkWaitStartedAt))
                                         .count();
        cloudWait = workflow::durationText(waited) +
                    (sinceProgress >= 900 ? " \u2022 stuck" : sinceProgress >= 180 ? " \u2022 slow" : " \u2022 clearing");
    }
    s.facts.push_back({"Cloud wait", cloudWait});
    s.facts.push_back({"Window", f.batchTargetBytes == 0
                                     ? std::string("Waiting")
                                     : std::string("4 chunks") + kWorkflowDot +
                                           renterdFileStyleByteCount(f.batchTargetBytes)});
    // Every prefix ends in a separator because the multipart size is appended below.
    std::string mode;
    if (f.package.files == 0 && f.package.parts == 0 && f.processedFiles <= 0)
        mode = "Idle \u2022 ";
    else if (!f.package.isBatch)
        mode = "Filling \u2022 ";
    else if (f.isMultipart)
        mode = "Multipart \u2022 " + workflow::countText(std::max<std::int64_t>(f.package.parts, 1), "part") + kWorkflowDot;
    else
        mode = "Single \u2022 " + workflow::countText(std::max(f.processedFiles, f.package.files), "file") + kWorkflowDot;
    // The size is only printed here; the choice of "Multipart" above comes from comparing file and
    // part counts.
    s.facts.push_back({"Mode", mode + "multipart \u2265 " + renterdFileStyleByteCount(104'857'600)});
    return s;
}

BackupEngineWorkflowStagePresentation finalizeStage(const BackupEngineWorkflowInputs& in, WfStep current)
{
    const auto& e = in.engine;
    BackupEngineWorkflowStagePresentation s;
    s.step = WfStep::finalizeSnapshot;
    s.title = "Finalize snapshot";
    s.isCurrent = current == WfStep::finalizeSnapshot;
    s.primaryProgressLabel = "Progress";
    if (s.isCurrent)
        s.attentionText = e.lastErrorDescription;
    const bool unfinished = workflow::hasUnfinishedFlowWork(in);
    const auto row = [&](std::string state, WfCondition condition, WfTint tint, std::string summary) {
        s.state = std::move(state);
        s.condition = condition;
        s.tintRole = tint;
        s.summary = std::move(summary);
    };
    // Finalizing is tested before the pending snapshot, which may still exist at this point and
    // would otherwise show as waiting.
    if (e.isFinalizingSnapshot) {
        row("Finalizing", WfCondition::active, WfTint::info, "Verify uploads, save the backup, and apply the Backup level.");
        s.primaryProgressFraction = workflowClampUnit(e.currentFinalizeProgressFraction);
        s.primaryProgressText = e.currentFinalizeProgressText;
    } else if (unfinished && !in.pendingSnapshotExists) {
        // Work remains but no snapshot is pending, so more batches are still to come. The two rows
        // after this one have a pending snapshot and differ in whether files or parts still have
        // to be fed.
        row("Waiting", WfCondition::waiting, WfTint::secondary, "Waiting for every packaged batch from this scan.");
    } else if (in.pendingSnapshotExists &&
               (e.currentFlowRemainingPayloadFileCount > 0 || e.currentFlowRemainingPayloadPartCount > 0)) {
        row("Waiting", WfCondition::waiting, WfTint::secondary, "Waiting for package feeding to finish.");
    } else if (in.pendingSnapshotExists) {
        row("Waiting", WfCondition::waiting, WfTint::secondary, "Waiting for Ziz3 Oreve to finish the staged upload.");
    } else if (e.latestManifestKey) {
        // A manifest key without unfinished work is enough for "Finalized", so the stage also
        // shows completion when no flow is recorded.
        row("Finalized", WfCondition::completed, WfTint::success, "Snapshot manifest finalized.");
        s.primaryProgressFraction = 1.0;
        s.primaryProgressText = "Done";
    } else {
        row("None Yet", WfCondition::waiting, WfTint::secondary, "No durable snapshot.");
    }
    std::string manifest, captured, published;
    // During an open flow the facts describe the snapshot in the making, so an older manifest is
    // not taken for its result. Once the flow is finished, or when a manifest exists and no work
    // is open, they describe the last published snapshot.
    if ((unfinished || !e.latestManifestKey) && !workflow::hasFinishedCurrentFlow(e)) {
        manifest = e.isFinalizingSnapshot ? "Writing" : "Waiting";
        captured = in.pendingSnapshotExists && e.pendingSnapshot.pendingSnapshotCapturedAt
                       ? workflow::dateText(e.pendingSnapshot.pendingSnapshotCapturedAt)
                       : std::string("Waiting");
        published = e.isFinalizingSnapshot ? "Working" : "Waiting";
    } else {
        manifest = e.latestManifestKey.value_or("");
        captured = e.lastPublishedSnapshotCapturedAt ? workflow::dateText(e.lastPublishedSnapshotCapturedAt) : "n/a";
        published = e.lastBackupFinishedAt ? workflow::dateText(e.lastBackupFinishedAt) : "Not published yet.";
    }
    // "Status" repeats the state chosen above, so the facts have to be built after the row is set.
    s.facts = {{"Manifest", manifest},
               {"Snapshots", std::to_string(e.manifestCount)},
               {"Captured", captured},
               {"Published", published},
               {"Status", s.state}};
    return s;
}

} // namespace

namespace workflow {

// Needs a manifest in any case. A recorded session also needs a backup that ended at or after its
// start: for a session begun at 10:00, a finish at 09:30 belongs to an earlier flow and one at
// 10:20 completes it.
bool hasFinishedCurrentFlow(const BackupEngineLiveState& e)
{
    if (!e.latestManifestKey)
        return false;
    return !e.currentFlowSessionStartedAt ||
           (e.lastBackupFinishedAt && *e.lastBackupFinishedAt >= *e.currentFlowSessionStartedAt);
}

bool hasUnfinishedFlowWork(const BackupEngineWorkflowInputs& in)
{
    // Without a recorded session there is no flow to finish, so leftover counters or flags alone
    // do not count as unfinished work.
    const auto& e = in.engine;
    if (!e.currentFlowSessionStartedAt || hasFinishedCurrentFlow(e))
        return false;
    return e.isRunningBackup || e.isSelectingSourceBatch || e.isInQueuedPayloadBuildStep ||
           e.isPublishingCurrentBatchToHosts || e.isEvaluatingPendingSnapshotPublication || in.pendingSnapshotExists ||
           e.currentFlowRemainingPayloadFileCount > 0 || e.currentFlowRemainingPayloadPartCount > 0 ||
           e.currentFlowDeferredPayloadFileCount > 0;
}

bool isPackagingQueuedPayloads(const BackupEngineLiveState& e)
{
    // The build step counts by itself, even when no backup is marked as running.
    if (e.isInQueuedPayloadBuildStep)
        return true;
    // While the pending snapshot is being published or evaluated, an upload total or item path is
    // not taken as a sign of packaging.
    if (!e.isRunningBackup || e.isPublishingPendingSnapshot || e.isEvaluatingPendingSnapshotPublication)
        return false;
    return e.currentUploadTotalBytes > 0 || e.currentQueueItemPath.has_value();
}

bool hasActiveUploadFlow(const BackupEngineWorkflowInputs& in)
{
    const auto& e = in.engine;
    if (isPackagingQueuedPayloads(e) || e.isSelectingSourceBatch)
        return true;
    // Deferred payloads keep the flow active as well, even when the remaining counts are zero.
    if (e.isPublishingCurrentBatchToHosts || e.isEvaluatingPendingSnapshotPublication ||
        e.currentFlowRemainingPayloadFileCount > 0 || e.currentFlowRemainingPayloadPartCount > 0 ||
        e.currentFlowDeferredPayloadFileCount > 0)
        return true;
    if (in.pendingSnapshotExists && !e.isFinalizingSnapshot)
        return true;
    // In a recorded session, data still held by the daemon keeps an unfinished flow active after
    // the engine has run out of work of its own.
    if (e.currentFlowSessionStartedAt)
        return !hasFinishedCurrentFlow(e) && workflowHeldBytes(in.daemon) > kWorkflowHeldBytesThreshold;
    // Reached with a pending snapshot only during finalizing and without a session, since the
    // earlier test returned in the other cases.
    if (in.pendingSnapshotExists)
        return in.daemon.isAwaitingUploadFinalization && !e.isPublishingPendingSnapshot;
    return false;
}

// Decides which stage is current, from the most specific sign to the least. Finalizing outranks
// leftover upload signs; packaging needs an open flow or queued work; a running backup without
// these is still scanning.
BackupEngineWorkflowStep workflowStep(const BackupEngineWorkflowInputs& in, bool hasAnySourceFolder)
{
    const auto& e = in.engine;
    if (!hasAnySourceFolder)
        return WfStep::scanSources;
    if (e.isFinalizingSnapshot)
        return WfStep::finalizeSnapshot;
    if ((e.currentFlowSessionStartedAt && !hasFinishedCurrentFlow(e) && in.pendingSnapshotExists) ||
        hasActiveUploadFlow(in) ||
        (e.isRunningBackup && (e.currentFlowQueuedPayloadFileCount > 0 || e.currentFlowProcessedBatchCount > 0 ||
                               e.currentFlowUploadedPayloadPartCount > 0)))
        return WfStep::packageFiles;
    // Without a manifest the scan stage is current even when idle, as no snapshot exists to show.
    if (e.isRunningBackup || !e.latestManifestKey)
        return WfStep::scanSources;
    // An idle engine with a manifest rests on the finalize stage, which then reports the finished
    // snapshot.
    return WfStep::finalizeSnapshot;
}

std::string workflowBadge(const BackupEngineWorkflowInputs& in, std::size_t sourceFolderCount)
{
    const auto& e = in.engine;
    // A restore replaces the badge whatever the backup flow is doing.
    if (e.isRestoring)
        return "Load";
    switch (workflowStep(in, sourceFolderCount > 0)) {
    case WfStep::packageFiles:
        return "Pack";
    case WfStep::finalizeSnapshot:
        if (e.isFinalizingSnapshot)
            return "Final";
        // The finalize step is also where an idle engine rests, so this tells a snapshot still
        // waiting from one that is complete.
        return in.pendingSnapshotExists || e.isEvaluatingPendingSnapshotPublication ? "Wait" : "Done";
    case WfStep::scanSources:
        break;
    }
    // The scan step continues here. Missing folders come before a pause, because resuming would
    // have nothing to scan.
    if (sourceFolderCount == 0)
        return "Setup";
    if (e.isEnginePaused)
        return "Hold";
    return e.isRunningBackup ? "Scan" : "Ready";
}

std::optional<BackupEngineWorkflowProgress> packageProgress(const BackupEngineLiveState& e)
{
    double all = 0;
    double done = 0;
    // Measures against the whole queue when its size is known, otherwise against the single upload
    // in hand. With neither there is no result, which also keeps the division below from meeting
    // zero.
    if (e.currentFlowQueuedPayloadBytesUsed != 0) {
        all = static_cast<double>(e.currentFlowQueuedPayloadBytesUsed);
        done = std::min(all, static_cast<double>(workflowNonNegative(e.currentUploadBytesSent) +
                                                 e.currentFlowUploadedPayloadBytesUsed));
    } else {
        if (e.currentUploadTotalBytes <= 0)
            return std::nullopt;
        all = static_cast<double>(e.currentUploadTotalBytes);
        done = std::min(all, static_cast<double>(workflowNonNegative(e.currentUploadBytesSent)));
    }
    double fraction = workflowClampUnit(done / all);
    // Bytes alone stand still while many small files go up beside one large one: each small file and
    // each package costs its own round trips and pauses, so a folder of two thousand letters took most
    // of a backup's time for a fortieth of its bytes. Half the share is the files sent, half the bytes.
    const std::int64_t files = e.currentFlowQueuedPayloadFileCount;
    // With 10% of the bytes and 90% of 1000 files sent, the result is (0.1 + 0.9) / 2 = 0.5. A
    // single file has no useful file share, as it would hold the bar at half until the end.
    if (e.currentFlowQueuedPayloadBytesUsed != 0 && files > 1) {
        const double sentFiles = std::clamp(static_cast<double>(e.currentFlowUploadedPayloadFileCount) /
                                                static_cast<double>(files),
                                            0.0, 1.0);
        fraction = workflowClampUnit((fraction + sentFiles) / 2);
    }
    return BackupEngineWorkflowProgress{fraction, percentText(fraction)};
}

std::optional<BackupEngineWorkflowProgress> networkCommitProgress(const BackupEngineWorkflowInputs& in)
{
    const auto& e = in.engine;
    const std::uint64_t sent = workflowNonNegative(e.currentUploadBytesSent) + e.currentFlowUploadedPayloadBytesUsed;
    const std::uint64_t queued = e.currentFlowQueuedPayloadBytesUsed;
    // At least one of the two is above zero past this test, so it can serve as the divisor.
    const std::uint64_t most = std::max(sent, queued);
    if (most == 0)
        return std::nullopt;
    double fraction = 0;
    // Stays at 0 until everything queued has been sent, then grows as the daemon lets go of held
    // bytes. With 100 queued, 90 sent gives 0; 100 sent with 25 held gives 0.75.
    if (sent >= queued) {
        const std::uint64_t held = workflowHeldBytes(in.daemon);
        const std::uint64_t committed = sent > held ? sent - held : 0;
        fraction = std::min(static_cast<double>(committed) / static_cast<double>(most), 1.0);
    }
    return BackupEngineWorkflowProgress{fraction, percentText(fraction)};
}

std::optional<double> compactionProgressFraction(const BackupEngineLiveState& e)
{
    // No value means that no compaction is running, while 0.0 means one that has not got anywhere
    // yet.
    if (!e.isCompactingStorage)
        return std::nullopt;
    if (e.currentCompactionOverallProgressFraction)
        return workflowClampUnit(*e.currentCompactionOverallProgressFraction);
    const std::int64_t selected = e.currentCompactionSelectedPayloadCount;
    const std::int64_t processed = e.currentCompactionProcessedPayloadCount;
    // Nothing selected yet: the bar starts at zero and the division below is avoided.
    if (selected < 1)
        return 0.0;
    if (processed >= selected)
        return 1.0;
    // The payload in hand never counts as finished: it is done only when the processed count moves.
    const double phase = std::isnan(e.currentCompactionPayloadPhaseFraction)
                             ? 0
                             : std::clamp(e.currentCompactionPayloadPhaseFraction, 0.0, 0.99);
    // With 4 selected, 1 processed and the next half done, the result is (0.5 + 1) / 4 = 0.375.
    // With 3 processed and a phase of 1.0, the cap gives 3.99 / 4, so the bar does not reach its
    // end early.
    return std::min((phase + static_cast<double>(std::max<std::int64_t>(processed, 0))) /
                        static_cast<double>(selected),
                    1.0);
}

std::optional<std::string> recentFlowSpeedText(const BackupEngineLiveState& e, WfClock::time_point now)
{
    // A measured speed is trusted for 8 seconds after its update; a stalled flow then stops
    // showing its old rate.
    if (e.currentFlowUploadSpeedBytesPerSecond > 0 && e.currentFlowUploadSpeedUpdatedAt &&
        now - *e.currentFlowUploadSpeedUpdatedAt <= std::chrono::seconds(8))
        return workflowSpeedText(e.currentFlowUploadSpeedBytesPerSecond);
    return std::nullopt;
}

std::optional<std::string> localTransferSpeedText(const BackupEngineLiveState& e, WfClock::time_point now)
{
    // Tries the freshest figure first: the upload in hand, then the recent flow speed, then the
    // session's average.
    if (e.currentUploadSpeedBytesPerSecond > 0)
        return workflowSpeedText(e.currentUploadSpeedBytesPerSecond);
    if (auto recent = recentFlowSpeedText(e, now))
        return recent;
    // An average makes sense only while work goes on. When idle it would sink slowly as the
    // session's age grows.
    if (!(e.isRunningBackup || e.isInQueuedPayloadBuildStep || e.isPublishingCurrentBatchToHosts ||
          e.isPublishingPendingSnapshot))
        return std::nullopt;
    const std::uint64_t bytes = workflowNonNegative(e.currentUploadBytesSent) + e.currentFlowUploadedPayloadBytesUsed;
    if (!e.currentFlowSessionStartedAt || bytes == 0)
        return std::nullopt;
    // Counting at least one second keeps a fresh session from showing an inflated rate: 30 MB
    // after 0.2 seconds gives 30 MB/s, not 150. It also covers a clock that was set back.
    const double seconds =
        std::max(std::chrono::duration<double>(now - *e.currentFlowSessionStartedAt).count(), 1.0);
    return workflowSpeedText(static_cast<double>(bytes) / seconds);
}

std::string uploadPercentText(const BackupEngineLiveState& e)
{
    const std::int64_t total = e.currentUploadTotalBytes;
    if (total < 1)
        return "0%";
    // Sent bytes are held between 0 and the total, so the percentage stays in range. Rounding can
    // show "100%" just before the end, as with 999 of 1000.
    const double sent = static_cast<double>(std::min<std::int64_t>(std::max<std::int64_t>(e.currentUploadBytesSent, 0), total));
    return std::to_string(std::llround(sent / static_cast<double>(total) * 100)) + "%";
}

std::string percentText(std::optional<double> fraction)
{
    if (!fraction)
        return "n/a";
    // Tested before rounding, so that infinite or very large values do not reach llround, whose
    // result would not fit. NaN fails this comparison and is turned into 0 on the next line.
    if (*fraction > 1)
        return "100%";
    const double value = std::isnan(*fraction) ? 0 : std::max(*fraction, 0.0);
    return std::to_string(std::llround(value * 100)) + "%";
}

std::string durationText(double seconds)
{
    // Negative and NaN durations become 0, as when a recorded start lies after the current time.
    const std::int64_t s = std::max<std::int64_t>(0, std::llround(std::isnan(seconds) ? 0 : seconds));
    // Shows at most two units and drops the rest: 90061 seconds give "1d 1h" and 125 give "2m".
    // The remainder and division run from left to right, so the second unit is what is left of the
    // first.
    if (s >= 86'400)
        return std::to_string(s / 86'400) + "d " + std::to_string(s % 86'400 / 3'600) + "h";
    if (s >= 3'600)
        return std::to_string(s / 3'600) + "h " + std::to_string(s % 3'600 / 60) + "m";
    if (s >= 60)
        return std::to_string(s / 60) + "m";
    return std::to_string(s) + "s";
}

std::string countText(std::int64_t count, const std::string& noun)
{
    // Fits only nouns that form their plural with an "s"; zero takes the plural too, as in "0
    // files".
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string filesPartsBytesText(std::int64_t files, std::int64_t parts, std::uint64_t bytes,
                                const std::string& emptyText)
{
    // The caller's text replaces the figures only when all three are empty.
    if (bytes == 0 && files <= 0 && parts <= 0)
        return emptyText;
    // Bytes without a file or part count are shown alone instead of beside "0 parts".
    if (files == 0 && parts < 1)
        return renterdFileStyleByteCount(bytes);
    std::string text = files != 0 ? countText(files, "file") : countText(parts, "part");
    // Parts are added only when they say something new: 3 files in 7 parts show both, 3 files in 3
    // parts show only the files.
    if (files != 0 && parts >= 1 && parts != files)
        text += kWorkflowDot + countText(parts, "part");
    return text + kWorkflowDot + renterdFileStyleByteCount(bytes);
}

std::string megabyteGigabyteByteCount(std::uint64_t bytes)
{
    if (bytes == 0)
        return "Zero KB";
    // Decimal units, so one megabyte is 1000000 bytes.
    const double megabytes = static_cast<double>(bytes) / 1e6;
    char text[32];
    // Switches slightly below 1000 so that rounding cannot produce "1000 MB": 999500000 bytes
    // become "1 GB".
    if (megabytes >= 999.5) {
        std::snprintf(text, sizeof text, "%.2f", megabytes / 1000);
    } else {
        std::snprintf(text, sizeof text, "%.1f", megabytes);
    }
    std::string number = text;
    // The formatted text contains a decimal point, where this loop stops at the latest. "250.0"
    // becomes "250." and then "250"; without the point the zero of 250 itself would be removed
    // too.
    while (number.back() == '0')
        number.pop_back();
    if (number.back() == '.')
        number.pop_back();
    return number + (megabytes >= 999.5 ? " GB" : " MB");
}

std::string dateText(std::optional<WfClock::time_point> date)
{
    // A missing date gives an empty string, so callers that want other wording test for it first.
    if (!date)
        return {};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t seconds = WfClock::to_time_t(*date);
    std::tm local{};
    // Uses the machine's time zone and writes to the local struct, not to the static buffer that
    // localtime shares between threads.
    localtime_r(&seconds, &local);
    char text[32];
    // Gives texts such as "Mar 5, 09:07", with English month names whatever the locale and without
    // the year.
    std::snprintf(text, sizeof text, "%s %d, %02d:%02d", kMonths[local.tm_mon], local.tm_mday, local.tm_hour,
                  local.tm_min);
    return text;
}

} // namespace workflow

BackupEngineWorkflowPresentation makeWorkflowPresentation(std::size_t sourceFolderCount,
                                                          const BackupEngineWorkflowInputs& in,
                                                          WfClock::time_point now)
{
    // Settled before any stage is built, because each builder compares its own step with this one
    // to choose its wording.
    const WfStep current = workflow::workflowStep(in, sourceFolderCount > 0);
    const FlowFigures figures = flowFigures(in);
    BackupEngineWorkflowPresentation p;
    p.stages = {scanStage(sourceFolderCount, in, figures, current),
                packageStage(sourceFolderCount, in, figures, current, now), finalizeStage(in, current)};
    // The first stage is the fallback if none is marked current. The pointer refers into p.stages,
    // which must stay unchanged until the fields below are copied.
    const auto* stage = &p.stages.front();
    for (const auto& candidate : p.stages)
        if (candidate.isCurrent) {
            stage = &candidate;
            break;
        }
    // These repeat the current stage's fields at the top level, so a reader can show one summary
    // without searching the stages.
    p.currentStep = stage->step;
    p.currentStageCondition = stage->condition;
    p.currentStageTitle = stage->title;
    p.currentStageState = stage->state;
    p.currentStageSummary = stage->summary;
    p.currentStageTintRole = stage->tintRole;
    return p;
}

std::optional<std::chrono::system_clock::time_point> latestProtectionConfirmation(const BackupEngineLiveState& engine)
{
    std::optional<std::chrono::system_clock::time_point> latest = engine.lastBackupFinishedAt;
    // A scan that found no changes confirms the existing backup as well as a new one would: a
    // backup at 08:00 and such a scan at 12:00 give 12:00. Scans with any other outcome leave the
    // time of the last backup in place, and with neither the result is empty.
    if (engine.lastScanOutcomeCondition == BackupEngineScanOutcomeCondition::completedWithoutFilesystemChanges &&
        engine.lastScanFinishedAt && (!latest || *engine.lastScanFinishedAt > *latest))
        latest = engine.lastScanFinishedAt;
    return latest;
}

} // namespace tess
