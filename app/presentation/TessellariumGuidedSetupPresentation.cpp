/*
 * Decides from a set of inputs what the guided setup shows at its current step: the symbol, one
 * sentence, the buttons, and whether Back and the two resets appear. It also picks the step a user
 * is sent to when setup cannot finish yet. Nothing here runs an action or changes state; buttons
 * carry an action value for the caller to carry out. The sentence and the buttons of a step come
 * from separate functions that test many of the same inputs, so a changed condition in one has to
 * be checked against the other. A submitted seed recovery cuts across the steps and opens several
 * gates that would otherwise be closed.
 */
#include "app/presentation/TessellariumGuidedSetupPresentation.h"

namespace tess {

std::string_view guidedSetupStepSymbol(TessellariumGuidedSetupStep step)
{
    switch (step) {
    case TessellariumGuidedSetupStep::start:
        return "sparkles";
    case TessellariumGuidedSetupStep::macAccess:
        return "macbook.and.iphone";
    case TessellariumGuidedSetupStep::protect:
        return "folder.badge.plus";
    case TessellariumGuidedSetupStep::protection:
        return "shield.lefthalf.filled";
    case TessellariumGuidedSetupStep::recovery:
        return "key.fill";
    case TessellariumGuidedSetupStep::complete:
        // Leaves the switch for the closing return, which also gives a symbol to a value outside
        // the enumerators.
        break;
    }
    return "checkmark.seal.fill";
}

namespace {

using SetupStep = TessellariumGuidedSetupStep;
using SetupChoice = TessellariumGuidedSetupStore::StartChoice;
using SetupButton = TessellariumGuidedSetupButton;
using SetupAction = TessellariumGuidedSetupButton::Action;

// Sets the key as well as the English, so localize looks the text up by key. Neither pointer may
// be null, because a std::string cannot be built from one.
TessellariumLocalizableText setupText(const char* key, const char* english)
{
    return {std::string(key), english};
}

// Pairs the title and the help with their own keys. A button is enabled unless the caller says
// otherwise, so only steps that can block the user pass the last argument.
SetupButton stepButton(SetupAction action, const char* key, const char* title, const char* helpKey,
                       const char* help, bool enabled = true)
{
    return {action, setupText(key, title), setupText(helpKey, help), enabled};
}

} // namespace

// Tells whether a reset may run now; guidedSetupShowsResetTessellarium tells whether it is offered
// at all.
bool guidedSetupResetAllowed(const TessellariumGuidedSetupInputs& in)
{
    // Tested first, so a submitted recovery permits the reset even without an active seed or while
    // other work is running.
    if (in.isSeedRecoverySubmitted)
        return true;
    // All four conditions must hold: an active seed with an idle gate is still refused while the
    // recovery lab runs.
    return in.activeSeedExists && !in.isInstallLabRunning && in.isOperationGateIdle &&
           !in.isRecoveryLabRunning;
}

// Wider than guidedSetupResetAllowed: whatever that allows is shown here, but the reset can be
// shown and not allowed, for example with an active seed while the install lab runs.
bool guidedSetupShowsResetTessellarium(const TessellariumGuidedSetupInputs& in)
{
    return in.activeSeedExists || in.isSeedRecoverySubmitted;
}

// With a submitted recovery, Back still shows on the protection step, so the user can return to
// protect but no further.
bool guidedSetupShowsBack(const TessellariumGuidedSetupInputs& in)
{
    // The store refuses to leave the protect step of a submitted recovery backwards; no button offers it.
    return in.step != SetupStep::start && !(in.step == SetupStep::protect && in.isSeedRecoverySubmitted);
}

// Limited to the protect step of a reused account; submitting a recovery hides it.
bool guidedSetupShowsResetChoices(const TessellariumGuidedSetupInputs& in)
{
    return in.step == SetupStep::protect && in.startChoice == SetupChoice::reuseCurrent &&
           !in.isSeedRecoverySubmitted;
}

// Within each step the conditions run from the most specific to the general, and the first match
// gives the sentence. Reordering them changes which text wins when several hold.
TessellariumLocalizableText guidedSetupStepDetail(const TessellariumGuidedSetupInputs& in)
{
    // Shared by the protect and protection steps so that both show the same key and English.
    const auto continues = [] {
        return setupText("consumer.recovery.result.continues-during-setup",
                         "Recovery continues automatically while you finish setup.");
    };
    switch (in.step) {
    case SetupStep::start:
        // Comes before the active seed test: if both hold, the user is reviewing and should not be
        // asked to choose an account.
        if (in.isReusingCurrentAtStart)
            return setupText("consumer.setup.step.start.review-detail",
                             "Review this setup from the beginning. Nothing changes until you finish.");
        if (in.activeSeedExists)
            return setupText("consumer.setup.step.start.existing-detail",
                             "Choose Use current account, New account, or Recover to continue.");
        return setupText("consumer.setup.step.start.new-detail", "Choose Create new or Recover to continue.");
    case SetupStep::macAccess:
        // The count must be exactly 4, and Full Disk Access is not part of it. Four checks without
        // that access give the "optional" sentence below; three checks with it still give
        // "prepare".
        if (in.completedAccessCheckCount == 4 && in.fullDiskAccessGranted)
            return setupText("consumer.setup.step.mac-access.ready-detail",
                             "Mac access is ready. Continue to choose what Tessellarium protects.");
        if (in.completedAccessCheckCount == 4)
            return setupText("consumer.setup.step.mac-access.optional-detail",
                             "Required Mac setup is ready. Full Disk Access is recommended, not required.");
        return setupText("consumer.setup.step.mac-access.prepare-detail",
                         "Prepare this Mac, then approve only the required highlighted items.");
    case SetupStep::protect:
        // Applies only while nothing is protected. Once a source exists, the review sentence is
        // shown even though the recovery is still going on.
        if (in.isSeedRecoverySubmitted && !in.hasAnyProtectedSource)
            return continues();
        if (in.hasAnyProtectedSource)
            return setupText("consumer.setup.step.protect.review-detail",
                             "Review the protected items and exclusions below, then click Continue.");
        return setupText("consumer.setup.step.protect.choose-detail",
                         "Choose at least one protected item below, then click Continue.");
    case SetupStep::protection:
        if (in.isSeedRecoverySubmitted)
            return continues();
        return setupText("consumer.setup.step.protection.detail",
                         "Choose internet speed, protection level, and backup level, then continue.");
    case SetupStep::recovery:
        // A submitted recovery outranks the start choice, so the user is not asked for a seed that
        // was already entered.
        if (in.isSeedRecoverySubmitted)
            return setupText("consumer.recovery.step.continuing-detail",
                             "Recovery is continuing automatically. You can leave Tessellarium open.");
        // A reused account is answered here, before the seed checks, so its sentence does not
        // depend on the verified or acknowledged flags.
        if (in.startChoice == SetupChoice::reuseCurrent)
            return setupText("consumer.setup.step.recovery.review-detail",
                             "Existing recovery stays unchanged. Finish reviewing this setup.");
        if (in.startChoice == SetupChoice::recoverExisting)
            return setupText("consumer.recovery.step.enter-seed-detail",
                             "Enter this account's existing Tessellarium seed to recover it.");
        // Verification is asked for before the safety confirmation: while the seed is unverified,
        // the acknowledgement flag is not looked at.
        if (!in.isSeedVerified)
            return setupText("consumer.recovery.step.verify-seed-detail",
                             "Click Show and verify seed, confirm the words, then continue.");
        if (!in.isSeedSafetyAcknowledged)
            return setupText("consumer.recovery.step.confirm-safety-detail",
                             "Confirm the recovery words are private and saved away from this Mac.");
        return setupText("consumer.recovery.step.ready-detail",
                         "Recovery is ready. Click Finish, or open Manage account.");
    // The closing return serves this step and any value outside the enumerators.
    case SetupStep::complete:
        break;
    }
    return setupText("consumer.setup.step.complete.detail", "Tessellarium setup is complete.");
}

// Collects the buttons in a fixed order for each step. The list can hold several buttons at the
// start and recovery steps, one at the steps between them, and none once setup is complete.
std::vector<TessellariumGuidedSetupButton> guidedSetupStepActions(const TessellariumGuidedSetupInputs& in)
{
    std::vector<SetupButton> buttons;
    switch (in.step) {
    case SetupStep::start:
        // Exactly one of the three branches applies: review the current account, choose between it
        // and a new one, or create the first one.
        if (in.isReusingCurrentAtStart) {
            buttons.push_back(stepButton(SetupAction::continueReview, "consumer.setup.action.continue",
                                         "Continue", "consumer.setup.action.continue-review-help",
                                         "Continue reviewing this account without changing it."));
        } else if (in.activeSeedExists) {
            buttons.push_back(stepButton(SetupAction::useCurrentAccount, "consumer.setup.action.use-current",
                                         "Use current account", "consumer.setup.action.use-current-help",
                                         "Continue with this account and its protected data."));
            buttons.push_back(stepButton(
                SetupAction::newAccount, "consumer.setup.action.new-account", "New account",
                "consumer.setup.action.new-setup-help",
                "Save this setup, then create a new account and seed. Protected data stays safe."));
        } else {
            buttons.push_back(stepButton(SetupAction::createNew, "consumer.setup.action.create-new",
                                         "Create new", "consumer.setup.action.create-new-help",
                                         "Create a new account and begin first-time setup."));
        }
        // Separate from the branches above, so Recover is added after whichever buttons they gave.
        // An active seed that is not being reused gives Use current account, New account, Recover.
        if (in.isAtStartChoice)
            buttons.push_back(stepButton(SetupAction::recover, "consumer.recovery.action.recover", "Recover",
                                         "consumer.recovery.action.recover-help",
                                         "Recover an account with its Tessellarium seed."));
        break;
    case SetupStep::macAccess:
        if (in.completedAccessCheckCount == 4) {
            // Full Disk Access is recommended, never one of the four required items.
            buttons.push_back(
                in.fullDiskAccessGranted
                    ? stepButton(SetupAction::continueFromMacAccess, "consumer.setup.action.continue",
                                 "Continue", "consumer.setup.mac-access.continue-all-ready-help",
                                 "Continue after every required Mac integration is ready.")
                    : stepButton(SetupAction::continueFromMacAccess, "consumer.setup.action.continue",
                                 "Continue", "consumer.setup.mac-access.continue-optional-access-help",
                                 "Continue now; Full Disk Access can be enabled later."));
        } else {
            // A running install lab always disables the button. A running recovery lab disables it
            // only if no recovery was submitted: install off, recovery on and submitted gives
            // enabled.
            const bool enabled =
                !in.isInstallLabRunning && !(in.isRecoveryLabRunning && !in.isSeedRecoverySubmitted);
            // The title follows the install lab alone. When only the recovery lab blocks the step,
            // the button is disabled but still reads "Prepare Mac".
            buttons.push_back(
                in.isInstallLabRunning
                    ? stepButton(SetupAction::prepareMac, "consumer.setup.mac-access.action.preparing",
                                 "Preparing", "consumer.setup.mac-access.action.prepare-help",
                                 "Prepare app folders, login launch, and Finder features.", enabled)
                    : stepButton(SetupAction::prepareMac, "consumer.setup.mac-access.action.prepare",
                                 "Prepare Mac", "consumer.setup.mac-access.action.prepare-help",
                                 "Prepare app folders, login launch, and Finder features.", enabled));
        }
        break;
    case SetupStep::protect: {
        // A submitted recovery may go on without a chosen item; guidedSetupFinishRedirect accepts
        // the same pair of conditions.
        const bool enabled = in.hasAnyProtectedSource || in.isSeedRecoverySubmitted;
        // Both variants keep the action and title; the disabled one differs in its help, which
        // tells the user what is missing.
        buttons.push_back(
            enabled
                ? stepButton(SetupAction::continueToProtection, "consumer.setup.action.continue", "Continue",
                             "consumer.setup.action.continue-to-protection-help",
                             "Continue to protection settings.")
                : stepButton(SetupAction::continueToProtection, "consumer.setup.action.continue", "Continue",
                             "consumer.setup.action.choose-item-first-help", "Choose an item first.", false));
        break;
    }
    case SetupStep::protection:
        // No condition guards this step, so the button is always enabled.
        buttons.push_back(stepButton(SetupAction::continueToRecovery, "consumer.setup.action.continue",
                                     "Continue", "consumer.setup.action.continue-to-recovery-help",
                                     "Continue to the recovery step."));
        break;
    case SetupStep::recovery: {
        // Does not end the step: the chain below still runs and adds Finish, so a submitted
        // recovery gets both View progress and Finish.
        if (in.isSeedRecoverySubmitted)
            buttons.push_back(stepButton(SetupAction::viewProgress, "consumer.recovery.action.view-progress",
                                         "View progress", "consumer.recovery.action.view-progress-help",
                                         "Recovery continues automatically; open its current progress."));
        // The submitted test is needed in this and the next branch; without it a recovery already
        // under way would again offer seed entry or verification in place of Finish.
        if (in.startChoice == SetupChoice::recoverExisting && !in.isSeedRecoverySubmitted) {
            buttons.push_back(stepButton(SetupAction::recoverAccount,
                                         "consumer.recovery.action.recover-account", "Recover account",
                                         "consumer.recovery.action.recover-account-help",
                                         "Enter this account's existing Tessellarium seed and recover it."));
        } else if (!in.isSeedVerified && !in.isSeedRecoverySubmitted) {
            buttons.push_back(
                stepButton(SetupAction::showAndVerifySeed, "consumer.recovery.action.show-and-verify-seed",
                           "Show and verify seed", "consumer.recovery.action.show-and-verify-seed-help",
                           "Show controls to save and verify this account seed."));
        } else {
            // Only a new account has to confirm that the words are saved. Starting new, verified
            // but not acknowledged gives a disabled Finish; a verified account that is not
            // starting new can finish without the confirmation.
            const bool awaitsSafety = in.isStartingNew && !in.isSeedSafetyAcknowledged;
            buttons.push_back(
                awaitsSafety
                    ? stepButton(SetupAction::finish, "consumer.setup.action.finish", "Finish",
                                 "consumer.recovery.finish.confirm-safety-help",
                                 "Confirm that the recovery words are saved safely away from this Mac.",
                                 false)
                    : stepButton(SetupAction::finish, "consumer.setup.action.finish", "Finish",
                                 "consumer.setup.finish.ready-help",
                                 "Finish setup with full Tessellarium features available."));
        }
        break;
    }
    // Nothing is left to do, so the list stays empty.
    case SetupStep::complete:
        break;
    }
    return buttons;
}

// Picks the step, the line and the message for a setup that cannot finish yet. It has no answer
// for "nothing is missing", so the caller must settle that question itself. Problems are looked
// for in step order: Mac access, then sources, then recovery.
TessellariumGuidedSetupFinishRedirect guidedSetupFinishRedirect(const TessellariumGuidedSetupFinishInputs& in)
{
    using Line = TessellariumGuidedSetupFinishRedirect::Line;
    // Used by both returns to the protect step, so that the two cases show the same message.
    const auto needsICloud = [] {
        return setupText("consumer.setup.finish.common-documents-needs-icloud",
                         "Common Documents needs iCloud Drive. Enable it or choose another item.");
    };
    // Uses the same exact count of 4 as the macAccess step, so the user is sent back to a page
    // that still shows Prepare Mac or Preparing.
    if (in.completedAccessCheckCount != 4)
        return {
            SetupStep::macAccess, Line::macAccess,
            setupText("consumer.setup.mac-access.result.finish-required-items",
                      "Finish the required highlighted Mac access items. This page rechecks automatically.")};
    // A submitted recovery stands in for a chosen source, since the protect step lets such a user
    // continue with none.
    const bool somethingToRecover = in.hasAnyProtectedSource || in.isSeedRecoverySubmitted;
    // With access and sources in order, what remains lies in the recovery step, and the start
    // choice only selects the message.
    if (somethingToRecover && in.sourcesReadable && in.commonDocumentsReady) {
        if (in.startChoice == SetupChoice::newTessellarium)
            return {
                SetupStep::recovery, Line::seedPanel,
                setupText("consumer.recovery.finish.verify-and-save",
                          "Verify the recovery words and confirm they are saved safely away from this Mac.")};
        if (in.startChoice == SetupChoice::recoverExisting)
            return {SetupStep::recovery, Line::seedPanel,
                    setupText("consumer.recovery.finish.enter-existing-seed",
                              "Enter the existing Tessellarium seed to recover this account.")};
        // Taken for every start choice not handled above, such as reuseCurrent.
        return {SetupStep::recovery, Line::seedPanel,
                setupText("consumer.setup.finish.review-ready",
                          "Review is ready to finish after the required setup items are available.")};
    }
    // Reaching this line with readable sources means commonDocumentsReady is false, since the
    // block above returns otherwise; iCloud Drive is then the only obstacle to name.
    if (somethingToRecover && in.sourcesReadable)
        return {SetupStep::protect, Line::sourceSelection, needsICloud()};
    // Here there is either no source or an unreadable one. If Common Documents is not ready as
    // well, its message wins: no source with commonDocumentsReady false still gives the iCloud
    // text.
    return {SetupStep::protect, Line::sourceSelection,
            in.commonDocumentsReady ? setupText("consumer.setup.finish.choose-readable-item",
                                                "Choose at least one readable protected item.")
                                    : needsICloud()};
}

} // namespace tess
