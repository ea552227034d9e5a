// The lower island's guidance as a person meets it: the section buttons and the toggle speak for the
// open issues, "Manage account" reports in one sentence, and "Reset choices" of guided setup resets the
// choices through their owners. The program's controller and window over the shell's services,
// offscreen, driven by accessible names.
#include "tests/app/AppShellEngine.h"
#include "tests/app/AppShellFixture.h"
#include "tests/app/WindowStateAtFirstStart.h"
#include "tests/app/WindowWidgets.h"

#include "app/TessellariumAppController.h"
#include "app/presentation/TessellariumConsumerGuidancePresentation.h"
#include "app/setup/TessellariumGuidedSetupStore.h"
#include "app/widgets/TessellariumVisualKit.h"
#include "app/windows/TessellariumControlWindowView.h"
#include "engine/controller/BackupEngineController.h"
#include "engine/retention/BackupEngineRetentionPolicy.h"
#include "renterd/account/TessellariumAccountService.h"
#include "renterd/internet/TessellariumInternetUsageService.h"
#include "tests/support/BackupEngineControllerTestAccess.h"

#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using namespace tess;
using namespace tess::test;

namespace {

using Issue = TessellariumConsumerGuidanceIssue;
using Role = TessellariumTrayStatusPresentation::ColorRole;
using Section = TessellariumConsumerExpansion;

Issue issue(Section section, Issue::TargetAction action, Role role, std::string help)
{
    Issue i;
    i.section = section;
    i.action = action;
    i.colorRole = role;
    i.helpText = std::move(help);
    return i;
}

TEST(TessellariumConsumerGuidancePresentation, AnEmptyGuidanceNamesNothing)
{
    const TessellariumConsumerGuidancePresentation guidance;
    EXPECT_FALSE(guidance.primaryIssue());
    EXPECT_EQ(guidance.summaryHelpText(), "Show Protected, Restore, and Actions.");
    for (auto section : {Section::none, Section::sources, Section::actions, Section::restore}) {
        EXPECT_FALSE(guidance.colorRole(section));
        EXPECT_FALSE(guidance.helpText(section));
    }
    EXPECT_FALSE(guidance.colorRole(Issue::TargetAction::scanNow));
    EXPECT_FALSE(guidance.helpText(Issue::TargetAction::scanNow));
}

TEST(TessellariumConsumerGuidancePresentation, TheRedIssueLeadsAndASectionTakesItsStrongestColour)
{
    const TessellariumConsumerGuidancePresentation guidance{
        {issue(Section::sources, Issue::TargetAction::chooseSources, Role::yellow, "Choose."),
         issue(Section::actions, Issue::TargetAction::manageAccount, Role::red, "Add credits."),
         issue(Section::sources, Issue::TargetAction::scanNow, Role::partialGreen, "Scan.")}};
    ASSERT_TRUE(guidance.primaryIssue());
    EXPECT_EQ(guidance.primaryIssue()->helpText, "Add credits.");
    // The first and third share a section: neither is red, so the first one's colour.
    EXPECT_EQ(guidance.colorRole(Section::sources), Role::yellow);
    EXPECT_EQ(guidance.colorRole(Section::actions), Role::red);
    EXPECT_FALSE(guidance.colorRole(Section::restore));
    EXPECT_EQ(guidance.summaryHelpText(), "Open the highlighted controls to resolve 3 items.");
    EXPECT_EQ(guidance.helpText(Section::sources), "Resolve 2 highlighted items in Sources.");
    EXPECT_EQ(guidance.helpText(Section::actions), "Add credits.");
    EXPECT_EQ(guidance.helpText(Issue::TargetAction::scanNow), "Scan.");
    EXPECT_EQ(guidance.colorRole(Issue::TargetAction::manageAccount), Role::red);

    // All three in one section: red wins over the first.
    auto together = guidance;
    for (auto& each : together.issues)
        each.section = Section::actions;
    EXPECT_EQ(together.colorRole(Section::actions), Role::red);
    EXPECT_EQ(together.helpText(Section::actions), "Resolve 3 highlighted items in Actions.");

    // One issue: the summary is its own sentence.
    const TessellariumConsumerGuidancePresentation one{{guidance.issues.front()}};
    EXPECT_EQ(one.summaryHelpText(), "Choose.");
    EXPECT_EQ(one.primaryIssue()->helpText, "Choose.");
}

QPushButton* sectionButton(QWidget* view, const QString& name)
{
    for (auto* button : view->findChildren<QPushButton*>())
        if (button->objectName() == "sectionButton" && button->accessibleName() == name)
            return button;
    return nullptr;
}

QMessageBox* dialogTitled(QWidget* view, const QString& title)
{
    for (auto* box : view->findChildren<QMessageBox*>())
        if (box->text() == title && box->isVisible())
            return box;
    return nullptr;
}

void press(QMessageBox* box, const QString& name)
{
    ASSERT_TRUE(box);
    QPushButton* found = nullptr;
    for (auto* button : box->findChildren<QPushButton*>())
        if (button->accessibleName() == name)
            found = button;
    ASSERT_TRUE(found) << name.toStdString();
    QTest::mouseClick(found, Qt::LeftButton);
    drainEventLoop();
}

struct ControlWindowSections : ::testing::Test {
    // The window's state is process-wide: each test starts from a first start's, and leaves it so.
    void SetUp() override
    {
        ::setenv("TESSELLARIUM_RESOURCES", TESS_BUNDLE_RESOURCES_DIR, 0);
        windowStateAtFirstStart();
    }
    void TearDown() override { windowStateAtFirstStart(); }

    TessellariumControlWindowView* open(TessellariumAppController& controller)
    {
        controller.presentMainWindow();
        drainEventLoop();
        auto* view = first<TessellariumControlWindowView>(controller.controlWindow());
        if (view)
            view->refresh();
        return view;
    }
    // The account page did not open: the window says so in its one sentence, and the log keeps the cause
    // as an error of the account.
    static void expectTheAccountPageCouldNotOpen(TessellariumControlWindowView* view,
                                                 const std::vector<LogLine>& log)
    {
        ASSERT_TRUE(driveEventLoopUntilWithin([&] {
            auto* message = named<QLabel>(view, "Recovery message");
            return message && message->text() == "Tessellarium could not open the account page. Try again.";
        }));
        const auto line =
            std::find_if(log.begin(), log.end(), [](const LogLine& l) { return l.source == "Account"; });
        ASSERT_NE(line, log.end());
        EXPECT_EQ(line->kind, "error");
        const std::string prefix = "Could not open Ziz3 Oreve account management: ";
        EXPECT_EQ(line->message.rfind(prefix, 0), 0u) << line->message;
        // The cause is the refusal's sentence, never shown in the window.
        EXPECT_GT(line->message.size(), prefix.size());
    }
    // The window on its actions section, as a person opens it once setup is finished.
    TessellariumControlWindowView* openActions(TessellariumAppController& controller)
    {
        auto* view = open(controller);
        if (!view)
            return nullptr;
        TessellariumConsumerWindowStateStore::shared().showActionsSection(false);
        drainEventLoop();
        view->refresh();
        return view;
    }
};

// Setup is finished but nothing is protected: the Protected button carries the issue's colour, its
// warning sign and its sentence; the others keep their own help, and the toggle says the same sentence.
TEST_F(ControlWindowSections, ASectionWithAnIssueIsMarkedAndSaysWhatToDo)
{
    AppShellHarness shell;
    shell.settings.setValue(plist::Value(true), TessellariumGuidedSetupStore::kCompletedKey);
    shell.makeServices();
    AppShellEngine program(shell);
    auto* view = open(*program.controller);
    ASSERT_TRUE(view);
    auto& store = TessellariumConsumerWindowStateStore::shared();
    store.isLowerIslandExpanded.set(true);
    drainEventLoop();
    view->refresh();

    auto* protectedButton = sectionButton(view, "Protected");
    auto* restore = sectionButton(view, "Restore");
    auto* actions = sectionButton(view, "Actions");
    ASSERT_TRUE(protectedButton && restore && actions);
    EXPECT_TRUE(protectedButton->isVisible());
    EXPECT_EQ(protectedButton->property("attentionRole").toString(), "red");
    EXPECT_EQ(protectedButton->accessibleDescription(), "Action needed");
    EXPECT_TRUE(protectedButton->text().endsWith(QString::fromUtf8("\u26A0")));
    EXPECT_EQ(protectedButton->toolTip(), "Choose at least one item to protect.");
    EXPECT_TRUE(restore->property("attentionRole").toString().isEmpty());
    EXPECT_EQ(restore->accessibleDescription(), "");
    EXPECT_EQ(restore->toolTip(), "Browse and restore protected files.");
    EXPECT_EQ(actions->toolTip(), "Open backup, account, Zira, and settings.");

    auto* toggle = named<QPushButton>(view, "Hide controls");
    ASSERT_TRUE(toggle);
    EXPECT_EQ(toggle->toolTip(), "Choose at least one item to protect.");
    EXPECT_EQ(toggle->property("attentionRole").toString(), "red");
}

// Guided setup in focus at its recovery step: the setup row takes the buttons' place and reads 5 / 5 with
// the step's title, its key symbol in the colour of what the system is doing (first setup is neither
// short of credits nor ready here).
TEST_F(ControlWindowSections, TheSetupRowNamesTheStepWithItsSymbolInTheAccentColour)
{
    AppShellHarness shell;
    shell.makeServices();
    AppShellEngine program(shell);
    shell.guidedSetup->setCurrentStep(TessellariumGuidedSetupStep::recovery);
    auto& store = TessellariumConsumerWindowStateStore::shared();
    store.isLowerIslandExpanded.set(true);
    store.isGuidedSetupFocused.set(true);
    auto* view = open(*program.controller);
    ASSERT_TRUE(view);
    drainEventLoop();
    view->refresh();

    auto* row = named<QPushButton>(view, "Setup step");
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->isVisible());
    EXPECT_FALSE(sectionButton(view, "Actions")->isVisible());
    EXPECT_EQ(row->accessibleDescription(), "SETUP 5 / 5  Recovery");
    auto* symbol = row->findChild<QLabel*>("setupRowSymbol");
    ASSERT_TRUE(symbol);
    EXPECT_EQ(symbol->property("symbolName").toString(), "key.fill");
    EXPECT_FALSE(symbol->text().isEmpty());
    const auto activity = program.controller->makeConsumerActivityPresentation(
        program.controller->makeTrayStatusRenderSnapshot().presentation);
    EXPECT_EQ(symbol->property("accentColor").toString(),
              statusAccentColor(TessellariumFirstSetupPresentation::State::starting, activity.colorRole,
                                isDarkPalette(view))
                  .name());
    store.isGuidedSetupFocused.set(false);
    store.isLowerIslandExpanded.set(false);
}

// The account page cannot open under the owner freeze: the window says so in its own sentence and the
// log keeps the cause.
TEST_F(ControlWindowSections, ManageAccountThatCannotOpenSaysSoInOneSentence)
{
    AppShellHarness shell;
    shell.settings.setValue(plist::Value(true), TessellariumGuidedSetupStore::kCompletedKey);
    RenterdService::Collaborators collaborators;
    collaborators.ownerFreezeIsActive = [] { return true; };
    shell.makeServices(std::move(collaborators));
    AppShellEngine program(shell);
    auto* view = openActions(*program.controller);
    ASSERT_TRUE(view);
    auto& store = TessellariumConsumerWindowStateStore::shared();

    auto* cost = named<TessellariumMetricChip>(view, "Cost / mo");
    ASSERT_TRUE(cost);
    QTest::mouseClick(cost, Qt::LeftButton);
    drainEventLoop();
    EXPECT_TRUE(store.isCostDetailsPresented.get());
    auto* details = named<QFrame>(view, "Storage overview");
    ASSERT_TRUE(details);
    click(details, "Manage account");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(store.isCostDetailsPresented.get());
    expectTheAccountPageCouldNotOpen(view, shell.log);
}

// The cost details are a transient popover: Escape closes them, and so does a click anywhere else in the
// window, which still reaches what it was aimed at; a click inside them leaves them open.
TEST_F(ControlWindowSections, TheCostDetailsCloseWithEscapeOrAClickElsewhere)
{
    AppShellHarness shell;
    shell.settings.setValue(plist::Value(true), TessellariumGuidedSetupStore::kCompletedKey);
    shell.makeServices();
    AppShellEngine program(shell);
    auto* view = openActions(*program.controller);
    ASSERT_TRUE(view);
    auto& store = TessellariumConsumerWindowStateStore::shared();
    auto* cost = named<TessellariumMetricChip>(view, "Cost / mo");
    ASSERT_TRUE(cost);
    const auto openDetails = [&] {
        QTest::mouseClick(cost, Qt::LeftButton);
        drainEventLoop();
        auto* details = named<QFrame>(view, "Storage overview");
        EXPECT_TRUE(details && details->isVisible());
        return details;
    };

    auto* details = openDetails();
    ASSERT_TRUE(details);
    QTest::mouseClick(named<QLabel>(details, "Protection"), Qt::LeftButton);
    drainEventLoop();
    EXPECT_TRUE(store.isCostDetailsPresented.get()) << "a click inside keeps them open";
    QTest::keyClick(details, Qt::Key_Escape);
    drainEventLoop();
    EXPECT_FALSE(store.isCostDetailsPresented.get());
    EXPECT_FALSE(details->isVisible());

    // The Last chip lies above the popover: pressed, it closes them and still gets its click.
    details = openDetails();
    auto* last = named<TessellariumMetricChip>(view, "Last");
    ASSERT_TRUE(last);
    QSignalSpy lastClicks(last, &QPushButton::clicked);
    QTest::mouseClick(last, Qt::LeftButton);
    drainEventLoop();
    EXPECT_FALSE(store.isCostDetailsPresented.get());
    EXPECT_FALSE(details->isVisible());
    EXPECT_EQ(lastClicks.count(), 1) << "the click reached what it was aimed at";

    // Closed, the chip opens them again, and its own click closes them.
    openDetails();
    QTest::mouseClick(cost, Qt::LeftButton);
    drainEventLoop();
    EXPECT_FALSE(store.isCostDetailsPresented.get());
}

// The actions' Account row opens the account page where the account website is known: the website
// setting's https address, else the account service's, else the maker's own site, so that a computer
// with nothing configured still has the row the funding guidance names. A website setting that is no
// https address greys the row, which then says what it is for.
TEST_F(ControlWindowSections, TheAccountRowIsUsableOnlyWhereTheAccountWebsiteIsKnown)
{
    AppShellHarness shell;
    shell.settings.setValue(plist::Value(true), TessellariumGuidedSetupStore::kCompletedKey);
    shell.makeServices();
    AppShellEngine program(shell);
    auto* view = openActions(*program.controller);
    ASSERT_TRUE(view);
    struct Case {
        std::optional<std::string> service;
        std::optional<std::string> website;
        bool usable;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, true},
        {"http://127.0.0.1:9/", std::nullopt, true},
        {"not an address", std::nullopt, true},
        {"https://account.example.test", std::nullopt, true},
        {"https://account.example.test/", std::nullopt, true},
        {std::nullopt, "https://account.example.test/", true},
        {"https://account.example.test", "http://account.example.test", false},
        {std::nullopt, "not an address", false},
        {std::nullopt, "https://user:secret@account.example.test", false},
    };
    const auto set = [&](const std::optional<std::string>& value, const char* key) {
        if (value)
            shell.settings.setValue(plist::Value(*value), key);
        else
            shell.settings.removeValue(key);
    };
    for (const auto& [service, website, usable] : cases) {
        SCOPED_TRACE(service.value_or("(no service)") + ", " + website.value_or("(no website)"));
        set(service, TessellariumAccountService::kBaseAddressSettingsKey);
        set(website, TessellariumControlWindowView::kAccountWebsiteSettingsKey);
        view->refresh();
        auto* account = named<QPushButton>(view, "Account");
        ASSERT_TRUE(account);
        EXPECT_EQ(account->isEnabled(), usable);
        EXPECT_EQ(account->toolTip(), "Review account status, see TP Credits, or add Credits.");
        EXPECT_EQ(account->text(), "ACCOUNT");
    }
}

// A protected folder and a wallet without credits: the Account row carries the issue's colour and
// sentence. Pressed under the owner freeze, the page cannot open: the window says so in one sentence and
// the log keeps the cause.
TEST_F(ControlWindowSections, TheAccountRowNamesTheMissingCreditsAndReportsAPageThatCannotOpen)
{
    AppShellHarness shell;
    shell.settings.setValue(plist::Value(true), TessellariumGuidedSetupStore::kCompletedKey);
    shell.settings.setValue(plist::Value("https://account.example.test"),
                            TessellariumAccountService::kBaseAddressSettingsKey);
    RenterdService::Collaborators collaborators;
    collaborators.ownerFreezeIsActive = [] { return true; };
    shell.makeServices(std::move(collaborators));
    AppShellEngine program(shell);
    const auto folder = shell.home.path() / "Documents";
    std::filesystem::create_directories(folder);
    program.engine->addSourceFoldersInEditor({folder});
    auto* view = openActions(*program.controller);
    ASSERT_TRUE(view);

    auto* account = named<QPushButton>(view, "Account");
    ASSERT_TRUE(account);
    EXPECT_TRUE(account->isEnabled());
    EXPECT_TRUE(account->property("attention").toBool());
    EXPECT_EQ(account->accessibleDescription(), "Action needed");
    EXPECT_EQ(account->toolTip(), "Open Account to finish adding TP Credits to this computer.");

    QTest::mouseClick(account, Qt::LeftButton);
    expectTheAccountPageCouldNotOpen(view, shell.log);
}

// A recovery handed off to the background goes on: confirming a new account, asked before it was
// handed off, continues the recovery in its panel and creates nothing.
TEST_F(ControlWindowSections, ConfirmingANewAccountWhileARecoveryGoesOnContinuesTheRecoveryInstead)
{
    AppShellHarness shell;
    shell.makeServices();
    auto& controller = shell.makeController();
    auto* view = open(controller);
    ASSERT_TRUE(view);
    auto& store = TessellariumConsumerWindowStateStore::shared();
    store.isNewSetupConfirmationPresented.set(true);
    drainEventLoop();
    view->refresh();
    auto* box = dialogTitled(view, "Create a new Tessellarium account?");
    ASSERT_TRUE(box);
    shell.guidedSetup->recordSeedRecoveryHandoff();
    press(box, "Create new account");
    ASSERT_FALSE(HasFatalFailure());
    view->refresh();
    EXPECT_EQ(store.newAccountCreationPhase.get(), TessellariumNewAccountCreationPhase::idle);
    EXPECT_TRUE(store.isSeedRecoveryPanelPresented.get());
    EXPECT_TRUE(shell.guidedSetup->isSeedRecoverySubmitted.get());
    auto* message = named<QLabel>(view, "Recovery message");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->text(), "Recovery is continuing automatically. You can leave Tessellarium open.");
}

// A clean start is offered only after a failed recovery: its question, left open after the offer went,
// starts nothing when confirmed.
TEST_F(ControlWindowSections, StartingCleanWhenNoCleanStartIsOfferedDoesNothing)
{
    AppShellHarness shell;
    shell.makeServices();
    auto& controller = shell.makeController();
    auto* view = open(controller);
    ASSERT_TRUE(view);
    ASSERT_FALSE(shell.guidedSetup->canStartCleanAfterSeedRecoveryFailure.get());
    auto& store = TessellariumConsumerWindowStateStore::shared();
    store.isSeedRecoveryPanelPresented.set(false);
    store.isSeedRecoveryCleanStartConfirmationPresented.set(true);
    drainEventLoop();
    view->refresh();
    press(dialogTitled(view, "Start clean with this Tessellarium seed?"), "Start clean with this seed");
    ASSERT_FALSE(HasFatalFailure());
    view->refresh();
    EXPECT_FALSE(store.isSeedRecoveryCleanStartConfirmationPresented.get());
    EXPECT_FALSE(store.isSeedRecoveryPanelPresented.get());
    // No task was started, so no notice of one.
    EXPECT_FALSE(named<QLabel>(view, "Recovery message"));
}

struct ResetChoicesWalk : ControlWindowSections {
    // Choices a reset returns to their defaults, made before the window opens: a protected Documents
    // folder of the person's home, and the custom internet policy.
    static void protectDocumentsOverCustomInternet(AppShellHarness& shell, BackupEngineController& engine)
    {
        const auto folder = shell.home.path() / "Documents";
        std::filesystem::create_directories(folder);
        engine.addSourceFoldersInEditor({folder});
        engine.saveSourceFoldersFromEditor();
        shell.internet->setPolicy(TessellariumInternetUsagePolicy::custom);
    }

    // Guided setup with the current account, at choosing what to protect: the step card offers
    // "Reset choices", which asks first.
    void reachResetChoices(AppShellHarness& shell, TessellariumControlWindowView* view)
    {
        shell.guidedSetup->chooseStart(TessellariumGuidedSetupStore::StartChoice::reuseCurrent);
        shell.guidedSetup->setCurrentStep(TessellariumGuidedSetupStep::protect);
        drainEventLoop();
        view->refresh();
        click(view, "Reset choices", "guidedSetupButton");
    }
};

TEST_F(ResetChoicesWalk, ConfirmedResetReturnsEveryChoiceToItsDefaultAndSaysSo)
{
    AppShellHarness shell;
    shell.makeServices();
    AppShellEngine program(shell);
    auto& engine = program.engine;
    shell.internet->setCustomSpeeds(5, 7);
    protectDocumentsOverCustomInternet(shell, *engine);
    shell.retention->select(presetPolicy(BackupEngineRetentionPolicyPreset::year));
    ASSERT_EQ(shell.retention->selectedPreset(), BackupEngineRetentionPolicyPreset::year);
    auto* view = open(*program.controller);
    ASSERT_TRUE(view);
    reachResetChoices(shell, view);
    ASSERT_FALSE(HasFatalFailure());
    auto* box = dialogTitled(view, "Reset setup choices?");
    ASSERT_TRUE(box);
    press(box, "Reset choices");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] { return shell.guidedSetup->currentStep.get() == TessellariumGuidedSetupStep::start; }));
    drainEventLoop();
    view->refresh();
    EXPECT_TRUE(engine->sourceFolders().get().empty());
    EXPECT_EQ(shell.internet->state.get().policy, TessellariumInternetUsagePolicy::automatic);
    EXPECT_EQ(shell.internet->state.get().customUploadMegabitsPerSecond, 20);
    EXPECT_EQ(shell.internet->state.get().customDownloadMegabitsPerSecond, 50);
    EXPECT_EQ(shell.retention->selectedPreset(), BackupEngineRetentionPolicyPreset::mirror);
    EXPECT_EQ(shell.guidedSetup->startChoice.get(), TessellariumGuidedSetupStore::StartChoice::reuseCurrent);
    auto* message = named<QLabel>(view, "Recovery message");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->text(),
              "Setup choices reset. Your current seed, account, credits, and protected data were kept.");
}

TEST_F(ResetChoicesWalk, ARefusedResetChangesNoChoiceAndLogsTheEnginesSentence)
{
    AppShellHarness shell;
    shell.makeServices();
    AppShellEngine program(shell);
    auto& engine = program.engine;
    protectDocumentsOverCustomInternet(shell, *engine);
    auto* view = open(*program.controller);
    ASSERT_TRUE(view);
    reachResetChoices(shell, view);
    ASSERT_FALSE(HasFatalFailure());
    // Work begins while the question is open: the engine refuses the reset.
    BackupEngineControllerTestAccess::changeLiveState(
        *engine, [](BackupEngineLiveState& s) { s.isSavingConfiguration = true; });
    press(dialogTitled(view, "Reset setup choices?"), "Reset choices");
    ASSERT_FALSE(HasFatalFailure());
    drainEventLoop();
    view->refresh();
    EXPECT_EQ(engine->sourceFolders().get().size(), 1u);
    EXPECT_EQ(shell.internet->state.get().policy, TessellariumInternetUsagePolicy::custom);
    EXPECT_EQ(shell.guidedSetup->currentStep.get(), TessellariumGuidedSetupStep::protect);
    auto* message = named<QLabel>(view, "Recovery message");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->text(), "Tessellarium could not finish resetting the setup choices. Review the current "
                               "choices before trying again.");
    const auto line = std::find_if(shell.log.begin(), shell.log.end(), [](const LogLine& l) {
        return l.source == "Setup" && l.kind == "error";
    });
    ASSERT_NE(line, shell.log.end());
    EXPECT_EQ(line->message, "Setup choice reset failed: Reset setup choices failed. Wait for the current Tessellarium operation to finish "
                             "before resetting setup choices.");
}

} // namespace

// The folder and exclusion dialogs open on the person's home folder, whatever folder the program was
// started from.
TEST(TessellariumFileDialogItemChooser, TheFolderAndExclusionDialogsOpenOnTheHomeFolder)
{
    TemporaryDirectory started;
    const QString before = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(started.path().string())));
    ASSERT_NE(QDir::currentPath(), QDir::homePath());
    QWidget parent;
    TessellariumFileDialogItemChooser chooser(
        &parent, [] { return TessellariumLanguage(TessellariumLanguage::english); });
    for (const bool exclusions : {false, true}) {
        SCOPED_TRACE(exclusions ? "exclusions" : "folders");
        if (exclusions)
            chooser.chooseExclusionItems([](const std::vector<std::filesystem::path>&) {});
        else
            chooser.chooseItems(false, [](const std::vector<std::filesystem::path>&) {});
        auto dialogs = parent.findChildren<QFileDialog*>();
        ASSERT_EQ(dialogs.size(), 1);
        EXPECT_EQ(dialogs.front()->directory().absolutePath().toStdString(),
                  QDir(QDir::homePath()).absolutePath().toStdString());
        delete dialogs.front();
    }
    QDir::setCurrent(before);
}
