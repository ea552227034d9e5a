// Quitting and starting again, walked through the real windows on the offscreen platform. One computer
// (its own home, settings file, keyring and daemon, which its own supervisor launches from the bundle on
// a free loopback port) is set up through guided setup with its own account and a chosen folder, backs
// up with Scan now and is quit from the tray's menu; the program started again over the same home shows
// at once what it left: the backup current, the folder protected, the backup in the restore browser. A
// change is then backed up and the program quit while that backup runs; started again, nothing of the
// first backup is lost, the window shows no failure of its own making, and the next Scan now publishes
// the change beside it. Quit halfway through guided setup, the program starts again on the step it left.

#include "tests/app/AppShellFixture.h"
#include "tests/app/ProgramWindowWalk.h"
#include "tests/app/RestoreBrowserWidgets.h"
#include "tests/app/ScriptedItemChooser.h"
#include "tests/app/SecondComputerWindow.h"
#include "tests/app/WindowWidgets.h"
#include "tests/support/ActivityLogTime.h"
#include "tests/support/BackupEngineControllerTestAccess.h"
#include "tests/support/FileContents.h"
#include "tests/support/PacedVirtualTime.h"
#include "tests/support/TemporaryDirectory.h"

#include "app/TessellariumAppController.h"
#include "app/setup/TessellariumGuidedSetupStore.h"
#include "app/widgets/TessellariumVisualKit.h"
#include "app/windows/RestoreBrowserWindowView.h"
#include "app/windows/TessellariumControlWindowView.h"
#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumGuidedSetupStep.h"
#include "platform/TimeSource.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>

namespace tess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::click;
using test::first;
using test::named;

using test::islandStatus;
using test::quitFromTheTrayMenu;

// When the person quits during the second backup: as it starts, or while its change is sent.
enum class QuitMoment { asTheBackupStarts, whileItUploads };

struct RelaunchWalk : ::testing::TestWithParam<QuitMoment>, test::RelaunchableHome {
    fs::path folder = root.path() / "Letters";
};

TEST_P(RelaunchWalk, QuitAfterABackupAndDuringTheNextOneLosesNothingAndTheWindowShowsItAtOnce)
{
    // The clock holds while the daemon works on a request: a loaded machine's slow answer is no time-out.
    test::PacedVirtualTime paced(10, test::PacedVirtualTime::Hold::whileRequestsAwaitAnswers);
    // The walk reads the activity log by time, and the scheduled pass logs what an earlier test may
    // have logged with a later stamp: its clock starts past everything the log holds.
    test::startPastTheActivityLog(paced.clock());
    fs::create_directories(folder);
    test::writeFileBytes(folder / "first.txt", std::string(120'000, 'a'));

    auto window = launch(std::nullopt);
    ASSERT_FALSE(HasFatalFailure());
    const auto words = window->ownWords;
    window->keepTheSeedMadeHere();
    auto* view = window->present();
    ASSERT_TRUE(view);
    auto chooser = std::make_shared<test::ScriptedItemChooser>();
    view->setItemChooser(chooser);
    const auto describe = [&] {
        std::string text =
            islandStatus(view) + "\n" + window->second->engine->liveState().get().activityDescription;
        for (const auto& line : window->shell.log)
            text += "\n" + line.source + "/" + line.kind + ": " + line.message;
        for (const auto& line : window->second->log)
            text += "\n" + line;
        return text;
    };

    // Guided setup with this computer's own account: the computer prepared, the folder chosen, the
    // internet left on Auto, Finish.
    test::walkGuidedSetupWithThisAccount(view, *chooser, {folder});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return window->setup().isComplete.get(); }, 30s))
        << describe();

    // Scan now from the actions, and the run's end. A first small change waits below the upload
    // threshold for a day; a day later it goes up.
    const auto runHasEnded = [](test::SecondComputerWindow& w,
                                std::optional<std::chrono::system_clock::time_point> before) {
        const auto& state = w.second->engine->liveState().get();
        return state.lastScanFinishedAt != before && !state.isRunningBackup &&
               w.second->gate->state().activeKind == TessellariumOperationKind::idle &&
               !state.isInQueuedPayloadBuildStep && !state.isPublishingPendingSnapshot &&
               !state.isFinalizingSnapshot;
    };
    // The actions, with the scan's row among them (by any of its names: it names the run's step).
    const auto openTheActions = [&](TessellariumControlWindowView* v) {
        v->refresh();
        if (!TessellariumConsumerWindowStateStore::shared().isLowerIslandExpanded.get())
            click(v, "Show controls", "lowerIslandToggle");
        ASSERT_FALSE(HasFatalFailure());
        // The section button opens the actions, or closes them when they are open already.
        const auto scanRowShown = [&] {
            for (const char* name : {"Scan now", "Stop scan", "Stopping", "Finishing"})
                if (named<QPushButton>(v, name))
                    return true;
            return false;
        };
        if (!scanRowShown())
            click(v, "Actions", "sectionButton");
        ASSERT_FALSE(HasFatalFailure());
    };
    const auto clickScanNow = [&](test::SecondComputerWindow& w, TessellariumControlWindowView* v) {
        w.second->engine->runScheduling().setSuspendedForTests(false);
        openTheActions(v);
        ASSERT_FALSE(HasFatalFailure());
        click(v, "Scan now");
        ASSERT_FALSE(HasFatalFailure()) << w.second->engine->customerScanBlockingReason().value_or("");
    };
    const auto published = [](test::SecondComputerWindow& w) {
        return test::runSync(w.second->engine->loadLocalManifestIndex()).size();
    };
    const auto scanNowToItsEnd = [&](test::SecondComputerWindow& w, TessellariumControlWindowView* v) {
        const auto finishedBefore = w.second->engine->liveState().get().lastScanFinishedAt;
        clickScanNow(w, v);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return runHasEnded(w, finishedBefore); }, 180s))
            << describe();
        test::drainEventLoop();
        v->refresh();
    };
    const auto backUpWithScanNow = [&](test::SecondComputerWindow& w, TessellariumControlWindowView* v) {
        const auto before = published(w);
        for (int pass = 0; pass < 2 && published(w) == before; ++pass) {
            if (pass > 0)
                paced.clock().advance(25h);
            scanNowToItsEnd(w, v);
            ASSERT_FALSE(HasFatalFailure());
        }
        ASSERT_EQ(published(w), before + 1) << describe();
    };
    backUpWithScanNow(*window, view);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(islandStatus(view), "Backup current | Protected in Ziz3 Oreve.") << describe();
    const auto firstKey = window->second->engine->liveState().get().latestManifestKey;
    ASSERT_TRUE(firstKey);
    const auto chip = [](TessellariumControlWindowView* v, const char* name) {
        auto* found = named<TessellariumMetricChip>(v, name);
        return found ? found->value().toStdString() : std::string("(no chip)");
    };
    // Half an hour on, a Scan now finds nothing changed. That confirms the backup, so Last moves to it,
    // and the program started again shows the same time.
    const auto lastAfterTheBackup = chip(view, "Last");
    paced.clock().advance(30min);
    scanNowToItsEnd(*window, view);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(window->second->engine->liveState().get().lastScanOutcomeCondition,
              BackupEngineScanOutcomeCondition::completedWithoutFilesystemChanges)
        << describe();
    EXPECT_NE(chip(view, "Last"), lastAfterTheBackup);
    const auto lastBeforeQuit = chip(view, "Last");
    const auto nextBeforeQuit = chip(view, "Next");
    EXPECT_TRUE(lastBeforeQuit.starts_with("OK ")) << lastBeforeQuit;

    quitFromTheTrayMenu(*window->controller);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(window->second->service->liveState.get().isProcessRunning) << "Quit stops the daemon";
    // The program started again over the same home, as at login, and its window opened.
    const auto startAgain = [&] {
        window.reset();
        window = launch(words);
        ASSERT_FALSE(HasFatalFailure());
        window->controller->didFinishLaunching();
        view = window->present();
        ASSERT_TRUE(view);
    };

    // Started again: what the launch before left is on show as soon as the window opens.
    startAgain();
    ASSERT_FALSE(HasFatalFailure());
    view->setItemChooser(chooser);
    EXPECT_TRUE(window->setup().isComplete.get());
    EXPECT_FALSE(named<QFrame>(view, "What to do")) << "guided setup stays done";
    EXPECT_EQ(islandStatus(view), "Backup current | Protected in Ziz3 Oreve.") << describe();
    EXPECT_EQ(chip(view, "Last"), lastBeforeQuit);
    // The program's engine plans its schedule as it is made (a test host's engine waits to be let go):
    // the next check is the one the launch before showed.
    window->second->engine->runScheduling().setSuspendedForTests(false);
    window->second->engine->refreshAutomaticBackupSchedule();
    view->refresh();
    EXPECT_EQ(chip(view, "Next"), nextBeforeQuit);
    test::SecondComputerWindow::openRestoreBrowser(view);
    ASSERT_FALSE(HasFatalFailure());
    auto* browser = first<RestoreBrowserWindowView>(window->controller->controlWindow());
    ASSERT_TRUE(browser);
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return test::sourceCards(browser).size() == 1; }, 60s))
        << test::sourceCards(browser).size() << "\n"
        << describe();
    click(view, "Protected", "sectionButton");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(named<QPushButton>(view, "Remove Letters")) << "the folder is still protected";

    // A change, which waits below the upload threshold at its first scan; a day later the automatic
    // backup due by then sends it, and the person quits while that backup runs.
    test::writeFileBytes(folder / "second.txt", std::string(90'000, 'b'));
    scanNowToItsEnd(*window, view);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(published(*window), 1u) << describe();
    paced.clock().advance(25h);
    const auto aDayOn = tess::now();
    const auto scheduledPassBegan = [&] {
        for (const auto& entry : TessellariumActivityLogStore::shared().entries())
            if (entry.message == "Preparing the scheduled scan pass." && entry.recordedAt >= aDayOn)
                return true;
        return false;
    };
    openTheActions(view);
    ASSERT_FALSE(HasFatalFailure());
    auto* ring = first<TessellariumProgressRingView>(view);
    ASSERT_TRUE(ring);
    ASSERT_TRUE(test::driveEventLoopUntilWithin(
        [&] {
            if (!window->second->engine->liveState().get().isRunningBackup)
                return false;
            view->refresh();
            return GetParam() == QuitMoment::asTheBackupStarts || ring->word() == "Upload";
        },
        60s))
        << describe();
    EXPECT_TRUE(scheduledPassBegan()) << "the automatic backup is the one that runs\n" << describe();
    // While it runs the person is offered no second scan, only what the run's own step allows.
    auto* scanNow = named<QPushButton>(view, "Scan now");
    EXPECT_FALSE(scanNow && scanNow->isEnabled()) << describe();
    quitFromTheTrayMenu(*window->controller);
    ASSERT_FALSE(HasFatalFailure());
    // The scan's own work on this computer may go on a moment after the daemon stopped (the process
    // would end under it); its next call to the daemon ends the run.
    ASSERT_TRUE(test::driveEventLoopUntilWithin(
        [&] {
            return !window->second->engine->liveState().get().isRunningBackup &&
                   window->second->gate->state().activeKind == TessellariumOperationKind::idle;
        },
        60s))
        << describe();
    // The run stopped with the program, and said so as a stop, not as a failure.
    const auto stoppedLine = [&] {
        for (const auto& entry : TessellariumActivityLogStore::shared().entries())
            if (entry.message.starts_with("Stopped in-flight Backup network work because Tessellarium is closing"))
                return entry.kind == TessellariumActivityLogEntryKind::action;
        return false;
    };
    EXPECT_TRUE(stoppedLine()) << describe();

    // Started again: the first backup is whole, the window says nothing failed, and Scan now publishes
    // the change beside it.
    startAgain();
    ASSERT_FALSE(HasFatalFailure());
    // The first backup is more than a day old now, so the window asks for the next one, and says no more.
    EXPECT_EQ(islandStatus(view), "Backup due soon | Letters should be backed up soon.") << describe();
    EXPECT_FALSE(window->second->engine->liveState().get().lastErrorDescription)
        << *window->second->engine->liveState().get().lastErrorDescription;
    std::set<std::string> listed;
    for (const auto& summary : window->second->engine->backupBrowserSnapshotSummaries().get())
        listed.insert(summary.manifestKey);
    EXPECT_TRUE(listed.contains(*firstKey)) << describe();
    backUpWithScanNow(*window, view);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(islandStatus(view), "Backup current | Protected in Ziz3 Oreve.") << describe();
    const auto newest = window->second->engine->liveState().get().latestManifestKey;
    ASSERT_TRUE(newest);
    EXPECT_NE(*newest, *firstKey);
    // Nothing is lost: the newest backup holds both files, and the restore browser lists both backups.
    std::set<std::string> paths;
    for (const auto& entry :
         BackupEngineControllerTestAccess::loadCachedManifest(*window->second->engine, *newest).entries)
        paths.insert(entry.path);
    EXPECT_TRUE(paths.contains((folder / "first.txt").string())) << ::testing::PrintToString(paths);
    EXPECT_TRUE(paths.contains((folder / "second.txt").string())) << ::testing::PrintToString(paths);
    test::SecondComputerWindow::openRestoreBrowser(view);
    ASSERT_FALSE(HasFatalFailure());
    browser = first<RestoreBrowserWindowView>(window->controller->controlWindow());
    ASSERT_TRUE(browser);
    EXPECT_TRUE(test::driveEventLoopUntilWithin([&] { return test::sourceCards(browser).size() == 2; }, 60s))
        << test::sourceCards(browser).size();
    quitFromTheTrayMenu(*window->controller);
}

// Quitting before setup is finished: the program started again opens on the step it left, with the folder
// chosen there still listed, and the remaining steps finish setup with that folder protected.
struct RelaunchDuringSetupWalk : ::testing::Test, test::RelaunchableHome {
    fs::path folder = root.path() / "Letters";
};

TEST_F(RelaunchDuringSetupWalk, QuitAtTheProtectStepStartsAgainThereWithTheChosenFolder)
{
    test::PacedVirtualTime paced(10, test::PacedVirtualTime::Hold::whileRequestsAwaitAnswers);
    test::startPastTheActivityLog(paced.clock());
    fs::create_directories(folder);
    test::writeFileBytes(folder / "first.txt", std::string(1'000, 'a'));

    auto window = launch(std::nullopt);
    ASSERT_FALSE(HasFatalFailure());
    const auto words = window->ownWords;
    window->keepTheSeedMadeHere();
    auto* view = window->present();
    ASSERT_TRUE(view);
    auto chooser = std::make_shared<test::ScriptedItemChooser>();
    view->setItemChooser(chooser);

    // The first two steps, and the folder chosen on the third; the person quits there.
    click(view, "Use current account", "guidedSetupButton");
    ASSERT_FALSE(HasFatalFailure());
    click(view, "Continue", "guidedSetupButton");
    ASSERT_FALSE(HasFatalFailure());
    chooser->answers = {{folder}};
    click(view, "Custom Folders");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(window->setup().currentStep.get(), TessellariumGuidedSetupStep::protect);
    ASSERT_TRUE(named<QPushButton>(view, "Remove Letters")) << "the chosen folder is listed";
    quitFromTheTrayMenu(*window->controller);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(window->second->service->liveState.get().isProcessRunning) << "Quit stops the daemon";

    window.reset();
    window = launch(words);
    ASSERT_FALSE(HasFatalFailure());
    window->controller->didFinishLaunching();
    view = window->present();
    ASSERT_TRUE(view);
    view->setItemChooser(chooser);
    test::drainEventLoop();
    view->refresh();
    EXPECT_FALSE(window->setup().isComplete.get());
    EXPECT_EQ(window->setup().currentStep.get(), TessellariumGuidedSetupStep::protect);
    EXPECT_TRUE(named<QPushButton>(view, "Remove Letters")) << "the folder chosen before Quit is listed";
    ASSERT_EQ(window->second->engine->sourceFolders().get().size(), 1u);
    EXPECT_TRUE(fs::equivalent(window->second->engine->sourceFolders().get().front().path, folder));

    // Nothing is chosen again: the remaining steps finish setup.
    chooser->answers.clear();
    for (const char* step : {"Continue", "Continue", "Finish"}) {
        click(view, step, "guidedSetupButton");
        ASSERT_FALSE(HasFatalFailure()) << step;
    }
    EXPECT_TRUE(test::driveEventLoopUntilWithin([&] { return window->setup().isComplete.get(); }, 30s));
    quitFromTheTrayMenu(*window->controller);
}

INSTANTIATE_TEST_SUITE_P(Moments, RelaunchWalk,
                         ::testing::Values(QuitMoment::asTheBackupStarts, QuitMoment::whileItUploads),
                         [](const ::testing::TestParamInfo<QuitMoment>& info) {
                             return info.param == QuitMoment::asTheBackupStarts ? "AsTheBackupStarts"
                                                                                 : "WhileItUploads";
                         });

} // namespace
} // namespace tess
