// A new account whose wallet has received no money yet, walked through the real windows on the offscreen
// platform: the program's own supervisor launches the bundle's daemon (with no siacoins received) on a
// free loopback port, guided setup is walked to its end with a chosen folder, and a Scan now is asked for
// while no contract can be paid for. Then the money arrives, and the same windows move on by themselves:
// the contracts form, the backup goes up and the folder is protected, with no restart.

#include "tests/app/AppShellFixture.h"
#include "tests/app/ProgramWindowWalk.h"
#include "tests/app/ScriptedItemChooser.h"
#include "tests/app/SecondComputerWindow.h"
#include "tests/app/WindowWidgets.h"
#include "tests/support/FileContents.h"
#include "tests/support/PacedVirtualTime.h"
#include "tests/support/TemporaryDirectory.h"

#include "app/TessellariumAppController.h"
#include "app/presentation/TessellariumConsumerWindowState.h"
#include "app/windows/TessellariumControlWindowView.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace tess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::click;
using test::first;
using test::islandStatus;
using test::named;
using test::windowTexts;

struct UnfundedAccountWalk : ::testing::Test, test::RelaunchableHome {
    fs::path folder = root.path() / "Letters";
    // The bundle's daemon starts with a wallet that has received nothing.
    test::HookedProgramResources resources{root.path() / "resources", "--test-wallet-siacoins 0"};
};

TEST_F(UnfundedAccountWalk,
       UntilMoneyArrivesTheWindowSaysWhatItWaitsForAndOnceItArrivesMovesOnWithoutARestart)
{
    // The clock holds while the daemon works on a request: a loaded machine's slow answer is no time-out.
    test::PacedVirtualTime paced(10, test::PacedVirtualTime::Hold::whileRequestsAwaitAnswers);
    fs::create_directories(folder);
    test::writeFileBytes(folder / "first.txt", std::string(120'000, 'a'));
    auto window = launch(std::nullopt);
    ASSERT_FALSE(HasFatalFailure());
    window->keepTheSeedMadeHere();
    auto* view = window->present();
    ASSERT_TRUE(view);
    auto chooser = std::make_shared<test::ScriptedItemChooser>();
    view->setItemChooser(chooser);
    const auto& daemon = window->second->service->liveState;
    const auto describe = [&] {
        view->refresh();
        const auto& d = daemon.get();
        return "wallet " + d.walletConfirmedBalanceHastings + ", readiness " + d.uploadReadinessCode() +
               "\n" + windowTexts(view) + window->second->engine->liveState().get().activityDescription;
    };
    const auto statusWord = [&] {
        view->refresh();
        auto* label = named<QLabel>(view, "Ziz3 Oreve status");
        return label ? label->text().toStdString() : std::string("(no status)");
    };
    const auto tip = [&](const char* name) {
        view->refresh();
        auto* button = named<QPushButton>(view, name);
        return button ? button->toolTip().toStdString() : std::string("(no ") + name + ")";
    };
    const auto guidanceShown = [&](const QString& sentence) {
        view->refresh();
        return named<QLabel>(view, sentence) != nullptr;
    };
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return daemon.get().isApiResponsive; }, 60s))
        << describe();
    EXPECT_EQ(daemon.get().walletConfirmedBalanceHastings, "0") << "the walk's wallet has received nothing";

    // Guided setup with this computer's own account, as a new person walks it: the folder chosen, the
    // internet left on Auto, Finish. Nothing in it asks for money yet.
    test::walkGuidedSetupWithThisAccount(view, *chooser, {folder});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return window->setup().isComplete.get(); }, 30s))
        << describe();

    // Setup done, no money: the actions say what is missing and where each need is met. Ziz3 Oreve has
    // no upload account without a contract, so it reads as syncing.
    window->second->engine->runScheduling().setSuspendedForTests(false);
    view->refresh();
    if (!TessellariumConsumerWindowStateStore::shared().isLowerIslandExpanded.get())
        click(view, "Show controls", "lowerIslandToggle");
    ASSERT_FALSE(HasFatalFailure());
    if (!named<QPushButton>(view, "Scan now"))
        click(view, "Actions", "sectionButton");
    ASSERT_FALSE(HasFatalFailure());
    const QString funding = "Open Account to finish adding TP Credits to this computer.";
    const QString firstBackup = "Run the first backup for the selected item.";
    EXPECT_TRUE(guidanceShown(funding)) << describe();
    EXPECT_TRUE(guidanceShown(firstBackup)) << describe();
    EXPECT_EQ(statusWord(), "Syncing");
    EXPECT_EQ(tip("Account"), funding.toStdString());
    // The command the funding need names is there to be pressed, with no account set up by hand.
    auto* account = named<QPushButton>(view, "Account");
    ASSERT_TRUE(account) << describe();
    EXPECT_TRUE(account->isEnabled()) << "the guidance names a greyed Account row\n" << describe();
    // Each command's help is the need it meets, else what it does.
    EXPECT_EQ(tip("Scan now"), firstBackup.toStdString());
    EXPECT_EQ(tip("Pause"), "Pause scheduled backups after the current safe step.");
    EXPECT_EQ(islandStatus(view), "Needs backup | Letters has no backup yet.");

    // Scan now without money: the backup waits for Ziz3 Oreve and says it retries by itself.
    click(view, "Scan now");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(test::driveEventLoopUntilWithin(
        [&] { return islandStatus(view) == "Backup waiting | Tessellarium will retry automatically."; },
        120s))
        << describe();
    EXPECT_TRUE(guidanceShown(funding)) << describe();

    // The money arrives. The same windows move on: contracts form, Ziz3 Oreve connects, the funding
    // need goes from the actions and from the Account command's help.
    const auto password = window->second->service->localAPIPassword(window->second->configuration);
    test::runSync(window->second->service->client().sendDaemonRequest(
        "POST", "/api/test/wallet", std::string(R"({"siacoins":100000})"),
        RenterdDaemonClient::kAPIRequestTimeout, window->second->configuration.httpAddress, password,
        std::nullopt, {}));
    ASSERT_TRUE(test::driveEventLoopUntilWithin(
        [&] { return statusWord() == "Connected" && !guidanceShown(funding); }, 180s))
        << describe();
    EXPECT_EQ(tip("Account"), "Review account status, see TP Credits, or add Credits.");

    // The first backup goes up: the small change waits below the upload threshold for a day, and a
    // day later Scan now publishes it.
    const auto published = [&] {
        return test::runSync(window->second->engine->loadLocalManifestIndex()).size();
    };
    const auto scanEnabled = [&] {
        view->refresh();
        auto* scan = named<QPushButton>(view, "Scan now");
        return scan && scan->isEnabled();
    };
    for (int pass = 0; pass < 3 && published() == 0; ++pass) {
        ASSERT_TRUE(test::driveEventLoopUntilWithin(scanEnabled, 180s)) << describe();
        if (pass > 0)
            paced.clock().advance(25h);
        const auto before = window->second->engine->liveState().get().lastScanFinishedAt;
        click(view, "Scan now");
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(test::driveEventLoopUntilWithin(
            [&] {
                const auto& state = window->second->engine->liveState().get();
                return state.lastScanFinishedAt != before && !state.isRunningBackup &&
                       window->second->gate->state().activeKind == TessellariumOperationKind::idle &&
                       !state.isPublishingPendingSnapshot && !state.isFinalizingSnapshot;
            },
            180s))
            << describe();
    }
    ASSERT_EQ(published(), 1u) << describe();
    EXPECT_TRUE(test::driveEventLoopUntilWithin(
        [&] { return islandStatus(view) == "Backup current | Protected in Ziz3 Oreve."; }, 60s))
        << describe();
    EXPECT_FALSE(guidanceShown(firstBackup)) << describe();
    EXPECT_EQ(tip("Scan now"), "Scan protected items now and back up accepted changes.");
}

} // namespace
} // namespace tess
