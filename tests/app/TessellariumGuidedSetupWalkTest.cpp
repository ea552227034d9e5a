// A first start walked through the real control window, on the offscreen platform, over the local
// daemon the test starts on 127.0.0.1 and a backup engine over it: every step of guided setup through
// its own buttons, found by their accessible names, to complete; then a backup of the chosen folder, after
// which the window and the tray say the folder is protected instead of asking for setup.
#include "tests/app/AppShellEngine.h"
#include "tests/app/AppShellFixture.h"
#include "tests/app/ControlWindowWalkFixture.h"
#include "tests/app/SecondComputerWindow.h"
#include "tests/app/WindowWidgets.h"
#include "tests/engine-e2e/DaemonEngineFixtures.h"
#include "tests/renterd-e2e/ObjectTransferFixture.h"
#include "tests/support/PacedVirtualTime.h"

#include "app/TessellariumAppController.h"
#include "app/setup/TessellariumConsumerSeedRecoveryCoordinator.h"
#include "app/widgets/TessellariumVisualKit.h"
#include "app/windows/TessellariumControlWindowView.h"
#include "core/Bundle.h"
#include "core/TessellariumLanguageStore.h"
#include "core/runtime/Sleep.h"
#include "engine/runs/BackupEngineScanPassFeed.h"
#include "platform/UserDefaults.h"
#include "recovery-lab/TessellariumRecoveryLabSeedRecoveryServices.h"
#include "renterd/configuration/TessellariumRedundancySettingsStore.h"
#include "tests/support/BackupEngineControllerTestAccess.h"
#include "tests/support/FileContents.h"

#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <fstream>
#include <optional>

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
