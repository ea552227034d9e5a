/*
 * Condenses the live states of the engine, the operation gate, the warp side, Common Documents and
 * the tray into one record that tells the person what is going on. make first derives shared flags
 * and progress values, then goes down an ordered list of rules; the first that fits fills the
 * record and returns, so the order of the rules is their priority. The record starts as active,
 * blocking and pulsing, and a rule changes what differs. No result is kept from one call to the
 * next.
 */
#include "app/presentation/BackupEngineWorkflowPresentation.h"
#include "app/presentation/TessellariumOperationTexts.h"
#include "app/presentation/TessellariumTrayStatusPresentation.h"

#include "engine/controller/BackupEngineLiveState.h"

#include <algorithm>
#include <cmath>

namespace tess {

namespace {

using ActivityRecord = TessellariumConsumerActivityPresentation;
using ActivityKind = ActivityRecord::Kind;
using ActivityOpKind = TessellariumOperationKind;
using ActivityRole = TessellariumTrayStatusPresentation::ColorRole;

// Missing text and blank text both come back empty, so callers can test for an error with empty()
// alone.
std::string activityTrimmed(const std::optional<std::string>& text)
{
    if (!text)
        return {};
    const auto first = text->find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    return text->substr(first, text->find_last_not_of(" \t\r\n") - first + 1);
}

// The securing, recovery or finalizing line of a finishing backup.
struct FinalizeLine {
    std::string title;
    std::string detail;
    // An absent fraction or text lets make fall back on the current workflow stage's values.
    std::optional<double> fraction;
    std::optional<std::string> text;
    std::string icon;
};

FinalizeLine finalizeLine(const BackupEngineLiveState& e, bool gateIsFinalizing)
{
    const auto securing = [&] {
        // NaN is replaced first because std::clamp would pass it through. The ceiling keeps the
        // line short of complete: a reported 1.0 is shown as 0.98.
        const double fraction = std::clamp(std::isnan(e.currentFinalizeProgressFraction) ? 0.0
                                                                                         : e.currentFinalizeProgressFraction,
                                           0.0, 0.98);
        return FinalizeLine{"Securing backup", "Waiting for Ziz3 Oreve to confirm stored data.", fraction,
                            activityPercentText(fraction), "network"};
    };
    switch (e.currentFinalizePresentationStage) {
    case BackupEngineFinalizePresentationStage::securingRemoteData:
        return securing();
    case BackupEngineFinalizePresentationStage::recoveryAnchor:
        return {"Recovery update", "Publishing the recovery marker.", std::nullopt, "Recovery", "link.badge.plus"};
    case BackupEngineFinalizePresentationStage::recoveryBundle:
        return {"Recovery update", "Saving recovery information to Ziz3 Oreve.", std::nullopt, "Recovery",
                "key.radiowaves.forward.fill"};
    // The general stage does not settle the wording, so control leaves the switch and the flags
    // below decide.
    case BackupEngineFinalizePresentationStage::general:
        break;
    }
    // A finalizing gate with a finished fraction, or a publication under way, counts as securing.
    // With neither, for example at fraction 0.6, the plain "Finalizing" line is returned.
    if ((gateIsFinalizing && e.currentFinalizeProgressFraction >= 1) || e.isPublishingCurrentBatchToHosts ||
        e.isPublishingPendingSnapshot)
        return securing();
    return {"Finalizing", "Verifying saved data and finishing the backup.", std::nullopt, std::nullopt,
            "checkmark.seal.fill"};
}

} // namespace

TessellariumConsumerActivityPresentation TessellariumConsumerActivityPresentation::make(const Inputs& in)
{
    const auto& e = in.engine;
    const auto& gate = in.gate;
    const BackupEngineWorkflowInputs flow{e, in.pendingSnapshotExists, in.renterd};

    // This stays null when no stage is current, so later uses have to test it. If several are
    // marked current, the first one counts.
    const BackupEngineWorkflowStagePresentation* stage = nullptr;
    for (const auto& candidate : in.workflow.stages)
        if (candidate.isCurrent) {
            stage = &candidate;
            break;
        }
    std::optional<double> stageFraction;
    std::optional<std::string> stageText;
    if (stage) {
        // A fraction from either source beats any ready-made text: with no primary fraction, a
        // secondary one of 0.4 and a primary text, the text shown is the percentage for 0.4.
        stageFraction = stage->primaryProgressFraction ? stage->primaryProgressFraction : stage->secondaryProgressFraction;
        stageText = stageFraction ? std::optional(activityPercentText(*stageFraction))
                    : stage->primaryProgressText ? stage->primaryProgressText
                                                 : stage->secondaryProgressText;
    }
    const auto package = workflow::packageProgress(e);
    const auto commit = workflow::networkCommitProgress(flow);
    // A waiting foreground request takes precedence over the running operation, and a running
    // operation counts only when it is visible to the customer. Hidden work thus reads as idle
    // here, though gateBusy below still sees it.
    const ActivityOpKind displayed = gate.pendingForegroundKind ? *gate.pendingForegroundKind
                             : gate.isCustomerVisible   ? gate.activeKind
                                                        : ActivityOpKind::idle;
    // The backup kind is required as well, so a leftover finalization stage under another
    // operation does not count.
    const bool gateIsFinalizing =
        displayed == ActivityOpKind::backup && gate.presentationStage == TessellariumOperationPresentationStage::backupFinalization;
    // Any one of these signs is enough. The flag is used twice: ahead of the restore rule, and
    // near the end when no other work has claimed the record.
    const bool recovering =
        displayed == ActivityOpKind::seedRecovery || in.isRecoveryLabRunning || in.isSeedRecoverySubmitted;
    const auto recoveringActivity = [&] {
        // From the record's defaults (active, blocking, pulsing), as every rule starts.
        ActivityRecord r;
        r.isActive = true;
        r.isBlocking = true;
        r.pulseStyle = PulseStyle::active;
        r.kind = ActivityKind::seedRecovery;
        r.title = "Recovering";
        r.detail = "Recovering Tessellarium data.";
        r.iconName = "key.radiowaves.forward.fill";
        r.colorRole = in.tray.colorRole;
        // Recovery reports no progress of its own; another subsystem's fraction would describe other work.
        r.progressText = "Working";
        return r;
    };
    // With an error present, an unfinished upload no longer makes the engine busy, which lets the
    // rules that need quiet apply.
    const bool backupError = !activityTrimmed(e.lastErrorDescription).empty();
    const bool packaging = e.isSelectingSourceBatch || workflow::isPackagingQueuedPayloads(e);
    const bool uploadFlow = workflow::hasActiveUploadFlow(flow);
    // The buffered and unfinished bytes are added together, and exactly 4096 still counts as
    // holding nothing.
    const bool holdingData =
        in.renterd.backupBucketBufferedPackedBytesUsed + in.renterd.backupBucketUnfinishedObjectBytesUsed > 4096;
    const bool remainingWork = e.currentFlowRemainingPayloadFileCount > 0 ||
                               e.currentFlowRemainingPayloadPartCount > 0 || e.currentFlowRemainingPayloadBytesUsed != 0;
    bool waitingForNetwork = false;
    // The order of these tests matters. Remaining payload rules out waiting even during
    // publication; otherwise publication alone is enough. The last two cases also require that
    // nothing is being packaged, and the final one needs a known commit fraction: 0.95 waits,
    // 0.9995 does not.
    if (remainingWork)
        waitingForNetwork = false;
    else if (e.isPublishingCurrentBatchToHosts)
        waitingForNetwork = true;
    else if (in.renterd.isAwaitingUploadFinalization)
        waitingForNetwork = !packaging && (in.pendingSnapshotExists || e.isEvaluatingPendingSnapshotPublication || holdingData);
    else
        waitingForNetwork = !packaging && e.isRunningBackup && holdingData && commit && commit->fraction < 0.999;
    // An absent state is read as a default-constructed one, so the rules below need no separate
    // test for it.
    static const TessellariumCommonDocumentsBackupLiveState noDocuments;
    const auto& documents = in.commonDocuments ? *in.commonDocuments : noDocuments;
    // This reads the gate's raw active kind rather than the displayed one, so operations hidden
    // from the customer also prevent quiet.
    const bool gateBusy = gate.activeKind != ActivityOpKind::idle || gate.pendingForegroundKind.has_value();
    // The upload conditions are the ones that a backup error cancels; the other flags mean busy
    // with or without an error.
    const bool busy = gateBusy || e.isRunningBackup || e.isRestoring || e.isInQueuedPayloadBuildStep ||
                      e.isCompactingStorage || e.isSelectingSourceBatch || e.isPublishingCurrentBatchToHosts ||
                      e.isPublishingPendingSnapshot || e.isFinalizingSnapshot ||
                      ((uploadFlow || (in.pendingSnapshotExists && in.renterd.isAwaitingUploadFinalization)) &&
                       !backupError) ||
                      documents.isRunningBackup || documents.isRestoring;
    static const TessellariumWarpRuntimeState noWarp;
    const auto& warp = in.warp ? *in.warp : noWarp;
    const bool warpBusy = warp.isWarping || warp.isRestoring;
    // Cache maintenance is kept apart from warpBusy but still prevents quiet. The fault rule and
    // the warp issue rule both depend on this flag, so neither covers up running work.
    const bool quiet = !busy && !warpBusy && !warp.isMaintainingCache;

    // These defaults describe running work. Rules for waiting, faults, setup and rest have to
    // switch off the blocking, activity or pulse that does not apply to them.
    ActivityRecord a;
    a.kind = ActivityKind::maintenance;
    a.colorRole = ActivityRole::yellow;
    a.isActive = true;
    a.isBlocking = true;
    a.pulseStyle = PulseStyle::active;
    // The lambda copies only the tray's words; colour, icon and kind stay with the rule that calls
    // it.
    const auto trayTexts = [&] {
        a.title = in.tray.title;
        a.detail = in.tray.detail;
    };

    // 1. A fault while nothing runs.
    if (quiet && in.tray.state == TessellariumTrayStatusPresentation::State::majorFault) {
        // While work is under way the same tray state falls through, and the work is told instead
        // of the fault.
        a.kind = ActivityKind::majorFault;
        trayTexts();
        a.colorRole = ActivityRole::red;
        a.isActive = false;
        a.iconName = "exclamationmark.triangle.fill";
        a.pulseStyle = PulseStyle::attention;
        return a;
    }
    // 2. A foreground request waits for the running operation.
    if (gate.pendingForegroundKind && gate.activeKind != ActivityOpKind::idle) {
        // This needs a running operation as well as a waiting one. With an idle gate the request
        // passes on to the rule for its own kind, because displayed already names it.
        trayTexts();
        a.colorRole = in.tray.colorRole;
        a.isBlocking = false;
        a.progressFraction = 0;
        a.progressText = "Queued";
        switch (*gate.pendingForegroundKind) {
        case ActivityOpKind::backupRestore:
            a.kind = ActivityKind::restore, a.iconName = "arrow.down.doc.fill";
            break;
        case ActivityOpKind::commonDocumentsBackup:
            a.kind = ActivityKind::commonDocumentsBackup, a.iconName = "icloud.and.arrow.up.fill";
            break;
        case ActivityOpKind::commonDocumentsRestore:
            a.kind = ActivityKind::commonDocumentsRestore, a.iconName = "icloud.and.arrow.down.fill";
            break;
        case ActivityOpKind::dataDeletion:
            a.kind = ActivityKind::maintenance, a.iconName = "trash.fill";
            break;
        case ActivityOpKind::warpUpload:
            a.kind = ActivityKind::warp, a.iconName = "arrow.up.folder.fill";
            break;
        case ActivityOpKind::warpRestore:
        case ActivityOpKind::warpMaterialize:
            a.kind = ActivityKind::warpRestore, a.iconName = "arrow.down.doc.fill";
            break;
        // A waiting backup lands here too and is told as a queued scan.
        default:
            a.kind = ActivityKind::scan, a.iconName = "arrow.up.circle.fill";
        }
        return a;
    }
    // Common Documents backing up or restoring, with its own progress; "Working" until it reports one.
    const bool documentsBackup = documents.isRunningBackup || displayed == ActivityOpKind::commonDocumentsBackup;
    if (documentsBackup || documents.isRestoring || displayed == ActivityOpKind::commonDocumentsRestore) {
        // The backup is tested first, so it gives the wording if backup and restore flags are both
        // set.
        a.kind = documentsBackup ? ActivityKind::commonDocumentsBackup : ActivityKind::commonDocumentsRestore;
        a.title = documentsBackup ? "Common Documents" : "Common Documents restore";
        a.detail = defaultOperationDetail(documentsBackup ? ActivityOpKind::commonDocumentsBackup
                                                          : ActivityOpKind::commonDocumentsRestore);
        a.iconName = documentsBackup ? "icloud.and.arrow.up.fill" : "icloud.and.arrow.down.fill";
        a.colorRole = in.tray.colorRole;
        a.progressFraction = documents.currentProgressFraction;
        a.progressText =
            documents.currentProgressFraction ? activityPercentText(*documents.currentProgressFraction) : "Working";
        return a;
    }
    // 5.-7. Zira's own work; 8. and 9. what stopped it, once nothing else runs.
    const auto warpTail = [&] {
        const auto code = warpStageCode(warp, gate);
        a.detail = code == ActivityOpKind::warpCacheMaintenance ? gateDetailLine(code, gate)
                                                                : defaultOperationDetail(code);
        a.iconName = displayed == ActivityOpKind::warpCacheMaintenance || warp.isMaintainingCache
                         ? "arrow.triangle.2.circlepath"
                         : "arrow.up.folder.fill";
        a.kind = ActivityKind::warp;
        a.colorRole = in.tray.colorRole;
    };
    if (gate.pendingForegroundKind == ActivityOpKind::warpUpload || warp.isWarping) {
        // A queued upload gets this far only while the gate is idle, as the queue rule above has
        // taken the other case. Once warping has begun, its own progress replaces the queued text.
        if (!warp.isWarping) {
            a.kind = ActivityKind::warp;
            a.title = "Zira queued";
            a.detail = "It will start automatically.";
            a.iconName = "arrow.up.folder.fill";
            a.colorRole = in.tray.colorRole;
            a.isBlocking = false;
            a.progressFraction = 0;
            a.progressText = "Queued";
            return a;
        }
        a.title = warpActivityTitle(warp, gate);
        a.progressFraction = warp.currentProgressFraction;
        a.progressText = warpProgressText(warp);
        warpTail();
        return a;
    }
    if (warp.isMaintainingCache || displayed == ActivityOpKind::warpCacheMaintenance ||
        displayed == ActivityOpKind::warpUpload) {
        a.title = warpActivityTitle(warp, gate);
        // The gate may name a warp operation while the warp state reports no maintenance. The
        // fraction is then left absent and the text is "Working", so that progress is not taken
        // from a state that does not report this work.
        if (warp.isMaintainingCache) {
            a.progressFraction = warp.currentProgressFraction;
            a.progressText = warpProgressText(warp);
        } else {
            a.progressText = "Working";
        }
        warpTail();
        return a;
    }
    if (warp.isRestoring || displayed == ActivityOpKind::warpRestore || displayed == ActivityOpKind::warpMaterialize) {
        a.kind = ActivityKind::warpRestore;
        a.iconName = "arrow.down.doc.fill";
        a.colorRole = in.tray.colorRole;
        // Either the gate or the warp state can mark the work as an opening, and the title and
        // detail follow the same flag so that they agree.
        const bool opening = displayed == ActivityOpKind::warpMaterialize ||
                             warp.presentationStage == TessellariumWarpPresentationStage::opening;
        a.title = opening ? "Opening" : "Restoring";
        a.detail = defaultOperationDetail(opening ? ActivityOpKind::warpMaterialize : ActivityOpKind::warpRestore);
        // Progress is read only while the warp state itself reports a restore; a restore known
        // just from the gate shows "Working".
        if (warp.isRestoring) {
            a.progressFraction = warp.currentProgressFraction;
            a.progressText = warpProgressText(warp);
        } else {
            a.progressText = "Working";
        }
        return a;
    }
    // A recorded failure takes precedence over a block reason. Its own text is not shown: it only
    // selects the general sentence below.
    const bool warpFailed = !activityTrimmed(warp.lastErrorDescription).empty();
    if (quiet && (warpFailed || warp.presentationStage == TessellariumWarpPresentationStage::blocked)) {
        a.kind = ActivityKind::warning;
        a.title = "Zira issue";
        a.detail = warpFailed ? "Tessellarium could not finish the last Zira action. Try again."
                              : warpBlockReasonSentence(warp.requestBlockReason);
        a.colorRole = ActivityRole::yellow;
        a.isActive = false;
        a.iconName = "exclamationmark.circle.fill";
        a.pulseStyle = PulseStyle::attention;
        return a;
    }
    // 10. Restore. The recovery from the seed installs what it finds through the engine's restore state,
    // and the person restored nothing: it is told as the recovery it is.
    if (e.isRestoring && recovering && displayed != ActivityOpKind::backupRestore)
        return recoveringActivity();
    // This has to come after the recovery test above. A restore the person asked for still arrives
    // here during a recovery, because that test excludes it.
    if (e.isRestoring || displayed == ActivityOpKind::backupRestore) {
        a.kind = ActivityKind::restore;
        a.title = "Restoring";
        a.detail = "Restoring selected files.";
        a.iconName = "arrow.down.doc.fill";
        a.colorRole = in.tray.colorRole;
        if (e.isRestoring) {
            a.progressFraction = e.currentRestoreProgressFraction;
            // Bytes are preferred, then entries: with a byte total of 0 and 3 of 12 entries done,
            // the text is "3/12". Without either total it is "Working".
            if (e.currentRestoreTotalBytes != 0 && e.currentRestoreProgressFraction)
                a.progressText = activityPercentText(*e.currentRestoreProgressFraction);
            else if (e.currentRestoreTotalEntryCount >= 1)
                a.progressText = std::to_string(e.currentRestoreProcessedEntryCount) + "/" +
                                 std::to_string(e.currentRestoreTotalEntryCount);
            else
                a.progressText = "Working";
        } else {
            a.progressText = "Working";
        }
        return a;
    }
    // 11. Compaction.
    if (e.isCompactingStorage) {
        // The engine's own flag is handled ahead of the gate's compaction kind, because only this
        // branch can give a fraction. The gate rule below has just "Working" to offer.
        a.kind = ActivityKind::maintenance;
        a.title = "Optimizing";
        a.detail = gateDetailLine(ActivityOpKind::storageCompaction, gate);
        a.iconName = "arrow.triangle.2.circlepath";
        a.colorRole = in.tray.colorRole;
        a.progressFraction = workflow::compactionProgressFraction(e);
        a.progressText = a.progressFraction ? activityPercentText(*a.progressFraction) : "Working";
        return a;
    }
    // 12. Maintenance held by the gate.
    if (displayed == ActivityOpKind::ziz3OreveDatabaseMaintenance || displayed == ActivityOpKind::dataDeletion ||
        displayed == ActivityOpKind::storageMaintenance || displayed == ActivityOpKind::storageCompaction ||
        displayed == ActivityOpKind::commonDocumentsMaintenance) {
        a.kind = ActivityKind::maintenance;
        a.colorRole = in.tray.colorRole;
        a.progressText = "Working";
        a.iconName = "arrow.triangle.2.circlepath";
        switch (displayed) {
        case ActivityOpKind::ziz3OreveDatabaseMaintenance:
            a.title = "Ziz3 Oreve maintenance";
            a.detail = gateDetailLine(displayed, gate);
            break;
        case ActivityOpKind::dataDeletion:
            a.iconName = "trash.fill";
            // Deletion run as background maintenance is not told as something the person chose to
            // delete. Its detail follows the same precedence as displayed: the waiting request,
            // then a visible running one, else none.
            if (gate.isBackgroundMaintenance) {
                a.title = "Maintaining";
                a.detail = customerDetailLine(gate.pendingForegroundKind ? gate.pendingForegroundCustomerDetail
                                              : gate.isCustomerVisible   ? gate.customerDetail
                                                                         : std::nullopt);
            } else {
                a.title = "Deleting";
                a.detail = "Deleting selected data safely.";
            }
            break;
        case ActivityOpKind::storageMaintenance:
            a.title = "Maintaining";
            a.detail = gateDetailLine(displayed, gate);
            break;
        case ActivityOpKind::storageCompaction:
            a.title = "Optimizing";
            a.detail = gateDetailLine(displayed, gate);
            break;
        // The enclosing condition admits five kinds and four have their own case, so this is
        // Common Documents maintenance.
        default:
            a.title = "Common Documents maintenance";
            a.detail = gateDetailLine(displayed, gate);
        }
        return a;
    }
    // 13. Finalizing.
    if (gateIsFinalizing || e.isFinalizingSnapshot) {
        const auto line = finalizeLine(e, gateIsFinalizing);
        a.kind = ActivityKind::finalize;
        a.title = line.title;
        a.detail = line.detail;
        a.iconName = line.icon;
        // The fraction and the text fall back separately. A recovery line keeps its "Recovery"
        // text but can carry the current stage's fraction; "Verifying" is the last resort for the
        // text.
        a.progressFraction = line.fraction ? line.fraction : stageFraction;
        a.progressText = line.text ? line.text : stageText ? stageText : std::optional<std::string>("Verifying");
        a.colorRole = in.tray.colorRole;
        return a;
    }
    // 14. Waiting for Ziz3 Oreve to store what was sent.
    if (waitingForNetwork) {
        a.kind = ActivityKind::ziz3OreveWait;
        a.title = "Ziz3 Oreve upload";
        a.detail = "Waiting for Ziz3 Oreve to finish storing files.";
        a.iconName = "network";
        a.colorRole = in.tray.colorRole;
        // The commit progress comes first, then the current stage's secondary fraction. If neither
        // exists the fraction stays absent and the text is "Securing".
        const std::optional<double> source =
            commit ? std::optional(commit->fraction) : stage ? stage->secondaryProgressFraction : std::nullopt;
        if (source) {
            // The wait fills the upper half of the bar, from 0.50 to 0.98, continuing where
            // packaging ends. A source of 0.5 gives 0.74, and 1.0 or more gives 0.98, so the bar
            // does not look complete while data is still awaited.
            a.progressFraction = *source <= 0 ? 0.50 : 0.50 + 0.48 * std::min(*source, 1.0);
            a.progressText = activityPercentText(*a.progressFraction);
        } else {
            a.progressText = "Securing";
        }
        return a;
    }
    // 15. Packaging.
    if (packaging || (e.isRunningBackup && in.workflow.currentStep == BackupEngineWorkflowStep::packageFiles &&
                      in.workflow.currentStageCondition == BackupEngineWorkflowStageCondition::active)) {
        // Packaging is recognized from the engine's flags or, during a running backup, from an
        // active packaging step in the workflow.
        a.kind = ActivityKind::package;
        a.title = "Backing up";
        a.detail = "Packaging files and sending them to Ziz3 Oreve.";
        a.iconName = "shippingbox.fill";
        a.colorRole = in.tray.colorRole;
        if (package) {
            // Packaging fills the lower half of the bar: 0.4 becomes 0.20, and 1.0 or more becomes
            // 0.50, which is where the network wait begins.
            a.progressFraction = package->fraction <= 0 ? 0 : 0.50 * std::min(package->fraction, 1.0);
            a.progressText = activityPercentText(*a.progressFraction);
        } else {
            // The stage text may itself be absent, in which case the record carries no progress
            // text.
            a.progressText = stageText;
        }
        return a;
    }
    // 16. A backup was asked for and waits for the start-up check.
    if (gate.pendingForegroundKind == ActivityOpKind::backup) {
        // Only an idle gate leads here, since a backup waiting behind another operation was
        // already told as queued. It does not block, as scanning has not begun.
        a.kind = ActivityKind::scan;
        a.title = "Preparing backup";
        a.detail = "Finishing a safe startup check before scanning protected items.";
        a.iconName = "magnifyingglass";
        a.colorRole = in.tray.colorRole;
        a.isBlocking = false;
        a.progressFraction = 0;
        a.progressText = "Starting";
        return a;
    }
    // 17. Scanning.
    const bool gateScanning = gate.activeKind == ActivityOpKind::backup &&
                              in.workflow.currentStep != BackupEngineWorkflowStep::packageFiles &&
                              !workflow::isPackagingQueuedPayloads(e) && !e.isPublishingCurrentBatchToHosts &&
                              !e.isPublishingPendingSnapshot && !uploadFlow;
    // A running backup that no earlier rule claimed is told as scanning, so this rule must stay
    // below finalizing, waiting and packaging. The gate condition covers a backup that the gate
    // holds while the engine does not yet report one.
    if (gateScanning || e.isRunningBackup) {
        a.kind = ActivityKind::scan;
        a.title = "Scanning";
        a.iconName = "magnifyingglass";
        a.colorRole = in.tray.colorRole;
        a.isBlocking = false;
        a.progressFraction = 0;
        a.detail = e.isRunningBackup || in.workflow.currentStep == BackupEngineWorkflowStep::scanSources
                       ? "Checking protected items for new or changed files."
                       : "Checking protected items for changes.";
        // The stage text is used only once the engine runs; before that the text is "Starting"
        // even if a stage has text.
        a.progressText = e.isRunningBackup ? stageText.value_or("Working") : std::string("Starting");
        return a;
    }
    // 18. Guided setup is not finished.
    if (in.setupStepNumber) {
        // Setup is mentioned only when no work rule has applied. Step 2 gives "Step 2 of 5." and a
        // fraction of 0.4; the divisor is a double because integer division would give 0 for steps
        // 1 to 4.
        const int step = *in.setupStepNumber;
        a.kind = ActivityKind::setupNeeded;
        a.title = "Setup";
        a.detail = "Step " + std::to_string(step) + " of 5.";
        a.progressFraction = step / 5.0;
        a.colorRole = ActivityRole::yellow;
        a.isActive = false;
        a.isBlocking = false;
        a.iconName = "sparkles";
        a.pulseStyle = PulseStyle::attention;
        return a;
    }
    // 19. Recovering.
    if (recovering)
        return recoveringActivity();
    // 20. At rest.
    a.isActive = false;
    // The defaults for running work are undone here for the four resting outcomes. Paused and
    // warning keep the steady pulse; the other two replace it.
    a.isBlocking = false;
    a.pulseStyle = PulseStyle::steady;
    // The order decides between states that hold together: a paused engine with a tray warning
    // reads "Paused", and a warning hides "Protected" even when sources exist.
    if (e.isEnginePaused) {
        a.kind = ActivityKind::paused;
        a.title = "Paused";
        a.detail = "Scheduled backups are paused.";
        a.iconName = "pause.fill";
        a.colorRole = ActivityRole::yellow;
    } else if (in.tray.state == TessellariumTrayStatusPresentation::State::warning) {
        a.kind = ActivityKind::warning;
        trayTexts();
        a.iconName = "exclamationmark.circle.fill";
        a.colorRole = ActivityRole::yellow;
    } else if (in.protectedSourceCount > 0) {
        // This claim rests on the tests before it as well as on the source count: no earlier rule
        // applied, the engine is not paused and the tray gives no warning.
        a.kind = ActivityKind::idleHealthy;
        a.title = "Protected";
        a.detail = "Latest backup is current.";
        a.iconName = "checkmark.circle.fill";
        a.colorRole = in.tray.colorRole;
        a.progressFraction = 1;
        a.progressText = "Ready";
        a.pulseStyle = PulseStyle::none;
    } else {
        // With no protected source there is nothing to call current, so the record asks for
        // folders and leaves the progress absent instead of showing a full bar.
        a.kind = ActivityKind::setupNeeded;
        a.title = "Add items";
        a.detail = "Choose folders to protect.";
        a.iconName = "folder.badge.plus";
        a.colorRole = ActivityRole::yellow;
        a.pulseStyle = PulseStyle::attention;
    }
    return a;
}

} // namespace tess
