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
#include <QPushButton>

#include <gtest/gtest.h>

namespace tess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::click;
using test::named;

struct SettingsDuringABackupWalk : ::testing::Test {
    test::TemporaryDirectory root;
    fs::path home = root.path() / "home";
    fs::path network = root.path() / "network";
    fs::path letters = root.path() / "Letters";
    fs::path photos = root.path() / "Photos";
    test::HookedProgramResources resources{root.path() / "resources"};

    std::unique_ptr<test::SecondComputerWindow> launch(std::optional<std::string> words)
    {
        return std::make_unique<test::SecondComputerWindow>(
            home, network, std::move(words), test::SecondComputerWindow::Options{true, true, {}});
    }
};

TEST_F(SettingsDuringABackupWalk,
       ABackupLevelChosenDuringABackupOutlastsQuitAndAFolderIsRemovedOnceTheRunHasEnded)
{
    // The clock holds while the daemon works on a request: a loaded machine's slow answer is no time-out.
    test::PacedVirtualTime paced(10, test::PacedVirtualTime::Hold::whileRequestsAwaitAnswers);
    fs::create_directories(letters);
    fs::create_directories(photos);
    test::writeFileBytes(letters / "first.txt", std::string(120'000, 'a'));
    test::writeFileBytes(photos / "beach.jpg", std::string(200'000, 'p'));
    auto window = launch(std::nullopt);
    ASSERT_FALSE(HasFatalFailure());
    const auto words = window->ownWords;
    // The account was made here: the first start's daemon made its seed, as "Create new" leaves it.
    window->second->service->seedCustody().setCurrentAccountNeedsSeedRecoveryAfterLocalReset(false);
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

} // namespace
} // namespace tess
