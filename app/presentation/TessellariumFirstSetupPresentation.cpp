/*
 * Derives what the first-setup panel and the account panel show from the renterd and backup engine
 * state passed in. Both builders only read their arguments and keep nothing between calls, so
 * equal input gives equal output. The setup builder first records facts that hold whatever the
 * outcome, then runs through checks that return early. The first check that matches decides the
 * state, so their order is the priority of what the user is told.
 */
#include "app/presentation/TessellariumFirstSetupPresentation.h"

#include "app/presentation/TessellariumOperationTexts.h"
#include "core/HastingsAmounts.h"
#include "engine/controller/BackupEngineLiveState.h"
#include "renterd/account/TessellariumAccountDeviceIdentityStore.h"
#include "renterd/livestate/RenterdLiveState.h"

#include <QUrl>

#include <array>

namespace tess {

namespace {

using FirstSetupState = TessellariumFirstSetupPresentation::State;

// Above zero; a text that is no amount is not.
bool isAboveZero(const std::string& hastings)
{
    // The comparison gives an optional; a missing result is read as "equal to zero", so the test
    // is false instead of throwing.
    return compareHastings(hastings, "0").value_or(0) > 0;
}

} // namespace

std::string_view rawValue(TessellariumFirstSetupPresentation::State state)
{
    switch (state) {
    case FirstSetupState::starting:
        return "starting";
    case FirstSetupState::needsFunds:
        return "needsFunds";
    case FirstSetupState::needsSources:
        return "needsSources";
    case FirstSetupState::needsFirstBackup:
        return "needsFirstBackup";
    case FirstSetupState::ready:
        return "ready";
    }
    // Reached only by a value outside the enumerators; each named state has returned above.
    return "starting";
}

TessellariumFirstSetupPresentation
makeFirstSetupPresentation(bool hasActiveSeed, const RenterdLiveState& renterd,
                           const BackupEngineLiveState& engine, int savedFolderCount,
                           bool isCommonDocumentsSourceEnabled, bool commonDocumentsHasSnapshot)
{
    TessellariumFirstSetupPresentation p;
    p.hasSavedSeed = hasActiveSeed;
    p.hasWalletAddress = renterd.walletAddress.has_value();
    // Either balance is enough: confirmed 0 with spendable 5 counts as funded.
    p.hasWalletFunding = isAboveZero(renterd.walletConfirmedBalanceHastings) ||
                         isAboveZero(renterd.walletSpendableBalanceHastings);
    // Common Documents counts as one more source: two saved folders with it enabled give 3 here,
    // while ziz3OreveSourceFolderCount stays 2.
    p.sourceFolderCount = savedFolderCount + (isCommonDocumentsSourceEnabled ? 1 : 0);
    p.ziz3OreveSourceFolderCount = savedFolderCount;
    p.hasFreeCommonDocumentsSource = isCommonDocumentsSourceEnabled;
    p.latestRecoveryGeneration = engine.latestRecoveryBundleGeneration;
    p.latestRecoveryAnchorStatus = engine.latestRecoveryAnchorStatus;
    p.secondaryActionTitle = "Setup";
    p.secondaryAction = "tessellarium_open_seed_recovery_setup";
    // Works on p by reference and returns a copy, so the facts above must be filled in before the
    // first call; a field set after a return statement would be lost.
    const auto set = [&p](FirstSetupState state, std::string title, std::string detail,
                          std::string primaryTitle, std::string primaryAction) {
        p.state = state;
        p.title = std::move(title);
        p.detail = std::move(detail);
        p.primaryActionTitle = std::move(primaryTitle);
        p.primaryAction = std::move(primaryAction);
        return p;
    };
    // Without a seed or wallet address nothing later is looked at, even if folders are already
    // saved.
    if (!hasActiveSeed || !p.hasWalletAddress)
        return set(FirstSetupState::starting, "Starting setup",
                   "Tessellarium is preparing your private Ziz3 Oreve account on this Mac.", "Check status",
                   "tessellarium_get_first_setup_view");
    if (p.sourceFolderCount == 0)
        return set(FirstSetupState::needsSources, "Add items",
                   "Choose folders to protect, or enable Common Documents.", "Add item",
                   "open_folder_picker_and_save_configuration");
    // Common Documents alone needs nothing of Ziz3 Oreve.
    if (savedFolderCount == 0 && isCommonDocumentsSourceEnabled) {
        // Both outcomes return here, so a user with Common Documents alone is not held up by the
        // sync, funding or upload checks below.
        if (commonDocumentsHasSnapshot)
            return set(
                FirstSetupState::ready, "Setup complete",
                "Common Documents is active. Add other protected items any time for fuller protection.",
                "Ready", "none");
        return set(FirstSetupState::needsFirstBackup, "Create first backup",
                   "Run Scan now to save your first Common Documents backup.", "Scan now",
                   "tessellarium_run_backup_now");
    }
    // Comes before the funding check, so a zero balance during syncing shows as syncing and not as
    // pending credits.
    if (!renterd.isConsensusSynced)
        return set(FirstSetupState::starting, "Ziz3 Oreve syncing",
                   "Tessellarium is catching up before checking Ziz3 Oreve readiness.", "Syncing", "none");
    if (!p.hasWalletFunding)
        return set(FirstSetupState::needsFunds, "Credits pending",
                   std::string("Credits usually arrive in about ") + std::to_string(10) + " min.",
                   "Manage account", "tessellarium_open_manage_account");
    // Only these two codes hold setup back; any other readiness code falls through to the recovery
    // check.
    const auto readiness = renterd.uploadReadinessCode();
    if (readiness == "uploadCapacity" || readiness == "uploadPaths")
        return set(FirstSetupState::starting, "Ziz3 Oreve preparing", ziz3OrevePreparationStatusLine(renterd),
                   "Preparing", "none");
    // With saved folders, a nonzero recovery generation decides between ready and first backup;
    // commonDocumentsHasSnapshot has no say on this path.
    if (engine.latestRecoveryBundleGeneration != 0)
        return set(
            FirstSetupState::ready, "Setup complete",
            "Tessellarium Credits are current and Ziz3 Oreve is connected. Check recovery status in Setup.",
            "Ready", "none");
    return set(FirstSetupState::needsFirstBackup, "Create first backup",
               "Run the first scan so Tessellarium can save recovery information.", "Scan now",
               "tessellarium_run_backup_now");
}

TessellariumAccountPresentation makeAccountPresentation(const RenterdLiveState& renterd,
                                                        const std::optional<std::string>& accountPageURL)
{
    TessellariumAccountPresentation p;
    p.hasWalletAddress = renterd.walletAddress.has_value();
    if (!p.hasWalletAddress)
        p.detail = "Account services are starting.";
    else if (renterd.accountState.serviceStatus == "reconnecting")
        p.detail = "Reconnecting automatically.";
    else
        p.detail = "Tessellarium Credits are current.";
    if (accountPageURL) {
        // Strict mode makes malformed text invalid instead of letting QUrl repair it. A text
        // without a scheme is relative and also leaves accountURLText empty, while the other
        // fields are still filled.
        const QUrl url(QString::fromStdString(*accountPageURL), QUrl::StrictMode);
        if (url.isValid() && !url.isRelative())
            p.accountURLText = url.toString().toStdString();
    }
    // Independent of the wallet address, so an ID can appear while the detail still says that
    // services are starting.
    if (renterd.accountState.identity)
        p.accountIDText = renterd.accountState.identity->accountID;
    // Only descriptive text; no key is derived here. The label comes from the shared constant, so
    // a change to it shows up in this sentence too.
    p.accountDerivationDescription =
        "HKDF-SHA256(seed, " + std::string(kAccountIDDerivationLabel) +
        "); hex encoded. Seed, API password, and private backup metadata are not sent "
        "to the Tessellarium account website.";
    return p;
}

} // namespace tess
