// The computer-access checklist: its rows for each live state, and its buttons and rechecks over the
// Install Lab on a computer of the test's own, pressed through the real widgets.
#include "app/TessellariumAppController.h"
#include "app/presentation/TessellariumMacAccessChecklistPresentation.h"
#include "app/windows/TessellariumMacAccessChecklistView.h"
#include "platform/TimeSource.h"
#include "tests/app/AppShellFixture.h"
#include "tests/app/InstallLabComputer.h"
#include "tests/app/WindowWidgets.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QUrl>

#include <algorithm>

#include <gtest/gtest.h>

namespace tess::test {
namespace {

// Every check begun has ended: a refresh waiting for a running check is work the loop still holds.
void settleChecks(const TessellariumInstallLabController& lab)
{
    // The loop is drained once before the flag is first read, so work already queued gets its turn
    // even when isRunning is false on entry. There is no time limit: a check that never cleared
    // the flag would keep the test here.
    do
        drainEventLoop();
    while (lab.liveState.get().isRunning);
}

// The checklist's result sentence as shown under its rows; none while the line is hidden.
std::optional<std::string> resultSentence(const QWidget& checklist)
{
    // The line is found by its accessible description because its text is what the tests compare.
    // isVisibleTo asks whether the label would show if the checklist did, so the answer also holds
    // for a view that was never put on screen.
    for (auto* label : checklist.findChildren<QLabel*>())
        if (label->accessibleDescription() == "Computer access result")
            return label->isVisibleTo(&checklist) ? std::optional(label->text().toStdString()) : std::nullopt;
    // A label that is absent is recorded as a failure of its own, since callers could not tell the
    // empty result from a line that is merely hidden.
    ADD_FAILURE() << "the checklist has no result line";
    return std::nullopt;
}

const TessellariumLanguage english(TessellariumLanguage::english);

// The texts come from the bundle's tables, the English one included.
void useBundleResources()
{
    ::setenv("TESSELLARIUM_RESOURCES", TESS_BUNDLE_RESOURCES_DIR, 0);
}

TessellariumInstallLabExtensionState readyExtension()
{
    return {"File Provider", "id", true, true, true, "Enabled"};
}

// The baseline for the presentation tests: all four required items are ready, while
// fullDiskAccessGranted keeps its default. A test changes one field of it to see which row
// answers.
TessellariumInstallLabLiveState everyRequiredItemReady()
{
    TessellariumInstallLabLiveState state;
    state.appInstalled = true;
    state.runningFromCanonicalApp = true;
    state.launchAtLoginEnabled = true;
    state.extensionStates = {readyExtension()};
    state.servicesRegistered = true;
    state.fileProviderDomainCondition = TessellariumWarpFileProviderDomainCondition::ready;
    state.directoryStates = {{"App data", "/d", true, true}};
    return state;
}

// The reference points into the list passed in, so it must not be kept once that list is assigned
// again. An unknown identifier throws, which ends the test instead of comparing some other row.
const TessellariumMacAccessRow& row(const TessellariumMacAccessChecklist& list, const std::string& id)
{
    for (const auto& r : list.rows)
        if (r.identifier == id)
            return r;
    throw std::runtime_error("no row " + id);
}

TEST(TessellariumMacAccessChecklistPresentationTest, TheRowsFollowTheLiveState)
{
    using S = TessellariumInstallLabLiveState;
    // One change to the ready baseline and what a single row must then say. An empty action means
    // the row offers no button, and then no title is compared. The count is the number of required
    // items still complete, out of four.
    struct Case {
        const char* what;
        std::function<void(S&)> change;
        const char* rowId;
        const char* detail;
        std::optional<const char*> action;
        int count;
    };
    // Two kinds of trouble share the finder row. Missing records or a disabled extension lead to
    // "Set up", while unregistered services or a domain that is not ready lead to "Reopen app". An
    // empty directory list must count as unprepared, although no folder in it fails.
    const std::vector<Case> cases = {
        {"no extension records", [](S& s) { s.extensionStates.clear(); }, "finder",
         "Tessellarium can prepare its extensions", "Set up", 3},
        {"services unregistered", [](S& s) { s.servicesRegistered = false; }, "finder",
         "macOS needs an app refresh", "Reopen app", 3},
        {"on-demand file system not ready",
         [](S& s) { s.fileProviderDomainCondition = TessellariumWarpFileProviderDomainCondition::notReady; },
         "finder", "macOS needs an app refresh", "Reopen app", 3},
        {"one extension disabled", [](S& s) { s.extensionStates[0].isEnabled = false; }, "finder",
         "Tessellarium can prepare its extensions", "Set up", 3},
        {"empty directory list",
         [](S& s) { s.directoryStates.clear(); },
         "local-data",
         "Needs preparation",
         {},
         3},
        {"a folder not writable",
         [](S& s) { s.directoryStates[0].isWritable = false; },
         "local-data",
         "Needs preparation",
         {},
         3},
        {"launch at login off", [](S& s) { s.launchAtLoginEnabled = false; }, "login", "Needs approval",
         "Enable", 3},
        {"running another copy", [](S& s) { s.runningFromCanonicalApp = false; }, "installed-app",
         "Move Tessellarium to Applications", "Show app", 3},
        {"full disk access missing", [](S&) {}, "full-disk-access", "Recommended for all folders",
         "Open settings", 4},
        {"full disk access granted",
         [](S& s) { s.fullDiskAccessGranted = true; },
         "full-disk-access",
         "Granted",
         {},
         4},
    };
    for (const auto& c : cases) {
        // A fresh state for each case, so that one case's change never carries over into the next.
        auto state = everyRequiredItemReady();
        c.change(state);
        const auto list = macAccessChecklist(state);
        const auto& r = row(list, c.rowId);
        // The built-in English wording is compared here, so this test needs no resource tables.
        EXPECT_EQ(r.detail.english, c.detail) << c.what;
        EXPECT_EQ(r.action.has_value(), c.action.has_value()) << c.what;
        if (c.action)
            EXPECT_EQ(r.actionTitle.english, *c.action) << c.what;
        // Breaking a required item leaves 3 and an incomplete list. The two read-access cases keep
        // 4 and a complete list whether access is granted or not, which shows that the optional
        // row stays out of the count.
        EXPECT_EQ(list.completedCount, c.count) << c.what;
        EXPECT_EQ(list.isComplete, c.count == 4) << c.what;
    }
}

TEST(TessellariumMacAccessChecklistPresentationTest, TheOrderIconsAndRecheckFollowTheSnapshot)
{
    auto state = everyRequiredItemReady();
    auto list = macAccessChecklist(state);
    std::vector<std::string> order;
    for (const auto& r : list.rows)
        order.push_back(r.identifier);
    // Comparing the whole vector catches a missing, extra or repeated row as well as a wrong
    // order.
    EXPECT_EQ(order, (std::vector<std::string>{"installed-app", "login", "full-disk-access", "finder",
                                               "local-data"}));
    // All four required items with read access missing: 4/4, and the optional row keeps its own icon.
    EXPECT_EQ(row(list, "full-disk-access").icon, TessellariumMacAccessIcon::optionalMissing);
    EXPECT_TRUE(row(list, "full-disk-access").isOptional);
    EXPECT_EQ(row(list, "finder").icon, TessellariumMacAccessIcon::ready);
    EXPECT_TRUE(list.recheckEnabled);

    // Running from the canonical path while it is not reported installed: the detail says running,
    // the icon stays dashed and there is no button.
    state.appInstalled = false;
    // This is the flag settleChecks waits on: a check is under way, not the program. Recheck was
    // enabled in the first snapshot and is expected to be off in this one.
    state.isRunning = true;
    list = macAccessChecklist(state);
    EXPECT_EQ(row(list, "installed-app").detail.english, "Running from Applications");
    EXPECT_EQ(row(list, "installed-app").icon, TessellariumMacAccessIcon::notReady);
    EXPECT_FALSE(row(list, "installed-app").action);
    EXPECT_FALSE(list.recheckEnabled);
}

TEST(TessellariumMacAccessChecklistPresentationTest, TheCountUsesThePresentationLanguagesDigits)
{
    // The variable is set without overwriting, so a resource folder already named in the
    // environment is the one that counts.
    useBundleResources();
    EXPECT_EQ(macAccessRequiredCountText(3, english), "3/4 REQUIRED");
    // substr counts bytes, and "4/4" is three bytes only when the digits are ASCII. Full-width
    // digits would take more bytes each and fail the comparison, while the Japanese words after
    // the count are left out of it.
    EXPECT_EQ(
        macAccessRequiredCountText(4, TessellariumLanguage(TessellariumLanguage::japanese)).substr(0, 3),
        "4/4");
}

// The English table words the checklist for this desktop, under the same keys.
TEST(TessellariumMacAccessChecklistPresentationTest, TheEnglishTableNamesThisComputersThings)
{
    useBundleResources();
    // The entries with no key must be found by their English text alone. In the pairs written out
    // in full, the shown wording differs from the built-in one, so falling back to the built-in
    // text would fail them.
    struct Case {
        TessellariumLocalizableText text;
        const char* shown;
    };
    const Case cases[] = {
        {{"consumer.setup.mac-access.finder.title", "Finder integration"}, "File manager integration"},
        {{"consumer.setup.mac-access.full-disk-access.title", "Full Disk Access"}, "Read access"},
        {{"consumer.setup.mac-access.installed-app.ready", "Running from Applications"},
         "Running from the install folder"},
        {macaccess::readyFullAccessOptional,
         "Required computer setup is ready. Read access remains optional."},
        {{"consumer.setup.step-title.mac-access", "Mac access"}, "Computer access"},
        {{std::nullopt, "My Mac"}, "My computer"},
        {{std::nullopt, "My Mac User"}, "My computer user"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(localize(c.text, english), c.shown) << c.text.english;
    // The shipped Japanese table words the same key for this desktop too, not after the built-in text.
    EXPECT_EQ(localize({"consumer.setup.mac-access.finder.title", "Finder integration"},
                       TessellariumLanguage(TessellariumLanguage::japanese)),
              "ファイルマネージャとの連携");
}

// ---------------------------------------------------------------------------------------------------

struct ChecklistWindow {
    // The order of these members matters. The computer is built from the folder's path, so the
    // folder comes first and is removed last, and what the view's callbacks write to is declared
    // before the view and outlives it.
    TemporaryDirectory folder;
    InstallLabComputer computer{folder.path() / "computer"};
    std::vector<std::string> log;
    std::vector<QUrl> opened;
    int reopens = 0;
    bool stepIsCurrent = true;
    std::unique_ptr<TessellariumInstallLabController> lab;
    std::unique_ptr<TessellariumMacAccessChecklistView> view;

    // The tests set up the computer before calling this, because the controller is built here from
    // its environment and the rows can be read as soon as it returns. The callbacks hold this
    // object's address, so it has to stay where it is while the view lives.
    void open()
    {
        useBundleResources();
        lab = std::make_unique<TessellariumInstallLabController>(computer.environment());
        TessellariumMacAccessChecklistServices services;
        services.installLab = lab.get();
        services.language = [] { return english; };
        // The view gets a function rather than a value, so a test can leave the step and come back
        // to it while the same view is alive.
        services.isAccessStepCurrent = [this] { return stepIsCurrent; };
        // Reopening is only counted and a URL only recorded, so no press in these tests restarts a
        // program or opens a desktop window.
        services.reopenFromInstallFolder = [this] { ++reopens; };
        services.openUrl = [this](const QUrl& url) { opened.push_back(url); };
        services.log = [this](const std::string& source, const std::string& kind,
                              const std::string& message) {
            log.push_back(source + " " + kind + ": " + message);
        };
        view = makeMacAccessChecklistView(std::move(services));
    }
    // The view goes first, while the lab and the recorded fields still exist. The drain then lets
    // work left on the event loop finish before the members it may use are destroyed.
    ~ChecklistWindow()
    {
        view.reset();
        drainEventLoop();
    }

    // Returns null when no button has that name, which tests use to show that a button is gone. It
    // does not look at visibility, and after a change the loop should be drained first so that
    // replaced rows are out of the way.
    QPushButton* button(const QString& name) const
    {
        for (auto* b : view->findChildren<QPushButton*>())
            if (b->accessibleName() == name)
                return b;
        return nullptr;
    }
    void press(const QString& name)
    {
        drainEventLoop(); // the rows rebuilt since the last press
        auto* b = button(name);
        // A fatal assertion in a helper leaves only the helper: the test that called press goes on
        // with its next line, so later failures may stem from a button that was not found here.
        ASSERT_NE(b, nullptr) << name.toStdString();
        QTest::mouseClick(b, Qt::LeftButton);
    }
    // The whole accessible name must match, not a part of it, and the label must count as visible
    // within the view, so text kept in a hidden label does not pass.
    bool shows(const QString& text) const
    {
        for (auto* label : view->findChildren<QLabel*>())
            if (label->accessibleName() == text && label->isVisibleTo(view.get()))
                return true;
        return false;
    }
    // The "(none)" text makes a hidden result line readable in a failed comparison and different
    // from every sentence the tests expect.
    std::string message() const { return resultSentence(*view).value_or("(none)"); }
    // Every check begun has ended.
    void settle() { settleChecks(*lab); }
};

TEST(TessellariumMacAccessChecklistWalkTest, SetUpPreparesTheComputerAndTheRowsTurnReady)
{
    VirtualClock::Install clock;
    ChecklistWindow window;
    window.open();
    EXPECT_TRUE(window.shows("1/4 REQUIRED"));
    EXPECT_TRUE(window.shows("Tessellarium can add file manager actions"));
    window.press("Set up");
    // The click is delivered at once and the loop has not run since, so the progress sentence must
    // already be set by the click itself.
    EXPECT_EQ(window.message(), "Preparing Tessellarium file manager features.");
    // The wait ends on any sentence other than the progress one. A failed preparation therefore
    // shows up as wrong text in the next comparison instead of a wait for a success that never
    // comes.
    driveEventLoopUntil([&] { return window.message() != "Preparing Tessellarium file manager features."; });
    EXPECT_EQ(window.message(), "File manager integration is ready.");
    // The rows can change later than the sentence, so the loop is drained before their labels and
    // buttons are read.
    drainEventLoop();
    // The count goes from 1/4 to 4/4 on one press, so "Set up" prepares the other required items
    // too, not just the row its button stands in.
    EXPECT_TRUE(window.shows("4/4 REQUIRED"));
    EXPECT_TRUE(window.shows("On-demand files and file manager actions ready"));
    EXPECT_TRUE(window.shows("Prepared and writable"));
    EXPECT_EQ(window.button("Set up"), nullptr);
    EXPECT_TRUE(window.log.empty());
}

TEST(TessellariumMacAccessChecklistWalkTest, SetUpWithoutTheOnDemandHelperSaysWhatToInstall)
{
    VirtualClock::Install clock;
    ChecklistWindow window;
    window.computer.helperOnPath = false;
    window.open();
    window.press("Set up");
    driveEventLoopUntil([&] { return window.message() != "Preparing Tessellarium file manager features."; });
    EXPECT_EQ(
        window.message(),
        "Install fuse3 (fusermount3 and /dev/fuse) for on-demand files. This page rechecks automatically.");
    drainEventLoop();
    // The missing helper holds back only the finder item: the other required items are prepared in
    // the same run, and the button stays so that the person can try again after installing.
    EXPECT_TRUE(window.shows("3/4 REQUIRED"));
    EXPECT_TRUE(window.shows("Tessellarium can add file manager actions"));
    EXPECT_NE(window.button("Set up"), nullptr);
    EXPECT_EQ(window.reopens, 0);
}

// fuse3 is installed but its device is closed to this account (a root-only /dev/fuse): the message says
// to open the device, not to install what is there.
TEST(TessellariumMacAccessChecklistWalkTest, SetUpWithTheOnDemandDeviceClosedSaysToOpenIt)
{
    VirtualClock::Install clock;
    ChecklistWindow window;
    std::filesystem::remove(window.computer.device());
    window.open();
    window.press("Set up");
    driveEventLoopUntil([&] { return window.message() != "Preparing Tessellarium file manager features."; });
    EXPECT_EQ(window.message(),
              "This account cannot open /dev/fuse. Allow it to read and write /dev/fuse for "
              "on-demand files. This page rechecks automatically.");
    drainEventLoop();
    EXPECT_TRUE(window.shows("3/4 REQUIRED"));
    EXPECT_NE(window.button("Set up"), nullptr);
    EXPECT_EQ(window.reopens, 0);
    // The live state keeps the short cause, while the result line tells the person what to do
    // about it.
    EXPECT_EQ(window.lab->liveState.get().fileProviderStatus, "/dev/fuse cannot be opened");
}

TEST(TessellariumMacAccessChecklistWalkTest,
     WithEverythingInstalledButTheServicesHeldElsewhereTheProgramIsReopened)
{
    VirtualClock::Install clock;
    ChecklistWindow window;
    window.computer.sessionBusIsOurs = false;
    window.open();
    window.press("Set up");
    // No particular sentence is expected here; the wait only makes sure the preparation has ended
    // before the row is read.
    driveEventLoopUntil([&] { return window.message() != "Preparing Tessellarium file manager features."; });
    drainEventLoop();
    EXPECT_TRUE(window.shows("The desktop needs a program restart"));
    window.press("Reopen program");
    EXPECT_EQ(window.reopens, 1);
}

// Each block has a window with a temporary folder of its own, so an autostart entry written in one
// is not found by the next. The message is read right after the press, so Enable has to finish
// within the click.
TEST(TessellariumMacAccessChecklistWalkTest, EnableWritesTheAutostartEntryOrSaysWhyNot)
{
    VirtualClock::Install clock;
    {
        ChecklistWindow window;
        window.open();
        window.press("Enable");
        EXPECT_EQ(window.message(), "Tessellarium will now open quietly when you log in.");
        EXPECT_TRUE(std::filesystem::exists(window.computer.autostartEntry()));
    }
    {
        ChecklistWindow window;
        window.computer.launchRegistrationFails = true;
        window.open();
        window.press("Enable");
        EXPECT_EQ(
            window.message(),
            "Tessellarium could not update its autostart entry. Open the autostart folder and try again.");
        // The size is asserted fatally because the next line reads the first entry, which would be
        // out of range in an empty log.
        ASSERT_EQ(window.log.size(), 1u);
        EXPECT_EQ(window.log[0],
                  "Mac setup error: Consumer Login Items setup failed: Mac setup failed. Could not "
                  "enable launch at login: The autostart folder is read-only.");
    }
    {
        ChecklistWindow window;
        window.computer.freezeActive = true;
        window.open();
        window.press("Enable");
        // With the freeze active, the press must be turned down before any registration is tried;
        // the one log line below shows that the refusal is still reported.
        EXPECT_EQ(window.computer.launchRegistrations, 0);
        EXPECT_EQ(window.log.size(), 1u);
    }
    {
        ChecklistWindow window;
        // The folder must exist before the file can be written into it. Hidden=true in a desktop
        // entry means it is switched off, so the file is present and yet login does not start the
        // program.
        std::filesystem::create_directories(window.computer.autostartEntry().parent_path());
        writeFileAtomically(window.computer.autostartEntry(), "[Desktop Entry]\nExec=x\nHidden=true\n",
                            mode_t(0644));
        window.open();
        window.press("Enable");
        EXPECT_EQ(window.message(),
                  "The autostart entry is switched off. Switch Tessellarium on in your session's "
                  "startup applications; this page rechecks automatically.");
        ASSERT_EQ(window.opened.size(), 1u);
        // The folder holding the entry is opened, not the entry itself.
        EXPECT_EQ(window.opened[0].toLocalFile().toStdString(),
                  window.computer.autostartEntry().parent_path().string());
    }
}

TEST(TessellariumMacAccessChecklistWalkTest, RecheckReportsReadinessOnlyAtFourOfFour)
{
    VirtualClock::Install clock;
    ChecklistWindow window;
    window.computer.protectedFolders = {window.folder.path() / "not-readable"};
    window.open();
    // A marker sentence: a recheck that finds fewer than four items ready must leave it alone, and
    // one that finds all four must replace it.
    window.view->setMacAccessMessage("earlier");
    window.press("Recheck");
    // An unchanged message cannot be waited for, so the wait is on the check itself: the count
    // shows that one was made, and the flag that it is over. The view is not shown in this test,
    // so no automatic recheck adds to the count.
    driveEventLoopUntil(
        [&] { return window.lab->liveStateRefreshCount() == 1 && !window.lab->liveState.get().isRunning; });
    drainEventLoop();
    EXPECT_EQ(window.message(), "earlier");
    // This goes to the lab directly, past the view, so the result line still says "earlier" until
    // Recheck is pressed again.
    runSync(window.lab->prepareInstallation());
    window.press("Recheck");
    driveEventLoopUntil([&] { return window.message() != "earlier"; });
    EXPECT_EQ(window.message(), "Required computer setup is ready. Read access remains optional.");
    // Preparing the whole computer words the same state as a recommendation.
    runSync(window.view->prepareMacSetup());
    EXPECT_EQ(window.message(),
              "Required computer setup is ready. Read access is recommended for protected folders.");
}

TEST(TessellariumMacAccessChecklistWalkTest, ShowFolderOpensTheFolderThatCannotBeRead)
{
    ChecklistWindow window;
    window.computer.protectedFolders = {window.folder.path() / "locked" / "Documents"};
    window.open();
    window.press("Show folder");
    ASSERT_EQ(window.opened.size(), 1u);
    // The folder opened is the one above the protected folder: for locked/Documents that is
    // locked.
    EXPECT_EQ(window.opened[0].toLocalFile().toStdString(), (window.folder.path() / "locked").string());
    EXPECT_EQ(window.button("Show program"), nullptr) << "the running copy is the installed one";
}

TEST(TessellariumMacAccessChecklistWalkTest, TheAutomaticRecheckRunsEveryFiveSecondsWhileTheStepIsShown)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    ChecklistWindow window;
    window.open();
    // Showing the view is what starts the automatic recheck; the tests that only open the window
    // run without it.
    window.view->show();
    window.settle();
    const int afterShow = window.lab->liveStateRefreshCount();
    EXPECT_EQ(afterShow, 1) << "one recheck as the step comes on screen";
    clock->advance(std::chrono::seconds(5));
    window.settle();
    EXPECT_EQ(window.lab->liveStateRefreshCount(), afterShow + 1);
    // Worked through: the count is 1 after showing and 2 after the first five seconds. Once the
    // step is left, two more intervals add only one check, giving 3, so the loop makes one last
    // round and then ends.
    window.stepIsCurrent = false;
    clock->advance(std::chrono::seconds(5));
    window.settle();
    clock->advance(std::chrono::seconds(5));
    window.settle();
    EXPECT_EQ(window.lab->liveStateRefreshCount(), afterShow + 2) << "the loop ends once the step is left";
    EXPECT_FALSE(window.view->isAutoRecheckRunning());

    window.stepIsCurrent = true;
    // Coming back to the step does not restart the loop by itself in this test; the view is hidden
    // and shown again for that. Hiding it is also enough to stop the loop while the step is still
    // current.
    window.view->hide();
    window.view->show();
    drainEventLoop();
    EXPECT_TRUE(window.view->isAutoRecheckRunning());
    window.view->hide();
    drainEventLoop();
    EXPECT_FALSE(window.view->isAutoRecheckRunning());
}

// The checklist over the program's shell: its Install Lab, guided setup and log.
TEST(TessellariumMacAccessChecklistShellTest,
     TheShellsChecklistPreparesTheComputerAndStopsRecheckingOnceSetupMovesOn)
{
    useBundleResources();
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    shell.makeServices();
    auto& controller = shell.makeController();
    // The step is set before the view is shown, so the recheck loop finds its step current from
    // the start.
    shell.guidedSetup->currentStep.set(TessellariumGuidedSetupStep::macAccess);
    auto view = makeMacAccessChecklistView(macAccessChecklistServices(controller));
    view->show();
    const auto settle = [&] { settleChecks(*shell.installLab); };
    settle();
    EXPECT_TRUE(view->isAutoRecheckRunning());
    QPushButton* setUp = nullptr;
    for (auto* button : view->findChildren<QPushButton*>())
        if (button->accessibleName() == "Set up")
            setUp = button;
    ASSERT_TRUE(setUp);
    QTest::mouseClick(setUp, Qt::LeftButton);
    // A hidden result line also ends this wait, because an empty optional differs from any text;
    // the comparison after it would then fail.
    driveEventLoopUntil(
        [&] { return resultSentence(*view) != "Preparing Tessellarium file manager features."; });
    EXPECT_EQ(resultSentence(*view), "File manager integration is ready.");
    EXPECT_EQ(shell.installLab->liveState.get().completedAccessCheckCount(), 4);

    shell.guidedSetup->currentStep.set(TessellariumGuidedSetupStep::protect);
    // Two intervals, as in the test of the view alone, where one more round still runs after the
    // step is left.
    clock->advance(std::chrono::seconds(5));
    settle();
    clock->advance(std::chrono::seconds(5));
    settle();
    EXPECT_FALSE(view->isAutoRecheckRunning());
    // The view is destroyed while the shell it works on is still alive, and the drain clears what
    // it left on the loop.
    view.reset();
    drainEventLoop();
}

// A person on the computer-access step who moves by keys: Tab goes from the step's Prepare down the
// rows' buttons as they stand and then to Recheck, and the recheck every five seconds leaves the
// keyboard on the button it was on. A row that does change (its item made ready) hands the keyboard to
// the next button below it, not back to the window's first control.
TEST(TessellariumMacAccessChecklistShellTest,
     TheKeyboardStaysOnARowsButtonThroughTheRechecksAndTabGoesDownTheRows)
{
    useBundleResources();
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    shell.seedExists = true;
    shell.makeServices();
    auto services = shell.services();
    // The computer access is put into the services before the controller is built from them, so
    // the main window's guided setup gets its checklist.
    services.computerAccess = computerAccessOverInstallLab(services, [] {});
    TessellariumAppController controller(services);
    shell.guidedSetup->currentStep.set(TessellariumGuidedSetupStep::macAccess);
    controller.presentMainWindow();
    QWidget* window = controller.controlWindow();
    ASSERT_TRUE(window);
    // Qt gives keyboard focus only within the active window, and focusWidget would otherwise stay
    // null in the steps below.
    QApplication::setActiveWindow(window);
    const auto settle = [&] { settleChecks(*shell.installLab); };
    settle();
    auto* checklist = first<TessellariumMacAccessChecklistView>(window);
    ASSERT_TRUE(checklist);
    QPushButton* prepare = nullptr;
    for (auto* button : window->findChildren<QPushButton*>())
        if (button->accessibleName() == "Prepare computer" && button->isVisible())
            prepare = button;
    ASSERT_TRUE(prepare);
    // The rows' buttons from the top of the list down.
    std::vector<QPushButton*> rowButtons;
    for (auto* button : checklist->findChildren<QPushButton*>())
        if (button->isVisibleTo(checklist) && button->accessibleName() != "Recheck")
            rowButtons.push_back(button);
    // findChildren follows the order of the object tree, which need not be the order on screen.
    // The buttons sit in different parents, so their tops are compared in the checklist's own
    // coordinates.
    std::sort(rowButtons.begin(), rowButtons.end(), [&](QPushButton* a, QPushButton* b) {
        return a->mapTo(checklist, QPoint()).y() < b->mapTo(checklist, QPoint()).y();
    });
    ASSERT_GE(rowButtons.size(), 2u) << "the test's computer leaves two rows to act on";
    // Names are kept for comparing because a rebuilt row has a new button under the same name. The
    // list matches rowButtons index by index, with "Recheck" as one extra entry at the end.
    QStringList expected;
    for (auto* button : rowButtons)
        expected << button->accessibleName();
    expected << "Recheck";
    // Presses Tab once for each expected name and collects where the focus lands, leaving out the
    // starting widget. The expected list is captured by reference, so after an entry is removed
    // the walk is one press shorter.
    const auto tabFrom = [&](QWidget* from) {
        QStringList names;
        from->setFocus(Qt::TabFocusReason);
        for (int presses = 0; presses < expected.size(); ++presses) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            drainEventLoop();
            names << (QApplication::focusWidget() ? QApplication::focusWidget()->accessibleName() : "(none)");
        }
        return names;
    };
    EXPECT_EQ(tabFrom(prepare).join(" | ").toStdString(), expected.join(" | ").toStdString());

    // On the first row's button, through two automatic rechecks.
    prepare->setFocus(Qt::TabFocusReason);
    QTest::keyClick(prepare, Qt::Key_Tab);
    drainEventLoop();
    QWidget* held = QApplication::focusWidget();
    ASSERT_TRUE(held);
    // The name is copied now because the widget may not live through a recheck that rebuilds its
    // row.
    const QString heldName = held->accessibleName();
    ASSERT_EQ(heldName.toStdString(), expected.front().toStdString());
    const int refreshes = shell.installLab->liveStateRefreshCount();
    for (int recheck = 0; recheck < 2; ++recheck) {
        clock->advance(std::chrono::seconds(5));
        settle();
    }
    // Without this, the focus check would also pass if no recheck had run at all.
    EXPECT_GT(shell.installLab->liveStateRefreshCount(), refreshes) << "the step checked again meanwhile";
    ASSERT_TRUE(QApplication::focusWidget());
    EXPECT_EQ(QApplication::focusWidget()->accessibleName().toStdString(), heldName.toStdString());
    EXPECT_EQ(tabFrom(prepare).join(" | ").toStdString(), expected.join(" | ").toStdString())
        << "the rechecks left Tab's way as it was";

    // The login item made ready while its button holds the keyboard: its row loses the button, and the
    // keyboard goes on to the next row's.
    const auto enable = std::find(expected.begin(), expected.end(), QString("Enable"));
    ASSERT_NE(enable, expected.end());
    // The position in the name list is also the position among the buttons. The pointers were
    // collected before the rechecks, so this relies on unchanged rows keeping their widgets.
    QPushButton* enableButton = rowButtons[static_cast<std::size_t>(enable - expected.begin())];
    enableButton->setFocus(Qt::TabFocusReason);
    drainEventLoop();
    QTest::keyClick(enableButton, Qt::Key_Space);
    settle();
    ASSERT_TRUE(shell.installLab->liveState.get().launchAtLoginEnabled);
    ASSERT_TRUE(QApplication::focusWidget());
    // The next entry exists even if "Enable" is the last row's button, because "Recheck" closes
    // the list. It is read before the erase below, which invalidates the iterator.
    EXPECT_EQ(QApplication::focusWidget()->accessibleName().toStdString(), (enable + 1)->toStdString());
    // The rows made anew stand in Tab's way where they are shown, before Recheck.
    expected.erase(enable);
    EXPECT_EQ(tabFrom(prepare).join(" | ").toStdString(), expected.join(" | ").toStdString());
    drainEventLoop();
}

// Guided setup reads this computer through the Install Lab: its count, its check, and a Prepare that
// runs through the checklist on screen, which then says how it went under itself.
TEST(TessellariumMacAccessChecklistShellTest, GuidedSetupsAccessCountsTheInstallLabsChecksAndPreparesThroughTheChecklist)
{
    useBundleResources();
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    shell.makeServices();
    auto& controller = shell.makeController();
    shell.guidedSetup->currentStep.set(TessellariumGuidedSetupStep::macAccess);
    const auto access = computerAccessOverInstallLab(controller.services(), [] {});
    // Each of these is called or relied on below, so a missing one stops the test here.
    ASSERT_TRUE(access.summary && access.prepare && access.recheck && access.makeChecklist);
    const auto settle = [&] { settleChecks(*shell.installLab); };
    settle();
    EXPECT_EQ(access.current().completedRequiredCheckCount,
              shell.installLab->liveState.get().completedAccessCheckCount());

    std::unique_ptr<QWidget> parent = std::make_unique<QWidget>();
    // The parent widget owns the checklist, so this pointer is good only until the parent is
    // reset. The cast gives null if the factory returned some other kind of widget, which the next
    // line catches.
    auto* checklist = dynamic_cast<TessellariumMacAccessChecklistView*>(access.makeChecklist(parent.get()));
    ASSERT_TRUE(checklist);
    parent->show();
    // The checklist checks again as it comes on screen; the preparation waits for no check then.
    settle();
    // Returns once the preparation has finished; the checks it set off are then settled before the
    // count is read.
    runSync(access.prepare({}));
    settle();
    EXPECT_EQ(access.current().completedRequiredCheckCount, 4);
    EXPECT_TRUE(resultSentence(*checklist).has_value()) << "the checklist says how the preparation went";
    // Destroying the parent takes the checklist with it while the shell and its lab are still
    // there.
    parent.reset();
    drainEventLoop();
}

} // namespace
} // namespace tess::test
