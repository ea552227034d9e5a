/*
 * Turns the engine's and daemon's state into the texts, dials, button states and progress rows of
 * the backup-engine card, and failed manual runs into log entries. make builds the card from one
 * input snapshot, deriving the workflow first because the Session dial takes its tone from it and
 * the scan button depends on the current step. The stage functions work separately, on one
 * workflow stage at a time. Nothing here keeps state between calls, so equal inputs give equal
 * results.
 */
#include "app/diagnostics/TessellariumBackupEngineCardPresentation.h"

#include "core/BackupEngineError.h"
#include "renterd/client/RenterdFailureClassification.h"

#include <algorithm>
#include <cmath>

namespace tess {

namespace {

using EngineTone = TessellariumDiagnosticsTone;

// A count of 0 or less is still printed but takes the muted tone; from 1 up the dial takes the
// tone passed in.
TessellariumDiagnosticsDial backupEngineCountDial(const char* caption, std::int64_t count, EngineTone lit)
{
    return {caption, std::to_string(count), count >= 1 ? lit : EngineTone::muted};
}

constexpr const char* kDiagnosticsEngineCardLogSource = "Backup Engine";

} // namespace

// Several flags can be set at once, so the order of the tests decides: publication wins over
// evaluation, and both win over a running backup. The last sentence is a fallback reached without
// testing isSavingConfiguration, so call this only for a busy engine, as make does.
std::string backupEnginePhaseText(const BackupEngineLiveState& e)
{
    constexpr const char* uploading =
        "Tessellarium finished the scan pass and is still uploading changed payloads through renterd.";
    if (e.isPublishingPendingSnapshot)
        return "Tessellarium is finalizing the pending snapshot and waiting for renterd to confirm the host "
               "upload.";
    if (e.isEvaluatingPendingSnapshotPublication)
        return "Tessellarium finished scanning and is now evaluating renterd slab state before it decides "
               "whether "
               "publication can start.";
    if (e.isInQueuedPayloadBuildStep)
        return uploading;
    if (e.isRunningBackup && e.currentUploadTotalBytes > 0)
        return uploading;
    // Reached only when no upload bytes are known. Without a current queue item the backup is
    // still checking; with one, the test below reports uploading even though the byte total is 0.
    if (e.isRunningBackup && !e.currentQueueItemPath)
        return "Tessellarium is checking protected items and preparing changed data.";
    if (e.isRunningBackup)
        return uploading;
    if (e.isRestoring)
        return "The backup engine is restoring selected entries.";
    return "The backup-engine configuration is being saved.";
}

TessellariumBackupEngineCardPresentation
TessellariumBackupEngineCardPresentation::make(const TessellariumBackupEngineCardInputs& in)
{
    TessellariumBackupEngineCardPresentation card;
    // The presentation, the step and the badge all read this same value, so they describe the same
    // moment.
    const BackupEngineWorkflowInputs workflowInputs{in.engine, in.pendingSnapshotExists, in.daemon};
    card.workflow = makeWorkflowPresentation(in.sourceFolderCount, workflowInputs, in.now);
    const auto& e = in.engine;
    const auto step = workflow::workflowStep(workflowInputs, in.sourceFolderCount > 0);
    card.dials = {
        {"Session", workflow::workflowBadge(workflowInputs, in.sourceFolderCount),
         backupEngineWorkflowTintTone(card.workflow.currentStageTintRole)},
        {"Folders", std::to_string(in.sourceFolderCount), EngineTone::blue},
        backupEngineCountDial("Queue", e.queueDepth, EngineTone::blue),
        backupEngineCountDial("Uploaded", e.currentFlowUploadedPayloadFileCount, EngineTone::green),
        backupEngineCountDial("Deferred", e.currentFlowDeferredPayloadFileCount, EngineTone::amber),
        backupEngineCountDial("Snapshot", e.manifestCount, EngineTone::green),
    };
    // Storage compaction is not counted as busy: it changes its own button's label below but
    // brings up no phase text.
    card.isBusy =
        e.isSavingConfiguration || e.isRunningBackup || e.isRestoring || e.isPublishingPendingSnapshot;
    if (card.isBusy)
        card.phaseText = backupEnginePhaseText(e);
    // A running backup alone is not enough: once the step has moved past scanning, the button
    // reads "Run Scan Now" again although the backup continues.
    const bool scanning = e.isRunningBackup && step == BackupEngineWorkflowStep::scanSources;
    // The order must follow the Action enum, whose values are positions in this list. State picks
    // the label and symbol, while availability comes from the inputs, so both labels of a button
    // share one condition.
    card.actions = {
        e.isEnginePaused ? TessellariumDiagnosticsAction{"Resume", "play.fill", in.canStartCustomerScan}
                         : TessellariumDiagnosticsAction{"Pause", "pause.fill", in.canStartCustomerScan},
        {e.isSavingConfiguration ? "Saving" : "Save", "square.and.arrow.down.fill",
         in.canSaveSourceConfiguration},
        scanning ? TessellariumDiagnosticsAction{"Scanning", "waveform.path.ecg",
                                                 !in.customerScanBlockingReason, true}
                 : TessellariumDiagnosticsAction{"Run Scan Now", "play.circle.fill",
                                                 !in.customerScanBlockingReason, true},
        e.isPublishingPendingSnapshot
            ? TessellariumDiagnosticsAction{"Publishing", "shippingbox.circle.fill",
                                            in.canPublishPendingSnapshot}
            : TessellariumDiagnosticsAction{"Publish Pending Snapshot Now", "shippingbox.fill",
                                            in.canPublishPendingSnapshot},
        e.isCompactingStorage ? TessellariumDiagnosticsAction{"Compacting", "arrow.triangle.2.circlepath",
                                                              in.canRunBackgroundMaintenance}
                              : TessellariumDiagnosticsAction{"Compact Storage", "square.stack.3d.up.fill",
                                                              in.canRunBackgroundMaintenance},
    };
    return card;
}

TessellariumDiagnosticsLogEntry manualScanFailureLogEntry(const std::exception_ptr& error)
{
    try {
        // Rethrowing is the way to reach the exception's type through the pointer, which must not
        // be null. The catch-all below keeps other exceptions from leaving this function.
        std::rethrow_exception(error);
    } catch (const BackupEngineError& failure) {
        if (failure.kind() == BackupEngineError::Kind::fileChangedDuringBackup)
            return {kDiagnosticsEngineCardLogSource, "action",
                    "A protected file changed during the scan. Tessellarium kept the previous snapshot and "
                    "will retry "
                    "automatically."};
        if (failure.kind() == BackupEngineError::Kind::enginePaused)
            return {kDiagnosticsEngineCardLogSource, "action",
                    "Manual scan stopped because backup work was paused."};
    } catch (...) {
    }
    // Reached by other exception types and by the BackupEngineError kinds not returned above.
    return {kDiagnosticsEngineCardLogSource, "error", "Manual scan failed: " + localizedDescription(error)};
}

TessellariumDiagnosticsLogEntry manualPublishFailureLogEntry(const std::exception_ptr& error)
{
    // The error's kind is not examined here, so a pause is logged as an error too, unlike in the
    // scan's entry.
    return {kDiagnosticsEngineCardLogSource, "error",
            "Manual publish failed: " + localizedDescription(error)};
}

TessellariumDiagnosticsLogEntry storageCompactionFailureLogEntry(const std::exception_ptr& error)
{
    return {kDiagnosticsEngineCardLogSource, "error",
            "Storage compaction failed: " + localizedDescription(error)};
}

// The stage's condition is tested before the fraction, so a completed stage reads "Done" whatever
// its progress. A fraction of 0.125 on a running stage gives "13%" with the bar at 0.125.
BackupEngineStageProgressBlock
backupEngineStageProgressBlock(const BackupEngineWorkflowStagePresentation& stage, const std::string& label,
                               std::optional<double> fraction, const std::optional<std::string>& text)
{
    using Condition = BackupEngineWorkflowStageCondition;
    const auto clamped = [](double value) { return std::clamp(value, 0.0, 1.0); };
    BackupEngineStageProgressBlock block{label, {}, 0};
    if (stage.condition == Condition::completed) {
        block.statusText = "Done";
        // A known fraction is kept: 0.9 reads "Done" with the bar at 0.9. Only a missing one fills
        // the bar.
        block.barValue = fraction ? clamped(*fraction) : 1.0;
    } else if (!fraction) {
        // Without a fraction the bar stays at 0 and only words are shown. The text's presence
        // matters, not its content: with it a current stage reads "Working", without it the
        // stage's own state.
        if (stage.condition == Condition::waiting)
            block.statusText = "Idle";
        else if (stage.condition == Condition::paused)
            block.statusText = "Paused";
        else if (text)
            block.statusText = stage.isCurrent ? "Working" : "Idle";
        else
            block.statusText = stage.isCurrent ? stage.state : "Idle";
    } else {
        // Halves round away from zero, as the percentage is read.
        const long percent = *fraction > 1 ? 100 : std::lround(std::max(*fraction, 0.0) * 100);
        // Out-of-range fractions are limited in both places: 1.4 reads "100%" with a full bar, and
        // -0.2 reads "0%" with an empty one.
        block.statusText = std::to_string(percent) + "%";
        block.barValue = clamped(*fraction);
    }
    return block;
}

// Primary comes before secondary, and a fraction or text without its label is dropped.
std::vector<BackupEngineStageProgressBlock>
backupEngineStageProgressBlocks(const BackupEngineWorkflowStagePresentation& stage)
{
    std::vector<BackupEngineStageProgressBlock> blocks;
    if (stage.primaryProgressLabel)
        blocks.push_back(backupEngineStageProgressBlock(
            stage, *stage.primaryProgressLabel, stage.primaryProgressFraction, stage.primaryProgressText));
    if (stage.secondaryProgressLabel)
        blocks.push_back(backupEngineStageProgressBlock(stage, *stage.secondaryProgressLabel,
                                                        stage.secondaryProgressFraction,
                                                        stage.secondaryProgressText));
    return blocks;
}

// Keeps the row count constant whatever the stage holds: nine facts lose the last two, and two
// facts are followed by five placeholders.
std::vector<BackupEngineSequenceFactRow>
backupEngineStageFactRows(const BackupEngineWorkflowStagePresentation& stage)
{
    std::vector<BackupEngineSequenceFactRow> rows;
    for (const auto& fact : stage.facts) {
        if (rows.size() == 7)
            break;
        rows.push_back({fact.label, fact.value, false});
    }
    // The flag, not the blank text, tells these rows from a real fact whose texts are blank.
    while (rows.size() < 7)
        rows.push_back({" ", " ", true});
    return rows;
}

} // namespace tess
