// A new person on a new computer recovers from the right words when the computer is not ready for it,
// walked through the real control window on the offscreen platform over the program's composition (the
// second computer's own supervisor launches the bundle's daemon on a free loopback port; only the
// simulated network is shared with the first computer, whose daemon the test starts on 127.0.0.1):
// Recover account pressed with no link or on a metered link the person will not let it use, and pressed
// again once the link is fine; and a recovery stopped half way by the tray's Quit, or left alone with
// the window closed, then taken up by the program's next start. The link moves only through the path
// monitor's seam, as the platform would report it.
#include "tests/app/HookedDaemonBundle.h"
#include "tests/app/ProgramWindowWalk.h"
#include "tests/app/RestoreBrowserWidgets.h"
#include "tests/app/SecondComputerWindow.h"
#include "tests/app/SeedRecoveryTwoComputers.h"
#include "tests/app/WindowWidgets.h"
#include "tests/support/FileContents.h"
#include "tests/support/PacedVirtualTime.h"

#include "app/TessellariumAppController.h"
#include "app/presentation/TessellariumConsumerWindowState.h"
#include "app/setup/TessellariumConsumerSeedRecoveryCoordinator.h"
#include "app/windows/RestoreBrowserWindowView.h"
#include "app/windows/TessellariumControlWindowView.h"
#include "app/windows/TessellariumMeteredApproval.h"
#include "core/TessellariumLocalizedFormats.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "renterd/supervisor/RenterdProcessTable.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace tess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::click;
using test::named;

struct SeedRecoveryRoadsWalk : test::SeedRecoveryFixture {
    // The walk's clock: it outlives the second computer, whose stop and waits still run on it.
    std::optional<test::PacedVirtualTime> pacedTime;
    fs::path home = root.path() / "second";
    std::unique_ptr<test::SecondComputerWindow> window;
    TessellariumControlWindowView* view = nullptr;

    // One launch of the program on the second computer over its own home (its settings file and
    // keyring kept from the launch before), with the program's own question before a transfer the person
    // started uses a metered link. `ownWords` none: its first launch.
    void launch(std::optional<std::string> ownWords)
    {
        view = nullptr;
        window.reset();
        const bool again = ownWords.has_value();
        window = std::make_unique<test::SecondComputerWindow>(
            home, daemon->settings().networkDirectory, std::move(ownWords),
            test::SecondComputerWindow::Options{true, again, {}},
            [](test::SecondComputer&, TessellariumAppServices& services) {
                services.askMeteredTransferApproval = [](TessellariumUserInitiatedTransferKind kind) {
                    return askToUseMeteredConnection(kind, TessellariumLanguage::english);
                };
            });
        ASSERT_FALSE(HasFatalFailure());
        // The first start made this computer's own account, as a new person's first start does.
        if (!again)
            window->keepTheSeedMadeHere();
        view = window->present();
        ASSERT_TRUE(view);
    }

    test::PacedVirtualTime& pace()
    {
        pacedTime.emplace(10, test::PacedVirtualTime::Hold::whileRequestsAwaitAnswers);
        return *pacedTime;
    }

    void TearDown() override
    {
        view = nullptr;
        window.reset();
        pacedTime.reset();
        test::SeedRecoveryFixture::TearDown();
    }

    void linkBecomes(bool satisfied, bool metered)
    {
        window->computer->path->report(
            NetworkPathState{satisfied, metered, false,
                             satisfied ? std::vector<std::string>{"wifi"} : std::vector<std::string>{}});
        test::drainEventLoop();
    }

    std::string message()
    {
        view->refresh();
        const auto shown = test::SecondComputerWindow::labelText(view, "Recovery message");
        return shown.empty() ? test::SecondComputerWindow::labelText(view, "Setup and recovery detail")
                             : shown;
    }

    std::string describe()
    {
        view->refresh();
        std::string text = test::islandStatus(view) + "\n" + test::windowTexts(view) +
                           "lab: " + window->lab->liveState.get().statusDescription + "\ndaemon: " +
                           window->second->service->liveState.get().currentOperationDescription;
        for (const auto& line : window->shell.log)
            text += "\n" + line.source + "/" + line.kind + ": " + line.message;
        for (const auto& line : window->second->log)
            text += "\n" + line;
        return text;
    }

    // Visible buttons of the window, by accessible name (the enabled ones only, when asked).
    std::set<std::string> buttons(bool enabledOnly = false)
    {
        view->refresh();
        std::set<std::string> names;
        for (auto* button : view->findChildren<QPushButton*>())
            if (button->isVisible() && (!enabledOnly || button->isEnabled()))
                names.insert(button->accessibleName().toStdString());
        return names;
    }

    // Until the recovery the window started has ended, handed off or not.
    bool recoveryHasSettled()
    {
        return test::driveEventLoopUntilWithin(
            [&] {
                return !window->shell.seedRecovery.isRunning() && !window->lab->liveState.get().isRunning &&
                       message() != "Checking the Tessellarium seed.";
            },
            240s);
    }

    bool recovered()
    {
        return window->lab->liveState.get().statusDescription.rfind("Seed recovery restored generation ",
                                                                    0) == 0 &&
               readCachedActiveWalletSeed() == seed && !window->setup().isSeedRecoverySubmitted.get();
    }

    std::set<std::string> listedSnapshots()
    {
        std::set<std::string> listed;
        for (const auto& summary : window->second->engine->backupBrowserSnapshotSummaries().get())
            listed.insert(summary.manifestKey);
        return listed;
    }

    // Nothing of the second computer changed: its own words, no handoff, nothing archived or listed.
    void expectAsBefore(const std::string& ownWords, const char* after)
    {
        SCOPED_TRACE(after);
        EXPECT_EQ(readCachedActiveWalletSeed(), normalizedSeedPhrase(ownWords));
        EXPECT_FALSE(window->setup().isSeedRecoverySubmitted.get());
        EXPECT_FALSE(window->setup().isComplete.get());
        EXPECT_TRUE(window->lab->listArchiveManifests().empty());
        EXPECT_EQ(window->second->engine->liveState().get().manifestCount, 0);
        EXPECT_TRUE(listedSnapshots().empty());
    }
};

// How the link stands in the way when the person presses Recover account.
enum class LinkInTheWay { none, meteredAndDeclined };

struct RecoverAccountOnALinkInTheWay : SeedRecoveryRoadsWalk, ::testing::WithParamInterface<LinkInTheWay> {};

// Recover account pressed with no link, or on a metered link whose question the person answers with
// Cancel: the recovery does not start, the window says so beside the controls the person has (Back and
// Recover account, the words still in the entry) and the computer is as before. Once the link is fine,
// Recover account pressed again recovers the first computer's snapshot.
TEST_P(RecoverAccountOnALinkInTheWay, ChangesNothingSaysSoAndPressedAgainOnceTheLinkIsFineRecovers)
{
    auto& paced = pace();
    const auto history = test::backUpOnTheFirstComputer(*this, paced, 1);
    ASSERT_FALSE(HasFailure());
    launch(std::nullopt);
    ASSERT_FALSE(HasFatalFailure());
    const auto ownWords = window->ownWords;
    test::SecondComputerWindow::recoverFromTheStart(view);
    ASSERT_FALSE(HasFatalFailure());
    test::SecondComputerWindow::typeRecoveryWords(view, seed);
    ASSERT_FALSE(HasFatalFailure());

    // The question before a metered transfer, answered with the button of that name once it is open.
    int asked = 0;
    QString answer = "Cancel";
    QTimer answering;
    answering.setInterval(0);
    QObject::connect(&answering, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        for (auto* button : box->buttons())
            if (button->accessibleName() == answer) {
                ++asked;
                button->click();
                return;
            }
    });
    answering.start();

    if (GetParam() == LinkInTheWay::none)
        linkBecomes(false, false);
    else
        linkBecomes(true, true);
    click(view, "Recover account");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(recoveryHasSettled()) << describe();
    view->refresh();
    EXPECT_EQ(asked, GetParam() == LinkInTheWay::none ? 0 : 1);
    // What the window says of a recovery refused before it was handed off.
    EXPECT_EQ(message(), seedRecoveryNoticeText(TessellariumSeedRecoveryNoticeKind::restoreFailed,
                                                TessellariumLanguage::english))
        << describe();
    expectAsBefore(ownWords, "the refused recovery");
    // The person is at the recovery's words with what leads on: Back, and Recover account for the same
    // words again.
    EXPECT_TRUE(buttons(true).contains("Recover account")) << describe();
    EXPECT_TRUE(buttons(true).contains("Back")) << describe();

    // The link is fine again: the same words, Recover account once more, and the recovery goes through.
    linkBecomes(true, false);
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return window->second->answers(); }, 120s))
        << describe();
    click(view, "Recover account");
    ASSERT_FALSE(HasFatalFailure()) << describe();
    ASSERT_TRUE(test::driveEventLoopUntilWithin(
        [&] { return window->setup().isSeedRecoverySubmitted.get() || recovered(); }, 240s))
        << describe();
    ASSERT_TRUE(recoveryHasSettled()) << describe();
    EXPECT_TRUE(recovered()) << describe();
    EXPECT_EQ(listedSnapshots(), std::set<std::string>(history.keys.begin(), history.keys.end()))
        << describe();
    EXPECT_EQ(asked, GetParam() == LinkInTheWay::none ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(, RecoverAccountOnALinkInTheWay,
                         ::testing::Values(LinkInTheWay::none, LinkInTheWay::meteredAndDeclined),
                         [](const auto& info) {
                             return info.param == LinkInTheWay::none ? std::string("NoLink")
                                                                     : std::string("MeteredAndDeclined");
                         });

// The recovery is handed to the background; the person closes the window (it goes on, and shows where it
// is when opened again), then quits from the tray before it ends. The daemon stops with the program; the
// next start takes the recovery up by itself and finishes it: the first computer's snapshot listed, its
// words kept, guided setup no longer waiting; nothing half done is shown as recovered meanwhile. The
// person finishes guided setup, and the recovered computer's first backup, started with Scan now, is
// listed in the restore browser beside the first computer's snapshot.
TEST_F(SeedRecoveryRoadsWalk,
       AQuitHalfWayThroughARecoveryIsTakenUpByTheNextStartWhoseFirstBackupContinuesTheHistory)
{
    auto& paced = pace();
    const auto history = test::backUpOnTheFirstComputer(*this, paced, 1);
    ASSERT_FALSE(HasFailure());
    launch(std::nullopt);
    ASSERT_FALSE(HasFatalFailure());
    const auto ownWords = window->ownWords;
    test::SecondComputerWindow::recoverFromTheStart(view);
    ASSERT_FALSE(HasFatalFailure());
    test::SecondComputerWindow::typeRecoveryWords(view, seed);
    ASSERT_FALSE(HasFatalFailure());
    click(view, "Recover account");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(
        test::driveEventLoopUntilWithin([&] { return window->setup().isSeedRecoverySubmitted.get(); }, 240s))
        << describe();
    const auto stepDetail = [&] {
        view->refresh();
        return test::SecondComputerWindow::labelText(view, "Setup step detail");
    };
    const std::string continues = "Recovery continues automatically while you finish setup.";
    EXPECT_EQ(stepDetail(), continues) << describe();

    // The window closed: the recovery goes on without it.
    window->controller->controlWindow()->close();
    test::drainEventLoop();
    EXPECT_FALSE(window->controller->controlWindow()->isVisible());
    EXPECT_TRUE(window->shell.seedRecovery.isRunning()) << describe();
    window->controller->presentMainWindow();
    test::drainEventLoop();
    view->refresh();
    EXPECT_TRUE(window->setup().isSeedRecoverySubmitted.get());
    EXPECT_EQ(stepDetail(), continues) << describe();

    // Quit from the tray while the recovery still runs.
    ASSERT_TRUE(window->shell.seedRecovery.isRunning() || window->lab->liveState.get().isRunning)
        << describe();
    const auto configuration = window->second->configuration;
    test::quitFromTheTrayMenu(*window->controller);
    ASSERT_FALSE(HasFatalFailure()) << describe();
    // The Quit came while the recovery was still on its way.
    EXPECT_FALSE(recovered()) << describe();
    view = nullptr;
    window.reset();
    EXPECT_TRUE(listMatchingDaemonProcessIdentifiers(configuration).empty())
        << "the daemon outlived the Quit";

    // The next start: what the window says before the recovery is taken up, then its end.
    launch(ownWords);
    ASSERT_FALSE(HasFatalFailure());
    // Nothing of the stopped recovery is taken as recovered: guided setup still waits for it and says so,
    // and no part of the first computer's history is listed.
    EXPECT_TRUE(window->setup().isSeedRecoverySubmitted.get()) << describe();
    EXPECT_EQ(test::SecondComputerWindow::labelText(view, "Setup step detail"),
              "Recovery continues automatically while you finish setup.")
        << describe();
    EXPECT_TRUE(listedSnapshots().empty()) << "a part of the recovered history listed";
    EXPECT_NE(window->lab->liveState.get().statusDescription.rfind("Seed recovery restored generation ", 0),
              0u);
    window->controller->didFinishLaunching();
    ASSERT_TRUE(test::driveEventLoopUntilWithin(
        [&] {
            // The program waits only for its own retry once the daemon answers.
            if (!paced.requestsAwaitAnswers() && window->second->answers() &&
                !window->lab->liveState.get().isRunning)
                paced.clock().advance(5s);
            return recovered() && !window->shell.seedRecovery.isRunning();
        },
        300s))
        << describe();
    test::drainEventLoop();
    EXPECT_EQ(listedSnapshots(), std::set<std::string>(history.keys.begin(), history.keys.end()))
        << describe();
    EXPECT_FALSE(window->second->engine->sourceFolders().get().empty()) << "the recovered setup's folder";
    EXPECT_EQ(window->second->engine->liveState().get().lastErrorDescription, std::nullopt) << describe();

    // The rest of guided setup, as the person finishes it: Continue on every step, then Finish.
    auto& setup = window->setup();
    for (int turn = 0; turn < 8 && !setup.isComplete.get(); ++turn) {
        const auto stepBefore = setup.currentStep.get();
        if (auto* finish = test::guidedSetupButton(view, "Finish"); finish && finish->isEnabled())
            click(view, "Finish", "guidedSetupButton");
        else if (auto* next = test::guidedSetupButton(view, "Continue"); next && next->isEnabled())
            click(view, "Continue", "guidedSetupButton");
        else
            FAIL() << "no way on from step " << static_cast<int>(stepBefore) << "\n" << describe();
        ASSERT_FALSE(HasFatalFailure());
        (void)test::driveEventLoopUntilWithin(
            [&] { return setup.isComplete.get() || setup.currentStep.get() != stepBefore; }, 2s);
        view->refresh();
    }
    ASSERT_TRUE(setup.isComplete.get()) << describe();

    // The first backup of the recovered computer, started with Scan now, continues the first one's
    // history: the restore browser lists the first computer's snapshot and the new one.
    test::writeFileBytes(source / "after-recovery.txt", "written on the recovered computer");
    window->second->engine->runScheduling().setSuspendedForTests(false);
    view->refresh();
    if (!TessellariumConsumerWindowStateStore::shared().isLowerIslandExpanded.get())
        click(view, "Show controls", "lowerIslandToggle");
    ASSERT_FALSE(HasFatalFailure());
    click(view, "Actions", "sectionButton");
    ASSERT_FALSE(HasFatalFailure());
    const auto published = [&] {
        return test::runSync(window->second->engine->loadLocalManifestIndex()).size();
    };
    const auto scanNow = [&] {
        const auto finishedBefore = window->second->engine->liveState().get().lastScanFinishedAt;
        view->refresh();
        click(view, "Scan now");
        ASSERT_FALSE(HasFatalFailure()) << describe();
        ASSERT_TRUE(test::driveEventLoopUntilWithin(
            [&] {
                const auto& state = window->second->engine->liveState().get();
                return state.lastScanFinishedAt != finishedBefore && !state.isRunningBackup &&
                       window->second->gate->state().activeKind == TessellariumOperationKind::idle &&
                       !state.isInQueuedPayloadBuildStep && !state.isPublishingPendingSnapshot &&
                       !state.isFinalizingSnapshot;
            },
            120s))
            << describe();
        test::drainEventLoop();
    };
    scanNow();
    ASSERT_FALSE(HasFatalFailure());
    // A small change waits below the upload threshold for a day; a day later it is published.
    if (published() == history.keys.size()) {
        paced.clock().advance(25h);
        scanNow();
        ASSERT_FALSE(HasFatalFailure());
    }
    ASSERT_EQ(published(), history.keys.size() + 1) << describe();
    test::SecondComputerWindow::openRestoreBrowser(view);
    ASSERT_FALSE(HasFatalFailure());
    auto* browser = test::first<RestoreBrowserWindowView>(window->controller->controlWindow());
    ASSERT_TRUE(browser);
    ASSERT_TRUE(test::driveEventLoopUntilWithin(
        [&] { return test::sourceCards(browser).size() == history.keys.size() + 1; }, 60s))
        << test::sourceCards(browser).size() << " cards\n"
        << describe();
    const auto listed = listedSnapshots();
    for (const auto& key : history.keys)
        EXPECT_TRUE(listed.contains(key)) << key;
    EXPECT_EQ(listed.size(), history.keys.size() + 1);
}

// The daemon is still starting when the person presses Recover account (it was restarted, and its
// process answers only after a while), and the daemon the recovery starts under the entered words is
// as slow: the recovery waits for it instead of failing, the window says the recovery continues, and
// once the daemon answers the recovery finishes with the first computer's snapshot.
TEST_F(SeedRecoveryRoadsWalk, ADaemonStillStartingWhenTheWordsAreSubmittedIsWaitedForAndTheRecoveryFinishes)
{
    // The bundle's daemon behind a script that waits while a marker file stands, before the daemon runs.
    // Only the newest launch goes on to run it: a launch the program gave up while it waited (a shell
    // the process table does not take for the daemon) ends, as a daemon the program stopped would.
    const auto resources = root.path() / "slow-resources";
    test::HookedProgramResources hooked(resources);
    const auto marker = root.path() / "daemon-is-slow";
    const auto newest = root.path() / "newest-launch";
    const auto script = resources / "BundledDuv3Ozodozu" / "duv3ozodozu";
    const auto daemonProgram =
        (fs::path(TESS_BUNDLE_RESOURCES_DIR) / "BundledDuv3Ozodozu" / "duv3ozodozu").string();
    writeFileAtomically(script,
                        "#!/bin/sh\n"
                        "case \"$1\" in -*)\n"
                        "  echo $$ > \"" +
                            newest.string() +
                            "\"\n"
                            "  while [ -e \"" +
                            marker.string() +
                            "\" ]; do sleep 0.05; done\n"
                            "  [ \"$(cat \"" +
                            newest.string() +
                            "\")\" = \"$$\" ] || exit 1 ;;\n"
                            "esac\n"
                            "exec \"" +
                            daemonProgram + "\" \"$@\"\n",
                        0700);

    auto& paced = pace();
    const auto history = test::backUpOnTheFirstComputer(*this, paced, 1);
    ASSERT_FALSE(HasFailure());
    launch(std::nullopt);
    ASSERT_FALSE(HasFatalFailure());
    test::SecondComputerWindow::recoverFromTheStart(view);
    ASSERT_FALSE(HasFatalFailure());
    test::SecondComputerWindow::typeRecoveryWords(view, seed);
    ASSERT_FALSE(HasFatalFailure());

    // The daemon ends and the program's restart of it does not answer yet.
    test::writeFileBytes(marker, "");
    for (const auto pid : listMatchingDaemonProcessIdentifiers(window->second->configuration))
        ::kill(pid, SIGKILL);
    ASSERT_TRUE(test::driveEventLoopUntilWithin(
        [&] {
            const auto& live = window->second->service->liveState.get();
            return !live.isApiResponsive && live.isProcessRunning;
        },
        120s))
        << describe();
    // The Ziz3 Oreve word beside the island, for a daemon that does not answer.
    EXPECT_EQ(test::SecondComputerWindow::labelText(view, "Ziz3 Oreve status"), "Check") << describe();

    click(view, "Recover account");
    ASSERT_FALSE(HasFatalFailure()) << describe();
    // Handed off under the entered words, whose daemon is as slow to answer: a good while of the
    // program's own time passes, and the recovery waits on.
    ASSERT_TRUE(
        test::driveEventLoopUntilWithin([&] { return window->setup().isSeedRecoverySubmitted.get(); }, 240s))
        << describe();
    for (int i = 0; i < 24; ++i) {
        paced.clock().advance(5s);
        test::drainEventLoop();
    }
    view->refresh();
    EXPECT_FALSE(window->second->answers());
    EXPECT_TRUE(window->setup().isSeedRecoverySubmitted.get()) << describe();
    EXPECT_TRUE(window->shell.seedRecovery.isRunning() || window->lab->liveState.get().isRunning)
        << describe();
    EXPECT_EQ(test::SecondComputerWindow::labelText(view, "Setup step detail"),
              "Recovery continues automatically while you finish setup.")
        << describe();
    EXPECT_FALSE(window->lab->liveState.get().lastErrorDescription.has_value()) << describe();

    // The daemon answers at last: the recovery goes on by itself and finishes.
    fs::remove(marker);
    ASSERT_TRUE(test::driveEventLoopUntilWithin(
        [&] { return recovered() && !window->shell.seedRecovery.isRunning(); }, 300s))
        << describe();
    test::drainEventLoop();
    EXPECT_EQ(listedSnapshots(), std::set<std::string>(history.keys.begin(), history.keys.end()))
        << describe();
}

// What stands in the recovery's way once it has been handed to the background.
enum class HalfWayTrouble { linkLost, linkMetered, daemonKilled };

struct TroubleHalfWayThroughARecovery : SeedRecoveryRoadsWalk,
                                        ::testing::WithParamInterface<HalfWayTrouble> {};

// The recovery is handed off and its daemon answers under the entered words; then the link goes, or
// turns metered, or the daemon is killed. The window keeps saying the recovery continues (never that it
// failed, never a step back to the words), nothing of the first computer is listed half way, and once
// the link is fine again (or the program has started the daemon again) the recovery goes on by itself
// and finishes with the first computer's snapshot.
TEST_P(TroubleHalfWayThroughARecovery, HoldsItBackAndItGoesOnByItselfOnceTheWayIsClear)
{
    auto& paced = pace();
    const auto history = test::backUpOnTheFirstComputer(*this, paced, 1);
    ASSERT_FALSE(HasFailure());
    launch(std::nullopt);
    ASSERT_FALSE(HasFatalFailure());
    test::SecondComputerWindow::recoverFromTheStart(view);
    ASSERT_FALSE(HasFatalFailure());
    test::SecondComputerWindow::typeRecoveryWords(view, seed);
    ASSERT_FALSE(HasFatalFailure());
    click(view, "Recover account");
    ASSERT_FALSE(HasFatalFailure());
    const auto underTheEnteredWords = [&] {
        return std::ranges::any_of(window->second->log, [](const std::string& line) {
            return line.starts_with("Recovery Lab installed an archived funded seed");
        });
    };
    ASSERT_TRUE(test::driveEventLoopUntilWithin(
        [&] {
            return window->setup().isSeedRecoverySubmitted.get() && underTheEnteredWords() &&
                   window->second->answers();
        },
        240s))
        << describe();
    ASSERT_FALSE(recovered()) << "the recovery ended before the trouble came";

    std::vector<std::string> stepDetails;
    const auto noteStepDetail = [&] {
        const auto shown = test::SecondComputerWindow::labelText(view, "Setup step detail");
        if (stepDetails.empty() || stepDetails.back() != shown)
            stepDetails.push_back(shown);
    };
    const auto configuration = window->second->configuration;
    switch (GetParam()) {
    case HalfWayTrouble::linkLost:
        linkBecomes(false, false);
        break;
    case HalfWayTrouble::linkMetered:
        linkBecomes(true, true);
        break;
    case HalfWayTrouble::daemonKilled:
        for (const auto pid : listMatchingDaemonProcessIdentifiers(configuration))
            ::kill(pid, SIGKILL);
        break;
    }
    if (GetParam() != HalfWayTrouble::daemonKilled) {
        // The policy holds the daemon back, and a good while of the program's own time passes.
        ASSERT_TRUE(test::driveEventLoopUntilWithin(
            [&] {
                noteStepDetail();
                return window->second->service->isNetworkSuspendedByInternetPolicy.get() &&
                       listMatchingDaemonProcessIdentifiers(configuration).empty();
            },
            120s))
            << describe();
        for (int i = 0; i < 24; ++i) {
            paced.clock().advance(5s);
            test::drainEventLoop();
            noteStepDetail();
        }
        view->refresh();
        EXPECT_TRUE(window->setup().isSeedRecoverySubmitted.get()) << describe();
        EXPECT_TRUE(listedSnapshots().empty()) << describe();
        EXPECT_FALSE(recovered());
        linkBecomes(true, false);
    }
    ASSERT_TRUE(test::driveEventLoopUntilWithin(
        [&] {
            noteStepDetail();
            // The program waits only for its own retry while the daemon answers and nothing runs.
            if (!paced.requestsAwaitAnswers() && window->second->answers() &&
                !window->lab->liveState.get().isRunning)
                paced.clock().advance(5s);
            return recovered() && !window->shell.seedRecovery.isRunning();
        },
        300s))
        << describe();
    test::drainEventLoop();
    EXPECT_EQ(listedSnapshots(), std::set<std::string>(history.keys.begin(), history.keys.end()))
        << describe();
    EXPECT_FALSE(window->second->engine->sourceFolders().get().empty()) << "the recovered setup's folder";
    // All the way the window said the recovery continues, then what to do on the recovered setup.
    ASSERT_FALSE(stepDetails.empty());
    for (std::size_t i = 0; i + 1 < stepDetails.size(); ++i)
        EXPECT_EQ(stepDetails[i], "Recovery continues automatically while you finish setup.")
            << ::testing::PrintToString(stepDetails);
    EXPECT_EQ(window->setup().currentStep.get(), TessellariumGuidedSetupStep::protect);
}

INSTANTIATE_TEST_SUITE_P(, TroubleHalfWayThroughARecovery,
                         ::testing::Values(HalfWayTrouble::linkLost, HalfWayTrouble::linkMetered,
                                           HalfWayTrouble::daemonKilled),
                         [](const auto& info) {
                             switch (info.param) {
                             case HalfWayTrouble::linkLost:
                                 return std::string("LinkLost");
                             case HalfWayTrouble::linkMetered:
                                 return std::string("LinkMetered");
                             case HalfWayTrouble::daemonKilled:
                                 return std::string("DaemonKilled");
                             }
                             return std::string();
                         });

} // namespace
} // namespace tess
