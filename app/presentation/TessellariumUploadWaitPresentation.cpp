#include "app/presentation/TessellariumUploadWaitPresentation.h"

#include "app/presentation/BackupEngineWorkflowPresentation.h"
#include "engine/runs/BackupEngineUploadGate.h"
#include "renterd/RenterdText.h"

namespace tess {

std::optional<TessellariumUploadWaitPresentation>
makeUploadWaitPresentation(const TessellariumUploadWaitInputs& in)
{
    const auto& e = in.engine;
    // A run that is under way, or a snapshot still being published, says for itself what it does.
    if (e.isRunningBackup || in.pendingSnapshotExists || e.isInQueuedPayloadBuildStep ||
        e.isSelectingSourceBatch || e.isPublishingPendingSnapshot || e.isPublishingCurrentBatchToHosts ||
        e.isFinalizingSnapshot)
        return std::nullopt;
    if (e.lastScanOutcomeCondition != BackupEngineScanOutcomeCondition::other)
        return std::nullopt;
    const auto workflow =
        makeWorkflowPresentation(in.sourceFolderCount, {e, in.pendingSnapshotExists, in.daemon}, in.now);
    const auto& scan = workflow.stages.front();
    if (scan.step != BackupEngineWorkflowStep::scanSources || scan.state != "Below Target")
        return std::nullopt;
    TessellariumUploadWaitPresentation p;
    p.state = scan.state;
    p.summary = scan.summary;
    p.files = e.currentScanDetectedPayloadFileCount;
    p.bytes = e.currentScanDetectedPayloadBytesUsed;
    const auto gate = evaluateBackupEngineUploadGate(p.bytes, in.firstDroppedSmallChangeObservedAt,
                                                     in.daemon.minimumRequiredUploadShardCount, in.now);
    p.thresholdBytes = gate.thresholdBytes;
    p.uploadsBy = gate.forcedDeadline;
    const std::string bytes = renterdFileStyleByteCount(p.bytes);
    const std::string threshold = renterdFileStyleByteCount(p.thresholdBytes);
    const std::string files = workflow::countText(p.files, "changed file");
    p.shortText = bytes + " waits for the " + threshold + " upload threshold.";
    std::string when;
    if (!p.uploadsBy)
        when = "It goes up once the changes reach " + threshold + ".";
    else if (in.now >= *p.uploadsBy)
        when = "It goes up with the next scan.";
    else
        when = "It goes up on its own with the first scan after " + workflow::dateText(p.uploadsBy) +
               ", or sooner once the changes reach " + threshold + ".";
    p.text = "Waiting to upload " + files + " (" + bytes + "): below the " + threshold +
             " upload threshold. " + when;
    return p;
}

} // namespace tess
