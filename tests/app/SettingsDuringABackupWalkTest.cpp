// Settings changed while a backup runs, walked through the real windows on the offscreen platform over
// the program's composition (its own supervisor launches the bundle's daemon, with the test hooks, on a
// free loopback port): a backup level chosen during the run, a folder's removal asked for during it,
// Quit during it, and the program started again over the same home.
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

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <gtest/gtest.h>

#include <optional>
#include <set>

namespace tess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::click;
using test::named;

struct SettingsDuringABackupWalk : ::testing::Test, test::RelaunchableHome {
    fs::path letters = root.path() / "Letters";
    fs::path photos = root.path() / "Photos";
    test::HookedProgramResources resources{root.path() / "resources"};

    // The first start of a computer whose two folders hold a letter and a photo. The account was made
    // here: the first start's daemon made its seed, as "Create new" leaves it.
    std::unique_ptr<test::SecondComputerWindow> launchOverLettersAndPhotos()
    {
        fs::create_directories(letters);
        fs::create_directories(photos);
        test::writeFileBytes(letters / "first.txt", std::string(120'000, 'a'));
        test::writeFileBytes(photos / "beach.jpg", std::string(200'000, 'p'));
        auto window = launch(std::nullopt);
        if (!HasFatalFailure())
            window->keepTheSeedMadeHere();
        return window;
    }
};

TEST_F(SettingsDuringABackupWalk,
       ABackupLevelChosenDuringABackupOutlastsQuitAndAFolderIsRemovedOnceTheRunHasEnded)
{
    // The clock holds while the daemon works on a request: a loaded machine's slow answer is no time-out.
    test::PacedVirtualTime paced(10, test::PacedVirtualTime::Hold::whileRequestsAwaitAnswers);
    auto window = launchOverLettersAndPhotos();
    ASSERT_FALSE(HasFatalFailure());
    const auto words = window->ownWords;
    auto* view = window->present();
    ASSERT_TRUE(view);
    auto chooser = std::make_shared<test::ScriptedItemChooser>();
    view->setItemChooser(chooser);
    const auto describe = [&] {
        view->refresh();
        return test::windowTexts(view) + window->second->engine->liveState().get().activityDescription;
    };
    const auto enabled = [&](const char* name) {
        view->refresh();
        auto* button = named<QPushButton>(view, name);
        return button && button->isEnabled();
    };
    const auto selectedLevel = [&] {
        view->refresh();
        auto* label = named<QLabel>(view, "Selected backup level");
        return label ? label->text().toStdString() : std::string("(no backup level card)");
    };
    const auto openSection = [&](const char* section) {
        view->refresh();
        if (!TessellariumConsumerWindowStateStore::shared().isLowerIslandExpanded.get())
            click(view, "Show controls", "lowerIslandToggle");
        ASSERT_FALSE(HasFatalFailure());
        auto* button = named<QPushButton>(view, section);
        ASSERT_TRUE(button) << section;
        if (!button->isChecked())
            click(view, section, "sectionButton");
    };

    // Guided setup with both folders, then a first scan (its small change waits below the threshold).
    test::walkGuidedSetupWithThisAccount(view, *chooser, {letters, photos});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return window->setup().isComplete.get(); }, 30s))
        << describe();
    window->second->engine->runScheduling().setSuspendedForTests(false);
    openSection("Actions");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return enabled("Scan now"); }, 120s)) << describe();
    click(view, "Scan now");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(test::driveEventLoopUntilWithin(
        [&] {
            const auto& state = window->second->engine->liveState().get();
            return state.lastScanFinishedAt && !state.isRunningBackup;
        },
        120s))
        << describe();

    // A day later Scan now sends the change; the daemon takes its time with every upload, so the run
    // is still going while the person changes the settings.
    paced.clock().advance(25h);
    const auto password = window->second->service->localAPIPassword(window->second->configuration);
    test::runSync(window->second->service->client().sendDaemonRequest(
        "POST", "/api/test/routes",
        std::string(R"({"method":"PUT","path":"/api/worker/","action":"delay","delayMs":4000,"count":-1})"),
        RenterdDaemonClient::kAPIRequestTimeout, window->second->configuration.httpAddress, password,
        std::nullopt, {}));
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return enabled("Scan now"); }, 120s)) << describe();
    click(view, "Scan now");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(test::driveEventLoopUntilWithin(
        [&] { return window->second->engine->liveState().get().isRunningBackup; }, 60s))
        << describe();
    // The backup level may change at any time: it applies to what is kept, not to the run.
    if (!TessellariumConsumerWindowStateStore::shared().areAdvancedActionsExpanded.get())
        click(view, "Advanced");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(selectedLevel(), "Mirror");
    click(view, "Light");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(selectedLevel(), "Light");
    // A folder is not taken out of the set the run is backing up: its Remove waits, and says what it does.
    openSection("Protected");
    ASSERT_FALSE(HasFatalFailure());
    auto* remove = named<QPushButton>(view, "Remove Photos");
    ASSERT_TRUE(remove) << describe();
    EXPECT_FALSE(remove->isEnabled()) << describe();
    EXPECT_EQ(remove->toolTip(), "Stop future scans for this item; saved backups are not deleted here.");
    ASSERT_TRUE(window->second->engine->liveState().get().isRunningBackup) << describe();

    // Quit during the run, and start again: the level chosen and both folders are there, and the folder
    // is removed now that nothing runs.
    test::quitFromTheTrayMenu(*window->controller);
    ASSERT_FALSE(HasFatalFailure());
    window.reset();
    window = launch(words);
    ASSERT_FALSE(HasFatalFailure());
    window->controller->didFinishLaunching();
    view = window->present();
    ASSERT_TRUE(view);
    view->setItemChooser(chooser);
    openSection("Actions");
    ASSERT_FALSE(HasFatalFailure());
    if (!TessellariumConsumerWindowStateStore::shared().areAdvancedActionsExpanded.get())
        click(view, "Advanced");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(selectedLevel(), "Light");
    openSection("Protected");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(named<QPushButton>(view, "Remove Letters")) << describe();
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return enabled("Remove Photos"); }, 60s)) << describe();
    click(view, "Remove Photos");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(test::driveEventLoopUntilWithin(
        [&] { return window->second->engine->sourceFolders().get().size() == 1; }, 30s))
        << describe();
    view->refresh();
    EXPECT_FALSE(named<QPushButton>(view, "Remove Photos")) << describe();
    EXPECT_TRUE(named<QPushButton>(view, "Remove Letters")) << describe();
}


// "New setup" saves this setup and starts a new account; once that account's guided setup is done, the
// setup panel lists the saved setup, and Select then Restore selected bring it back: its words, its
// folders and its finished setup, while the new account's setup is the one kept as saved.
TEST_F(SettingsDuringABackupWalk, ANewSetupSavesThisOneWhichRestoreSelectedBringsBackWithItsWordsAndFolders)
{
    test::PacedVirtualTime paced(10, test::PacedVirtualTime::Hold::whileRequestsAwaitAnswers);
    auto window = launchOverLettersAndPhotos();
    ASSERT_FALSE(HasFatalFailure());
    const auto words = window->ownWords;
    auto* view = window->present();
    ASSERT_TRUE(view);
    auto chooser = std::make_shared<test::ScriptedItemChooser>();
    view->setItemChooser(chooser);
    auto& lab = *window->lab;
    auto& setup = window->setup();
    const auto describe = [&] {
        view->refresh();
        return test::windowTexts(view) + "lab: " + lab.liveState.get().statusDescription + " " +
               lab.liveState.get().lastErrorDescription.value_or("");
    };
    const auto openSetupPanel = [&] {
        view->refresh();
        if (!TessellariumConsumerWindowStateStore::shared().isLowerIslandExpanded.get())
            click(view, "Show controls", "lowerIslandToggle");
        ASSERT_FALSE(HasFatalFailure());
        if (auto* actions = named<QPushButton>(view, "Actions"); actions && !actions->isChecked())
            click(view, "Actions", "sectionButton");
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(test::driveEventLoopUntilWithin(
            [&] {
                view->refresh();
                auto* row = named<QPushButton>(view, "Setup");
                return row && row->isEnabled();
            },
            60s))
            << describe();
        click(view, "Setup", "actionRow");
        ASSERT_FALSE(HasFatalFailure());
        view->refresh();
    };
    const auto message = [&] {
        view->refresh();
        auto* label = named<QLabel>(view, "Setup and recovery detail");
        return label ? label->text().toStdString() : std::string("(no panel)");
    };
    // The lab's runs wait on the program's clock, moved on whenever no request is with the daemon.
    const auto untilTheClockBrings = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
        return test::driveEventLoopUntilWithin(
            [&] {
                if (!paced.requestsAwaitAnswers())
                    paced.clock().advance(1s);
                view->refresh();
                return done();
            },
            limit);
    };
    test::walkGuidedSetupWithThisAccount(view, *chooser, {letters, photos});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return setup.isComplete.get(); }, 30s)) << describe();
    openSetupPanel();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(named<QPushButton>(view, "Restore selected")) << "nothing is saved yet\n" << describe();

    // New setup, confirmed: this setup is saved and the new account's words are shown.
    click(view, "New setup");
    ASSERT_FALSE(HasFatalFailure());
    QPushButton* create = nullptr;
    for (auto* box : view->findChildren<QMessageBox*>())
        if (box->isVisible() && box->text() == "Create a new Tessellarium account?")
            for (auto* button : box->findChildren<QPushButton*>())
                if (button->accessibleName() == "Create new account")
                    create = button;
    ASSERT_TRUE(create) << describe();
    QTest::mouseClick(create, Qt::LeftButton);
    ASSERT_TRUE(untilTheClockBrings(
        [&] {
            auto* shown = named<QLabel>(view, "Recovery words");
            return !lab.liveState.get().isRunning && shown && !shown->text().isEmpty() &&
                   lab.listArchiveManifests().size() == 1;
        },
        240s))
        << describe();
    const std::string newWords = named<QLabel>(view, "Recovery words")->text().toLower().toStdString();
    EXPECT_NE(normalizedSeedPhrase(newWords), normalizedSeedPhrase(words));
    EXPECT_TRUE(window->second->engine->sourceFolders().get().empty());

    // The new account's words verified and their safety answered, then the rest of its guided setup.
    test::SecondComputerWindow::typeRecoveryWords(view, newWords);
    ASSERT_FALSE(HasFatalFailure());
    click(view, "Verify seed");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(test::driveEventLoopUntilWithin(
        [&] {
            view->refresh();
            return named<QPushButton>(view, "I understand · I saved these words") != nullptr;
        },
        60s))
        << describe();
    click(view, "I understand · I saved these words");
    ASSERT_FALSE(HasFatalFailure());
    click(view, "Continue");
    ASSERT_FALSE(HasFatalFailure());
    // The panel's Continue goes back to the new account's guided setup: its step card says what is left
    // to do, in the place of the actions (which it had left the person on, with only the Setup row to
    // find the way on).
    view->refresh();
    {
        auto* stepDetail = named<QLabel>(view, "Setup step detail");
        EXPECT_TRUE(stepDetail && !stepDetail->text().isEmpty()) << describe();
        auto* setupRow = named<QPushButton>(view, "Setup");
        EXPECT_FALSE(setupRow && setupRow->objectName() == "actionRow") << describe();
    }
    for (int turn = 0; turn < 10 && !setup.isComplete.get(); ++turn) {
        view->refresh();
        const auto before = setup.currentStep.get();
        if (auto* finish = test::guidedSetupButton(view, "Finish"); finish && finish->isEnabled()) {
            click(view, "Finish", "guidedSetupButton");
        } else if (auto* next = test::guidedSetupButton(view, "Continue"); next && next->isEnabled()) {
            click(view, "Continue", "guidedSetupButton");
        } else if (auto* custom = named<QPushButton>(view, "Custom Folders");
                   custom && custom->isEnabled() && window->second->engine->sourceFolders().get().empty()) {
            chooser->answers = {{letters}};
            click(view, "Custom Folders");
        } else {
            FAIL() << "no way on\n" << describe();
        }
        ASSERT_FALSE(HasFatalFailure());
        (void)test::driveEventLoopUntilWithin(
            [&] { return setup.isComplete.get() || setup.currentStep.get() != before; }, 5s);
    }
    ASSERT_TRUE(setup.isComplete.get()) << describe();
    EXPECT_EQ(readCachedActiveWalletSeed(), normalizedSeedPhrase(newWords));

    // The saved setup, selected and then restored from the setup panel.
    openSetupPanel();
    ASSERT_FALSE(HasFatalFailure());
    auto* restore = named<QPushButton>(view, "Restore selected");
    ASSERT_TRUE(restore) << describe();
    EXPECT_FALSE(restore->isEnabled());
    QPushButton* select = nullptr;
    for (auto* button : view->findChildren<QPushButton*>())
        if (button->isVisible() && button->isEnabled() && button->accessibleName().startsWith("Select Setup "))
            select = button;
    ASSERT_TRUE(select) << describe();
    const QString savedTitle = select->accessibleName().mid(QString("Select ").size());
    QTest::mouseClick(select, Qt::LeftButton);
    test::drainEventLoop();
    EXPECT_EQ(message(), "Saved setup selected. Nothing has changed yet. Click Restore selected to load it.");
    EXPECT_EQ(readCachedActiveWalletSeed(), normalizedSeedPhrase(newWords)) << "selection changes nothing";
    // What the list offers at the moment the restore ends, before anything else has had a turn: a setup
    // listed there as saved can be selected and restored. The restored setup stayed offered until the
    // active seed had been read back, and its restore would have been refused as already active.
    std::optional<std::set<QString>> offeredAtTheEnd;
    const auto offeredForSelection = [&] {
        view->refresh();
        std::set<QString> titles;
        // The selected row's button reads "Selected", the others' "Select".
        for (auto* button : view->findChildren<QPushButton*>())
            for (const QString caption : {"Select ", "Selected "})
                if (button->isVisible() && button->isEnabled() &&
                    button->accessibleName().startsWith(caption + "Setup "))
                    titles.insert(button->accessibleName().mid(caption.size()));
        return titles;
    };
    const auto watching = lab.liveState.subscribe([&](const auto& state) {
        if (!offeredAtTheEnd && !state.isRunning &&
            state.statusDescription == "Saved setup is restored. The funded seed should be active again.")
            offeredAtTheEnd = offeredForSelection();
    });
    click(view, "Restore selected");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(untilTheClockBrings(
        [&] {
            return !lab.liveState.get().isRunning &&
                   lab.liveState.get().statusDescription ==
                       "Saved setup is restored. The funded seed should be active again.";
        },
        300s))
        << describe();
    ASSERT_TRUE(offeredAtTheEnd) << describe();
    EXPECT_FALSE(offeredAtTheEnd->contains(savedTitle))
        << "the restored setup is still offered as a saved one";
    EXPECT_EQ(offeredAtTheEnd->size(), 1u) << "the new account's setup is the one offered";
    test::drainEventLoop();
    EXPECT_EQ(message(), "Restore selected setup finished.") << describe();
    EXPECT_EQ(readCachedActiveWalletSeed(), normalizedSeedPhrase(words));
    std::set<std::string> folders;
    for (const auto& folder : window->second->engine->sourceFolders().get())
        folders.insert(folder.path);
    EXPECT_EQ(folders, (std::set<std::string>{letters.string(), photos.string()}));
    EXPECT_TRUE(setup.isComplete.get());
    // The new account's setup is the one now kept as saved; the restored one is active, not listed.
    const auto listedTitles = [&] {
        view->refresh();
        test::drainEventLoop();
        std::set<QString> titles;
        for (auto* button : view->findChildren<QPushButton*>())
            if (button->isVisible() && button->accessibleName().startsWith("Select Setup "))
                titles.insert(button->accessibleName().mid(QString("Select ").size()));
        return titles;
    };
    const bool otherListed = test::driveEventLoopUntilWithin(
        [&] {
            const auto titles = listedTitles();
            return titles.size() == 1 && !titles.contains(savedTitle);
        },
        30s);
    EXPECT_TRUE(otherListed) << describe();
}

} // namespace
} // namespace tess
