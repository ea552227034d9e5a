/*
 * Turns backup engine, Ziz3 Oreve daemon and account state into the texts, colours and enabled
 * flags that the control window shows. State comes in through arguments and results go out as
 * plain values; the one thing kept between calls is constant static data. guidanceIssues builds
 * the list that attentionRole, internetHighlightRole and warpFolderRow later search by target
 * action, so it has to run before them. The network presentation works by precedence: the first
 * matching condition sets the state, label and detail. Several helpers return English text that a
 * later step has to translate, so check where translate is applied before moving a string.
 */
#include "app/presentation/TessellariumControlWindowGuidance.h"

#include "app/presentation/TessellariumConsumerWindowState.h"
#include "app/presentation/BackupEngineWorkflowPresentation.h"
#include "app/presentation/TessellariumControlWindowPresentation.h"
#include "core/Decimal.h"
#include "core/HastingsAmounts.h"
#include "core/TessellariumConsumerMainCopy.h"
#include "core/TessellariumLocalizedFormats.h"
#include "engine/controller/BackupEngineLiveState.h"
#include "engine/startup/BackupEngineMessageClassification.h"
#include "renterd/livestate/RenterdLiveState.h"
#include "renterd/livestate/RenterdMoneyTexts.h"

#include <algorithm>
#include <cmath>

namespace tess {

namespace {

using Issue = TessellariumConsumerGuidanceIssue;
using Role = TessellariumTrayStatusPresentation::ColorRole;
using Kind = TessellariumConsumerActivityPresentation::Kind;
using NetState = TessellariumNetworkActivityPresentation::State;

// The English wording itself is the argument that gets looked up, so rewording a literal in a
// caller also changes what the copy table is asked for.
std::string translate(const std::string& english, TessellariumLanguage selection)
{
    return TessellariumConsumerMainCopy::translate(english, selection);
}

// An error made up only of spaces or newlines counts as no error, so it raises no retry request in
// guidanceIssues.
bool hasText(const std::optional<std::string>& text)
{
    return text && !trimmedWhitespaceAndNewlines(*text).empty();
}

bool isAbove(std::string_view hastings, std::string_view than)
{
    // A comparison that yields no result is read as -1, so an unreadable amount counts as not
    // above. Equal amounts give 0 and also fail the test.
    return compareHastings(hastings, than).value_or(-1) > 0;
}

// A spendable balance may be written with a fraction; it counts when it reads as a number above 0.
bool readsAboveZero(std::string_view text)
{
    const auto number = Decimal::parse(text);
    return number && number->signum() > 0;
}

// At least the required number of upload worker accounts is ready (a requirement below 2 counts as 1).
bool hasEnoughReadyWorkerAccounts(const RenterdLiveState& daemon)
{
    // The floor of 1 stops a requirement of 0 from being met by no ready account at all: with 3
    // accounts, 0 ready and a requirement of 0, the test becomes 0 >= 1 and fails.
    const auto required =
        daemon.uploadWorkerAccountRequiredReadyCount < 2 ? 1 : daemon.uploadWorkerAccountRequiredReadyCount;
    return daemon.uploadWorkerAccountTotalCount >= 1 && daemon.uploadWorkerAccountReadyCount >= required;
}

std::string speedText(double bytesPerSecond)
{
    // The clamp to 0 has to come before the cast, because a negative value cast to an unsigned
    // type would wrap to a huge byte count. A speed of -5 is therefore formatted as 0 bytes, and
    // 1500.6 as 1501.
    return workflow::megabyteGigabyteByteCount(
               static_cast<std::uint64_t>(std::llround(std::max(bytesPerSecond, 0.0)))) +
           "/s";
}

// Gives no text for a speed of zero or less, which lets callers leave the local speed field empty
// instead of showing a zero rate.
std::optional<std::string> speedTextWhenMoving(double bytesPerSecond)
{
    if (bytesPerSecond > 0)
        return speedText(bytesPerSecond);
    return std::nullopt;
}

} // namespace

// ---- Guidance issues ----

std::vector<TessellariumConsumerGuidanceIssue> guidanceIssues(const TessellariumGuidanceInputs& in,
                                                              TessellariumLanguage selection)
{
    using R = Issue::Reason;
    using A = Issue::TargetAction;
    using C = TessellariumTrayStatusPresentation::Condition;
    using P = TessellariumSourceProtectionPresentation::State;
    // Issues keep the order in which they are added, with red and yellow mixed, and several can be
    // present at once. For example, a paused engine with an overdue source gives backupsPaused
    // followed by protectionOverdue.
    std::vector<Issue> issues;
    // Builds one issue and translates its help text on the spot, so consumers such as
    // warpFolderRow can show helpText as it is.
    const auto add = [&](R reason, A action, Role role, const char* help) {
        const auto section = reason == R::sourcesNeeded ? TessellariumConsumerExpansion::sources
                                                        : TessellariumConsumerExpansion::actions;
        issues.push_back({reason, section, action, role, translate(help, selection)});
    };
    // Unfinished setup hides every other issue: the list is returned with this single entry, since
    // the later checks would ask for things that setup itself still has to provide.
    if (!in.isGuidedSetupComplete) {
        add(R::setupIncomplete, A::finishSetup, Role::yellow,
            "Open setup and finish preparing Tessellarium.");
        return issues;
    }
    if (in.satisfiedAccessCheckCount < 4)
        add(R::macAccessNeeded, A::reviewSetup, Role::red,
            "Review the Mac access Tessellarium needs to read selected files.");
    if (!in.hasAnyProtectedSource)
        add(R::sourcesNeeded, A::chooseSources, Role::red, "Choose at least one item to protect.");
    if (in.isEnginePaused)
        add(R::backupsPaused, A::resumeBackups, Role::yellow, "Resume scheduled backups.");
    if (in.internetPolicy == TessellariumInternetUsagePolicy::paused)
        add(R::internetPaused, A::resumeInternet, Role::yellow, "Set Internet to Auto to resume transfers.");
    if (in.trayCondition == C::backupIssue)
        add(R::backupNeedsRetry, A::scanNow, Role::red, "Run Scan now to retry the failed backup safely.");
    // Kept in a variable because it is used twice: it raises its own issue here and holds back the
    // protection age issues below, which would ask for the same Scan now. A backup or restore of
    // Common Documents under way silences an old error until it ends.
    const bool documentsNeedRetry = in.isCommonDocumentsSourceEnabled &&
                                    hasText(in.commonDocumentsLastError) &&
                                    !in.isCommonDocumentsRunningBackup && !in.isCommonDocumentsRestoring;
    if (documentsNeedRetry)
        add(R::commonDocumentsNeedsRetry, A::scanNow, Role::red,
            "Run Scan now to retry Common Documents safely.");
    // The last error stays quiet while any Zira work runs, whether warping, restoring or cache
    // maintenance, because that run may replace it.
    if (hasText(in.warpLastError) && !in.isWarping && !in.isWarpRestoring && !in.isWarpMaintainingCache)
        add(R::warpNeedsRetry, A::warpFolder, Role::yellow,
            "Review the original folder, then try Zira again.");
    // Two tray conditions lead to the same request. As trayCondition holds one value at a time,
    // this and the backupNeedsRetry issue cannot appear together.
    const bool daemonTrouble =
        in.trayCondition == C::ziz3OreveOffline || in.trayCondition == C::ziz3OreveIssue;
    if (daemonTrouble)
        add(R::ziz3OreveNeedsRetry, A::scanNow, Role::red, "Run Scan now to retry Ziz3 Oreve safely.");
    // Funding is asked for only once there is something to store, either a saved source folder or
    // a folder already warped. A new user with neither sees no funding request.
    const bool usesZiz3Oreve = in.savedSourceFolderCount > 0 || in.knownWarpedFolderCount > 0;
    // Either balance is enough. The confirmed one is compared as a Hastings amount, while the
    // spendable one goes through Decimal because it may have a fraction, such as 0.5, which counts
    // as funded.
    const bool funded =
        isAbove(in.walletConfirmedBalanceHastings, "0") || readsAboveZero(in.walletSpendableBalanceHastings);
    if (usesZiz3Oreve && !funded)
        add(R::localFundingNeeded, A::manageAccount, Role::red,
            "Open Account to finish adding TP Credits to this Mac.");
    // A protection age asks for a backup through Scan now, which a backup or a restore under way holds
    // back: the run under way is the backup asked for, and a restore's end brings the request back.
    if (in.hasAnyProtectedSource && !documentsNeedRetry && in.trayCondition != C::backupIssue &&
        !daemonTrouble && !in.isEngineRunningBackupOrRestore) {
        // Only three states ask for a backup. Overdue is yellow, while expired and neverProtected
        // are red; the remaining states add nothing.
        switch (in.protectionState) {
        case P::overdue:
            add(R::protectionOverdue, A::scanNow, Role::yellow,
                "Run a backup now because protection is overdue.");
            break;
        case P::expired:
            add(R::protectionExpired, A::scanNow, Role::red,
                "Run a backup now because protection is out of date.");
            break;
        case P::neverProtected:
            add(R::firstBackupNeeded, A::scanNow, Role::red, "Run the first backup for the selected item.");
            break;
        default:
            break;
        }
    }
    return issues;
}

namespace {
enum class Ziz3OreveStatus { check, syncing, connected };
// Reduces daemon state to one of three values, which the label and the sentence below both use so
// that they cannot disagree. The tests run from the most basic need upward: a process that does
// not answer gives check whatever its consensus flag says.
Ziz3OreveStatus ziz3OreveStatus(const RenterdLiveState& daemon)
{
    if (!daemon.isProcessRunning || !daemon.isApiResponsive)
        return Ziz3OreveStatus::check;
    if (!daemon.isConsensusSynced)
        return Ziz3OreveStatus::syncing;
    // Unknown readiness counts as connected, so a synced daemon is not shown as syncing merely
    // because its worker accounts have not been reported. Once readiness is known, too few ready
    // accounts bring the status back to syncing.
    if (!daemon.isUploadWorkerAccountReadinessKnown)
        return Ziz3OreveStatus::connected;
    return hasEnoughReadyWorkerAccounts(daemon) ? Ziz3OreveStatus::connected : Ziz3OreveStatus::syncing;
}
} // namespace

// Returns untranslated English, so a caller that shows it in another language has to translate it.
// The return after the switch covers a value outside the enumeration and gives the most cautious
// label.
std::string ziz3OreveStatusLabel(const RenterdLiveState& daemon)
{
    switch (ziz3OreveStatus(daemon)) {
    case Ziz3OreveStatus::check:
        return "Check";
    case Ziz3OreveStatus::syncing:
        return "Syncing";
    case Ziz3OreveStatus::connected:
        return "Connected";
    }
    return "Check";
}

std::string ziz3OreveStatusSentence(const RenterdLiveState& daemon)
{
    switch (ziz3OreveStatus(daemon)) {
    case Ziz3OreveStatus::check:
        return "Ziz3 Oreve needs attention.";
    case Ziz3OreveStatus::syncing:
        return "Ziz3 Oreve is syncing.";
    case Ziz3OreveStatus::connected:
        return "Ziz3 Oreve is connected.";
    }
    return "Ziz3 Oreve needs attention.";
}

// ---- Network activity ----

TessellariumNetworkActivityPresentation TessellariumNetworkActivityPresentation::make(
    const BackupEngineLiveState& engine, const RenterdLiveState& daemon,
    const TessellariumConsumerActivityPresentation& activity, bool hasActiveUploadFlow,
    std::chrono::system_clock::time_point now, const TessellariumWarpRuntimeState* warp)
{
    // Works in three stages: an early exit for a daemon that does not answer, then default values
    // and three lambdas that fill the result, then a decision tree that picks one of those
    // lambdas. The lambdas write to p by reference, so a field they leave alone keeps the default
    // set before them.
    TessellariumNetworkActivityPresentation p;
    const auto total = engine.currentUploadTotalBytes;
    const auto sent = engine.currentUploadBytesSent;
    const double speed = engine.currentUploadSpeedBytesPerSecond;
    // This exit comes before any question about host activity, so the upload and download flags
    // stay at their initial values and the four texts agree on Offline.
    if (!daemon.isProcessRunning || !daemon.isApiResponsive) {
        p.state = NetState::unavailable;
        p.label = p.speedText = p.ziz3OreveUploadSpeedText = p.ziz3OreveDownloadSpeedText = "Offline";
        p.detail = "Ziz3 Oreve is not responding.";
        // The engine can still be moving bytes locally while the daemon is silent, so its own
        // speed is kept if it is above zero.
        p.localTransferSpeedText = speedTextWhenMoving(speed);
        p.colorRole = Role::red;
        return p;
    }
    const bool up = daemon.hasRecentHostUploadActivity(now);
    const bool down = daemon.hasRecentHostDownloadActivity(now);
    p.isZiz3OreveUploadActive = up;
    p.isZiz3OreveDownloadActive = down;
    p.ziz3OreveUploadSpeedText = up ? "Active" : "Idle";
    p.ziz3OreveDownloadSpeedText = down ? "Active" : "Idle";
    // The activity supplies the starting colour and the result starts as active. Only the Queued
    // and Idle outcomes in settle clear isActive again, and showsUploadActivity and
    // showsDownloadActivity depend on that flag.
    p.colorRole = activity.colorRole;
    p.isActive = true;
    // Two different measures: the transfer speed goes with Sending, while the recent flow speed is
    // used only by Preparing. Either can be empty, and each place that shows one has its own
    // substitute text.
    const auto engineSpeed = workflow::localTransferSpeedText(engine, now);
    const auto flowSpeed = workflow::recentFlowSpeedText(engine, now);
    const std::string fallback = activity.progressText.value_or("Working");
    const bool isPackage = activity.kind == Kind::package;
    // The warp state is optional. Without it this speed is empty, and the warp branches in settle
    // are skipped by their own null tests.
    const auto warpSpeed = warp ? currentTransferSpeedText(*warp, now) : std::nullopt;

    // The speed text goes from best to weakest evidence: a measured speed, then a note that no
    // file size is known, then progress. The percentage is reached only when total is at least 1.
    // With 50 of 200 bytes sent and no measured speed, the text is the percentage followed by both
    // byte counts in brackets. A negative sent value is raised to 0 before the unsigned cast.
    const auto sending = [&] {
        p.state = NetState::localTransfer;
        p.label = "Sending";
        p.detail = "Tessellarium is sending files to Ziz3 Oreve. Ziz3 Oreve secures them before completion.";
        p.localTransferSpeedText = engineSpeed;
        if (engineSpeed)
            p.speedText = *engineSpeed;
        else if (total < 1)
            p.speedText = "Waiting for the next queued file.";
        else
            p.speedText = workflow::uploadPercentText(engine) + " (" +
                          workflow::megabyteGigabyteByteCount(
                              static_cast<std::uint64_t>(std::max<std::int64_t>(sent, 0))) +
                          " of " + workflow::megabyteGigabyteByteCount(static_cast<std::uint64_t>(total)) +
                          ")";
    };
    // Marks data that is packed locally but not yet sent. The state is bufferedLocal, so
    // showsUploadActivity stays false unless the daemon itself reports recent uploads to hosts.
    const auto preparing = [&] {
        p.state = NetState::bufferedLocal;
        p.label = "Preparing";
        p.detail = "Tessellarium is packaging files before sending them to Ziz3 Oreve.";
        p.localTransferSpeedText = flowSpeed;
        p.speedText = flowSpeed.value_or(fallback);
    };
    // Matters only when buffered data blocks an activity: yes lets the engine's measured speed be
    // shown, while package allows that only if the activity kind is package.
    enum class EngineFirst { yes, package };
    // Chooses the outcome when the byte counters alone do not prove sending or preparing.
    // Conditions are tested in order of precedence and each match returns: Zira restore, other
    // Zira work, upload finalization, buffered data, a measured engine speed, blocking work,
    // restore and document activities, host traffic, and finally idle. Moving a block changes
    // which label wins when several are true.
    const auto settle = [&](EngineFirst engineFirst, bool maySend) {
        if (warp && warp->isRestoring) {
            p.state = NetState::downloadTransfer;
            p.label = "Restoring Zira";
            p.detail = "Tessellarium is downloading Zira data from Ziz3 Oreve.";
            p.localTransferSpeedText = warpSpeed;
            p.speedText = warpSpeed.value_or("Working");
            return;
        }
        if (warp && (warp->isWarping || warp->isMaintainingCache)) {
            p.localTransferSpeedText = warpSpeed;
            // At this stage the work is on the daemon's side, so the text follows host uploads
            // instead of the warp speed. Measuring stands in when no recent host upload is seen,
            // and replaces the Idle set earlier in the upload field.
            if (warp->presentationStage == TessellariumWarpPresentationStage::securingRemoteData) {
                p.state = NetState::ziz3OreveUpload;
                p.label = "Securing Zira";
                p.detail = "Ziz3 Oreve is securing Zira data before verification.";
                p.speedText = p.ziz3OreveUploadSpeedText = up ? "Active" : "Measuring";
                return;
            }
            // A measured warp speed is what makes this count as a transfer. Without one the state
            // is bufferedLocal, so no upload is claimed while files are merely being processed.
            p.state = warpSpeed ? NetState::localTransfer : NetState::bufferedLocal;
            // The recovery checkpoint stage is tested first, so it sets the label even during
            // cache maintenance. Warping is left for a run that is neither.
            p.label = warp->presentationStage == TessellariumWarpPresentationStage::recoveryCheckpoint
                          ? "Recovery update"
                      : warp->isMaintainingCache ? "Updating Zira"
                                                 : "Warping";
            p.detail = "Tessellarium is processing Zira data and will verify that Ziz3 Oreve stored it before "
                       "completion.";
            p.speedText = warpSpeed.value_or("Working");
            return;
        }
        // Any non-zero counter is enough. This covers packed backup bytes and unfinished objects
        // from both the backup and warp buckets, so data left by one kind of work shows up even
        // when the other is quiet.
        const bool holdsData = daemon.backupBucketBufferedPackedBytesUsed != 0 ||
                               daemon.backupBucketUnfinishedObjectBytesUsed != 0 ||
                               daemon.warpBucketUnfinishedObjectBytesUsed != 0;
        // Comes before the holdsData test because unfinished bytes may well exist while
        // finalization is awaited, and Uploading tells the user more than Securing or Queued.
        if (daemon.isAwaitingUploadFinalization) {
            p.state = NetState::ziz3OreveUpload;
            p.label = "Uploading";
            p.detail = "Ziz3 Oreve is securing uploaded data.";
            p.speedText = p.ziz3OreveUploadSpeedText = daemon.uploadSpeedText(now);
            p.localTransferSpeedText = speedTextWhenMoving(speed);
            return;
        }
        if (holdsData) {
            p.state = NetState::bufferedLocal;
            // The same buffered bytes read differently depending on whether an operation waits for
            // them. If it does, the result stays active as Securing; otherwise it becomes a
            // yellow, inactive Queued, so showsUploadActivity does not report it as movement.
            if (activity.isBlocking) {
                p.label = "Securing";
                p.detail =
                    "Ziz3 Oreve is securing this data before Tessellarium marks the operation complete.";
                const bool tryEngine = engineFirst == EngineFirst::yes || isPackage;
                if (tryEngine && engineSpeed) {
                    p.speedText = *engineSpeed;
                    p.localTransferSpeedText = engineSpeed;
                } else {
                    p.speedText = fallback;
                }
            } else {
                p.label = p.speedText = "Queued";
                p.detail = "Data is queued locally while Ziz3 Oreve prepares to save it.";
                p.localTransferSpeedText = speedTextWhenMoving(speed);
                p.colorRole = Role::yellow;
                p.isActive = false;
            }
            return;
        }
        // maySend lets the caller veto Sending even when a speed was measured. It is false when no
        // backup queue item or upload size backs that speed up.
        if (engineSpeed && maySend) {
            sending();
            p.speedText = *engineSpeed;
            p.localTransferSpeedText = engineSpeed;
            return;
        }
        // These three kinds count as pending work on their own. Any other blocking activity also
        // needs an upload flow, a publish or a snapshot being finalized before it is described
        // here.
        const bool blockingKind =
            isPackage || activity.kind == Kind::ziz3OreveWait || activity.kind == Kind::finalize;
        if (activity.isBlocking &&
            (blockingKind || hasActiveUploadFlow || engine.isPublishingPendingSnapshot ||
             engine.isPublishingCurrentBatchToHosts || engine.isFinalizingSnapshot)) {
            p.state = NetState::bufferedLocal;
            // Without a known total the engine speed is shown only for packaging. In other cases
            // it is dropped, and the activity's progress text takes its place.
            p.localTransferSpeedText = isPackage || total > 0 ? engineSpeed : std::nullopt;
            p.speedText = p.localTransferSpeedText.value_or(fallback);
            if (activity.kind == Kind::ziz3OreveWait) {
                p.label = "Securing";
                p.detail = "Ziz3 Oreve is confirming this backup before Tessellarium marks it complete.";
            } else if (activity.kind == Kind::finalize) {
                p.label = "Finalizing";
                p.detail = "Tessellarium is verifying saved data and finishing the backup.";
            } else {
                p.label = "Packaging";
                p.detail =
                    "Tessellarium is preparing backup data for Ziz3 Oreve and waiting for durable storage "
                    "when needed.";
            }
            return;
        }
        // Restores get here unless they are blocking while an upload flow, publish or finalize
        // step is also under way, in which case the block above has already described them.
        switch (activity.kind) {
        case Kind::restore:
        case Kind::commonDocumentsRestore:
        case Kind::seedRecovery:
            p.state = NetState::downloadTransfer;
            p.label = activity.kind == Kind::seedRecovery ? "Recovering" : "Restoring";
            p.detail = activity.kind == Kind::seedRecovery
                           ? "Tessellarium is recovering protected account data."
                           : "Tessellarium is restoring data through Ziz3 Oreve.";
            p.speedText = fallback;
            p.localTransferSpeedText = speedTextWhenMoving(engine.currentRestoreSpeedBytesPerSecond);
            return;
        case Kind::commonDocumentsBackup:
            p.state = NetState::localTransfer;
            p.label = "Saving";
            p.speedText = "Working";
            p.detail = "Tessellarium is saving encrypted Common Documents data.";
            return;
        default:
            break;
        }
        // Traffic that no engine activity explains, such as the daemon working by itself. With
        // both directions active the state can name only the upload, but the two flags set earlier
        // still let detailText report both.
        if (up || down) {
            p.speedText = "Active";
            p.colorRole = Role::green;
            if (up && down) {
                p.state = NetState::ziz3OreveUpload;
                p.label = "Moving data";
                p.detail = "Ziz3 Oreve is sending and receiving data now.";
            } else if (down) {
                p.state = NetState::downloadTransfer;
                p.label = "Receiving";
                p.detail = "Ziz3 Oreve is receiving data now.";
            } else {
                p.state = NetState::ziz3OreveUpload;
                p.label = "Sending";
                p.detail = "Ziz3 Oreve is sending data now.";
            }
            return;
        }
        // Nothing matched. The colour turns green only if the daemon is ready for uploads;
        // otherwise the activity keeps its own colour, so a warning is not hidden behind an idle
        // label.
        p.state = NetState::idle;
        p.label = p.speedText = "Idle";
        p.detail = "No Ziz3 Oreve upload is active.";
        p.isActive = false;
        p.localTransferSpeedText = speedTextWhenMoving(speed);
        p.colorRole = daemon.isUploadReady() ? Role::green : activity.colorRole;
    };

    // The tree reads three counters: total is the upload size, sent the bytes gone and speed the
    // current rate. It splits first into building a payload, then no ordinary backup transfer
    // under way, then a running backup. A clear sign of movement gives sending, a known size with
    // nothing sent usually gives preparing, and settle decides the rest.
    if (isPackage || engine.isInQueuedPayloadBuildStep) {
        if (total < 1) {
            if (speed > 0)
                sending();
            else
                settle(EngineFirst::package, true);
        } else if (sent > 0) {
            // A full counter alone does not mean the transfer is over. With 100 of 100 bytes sent,
            // a speed above 0 still gives Sending, while a speed of 0 goes to settle, which can
            // then show securing or finalizing.
            if (sent < total || speed > 0)
                sending();
            else
                settle(EngineFirst::yes, true);
        } else if (speed > 0) {
            sending();
        } else if (!isPackage || engine.isInQueuedPayloadBuildStep || engine.isRunningBackup) {
            // A size is known but nothing is sent or moving. This is preparing as long as the
            // build step or a backup is running; a leftover package activity with neither goes to
            // settle.
            preparing();
        } else {
            settle(EngineFirst::yes, true);
        }
    } else if (!engine.isRunningBackup || engine.isPublishingPendingSnapshot ||
               engine.isEvaluatingPendingSnapshotPublication) {
        // With no upload size there is nothing to send, so maySend is false and a measured speed
        // cannot turn this into Sending. With a size, no bytes sent and a backup running, the
        // result is Preparing.
        if (total < 1)
            settle(EngineFirst::package, false);
        else if (sent <= 0 && ((speed > 0 && (engine.isInQueuedPayloadBuildStep || engine.isRunningBackup)) ||
                               (speed <= 0 && engine.isRunningBackup)))
            preparing();
        else
            settle(EngineFirst::yes, true);
    } else {
        // An ordinary running backup. Before the size is known, a current queue item is needed to
        // treat speed as sending, and its presence is also passed to settle as maySend.
        if (total < 1) {
            if (engine.currentQueueItemPath && speed > 0)
                sending();
            else
                settle(EngineFirst::package, engine.currentQueueItemPath.has_value());
        } else if (sent <= 0) {
            if (speed > 0)
                sending();
            else
                preparing();
        } else if (sent < total || speed > 0) {
            sending();
        } else {
            settle(EngineFirst::yes, true);
        }
    }
    return p;
}

// Host traffic counts by itself. Otherwise the state must name an upload and the result must be
// active, which keeps Queued and Idle from showing as movement.
bool TessellariumNetworkActivityPresentation::showsUploadActivity() const
{
    return isZiz3OreveUploadActive ||
           (isActive && (state == NetState::localTransfer || state == NetState::ziz3OreveUpload));
}

bool TessellariumNetworkActivityPresentation::showsDownloadActivity() const
{
    return isZiz3OreveDownloadActive || (isActive && state == NetState::downloadTransfer);
}

// Built from the two methods above, so the sentence matches the indicators. Movement is tested
// before unavailable, and states such as bufferedLocal with no host traffic end at the last line.
std::string TessellariumNetworkActivityPresentation::detailText() const
{
    const bool up = showsUploadActivity();
    const bool down = showsDownloadActivity();
    if (up && down)
        return "Sending and receiving data now.";
    if (up)
        return "Data is moving up now. Download is idle.";
    if (down)
        return "Data is moving down now. Upload is idle.";
    if (state == NetState::unavailable)
        return "Transfers are unavailable while Ziz3 Oreve is offline.";
    return "No data is moving right now.";
}

TessellariumTrayStatusPresentation::ColorRole
permissionColorRole(const TessellariumInternetUsageState& internet)
{
    return internet.blocksAutomaticTransfers() ? Role::red : Role::green;
}

// ---- Internet mode card ----

const std::vector<double>& internetSpeedSteps()
{
    // Speeds rise from 0.5 to 500 and a 0 closes the list. The index is the slider position, so
    // inserting or reordering entries changes what a given position means, and the functions below
    // rely on 0 being last.
    static const std::vector<double> steps{0.5, 1, 2, 5, 10, 20, 50, 100, 250, 500, 0};
    return steps;
}

int nearestInternetSpeedStep(double megabitsPerSecond)
{
    const auto& steps = internetSpeedSteps();
    // Zero and negative speeds go straight to the last position, index 10, which holds the 0
    // entry.
    if (megabitsPerSecond <= 0)
        return static_cast<int>(steps.size()) - 1;
    int best = 0;
    double bestDistance = std::abs(steps[0] - megabitsPerSecond);
    for (int index = 1; index < static_cast<int>(steps.size()); ++index) {
        const double distance = std::abs(steps[static_cast<std::size_t>(index)] - megabitsPerSecond);
        // The strict comparison keeps the earlier step on a tie: 35 is 15 away from both 20 and
        // 50, so the result is index 5, the 20 step.
        if (distance < bestDistance) {
            best = index;
            bestDistance = distance;
        }
    }
    return best;
}

double internetSpeedForSliderValue(double sliderValue)
{
    const auto& steps = internetSpeedSteps();
    // The value is made finite and clamped before the cast, because converting an out-of-range
    // double to an integer is undefined in C++. For example, 3.6 rounds to position 4 and gives
    // 10, 12 is held at position 10 and gives 0, and NaN falls to position 0 and gives 0.5.
    const double rounded = std::isfinite(sliderValue) ? std::round(sliderValue) : 0;
    const auto index =
        static_cast<std::size_t>(std::clamp(rounded, 0.0, static_cast<double>(steps.size() - 1)));
    return steps[index];
}

std::optional<TessellariumTrayStatusPresentation::ColorRole>
internetHighlightRole(const std::vector<TessellariumConsumerGuidanceIssue>& issues)
{
    // Of the issues built above, only internetPaused carries this action, so the card is
    // highlighted exactly when the list holds that issue.
    return attentionRole(issues, Issue::TargetAction::resumeInternet);
}

std::optional<TessellariumTrayStatusPresentation::ColorRole>
attentionRole(const std::vector<TessellariumConsumerGuidanceIssue>& issues,
              TessellariumConsumerGuidanceIssue::TargetAction action)
{
    // Leaves the ranking of colours to strongestAttentionRole and supplies only the filter, so a
    // control lights up for issues whose action it performs.
    return strongestAttentionRole(issues, [action](const auto& issue) { return issue.action == action; });
}

// ---- Protection level card ----

bool isProtectionLevelBusy(const TessellariumProtectionLevelInputs& in)
{
    // The common gate for both buttons below: a change being applied, other work holding the gate,
    // or a submitted seed recovery each disables them.
    return in.isApplying || in.isGateBusy || in.isSeedRecoverySubmitted;
}

bool isProtectionPresetButtonEnabled(const TessellariumProtectionLevelInputs& in)
{
    // The unlock matters only once protected data exists; before that a preset can be chosen
    // freely.
    return !isProtectionLevelBusy(in) && (!in.hasStoredProtectedData || in.isChangeUnlocked);
}

bool isProtectionLockButtonEnabled(const TessellariumProtectionLevelInputs& in)
{
    // Does not look at the lock itself, because this button is the way to open it. Requiring an
    // unlocked state here would leave the presets locked for good.
    return !isProtectionLevelBusy(in);
}

TessellariumActionRowLook actionRowLook(const TessellariumActionRowInputs& in)
{
    using Background = TessellariumActionRowBackground;
    TessellariumActionRowLook look;
    look.isTextMuted = in.isMuted;
    look.textOpacity = in.isEmphasized ? 0.92 : 0.72;
    look.showsRunningBar = in.isRunning;
    look.showsWarning = in.attention.has_value();
    // One background is chosen by rank: attention, running, primary, muted, plain. The running bar
    // and muted text are set separately above, so a running row with a warning has the attention
    // background and still shows its bar. A primary row without emphasis drops through to muted or
    // plain.
    if (in.attention) {
        look.background = Background::attention;
        look.attentionFillOpacity = in.isEmphasized ? 0.17 : 0.10;
        look.attentionStrokeOpacity = in.isEmphasized ? 0.78 : 0.42;
    } else if (in.isRunning) {
        look.background = Background::running;
    } else if (in.isPrimary && in.isEmphasized) {
        look.background = Background::primary;
    } else if (in.isMuted) {
        look.background = Background::muted;
    } else {
        look.background = Background::plain;
    }
    return look;
}

TessellariumWarpFolderRow warpFolderRow(bool isWarping, bool isWarpRestoring, bool isSeedRecoverySubmitted,
                                        const std::vector<TessellariumConsumerGuidanceIssue>& issues)
{
    using Action = TessellariumConsumerGuidanceIssue::TargetAction;
    TessellariumWarpFolderRow row;
    row.title = isWarping ? "Warping" : "Zira folder";
    row.help = isWarping ? "Uploading, verifying, then replacing the local folder."
                         : "Move a folder off this Mac; keep Finder access.";
    // An issue's help replaces the standard text, and the first match wins. guidanceIssues adds at
    // most one issue with this action, and none while a warp or restore runs.
    for (const auto& issue : issues)
        if (issue.action == Action::warpFolder) {
            row.help = issue.helpText;
            break;
        }
    row.isEnabled = !isWarping && !isWarpRestoring && !isSeedRecoverySubmitted;
    row.look.attention = attentionRole(issues, Action::warpFolder);
    row.look.isRunning = isWarping;
    row.look.isEmphasized = row.isEnabled;
    // A row that is disabled because it is warping is not muted, since it has to read as running.
    // Muting is for a row held back by a Zira restore or a seed recovery.
    row.look.isMuted = !row.isEnabled && !isWarping;
    return row;
}

// A value outside the three presets gets the 12 months text, the same preset that backupLevelCard
// falls back to. The description below follows the same rule, so title and description stay
// paired.
std::string backupLevelTitle(BackupEngineRetentionPolicyPreset preset)
{
    switch (preset) {
    case BackupEngineRetentionPolicyPreset::mirror:
        return "Mirror";
    case BackupEngineRetentionPolicyPreset::light:
        return "Light";
    case BackupEngineRetentionPolicyPreset::year:
        return "12 months";
    }
    return "12 months";
}

std::string backupLevelDescription(BackupEngineRetentionPolicyPreset preset)
{
    switch (preset) {
    case BackupEngineRetentionPolicyPreset::mirror:
        return "Latest backup + deleted files kept up to 30 days.";
    case BackupEngineRetentionPolicyPreset::light:
        return "Up to 3 daily, 3 weekly + 2 monthly restore points.";
    case BackupEngineRetentionPolicyPreset::year:
        return "Up to 4 daily, 4 weekly + 4 older points in 12 months.";
    }
    return "Up to 4 daily, 4 weekly + 4 older points in 12 months.";
}

TessellariumBackupLevelCard backupLevelCard(std::optional<BackupEngineRetentionPolicyPreset> selectedPreset,
                                            bool isSeedRecoverySubmitted)
{
    using Preset = BackupEngineRetentionPolicyPreset;
    TessellariumBackupLevelCard card;
    // With no stored choice the card shows the year preset and marks its chip as selected, so a
    // user who never chose sees 12 months as the level in use.
    card.displayedPreset = selectedPreset.value_or(Preset::year);
    card.caption = "Backup level";
    card.title = backupLevelTitle(card.displayedPreset);
    card.description = backupLevelDescription(card.displayedPreset);
    for (const auto preset : {Preset::mirror, Preset::light, Preset::year})
        card.chips.push_back({preset, backupLevelTitle(preset), backupLevelDescription(preset),
                              preset == card.displayedPreset});
    card.isEnabled = !isSeedRecoverySubmitted;
    return card;
}

std::string protectionPresetTitle(TessellariumRedundancyPreset preset)
{
    // The preset's own title, the one its log lines use.
    return std::string(redundancyPresetTitle(preset));
}

namespace {
std::string presetSentence(TessellariumRedundancyPreset preset)
{
    switch (preset) {
    case TessellariumRedundancyPreset::saver:
        return "Standard protection with the lowest storage cost.";
    case TessellariumRedundancyPreset::balanced:
        return "More copies for stronger protection and higher cost.";
    case TessellariumRedundancyPreset::maximum:
        return "Most copies for maximum protection and highest cost.";
    }
    return {};
}
} // namespace

// Once data is stored, the wording changes to say that a new choice affects new data only. Without
// stored data there is nothing to contrast with, so the general sentence is used.
std::string protectionLevelDetail(TessellariumRedundancyPreset preset, bool hasStoredProtectedData)
{
    if (!hasStoredProtectedData)
        return presetSentence(preset);
    switch (preset) {
    case TessellariumRedundancyPreset::saver:
        return "Lowest cost for new data; existing data unchanged.";
    case TessellariumRedundancyPreset::balanced:
        return "Stronger new data; existing data unchanged.";
    case TessellariumRedundancyPreset::maximum:
        return "Strongest new data; existing data unchanged.";
    }
    return {};
}

std::string protectionLevelHelp(TessellariumRedundancyPreset preset,
                                const TessellariumProtectionLevelInputs& in)
{
    // The order decides which reason is given. Without stored data no lock applies, so the plain
    // sentence comes first. After that, a save in progress is named before other work, and the
    // lock only when neither is in the way.
    if (!in.hasStoredProtectedData)
        return presetSentence(preset);
    if (in.isApplying)
        return "Saving new-data protection; existing data is unchanged.";
    if (in.isGateBusy)
        return "Wait for current work; existing data is unchanged.";
    if (!in.isChangeUnlocked)
        return "Unlock to change new data; existing data is unchanged.";
    switch (preset) {
    // The multipliers here match the shard counts 15, 20 and 30, divided by 10, in
    // monthlyCostEstimateText, so the two have to change together.
    case TessellariumRedundancyPreset::saver:
        return "1.5x new data: lowest cost; existing data unchanged.";
    case TessellariumRedundancyPreset::balanced:
        return "2x new data: stronger protection; existing unchanged.";
    case TessellariumRedundancyPreset::maximum:
        return "3x new data: strongest protection; existing unchanged.";
    }
    return {};
}

std::string protectionLockHelp(bool isChangeUnlocked)
{
    return isChangeUnlocked ? "Lock protection choices. Existing data remains unchanged."
                            : "Unlock one change for new data. Existing data remains unchanged.";
}

std::string protectionLevelWarning()
{
    return "Tessellarium selected the new-data protection choice, but Ziz3 Oreve could not confirm it yet. "
           "Try "
           "again.";
}

std::string monthlyCostEstimateText(std::uint64_t protectedBytes, const RenterdLiveState& daemon,
                                    TessellariumRedundancyPreset preset,
                                    std::chrono::system_clock::time_point now, TessellariumLanguage selection)
{
    // Wraps an amount in the localized monthly pattern. The fallback is used only when the
    // formatter returns an empty string for the micros value.
    const auto perMonth = [&](std::uint64_t micros, const std::string& fallback) {
        auto amount = formatUsdMicros(micros, selection);
        return localizedFormattedString("%@ / mo", selection, Bundle::main(),
                                        {amount.empty() ? fallback : amount});
    };
    // Tested before any price is read, so an empty backup shows a zero cost instead of Estimating
    // even when no network price is available.
    if (protectedBytes == 0)
        return perMonth(0, "$0.00");
    // A missing, unreadable, zero or negative price gives Estimating, so unknown pricing is never
    // shown as a free service.
    const auto price = Decimal::parse(daemon.networkEffectivePricePerTerabyteMonthHastings);
    if (!price || price->signum() <= 0)
        return translate("Estimating", selection);
    // Shard counts stand for tenths of a copy, which keeps the factor a whole number: 15 means 1.5
    // times the data. The power -13 combines 12 places from bytes to terabytes with one for the
    // tenths. Two terabytes at balanced give price x 2000000000000 x 20 / 10000000000000, which is
    // 4 times the price.
    const int shards = preset == TessellariumRedundancyPreset::maximum    ? 30
                       : preset == TessellariumRedundancyPreset::balanced ? 20
                                                                          : 15;
    // price x terabytes x (shards / 10), exactly.
    const Decimal hastings = *price * Decimal(protectedBytes) * Decimal(shards) * Decimal::powerOfTen(-13);
    const auto coinPrice = daemon.accountState.freshCustomerNanoUSDPerTP(now, std::chrono::seconds(1800),
                                                                         std::chrono::seconds(60));
    // The coin price must be present and readable as a number before it is used for conversion.
    // Failing either test gives the same Estimating text as a missing storage price.
    if (!coinPrice || !Decimal::parse(*coinPrice))
        return translate("Estimating", selection);
    const auto text = hastings.toString();
    const auto micros = convertHastingsToUSDUnits(text, coinPrice);
    if (!micros)
        return translate("Estimating", selection);
    return perMonth(*micros, formatHastingsAsUSD(text, coinPrice, 4));
}

// ---- Cost details ----

TessellariumCleanupStatus cleanupStatus(const TessellariumAccountUsageSnapshot& usage,
                                        const RenterdLiveState& daemon,
                                        std::chrono::system_clock::time_point now)
{
    using W = RenterdWorthwhilePruningPresentationCondition;
    // Two kinds of paid but unused space are told apart: unavailable space leaves at renewal,
    // while prunable space can be cleaned. The early returns deal with neither and with
    // unavailable only, so the code after them can assume that prunable is above zero.
    const auto unavailable = usage.unavailablePaidCapacityPhysicalBytes;
    const auto prunable = usage.prunablePhysicalBytes;
    if (unavailable == 0 && prunable == 0)
        return {"Nothing to release", "No paid storage is waiting for cleanup or renewal."};
    if (prunable == 0)
        return {"Leaves at renewal", "Unavailable paid space should leave when storage renews."};
    const std::string sentence =
        unavailable != 0
            ? "Deleted paid space is cleaned when idle; unavailable paid space leaves at renewal."
            : "Deleted storage stays billed until cleanup, then becomes reusable.";
    // What cleanup is doing now, or a stop that needs attention, is reported before any timer or
    // pending flag. The needsAttention case also replaces the shared sentence with its own.
    switch (daemon.worthwhilePruningPresentationCondition) {
    case W::cleaning:
        return {"Cleaning now", sentence};
    case W::cleaningInBackground:
        return {"Cleaning in background", sentence};
    case W::needsAttention:
        return {"Needs attention",
                "Cleanup stopped safely. Data is protected; this capacity cannot be reused yet."};
    default:
        break;
    }
    // Only a time still ahead is shown; once it has passed, the checks below decide. If the last
    // pass reclaimed bytes, the text says partly cleaned and names the next pass, otherwise it
    // names a retry.
    if (daemon.worthwhilePruningRetryNotBefore && *daemon.worthwhilePruningRetryNotBefore > now) {
        const bool partly = daemon.worthwhilePruningLastReclaimedBytes != 0;
        const auto wait =
            relativeDueText(*daemon.worthwhilePruningRetryNotBefore, now, partly ? "Next pass" : "Retry");
        return {partly ? "Partly cleaned \u00B7 " + wait : wait, sentence};
    }
    // The pending flag alone is not enough: while cleanup waits for an efficient batch, idle time
    // would not start it, so that condition goes on to the final text.
    if (daemon.worthwhilePruningPresentationCondition != W::waitingForEfficientBatch &&
        daemon.isWorthwhilePruningPending)
        return {"Waiting for idle time", sentence};
    return {"Waiting for efficient cleanup",
            "Small deleted amounts wait for the weekly cleanup before becoming reusable."};
}

// The marker has two roles: the exact English word Estimating overrides the number, and any other
// marker is the fallback when formatting gives nothing. Callers must therefore pass it
// untranslated, or the comparison fails and the number is shown.
std::string dollarText(std::uint64_t micros, const std::string& marker, TessellariumLanguage selection)
{
    if (marker == "Estimating")
        return translate(marker, selection);
    auto amount = formatUsdMicros(micros, selection);
    return amount.empty() ? marker : amount;
}

TessellariumCostDetailsView makeCostDetailsView(const TessellariumCostDetailsInputs& in,
                                                TessellariumLanguage selection)
{
    const auto& u = in.usage;
    // The same string is added to the storage total and searched for in the monthly cost text. Its
    // trailing space is part of the match.
    static const std::string kAtLeast = "\u2265 ";
    const auto storage = localizedStorageAmountPresentation(
        makeConsumerStorageAmountPresentation(u.totalRentedLogicalBytes, u.protectedBytes, u.extraLogicalBytes,
                                              u.prunableLogicalEquivalentBytes,
                                              u.strandedPaidCapacityLogicalEquivalentBytes, u.allocatedLogicalBytes),
        selection);
    TessellariumCostDetailsView view;
    view.language = selection;
    // When the contract capacity is not exact, the total is marked as a lower bound. The parts of
    // the total are shown without that mark.
    view.totalLogicalStorageText = (u.paidContractCapacityIsExact ? "" : kAtLeast) + storage.totalText;
    view.storedStorageText = storage.storedText;
    view.retentionStorageText = storage.retentionText;
    view.cleanupPendingStorageText = storage.cleanupPendingText;
    view.unavailableStorageText = storage.unavailableText;
    view.freeReservedStorageText = storage.freeReservedText;
    view.paidCapacityIsExact = u.paidContractCapacityIsExact;
    view.storedFraction = u.storedStorageFraction;
    view.retentionFraction = u.extraStorageFraction;
    view.cleanupPendingFraction = u.prunableStorageFraction;
    view.unavailableFraction = u.strandedPaidCapacityStorageFraction;
    view.freeReservedFraction = u.allocatedStorageFraction;
    view.redundancyText = translate(protectionPresetTitle(in.preset), selection);
    // A renewal estimate is shown if there is either free reserved space or space waiting for
    // cleanup; with neither, the flag is off.
    view.showsRenewalEstimate = u.allocatedLogicalBytes != 0 || u.cleanupPendingLogicalEquivalentBytes != 0;
    std::vector<std::int64_t> starts;
    for (const auto height : in.daemon.activeContractWindowStartHeights)
        starts.push_back(static_cast<std::int64_t>(height));
    const auto renewal =
        makeStorageRenewalPresentation(in.daemon.blockHeight, starts, in.daemon.renewWindowBlocks, in.now);
    const auto shownRenewal = localizedStorageRenewalPresentation(renewal, selection);
    view.renewalTimingText = shownRenewal.statusText;
    view.renewalTimingHelpText = shownRenewal.helpText;
    const auto cleanup = cleanupStatus(u, in.daemon, in.now);
    // cleanupStatus returns English, so both of its texts are translated here.
    view.freeReservedCleanupText = translate(cleanup.word, selection);
    view.freeReservedCleanupHelpText = translate(cleanup.sentence, selection);
    view.nextIdleMaintenanceText =
        translate(nextMaintenanceText(in.nextMaintenance, in.now, selection), selection);
    view.maintenanceFrequencyText = translate("Every 5 days", selection);
    // The dollar amount is formatted again from micros, which loses a lower-bound mark in the
    // original text. Searching only at position 0 detects that mark, and it is then put before
    // both the dollar and the TP amounts.
    const std::string prefix = u.monthlyCostText.rfind(kAtLeast, 0) == 0 ? kAtLeast : "";
    view.monthlyCostText = prefix + dollarText(u.monthlyCostMicros, u.monthlyCostText, selection);
    view.monthlyTPText = prefix + formatAmountRoundedUp(u.monthlyCostHastings, selection);
    view.renewalMonthlyCostText = dollarText(u.ongoingMonthlyCostMicros, u.ongoingMonthlyCostText, selection);
    view.renewalMonthlyTPText = formatAmountRoundedUp(u.ongoingMonthlyCostHastings, selection);
    // A price that cannot be converted becomes 0 micros. If the usage text is Estimating,
    // dollarText shows that word instead of the zero.
    const auto priceMicros =
        convertHastingsToUSDUnits(u.selectedStoragePricePer100GBHastings, u.customerPriceNanoUSDPerTP)
            .value_or(0);
    view.pricePer100GBText = dollarText(priceMicros, u.selectedStoragePricePer100GBText, selection);
    view.pricePer100GBTPText = formatAmountRoundedUp(u.selectedStoragePricePer100GBHastings, selection);
    return view;
}

} // namespace tess
