// Where a new user's first setup stands, row by row of its rules, and what the window says about the
// account.
#include "app/presentation/TessellariumFirstSetupPresentation.h"
#include "engine/controller/BackupEngineLiveState.h"
#include "renterd/livestate/RenterdLiveState.h"

#include <gtest/gtest.h>

using namespace tess;

namespace {

using FirstSetup = TessellariumFirstSetupPresentation::State;

// A daemon that is synced, funded and takes uploads.
RenterdLiveState uploadingDaemon()
{
    // Each call returns a fresh value, so a test can spoil one field in its own copy while the
    // other rows keep the full set.
    RenterdLiveState s;
    s.isProcessRunning = s.isApiResponsive = s.isConsensusSynced = true;
    s.walletAddress = "addr:1";
    s.walletConfirmedBalanceHastings = "5";
    // 30 good contracts against 30 required is enough: the spendable-only row keeps these numbers
    // and still gets as far as the first backup.
    s.goodContractCount = 30;
    s.requiredUploadShardCount = 30;
    s.isUploadWorkerAccountReadinessKnown = true;
    s.uploadWorkerAccountTotalCount = 1;
    s.uploadWorkerAccountReadyCount = 1;
    s.uploadWorkerAccountRequiredReadyCount = 1;
    return s;
}

} // namespace

// Several rows would fit more than one answer, so the expected state pins which condition wins.
// Moving a check in the presentation shows up here as a changed title or action.
TEST(TessellariumFirstSetupPresentationTest, TheFirstMatchingRowSaysWhereSetupStands)
{
    struct Case {
        const char* what;
        bool seed;
        RenterdLiveState daemon;
        std::int64_t generation;
        int folders;
        bool documents;
        // Whether Common Documents already has a snapshot; with no folder chosen, this alone turns
        // its row from the first backup to ready.
        bool documentsSnapshot;
        FirstSetup state;
        std::string title;
        std::string action;
    };
    auto noAddress = uploadingDaemon();
    noAddress.walletAddress.reset();
    auto unsynced = uploadingDaemon();
    unsynced.isConsensusSynced = false;
    auto spendableOnly = uploadingDaemon();
    // A confirmed "0" does not decide alone: the spendable "7" is enough to get past the request
    // for funds.
    spendableOnly.walletConfirmedBalanceHastings = "0";
    spendableOnly.walletSpendableBalanceHastings = "7";
    auto unreadableBalance = uploadingDaemon();
    // Balances are text, so one may not parse. It must then count as no funds, and the spendable
    // "0" leaves nothing else to supply them.
    unreadableBalance.walletConfirmedBalanceHastings = "n/a";
    unreadableBalance.walletSpendableBalanceHastings = "0";
    auto fewContracts = uploadingDaemon();
    fewContracts.goodContractCount = 3;
    for (const auto& c : {
             Case{"no seed, address known", false, uploadingDaemon(), 0, 1, false, false,
                  FirstSetup::starting, "Starting setup", "tessellarium_get_first_setup_view"},
             Case{"no address", true, noAddress, 0, 1, false, false, FirstSetup::starting, "Starting setup",
                  "tessellarium_get_first_setup_view"},
             Case{"nothing protected", true, uploadingDaemon(), 0, 0, false, false, FirstSetup::needsSources,
                  "Add items", "open_folder_picker_and_save_configuration"},
             // Common Documents alone does not wait for the network's sync.
             Case{"documents alone, no snapshot, unsynced", true, unsynced, 0, 0, true, false,
                  FirstSetup::needsFirstBackup, "Create first backup", "tessellarium_run_backup_now"},
             Case{"documents alone with a snapshot", true, unsynced, 0, 0, true, true, FirstSetup::ready,
                  "Setup complete", "none"},
             Case{"unsynced", true, unsynced, 0, 1, false, false, FirstSetup::starting, "Ziz3 Oreve syncing",
                  "none"},
             Case{"spendable only counts as funded", true, spendableOnly, 0, 1, false, false,
                  FirstSetup::needsFirstBackup, "Create first backup", "tessellarium_run_backup_now"},
             Case{"a balance that is no number", true, unreadableBalance, 0, 1, false, false,
                  FirstSetup::needsFunds, "Credits pending", "tessellarium_open_manage_account"},
             Case{"too few contracts", true, fewContracts, 0, 1, false, false, FirstSetup::starting,
                  "Ziz3 Oreve preparing", "none"},
             Case{"a recovery checkpoint exists", true, uploadingDaemon(), 3, 1, true, false,
                  FirstSetup::ready, "Setup complete", "none"},
         }) {
        BackupEngineLiveState engine;
        // Only the generation is set. The 3 of the last row makes setup ready even though its
        // documents have no snapshot.
        engine.latestRecoveryBundleGeneration = c.generation;
        const auto p =
            makeFirstSetupPresentation(c.seed, c.daemon, engine, c.folders, c.documents, c.documentsSnapshot);
        EXPECT_EQ(p.state, c.state) << c.what;
        EXPECT_EQ(p.title, c.title) << c.what;
        EXPECT_EQ(p.primaryAction, c.action) << c.what;
        // Recovering from a seed stays on offer in every row, the ready ones included.
        EXPECT_EQ(p.secondaryAction, std::optional<std::string>("tessellarium_open_seed_recovery_setup"))
            << c.what;
        // Common Documents adds one to the folders: the last row has 1 folder and the documents,
        // so 2.
        EXPECT_EQ(p.sourceFolderCount, c.folders + (c.documents ? 1 : 0)) << c.what;
    }
    const auto pending = makeFirstSetupPresentation(true, unreadableBalance, {}, 1, false, false);
    EXPECT_EQ(pending.detail, "Credits usually arrive in about 10 min.");
    EXPECT_FALSE(pending.hasWalletFunding);
    // The address flag follows the daemon: without a seed the state is still starting, yet the
    // address is reported.
    EXPECT_TRUE(makeFirstSetupPresentation(false, uploadingDaemon(), {}, 1, false, false).hasWalletAddress);
}

// One daemon value is changed step by step, so each check rests on the fields set before it and
// the order matters.
TEST(TessellariumAccountPresentationTest, TheStatusSentenceLinkAndIdentityFollowTheLiveState)
{
    RenterdLiveState daemon;
    daemon.accountState.serviceStatus = "reconnecting";
    auto p = makeAccountPresentation(daemon, std::string("https://account.example/account/"));
    // The address is looked at first.
    EXPECT_EQ(p.detail, "Account services are starting.");
    EXPECT_EQ(p.accountURLText, std::optional<std::string>("https://account.example/account/"));
    EXPECT_FALSE(p.accountIDText);
    daemon.walletAddress = "addr:1";
    // No link is passed here, which shows that the sentence does not depend on one.
    EXPECT_EQ(makeAccountPresentation(daemon, std::nullopt).detail, "Reconnecting automatically.");
    daemon.accountState.serviceStatus = "checking";
    daemon.accountState.identity = TessellariumAccountIdentity{"ab12", "mac_00"};
    // Text that is no URL is dropped, so the window gets no link at all rather than a broken one.
    p = makeAccountPresentation(daemon, std::string("not a url"));
    EXPECT_EQ(p.detail, "Tessellarium Credits are current.");
    EXPECT_FALSE(p.accountURLText);
    EXPECT_EQ(p.accountIDText, std::optional<std::string>("ab12"));
    EXPECT_EQ(p.manageAction, "tessellarium_open_manage_account");
    // Compared whole, because this is what people are told about how the ID is made and what is
    // not sent.
    EXPECT_EQ(
        p.accountDerivationDescription,
        "HKDF-SHA256(seed, Tessellarium account ID v1); hex encoded. Seed, API password, and private backup "
        "metadata are not sent to the Tessellarium account website.");
}
