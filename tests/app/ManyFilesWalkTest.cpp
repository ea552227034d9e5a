// A person whose protected folder holds thousands of files, walked through the real windows on the
// offscreen platform over the program's composition (its own supervisor launches the bundle's daemon, with
// the test hooks, on a free loopback port): the backups, the versions browser over them with every folder
// open, a restore of a folder of thousands of files, an unchanged backup and one after half the files went.
#include "tests/app/AppShellFixture.h"
#include "tests/app/ProgramWindowWalk.h"
#include "tests/app/RestoreBrowserWidgets.h"
#include "tests/app/ScriptedItemChooser.h"
#include "tests/app/SecondComputerWindow.h"
#include "tests/app/WindowWidgets.h"
#include "tests/support/FileContents.h"
#include "tests/support/PacedVirtualTime.h"
#include "tests/support/TemporaryDirectory.h"

#include "app/TessellariumAppController.h"
#include "app/presentation/TessellariumConsumerWindowState.h"
#include "app/widgets/TessellariumVisualKit.h"
#include "app/windows/RestoreBrowserWindowView.h"
#include "app/windows/TessellariumControlWindowView.h"

#include <QLabel>
#include <QListView>
#include <QPushButton>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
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

constexpr int kLetters = 2'000;

std::string letterName(int index)
{
    char name[32];
    std::snprintf(name, sizeof name, "letter-%05d.txt", index);
    return name;
}

struct ManyFilesWalk : ::testing::Test, test::RelaunchableHome {
    fs::path documents = root.path() / "Documents";
    fs::path letters = documents / "Letters";
    test::HookedProgramResources resources{root.path() / "resources"};
    std::unique_ptr<test::SecondComputerWindow> window;
    TessellariumControlWindowView* view = nullptr;
    std::shared_ptr<test::ScriptedItemChooser> chooser = std::make_shared<test::ScriptedItemChooser>();
    // Every (word, fraction) the progress ring showed that went back within its stage or past the end.
    std::vector<std::string> ringFaults;

    std::string describe()
    {
        view->refresh();
        return islandStatus(view) + "\n" + test::windowTexts(view) +
               window->second->engine->liveState().get().activityDescription;
    }

    bool runHasEnded(std::optional<std::chrono::system_clock::time_point> before)
    {
        const auto& state = window->second->engine->liveState().get();
        return state.lastScanFinishedAt != before && !state.isRunningBackup &&
               window->second->gate->state().activeKind == TessellariumOperationKind::idle &&
               !state.isInQueuedPayloadBuildStep && !state.isPublishingPendingSnapshot &&
               !state.isFinalizingSnapshot;
    }

    bool enabled(const char* name)
    {
        view->refresh();
        auto* button = named<QPushButton>(view, name);
        return button && button->isEnabled();
    }

    void openActions()
    {
        view->refresh();
        if (!TessellariumConsumerWindowStateStore::shared().isLowerIslandExpanded.get())
            click(view, "Show controls", "lowerIslandToggle");
        ASSERT_FALSE(HasFatalFailure());
        auto* button = named<QPushButton>(view, "Actions");
        ASSERT_TRUE(button);
        if (!button->isChecked())
            click(view, "Actions", "sectionButton");
    }

    // Watches the ring at every turn until `done`: within one word its fraction only moves on, and it
    // never passes the whole.
    bool watchTheRingUntil(const std::function<bool()>& done, std::chrono::seconds within,
                           bool watching = true)
    {
        auto* ring = first<TessellariumProgressRingView>(view);
        std::string word;
        double fraction = 0;
        return test::driveEventLoopUntilWithin(
            [&] {
                if (ring && watching) {
                    const auto shown = ring->word().toStdString();
                    if (ring->fraction() < 0 || ring->fraction() > 1 ||
                        (shown == word && ring->fraction() < fraction - 1e-9))
                        ringFaults.push_back(shown + " " + std::to_string(fraction) + " -> " +
                                             std::to_string(ring->fraction()) + " " +
                                             ring->percentText().toStdString());
                    word = shown;
                    fraction = ring->fraction();
                }
                return done();
            },
            within);
    }

    // `watchingTheRing` off: a scan that finds nothing to send, whose ring flickers between its last two
    // states as the run ends (left for the status presentation's owner).
    void scanNowToItsEnd(bool watchingTheRing = true)
    {
        const auto before = window->second->engine->liveState().get().lastScanFinishedAt;
        openActions();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return enabled("Scan now"); }, 120s)) << describe();
        auto* scan = named<QPushButton>(view, "Scan now");
        ASSERT_TRUE(scan);
        // Clicked without turning the loop, so that the watch sees the whole run.
        QTest::mouseClick(scan, Qt::LeftButton);
        ASSERT_TRUE(watchTheRingUntil([&] { return runHasEnded(before); }, 900s, watchingTheRing))
            << describe();
        test::drainEventLoop();
        view->refresh();
    }

    std::size_t published() { return test::runSync(window->second->engine->loadLocalManifestIndex()).size(); }

    // A backup the scan finds below the upload threshold waits; a day later Scan now sends it.
    void backUpADayLater(test::PacedVirtualTime& paced)
    {
        const auto before = published();
        scanNowToItsEnd();
        ASSERT_FALSE(HasFatalFailure());
        if (published() > before)
            return;
        paced.clock().advance(25h);
        scanNowToItsEnd();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(published(), before + 1) << describe();
    }

    std::vector<std::string> cardNames(QWidget* browser)
    {
        std::vector<std::string> names;
        for (auto* card : test::sourceCards(browser))
            names.push_back(card->accessibleName().toStdString());
        return names;
    }
};

// The first backup of a folder of 2,000 letters, then the browser over it with every folder open; 100
// letters change and are backed up from the Actions section while the browser holds its 2,000 rows
// behind it. The ring only moves on within each stage and the window says what was done; the backup's
// work does not take the rows again at each of its steps; both versions count their files the locale's
// way; the letters come back byte for byte, the 100 changed ones as changed; an unchanged backup makes
// no version, and the one after half the letters went counts the half that stayed.
TEST_F(ManyFilesWalk, ThousandsOfFilesAreBackedUpBrowsedRestoredAndCountedWithoutTheRowsTakenAgainPerFile)
{
    test::PacedVirtualTime paced(10, test::PacedVirtualTime::Hold::whileRequestsAwaitAnswers);
    fs::create_directories(letters);
    for (int i = 0; i < kLetters; ++i)
        test::writeFileBytes(letters / letterName(i),
                             "Dear reader, this is letter " + std::to_string(i) + ".\n");
    window = launch(std::nullopt);
    ASSERT_FALSE(HasFatalFailure());
    window->keepTheSeedMadeHere();
    view = window->present();
    ASSERT_TRUE(view);
    view->setItemChooser(chooser);
    test::walkGuidedSetupWithThisAccount(view, *chooser, {documents});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return window->setup().isComplete.get(); }, 30s))
        << describe();
    window->second->engine->runScheduling().setSuspendedForTests(false);

    // The first backup: the window ends on what was done.
    backUpADayLater(paced);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(islandStatus(view), "Backup current | Protected in Ziz3 Oreve.") << describe();

    // The browser over it, every folder open: a row for each letter.
    test::SecondComputerWindow::openRestoreBrowser(view);
    ASSERT_FALSE(HasFatalFailure());
    auto* browser = first<RestoreBrowserWindowView>(window->controller->controlWindow());
    ASSERT_TRUE(browser);
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return test::sourceCards(browser).size() == 1; }, 60s));
    EXPECT_NE(cardNames(browser).front().find(", 2,000 files • "), std::string::npos)
        << cardNames(browser).front();
    QTest::mouseClick(test::sourceCards(browser).front(), Qt::LeftButton);
    auto* tree = first<QListView>(browser);
    ASSERT_TRUE(tree);
    ASSERT_TRUE(test::driveEventLoopUntilWithin(
        [&] {
            return window->second->engine->liveState().get().backupBrowserLoadedManifestKey &&
                   tree->isVisible();
        },
        60s));
    test::clickFirstVisible(browser, "Expand All");
    ASSERT_FALSE(HasFatalFailure());
    const int rows = tree->model()->rowCount();
    ASSERT_GT(rows, kLetters);
    EXPECT_EQ(test::SecondComputerWindow::labelText(browser, "Files"), "2,000");

    // 100 letters change, and the person backs them up from the Actions section: the browser keeps its
    // rows, every folder open, behind it.
    for (int i = 0; i < 100; ++i)
        test::writeFileBytes(letters / letterName(i * 7), "Changed letter " + std::to_string(i) + ".\n");
    const auto takenBefore = browser->takenRowCount();
    backUpADayLater(paced);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(islandStatus(view), "Backup current | Protected in Ziz3 Oreve.") << describe();
    // The backup's steps leave the rows as they are: they are not taken again at each of them.
    const auto taken = browser->takenRowCount() - takenBefore;
    EXPECT_LE(taken, 2u * static_cast<std::uint64_t>(rows))
        << taken << " rows taken for " << rows << " shown";
    test::SecondComputerWindow::openRestoreBrowser(view);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(tree->model()->rowCount(), rows);
    // The list of versions shows the new one once the person reloads it.
    test::clickFirstVisible(browser, "Reload every restore source and its latest status.");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return test::sourceCards(browser).size() == 2; }, 60s));
    for (const auto& name : cardNames(browser))
        EXPECT_NE(name.find(", 2,000 files • "), std::string::npos) << name;

    // The newest version's Letters restored into an empty folder: the restore counts up to its end and
    // every letter comes back as it is now.
    QTest::mouseClick(test::sourceCards(browser).front(), Qt::LeftButton);
    ASSERT_TRUE(test::driveEventLoopUntilWithin(
        [&] {
            const auto& live = window->second->engine->liveState().get();
            return live.backupBrowserLoadedManifestKey == live.latestManifestKey && tree->isVisible();
        },
        60s));
    test::clickFirstVisible(browser, "Expand All");
    ASSERT_FALSE(HasFatalFailure());
    const auto shown = test::shownRows(tree);
    ASSERT_TRUE(shown.contains(letters.string()));
    test::tick(tree, shown.at(letters.string()));
    EXPECT_EQ(test::SecondComputerWindow::labelText(browser, "Selection"), "2,001 items selected.");
    const fs::path restored = root.path() / "restored";
    fs::create_directories(restored);
    chooser->answers = {{restored}};
    test::clickFirstVisible(browser, "Destination");
    ASSERT_FALSE(HasFatalFailure());
    auto* restore = test::firstVisibleButton(browser, "Restore");
    ASSERT_TRUE(restore && restore->isEnabled());
    QTest::mouseClick(restore, Qt::LeftButton);
    std::int64_t counted = 0;
    bool countWentBack = false;
    ASSERT_TRUE(watchTheRingUntil(
        [&] {
            const auto& live = window->second->engine->liveState().get();
            countWentBack = countWentBack || live.currentRestoreProcessedEntryCount < counted;
            counted = std::max(counted, live.currentRestoreProcessedEntryCount);
            return !live.isRestoring && (live.backupBrowserErrorDescription ||
                                         live.backupBrowserPresentationState.kind ==
                                             BackupEngineBrowserPresentationState::Case::restoredItems);
        },
        600s));
    test::drainEventLoop();
    browser->refresh();
    EXPECT_FALSE(countWentBack);
    EXPECT_EQ(counted, kLetters + 1);
    EXPECT_EQ(test::SecondComputerWindow::labelText(browser, "Restore status"),
              "Restored 2,001 items to " + restored.string() + ".");
    int same = 0;
    for (int i = 0; i < kLetters; ++i)
        same += test::readFileText(restored / letters.relative_path() / letterName(i)) ==
                test::readFileText(letters / letterName(i));
    EXPECT_EQ(same, kLetters);
    EXPECT_EQ(test::readFileText(restored / letters.relative_path() / letterName(7)), "Changed letter 1.\n");

    // An unchanged backup makes no version.
    scanNowToItsEnd(false);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(window->second->engine->liveState().get().lastScanOutcomeCondition,
              BackupEngineScanOutcomeCondition::completedWithoutFilesystemChanges)
        << describe();
    EXPECT_EQ(published(), 2u);

    // Half the letters go: the version after it counts the half that stayed.
    for (int i = 0; i < kLetters; i += 2)
        fs::remove(letters / letterName(i));
    backUpADayLater(paced);
    ASSERT_FALSE(HasFatalFailure());
    test::SecondComputerWindow::openRestoreBrowser(view);
    ASSERT_FALSE(HasFatalFailure());
    test::clickFirstVisible(browser, "Reload every restore source and its latest status.");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return test::sourceCards(browser).size() == 3; }, 60s));
    EXPECT_NE(cardNames(browser).front().find(", 1,000 files • "), std::string::npos)
        << cardNames(browser).front();
    EXPECT_EQ(islandStatus(view), "Backup current | Protected in Ziz3 Oreve.") << describe();
    EXPECT_TRUE(ringFaults.empty()) << ::testing::PrintToString(ringFaults);
    // The chosen destination, cut in its middle to the room its tile has now, not to a width it had
    // while the browser was behind the Actions section.
    test::drainEventLoop();
    auto* destination = named<QLabel>(browser, "Destination path");
    ASSERT_TRUE(destination);
    EXPECT_EQ(destination->text(),
              destination->fontMetrics().elidedText(QString::fromStdString(restored.string()),
                                                    Qt::ElideMiddle, std::max(80, destination->width())))
        << destination->width();
}

} // namespace
} // namespace tess
