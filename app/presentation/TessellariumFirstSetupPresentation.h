#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tess {

struct RenterdLiveState;
struct BackupEngineLiveState;

// Where first-time setup stands for a new user and what to do next: a title, one sentence, the
// primary action (a UI action identifier the setup panels run) and a secondary action that always
// leads back to the recovery setup. Texts are English; the window translates them.
struct TessellariumFirstSetupPresentation {
    enum class State { starting, needsFunds, needsSources, needsFirstBackup, ready };
    State state = State::starting;
    std::string title;
    std::string detail;
    bool hasSavedSeed = false;
    bool hasWalletAddress = false;
    bool hasWalletFunding = false;
    int sourceFolderCount = 0;
    int ziz3OreveSourceFolderCount = 0;
    bool hasFreeCommonDocumentsSource = false;
    std::int64_t latestRecoveryGeneration = 0;
    std::string latestRecoveryAnchorStatus;
    std::string primaryActionTitle;
    std::string primaryAction;
    std::optional<std::string> secondaryActionTitle;
    std::optional<std::string> secondaryAction;
    bool operator==(const TessellariumFirstSetupPresentation&) const = default;
};

std::string_view rawValue(TessellariumFirstSetupPresentation::State state);

TessellariumFirstSetupPresentation
makeFirstSetupPresentation(bool hasActiveSeed, const RenterdLiveState& renterd,
                           const BackupEngineLiveState& engine, int savedFolderCount,
                           bool isCommonDocumentsSourceEnabled, bool commonDocumentsHasSnapshot);

// What the window shows about the account: its status in one sentence, the account page and ID, and how
// the ID is derived from the seed (nothing secret is sent to the account website).
struct TessellariumAccountPresentation {
    std::string title = "Tessellarium Account";
    std::string detail;
    bool hasWalletAddress = false;
    std::string manageActionTitle = "Manage account";
    std::string manageAction = "tessellarium_open_manage_account";
    std::string copyAddressAction = "tessellarium_copy_web3_cloud_wallet_address";
    std::optional<std::string> accountURLText;
    std::optional<std::string> accountIDText;
    std::string accountDerivationDescription;
    bool operator==(const TessellariumAccountPresentation&) const = default;
};

// accountPageURL: the account website's page, given as text; a text that is no absolute URL gives no link.
TessellariumAccountPresentation makeAccountPresentation(const RenterdLiveState& renterd,
                                                        const std::optional<std::string>& accountPageURL);

} // namespace tess
