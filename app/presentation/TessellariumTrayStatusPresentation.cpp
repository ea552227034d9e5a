/*
 * Reduces a set of live states to the one status the tray shows, and supplies the icon layers,
 * activity line and colours that go with it. Tray::make is a ladder of rules in which the first
 * match returns: failures while all is quiet, running or queued operations, setup and recovery,
 * then health and backup age. Moving a rule therefore changes what it hides. The activity layer
 * and applyMajorFaultLayer read the finished presentation, so make comes before them. Rules are
 * plain values built by trayRule and adjusted by trayRunning or trayPaused; no state is kept here
 * between calls.
 */
#include "app/presentation/TessellariumTrayStatusPresentation.h"

#include "app/presentation/BackupEngineWorkflowPresentation.h"
#include "app/presentation/TessellariumOperationTexts.h"
#include "common-documents/TessellariumCommonDocumentsAvailability.h"
#include "engine/controller/BackupEngineLiveState.h"
#include "engine/startup/BackupEngineMessageClassification.h"
#include "platform/TimeSource.h"
#include "platform/base/AsciiText.h"

#include <algorithm>
#include <cstdio>

namespace tess {

using Layer = TessellariumTrayStatusPresentation::IconLayerPresentation;

namespace {

using Tray = TessellariumTrayStatusPresentation;
using TrayKind = TessellariumOperationKind;
using TrayProtection = TessellariumSourceProtectionPresentation;

constexpr auto kTrayStatusDay = std::chrono::seconds(86400);

// Absent, empty and whitespace-only texts are all taken as no error, so a stored blank does not
// raise a warning.
bool isBlankTrayText(const std::optional<std::string>& text)
{
    return !text || trimmedWhitespaceAndNewlines(*text).empty();
}

// A presentation with the defaults every rule starts from.
Tray trayRule(std::string title, std::string detail, Tray::State state = Tray::State::warning,
              Tray::ColorRole color = Tray::ColorRole::yellow,
              Tray::Condition condition = Tray::Condition::general)
{
    Tray p;
    p.state = state;
    p.condition = condition;
    p.title = std::move(title);
    p.detail = std::move(detail);
    p.colorRole = color;
    p.shape = Tray::Shape::fullBall;
    p.isOperationInProgress = false;
    p.isAutonomousBackupPaused = false;
    return p;
}

// A running or queued operation: half ball, in progress.
Tray trayRunning(Tray p)
{
    p.shape = Tray::Shape::halfBall;
    p.isOperationInProgress = true;
    return p;
}

Tray trayPaused(Tray p)
{
    p.isAutonomousBackupPaused = true;
    return p;
}

// A missing date gives false, so a caller that wants to tell no backup from a recent one has to
// test the date itself. Exactly 24 hours is not yet older, which agrees with the 24-hour bound of
// stateForAge.
bool isOlderThanADay(std::optional<std::chrono::system_clock::time_point> date,
                     std::chrono::system_clock::time_point now)
{
    return date && now - *date > kTrayStatusDay;
}

// A stored failure that still stands: not a readiness block whose cause has cleared, not the pause's
// own, and not a wait for a recovery checkpoint's confirmation.
// The engine keeps one last error for every operation; a restore that failed records its own there,
// and its failure text ends with the same description. That is no backup that could not finish: the
// restore browser shows it.
bool isFailureOfTheLastRestore(const BackupEngineLiveState& engine)
{
    static constexpr std::string_view kRestoreFailed = "Restore failed from ";
    if (!engine.lastRestoreDescription || !engine.lastErrorDescription || engine.lastErrorDescription->empty())
        return false;
    const std::string& restore = *engine.lastRestoreDescription;
    // An error "disk full" gives the tail ": disk full", which matches "Restore failed from
    // Monday: disk full". The length test below comes before the comparison because the
    // subtraction is unsigned and would wrap for a restore text shorter than the tail.
    const std::string tail = ": " + *engine.lastErrorDescription;
    return restore.starts_with(kRestoreFailed) && restore.size() >= tail.size() &&
           restore.compare(restore.size() - tail.size(), tail.size(), tail) == 0;
}

// The last run ended on the internet policy's refusal and that policy still blocks transfers: the wait the
// person chose (a pause) or the link imposes (metered, offline), which the internet's own status says.
bool isHeldByInternetPolicy(const BackupEngineLiveState& engine, bool allowsTransfers)
{
    // Both halves are needed: once transfers are allowed again, an old refusal no longer counts as
    // a hold.
    return !allowsTransfers && engine.lastErrorDescription &&
           isInternetUsageRefusalMessage(trimmedWhitespaceAndNewlines(*engine.lastErrorDescription));
}

// Starts from the engine's single stored error and strikes out, one test at a time, the texts that
// do not mean a failed backup. What is left turns the tray red in make once all is quiet, and also
// marks a leftover upload flow as waiting.
bool hasBackupIssue(const BackupEngineLiveState& engine, bool allowsTransfers, bool daemonReady)
{
    if (!engine.lastErrorDescription || isFailureOfTheLastRestore(engine))
        return false;
    const auto text = trimmedWhitespaceAndNewlines(*engine.lastErrorDescription);
    if (text.empty() ||
        isResolvedReadinessBlockMessage(text, engine.isEnginePaused, allowsTransfers, daemonReady))
        return false;
    if (engine.isEnginePaused && engine.lastErrorCondition == BackupEngineErrorCondition::enginePaused)
        return false;
    // Calling the policy's wait a failed backup, with Scan now as the way on, sends the person to a
    // button that is refused too.
    if (isHeldByInternetPolicy(engine, allowsTransfers))
        return false;
    return !isRecoveryConfirmationWaitMessage(text);
}

// Shared by the live-state rules and the gate-kind rules of make, so a run looks the same
// whichever of the two reports it.
Tray trayCommonDocumentsRun(bool restoring, Tray::ColorRole localColor)
{
    return trayRunning(
        restoring
            ? trayRule("Common Documents restore", defaultOperationDetail(TrayKind::commonDocumentsRestore),
                       Tray::State::restoring, localColor)
            : trayRule("Common Documents", defaultOperationDetail(TrayKind::commonDocumentsBackup),
                       Tray::State::backingUp, localColor));
}

} // namespace

// An empty result means there is nothing to warn about, either because protection is unknown or
// because it is current; make has to tell these two apart itself. Only expired and neverProtected
// give majorFault, the state make tests to show them ahead of milder findings.
std::optional<Tray> Tray::sourceProtectionStatus(const std::optional<TrayProtection>& sourceProtection)
{
    if (!sourceProtection)
        return std::nullopt;
    const std::string name =
        sourceProtection->weakestSource ? sourceProtection->weakestSource->displayName : "A protected item";
    switch (sourceProtection->state) {
    case TrayProtection::State::setupNeeded:
        return trayRule("Setup needed", "Add protected items to start backups.", State::setupNeeded);
    case TrayProtection::State::checking:
        return trayRule("Checking protection", "Loading saved backup status.");
    case TrayProtection::State::current:
        return std::nullopt;
    case TrayProtection::State::aging:
        return trayRule("Backup due soon", name + " should be backed up soon.");
    case TrayProtection::State::overdue:
        return trayRule("Backup overdue", name + " needs a new backup.");
    case TrayProtection::State::expired:
        return trayRule("Backup out of date", name + " is no longer current.", State::majorFault,
                        ColorRole::red);
    case TrayProtection::State::neverProtected:
        return trayRule("Needs backup", name + " has no backup yet.", State::majorFault, ColorRole::red);
    }
    return std::nullopt;
}

// Only ever sets the flag: passing false leaves a presentation that is already marked as paused
// unchanged.
Tray Tray::markingAutonomousBackupPaused(bool flag) const
{
    Tray copy = *this;
    copy.isAutonomousBackupPaused = copy.isAutonomousBackupPaused || flag;
    return copy;
}

Tray Tray::make(const Inputs& in)
{
    const auto& engine = in.backupEngineLiveState;
    const auto& documents = in.commonDocumentsLiveState;
    const auto& daemon = in.renterdLiveState;
    const auto& internet = in.internetUsageState;
    const auto& warp = in.warpRuntimeState;
    const auto& gate = in.operationGateState;
    const auto now = in.now;

    // ---- Derived values ----
    const bool hasSources = in.sourceFolderCount > 0;
    const bool allowsTransfers = internet.allowsAutomaticTransfers();
    const bool daemonReady = daemon.isUploadReady();
    const bool backupIssue = hasBackupIssue(engine, allowsTransfers, daemonReady);
    const bool documentsIssue = documents.isSourceEnabled && !isBlankTrayText(documents.lastErrorDescription);
    const bool daemonErrorClear = isBlankTrayText(daemon.lastErrorDescription);
    const bool warpErrorClear = isBlankTrayText(warp.lastErrorDescription);
    // The kind the gate is willing to show, used to choose rules and wording below;
    // gate.activeKind is consulted only to see whether a queued operation has something to wait
    // for.
    const TrayKind shown = gate.customerVisibleKind();
    const BackupEngineWorkflowInputs flow{engine, in.pendingSnapshotExists, daemon};
    const bool uploadFlow = workflow::hasActiveUploadFlow(flow);
    const bool uploadFlag = engine.isInQueuedPayloadBuildStep || engine.isSelectingSourceBatch ||
                            workflow::isPackagingQueuedPayloads(engine) ||
                            engine.isPublishingCurrentBatchToHosts || engine.isPublishingPendingSnapshot ||
                            uploadFlow;
    const auto step = workflow::workflowStep(flow, hasSources);
    // A running backup sets scanning as well, but uploading takes precedence when the detail text
    // is chosen. A restore or compaction counts as active only to hold back the issue rules; both
    // return under their own titles before the Backing up rule is reached.
    bool active = false;
    bool scanning = false;
    bool uploading = uploadFlag;
    if (engine.isRunningBackup) {
        active = scanning = true;
        uploading = uploadFlag || step == BackupEngineWorkflowStep::packageFiles;
    } else if (engine.isRestoring || engine.isCompactingStorage) {
        active = true;
    } else {
        // With no engine run flagged, the gate's kind or a single step flag is enough, which
        // covers steps that go on outside a run.
        active = shown == TrayKind::backup || shown == TrayKind::backupRestore ||
                 engine.isInQueuedPayloadBuildStep || engine.isSelectingSourceBatch ||
                 engine.isPublishingCurrentBatchToHosts || engine.isPublishingPendingSnapshot ||
                 engine.isFinalizingSnapshot;
    }
    // A flow the policy's refusal ended keeps its remaining files for the next run, and the daemon the
    // policy stopped keeps its last readings: neither is a backup under way while the policy holds, as
    // a failed flow is none either. The person sees the policy's own state instead.
    // Nor is a flow whose pass stopped and waits for its automatic retry (a file that changed, a daemon
    // that restarted): until the retry runs, the backup waits.
    const bool flowWaits = backupIssue || isHeldByInternetPolicy(engine, allowsTransfers) ||
                           (engine.isAutomaticBackupRetryPending && !engine.isRunningBackup);
    // Direct activity counts whatever the stored error says. The two indirect signs, an upload
    // flow and a pending snapshot the daemon has yet to finalize, count only while nothing makes
    // the flow wait. With uploadFlow true, no direct activity and a standing backup issue,
    // backupBusy is false and the issue can show.
    const bool backupBusy =
        active || (uploadFlow && !flowWaits) ||
        (!uploadFlow && in.pendingSnapshotExists && !flowWaits && daemon.isAwaitingUploadFinalization);
    const bool warpBusy = warp.isWarping;
    const bool otherWork =
        warp.isRestoring || warp.isMaintainingCache || documents.isRunningBackup || documents.isRestoring;
    const bool labRunning = in.recoveryLabLiveState && in.recoveryLabLiveState->isRunning;
    // uploadColor also turns yellow for a daemon that is ready but has an error text; readyColor
    // looks at readiness alone. localColor does not depend on the daemon and is partial green when
    // no folder is protected beside Common Documents.
    const auto uploadColor = daemonErrorClear && daemonReady ? ColorRole::green : ColorRole::yellow;
    const auto readyColor = daemonReady ? ColorRole::green : ColorRole::yellow;
    const auto localColor = in.sourceFolderCount < 1 ? ColorRole::partialGreen : ColorRole::green;
    const auto latestConfirmation = latestProtectionConfirmation(engine);
    const auto protectionStatus = sourceProtectionStatus(in.sourceProtection);

    // ---- Issues, while nothing runs ----
    if (!warpBusy && !otherWork && !labRunning && !in.isSeedRecoverySubmitted && !backupBusy &&
        shown == TrayKind::idle) {
        // Everything has to be quiet to get here, so a stored failure does not cover up work under
        // way; it shows again afterwards if it still stands. A backup issue also beats the pending
        // retry, which is why that test comes last.
        if (backupIssue)
            return trayRule("Backup issue", "Tessellarium could not finish the last backup. Try Scan now.",
                            State::majorFault, ColorRole::red, Condition::backupIssue);
        if (documentsIssue)
            return trayRule("Common Documents issue",
                            "Common Documents needs attention. Review Restore or try Scan now.",
                            State::majorFault, ColorRole::red, Condition::commonDocumentsIssue);
        if (engine.isAutomaticBackupRetryPending)
            return trayRule("Backup waiting", "Tessellarium will retry automatically.");
    }

    // ---- Operations ----
    if (gate.pendingForegroundKind && gate.activeKind != TrayKind::idle) {
        // The title names the waiting operation, while the detail describes the background
        // maintenance in its way if there is one. Restoring and materializing kinds take the
        // restoring state; every other queued kind takes backingUp.
        const TrayKind pending = *gate.pendingForegroundKind;
        const bool restores = pending == TrayKind::backupRestore ||
                              pending == TrayKind::commonDocumentsRestore ||
                              pending == TrayKind::warpRestore || pending == TrayKind::warpMaterialize;
        return trayRunning(trayRule(queuedTitle(pending),
                                    "Waiting. " + (gate.isBackgroundMaintenance
                                                       ? customerDetailLine(gate.customerDetail)
                                                       : std::string("It will start automatically.")),
                                    restores ? State::restoring : State::backingUp, readyColor));
    }
    if (warpBusy || warp.isRestoring || warp.isMaintainingCache || shown == TrayKind::warpUpload ||
        shown == TrayKind::warpRestore || shown == TrayKind::warpMaterialize ||
        shown == TrayKind::warpCacheMaintenance) {
        const bool restores =
            warp.isRestoring || shown == TrayKind::warpRestore || shown == TrayKind::warpMaterialize;
        // Title and detail are filled in below. Cache maintenance is tested before restoring, so
        // with both flags set the title is Updating while the state stays restoring.
        Tray p = trayRule("", "", restores ? State::restoring : State::backingUp, readyColor);
        if (warp.isMaintainingCache || shown == TrayKind::warpCacheMaintenance) {
            p.title = "Updating";
            p.detail = gateDetailLine(TrayKind::warpCacheMaintenance, gate);
        } else {
            p.title = restores ? "Restoring" : "Warping";
            p.detail = defaultOperationDetail(warpStageCode(warp, gate));
        }
        // A pending kind gets this far only with the gate's activeKind idle, since the queue rule
        // above has returned otherwise. The queued warp then replaces the title and detail chosen
        // above.
        if (gate.pendingForegroundKind == TrayKind::warpUpload) {
            p.title = "Zira queued";
            p.detail = "It will start automatically.";
        }
        return trayRunning(p);
    }
    if (documents.isRunningBackup)
        return trayCommonDocumentsRun(documents.isRestoring, localColor);
    if (documents.isRestoring)
        return trayCommonDocumentsRun(true, localColor);
    // The recovery from the seed installs what it finds through the engine's restore state, and the
    // person restored nothing: it is told as the recovery it is.
    const bool recovering = shown == TrayKind::seedRecovery || labRunning || in.isSeedRecoverySubmitted;
    // shown tells the two apart: when the gate names backupRestore, the next rule takes it as an
    // ordinary restore, even while a recovery is submitted.
    if (engine.isRestoring && recovering && shown != TrayKind::backupRestore)
        return trayRunning(
            trayRule("Recovering", "Recovering Tessellarium data.", State::restoring, readyColor));
    if (engine.isRestoring || shown == TrayKind::backupRestore)
        return trayRunning(trayRule("Restoring", "Restoring selected files.", State::restoring, uploadColor));
    // The lower bound matters after the clock was set back: with the finish time ahead of now the
    // difference is negative and would pass the upper test until the clock caught up. Within its
    // span this rule hides the rules below it, a running backup included.
    if (engine.lastRestoreFinishedAt && now >= *engine.lastRestoreFinishedAt &&
        now - *engine.lastRestoreFinishedAt < Tray::kRestoreCompleteShownFor) {
        Tray p = trayRule("Restore complete", "Selected files were restored.", State::restoring, uploadColor,
                          Condition::restoreComplete);
        p.shape = Shape::halfBall;
        return p;
    }
    if (engine.isCompactingStorage || shown == TrayKind::storageCompaction)
        return trayRunning(trayRule("Optimizing", gateDetailLine(TrayKind::storageCompaction, gate),
                                    State::optimizing, uploadColor));
    // From here to the deletion rule the gate's kind is the only sign of the work; no live flag is
    // consulted.
    if (shown == TrayKind::storageMaintenance || shown == TrayKind::ziz3OreveDatabaseMaintenance)
        return trayRunning(trayRule(shown == TrayKind::storageMaintenance ? "Maintaining" : "Ziz3 Oreve",
                                    gateDetailLine(shown, gate), State::optimizing, uploadColor));
    if (shown == TrayKind::commonDocumentsBackup || shown == TrayKind::commonDocumentsRestore)
        return trayCommonDocumentsRun(shown == TrayKind::commonDocumentsRestore, localColor);
    if (shown == TrayKind::commonDocumentsMaintenance)
        return trayRunning(trayRule("Common Documents",
                                    gateDetailLine(TrayKind::commonDocumentsMaintenance, gate),
                                    State::optimizing, localColor));
    if (shown == TrayKind::dataDeletion) {
        // One kind covers both housekeeping and a requested deletion; only the background flag
        // separates them.
        if (gate.isBackgroundMaintenance)
            return trayRunning(trayRule("Maintaining", customerDetailLine(gate.customerVisibleDetail()),
                                        State::optimizing, uploadColor));
        return trayRunning(
            trayRule("Deleting", "Deleting selected data safely.", State::optimizing, uploadColor));
    }
    if (backupBusy) {
        // Finalizing comes first, then uploading, then scanning. A running backup whose step is
        // packageFiles has both scanning and uploading set and reads as uploading. The last case
        // is busy without any of these signs, for example when only the gate shows a backup and
        // the step is not scanSources.
        std::string detail;
        if (uploading || engine.isFinalizingSnapshot)
            detail = engine.isFinalizingSnapshot ? "Finalizing the backup and confirming seed recovery."
                                                 : "Uploading to Ziz3 Oreve.";
        else if (step == BackupEngineWorkflowStep::scanSources || scanning)
            detail = "Scanning protected items.";
        else
            detail = daemonErrorClear && daemonReady ? "Uploading to Ziz3 Oreve." : "Preparing Ziz3 Oreve.";
        return trayRunning(trayRule("Backing up", detail, State::backingUp, uploadColor));
    }

    // ---- Setup and recovery ----
    if (!in.isGuidedSetupComplete)
        return trayRule("Set up Tessellarium", "Step " + std::to_string(in.setupStepNumber) + " of 5.",
                        State::setupNeeded);
    // Comes after the setup rule, so during an unfinished setup a recovery is shown as Recovering
    // only while the engine is restoring, through the earlier rule.
    if (recovering)
        return trayRunning(
            trayRule("Recovering", "Recovering Tessellarium data.", State::restoring, readyColor));

    // ---- Health ----
    using Stage = RenterdUploadReadinessStage;
    if (in.isZiz3OrevePreparationVisible && daemonErrorClear && allowsTransfers) {
        switch (daemon.uploadReadinessStage()) {
        case Stage::offline:
        case Stage::starting:
            return trayRule("Ziz3 Oreve starting", "Preparing Ziz3 Oreve.");
        case Stage::syncing:
            return trayRule("Ziz3 Oreve syncing", "Backups will upload after sync.");
        default:
            return trayRule("Ziz3 Oreve preparing", ziz3OrevePreparationStatusLine(daemon));
        }
    }
    // Must stay above the majorFault test: a first backup that has to wait for a daemon still
    // preparing would otherwise show as a red Needs backup.
    if (allowsTransfers && hasSources && in.sourceProtection &&
        in.sourceProtection->state == TrayProtection::State::neverProtected && daemon.isPreparingUploads())
        return trayRule("Ziz3 Oreve preparing", ziz3OrevePreparationStatusLine(daemon));
    // Takes only expired and neverProtected; aging, overdue and checking wait until the connection
    // rules below have been tried. It sits above the pause rules, so the paused flag has to be
    // added here.
    if (protectionStatus && protectionStatus->state == State::majorFault)
        return protectionStatus->markingAutonomousBackupPaused(engine.isEnginePaused);
    using Health = RenterdProtectedObjectHealthCondition;
    const auto health = daemon.protectedObjectHealthCondition();
    if (health == Health::missing)
        return trayRule("Protected data issue",
                        "Some protected data is unavailable. Tessellarium keeps checking automatically.",
                        State::majorFault, ColorRole::red);
    if (health == Health::incomplete)
        return trayRule("Repairing protection",
                        "Protection has no safety margin. Tessellarium is handling it automatically.");
    // The reason for the block is used only when there is no error text; with one, the wording
    // equals that of the next rule.
    if (warp.presentationStage == TessellariumWarpPresentationStage::blocked)
        return trayRule("Zira issue",
                        warpErrorClear ? warpBlockReasonSentence(warp.requestBlockReason)
                                       : "Tessellarium could not finish the last Zira action. Try again.",
                        State::warning, ColorRole::yellow, Condition::warpIssue);
    if (!warpErrorClear)
        return trayRule("Zira issue", "Tessellarium could not finish the last Zira action. Try again.",
                        State::warning, ColorRole::yellow, Condition::warpIssue);
    // Once this rule has been passed, having no source folders means that Common Documents is the
    // only source.
    if (!hasSources && !documents.isSourceEnabled)
        return trayRule("Setup needed", "Add protected items to start backups.", State::setupNeeded);

    const std::string staleTitle = "Backup stale";
    const std::string stalePaused = "Last backup is older than 24 hours. Scheduled backups are paused.";
    // Every path in this block returns, so the rules after it can count on transfers being held
    // back or on there being no folders. An unreachable daemon is told even while the engine is
    // paused, but a pause hides the sync, credit and readiness rules.
    if (hasSources && allowsTransfers) {
        // Not connected: starting while the daemon has said nothing wrong (a blank text says nothing).
        if (daemon.daemonConnectionCondition() != RenterdDaemonConnectionCondition::connected) {
            if (daemonErrorClear)
                return trayRule("Ziz3 Oreve starting", "Preparing Ziz3 Oreve.");
            return trayRule("Ziz3 Oreve offline", "Ziz3 Oreve service is not available.", State::majorFault,
                            ColorRole::red, Condition::ziz3OreveOffline);
        }
        if (engine.isEnginePaused)
            return trayPaused(isOlderThanADay(latestConfirmation, now)
                                  ? trayRule(staleTitle, stalePaused)
                                  : trayRule("Paused", "Scheduled backups are paused."));
        if (!daemon.isConsensusSynced)
            return trayRule("Ziz3 Oreve syncing", "Backups will upload after sync.");
        if (!daemon.hasPositiveWalletBalance())
            return trayRule("Credits pending", "Tessellarium Credits have not reached this Mac yet.",
                            State::majorFault, ColorRole::red);
        if (!daemonReady)
            return trayRule("Ziz3 Oreve starting", ziz3OrevePreparationStatusLine(daemon));
        if (!daemonErrorClear)
            return trayRule("Check Ziz3 Oreve", "Ziz3 Oreve needs attention. Review Setup and try again.",
                            State::warning, ColorRole::yellow, Condition::ziz3OreveIssue);
        if (protectionStatus)
            return *protectionStatus;
        // Protection is current or unknown here; the engine's own confirmation time then has the
        // last word.
        if (!latestConfirmation)
            return trayRule("Needs scan", "No completed backup yet.");
        if (isOlderThanADay(latestConfirmation, now))
            return trayRule("Backup due", "Tessellarium will scan at the next scheduled slot.");
        return trayRule("Backup current", "Protected in Ziz3 Oreve.", State::healthy, ColorRole::green);
    }
    if (hasSources) {
        if (protectionStatus)
            return protectionStatus->markingAutonomousBackupPaused(engine.isEnginePaused);
        // An empty protectionStatus covers both current and unknown, so this asks the presentation
        // itself when there is one and falls back to the last confirmation when there is not.
        const bool current = in.sourceProtection
                                 ? in.sourceProtection->state == TrayProtection::State::current
                                 : latestConfirmation && !isOlderThanADay(latestConfirmation, now);
        // Holding transfers back does not make a recent backup stale, so the tray stays green and
        // only the detail mentions the internet setting.
        if (current)
            return trayRule("Backup current", "Protection is current. " + internet.statusDescription(),
                            State::healthy, ColorRole::green);
        return trayRule(internet.isPausedForMeteredConnection() ? "Metered connection"
                                                                : internet.shortStatusLabel(),
                        internet.statusDescription());
    }
    // Only Common Documents protects.
    if (in.sourceProtection && in.sourceProtection->state == TrayProtection::State::checking)
        return trayRule("Checking protection", "Loading saved Common Documents backups.");
    // Aging and overdue from protectionStatus are not consulted for Common Documents alone; its
    // snapshot date is tested below instead. A 30-hour-old snapshot is aging there and becomes
    // Backup due here, if nothing is paused and transfers are allowed.
    if (!documents.isAvailable())
        return trayRule("Common Documents unavailable", availabilityStatusText(documents));
    if (engine.isEnginePaused)
        return trayPaused(isOlderThanADay(documents.lastSnapshotAt, now)
                              ? trayRule(staleTitle, stalePaused)
                              : trayRule("Paused", "Scheduled backups are paused.", State::warning,
                                         ColorRole::partialGreen));
    if (!documents.lastSnapshotAt)
        return trayRule("Needs scan", "No completed Common Documents backup yet.", State::warning,
                        ColorRole::partialGreen);
    if (isOlderThanADay(documents.lastSnapshotAt, now)) {
        if (allowsTransfers)
            return trayRule("Backup due", "Tessellarium will scan at the next scheduled slot.",
                            State::warning, ColorRole::partialGreen);
        return trayRule(staleTitle, "Last backup is older than 24 hours. " + internet.statusDescription());
    }
    return trayRule("Backup current", "Protected in Common Documents.", State::healthy, ColorRole::green);
}

std::string TessellariumTrayStatusPresentation::protectionHealthMeaning(
    const TessellariumSourceProtectionPresentation& protection)
{
    using S = TessellariumSourceProtectionPresentation::State;
    const auto name =
        protection.weakestSource ? protection.weakestSource->displayName : std::string("An item");
    switch (protection.state) {
    case S::setupNeeded:
        return "Protection: Choose an item to protect.";
    case S::checking:
        return "Protection: Checking saved backups.";
    case S::current:
        return "Protection: All protected items are current.";
    // An item backed up before carries its age; one never backed up only its name.
    case S::aging:
        // For Photos at 30 hours this reads "Protection: Photos (30h) needs a backup soon."
        return "Protection: " + TessellariumSourceProtectionPresentation::weakestSourceLabel(protection) +
               " needs a backup soon.";
    case S::overdue:
        return "Protection: " + TessellariumSourceProtectionPresentation::weakestSourceLabel(protection) +
               " is overdue.";
    case S::expired:
        return "Protection: " + TessellariumSourceProtectionPresentation::weakestSourceLabel(protection) +
               " is out of date.";
    case S::neverProtected:
        return "Protection: " + name + " has no backup yet.";
    }
    return {};
}

// The first match decides: an operation in progress, then the pause, then blocked transfers, then
// what a responding daemon reports, and last a daemon that does not answer. A pause therefore
// covers up an offline daemon in this layer.
Layer TessellariumTrayStatusPresentation::ziz3OreveActivityLayer(
    const RenterdLiveState& renterd, const TessellariumInternetUsageState& internet,
    const TessellariumTrayStatusPresentation& presentation)
{
    using L = Layer::LayerState;
    using C = Layer::ColorRole;
    const auto layer = [](L state, C color, double fill, bool active, std::string meaning) {
        return Layer{Layer::Role::ziz3OreveActivity, state, color, fill, active, std::move(meaning)};
    };
    const bool blocked = internet.blocksAutomaticTransfers();
    const bool satisfied = internet.pathStatus == TessellariumNetworkPathStatus::satisfied;
    const bool answering = renterd.isProcessRunning && renterd.isApiResponsive;
    if (presentation.isOperationInProgress) {
        // The operation stays active but turns yellow if transfers are blocked or the daemon is
        // not answering or not ready: "Activity: Backing up, waiting to continue." in place of
        // teal and "Activity: Backing up."
        const bool waiting = blocked || !answering || !renterd.isUploadReady();
        return layer(L::active, waiting ? C::yellow : C::teal, 0.58, true,
                     "Activity: " + presentation.title + (waiting ? ", waiting to continue." : "."));
    }
    if (presentation.isAutonomousBackupPaused)
        return layer(L::paused, C::yellow, 0.72, false, "Automatic backups: Paused.");
    // Blocked on a working network path comes from the internet setting and shows gray; blocked
    // without a path is a fault and shows red.
    if (blocked)
        return satisfied ? layer(L::idle, C::gray, 1, false, "Ziz3 Oreve: Paused by internet setting.")
                         : layer(L::majorFault, C::red, 1, false, "Ziz3 Oreve: Waiting for internet.");
    if (answering) {
        // A daemon that is not ready but still has uploads to finalize gets the larger fill, 0.58
        // against 0.45, and is marked active.
        if (!renterd.isUploadReady())
            return layer(L::warning, C::yellow, renterd.isAwaitingUploadFinalization ? 0.58 : 0.45,
                         renterd.isAwaitingUploadFinalization, "Ziz3 Oreve: Preparing.");
        // Speed sets the fill, with 120 Mbit/s as full scale: 60 gives 0.5, 12 would give 0.1 and
        // is raised to 0.38, 120 would give 1 and is cut to 0.92. The speed text takes the current
        // time from tess::now(), not from the inputs make was given.
        if (renterd.isAwaitingUploadFinalization)
            return layer(L::active, C::teal, std::clamp(renterd.networkUploadSpeedMegabitsPerSecond / 120, 0.38, 0.92),
                         true, "Ziz3 Oreve: Uploading at " + renterd.uploadSpeedText(tess::now()) + ".");
        using H = RenterdProtectedObjectHealthCondition;
        switch (renterd.protectedObjectHealthCondition()) {
        case H::notCalculated:
            return layer(L::warning, C::yellow, 0.58, false, "Ziz3 Oreve: Checking protection.");
        case H::healthy:
            return layer(L::healthy, C::green, 1, false, "Ziz3 Oreve: Connected.");
        case H::degraded:
            return layer(L::healthy, C::green, 1, false, "Ziz3 Oreve: Repairing protected data.");
        case H::incomplete:
            return layer(L::warning, C::yellow, 0.72, false, "Ziz3 Oreve: Protection repair is urgent.");
        case H::missing:
            return layer(L::majorFault, C::red, 1, false, "Ziz3 Oreve: Protected data is unavailable.");
        }
    }
    // A daemon that does not answer counts as offline only if an error is recorded; without one it
    // is taken to be starting.
    return renterd.lastErrorDescription ? layer(L::majorFault, C::red, 0.35, false, "Ziz3 Oreve: Offline.")
                                        : layer(L::warning, C::yellow, 0.35, false, "Ziz3 Oreve: Starting.");
}

Layer TessellariumTrayStatusPresentation::networkPermissionLayer(
    const TessellariumInternetUsageState& internet)
{
    const bool satisfied = internet.pathStatus == TessellariumNetworkPathStatus::satisfied;
    const bool allowed = !internet.blocksAutomaticTransfers();
    Layer layer;
    layer.role = Layer::Role::networkPermission;
    layer.fillFraction = 1;
    // A missing network path outranks the policy. Of the blocked cases only the paused policy is
    // singled out; any other block is shown as metered.
    layer.state = !satisfied ? Layer::LayerState::majorFault
                  : allowed  ? Layer::LayerState::allowed
                  : internet.policy == TessellariumInternetUsagePolicy::paused
                      ? Layer::LayerState::paused
                      : Layer::LayerState::blockedMetered;
    layer.colorRole = allowed ? Layer::ColorRole::green : Layer::ColorRole::red;
    layer.meaning = satisfied ? "Internet: " + internet.shortStatusLabel() + "." : "Internet: Offline.";
    return layer;
}

// If the tray reports a major fault and no layer does, the activity layer is replaced so that the
// icon agrees with the status: an expired backup over a connected daemon turns the green layer red
// and gives it the tray's title. A fault already present in any layer is left as it is. Without an
// activity layer the list comes back unchanged.
std::vector<Layer> TessellariumTrayStatusPresentation::applyMajorFaultLayer(
    std::vector<Layer> layers, const TessellariumTrayStatusPresentation& presentation)
{
    if (presentation.state != State::majorFault)
        return layers;
    if (std::any_of(layers.begin(), layers.end(),
                    [](const Layer& layer) { return layer.state == Layer::LayerState::majorFault; }))
        return layers;
    for (auto& layer : layers)
        if (layer.role == Layer::Role::ziz3OreveActivity)
            layer = {Layer::Role::ziz3OreveActivity,
                     Layer::LayerState::majorFault,
                     Layer::ColorRole::red,
                     1,
                     false,
                     "Ziz3 Oreve: " + presentation.title + "."};
    return layers;
}

// Carries the finished tray status over; kind tells only whether something runs, while colour,
// title and detail carry any problem.
TessellariumConsumerActivityPresentation
TessellariumConsumerActivityPresentation::make(const TessellariumTrayStatusPresentation& tray)
{
    TessellariumConsumerActivityPresentation activity;
    activity.kind = tray.isOperationInProgress ? TessellariumConsumerActivityPresentation::Kind::maintenance
                                               : TessellariumConsumerActivityPresentation::Kind::idleHealthy;
    activity.colorRole = tray.colorRole;
    activity.title = tray.title;
    activity.detail = tray.detail;
    activity.isActive = tray.isOperationInProgress;
    return activity;
}

std::string TessellariumConsumerActivityPresentation::statusLine() const
{
    // Title "Backing up" with progress "3 of 8" gives "Status: Backing up · 3 of 8"; absent or
    // empty progress leaves out the dot too.
    auto line = "Status: " + title;
    if (progressText && !progressText->empty())
        line += " \u00b7 " + *progressText;
    return line;
}

TessellariumTrayColor trayColor(Layer::ColorRole role)
{
    switch (role) {
    case Layer::ColorRole::green:
        return {74, 217, 107};
    case Layer::ColorRole::partialGreen:
        return {148, 199, 77};
    case Layer::ColorRole::yellow:
        return {245, 173, 56};
    case Layer::ColorRole::red:
        return {240, 51, 41};
    case Layer::ColorRole::teal:
        return {59, 214, 219};
    case Layer::ColorRole::gray:
        // The channels run from 0 to 255; this gray comes to about 158 and stays a floating-point
        // value.
        return {0.6196 * 255, 0.6196 * 255, 0.6196 * 255};
    }
    return {};
}

// Green and partial green have darker variants for the light appearance, such as 14, 91, 38
// instead of 74, 217, 107; yellow and red are the same in both. The bright values equal those of
// the layer colours above, so a change to one needs the same change in the other to keep them
// matching.
TessellariumTrayColor trayColor(TessellariumTrayStatusPresentation::ColorRole role, bool darkAppearance)
{
    using R = TessellariumTrayStatusPresentation::ColorRole;
    switch (role) {
    case R::yellow:
        return {245, 173, 56};
    case R::red:
        return {240, 51, 41};
    case R::green:
        return darkAppearance ? TessellariumTrayColor{74, 217, 107} : TessellariumTrayColor{14, 91, 38};
    case R::partialGreen:
        return darkAppearance ? TessellariumTrayColor{148, 199, 77} : TessellariumTrayColor{74, 93, 24};
    }
    return {};
}

} // namespace tess
