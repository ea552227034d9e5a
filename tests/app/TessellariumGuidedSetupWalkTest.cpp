// A first start walked through the real control window, on the offscreen platform, over the local
// daemon the test starts on 127.0.0.1 and a backup engine over it: every step of guided setup through
// its own buttons, found by their accessible names, to complete; then a backup of the chosen folder, after
// which the window and the tray say the folder is protected instead of asking for setup. The same walk
// again in each shipped language other than English, chosen in the program or given by the system.
#include "tests/app/AppShellEngine.h"
#include "tests/app/AppShellFixture.h"
#include "tests/app/ControlWindowWalkFixture.h"
#include "tests/app/SecondComputerWindow.h"
#include "tests/app/WindowWidgets.h"
#include "tests/engine-e2e/DaemonEngineFixtures.h"
#include "tests/renterd-e2e/ObjectTransferFixture.h"
#include "tests/support/PacedVirtualTime.h"

#include "app/TessellariumAppController.h"
#include "app/presentation/RestoreBrowserConsumerCopy.h"
#include "app/setup/TessellariumConsumerSeedRecoveryCoordinator.h"
#include "app/widgets/TessellariumVisualKit.h"
#include "app/windows/TessellariumControlWindowView.h"
#include "core/Bundle.h"
#include "core/TessellariumConsumerMainCopy.h"
#include "core/TessellariumLanguageStore.h"
#include "core/TessellariumLocalizedFormats.h"
#include "core/runtime/Sleep.h"
#include "engine/runs/BackupEngineScanPassFeed.h"
#include "engine/runs/BackupEngineUploadGate.h"
#include "platform/UserDefaults.h"
#include "recovery-lab/TessellariumRecoveryLabSeedRecoveryServices.h"
#include "renterd/configuration/TessellariumRedundancySettingsStore.h"
#include "tests/support/BackupEngineControllerTestAccess.h"
#include "tests/support/FileContents.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextDocumentFragment>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>

using namespace tess;
using namespace tess::test;
using namespace std::chrono_literals;

namespace {

struct GuidedSetupWalk : ControlWindowWalkFixture {
    TessellariumComputerAccessSummary access;
    int preparations = 0;
    int rechecks = 0;

    void prepareShell() override
    {
        // The walk's daemon made its wallet at its first start, as the program's does at its first launch.
        shell.seedExists = true;
    }

    void composeServices(TessellariumAppServices& services) override
    {
        services.retentionPolicy = shell.retention.get();
        // The checks of this computer answer from a script: the test machine's on-demand file system
        // and desktop integration are not the walk's to change. Preparing makes the four items ready.
        services.computerAccess.summary = [this] { return access; };
        services.computerAccess.prepare = [this](std::stop_token) -> QCoro::Task<void> {
            ++preparations;
            access.completedRequiredCheckCount = TessellariumComputerAccessSummary::kRequiredCheckCount;
            co_return;
        };
        services.computerAccess.recheck = [this](std::stop_token) -> QCoro::Task<void> {
            ++rechecks;
            co_return;
        };
    }
};

} // namespace

TEST_F(GuidedSetupWalk, AFirstStartGoesThroughEveryStepToCompleteAndItsFirstBackupLeavesTheFolderProtected)
{
    controller->presentMainWindow();
    drainEventLoop();
    QWidget* window = controller->controlWindow();
    ASSERT_TRUE(window);
    auto* view = first<TessellariumControlWindowView>(window);
    ASSERT_TRUE(view);
    auto chooser = std::make_shared<ScriptedItemChooser>();
    view->setItemChooser(chooser);
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] { return shell.recoveryLab->liveState.get().didFinishActiveSeedLookup; }));
    view->refresh();
    const auto detail = [&] {
        auto* label = named<QLabel>(view, "Setup step detail");
        return label ? label->text().toStdString() : std::string("(no step card)");
    };
    const auto guidedButton = [&](const QString& name) { return test::guidedSetupButton(view, name); };
    auto& setup = *shell.guidedSetup;
    // The card's buttons as each step draws them: their titles whole and, past the start step, whose
    // three choices share the row at a smaller size, at the size Back was first drawn at. Drawn, laid out
    // again for what the drawing asked, and drawn again, as a screen does.
    std::optional<double> buttonSize;
    const auto buttonsSayWhole = [&](const char* step) {
        for (int pass = 0; pass < 2; ++pass) {
            (void)window->grab();
            drainEventLoop();
        }
        const bool choices = setup.currentStep.get() == TessellariumGuidedSetupStep::start;
        for (auto* button : view->findChildren<QPushButton*>()) {
            if (!button->isVisible() || button->objectName() != "guidedSetupButton")
                continue;
            EXPECT_EQ(button->text(), button->accessibleName()) << step << ": the title is cut";
            if (choices)
                continue;
            if (!buttonSize)
                buttonSize = guidedButton("Back")->font().pointSizeF();
            EXPECT_EQ(button->font().pointSizeF(), *buttonSize)
                << step << ": " << button->accessibleName().toStdString() << " is drawn smaller";
        }
    };

    // Start: the guided setup section stands where the ordinary sections would, with the language picker.
    ASSERT_TRUE(named<QFrame>(view, "What to do"));
    EXPECT_FALSE(named<QPushButton>(view, "Actions"));
    EXPECT_TRUE(named<QComboBox>(view, "Language"));
    EXPECT_EQ(detail(), "Choose Use current account, New account, or Recover to continue.");
    EXPECT_FALSE(guidedButton("Back"));
    EXPECT_TRUE(guidedButton("New account"));
    EXPECT_TRUE(guidedButton("Recover"));
    buttonsSayWhole("start");
    click(view, "Use current account", "guidedSetupButton");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(setup.currentStep.get(), TessellariumGuidedSetupStep::macAccess);
    EXPECT_EQ(setup.startChoice.get(), TessellariumGuidedSetupStore::StartChoice::reuseCurrent);

    // This computer: checked again as the step comes on screen, then prepared by the step's button.
    EXPECT_GE(rechecks, 1);
    EXPECT_EQ(detail(), "Prepare this computer, then approve only the required highlighted items.");
    EXPECT_FALSE(guidedButton("Continue"));
    click(view, "Prepare computer", "guidedSetupButton");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return guidedButton("Continue") != nullptr; }));
    EXPECT_EQ(preparations, 1);
    EXPECT_EQ(detail(),
              "Required computer setup is ready. Reading protected folders is recommended, not required.");
    EXPECT_EQ(guidedButton("Continue")->toolTip(),
              "Continue now; reading protected folders can be enabled later.");
    buttonsSayWhole("this computer");
    click(view, "Continue", "guidedSetupButton");
    ASSERT_FALSE(HasFatalFailure());

    // Protect: Continue waits for a protected item, chosen in the protection editor below the card.
    EXPECT_EQ(setup.currentStep.get(), TessellariumGuidedSetupStep::protect);
    EXPECT_EQ(detail(), "Choose at least one protected item below, then click Continue.");
    ASSERT_TRUE(guidedButton("Continue"));
    EXPECT_FALSE(guidedButton("Continue")->isEnabled());
    EXPECT_EQ(guidedButton("Continue")->toolTip(), "Choose an item first.");
    EXPECT_TRUE(guidedButton("Back"));
    EXPECT_TRUE(guidedButton("Reset choices"));
    // Back, and on again: the clicked Back keeps the focus, and its wider focus border, on the step it
    // goes back to, as a screen's active window gives it.
    window->activateWindow();
    drainEventLoop();
    click(view, "Back", "guidedSetupButton");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(setup.currentStep.get(), TessellariumGuidedSetupStep::macAccess);
    buttonsSayWhole("this computer again");
    click(view, "Continue", "guidedSetupButton");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(setup.currentStep.get(), TessellariumGuidedSetupStep::protect);
    buttonsSayWhole("protect again");
    // The pressed Continue now waits for a choice: the keyboard is at the step's first choice, not on
    // the scroll view that holds the choices, nor at the top of the window.
    QWidget* focused = window->focusWidget();
    ASSERT_TRUE(focused);
    EXPECT_TRUE(qobject_cast<QPushButton*>(focused)) << focused->metaObject()->className();
    EXPECT_EQ(focused->accessibleName().toStdString(), "Common Documents");
    // Back from there reaches the card's last control, not the scroll view whose choices fit: that
    // stop would show nothing and do nothing.
    QTest::keyClick(focused, Qt::Key_Backtab);
    drainEventLoop();
    ASSERT_TRUE(QApplication::focusWidget());
    EXPECT_EQ(QApplication::focusWidget()->accessibleName().toStdString(), "Reset choices");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    drainEventLoop();
    chooser->answers = {{source}};
    click(view, "Custom Folders");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(engine->sourceFolders().get().size(), 1u);
    EXPECT_EQ(detail(), "Review the protected items and exclusions below, then click Continue.");
    buttonsSayWhole("protect");
    click(view, "Continue", "guidedSetupButton");
    ASSERT_FALSE(HasFatalFailure());

    // Protection: the internet card and the two level cards of the actions, shown on the step itself.
    EXPECT_EQ(setup.currentStep.get(), TessellariumGuidedSetupStep::protection);
    EXPECT_EQ(detail(), "Choose internet speed, protection level, and backup level, then continue.");
    EXPECT_TRUE(named<QFrame>(view, "Internet"));
    EXPECT_TRUE(named<QFrame>(view, "Protection level"));
    EXPECT_TRUE(named<QFrame>(view, "Backup level"));
    // The keyboard goes from choice to choice down the step's cards, and the window's refreshes (the
    // daemon's and the engine's states come in all the time) leave it where the person put it.
    const QStringList choices{"Automatic",   "Unlimited",  "Custom", "Paused", "1.5x Saver",
                              "2x Balanced", "3x Maximum", "Mirror", "Light",  "12 months"};
    window->activateWindow();
    for (qsizetype i = 0; i + 1 < choices.size(); ++i) {
        auto* choice = named<QPushButton>(view, choices[i]);
        ASSERT_TRUE(choice) << choices[i].toStdString();
        choice->setFocus(Qt::TabFocusReason);
        view->refresh();
        drainEventLoop();
        QWidget* focused = QApplication::focusWidget();
        ASSERT_TRUE(focused) << choices[i].toStdString();
        EXPECT_EQ(focused->accessibleName().toStdString(), choices[i].toStdString()) << "after a refresh";
        QTest::keyClick(focused, Qt::Key_Tab);
        drainEventLoop();
        ASSERT_TRUE(QApplication::focusWidget());
        EXPECT_EQ(QApplication::focusWidget()->accessibleName().toStdString(), choices[i + 1].toStdString())
            << "Tab from " << choices[i].toStdString();
    }
    click(view, "Automatic");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(shell.internet->state.get().policy, TessellariumInternetUsagePolicy::automatic);
    buttonsSayWhole("protection");
    click(view, "Continue", "guidedSetupButton");
    ASSERT_FALSE(HasFatalFailure());

    // Recovery: this account's seed is already verified, so the step offers Finish at once.
    EXPECT_EQ(setup.currentStep.get(), TessellariumGuidedSetupStep::recovery);
    EXPECT_EQ(detail(), "Existing recovery stays unchanged. Finish reviewing this setup.");
    EXPECT_FALSE(guidedButton("Show and verify seed"));
    buttonsSayWhole("recovery");
    click(view, "Finish", "guidedSetupButton");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return setup.isComplete.get(); }));
    drainEventLoop();
    view->refresh();
    // Complete, persisted, and the section is gone: the ordinary sections are back.
    EXPECT_EQ(setup.currentStep.get(), TessellariumGuidedSetupStep::complete);
    EXPECT_TRUE(shell.settings.boolean(TessellariumGuidedSetupStore::kCompletedKey));
    EXPECT_FALSE(named<QFrame>(view, "What to do"));
    EXPECT_FALSE(named<QPushButton>(view, "Setup step"));
    EXPECT_NE(controller->makeTrayStatusRenderSnapshot().presentation.state,
              TessellariumTrayStatusPresentation::State::setupNeeded);

    // The controls, opened again by the person: the island holds the three section buttons and keeps to
    // their height, rather than a tall empty panel under them, until a section is chosen.
    click(view, "Show controls");
    ASSERT_FALSE(HasFatalFailure());
    view->refresh();
    (void)window->grab();
    drainEventLoop();
    auto* actions = named<QPushButton>(view, "Actions");
    ASSERT_TRUE(actions);
    EXPECT_TRUE(named<QPushButton>(view, "Protected"));
    EXPECT_TRUE(named<QPushButton>(view, "Restore"));
    QWidget* island = actions->parentWidget();
    const int belowButtons = island->height() - actions->mapTo(island, QPoint(0, actions->height())).y();
    EXPECT_LT(belowButtons, 2 * actions->height())
        << "the island is " << island->height() << " points high for buttons " << actions->height()
        << " high";

    // The first backup, started from the actions.
    click(view, "Actions");
    ASSERT_FALSE(HasFatalFailure());
    engine->runScheduling().setSuspendedForTests(false);
    view->refresh();
    click(view, "Scan now");
    ASSERT_FALSE(HasFatalFailure());
    const auto describe = [&] {
        std::string text = engine->liveState().get().activityDescription;
        for (const auto& line : shell.log)
            text += "\n" + line.source + ": " + line.message;
        return text;
    };
    const auto runEnds = [&] {
        return driveEventLoopUntilWithin(
            [&] {
                const auto& state = engine->liveState().get();
                return state.lastScanFinishedAt && !state.isRunningBackup &&
                       operationGate->state().activeKind == TessellariumOperationKind::idle &&
                       !state.isInQueuedPayloadBuildStep && !state.isPublishingPendingSnapshot &&
                       !state.isFinalizingSnapshot;
            },
            120s);
    };
    ASSERT_TRUE(runEnds()) << describe();
    drainEventLoop();
    // A first small change waits below the upload threshold for a day; a day later it is published.
    if (engine->liveState().get().manifestCount == 0) {
        time->clock().advance(std::chrono::hours(25));
        BackupEngineControllerTestAccess::changeLiveState(
            *engine, [](BackupEngineLiveState& state) { state.lastScanFinishedAt.reset(); });
        view->refresh();
        click(view, "Scan now");
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(runEnds()) << describe();
        drainEventLoop();
    }
    // The fixture's daemon is no process the service manages, so a live-state pass that ends after the
    // backup reads it as not running; the window is judged against the daemon the fixture stands for.
    ASSERT_TRUE(
        driveEventLoopUntilWithin([&] { return !service->liveStateRefresher().isRefreshingLiveState(); }));
    service->updateLiveState(
        [](RenterdLiveState& s) { s.isProcessRunning = s.isApiResponsive = s.isConsensusSynced = true; });
    view->refresh();
    EXPECT_EQ(engine->liveState().get().manifestCount, 1);

    // Protected: the window and the tray follow their health rules now, not setup.
    auto* statusTitle = view->findChild<QLabel*>("statusTitle");
    ASSERT_TRUE(statusTitle);
    EXPECT_EQ(statusTitle->text(), "Backup current");
    auto* ring = first<TessellariumProgressRingView>(view);
    ASSERT_TRUE(ring);
    EXPECT_EQ(ring->word(), "OK");
    EXPECT_EQ(controller->makeTrayStatusRenderSnapshot().presentation.state,
              TessellariumTrayStatusPresentation::State::healthy);
}

namespace {

// The program over an engine of its own, without a daemon, on a computer that is ready and an account
// that already holds its seed: guided setup as a person who keeps this account walks it.
struct ReadyComputerProgram {
    AppShellHarness shell;
    std::shared_ptr<ProgramFolderEnvironment> environment = std::make_shared<ProgramFolderEnvironment>();
    TessellariumOwnerMutationFreezeGate freeze{shell.home.path() / "no-marker"};
    TessellariumMaintenanceCoordinator coordinator;
    MemorySettings engineSettings;
    std::unique_ptr<BackupEngineController> engine;
    TessellariumComputerAccessSummary access;
    std::unique_ptr<TessellariumAppController> controller;

    ReadyComputerProgram()
    {
        ::setenv("TESSELLARIUM_RESOURCES", TESS_BUNDLE_RESOURCES_DIR, 0);
        shell.seedExists = true;
        shell.makeServices();
        environment->program = shell.home.path() / "program";
        std::filesystem::create_directories(environment->program);
        engine =
            std::make_unique<BackupEngineController>(engineSettings, environment, freeze, coordinator, true);
        access.completedRequiredCheckCount = TessellariumComputerAccessSummary::kRequiredCheckCount;
        auto services = shell.services();
        services.engine = engine.get();
        services.computerAccess.summary = [this] { return access; };
        controller = std::make_unique<TessellariumAppController>(services);
    }

    ~ReadyComputerProgram()
    {
        controller.reset();
        drainEventLoop();
        engine.reset();
        coordinator.cancelAll();
        drainEventLoop();
    }
};

// The control window presented as a person first sees it, once the saved seed was looked up (the start
// step offers its choices from that); null where the window did not come up.
TessellariumControlWindowView* presentOnceTheSeedIsLookedUp(TessellariumAppController& controller,
                                                            const AppShellHarness& shell)
{
    controller.presentMainWindow();
    if (!driveEventLoopUntilWithin(
            [&] { return shell.recoveryLab->liveState.get().didFinishActiveSeedLookup; })) {
        ADD_FAILURE() << "the saved seed was not looked up";
        return nullptr;
    }
    drainEventLoop();
    return first<TessellariumControlWindowView>(controller.controlWindow());
}

// Each step's walk opens a window of its own over the process-wide window state: it starts from a
// first start's, whatever the walk before it left open (a recovery's panel, the cost details, the
// actions), and leaves that state again.
struct GuidedSetupSteps : WindowStateFromAFirstStart {};

} // namespace

TEST_F(GuidedSetupSteps, FinishGoesBackToTheStepThatNeedsWorkAndHideLeavesSetupUntilTheSetupRowOpensIt)
{
    ReadyComputerProgram program;
    auto& shell = program.shell;
    auto& access = program.access;
    auto& controller = program.controller;
    auto* view = presentOnceTheSeedIsLookedUp(*controller, shell);
    ASSERT_TRUE(view);
    auto chooser = std::make_shared<ScriptedItemChooser>();
    view->setItemChooser(chooser);
    view->refresh();
    auto& setup = *shell.guidedSetup;
    const auto photos = shell.home.path() / "Pictures";
    std::filesystem::create_directories(photos);

    click(view, "Use current account", "guidedSetupButton");
    click(view, "Continue", "guidedSetupButton");
    chooser->answers = {{photos}};
    click(view, "Custom Folders");
    click(view, "Continue", "guidedSetupButton");
    click(view, "Continue", "guidedSetupButton");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(setup.currentStep.get(), TessellariumGuidedSetupStep::recovery);

    // One required item of this computer went missing meanwhile: Finish sends the person to it.
    access.completedRequiredCheckCount = 3;
    click(view, "Finish", "guidedSetupButton");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] { return setup.currentStep.get() == TessellariumGuidedSetupStep::macAccess; }));
    drainEventLoop();
    view->refresh();
    EXPECT_FALSE(setup.isComplete.get());
    EXPECT_FALSE(shell.settings.boolean(TessellariumGuidedSetupStore::kCompletedKey));
    auto* message = named<QLabel>(view, "Computer access message");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->text(),
              "Finish the required highlighted computer access items. This page rechecks automatically.");
    EXPECT_TRUE(named<QPushButton>(view, "Prepare computer"));

    // The setup row heads guided setup in place of the section buttons, naming the step.
    ASSERT_TRUE(named<QPushButton>(view, "Setup step"));
    EXPECT_TRUE(named<QPushButton>(view, "Setup step")->accessibleDescription().endsWith("2 / 5  Computer access"));
    auto* stepSymbol = named<QPushButton>(view, "Setup step")->findChild<QLabel*>("setupRowSymbol");
    ASSERT_TRUE(stepSymbol);
    EXPECT_EQ(stepSymbol->property("symbolName").toString(), "macbook.and.iphone");
    // Hide leaves guided setup for the ordinary sections; the actions' setup row brings it back where
    // it was.
    click(view, "Hide");
    EXPECT_FALSE(named<QFrame>(view, "What to do"));
    EXPECT_FALSE(named<QPushButton>(view, "Setup step"));
    EXPECT_TRUE(named<QPushButton>(view, "Actions"));
    EXPECT_EQ(TessellariumConsumerWindowStateStore::shared().expandedSection.get(),
              TessellariumConsumerExpansion::actions);
    click(view, "Setup", "actionRow");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(named<QFrame>(view, "What to do"));
    EXPECT_EQ(setup.currentStep.get(), TessellariumGuidedSetupStep::macAccess);

    // Back to the start: the kept account is reviewed from the beginning, with Continue alone.
    click(view, "Back", "guidedSetupButton");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(setup.currentStep.get(), TessellariumGuidedSetupStep::start);
    EXPECT_EQ(named<QLabel>(view, "Setup step detail")->text(),
              "Review this setup from the beginning. Nothing changes until you finish.");
    EXPECT_TRUE(named<QPushButton>(view, "Continue"));
    EXPECT_FALSE(named<QPushButton>(view, "Recover"));
    EXPECT_FALSE(named<QPushButton>(view, "Back"));
}

// A person who moves by keys alone goes from the start to Finish with Tab and Return: Return presses
// the button that holds the keyboard, as it does everywhere else on the desktop, and the folder
// chooser's answer is the one thing the keyboard does not type here.
TEST_F(GuidedSetupSteps, TabAndReturnAloneTakeSetupFromTheStartToFinish)
{
    ReadyComputerProgram program;
    auto& shell = program.shell;
    auto& engine = program.engine;
    auto& controller = program.controller;
    auto* view = presentOnceTheSeedIsLookedUp(*controller, shell);
    ASSERT_TRUE(view);
    QWidget* window = controller->controlWindow();
    auto chooser = std::make_shared<ScriptedItemChooser>();
    view->setItemChooser(chooser);
    view->refresh();
    QApplication::setActiveWindow(window);
    window->activateWindow();
    drainEventLoop();
    auto& setup = *shell.guidedSetup;
    const auto photos = shell.home.path() / "Pictures";
    std::filesystem::create_directories(photos);

    // Tab until the control named `name` holds the keyboard, then Return.
    const auto returnOn = [&](const QString& name) {
        if (!QApplication::focusWidget())
            QTest::keyClick(window, Qt::Key_Tab);
        QStringList passed;
        for (int presses = 0; presses < 60; ++presses) {
            QWidget* focused = QApplication::focusWidget();
            ASSERT_TRUE(focused) << "nothing holds the keyboard on the way to " << name.toStdString();
            if (focused->accessibleName() == name && focused->isVisible()) {
                QTest::keyClick(focused, Qt::Key_Return);
                drainEventLoop();
                view->refresh();
                drainEventLoop();
                return;
            }
            passed << focused->accessibleName();
            QTest::keyClick(focused, Qt::Key_Tab);
            drainEventLoop();
        }
        FAIL() << "Tab never reached " << name.toStdString() << ": " << passed.join(" | ").toStdString();
    };

    // Once round the window: every stop is a control with a name, never the window itself, which would
    // hold the keyboard while showing nothing.
    auto* first = named<QPushButton>(view, "Use current account");
    ASSERT_TRUE(first);
    first->setFocus(Qt::TabFocusReason);
    QStringList round;
    for (int presses = 0; presses < 60; ++presses) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        drainEventLoop();
        QWidget* focused = QApplication::focusWidget();
        ASSERT_TRUE(focused);
        if (focused == first)
            break;
        round << QString(focused == window ? "(the window)" : focused->accessibleName());
    }
    EXPECT_FALSE(round.contains("(the window)")) << round.join(" | ").toStdString();
    EXPECT_FALSE(round.contains("")) << round.join(" | ").toStdString();

    returnOn("Use current account");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(setup.currentStep.get(), TessellariumGuidedSetupStep::macAccess);
    returnOn("Continue");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(setup.currentStep.get(), TessellariumGuidedSetupStep::protect);
    chooser->answers = {{photos}};
    returnOn("Custom Folders");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(engine->sourceFolders().get().size(), 1u);
    returnOn("Continue");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(setup.currentStep.get(), TessellariumGuidedSetupStep::protection);
    returnOn("Continue");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(setup.currentStep.get(), TessellariumGuidedSetupStep::recovery);
    returnOn("Finish");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return setup.isComplete.get(); }));
    drainEventLoop();

    // Past setup, Return opens a section of the lower island as Space does.
    auto& store = TessellariumConsumerWindowStateStore::shared();
    store.isLowerIslandExpanded.set(true);
    store.expandedSection.set(TessellariumConsumerExpansion::none);
    drainEventLoop();
    view->refresh();
    drainEventLoop();
    returnOn("Restore");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(store.expandedSection.get(), TessellariumConsumerExpansion::restore);
}

TEST_F(GuidedSetupSteps, ThePickerOnTheStartStepShowsEveryTextInTheChosenLanguage)
{
    // The bundle's resources with a Japanese table holding every English text between marks.
    TemporaryDirectory resources;
    const std::filesystem::path real = TESS_BUNDLE_RESOURCES_DIR;
    for (const auto& entry : std::filesystem::directory_iterator(real))
        if (entry.path().filename() != "ja.lproj")
            std::filesystem::create_symlink(entry.path(), resources.path() / entry.path().filename());
    std::string table;
    for (const auto& [key, text] : parseStringsTable(readFileText(real / "en.lproj" / "Localizable.strings")))
        if (key.find('"') == std::string::npos && text.find('"') == std::string::npos &&
            text.find('\\') == std::string::npos)
            table += "\"" + key + "\" = \"\u27E6" + text + "\u27E7\";\n";
    std::filesystem::create_directories(resources.path() / "ja.lproj");
    writeFileBytes(resources.path() / "ja.lproj" / "Localizable.strings", table);
    ScopedEnvironmentVariable pointed("TESSELLARIUM_RESOURCES", resources.path().c_str());

    AppShellHarness shell;
    ChosenLanguage chosen(shell);
    auto& language = chosen.store;
    shell.makeServices();
    AppShellEngine program(shell);
    auto* view = presentOnceTheSeedIsLookedUp(*program.controller, shell);
    ASSERT_TRUE(view);
    view->refresh();
    auto* picker = named<QComboBox>(view, "Language");
    ASSERT_TRUE(picker);
    EXPECT_EQ(picker->objectName(), "tessellarium-consumer-language-picker");
    ASSERT_EQ(picker->count(), 6);
    EXPECT_EQ(picker->currentIndex(), 1);
    EXPECT_EQ(picker->itemText(2), "Japanese");
    auto* detail = named<QLabel>(view, "Setup step detail");
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->text(), "Choose Create new or Recover to continue.");

    // Choosing the language already chosen changes nothing; another one shows every text in it.
    picker->activated(1);
    drainEventLoop();
    EXPECT_EQ(language.selection().get(), TessellariumLanguage::english);
    picker->activated(2);
    drainEventLoop();
    view->refresh();
    EXPECT_EQ(language.selection().get(), TessellariumLanguage::japanese);
    EXPECT_EQ(picker->currentIndex(), 2);
    EXPECT_EQ(picker->itemText(1), QString::fromUtf8("\u27E6English\u27E7"));
    EXPECT_EQ(detail->text(), QString::fromUtf8("\u27E6Choose Create new or Recover to continue.\u27E7"));
    EXPECT_TRUE(picker->accessibleName().startsWith(QString::fromUtf8("\u27E6")));
}

// Once setup is done the language is chosen in the setup and recovery panel, which the Setup row of the
// actions opens: the same picker as on the start step, and a choice there is the program's language.
TEST_F(GuidedSetupSteps, OnceSetupIsDoneTheSetupPanelOffersTheLanguage)
{
    ::setenv("TESSELLARIUM_RESOURCES", TESS_BUNDLE_RESOURCES_DIR, 0);
    AppShellHarness shell;
    shell.seedExists = true;
    ChosenLanguage chosen(shell);
    auto& language = chosen.store;
    shell.makeServices();
    shell.guidedSetup->isComplete.set(true);
    AppShellEngine program(shell);
    program.controller->presentMainWindow();
    ASSERT_TRUE(driveEventLoopUntilWithin([&] {
        return shell.recoveryLab->liveState.get().didFinishActiveSeedLookup &&
               shell.recoveryLab->liveState.get().activeSeedExists;
    }));
    drainEventLoop();
    auto* view = first<TessellariumControlWindowView>(program.controller->controlWindow());
    ASSERT_TRUE(view);
    TessellariumConsumerWindowStateStore::shared().showActionsSection(false);
    view->refresh();
    EXPECT_FALSE(named<QComboBox>(view, "Language")) << "the actions hold no language picker of their own";
    click(view, "Setup", "actionRow");
    ASSERT_FALSE(HasFatalFailure());
    view->refresh();

    auto* panel = named<QFrame>(view, "Setup and recovery panel");
    ASSERT_TRUE(panel);
    auto* picker = named<QComboBox>(view, "Language");
    ASSERT_TRUE(picker) << "setup is done and the language can no longer be changed";
    EXPECT_TRUE(panel->isAncestorOf(picker));
    EXPECT_EQ(picker->objectName(), "tessellarium-consumer-language-picker");
    EXPECT_EQ(picker->currentIndex(), 1);
    EXPECT_EQ(picker->itemText(2), "Japanese");
    picker->activated(2);
    drainEventLoop();
    view->refresh();
    EXPECT_EQ(language.selection().get(), TessellariumLanguage::japanese);
    EXPECT_EQ(picker->currentIndex(), 2);
    EXPECT_EQ(picker->itemText(2).toStdString(), "日本語") << "the picker names its choices in the chosen language";
    // The window's names are Japanese now; English again, so that the walk finds its controls by them.
    picker->activated(1);
    drainEventLoop();
    EXPECT_EQ(language.selection().get(), TessellariumLanguage::english);

    // Guided setup again: its start step has the picker, the panel does not.
    TessellariumConsumerWindowStateStore::shared().isSeedRecoveryPanelPresented.set(false);
    shell.guidedSetup->isComplete.set(false);
    shell.guidedSetup->setCurrentStep(TessellariumGuidedSetupStep::start);
    TessellariumConsumerWindowStateStore::shared().showActionsSection(true);
    view->refresh();
    ASSERT_TRUE(named<QFrame>(view, "What to do"));
    picker = named<QComboBox>(view, "Language");
    ASSERT_TRUE(picker);
    EXPECT_FALSE(panel->isAncestorOf(picker));
}

namespace {

// Guided setup's recovery of another account, its background work held once it has handed off: the
// words typed, the recovery goes on while the person finishes setup.
struct GuidedSetupRecoveryWalk : GuidedSetupWalk {
    TessellariumConsumerSeedRecoveryCoordinator recovery{[this] {
        TessellariumConsumerSeedRecoveryEnvironment environment;
        environment.completedAccessCheckCount = [this] { return access.completedRequiredCheckCount; };
        environment.isSeedRecoverySubmitted = [this] {
            return shell.guidedSetup->isSeedRecoverySubmitted.get();
        };
        environment.recordSeedRecoveryHandoff = [this] { shell.guidedSetup->recordSeedRecoveryHandoff(); };
        environment.recoverFromSeed = [](std::string, bool, bool, std::function<void()> handedOff,
                                         std::stop_token token) -> QCoro::Task<void> {
            handedOff();
            // Held until the test ends.
            co_await sleepFor(std::chrono::hours(24), token);
        };
        return environment;
    }()};

    void composeServices(TessellariumAppServices& services) override
    {
        GuidedSetupWalk::composeServices(services);
        services.seedRecovery = &recovery;
    }

    void SetUp() override
    {
        windowStateAtFirstStart();
        GuidedSetupWalk::SetUp();
    }

    // The window's state is process-wide: the recovery's panel is not left open for the next test.
    void TearDown() override
    {
        GuidedSetupWalk::TearDown();
        windowStateAtFirstStart();
    }

    // The control window at the step that asks for the words, reached from the start through Recover.
    void openAtTheRecoveryWords()
    {
        controller->presentMainWindow();
        drainEventLoop();
        view = first<TessellariumControlWindowView>(controller->controlWindow());
        ASSERT_TRUE(view);
        ASSERT_TRUE(driveEventLoopUntilWithin(
            [&] { return shell.recoveryLab->liveState.get().didFinishActiveSeedLookup; }));
        view->refresh();
        SecondComputerWindow::recoverFromTheStart(view);
    }

    TessellariumControlWindowView* view = nullptr;
};

} // namespace

// The step's card says once that the recovery goes on: the sentence the recovery answered with is the
// step's own detail, not a second line under it.
TEST_F(GuidedSetupRecoveryWalk, ARecoveryHandedOffSaysOnceThatItContinuesWhileSetupIsFinished)
{
    openAtTheRecoveryWords();
    ASSERT_FALSE(HasFatalFailure());
    SecondComputerWindow::typeRecoveryWords(
        view, "legal winner thank year wave sausage worth useful legal winner thank yellow");
    ASSERT_FALSE(HasFatalFailure());
    click(view, "Recover account");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return shell.guidedSetup->isSeedRecoverySubmitted.get(); }));
    drainEventLoop();
    view->refresh();

    const QString continues = "Recovery continues automatically while you finish setup.";
    auto* detail = named<QLabel>(view, "Setup step detail");
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->text(), continues);
    int shown = 0;
    for (auto* label : view->findChildren<QLabel*>())
        if (label->isVisible() && label->text() == continues)
            ++shown;
    EXPECT_EQ(shown, 1);
}

// The words' card on the recovery step, in the window's own width: its title and its status line are
// shown whole whatever the entry says, the title at its own size once the entry is shown, and Paste and
// Show / Hide over neither of them.
TEST_F(GuidedSetupRecoveryWalk, TheSeedEntryShowsItsTitleAndStatusWholeAtTheWindowsWidth)
{
    openAtTheRecoveryWords();
    ASSERT_FALSE(HasFatalFailure());
    QWidget* window = controller->controlWindow();
    const QString ellipsis = QString::fromUtf8("\u2026");
    const auto expectWhole = [&](const char* state, const QString& status, bool ownSize) {
        SCOPED_TRACE(state);
        view->refresh();
        // Drawn twice, as a screen does: the texts are fitted as they are drawn.
        for (int pass = 0; pass < 2; ++pass) {
            (void)window->grab();
            drainEventLoop();
        }
        auto* title = named<QLabel>(view, "Recover from Tessellarium seed");
        auto* line = named<QLabel>(view, "Seed entry status");
        ASSERT_TRUE(title);
        ASSERT_TRUE(line);
        EXPECT_EQ(title->text().toStdString(), "RECOVER FROM TESSELLARIUM SEED");
        if (ownSize)
            EXPECT_NEAR(title->font().pointSizeF(), 8.2, 0.01);
        EXPECT_EQ(line->text().toStdString(), status.toStdString());
        EXPECT_FALSE(line->text().contains(ellipsis));
        const QRect titlePlace(title->mapTo(view, QPoint()), title->size());
        const QRect linePlace(line->mapTo(view, QPoint()), line->size());
        for (const char* pill : {"Paste", "Show", "Hide"})
            if (auto* button = named<QPushButton>(view, pill);
                button && button->objectName() != "guidedSetupButton") {
                const QRect place(button->mapTo(view, QPoint()), button->size());
                EXPECT_FALSE(place.intersects(titlePlace)) << pill;
                EXPECT_FALSE(place.intersects(linePlace)) << pill;
            }
    };
    expectWhole("hidden", "Hidden until you click Show", false);
    click(view, "Show", "seedEntryToggle");
    ASSERT_FALSE(HasFatalFailure());
    // Open and still empty: the count of words, not the closed entry's "hidden" line beside the open
    // field and its Hide.
    expectWhole("shown", "0 of 12 words entered", true);
    click(view, "Hide", "seedEntryToggle");
    ASSERT_FALSE(HasFatalFailure());
    SecondComputerWindow::typeRecoveryWords(
        view, "legal winner thank year wave sausage worth useful legal winner thank winner");
    ASSERT_FALSE(HasFatalFailure());
    expectWhole("twelve words failing the check",
                QString::fromUtf8("12 words entered \u00b7 check spelling or order"), true);
    auto* entry = named<QPlainTextEdit>(view, "Type or paste 12 or 24 Tessellarium words");
    ASSERT_TRUE(entry);
    entry->setFocus();
    QTest::keyClick(entry, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(entry, "legal winner thank year wave sausage worth useful legal winner thank yellow");
    drainEventLoop();
    expectWhole("twelve valid words", "Valid 12-word seed entered locally", true);
}

TEST_F(GuidedSetupSteps, WithARecoveryHandedOffTheStartChoicesOnlyContinueThatRecovery)
{
    ::setenv("TESSELLARIUM_RESOURCES", TESS_BUNDLE_RESOURCES_DIR, 0);
    AppShellHarness shell;
    shell.seedExists = true;
    // A recovery of this account goes on in the background, handed off before the last relaunch.
    shell.settings.setValue(plist::Value(true), TessellariumGuidedSetupStore::kSeedRecoverySubmittedKey);
    shell.settings.setValue(plist::Value(std::string("reuseCurrent")),
                            TessellariumGuidedSetupStore::kStartChoiceKey);
    shell.makeServices();
    AppShellEngine program(shell);
    auto* view = presentOnceTheSeedIsLookedUp(*program.controller, shell);
    ASSERT_TRUE(view);
    auto& setup = *shell.guidedSetup;
    ASSERT_TRUE(setup.isSeedRecoverySubmitted.get());
    view->refresh();
    // The start step offers Continue for the kept account, and Reset Tessellarium stops the recovery.
    EXPECT_EQ(named<QLabel>(view, "Setup step detail")->text(),
              "Review this setup from the beginning. Nothing changes until you finish.");
    ASSERT_TRUE(named<QPushButton>(view, "Reset Tessellarium"));
    EXPECT_TRUE(named<QPushButton>(view, "Reset Tessellarium")->isEnabled());
    click(view, "Continue", "guidedSetupButton");
    ASSERT_FALSE(HasFatalFailure());
    // Nothing was chosen anew: the recovery goes on and its panel opened.
    EXPECT_EQ(setup.startChoice.get(), TessellariumGuidedSetupStore::StartChoice::reuseCurrent);
    EXPECT_EQ(setup.currentStep.get(), TessellariumGuidedSetupStep::start);
    EXPECT_TRUE(setup.isSeedRecoverySubmitted.get());
    EXPECT_TRUE(TessellariumConsumerWindowStateStore::shared().isSeedRecoveryPanelPresented.get());
    EXPECT_FALSE(named<QFrame>(view, "What to do"));
    ASSERT_TRUE(named<QLabel>(view, "Recovery message"));
    EXPECT_EQ(named<QLabel>(view, "Recovery message")->text(),
              "Recovery is continuing automatically. You can leave Tessellarium open.");
}

TEST_F(GuidedSetupSteps, TheCostDetailsSayWhatTheAccountsStatusIsAboveItsButton)
{
    ::setenv("TESSELLARIUM_RESOURCES", TESS_BUNDLE_RESOURCES_DIR, 0);
    AppShellHarness shell;
    shell.makeServices();
    AppShellEngine program(shell);
    program.controller->presentMainWindow();
    drainEventLoop();
    auto* view = first<TessellariumControlWindowView>(program.controller->controlWindow());
    ASSERT_TRUE(view);
    auto& store = TessellariumConsumerWindowStateStore::shared();
    store.isCostDetailsPresented.set(true);
    drainEventLoop();
    view->refresh();
    const auto status = [&] {
        auto* label = named<QLabel>(view, "Account status");
        return label ? label->text().toStdString() : std::string("(no status)");
    };
    EXPECT_EQ(status(), "Account services are starting.");
    shell.renterd->updateLiveState([](RenterdLiveState& s) {
        s.walletAddress = "addr:1";
        s.accountState.serviceStatus = "reconnecting";
    });
    drainEventLoop();
    view->refresh();
    EXPECT_EQ(status(), "Reconnecting automatically.");
    shell.renterd->updateLiveState([](RenterdLiveState& s) { s.accountState.serviceStatus = "checking"; });
    drainEventLoop();
    view->refresh();
    EXPECT_EQ(status(), "Tessellarium Credits are current.");
    EXPECT_TRUE(named<QPushButton>(view, "Manage account"));
}

namespace {

using Table = std::map<std::string, std::string, std::less<>>;

Table languageTable(TessellariumLanguage language)
{
    return parseStringsTable(readFileText(std::filesystem::path(TESS_BUNDLE_RESOURCES_DIR) /
                                          (std::string(language.rawValue()) + ".lproj") /
                                          "Localizable.strings"));
}

// Each line a visible widget under `root` shows, or gives to accessibility tools and the hover help,
// with where it is.
void forEachShownLine(QWidget* root,
                      const std::function<void(const std::string& where, const QString&)>& visit)
{
    const auto lines = [&](QWidget* widget, const char* role, QString text) {
        if (Qt::mightBeRichText(text))
            text = QTextDocumentFragment::fromHtml(text).toPlainText();
        for (const auto& line : text.split('\n', Qt::SkipEmptyParts))
            visit(std::string(role) + " of " + widget->metaObject()->className() + " (" +
                      widget->objectName().toStdString() + ")",
                  line.trimmed());
    };
    for (auto* widget : root->findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(root))
            continue;
        lines(widget, "accessible name", widget->accessibleName());
        lines(widget, "accessible description", widget->accessibleDescription());
        lines(widget, "hover help", widget->toolTip());
        if (auto* label = qobject_cast<QLabel*>(widget))
            lines(widget, "text", label->text());
        if (auto* button = qobject_cast<QAbstractButton*>(widget))
            lines(widget, "text", button->text());
        if (auto* field = qobject_cast<QLineEdit*>(widget))
            lines(widget, "placeholder", field->placeholderText());
        if (auto* box = qobject_cast<QComboBox*>(widget))
            for (int i = 0; i < box->count(); ++i)
                lines(widget, "choice", box->itemText(i));
    }
}

// The texts of a table that another language words otherwise, each with its key; a text the other
// language also says (under another key: "Protegido" is Spanish and Portuguese) is not among them.
std::map<std::string, std::string> textsWordedOtherwise(const Table& from, const Table& in)
{
    std::set<std::string> said;
    for (const auto& [key, text] : in)
        said.insert(text);
    std::map<std::string, std::string> texts;
    for (const auto& [key, text] : from)
        if (auto found = in.find(key); found != in.end() && found->second != text && !said.contains(text))
            texts.emplace(text, key);
    return texts;
}

// One person's language: chosen in the program's picker, or the system's (the picker left at System
// Default, the desktop's locale that language).
struct PersonsLanguage {
    TessellariumLanguage language;
    const char* systemLocale = nullptr;
};
void PrintTo(const PersonsLanguage& person, std::ostream* out)
{
    *out << person.language.rawValue()
         << (person.systemLocale ? std::string(" from ") + person.systemLocale : "");
}

// The first start as a person whose language is not English walks it, over the program's controller,
// its control window and the local daemon; the language is kept where the program keeps it (the app
// group's defaults, which the tray's menu reads too).
struct FirstStartInALanguage : GuidedSetupWalk, ::testing::WithParamInterface<PersonsLanguage> {
    std::optional<ScopedEnvironmentVariable> systemLocale;
    std::optional<ScopedEnvironmentVariable> systemPriority;
    std::optional<TessellariumLanguageStore> language;
    Table english;
    Table own;
    // The English table's texts by the key that words them.
    std::map<std::string, std::string> keyOfEnglish;

    void prepareShell() override
    {
        GuidedSetupWalk::prepareShell();
        const auto& person = GetParam();
        if (person.systemLocale) {
            systemLocale.emplace("LC_ALL", person.systemLocale);
            systemPriority.emplace("LANGUAGE", "");
        }
        language.emplace(TessellariumLanguageStore::appGroupSuiteOpener(), *shell.notifications);
        language->select(person.systemLocale ? TessellariumLanguage(TessellariumLanguage::systemDefault)
                                             : person.language);
        shell.language = &*language;
        english = languageTable(TessellariumLanguage::english);
        own = languageTable(person.language);
        for (const auto& [key, text] : english)
            keyOfEnglish.emplace(text, key);
    }

    TessellariumLanguage shown() const { return GetParam().language; }

    // What a control the English window names `english` is called in the person's language.
    QString say(const std::string& english) const
    {
        if (auto found = keyOfEnglish.find(english); found != keyOfEnglish.end())
            return QString::fromStdString(localizedString(found->second, english, shown()));
        return QString::fromStdString(TessellariumConsumerMainCopy::translate(english, shown()));
    }
    // The English table's text of a key; the key itself where the table has none.
    std::string englishOf(const char* key) const
    {
        const auto found = english.find(key);
        return found != english.end() ? found->second : std::string(key);
    }
    QString sayKeyed(const char* key) const
    {
        return QString::fromStdString(localizedString(key, englishOf(key), shown()));
    }

    // Every English text the window shows that the person's table words otherwise, and every text cut
    // short where the window means it to be whole (the status island's sentence alone is shortened to its
    // lines by design, whole in its name and help; a title broken into its two lines is whole).
    std::set<std::string> notInTheLanguageOrCut(QWidget* root) const
    {
        std::set<std::string> found;
        const auto otherwise = textsWordedOtherwise(english, own);
        forEachShownLine(root, [&](const std::string& where, const QString& line) {
            if (otherwise.contains(line.toStdString()))
                found.insert(where + " is English: " + line.toStdString());
        });
        for (auto* label : root->findChildren<TessellariumFittedLabel*>())
            if (label->isVisibleTo(root) && label->objectName() != "statusDetail" &&
                QString(label->text()).replace('\n', ' ') != label->wholeText())
                found.insert("cut: " + label->wholeText().toStdString() + " shows as " +
                             label->text().toStdString());
        for (auto* button : root->findChildren<QPushButton*>("guidedSetupButton"))
            if (button->isVisibleTo(root) && button->text() != button->accessibleName())
                found.insert("cut button: " + button->accessibleName().toStdString());
        return found;
    }

    // The window drawn, laid out again for what the drawing asked, and drawn again, as a screen does;
    // then what it shows.
    void looksAt(QWidget* window, const char* step)
    {
        for (int pass = 0; pass < 3; ++pass) {
            QApplication::sendPostedEvents();
            (void)window->grab();
            QApplication::sendPostedEvents();
            drainEventLoop();
        }
        for (const auto& fault : notInTheLanguageOrCut(window))
            ADD_FAILURE() << step << ": " << fault;
    }

    // One round of Tab from where the keyboard is: every visible control a person can use is reached, and
    // each one reached has a name a screen reader says.
    static void tabReachesEveryControlByName(QWidget* window, const char* where)
    {
        std::set<QWidget*> reached;
        QWidget* at = QApplication::focusWidget();
        for (int presses = 0; presses < 200 && at && !reached.contains(at); ++presses) {
            reached.insert(at);
            if (at->accessibleName().trimmed().isEmpty())
                ADD_FAILURE() << where << ": Tab reaches a " << at->metaObject()->className() << " ("
                              << at->objectName().toStdString() << ") without a name";
            QTest::keyClick(at, Qt::Key_Tab);
            drainEventLoop();
            at = QApplication::focusWidget();
        }
        for (auto* widget : window->findChildren<QWidget*>()) {
            const bool control = qobject_cast<QAbstractButton*>(widget) || qobject_cast<QLineEdit*>(widget) ||
                                 qobject_cast<QComboBox*>(widget);
            if (control && widget->isVisible() && widget->isEnabled() &&
                (widget->focusPolicy() & Qt::TabFocus) && !reached.contains(widget))
                ADD_FAILURE() << where << ": Tab never reaches " << widget->accessibleName().toStdString()
                              << " (" << widget->objectName().toStdString() << ")";
        }
    }

    // Tab until the keyboard is at the visible control of that name, as a person does; false when a whole
    // round of the window's controls does not reach it.
    static bool tabTo(QWidget* window, const QString& name)
    {
        for (int presses = 0; presses < 120; ++presses) {
            QWidget* at = QApplication::focusWidget();
            if (at && at->accessibleName() == name && at->isVisible())
                return true;
            QTest::keyClick(at ? at : window, Qt::Key_Tab);
            drainEventLoop();
        }
        return false;
    }
};

} // namespace

// Guided setup to the first backup in the person's language: every step's texts are that language's
// where its table words them, none cut; a first small change waits with its sentence, count, sizes and
// time in that language's forms (the island's line too), the protected size in its decimal style. Then,
// by keyboard alone, the versions and the setup panel are opened and another language is chosen on the
// panel's picker while the tray's menu is open: the window and the versions in it say everything in the
// new language at once, the tray's help too, and the menu opened again is in it.
TEST_P(FirstStartInALanguage,
       GuidedSetupToTheFirstBackupReadsInItAndAnotherLanguageChosenByKeyboardTakesOverAtOnce)
{
    if (const char* ratio = std::getenv("TESS_EXPECTED_DEVICE_PIXEL_RATIO"))
        ASSERT_EQ(qApp->devicePixelRatio(), std::atof(ratio));
    // The status item and its subscriptions, as the launch makes them.
    controller->installStatusItem();
    controller->subscribeTrayStatusUpdates();
    controller->presentMainWindow();
    drainEventLoop();
    QWidget* window = controller->controlWindow();
    ASSERT_TRUE(window);
    auto* view = first<TessellariumControlWindowView>(window);
    ASSERT_TRUE(view);
    auto chooser = std::make_shared<ScriptedItemChooser>();
    view->setItemChooser(chooser);
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] { return shell.recoveryLab->liveState.get().didFinishActiveSeedLookup; }));
    view->refresh();
    ASSERT_EQ(TessellariumLanguage::resolved(language->selection().get(),
                                             TessellariumLocaleEnvironment::system().preferredLanguages),
              shown());

    looksAt(window, "start");
    click(view, say("Use current account"), "guidedSetupButton");
    ASSERT_FALSE(HasFatalFailure());
    looksAt(window, "this computer");
    click(view, say("Prepare computer"), "guidedSetupButton");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(
        driveEventLoopUntilWithin([&] { return guidedSetupButton(view, say("Continue")) != nullptr; }));
    looksAt(window, "this computer prepared");
    click(view, say("Continue"), "guidedSetupButton");
    ASSERT_FALSE(HasFatalFailure());
    looksAt(window, "protect");
    chooser->answers = {{source}};
    click(view, say("Custom Folders"));
    ASSERT_FALSE(HasFatalFailure());
    looksAt(window, "protect, a folder chosen");
    click(view, say("Continue"), "guidedSetupButton");
    ASSERT_FALSE(HasFatalFailure());
    looksAt(window, "protection");
    click(view, say("Continue"), "guidedSetupButton");
    ASSERT_FALSE(HasFatalFailure());
    looksAt(window, "recovery");
    click(view, say("Finish"), "guidedSetupButton");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return shell.guidedSetup->isComplete.get(); }));
    drainEventLoop();
    view->refresh();
    looksAt(window, "complete");

    // The first backup: its small change waits for the upload threshold.
    click(view, say("Show controls"));
    ASSERT_FALSE(HasFatalFailure());
    click(view, say("Actions"));
    ASSERT_FALSE(HasFatalFailure());
    engine->runScheduling().setSuspendedForTests(false);
    view->refresh();
    const auto runEnds = [&] {
        return driveEventLoopUntilWithin(
            [&] {
                const auto& state = engine->liveState().get();
                return state.lastScanFinishedAt && !state.isRunningBackup &&
                       operationGate->state().activeKind == TessellariumOperationKind::idle &&
                       !state.isInQueuedPayloadBuildStep && !state.isPublishingPendingSnapshot &&
                       !state.isFinalizingSnapshot;
            },
            120s);
    };
    click(view, say("Scan now"));
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(runEnds());
    drainEventLoop();
    view->refresh();
    ASSERT_EQ(engine->liveState().get().manifestCount, 0) << "the small change must wait";
    looksAt(window, "the first change waits");
    {
        const auto& live = engine->liveState().get();
        const auto firstDropped = engine->runScheduling().firstDroppedSmallChangeObservedAt();
        ASSERT_TRUE(firstDropped);
        const auto threshold = evaluateBackupEngineUploadGate(
                                   live.currentScanDetectedPayloadBytesUsed, firstDropped,
                                   service->liveState.get().minimumRequiredUploadShardCount, tess::now())
                                   .thresholdBytes;
        const auto fill = [&](const char* key, const std::vector<std::string>& arguments) {
            return fillFormat(localizedString(key, englishOf(key), shown()), arguments);
        };
        const std::string bytes =
            RestoreBrowserConsumerCopy::formattedByteCount(live.currentScanDetectedPayloadBytesUsed, shown());
        const std::string limit = RestoreBrowserConsumerCopy::formattedByteCount(threshold, shown());
        const std::string files = fill("consumer.upload-wait.files.other",
                                       {std::to_string(live.currentScanDetectedPayloadFileCount)});
        auto* wait = window->findChild<QLabel*>("uploadWait");
        ASSERT_TRUE(wait);
        EXPECT_EQ(wait->text().toStdString(),
                  fill("consumer.upload-wait.waiting.format", {files, bytes, limit}) + " " +
                      fill("consumer.upload-wait.first-scan-after.format",
                           {formatDateTime(*firstDropped + 24h, shown()), limit}));
        auto* detail = window->findChild<QLabel*>("statusDetail");
        ASSERT_TRUE(detail);
        EXPECT_TRUE(detail->accessibleName().endsWith(
            QString::fromStdString(fill("consumer.upload-wait.short.format", {bytes, limit}))))
            << detail->accessibleName().toStdString();
    }

    // A day later the change goes up with the next scan.
    time->clock().advance(std::chrono::hours(25));
    BackupEngineControllerTestAccess::changeLiveState(
        *engine, [](BackupEngineLiveState& state) { state.lastScanFinishedAt.reset(); });
    view->refresh();
    click(view, say("Scan now"));
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(runEnds());
    ASSERT_TRUE(
        driveEventLoopUntilWithin([&] { return !service->liveStateRefresher().isRefreshingLiveState(); }));
    service->updateLiveState(
        [](RenterdLiveState& s) { s.isProcessRunning = s.isApiResponsive = s.isConsensusSynced = true; });
    view->refresh();
    ASSERT_EQ(engine->liveState().get().manifestCount, 1);
    looksAt(window, "backed up");
    // The protected size in the language's decimal style (Brazilian Portuguese writes "50,0 KB").
    auto* protectedSize = named<QPushButton>(view, say("Protected"));
    ASSERT_TRUE(protectedSize);
    EXPECT_EQ(protectedSize->accessibleDescription().toStdString(),
              TessellariumConsumerMainCopy::localizeNumberText("50.0", shown()) + " KB");
    // Each figure's accessibility hint is its help, in the language.
    for (const auto& [name, help] :
         {std::pair{"Last", "When the latest backup finished."},
          std::pair{"Next", "When Tessellarium will next check for changes."},
          std::pair{"Protected", "Logical size protected by Backup and Zira."},
          std::pair{"Cost / mo", "Show current storage costs and TP Credits equivalents."}}) {
        QPushButton* chip = nullptr;
        for (auto* candidate : view->findChildren<QPushButton*>())
            if (candidate->accessibleName() == say(name) && candidate->isVisible() &&
                candidate->objectName().isEmpty())
                chip = candidate;
        ASSERT_TRUE(chip) << name;
        auto* read = QAccessible::queryAccessibleInterface(chip);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->text(QAccessible::Help), say(help)) << name;
    }

    // By keyboard alone: the versions, then the setup panel, and there another language.
    window->activateWindow();
    drainEventLoop();
    ASSERT_TRUE(tabTo(window, say("Restore"))) << "Tab never reaches the Restore section";
    EXPECT_FALSE(QApplication::focusWidget()->toolTip().isEmpty()) << "the Restore section has no help";
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    drainEventLoop();
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] { return !window->findChildren<QPushButton*>("sourceCard").isEmpty(); }, 60s));
    tabReachesEveryControlByName(window, "the versions");
    ASSERT_TRUE(tabTo(window, say("Actions")));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    drainEventLoop();
    ASSERT_TRUE(tabTo(window, sayKeyed("consumer.setup.action.open"))) << "Tab never reaches the Setup row";
    EXPECT_FALSE(QApplication::focusWidget()->toolTip().isEmpty()) << "the Setup row has no help";
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    drainEventLoop();
    view->refresh();
    auto* panel = named<QFrame>(view, sayKeyed("consumer.recovery.panel.name"));
    ASSERT_TRUE(panel) << "Return on the Setup row opens the panel";
    looksAt(window, "setup panel");
    tabReachesEveryControlByName(window, "the setup panel");
    // A screen reader names the panel and each of its named cards in the person's language.
    std::set<std::string> said;
    for (const auto& [key, text] : own)
        said.insert(text);
    for (auto* card : panel->findChildren<QFrame*>("setupPanelCard"))
        if (card->isVisibleTo(window) && !card->accessibleName().isEmpty())
            EXPECT_TRUE(said.contains(card->accessibleName().toStdString()))
                << "a card named " << card->accessibleName().toStdString();
    ASSERT_TRUE(tabTo(window, say("Language"))) << "Tab never reaches the language picker";
    auto* picker = qobject_cast<QComboBox*>(QApplication::focusWidget());
    ASSERT_TRUE(picker);
    EXPECT_FALSE(picker->toolTip().isEmpty());
    const auto before = language->selection().get();
    // The open tray menu, in the language as it is now.
    controller->handleStatusItemClick(true);
    drainEventLoop();
    const auto menuTitles = [] {
        std::vector<std::string> titles;
        for (auto* widget : QApplication::topLevelWidgets())
            if (auto* menu = qobject_cast<QMenu*>(widget); menu && menu->isVisible())
                for (auto* action : menu->actions())
                    if (!action->isSeparator())
                        titles.push_back(action->text().toStdString());
        return titles;
    };
    const auto inTheLanguage = [](TessellariumLanguage language) {
        std::vector<std::string> titles;
        for (const char* title :
             {"Open Tessellarium", "Check for Updates", "Send Feedback", "Quit Tessellarium"})
            titles.push_back(localizedString(title, title, language));
        return titles;
    };
    EXPECT_EQ(menuTitles(), inTheLanguage(shown()));
    // Up to the language above (from System Default, down to English).
    QTest::keyClick(picker, picker->currentIndex() == 0 ? Qt::Key_Down : Qt::Key_Up);
    drainEventLoop();
    const TessellariumLanguage chosen = language->selection().get();
    ASSERT_NE(chosen, before) << "the keyboard chose no other language";
    ASSERT_NE(chosen, TessellariumLanguage::systemDefault);
    drainEventLoop();
    const auto left = textsWordedOtherwise(own, languageTable(chosen));
    std::set<std::string> stale;
    forEachShownLine(window, [&](const std::string& where, const QString& line) {
        if (left.contains(line.toStdString()))
            stale.insert(where + ": " + line.toStdString());
    });
    for (const auto& text : stale)
        ADD_FAILURE() << "still in the language left: " << text;
    EXPECT_FALSE(window->findChildren<QPushButton*>("sourceCard").isEmpty()) << "the versions stay open";
    ASSERT_TRUE(controller->lastTrayTooltip());
    for (const auto& line : QString::fromStdString(*controller->lastTrayTooltip()).split('\n'))
        EXPECT_FALSE(left.contains(line.toStdString())) << "the tray's help is still " << line.toStdString();
    // The menu is made as it opens: opened again, it is in the new language.
    for (auto* widget : QApplication::topLevelWidgets())
        if (auto* menu = qobject_cast<QMenu*>(widget))
            menu->close();
    drainEventLoop();
    controller->handleStatusItemClick(true);
    drainEventLoop();
    EXPECT_EQ(menuTitles(), inTheLanguage(chosen));
    for (auto* widget : QApplication::topLevelWidgets())
        if (auto* menu = qobject_cast<QMenu*>(widget))
            menu->close();
    drainEventLoop();
}

INSTANTIATE_TEST_SUITE_P(
    ShippedLanguages, FirstStartInALanguage,
    ::testing::Values(PersonsLanguage{TessellariumLanguage::spanish},
                      PersonsLanguage{TessellariumLanguage::japanese},
                      PersonsLanguage{TessellariumLanguage::simplifiedChinese},
                      PersonsLanguage{TessellariumLanguage::brazilianPortuguese},
                      PersonsLanguage{TessellariumLanguage::spanish, "es_MX.UTF-8"},
                      PersonsLanguage{TessellariumLanguage::japanese, "ja_JP.UTF-8"},
                      PersonsLanguage{TessellariumLanguage::simplifiedChinese, "zh_CN.UTF-8"},
                      PersonsLanguage{TessellariumLanguage::brazilianPortuguese, "pt_BR.UTF-8"}),
    [](const ::testing::TestParamInfo<PersonsLanguage>& info) {
        std::string name(info.param.language.rawValue());
        std::replace(name.begin(), name.end(), '-', '_');
        return name + (info.param.systemLocale ? "_FromTheSystem" : "_Chosen");
    });
