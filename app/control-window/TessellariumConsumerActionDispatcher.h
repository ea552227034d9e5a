#pragma once

#include "core/TessellariumLanguage.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tess {

// What a pill of the setup and recovery panels asks for. The panels and the status presentations name
// their commands by identifier ("tessellarium_consumer_..."); this is the one place they are read.
enum class TessellariumConsumerAction {
    copyWalletAddress,
    chooseProtectedFolder,
    runFirstBackup,
    showRecoveryPanel,
    reviewCurrentSetup,
    startFreshSetup,
    recoverFromEnteredSeed,
    retryInstalledSeedRecovery,
    startCleanWithRecoveredSeed,
    verifyEnteredSeed,
    restoreSavedSetup,
    cancelSavedSetupRestore,
    toggleRecoverySeedEntry,
    toggleCurrentSeed,
    copyCurrentSeed,
    toggleProtectedSeed,
    createProtectedSeed,
    copyProtectedSeed,
    pasteSeed,
    showRecoveryArchive,
    resetLocalState,
    closeSeedRecoveryPanel,
    backFromSeedSetup,
};

// The action of an identifier, compared whole and case-sensitively; none for an identifier without
// one (among them "none", "tessellarium_open_manage_account" and "tessellarium_get_first_setup_view",
// which have help but nothing to run here).
std::optional<TessellariumConsumerAction> consumerActionForIdentifier(std::string_view identifier);
// The identifier the panels give a pill of this action (the first of the two wallet-address ones).
std::string_view consumerActionIdentifier(TessellariumConsumerAction action);

// A pill's hover help for its identifier, in the language; an identifier without help of its own gets
// the generic sentence with the pill's title.
std::string consumerActionHelpText(std::string_view identifier, const std::string& title,
                                   TessellariumLanguage language);

// Runs the action an identifier names. Every action is registered once by its owner (the seed panel,
// the setup and recovery panel, the window); an identifier without an action, or an action nobody
// registered, does nothing.
class TessellariumConsumerActionDispatcher {
public:
    void on(TessellariumConsumerAction action, std::function<void()> run);
    // Whether something ran.
    bool perform(std::string_view identifier) const;

private:
    std::map<TessellariumConsumerAction, std::function<void()>> actions_;
};

} // namespace tess
