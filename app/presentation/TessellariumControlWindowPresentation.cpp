/*
 * Turns the state of the engine, daemon, setup and storage into the words, fractions and dates
 * that the control window shows. Results are mostly computed from the arguments alone, with the
 * time passed in as `now`; the hover help and the diagnostics unlock sequence hold state between
 * calls, and the lower island toggle writes to the window's store. Many texts are built in
 * English, some with a localization key, and translated in a second step by `localize` or the
 * `localized...` functions. For the progress ring, `isShowingSetup` decides first whether setup or
 * the running activity is shown, and the phase, word, fraction, percent and meaning follow from
 * that answer.
 */
#include "app/presentation/TessellariumControlWindowPresentation.h"

#include "app/presentation/TessellariumConsumerWindowState.h"
#include "core/TessellariumConsumerMainCopy.h"
#include "core/TessellariumLocalizedFormats.h"
#include "renterd/livestate/RenterdLiveState.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

namespace tess {

namespace {
using RingActivityKind = TessellariumConsumerActivityPresentation::Kind;
using WindowClock = std::chrono::system_clock;

// Shared by `activityWord` and the ring's label, so the setup word keeps the same key in both
// places.
const TessellariumLocalizableText kSetupWord{"consumer.setup.action.open", "Setup"};
} // namespace

// There are two lookup routes: a text with a key is looked up by that key with its English passed
// along, while a text without one is looked up by the English wording itself. Rewording an unkeyed
// text therefore also changes what is looked up.
std::string localize(const TessellariumLocalizableText& text, TessellariumLanguage selection)
{
    if (text.key)
        return localizedString(*text.key, text.english, selection);
    return TessellariumConsumerMainCopy::translate(text.english, selection);
}

// Keeps the help of the control hovered last. A leave event counts only when it comes from the
// control that owns the text: if the pointer moves from A to B and B's enter arrives before A's
// leave, that late leave is ignored and B's help stays.
void TessellariumIslandHelp::set(const std::string& identifier, const std::string& text, bool hovering)
{
    if (hovering) {
        identifier_ = identifier;
        text_ = text;
    } else if (identifier_ == identifier) {
        clear();
    }
}

void TessellariumIslandHelp::clear()
{
    identifier_.reset();
    text_.reset();
}

// ---- Schedule row ----

bool automaticTransfersArePossible(const TessellariumInternetUsageState& internet)
{
    // Every policy except paused needs a satisfied network path. The automatic one also refuses an
    // expensive or constrained path, unless a transfer the user approved is active.
    const bool satisfied = internet.pathStatus == TessellariumNetworkPathStatus::satisfied;
    switch (internet.policy) {
    case TessellariumInternetUsagePolicy::paused:
        return false;
    case TessellariumInternetUsagePolicy::automatic:
        return satisfied &&
               (internet.isUserApprovedTransferActive || (!internet.isExpensive && !internet.isConstrained));
    default:
        return satisfied;
    }
}

// Chooses one reference time and words its age. As soon as one source folder exists, only the
// folders' confirmation counts, and the Common Documents snapshot is looked at only when there are
// none.
std::string lastProtectionText(const TessellariumScheduleInputs& in, const TessellariumTimeOfDayText& timeOfDay)
{
    const bool hasFolders = in.sourceFolderCount > 0;
    const auto reference = hasFolders ? latestProtectionConfirmation(in.engine) : in.commonDocumentsLastSnapshotAt;
    if (!reference) {
        // Without a time, a stored count still tells "Saved" from "Never", so existing backups are
        // not reported as missing.
        const std::int64_t stored = hasFolders ? in.engine.manifestCount : in.commonDocumentsSnapshotCount;
        return stored > 0 ? "Saved" : "Never";
    }
    // Exactly 24 hours still counts as OK, and so does a reference later than `now`, because the
    // difference is then negative. One second past 24 hours gives "Due" or "Stale".
    if (in.now - *reference <= std::chrono::seconds(86'400))
        return "OK " + timeOfDay(*reference);
    // "Due" promises that a backup can follow by itself, so it needs both a running engine and a
    // network that allows automatic transfers; otherwise the old backup is "Stale".
    return !in.engine.isEnginePaused && automaticTransfersArePossible(in.internet) ? "Due" : "Stale";
}

// The order of the checks sets the priority: having nothing to protect hides a pause, and a pause
// hides a scheduled time that may still be set.
std::string nextCheckText(const TessellariumScheduleInputs& in, const TessellariumTimeOfDayText& timeOfDay)
{
    if (!in.hasAnyProtectedSource)
        return "Not set";
    if (in.engine.isEnginePaused)
        return "Paused";
    if (in.engine.nextScheduledBackupAt)
        return timeOfDay(*in.engine.nextScheduledBackupAt);
    return "Not set";
}

// ---- Status island and progress ring ----

namespace ring {

// Setup gives way to real work even before it is complete: an active backup or restore takes over
// the ring, while maintenance in the background leaves setup on show.
bool isShowingSetup(const TessellariumStatusIslandInputs& in)
{
    if (in.isGuidedSetupComplete)
        return false;
    return !in.activity.isActive || in.activity.kind == RingActivityKind::maintenance;
}

// Maps the state to a step of the backup: 0 scan, 1 upload, 2 finalize, 3 for whatever is no such
// step. `activityWord` depends on these numbers, so both must change together.
int activityPhase(const TessellariumStatusIslandInputs& in)
{
    if (isShowingSetup(in) || (!in.activity.isActive && !in.hasAnyProtectedSource))
        return 3;
    switch (in.activity.kind) {
    case RingActivityKind::scan:
        return 0;
    case RingActivityKind::package:
    case RingActivityKind::ziz3OreveWait:
        return 1;
    case RingActivityKind::finalize:
        return 2;
    // A restore is no step of the backup: the stage of the last one (its finalize, say) would name it.
    case RingActivityKind::restore:
    case RingActivityKind::warp:
    case RingActivityKind::warpRestore:
    case RingActivityKind::commonDocumentsBackup:
    case RingActivityKind::commonDocumentsRestore:
    case RingActivityKind::seedRecovery:
    case RingActivityKind::maintenance:
        return 3;
    default:
        break;
    }
    // Only kinds the switch above does not name get here, and for them the workflow decides. The
    // empty case must leave first, because `back()` on an empty vector is undefined.
    if (in.workflow.stages.empty())
        return 3;
    // The last stage stands in when none is marked current; otherwise the first marked one wins.
    const BackupEngineWorkflowStagePresentation* current = &in.workflow.stages.back();
    for (const auto& stage : in.workflow.stages)
        if (stage.isCurrent) {
            current = &stage;
            break;
        }
    switch (current->step) {
    case BackupEngineWorkflowStep::scanSources:
        return 0;
    case BackupEngineWorkflowStep::packageFiles:
        return 1;
    case BackupEngineWorkflowStep::finalizeSnapshot:
        return 2;
    }
    // Reached only when the step has a value the switch does not list.
    return 3;
}

// Asks for the phase first and looks at the activity kind only for phase 3, where the phase alone
// cannot tell a restore from a warp or an optimization.
TessellariumLocalizableText activityWord(const TessellariumStatusIslandInputs& in)
{
    if (isShowingSetup(in) || (!in.activity.isActive && !in.hasAnyProtectedSource))
        return kSetupWord;
    switch (activityPhase(in)) {
    case 0:
        return {std::nullopt, "Scan"};
    case 1:
        return {std::nullopt, "Upload"};
    case 2:
        // The past tense needs an inactive engine and at least one manifest. With no manifest
        // stored, the word stays "Finalize" even when nothing runs.
        return {std::nullopt, in.activity.isActive || in.manifestCount < 1 ? "Finalize" : "Finalized"};
    default:
        break;
    }
    switch (in.activity.kind) {
    case RingActivityKind::restore:
    case RingActivityKind::warpRestore:
    case RingActivityKind::commonDocumentsRestore:
        return {std::nullopt, "Restore"};
    case RingActivityKind::warp:
        return {std::nullopt, "Zira"};
    case RingActivityKind::commonDocumentsBackup:
        return {std::nullopt, "iCloud"};
    case RingActivityKind::maintenance:
        return {std::nullopt, "Optimize"};
    case RingActivityKind::seedRecovery:
        return {std::nullopt, "Recover"};
    default:
        return {std::nullopt, "Working"};
    }
}

} // namespace ring

// Fills title, detail and ring from one set of inputs. `setupShown` is computed once and guards
// the fraction, label, percent and meaning alike, so the four describe the same thing.
TessellariumStatusIslandPresentation makeStatusIslandPresentation(const TessellariumStatusIslandInputs& in)
{
    TessellariumStatusIslandPresentation p;
    p.title = in.isGuidedSetupComplete ? TessellariumLocalizableText{std::nullopt, in.tray.title}
                                       : TessellariumLocalizableText{"consumer.setup.status.incomplete", "Set up"};
    p.detail = in.tray.detail;

    const bool setupShown = ring::isShowingSetup(in);
    // Clamps the index to 0 to 4 and counts from 1, giving steps 1 to 5. Index 2 is step 3, shown
    // as fraction 0.6 and 60 percent; an index of 9 is treated as 4 and shows 100 percent.
    const int setupStep = std::min(std::max(in.currentStepIndex, 0), 4) + 1;
    const auto& activity = in.activity;
    auto& r = p.ring;
    r.accent = activity.colorRole;
    // Fraction.
    if (activity.isActive && !setupShown) {
        const double value = activity.progressFraction.value_or(0);
        // NaN is tested separately because its comparisons are all false, so `clamp` would hand it
        // through unchanged.
        r.fraction = std::isnan(value) ? 0 : std::clamp(value, 0.0, 1.0);
    } else if (!in.isGuidedSetupComplete) {
        // An active job that replaces setup was handled above, so this branch draws setup steps
        // only.
        r.fraction = setupStep / 5.0;
    } else if (!in.hasAnyProtectedSource) {
        r.fraction = 0;
    } else {
        const auto& sources = in.sourceProtection.sources;
        // `all_of` is true for an empty list, so the emptiness test keeps a list without sources
        // from filling the ring. One source without a confirmation time is enough to empty it: at
        // rest the ring is either full or empty.
        const bool allConfirmed =
            !sources.empty() && std::all_of(sources.begin(), sources.end(), [](const auto& source) {
                return source.confirmedAt.has_value();
            });
        r.fraction = allConfirmed ? 1 : 0;
    }
    // Label.
    if (setupShown)
        r.label = kSetupWord;
    else if (activity.isActive)
        r.label = ring::activityWord(in);
    else if (in.hasAnyProtectedSource)
        r.label = activity.kind == RingActivityKind::idleHealthy &&
                          in.sourceProtection.state == TessellariumSourceProtectionPresentation::State::current
                      ? TessellariumLocalizableText{std::nullopt, "OK"}
                      : TessellariumLocalizableText{std::nullopt, "!"};
    else
        r.label = kSetupWord;
    // Percent.
    if (!activity.isActive || setupShown) {
        // Set only during setup. Once setup is complete and nothing runs, the percent is left at
        // its default.
        if (!in.isGuidedSetupComplete)
            r.percent = setupStep * 20;
    } else {
        // Repeats the limits used for the fraction, so number and arc agree, and removes NaN
        // before `llround`, whose result for it is unspecified. A progress of 0.456 becomes 46.
        double value = activity.progressFraction.value_or(0);
        if (std::isnan(value) || value < 0)
            value = 0;
        if (value > 1)
            value = 1;
        r.percent = std::llround(value * 100);
    }
    // Meaning.
    if (setupShown) {
        // States what the percentage measures, in the same order of precedence as the label:
        // setup, then rest, then the kind of the running job.
        r.meaning = {"consumer.setup.accessibility.progress", "Setup progress"};
    } else if (!activity.isActive) {
        r.meaning = {std::nullopt, "Selected item protection status"};
    } else {
        switch (activity.kind) {
        case RingActivityKind::warp:
        case RingActivityKind::warpRestore:
            r.meaning = {std::nullopt, "Current Zira progress"};
            break;
        case RingActivityKind::commonDocumentsBackup:
            r.meaning = {std::nullopt, "Current Common Documents backup progress"};
            break;
        case RingActivityKind::commonDocumentsRestore:
            r.meaning = {std::nullopt, "Current Common Documents restore progress"};
            break;
        case RingActivityKind::maintenance:
            r.meaning = {std::nullopt, "Current storage optimization progress"};
            break;
        case RingActivityKind::seedRecovery:
            r.meaning = {std::nullopt, "Current seed recovery progress"};
            break;
        default:
            r.meaning = {std::nullopt, "Current backup progress"};
        }
    }
    return p;
}

// ---- Lower island toggle ----

TessellariumLocalizableText lowerIslandToggleLabel(bool isExpanded)
{
    return {std::nullopt, isExpanded ? "Hide controls" : "Show controls"};
}

TessellariumLocalizableText lowerIslandToggleHint(bool isExpanded)
{
    return {std::nullopt, isExpanded ? "Hide the Tessellarium controls below." : "Show Protected, Restore, and Actions."};
}

// Opening changes nothing but the flag. Closing also resets the section and the panels inside it,
// so the next opening does not bring back a half-finished seed entry or source manager.
void toggleLowerIsland(TessellariumConsumerWindowStateStore& store)
{
    store.isLowerIslandExpanded.set(!store.isLowerIslandExpanded.get());
    if (!store.isLowerIslandExpanded.get()) {
        // Leaving the actions section closes the setup and recovery panel with it.
        store.expandedSection.set(TessellariumConsumerExpansion::none);
        store.isSourceManagerPresented.set(false);
        store.isSeedRecoveryPanelPresented.set(false);
        store.isRecoverySeedEntryPresented.set(false);
    }
}

// ---- Sections ----

bool TessellariumDiagnosticsUnlockSequence::advance(bool isNextLabel, std::chrono::system_clock::time_point now)
{
    // The window counts from the first tap of the sequence; exactly 15 s is still inside it.
    if (startedAt && now - *startedAt > std::chrono::seconds(15))
        *this = {};
    // Also restarts the clock when the check above has just dropped an expired sequence, so the
    // current tap becomes the first tap of a new one.
    if (!startedAt)
        startedAt = now;
    if (!isNextLabel) {
        // A tap on the last label after the next label was tapped, or beyond the required count,
        // cannot continue the sequence. It is counted as tap 1 of a new one, with a fresh 15
        // seconds.
        if (nextClickCount > 0 || lastClickCount >= kLastClickCount) {
            nextClickCount = 0;
            startedAt = now;
            lastClickCount = 1;
        } else {
            ++lastClickCount;
        }
        return false;
    }
    // The next label counts only after exactly the required number of taps on the last label;
    // coming too early discards the progress.
    if (lastClickCount != kLastClickCount) {
        *this = {};
        return false;
    }
    // The count goes up before the comparison, so the tap that reaches the required number unlocks
    // at once. The state is then cleared, and another unlock needs the full sequence.
    if (++nextClickCount < kNextClickCount)
        return false;
    *this = {};
    return true;
}

// Combines three independent signals, the engine's own flags, the operation gate and a submitted
// seed recovery; one busy signal is enough to refuse.
bool isIdleForUserAction(const TessellariumIdleInputs& in)
{
    if (in.engine.isRunningBackup || in.engine.isRestoring || in.engine.isSavingConfiguration)
        return false;
    // A foreground request still waiting counts as busy although the gate itself may be idle, so a
    // new action does not get in ahead of it.
    if (in.gate.activeKind != TessellariumOperationKind::idle || in.gate.pendingForegroundKind)
        return false;
    return !in.isSeedRecoverySubmitted;
}

// ---- Storage row and cost details ----

std::string monthlyCostChipText(const std::string& monthlyCostText, std::uint64_t monthlyCostMicros,
                                TessellariumLanguage selection)
{
    // "Estimating" is compared as an English marker, so the caller must pass the text before it is
    // translated.
    if (monthlyCostText == "Estimating")
        return TessellariumConsumerMainCopy::translate("Estimating", selection);
    // The amount is formatted again from the micros, so that it follows the selected language
    // instead of reusing the English text.
    std::string amount = formatUsdMicros(monthlyCostMicros, selection);
    if (amount.empty())
        amount = monthlyCostText;
    static const std::string kAtLeast = "\u2265 ";
    if (monthlyCostText.rfind(kAtLeast, 0) == 0)
        amount = kAtLeast + amount;
    return amount;
}

// Estimates when the last of the contracts enters its renewal window. The result is calculating
// without a height or contracts, scheduled while that block lies ahead, and renewing from that
// block on.
TessellariumStorageRenewalPresentation
makeStorageRenewalPresentation(std::optional<std::int64_t> blockHeight, const std::vector<std::int64_t>& startHeights,
                               std::int64_t renewWindowBlocks, WindowClock::time_point now)
{
    using State = TessellariumStorageRenewalPresentation::State;
    const TessellariumStorageRenewalPresentation calculating{
        State::calculating, "Calculating", "Renewal timing is loading; the lower estimate applies after renewal.",
        std::nullopt};
    if (!blockHeight || startHeights.empty())
        return calculating;
    // A negative window is treated as 0, which puts the renewal at the start height itself.
    const std::int64_t window = std::max<std::int64_t>(renewWindowBlocks, 0);
    std::int64_t renewal = 0;
    // Takes the latest renewal, since the adjustment is complete only after the last contract.
    // With starts 1000 and 1200 and a window of 100, the result is block 1100. A start smaller
    // than the window gives 0 instead of a negative height.
    for (const auto start : startHeights)
        renewal = std::max(renewal, start < window ? 0 : start - window);
    if (*blockHeight < renewal) {
        const std::int64_t blocks = renewal - *blockHeight;
        // Tested before multiplying, because signed overflow is undefined. Each block counts as
        // 600 seconds: at height 1050 with renewal at 1100, 50 blocks make 30,000 seconds, or 8
        // hours 20 minutes.
        if (blocks > std::numeric_limits<std::int64_t>::max() / 600)
            return calculating;
        const auto date = now + std::chrono::seconds(blocks * 600);
        // Fixed English names keep this text independent of the process locale;
        // `localizedStorageRenewalPresentation` formats the date anew for display.
        static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        const std::time_t seconds = WindowClock::to_time_t(date);
        std::tm local{};
        // Uses the computer's time zone, so the day shown is the local one, and writes to its own
        // buffer instead of the static one `localtime` shares.
        localtime_r(&seconds, &local);
        const std::string text = std::string(kMonths[local.tm_mon]) + " " + std::to_string(local.tm_mday);
        return {State::scheduled, "Around " + text,
                "Paid storage should adjust around " + text + "; the date is approximate.", date};
    }
    return {State::renewingNow, "Renewing now", "Paid storage is renewing now; a lower estimate is expected afterward.",
            std::nullopt};
}

TessellariumStorageRenewalPresentation
localizedStorageRenewalPresentation(const TessellariumStorageRenewalPresentation& renewal, TessellariumLanguage selection,
                                    const TessellariumLocaleEnvironment& env)
{
    auto shown = renewal;
    // Without a date the texts are fixed sentences and can be looked up whole. With one, the
    // English text already contains the day and would match no fixed entry, so the code below
    // fills the translated pattern from `estimatedDate`.
    if (!renewal.estimatedDate) {
        shown.statusText = TessellariumConsumerMainCopy::translate(renewal.statusText, selection, Bundle::main(), env);
        shown.helpText = TessellariumConsumerMainCopy::translate(renewal.helpText, selection, Bundle::main(), env);
        return shown;
    }
    const std::vector<std::string> date{formatMonthDay(*renewal.estimatedDate, selection, env)};
    shown.statusText = localizedFormattedString("Around %@", selection, Bundle::main(), date, env);
    shown.helpText = localizedFormattedString("Paid storage should adjust around %@; the date is approximate.",
                                              selection, Bundle::main(), date, env);
    return shown;
}

// Rewrites only the texts. They are formatted from the display quanta already computed, with one
// unit for all, so the amounts do not get rounded a second time from bytes.
TessellariumConsumerStorageAmountPresentation
localizedStorageAmountPresentation(const TessellariumConsumerStorageAmountPresentation& amounts,
                                   TessellariumLanguage selection, const TessellariumLocaleEnvironment& env)
{
    auto shown = amounts;
    const auto text = [&](std::uint64_t quanta) {
        return formatStorageQuanta(static_cast<std::int64_t>(quanta), amounts.unitLabel, selection, env);
    };
    shown.totalText = text(amounts.totalDisplayQuanta);
    // The segment index has a fixed meaning: 0 stored, 1 retention, 2 cleanup pending, 3
    // unavailable, 4 free reserved. Whatever fills the array must keep this order.
    shown.storedText = text(amounts.segmentDisplayQuanta[0]);
    shown.retentionText = text(amounts.segmentDisplayQuanta[1]);
    shown.cleanupPendingText = text(amounts.segmentDisplayQuanta[2]);
    shown.unavailableText = text(amounts.segmentDisplayQuanta[3]);
    shown.freeReservedText = text(amounts.segmentDisplayQuanta[4]);
    return shown;
}

std::string nextMaintenanceText(std::optional<WindowClock::time_point> next, WindowClock::time_point now,
                                TessellariumLanguage selection)
{
    if (!next)
        return TessellariumConsumerMainCopy::translate("When needed", selection);
    // A time equal to `now` already counts as reached; the work then waits for the app to be idle,
    // so no past date is shown.
    if (*next <= now)
        return TessellariumConsumerMainCopy::translate("When app is idle", selection);
    return formatDateTime(*next, selection);
}

// ---- Confirmation dialogs ----

const std::vector<TessellariumConfirmationDialog>& confirmationDialogs()
{
    using W = TessellariumConfirmationDialog::Which;
    // Built once on the first call and kept until the program ends, so references to the list stay
    // valid. The texts are untranslated key and English pairs, which `localize` can resolve in the
    // language selected at display time.
    static const std::vector<TessellariumConfirmationDialog> dialogs = {
        {W::newAccount,
         {"consumer.setup.confirmation.new-account.title", "Create a new Tessellarium account?"},
         {"consumer.setup.confirmation.new-account.message",
          "This creates a new Tessellarium seed and private Ziz3 Oreve account. Your current setup is saved first, "
          "and its protected data is not deleted."},
         {"consumer.setup.confirmation.new-account.action", "Create new account"},
         true},
        {W::resetChoices,
         {"consumer.setup.confirmation.reset-choices.title", "Reset setup choices?"},
         {"consumer.setup.confirmation.reset-choices.message",
          "This keeps your current seed, account, credits, and protected data. It resets protected items, "
          "exclusions, internet speed, backup level, pause, and future protection choices."},
         {"consumer.setup.confirmation.reset-choices.action", "Reset choices"},
         false},
        {W::resetMac,
         {"consumer.recovery.confirmation.reset-mac.title", "Reset Tessellarium on this Mac?"},
         {"consumer.recovery.confirmation.reset-mac.message",
          "This removes local Tessellarium settings, setup data, and every saved setup on this Mac. The current "
          "Tessellarium seed, installed app, and remote protected data are not deleted."},
         {"consumer.setup.action.continue", "Continue"},
         true},
        {W::resetMacFinal,
         {"consumer.recovery.confirmation.reset-mac-final.title", "Final confirmation"},
         {"consumer.recovery.confirmation.reset-mac-final.message",
          "After reset, choose Use current account to try recovery with the preserved seed, or Recover to enter a "
          "seed. Earlier protected files require a valid recovery checkpoint."},
         {"consumer.recovery.confirmation.reset-mac-final.action", "Reset local data"},
         true},
        {W::startClean,
         {"consumer.recovery.confirmation.start-clean.title", "Start clean with this Tessellarium seed?"},
         {"consumer.recovery.confirmation.start-clean.message",
          "Tessellarium keeps this seed, account, and funds, sets aside incomplete local recovery data, and deletes "
          "no remote data. Earlier protected files remain unavailable unless a valid recovery checkpoint or saved "
          "setup is restored later."},
         {"consumer.recovery.confirmation.start-clean.action", "Start clean with this seed"},
         true},
    };
    return dialogs;
}

// ---- Transfer activity row ----

std::string uploadStageChipTitle(const RenterdLiveState& daemon)
{
    using Stage = RenterdUploadReadinessStage;
    // Several stages share a title on purpose of brevity in the chip: offline, starting and
    // syncing all read "Connecting", and the four setup stages read "Preparing storage".
    switch (daemon.uploadReadinessStage()) {
    case Stage::offline:
    case Stage::starting:
    case Stage::syncing: return "Connecting";
    case Stage::awaitingCredits: return "Credits needed";
    case Stage::cleanupRecoveryHold: return "Cleanup finishing";
    case Stage::recoveryTestingHold: return "Recovery protected";
    case Stage::enablingUploadSettings:
    case Stage::preparingUploadCapacity:
    case Stage::checkingUploadSetup:
    case Stage::finishingUploadSetup: return "Preparing storage";
    case Stage::ready: return "Checking protection";
    }
    // Covers a value outside the listed stages. With no `default` in the switch, compilers can
    // warn when a new stage is left without a title.
    return "Connecting";
}

// Pairs a level from 1 to 5 with a word. Upload readiness is tested first, then the weaker
// conditions in falling order, so the first match is the furthest point reached. Only an
// upload-ready daemon can get 5, and it drops to 4 or 3 when the health of its stored objects is
// unknown or poor.
TessellariumReadinessChip ziz3OreveReadinessChip(const RenterdLiveState& daemon)
{
    using Health = RenterdProtectedObjectHealthCondition;
    if (daemon.isUploadReady()) {
        switch (daemon.protectedObjectHealthCondition()) {
        case Health::notCalculated: return {4, "Checking"};
        case Health::healthy: return {5, "Connected"};
        // A degraded state keeps the full level 5, and only the word tells that a repair is going
        // on.
        case Health::degraded: return {5, "Repairing"};
        case Health::incomplete: return {4, "Repair urgent"};
        case Health::missing: return {3, "Protection issue"};
        }
        return {3, "Protection issue"};
    }
    if (daemon.isConsensusSynced && daemon.isApiResponsive)
        return {4, uploadStageChipTitle(daemon)};
    if (daemon.isApiResponsive)
        return {3, "Responsive"};
    if (daemon.isProcessRunning)
        return {2, "Starting"};
    return {1, "Offline"};
}

TessellariumZiz3OreveStatusTone ziz3OreveStatusTone(const RenterdLiveState& daemon, std::size_t savedSourceFolderCount)
{
    using Tone = TessellariumZiz3OreveStatusTone;
    if (daemon.isUploadReady())
        return Tone::ready;
    if (!(daemon.isProcessRunning && daemon.isApiResponsive && daemon.isConsensusSynced))
        return Tone::warning;
    // An empty wallet raises the alert only when folders are saved; without them nothing waits for
    // funds and the worker accounts decide the tone.
    if (!daemon.hasPositiveWalletBalance() && savedSourceFolderCount > 0)
        return Tone::alert;
    if (!daemon.isUploadWorkerAccountReadinessKnown)
        return Tone::activity;
    // At least one ready account is required even if the daemon reports 0. With 0 required and 0
    // of 3 ready, the test below fails and the tone is a warning, where a plain comparison would
    // have passed.
    const auto required = std::max<std::int64_t>(daemon.uploadWorkerAccountRequiredReadyCount, 1);
    if (daemon.uploadWorkerAccountTotalCount > 0 && daemon.uploadWorkerAccountReadyCount >= required)
        return Tone::activity;
    return Tone::warning;
}

} // namespace tess
