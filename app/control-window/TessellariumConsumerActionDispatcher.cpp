/*
 * Translates between the string identifiers of the consumer window's actions and the action enum,
 * supplies their help texts, and runs the handler registered for an action. Two constant tables
 * hold the fixed data and are searched from the top, so the order of rows matters where a value
 * occurs twice. The dispatcher adds a map from action to handler: on() fills it, and perform()
 * resolves an identifier through the first table before looking there. An action therefore needs
 * both a table row and a registered handler to run.
 */
#include "app/control-window/TessellariumConsumerActionDispatcher.h"

#include "core/TessellariumConsumerMainCopy.h"

#include <array>
#include <utility>

namespace tess {

namespace {

using Action = TessellariumConsumerAction;

// The view refers to a string literal, so it stays valid for the whole run and can be returned to
// callers without a copy.
struct Row {
    std::string_view identifier;
    Action action;
};

// Both wallet-address identifiers copy the same address: the first is the one the panels use.
constexpr std::array kRows{
    Row{"tessellarium_copy_web3_cloud_wallet_address", Action::copyWalletAddress},
    Row{"tessellarium_copy_renterd_wallet_address", Action::copyWalletAddress},
    Row{"open_folder_picker_and_save_configuration", Action::chooseProtectedFolder},
    Row{"tessellarium_run_backup_now", Action::runFirstBackup},
    Row{"tessellarium_open_seed_recovery_setup", Action::showRecoveryPanel},
    Row{"tessellarium_consumer_review_current_setup", Action::reviewCurrentSetup},
    Row{"tessellarium_consumer_start_fresh_setup", Action::startFreshSetup},
    Row{"tessellarium_consumer_recover_seed_from_entered_seed", Action::recoverFromEnteredSeed},
    Row{"tessellarium_consumer_retry_installed_seed_recovery", Action::retryInstalledSeedRecovery},
    Row{"tessellarium_consumer_start_clean_with_recovered_seed", Action::startCleanWithRecoveredSeed},
    Row{"tessellarium_consumer_verify_entered_seed", Action::verifyEnteredSeed},
    Row{"tessellarium_consumer_restore_saved_setup", Action::restoreSavedSetup},
    Row{"tessellarium_consumer_cancel_saved_setup_restore", Action::cancelSavedSetupRestore},
    Row{"tessellarium_consumer_toggle_recovery_seed_entry", Action::toggleRecoverySeedEntry},
    Row{"tessellarium_consumer_toggle_current_seed", Action::toggleCurrentSeed},
    Row{"tessellarium_consumer_copy_current_seed", Action::copyCurrentSeed},
    Row{"tessellarium_consumer_toggle_protected_seed", Action::toggleProtectedSeed},
    Row{"tessellarium_consumer_create_protected_seed", Action::createProtectedSeed},
    Row{"tessellarium_consumer_copy_protected_seed", Action::copyProtectedSeed},
    Row{"tessellarium_consumer_paste_seed", Action::pasteSeed},
    Row{"tessellarium_consumer_show_recovery_archive", Action::showRecoveryArchive},
    Row{"tessellarium_consumer_reset_local_state", Action::resetLocalState},
    Row{"tessellarium_consumer_close_seed_recovery_panel", Action::closeSeedRecoveryPanel},
    Row{"tessellarium_consumer_back_from_seed_setup", Action::backFromSeedSetup},
};

// Both the key and the English sentence are handed to localizedString, so a change of wording here
// belongs with the text stored under the same key.
struct Help {
    std::string_view identifier;
    std::string_view key;
    std::string_view english;
};

// Kept apart from the action rows, and the two sets differ. "none" and
// "tessellarium_open_manage_account" have help but no action, while
// "tessellarium_consumer_reset_local_state" has an action but no help and gets the generic
// sentence.
constexpr std::array kHelp{
    Help{"tessellarium_get_first_setup_view", "consumer.setup.action.refresh-readiness-help",
         "Refresh setup readiness and show what Tessellarium still needs."},
    Help{"tessellarium_open_seed_recovery_setup", "consumer.recovery.action.open-controls-help",
         "Open setup and Tessellarium-seed recovery controls."},
    Help{"open_folder_picker_and_save_configuration", "consumer.setup.action.choose-folder-help",
         "Choose a protected folder and save it immediately."},
    Help{"tessellarium_run_backup_now", "consumer.setup.action.scan-now-help",
         "Scan protected items now and back up accepted changes."},
    Help{"tessellarium_open_manage_account", "consumer.setup.action.manage-account-help",
         "Open your secure Tessellarium account page."},
    Help{"tessellarium_consumer_toggle_current_seed", "consumer.recovery.action.toggle-current-seed-help",
         "Show or hide this account's Tessellarium seed on this Mac."},
    Help{"tessellarium_consumer_copy_current_seed", "consumer.recovery.action.copy-seed-help",
         "Copy the visible seed to the clipboard. Other apps may read it."},
    Help{"tessellarium_consumer_toggle_protected_seed", "consumer.recovery.action.toggle-protection-help",
         "Show or hide password-protection controls for the seed."},
    Help{"tessellarium_consumer_create_protected_seed", "consumer.recovery.action.create-protected-seed-help",
         "Create a password-protected 24-word recovery phrase locally."},
    Help{"tessellarium_consumer_copy_protected_seed", "consumer.recovery.action.copy-protected-seed-help",
         "Copy the protected 24 words to the clipboard. Other apps may read them."},
    Help{"tessellarium_consumer_paste_seed", "consumer.recovery.action.paste-seed-help",
         "Paste a Tessellarium seed from the clipboard. The clipboard is not cleared."},
    Help{"tessellarium_consumer_toggle_recovery_seed_entry", "consumer.recovery.action.toggle-entry-help",
         "Show or hide the Tessellarium seed entry field."},
    Help{"tessellarium_consumer_verify_entered_seed", "consumer.recovery.action.verify-entered-seed-help",
         "Verify locally that the entered words match this account."},
    Help{"tessellarium_consumer_back_from_seed_setup", "consumer.recovery.action.back-help",
         "Return to the previous setup and recovery controls."},
    Help{"tessellarium_consumer_recover_seed_from_entered_seed",
         "consumer.recovery.action.recover-entered-help",
         "Recover the Tessellarium account represented by the entered seed."},
    Help{"tessellarium_consumer_retry_installed_seed_recovery", "consumer.recovery.action.retry-help",
         "Retry recovery with the verified seed already saved on this Mac."},
    Help{"tessellarium_consumer_start_clean_with_recovered_seed", "consumer.recovery.action.start-clean-help",
         "Keep this seed, account, and funds, but reset unavailable recovery data."},
    Help{"tessellarium_consumer_review_current_setup", "consumer.setup.options.review-current-help",
         "Review this account's protected items, protection, internet use, and recovery."},
    Help{"tessellarium_consumer_start_fresh_setup", "consumer.setup.action.new-setup-help",
         "Save this setup, then create a new account and seed. Protected data stays safe."},
    Help{"tessellarium_consumer_restore_saved_setup", "consumer.recovery.action.restore-selected-help",
         "Restore the selected saved Tessellarium setup after local validation."},
    Help{"tessellarium_consumer_cancel_saved_setup_restore", "consumer.recovery.action.cancel-restore-help",
         "Stop preparation safely. Your current setup stays active."},
    Help{"none", "consumer.setup.action.none-help", "No action is needed while this status is current."},
};

} // namespace

// Compares whole identifiers, case included. "tessellarium_run_backup_now" gives runFirstBackup,
// while "none" and unknown text give nullopt.
std::optional<TessellariumConsumerAction> consumerActionForIdentifier(std::string_view identifier)
{
    for (const auto& row : kRows)
        if (row.identifier == identifier)
            return row.action;
    return std::nullopt;
}

// The reverse lookup returns the first row with the action. copyWalletAddress has two rows and
// yields "tessellarium_copy_web3_cloud_wallet_address", so the renterd identifier does not survive
// a round trip, and swapping those rows would change the result.
std::string_view consumerActionIdentifier(TessellariumConsumerAction action)
{
    for (const auto& row : kRows)
        if (row.action == action)
            return row.identifier;
    // This is also an identifier in the help table, so an action without a row still leads to a
    // fitting help text.
    return "none";
}

// The title is used only when no help row matches. In English, a title of "Reset" then gives "Run
// Reset for the current Tessellarium setup step."
std::string consumerActionHelpText(std::string_view identifier, const std::string& title,
                                   TessellariumLanguage language)
{
    for (const auto& help : kHelp)
        if (help.identifier == identifier)
            return localizedString(help.key, help.english, language);
    return fillFormat(localizedString("consumer.setup.action.generic-help",
                                      "Run %@ for the current Tessellarium setup step.", language),
                      {title});
}

void TessellariumConsumerActionDispatcher::on(TessellariumConsumerAction action, std::function<void()> run)
{
    // Registering an action again replaces its earlier handler. An empty function is stored as
    // well, and perform() treats it as if nothing were registered.
    actions_[action] = std::move(run);
}

// Returns false when the identifier is unknown, when its action has no handler and when the
// handler is empty. True means that the handler ran and returned, not that its work succeeded; an
// exception from it passes through to the caller. Both wallet-address identifiers reach the same
// handler.
bool TessellariumConsumerActionDispatcher::perform(std::string_view identifier) const
{
    const auto action = consumerActionForIdentifier(identifier);
    if (!action)
        return false;
    const auto found = actions_.find(*action);
    if (found == actions_.end() || !found->second)
        return false;
    // A copy: the action may register again or drop the panel that registered it.
    const auto run = found->second;
    // From here on only the local copy is used, neither the map nor the iterator, so the handler
    // may replace its own entry while it is running.
    run();
    return true;
}

} // namespace tess
