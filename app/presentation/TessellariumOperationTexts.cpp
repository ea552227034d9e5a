/*
 * Chooses the English sentences and short labels that describe running, queued and blocked work.
 * The gate's detail text, or a default for the kind, passes through one normalizer, so each detail
 * line ends up with an "N of M:" counter in front. The Zira functions combine the gate's visible
 * kind with the runtime's own flags and stage, and the order of their tests decides which one
 * wins. All of them are lookups that change none of the states passed in.
 */
#include "app/presentation/TessellariumOperationTexts.h"

#include "platform/base/TextPattern.h"

#include <QCoreApplication>
#include <QVariant>

#include <algorithm>
#include <cmath>

namespace tess {

// Some sentences already carry "1 of 1:" and pass through customerDetailLine unchanged; the others
// get it there, so "Restoring selected files." becomes "1 of 1: Restoring selected files."
std::string defaultOperationDetail(TessellariumOperationKind kind)
{
    using K = TessellariumOperationKind;
    switch (kind) {
    case K::idle:
        return "Tessellarium is ready.";
    case K::backup:
        return "Checking protected items for changes.";
    case K::backupRestore:
        return "Restoring selected files.";
    case K::storageMaintenance:
        return "1 of 1: Checking protected storage.";
    case K::storageCompaction:
        return "1 of 1: Optimizing Backup and Zira storage.";
    case K::ziz3OreveDatabaseMaintenance:
        return "1 of 1: Optimizing Ziz3 Oreve data.";
    case K::seedRecovery:
        return "Recovering Tessellarium data.";
    case K::commonDocumentsBackup:
        return "Protecting Common Documents.";
    case K::commonDocumentsRestore:
        return "Restoring Common Documents.";
    case K::commonDocumentsMaintenance:
        return "1 of 1: Cleaning old Common Documents backups.";
    case K::dataDeletion:
        return "Deleting selected data safely.";
    case K::warpUpload:
        return "Protecting selected files with Zira.";
    case K::warpRestore:
        return "Restoring selected warped files.";
    case K::warpMaterialize:
        return "Opening the selected warped file.";
    case K::warpCacheMaintenance:
        return "1 of 1: Updating local Zira files.";
    }
    // Reached only by a value outside the enumerators. The switch has no default label, which lets
    // a compiler warn when a new kind lacks a sentence.
    return "Tessellarium is ready.";
}

// Missing, empty and all-blank text give "1 of 1: Checking protected storage." A text such as " 2
// of 5: Copying " is trimmed and otherwise kept.
std::string customerDetailLine(const std::optional<std::string>& text)
{
    std::string value = text.value_or("");
    const auto first = value.find_first_not_of(" \t\r\n");
    // The npos test comes first because substr throws when its start lies beyond the end of the
    // string.
    value = first == std::string::npos ? std::string()
                                       : value.substr(first, value.find_last_not_of(" \t\r\n") - first + 1);
    if (value.empty())
        value = "Checking protected storage.";
    // Anchored at the start, so it relies on the trimming above. The colon is required: "2 of 5
    // files" doesn't count as a counter and becomes "1 of 1: 2 of 5 files". Being static, the
    // pattern is built once.
    static const TextPattern counter("^[0-9]+ of [0-9]+:");
    if (counter.isFoundIn(value))
        return value;
    return "1 of 1: " + value;
}

// A waiting foreground request takes precedence over the running operation, whose detail is then
// ignored. If the chosen side has no detail, the default sentence for kind is used, so the caller
// should pass the kind that it is showing.
std::string gateDetailLine(TessellariumOperationKind kind, const TessellariumOperationGateState& gate)
{
    std::optional<std::string> source;
    // The running operation's own text is used only when the gate marks it as customer visible; a
    // hidden one shows the default sentence.
    if (!gate.pendingForegroundKind)
        source = gate.isCustomerVisible && gate.customerDetail ? gate.customerDetail
                                                               : std::optional(defaultOperationDetail(kind));
    else
        source = gate.pendingForegroundCustomerDetail ? gate.pendingForegroundCustomerDetail
                                                      : std::optional(defaultOperationDetail(kind));
    return customerDetailLine(source);
}

std::string queuedTitle(TessellariumOperationKind pendingKind)
{
    using K = TessellariumOperationKind;
    switch (pendingKind) {
    case K::backup:
        return "Backup queued";
    case K::backupRestore:
        return "Restore queued";
    case K::seedRecovery:
        return "Recovery queued";
    case K::commonDocumentsBackup:
        return "Common Documents queued";
    case K::commonDocumentsRestore:
        return "Common Documents restore queued";
    case K::dataDeletion:
        return "Delete queued";
    case K::warpUpload:
        return "Zira queued";
    case K::warpRestore:
    case K::warpMaterialize:
        return "Zira restore queued";
    // Idle and the maintenance kinds have no title of their own and share this one.
    default:
        return "Action queued";
    }
}

// The first match wins: a Zira kind shown by the gate, then cache maintenance, restoring and
// warping in the runtime, then idle.
TessellariumOperationKind warpStageCode(const TessellariumWarpRuntimeState& warp,
                                        const TessellariumOperationGateState& gate)
{
    using K = TessellariumOperationKind;
    // Another visible kind, such as backup, doesn't end the search; the runtime's flags are still
    // asked, so Zira work beside it is reported.
    const auto shown = gate.customerVisibleKind();
    if (shown == K::warpUpload || shown == K::warpRestore || shown == K::warpMaterialize ||
        shown == K::warpCacheMaintenance)
        return shown;
    if (warp.isMaintainingCache)
        return K::warpCacheMaintenance;
    // The runtime has one flag for both kinds of restore, so the opening stage tells a single file
    // being opened from a general restore.
    if (warp.isRestoring)
        return warp.presentationStage == TessellariumWarpPresentationStage::opening ? K::warpMaterialize
                                                                                    : K::warpRestore;
    return warp.isWarping ? K::warpUpload : K::idle;
}

std::string warpActivityTitle(const TessellariumWarpRuntimeState& warp, const TessellariumOperationGateState& gate)
{
    using S = TessellariumWarpPresentationStage;
    // Tested before the stage, so cache maintenance reads "Updating" whatever stage the runtime
    // holds.
    if (warp.isMaintainingCache || gate.customerVisibleKind() == TessellariumOperationKind::warpCacheMaintenance)
        return "Updating";
    switch (warp.presentationStage) {
    case S::verifying:
        return "Verifying";
    case S::recoveryCheckpoint:
        return "Recovery update";
    case S::securingRemoteData:
        return "Securing";
    case S::replacingLocalFolder:
        return "Replacing";
    // Covers cleaning as well, which has a label of its own only in warpProgressText.
    default:
        return "Warping";
    }
}

// A named stage hides the numbers. Otherwise the file count is preferred to the fraction, and
// nullopt tells the caller that there is nothing to show.
std::optional<std::string> warpProgressText(const TessellariumWarpRuntimeState& warp)
{
    using S = TessellariumWarpPresentationStage;
    switch (warp.presentationStage) {
    case S::verifying:
        return "Verifying";
    case S::recoveryCheckpoint:
        return "Recovery";
    case S::securingRemoteData:
        return "Securing";
    case S::replacingLocalFolder:
        return "Replacing";
    case S::cleaning:
        return "Cleaning";
    default:
        break;
    }
    // With 3 of 12 files processed this gives "3/12"; the test for at least one file avoids a
    // meaningless "0/0".
    if (warp.currentTotalFileCount >= 1)
        return std::to_string(warp.currentProcessedFileCount) + "/" + std::to_string(warp.currentTotalFileCount);
    if (warp.currentProgressFraction)
        return activityPercentText(*warp.currentProgressFraction);
    return std::nullopt;
}

std::pair<std::string, std::string> appVersionAndBuild()
{
    // The program sets both at start; the build is a property of the application object, which a
    // desktop program has no standard place for.
    const auto version = QCoreApplication::applicationVersion().toStdString();
    // Without an application object there is no property to read. A property that was never set
    // converts to an empty string, so both cases end in the fallback "0" below.
    const auto build = QCoreApplication::instance()
                           ? QCoreApplication::instance()->property("tessellariumBuildVersion").toString().toStdString()
                           : std::string();
    return {version.empty() ? "0.0.0" : version, build.empty() ? "0" : build};
}

std::string warpBlockReasonSentence(const std::optional<TessellariumWarpRequestBlockReason>& reason)
{
    using R = TessellariumWarpRequestBlockReason;
    // A missing reason is treated as invalidFolder and gets the general sentence at the end.
    switch (reason.value_or(R::invalidFolder)) {
    case R::tooManyFolders:
        return "Choose no more than 25 folders, then try Zira again.";
    case R::currentWarp:
        return "A current Zira is inside this folder. Restore it first.";
    case R::unownedWarpData:
        return "This is not a current Zira.";
    case R::backupSourceFolder:
        return std::string(kBackupSourceFolderRefusal);
    case R::invalidFolder:
        break;
    }
    return "Choose a readable folder with files, then try Zira again.";
}

std::string ziz3OrevePreparationStatusLine(const RenterdLiveState& daemon)
{
    using Stage = RenterdUploadReadinessStage;
    // The two upload setup stages share one sentence, while starting and enablingUploadSettings
    // leave the switch for the general line below.
    switch (daemon.uploadReadinessStage()) {
    case Stage::offline:
        return "Ziz3 Oreve is not available. Tessellarium will keep checking.";
    case Stage::syncing:
        return "Ziz3 Oreve is syncing before backups can continue.";
    case Stage::awaitingCredits:
        return "Tessellarium Credits are needed before uploads can start.";
    case Stage::cleanupRecoveryHold:
        return "Recovery cleanup is finalizing before backups can resume.";
    case Stage::recoveryTestingHold:
        return "Tessellarium is preserving the recovered setup.";
    case Stage::preparingUploadCapacity:
        return "Preparing Ziz3 Oreve storage.";
    case Stage::checkingUploadSetup:
    case Stage::finishingUploadSetup:
        return "Finishing Ziz3 Oreve upload setup.";
    case Stage::ready:
        return "Ziz3 Oreve is ready.";
    case Stage::starting:
    case Stage::enablingUploadSettings:
        break;
    }
    return "Preparing Ziz3 Oreve.";
}

std::string activityPercentText(double fraction)
{
    // NaN is handled apart because clamp would return it unchanged and llround has no defined
    // result for it. Infinities are clamped to 0 or 1.
    const double value = std::isnan(fraction) ? 0 : std::clamp(fraction, 0.0, 1.0);
    const auto whole = std::llround(value * 100);
    // Keeps work that has begun from reading "0%": 0.004 rounds to 0 and gives "<1%", while an
    // exact 0 gives "0%". At the other end, 0.996 already rounds to "100%".
    if (whole == 0 && value > 0)
        return "<1%";
    return std::to_string(whole) + "%";
}

} // namespace tess
