// A person's walk through the real control window, on the offscreen platform: the program's controller
// and window over the local daemon (started by the test on 127.0.0.1) and a backup engine over it. The
// widgets are found by their accessible names and driven with clicks and keys. Only the folder dialog
// answers from a script; every publication ends with the engine's real recovery checkpoint.
#include "tests/app/AppShellEngine.h"
#include "tests/app/AppShellFixture.h"
#include "tests/app/ControlWindowWalkFixture.h"
#include "tests/app/WindowStateAtFirstStart.h"
#include "tests/app/WindowWidgets.h"
#include "tests/engine-e2e/DaemonEngineFixtures.h"
#include "tests/renterd-e2e/ObjectTransferFixture.h"
#include "tests/support/PacedVirtualTime.h"

#include "app/TessellariumAppComposition.h"
#include "app/TessellariumAppController.h"
#include "app/widgets/TessellariumVisualKit.h"
#include "app/windows/TessellariumControlWindowView.h"
#include "core/TessellariumRuntimeCoordinationSnapshot.h"
#include "engine/runs/BackupEngineScanPassFeed.h"
#include "recovery-lab/TessellariumRecoveryLabSeedRecoveryServices.h"
#include "renterd/account/RenterdAccountStatus.h"
#include "renterd/account/TessellariumAccountUsageSnapshot.h"
#include "renterd/configuration/TessellariumRedundancySettingsStore.h"
#include "renterd/livestate/RenterdMoneyTexts.h"
#include "tests/support/BackupEngineControllerTestAccess.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QTest>

#include <fstream>

using namespace tess;
using namespace tess::test;
using namespace std::chrono_literals;

namespace {

struct ControlWindowWalk : ControlWindowWalkFixture {};

} // namespace

TEST_F(ControlWindowWalk, AddAFolderAndAnExclusionBackUpAndSeeTheSnapshotCounted)
{
    controller->presentMainWindow();
    drainEventLoop();
    QWidget* window = controller->controlWindow();
    ASSERT_TRUE(window);
    auto* view = first<TessellariumControlWindowView>(window);
    ASSERT_TRUE(view);
    auto chooser = std::make_shared<ScriptedItemChooser>();
    view->setItemChooser(chooser);
    auto* ring = first<TessellariumProgressRingView>(view);
    ASSERT_TRUE(ring);
    // Nothing is set up yet: the ring shows setup progress, on the first of five steps.
    EXPECT_EQ(ring->word(), "Setup");
    EXPECT_DOUBLE_EQ(ring->fraction(), 0.2);

    // Create a setup: a first start opens on the actions with the new-account choice, which asks first.
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] { return shell.recoveryLab->liveState.get().didFinishActiveSeedLookup; }));
    view->refresh();
    // The window opens on guided setup's step card; Hide leaves it for the actions.
    click(view, "Hide");
    click(view, "Create a new Tessellarium");
    ASSERT_FALSE(HasFatalFailure());
    auto* box = view->findChild<QMessageBox*>();
    ASSERT_TRUE(box);
    click(box, "Create new account");
    ASSERT_FALSE(HasFatalFailure());
    // The first start's setup went into a saved setup, and setup began again for the new account.
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return shell.guidedSetup->startChoice.get().has_value(); }));
    EXPECT_EQ(shell.recoveryLab->listArchiveManifests().size(), 1u);
    ASSERT_TRUE(named<QLabel>(view, "Recovery message"));
    EXPECT_EQ(named<QLabel>(view, "Recovery message")->text(), "Create new Tessellarium account finished.");
    EXPECT_EQ(shell.guidedSetup->startChoice.get(),
              TessellariumGuidedSetupStore::StartChoice::newTessellarium);
    EXPECT_EQ(TessellariumConsumerWindowStateStore::shared().newAccountCreationPhase.get(),
              TessellariumNewAccountCreationPhase::creating);
    // The setup steps after the start come with guided setup's own subsystem; the walk's daemon already
    // holds the new account's wallet, so setup ends here as its last step would end it.
    shell.guidedSetup->isComplete.set(true);
    drainEventLoop();
    view->refresh();

    // The lower island opened with the first start's actions: close it and open it again from the
    // keyboard; the toggle takes focus and Space presses it.
    auto* toggle = named<QPushButton>(view, "Hide controls");
    ASSERT_TRUE(toggle);
    toggle->setFocus();
    QTest::keyClick(toggle, Qt::Key_Space);
    drainEventLoop();
    ASSERT_TRUE(named<QPushButton>(view, "Show controls"));
    QTest::keyClick(toggle, Qt::Key_Space);
    drainEventLoop();
    ASSERT_TRUE(named<QPushButton>(view, "Hide controls"));

    // The actions say first what needs doing: nothing is protected yet.
    click(view, "Actions", "sectionButton");
    EXPECT_TRUE(named<QLabel>(view, "Choose at least one item to protect."));
    EXPECT_FALSE(named<QPushButton>(view, "Scan now")->property("attention").toBool());

    // Protected: choose a folder through the editor.
    click(view, "Protected", "sectionButton");
    chooser->answers = {{source}};
    click(view, "Custom Folders");
    ASSERT_EQ(engine->sourceFolders().get().size(), 1u);
    auto* result = named<QLabel>(view, "Protection result");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text(), "Protected locations updated.");
    EXPECT_TRUE(named<QPushButton>(view, "Remove Pictures"));
    EXPECT_EQ(named<QLabel>(view, "Protected item count")->text(), "1 ITEM");

    // An exclusion: the folder inside it through the dialog, and an extension typed in.
    click(view, "Exclusions");
    chooser->answers = {{source / "cache"}};
    click(view, "Exclude file or folder");
    EXPECT_EQ(result->text(), "Custom exclusion added.");
    EXPECT_TRUE(named<QPushButton>(view, "Remove cache"));
    auto* extensions = named<QLineEdit>(view, "Extensions: zip, tmp, iso");
    ASSERT_TRUE(extensions);
    QTest::keyClicks(extensions, "tmp");
    QTest::keyClick(extensions, Qt::Key_Return);
    drainEventLoop();
    EXPECT_EQ(result->text(), "File extension excluded.");
    EXPECT_EQ(engine->protectionSourceSelection().get().customExcludedFileExtensions,
              std::vector<std::string>{"tmp"});
    EXPECT_TRUE(named<QPushButton>(view, "Remove .tmp files"));

    // Actions: back up now, and watch the island move to done.
    click(view, "Actions", "sectionButton");
    engine->runScheduling().setSuspendedForTests(false);
    view->refresh();
    // Pressed from the keyboard: the focus is on Scan now again once the run is over, whatever the run
    // made of the button meanwhile (Stop scan, then Finishing, disabled). While it cannot hold the
    // focus no other control takes it: a second Space went to Pause, next in the row.
    QApplication::setActiveWindow(window);
    auto* scanNow = named<QPushButton>(view, "Scan now");
    ASSERT_TRUE(scanNow);
    ASSERT_TRUE(scanNow->isEnabled());
    scanNow->setFocus(Qt::TabFocusReason);
    QTest::keyClick(scanNow, Qt::Key_Space);
    const auto describe = [&] {
        std::string text = engine->liveState().get().activityDescription;
        for (const auto& line : shell.log)
            text += "\n" + line.source + ": " + line.message;
        return text;
    };
    std::set<std::string> words;
    bool scanRowDisabled = false;
    std::set<std::string> focusedMeanwhile;
    const auto runEnds = [&] {
        return driveEventLoopUntilWithin(
            [&] {
                words.insert(ring->word().toStdString());
                scanRowDisabled = scanRowDisabled || !scanNow->isEnabled();
                if (auto* focused = window->focusWidget();
                    focused && focused != scanNow && focused->focusPolicy() != Qt::NoFocus)
                    focusedMeanwhile.insert(focused->accessibleName().toStdString());
                const auto& state = engine->liveState().get();
                // The run holds the operation gate from the scan to the end of its upload flow.
                return state.lastScanFinishedAt && !state.isRunningBackup &&
                       operationGate->state().activeKind == TessellariumOperationKind::idle &&
                       !state.isInQueuedPayloadBuildStep && !state.isPublishingPendingSnapshot &&
                       !state.isFinalizingSnapshot;
            },
            120s);
    };
    ASSERT_TRUE(runEnds()) << describe();
    drainEventLoop();
    view->refresh();
    EXPECT_EQ(window->focusWidget(), scanNow)
        << (window->focusWidget() ? window->focusWidget()->accessibleName().toStdString() : "nothing");
    EXPECT_TRUE(scanRowDisabled) << "the run never took the focus from Scan now";
    EXPECT_TRUE(focusedMeanwhile.empty()) << ::testing::PrintToString(focusedMeanwhile);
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
    // The fixture's daemon is not a process the service manages, so a live-state pass that ends after
    // the backup reads it as not running; the window is judged against the daemon the fixture stands for.
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return !service->liveStateRefresher().isRefreshingLiveState(); }));
    service->updateLiveState(
        [](RenterdLiveState& s) { s.isProcessRunning = s.isApiResponsive = s.isConsensusSynced = true; });
    view->refresh();
    // The scan showed on the ring while it ran.
    EXPECT_TRUE(words.contains("Scan")) << ::testing::PrintToString(words);
    EXPECT_EQ(engine->liveState().get().manifestCount, 1);
    EXPECT_FALSE(engine->liveState().get().lastErrorDescription)
        << *engine->liveState().get().lastErrorDescription;

    // Done: the snapshot is counted, the ring is full and says the items are current.
    EXPECT_EQ(ring->fraction(), 1.0);
    EXPECT_EQ(ring->word(), "OK");
    EXPECT_EQ(ring->accessibleName(), "Selected item protection status");
    EXPECT_EQ(ring->accessibleDescription(), "Selected item protection status: OK");
    auto* last = named<TessellariumMetricChip>(view, "Last");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->value().left(3), "OK ");
    auto* protectedChip = named<TessellariumMetricChip>(view, "Protected");
    ASSERT_TRUE(protectedChip);
    // Only the 50 000-byte file is protected: the excluded folder and the .tmp file stayed out. The
    // chip shows the account's count in the storage amounts' style.
    EXPECT_EQ(service->accountStatus().accountUsageSnapshot().protectedBytes, 50'000u);
    EXPECT_EQ(protectedChip->value().toStdString(),
              makeConsumerStorageAmountPresentation(50'000, 50'000, 0, 0, 0, 0).totalText);
    EXPECT_EQ(protectedChip->value(), "50.0 KB");
    // The status island carries the tray's status: every item is current and the daemon takes uploads.
    EXPECT_EQ(view->findChild<QLabel*>("statusTitle")->text(), "Backup current");
    // A screen reader reads the title itself.
    EXPECT_TRUE(named<QLabel>(view, "Backup current"));
    // With the first backup counted, nothing is left to do (the actions are still open).
    ASSERT_TRUE(named<QPushButton>(view, "Scan now"));
    EXPECT_FALSE(named<QFrame>(view, "What needs doing"));
    EXPECT_FALSE(named<QLabel>(view, "Choose at least one item to protect."));
    EXPECT_FALSE(named<QLabel>(view, "Run the first backup for the selected item."));
    // The daemon answers: its status word is no call to check it, and the arrows say what moves.
    EXPECT_NE(named<QLabel>(view, "Ziz3 Oreve status")->text(), "Check");
    auto* arrows = first<TessellariumDirectionalTransferActivityView>(view);
    ASSERT_TRUE(arrows);
    EXPECT_FALSE(arrows->accessibleName().isEmpty());

    // The cost chip opens the cost details; its account button closes them again.
    auto* cost = named<TessellariumMetricChip>(view, "Cost / mo");
    ASSERT_TRUE(cost);
    QTest::mouseClick(cost, Qt::LeftButton);
    drainEventLoop();
    auto* details = named<QFrame>(view, "Storage overview");
    ASSERT_TRUE(details);
    EXPECT_EQ(named<QLabel>(details, "Protection")->text(), "1.5x Saver");
    EXPECT_EQ(named<QLabel>(details, "Stored")->text().isEmpty(), false);
    click(details, "Manage account");
    EXPECT_FALSE(details->isVisible());

    // Protection for new data: with a snapshot stored, a change is unlocked first and locks again after.
    click(view, "Advanced");
    auto* balanced = named<QPushButton>(view, "2x Balanced");
    ASSERT_TRUE(balanced);
    EXPECT_FALSE(balanced->isEnabled());
    EXPECT_EQ(balanced->toolTip(), "Unlock to change new data; existing data is unchanged.");
    click(view, "Unlock one change");
    EXPECT_TRUE(balanced->isEnabled());
    click(view, "2x Balanced");
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] {
            return redundancy->selectedPreset.get() == TessellariumRedundancyPreset::balanced &&
                   !redundancy->isApplying.get() &&
                   !TessellariumConsumerWindowStateStore::shared().isStoredProtectionChangeUnlocked.get();
        },
        30s));
    drainEventLoop();
    EXPECT_FALSE(redundancy->latestErrorDescription.get()) << *redundancy->latestErrorDescription.get();
    EXPECT_EQ(named<QLabel>(view, "Selected protection level")->text(), "2x Balanced");
    // The walk's account has no verified coin price, so the estimate waits for one.
    // Its whole text: where the card's header is narrow the label shows it shrunk or elided.
    auto* estimate = named<TessellariumFittedLabel>(view, "Monthly estimate");
    ASSERT_TRUE(estimate);
    EXPECT_EQ(estimate->wholeText(), "Estimating");
    EXPECT_FALSE(balanced->isEnabled());

    // The internet card: limit transfers, open the upload cap fully from the keyboard, pause, then Auto.
    auto& internet = *shell.internet;
    click(view, "Custom");
    EXPECT_EQ(internet.state.get().policy, TessellariumInternetUsagePolicy::custom);
    auto* upload = named<QSlider>(view, "Upload");
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->value(), 5);
    EXPECT_EQ(named<QLabel>(view, "Download limit")->text(), "50 Mbps");
    upload->setFocus();
    QTest::keyClick(upload, Qt::Key_End);
    drainEventLoop();
    EXPECT_EQ(internet.state.get().customUploadMegabitsPerSecond, 0);
    EXPECT_EQ(internet.state.get().customDownloadMegabitsPerSecond, 50);
    EXPECT_EQ(named<QLabel>(view, "Upload limit")->text(), "Unlimited");
    click(view, "Paused");
    EXPECT_TRUE(named<QLabel>(view, "Set Internet to Auto to resume transfers."));
    click(view, "Automatic");
    EXPECT_EQ(internet.state.get().policy, TessellariumInternetUsagePolicy::automatic);
    EXPECT_FALSE(named<QLabel>(view, "Set Internet to Auto to resume transfers."));
    EXPECT_EQ(chooser->questions, (std::vector<std::string>{"folders", "exclusions"}));
}

// A first backup started with Scan now: the actions asked for it before, and while it runs nothing
// asks for it again (neither the guidance line, nor the scan row or the Actions section in the issue's
// colour); what the run leaves is said once it has ended.
TEST_F(ControlWindowWalk, TheFirstBackupIsAskedForUntilItRunsAndNotWhileItRuns)
{
    shell.guidedSetup->isComplete.set(true);
    engine->addSourceFoldersInEditor({source});
    engine->saveSourceFoldersFromEditor();
    engine->runScheduling().setSuspendedForTests(false);
    controller->presentMainWindow();
    drainEventLoop();
    auto* view = first<TessellariumControlWindowView>(controller->controlWindow());
    ASSERT_TRUE(view);
    click(view, "Show controls");
    click(view, "Actions", "sectionButton");
    ASSERT_FALSE(HasFatalFailure());
    const QString firstBackup = "Run the first backup for the selected item.";
    // Where the window asks for it: the guidance line, and the scan row in the colour. (The
    // Account row asks for the credits this wallet lacks, before, during and after the run alike.)
    const auto asksForTheFirstBackup = [&] {
        std::string where;
        if (named<QLabel>(view, firstBackup))
            where += " the guidance line;";
        for (auto* row : view->findChildren<QPushButton*>("actionRow"))
            if (row->isVisible() && row->property("attention").toBool() && row->accessibleName() != "Account")
                where += " the row " + row->accessibleName().toStdString() + ";";
        return where;
    };
    view->refresh();
    drainEventLoop();
    EXPECT_EQ(asksForTheFirstBackup(), " the guidance line; the row Scan now;");

    click(view, "Scan now", "actionRow");
    ASSERT_FALSE(HasFatalFailure());
    bool sawTheRun = false;
    std::set<std::string> askedWhileRunning;
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] {
            const auto& state = engine->liveState().get();
            if (state.isRunningBackup) {
                view->refresh();
                // Laid out and shown as drawn; the run may end meanwhile, and then the window says
                // what it left.
                drainEventLoop();
                if (engine->liveState().get().isRunningBackup) {
                    sawTheRun = true;
                    if (const auto where = asksForTheFirstBackup(); !where.empty())
                        askedWhileRunning.insert(where);
                }
            }
            return state.lastScanFinishedAt && !state.isRunningBackup &&
                   operationGate->state().activeKind == TessellariumOperationKind::idle;
        },
        120s));
    ASSERT_TRUE(sawTheRun);
    EXPECT_TRUE(askedWhileRunning.empty()) << ::testing::PrintToString(askedWhileRunning);
    // The small first change waits below the upload threshold: nothing is protected yet, and the
    // actions ask for the first backup again. (The fixture's daemon is not a process the service
    // manages: a live-state pass after the run reads it as stopped, so it is said to run again.)
    ASSERT_EQ(engine->liveState().get().manifestCount, 0);
    ASSERT_TRUE(
        driveEventLoopUntilWithin([&] { return !service->liveStateRefresher().isRefreshingLiveState(); }));
    service->updateLiveState(
        [](RenterdLiveState& s) { s.isProcessRunning = s.isApiResponsive = s.isConsensusSynced = true; });
    view->refresh();
    // The guidance rows made afresh by that refresh are shown by the window's next turn of its loop.
    driveEventLoopUntilWithin([&] { return asksForTheFirstBackup() == " the guidance line; the row Scan now;"; });
    EXPECT_EQ(asksForTheFirstBackup(), " the guidance line; the row Scan now;");
    engine->runScheduling().setSuspendedForTests(true);
}

TEST(TessellariumControlWindowDialogTest, CreatingANewSetupAsksFirstAndCancelChangesNothing)
{
    ::setenv("TESSELLARIUM_RESOURCES", TESS_BUNDLE_RESOURCES_DIR, 0);
    AppShellHarness shell;
    shell.makeServices();
    auto& controller = shell.makeController();
    controller.presentMainWindow();
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] { return shell.recoveryLab->liveState.get().didFinishActiveSeedLookup; }));
    drainEventLoop();
    auto* view = first<TessellariumControlWindowView>(controller.controlWindow());
    ASSERT_TRUE(view);
    view->refresh();
    // Guided setup is not finished: the window opened on its step card; Hide shows the actions.
    click(view, "Hide");
    click(view, "Create a new Tessellarium");
    auto& store = TessellariumConsumerWindowStateStore::shared();
    EXPECT_TRUE(store.isNewSetupConfirmationPresented.get());
    auto* box = view->findChild<QMessageBox*>();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), "Create a new Tessellarium account?");
    QPushButton* cancel = nullptr;
    for (auto* button : box->findChildren<QPushButton*>())
        if (button->accessibleName() == "Cancel")
            cancel = button;
    ASSERT_TRUE(cancel);
    QTest::mouseClick(cancel, Qt::LeftButton);
    drainEventLoop();
    EXPECT_FALSE(store.isNewSetupConfirmationPresented.get());
    EXPECT_FALSE(shell.guidedSetup->startChoice.get());
    EXPECT_EQ(store.newAccountCreationPhase.get(), TessellariumNewAccountCreationPhase::idle);
}

TEST(TessellariumTrayActivityTest, TheTrayTooltipTheTransferArrowsAndTheLowerIslandFollowTheWindowsState)
{
    ::setenv("TESSELLARIUM_RESOURCES", TESS_BUNDLE_RESOURCES_DIR, 0);
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    shell.settings.setValue(plist::Value(true), TessellariumGuidedSetupStore::kCompletedKey);
    shell.makeServices();
    AppShellEngine program(shell);
    auto& engine = program.engine;
    auto& controller = program.controller;
    controller->installStatusItem();
    controller->presentMainWindow();
    drainEventLoop();
    BackupEngineControllerTestAccess::changeLiveState(*engine, [](BackupEngineLiveState& s) {
        s.isRunningBackup = true;
        s.isInQueuedPayloadBuildStep = true;
        s.currentFlowQueuedPayloadBytesUsed = 10'000'000;
        s.currentFlowUploadedPayloadBytesUsed = 8'000'000;
    });
    drainEventLoop();
    auto* view = first<TessellariumControlWindowView>(controller->controlWindow());
    ASSERT_TRUE(view);
    view->refresh();
    controller->refreshTrayStatusItem();
    auto* ring = first<TessellariumProgressRingView>(view);
    ASSERT_TRUE(ring);
    ASSERT_FALSE(ring->percentText().isEmpty());
    // With a percentage, screen readers hear it after the word.
    EXPECT_EQ(ring->accessibleDescription(), ring->accessibleName() + ": " + ring->word() + ", " + ring->percentText());
    ASSERT_TRUE(controller->lastTrayTooltip());
    // The tray's first line is the window's activity: its title and the progress the ring shows.
    const std::string tooltip = *controller->lastTrayTooltip();
    const std::string firstLine = tooltip.substr(0, tooltip.find('\n'));
    EXPECT_EQ(firstLine.rfind("Status: ", 0), 0u) << firstLine;
    const std::string percent = " \u00b7 " + ring->percentText().toStdString();
    EXPECT_TRUE(firstLine.ends_with(percent)) << firstLine << " / " << percent;

    // An upload to the hosts seen just now lights the up arrow; nothing came down.
    auto* arrows = first<TessellariumDirectionalTransferActivityView>(view);
    ASSERT_TRUE(arrows);
    shell.renterd->updateLiveState([](RenterdLiveState& s) {
        s.isProcessRunning = s.isApiResponsive = s.isConsensusSynced = true;
        s.lastNetworkHostUploadActivityAt = tess::now();
    });
    view->refresh();
    EXPECT_TRUE(arrows->isUploadLit());
    EXPECT_FALSE(arrows->isDownloadLit());
    EXPECT_EQ(arrows->accessibleName(), "Data is moving up now. Download is idle.");
    // More than 2.5 s later the upload is no longer recent; the backup still packages locally, which
    // sends nothing up.
    clock->advance(std::chrono::seconds(3));
    view->refresh();
    EXPECT_FALSE(arrows->isUploadLit());
    EXPECT_EQ(arrows->accessibleName(), "No data is moving right now.");

    // The lower island fades in on the islands' spring, read on the virtual clock, and out again.
    auto& store = TessellariumConsumerWindowStateStore::shared();
    store.isLowerIslandExpanded.set(false);
    clock->advance(std::chrono::seconds(1));
    drainEventLoop();
    EXPECT_EQ(view->lowerIslandReveal(), 0);
    toggleLowerIsland(store);
    drainEventLoop();
    EXPECT_EQ(view->lowerIslandReveal(), 0);
    clock->advance(std::chrono::milliseconds(40));
    EXPECT_GT(view->lowerIslandReveal(), 0.1);
    EXPECT_LT(view->lowerIslandReveal(), 0.9);
    clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(view->lowerIslandReveal(), 1);
    toggleLowerIsland(store);
    drainEventLoop();
    clock->advance(std::chrono::seconds(1));
    drainEventLoop();
    EXPECT_EQ(view->lowerIslandReveal(), 0);
    EXPECT_FALSE(store.isLowerIslandLayoutMounted.get());
}

namespace {

// A computer whose guided setup is complete, the program's controller over an engine of its own.
// The window's state is process-wide: the program starts from a first start's, and leaves it so.
struct CompletedSetupProgram {
    CompletedSetupProgram()
    {
        ::setenv("TESSELLARIUM_RESOURCES", TESS_BUNDLE_RESOURCES_DIR, 0);
        windowStateAtFirstStart();
        shell.settings.setValue(plist::Value(true), TessellariumGuidedSetupStore::kCompletedKey);
        shell.makeServices();
        program = std::make_unique<AppShellEngine>(shell);
    }
    ~CompletedSetupProgram()
    {
        program.reset();
        windowStateAtFirstStart();
    }
    AppShellHarness shell;
    std::unique_ptr<AppShellEngine> program;
};

} // namespace

// A folder of many small files beside one large file: the small ones take most of the backup's time for
// a sliver of its bytes, and the ring moves with them instead of standing at 0% until the large file goes.
TEST(TessellariumTrayActivityTest, TheUploadRingMovesWithTheSmallFilesSentBesideALargeOne)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    CompletedSetupProgram computer;
    auto& program = *computer.program;
    auto& controller = program.controller;
    controller->presentMainWindow();
    drainEventLoop();
    auto* view = first<TessellariumControlWindowView>(controller->controlWindow());
    ASSERT_TRUE(view);

    struct Case {
        const char* moment;
        std::int64_t files, filesSent;
        std::uint64_t bytes, bytesSent;
        const char* percent;
    };
    // The ring's upload half is the package's share: half by files sent, half by bytes sent.
    const Case cases[] = {
        // 1500 of 2000 letters (6 MB) sent, the 300 MB video still waiting.
        {"letters under way", 2001, 1500, 316'000'000, 6'000'000, "19%"},
        // Every letter sent and half the video.
        {"video half sent", 2001, 2000, 316'000'000, 158'000'000, "37%"},
        // One file alone moves with its bytes.
        {"one large file", 1, 0, 300'000'000, 100'000'000, "17%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.moment);
        BackupEngineControllerTestAccess::changeLiveState(*program.engine, [&](BackupEngineLiveState& s) {
            s.isRunningBackup = true;
            s.isInQueuedPayloadBuildStep = true;
            s.currentFlowQueuedPayloadFileCount = c.files;
            s.currentFlowUploadedPayloadFileCount = c.filesSent;
            s.currentFlowQueuedPayloadBytesUsed = c.bytes;
            s.currentFlowUploadedPayloadBytesUsed = c.bytesSent;
        });
        drainEventLoop();
        view->refresh();
        const auto rings = view->findChildren<TessellariumProgressRingView*>();
        const auto ring = std::find_if(rings.begin(), rings.end(), [](auto* candidate) {
            return candidate->accessibleName() == "Current backup progress";
        });
        ASSERT_NE(ring, rings.end());
        EXPECT_EQ((*ring)->word(), "Upload");
        EXPECT_EQ((*ring)->percentText(), c.percent);
    }
}

// "Reset choices", confirmed in its dialog, empties what the engine protects and keeps the rest.
TEST(TessellariumControlWindowResetTest, ConfirmingResetChoicesEmptiesTheEnginesSources)
{
    CompletedSetupProgram computer;
    auto& shell = computer.shell;
    auto& program = *computer.program;
    auto& engine = program.engine;
    const auto folder = shell.home.path() / "Documents";
    std::filesystem::create_directories(folder);
    engine->addSourceFoldersInEditor({folder});
    engine->saveSourceFoldersFromEditor();
    ASSERT_EQ(engine->sourceFolders().get().size(), 1u);
    program.controller->presentMainWindow();
    drainEventLoop();
    auto* view = first<TessellariumControlWindowView>(program.controller->controlWindow());
    ASSERT_TRUE(view);
    auto& store = TessellariumConsumerWindowStateStore::shared();
    store.isSetupResetConfirmationPresented.set(true);
    view->refresh();
    auto* box = confirmationAsking(view, "Reset setup choices?");
    ASSERT_TRUE(box);
    QPushButton* confirm = nullptr;
    for (auto* button : box->findChildren<QPushButton*>())
        if (button->accessibleName() == "Reset choices")
            confirm = button;
    ASSERT_TRUE(confirm);
    QTest::mouseClick(confirm, Qt::LeftButton);
    drainEventLoop();
    EXPECT_FALSE(store.isSetupResetConfirmationPresented.get());
    EXPECT_TRUE(engine->sourceFolders().get().empty());
    EXPECT_FALSE(engine->liveState().get().isEnginePaused);
}

namespace {

// The completed-setup program's control window with its actions section open.
TessellariumControlWindowView* openActionsSection(CompletedSetupProgram& computer)
{
    computer.program->controller->presentMainWindow();
    drainEventLoop();
    auto* view = first<TessellariumControlWindowView>(computer.program->controller->controlWindow());
    auto& store = TessellariumConsumerWindowStateStore::shared();
    store.isLowerIslandExpanded.set(true);
    store.selectSection(TessellariumConsumerExpansion::actions);
    return view;
}

// A Documents folder of the completed-setup program's home, protected as the editor saves it.
void protectDocumentsFolder(CompletedSetupProgram& computer)
{
    const auto folder = computer.shell.home.path() / "Documents";
    std::filesystem::create_directories(folder);
    computer.program->engine->addSourceFoldersInEditor({folder});
    computer.program->engine->saveSourceFoldersFromEditor();
}

// The action row of that name: the internet card has a Pause of its own.
QPushButton* actionRow(QWidget* view, const QString& name)
{
    for (auto* candidate : view->findChildren<QPushButton*>())
        if (candidate->accessibleName() == name && candidate->objectName() == "actionRow")
            return candidate;
    return nullptr;
}

} // namespace

// The Pause row is offered only when the engine would take the toggle: with nothing protected, or while
// a recovery from the words goes on, it is greyed; with a folder protected it pauses the scheduled
// backups and reads Resume, which resumes them.
TEST(TessellariumControlWindowPauseTest, PauseIsOfferedOnlyWhenTheEngineTakesItAndTogglesToResume)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    CompletedSetupProgram computer;
    auto& shell = computer.shell;
    auto& program = *computer.program;
    auto& engine = program.engine;
    // The engine as the program runs it, its scheduler awake, on a clock that moves only when told.
    engine->runScheduling().setSuspendedForTests(false);
    auto* view = openActionsSection(computer);
    ASSERT_TRUE(view);
    const auto row = [&](const QString& name) { return actionRow(view, name); };
    const auto folder = shell.home.path() / "Documents";
    std::filesystem::create_directories(folder);
    struct Case {
        const char* state;
        std::function<void()> arrange;
        bool offered;
    };
    for (const auto& c : std::vector<Case>{
             {"nothing protected", [] {}, false},
             {"a folder protected",
              [&] {
                  engine->addSourceFoldersInEditor({folder});
                  engine->saveSourceFoldersFromEditor();
              },
              true},
             {"a recovery from the words submitted",
              [&] { shell.guidedSetup->isSeedRecoverySubmitted.set(true); }, false},
             {"the recovery handed back", [&] { shell.guidedSetup->isSeedRecoverySubmitted.set(false); },
              true},
         }) {
        SCOPED_TRACE(c.state);
        c.arrange();
        view->refresh();
        drainEventLoop();
        auto* pause = row("Pause");
        ASSERT_TRUE(pause);
        EXPECT_TRUE(pause->isVisible());
        EXPECT_EQ(pause->isEnabled(), c.offered);
    }
    click(view, "Pause", "actionRow");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    drainEventLoop();
    EXPECT_TRUE(engine->liveState().get().isEnginePaused);
    view->refresh();
    auto* resume = row("Resume");
    ASSERT_TRUE(resume);
    EXPECT_TRUE(resume->isEnabled());
    click(view, "Resume", "actionRow");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    drainEventLoop();
    EXPECT_FALSE(engine->liveState().get().isEnginePaused);
    engine->runScheduling().setSuspendedForTests(true);
}

// While the folders are scanned the scan row stops the scan, says it is stopping once asked, reads
// Finishing once the scan has handed over to the upload, and offers a scan again when the run ends.
TEST(TessellariumControlWindowScanStopTest, TheScanRowStopsAScanUnderWayAndFollowsTheRunToItsEnd)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    CompletedSetupProgram computer;
    auto& program = *computer.program;
    auto& engine = program.engine;
    auto* view = openActionsSection(computer);
    ASSERT_TRUE(view);
    protectDocumentsFolder(computer);
    const auto row = [&](const QString& name) { return actionRow(view, name); };
    const auto show = [&](const std::function<void(BackupEngineLiveState&)>& change) {
        BackupEngineControllerTestAccess::changeLiveState(*engine, change);
        view->refresh();
        drainEventLoop();
    };
    view->refresh();
    drainEventLoop();
    ASSERT_TRUE(row("Scan now"));
    const bool offeredBefore = row("Scan now")->isEnabled();
    // A scan under way, as the run's scan pass holds it.
    auto token = std::make_shared<BackupEngineSourceScanCancellationToken>();
    engine->runScheduling().beginSourceScan(token);
    show([](BackupEngineLiveState& s) {
        s.isRunningBackup = true;
        s.isScanningSources = true;
    });
    ASSERT_FALSE(row("Scan now"));
    auto* stop = row("Stop scan");
    ASSERT_TRUE(stop);
    EXPECT_TRUE(stop->isEnabled());
    EXPECT_EQ(stop->toolTip(), "Stop scanning safely before upload starts.");
    click(view, "Stop scan", "actionRow");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    drainEventLoop();
    EXPECT_TRUE(token->cancellationRequested());
    EXPECT_TRUE(engine->liveState().get().isStoppingSourceScan);
    view->refresh();
    // A second stop cannot be asked for.
    auto* stopping = row("Stopping");
    ASSERT_TRUE(stopping);
    EXPECT_FALSE(stopping->isEnabled());
    // A scan that handed over to its upload before the stop reached it finishes its run.
    engine->runScheduling().endSourceScan(token);
    show([](BackupEngineLiveState& s) {
        s.isScanningSources = false;
        s.isStoppingSourceScan = false;
    });
    auto* finishing = row("Finishing");
    ASSERT_TRUE(finishing);
    EXPECT_FALSE(finishing->isEnabled());
    EXPECT_EQ(finishing->toolTip(), "Finishing the current protected-data step safely.");
    show([](BackupEngineLiveState& s) { s.isRunningBackup = false; });
    // Back to the row as it was before the run.
    auto* scan = row("Scan now");
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->isEnabled(), offeredBefore);
}

// Quit while the run Scan now started is under way: whatever that run then ends with is a stop, and the
// window's line in the activity log says so as an action, never as "Manual scan failed".
TEST(TessellariumControlWindowScanStopTest, AScanNowRunThatQuitEndsIsLoggedAsAStopNotAFailure)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    CompletedSetupProgram computer;
    auto& shell = computer.shell;
    auto& engine = computer.program->engine;
    auto* view = openActionsSection(computer);
    ASSERT_TRUE(view);
    protectDocumentsFolder(computer);
    engine->runScheduling().setSuspendedForTests(false);
    // A connected desktop, as the engine's runs read it: the test machine may have no link beyond
    // loopback, and Scan now is offered only where the internet policy lets a backup's transfers run.
    struct ConnectedDesktop {
        TessellariumInternetUsageService& internet = TessellariumInternetUsageService::shared();
        TessellariumInternetUsageState before = internet.state.get();
        ConnectedDesktop()
        {
            auto connected = before;
            connected.pathStatus = TessellariumNetworkPathStatus::satisfied;
            connected.isExpensive = connected.isConstrained = false;
            internet.state.set(connected);
        }
        ~ConnectedDesktop() { internet.state.set(before); }
    } connectedDesktop;
    view->refresh();
    drainEventLoop();
    auto* scan = actionRow(view, "Scan now");
    ASSERT_TRUE(scan && scan->isEnabled())
        << engine->customerScanBlockingReason().value_or("no reason given");
    const auto scanNowLines = [&] {
        std::vector<std::string> lines;
        for (const auto& line : shell.log)
            if (line.source == "Control Window" && line.message.starts_with("Manual scan"))
                lines.push_back(line.kind + ": " + line.message);
        return lines;
    };
    QTest::mouseClick(scan, Qt::LeftButton);
    // The program is quit before the run has ended.
    engine->prepareForApplicationTermination();
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return !scanNowLines().empty(); }, 60s))
        << engine->liveState().get().activityDescription;
    EXPECT_EQ(scanNowLines(), std::vector<std::string>{"action: Manual scan stopped because Tessellarium is "
                                                       "closing. The next backup sends what it had not."});
}

namespace {

// A click where a person clicks: at the widget's place in its window, through the window's own hit
// testing (a click sent to the widget itself would reach it whatever lies over it).
void clickAtPlaceOf(QWidget* widget)
{
    QWidget* window = widget->window();
    ASSERT_TRUE(window->windowHandle());
    const QPoint place = widget->mapTo(window, widget->rect().center());
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier, place);
    drainEventLoop();
}

} // namespace

// The lower island takes clicks while it is shown and none while it fades out: a click on a section
// button just after "Hide controls" opens nothing of the island that is going away.
TEST(TessellariumControlWindowIslandClicksTest, AFadingOutLowerIslandTakesNoClicks)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    CompletedSetupProgram computer;
    auto& controller = computer.program->controller;
    controller->presentMainWindow();
    drainEventLoop();
    auto* view = first<TessellariumControlWindowView>(controller->controlWindow());
    ASSERT_TRUE(view);
    auto& store = TessellariumConsumerWindowStateStore::shared();
    const auto sectionButton = [&](const QString& name) -> QPushButton* {
        for (auto* candidate : view->findChildren<QPushButton*>("sectionButton"))
            if (candidate->accessibleName() == name && candidate->isVisible())
                return candidate;
        return nullptr;
    };
    click(view, "Show controls");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    clock->advance(std::chrono::seconds(1));
    drainEventLoop();
    ASSERT_EQ(view->lowerIslandReveal(), 1);
    // Shown: a click on Protected opens its section.
    auto* protectedSection = sectionButton("Protected");
    ASSERT_TRUE(protectedSection);
    clickAtPlaceOf(protectedSection);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_EQ(store.expandedSection.get(), TessellariumConsumerExpansion::sources);

    // Hidden and still fading out: the same click on Actions opens nothing.
    click(view, "Hide controls");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    clock->advance(std::chrono::milliseconds(40));
    drainEventLoop();
    auto* actionsSection = sectionButton("Actions");
    ASSERT_TRUE(actionsSection) << "the island is still there while it fades";
    ASSERT_GT(view->lowerIslandReveal(), 0);
    clickAtPlaceOf(actionsSection);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_EQ(store.expandedSection.get(), TessellariumConsumerExpansion::none);
    EXPECT_FALSE(store.isLowerIslandExpanded.get());

    // Opened again, it takes the click once more.
    click(view, "Show controls");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    clock->advance(std::chrono::seconds(1));
    drainEventLoop();
    clickAtPlaceOf(sectionButton("Actions"));
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_EQ(store.expandedSection.get(), TessellariumConsumerExpansion::actions);
    store.isLowerIslandExpanded.set(false);
    store.expandedSection.set(TessellariumConsumerExpansion::none);
}

// A restore's end as the engine publishes it, with a protected folder that has no backup yet: the island
// says "Restore complete" for its two seconds, its ring the folder's "!", and when the two seconds are
// over the title, the sentence and the ring say the folder's state together, with nothing else published.
// The island kept "Restore complete / Selected files were restored." until some other state changed.
TEST(ControlWindowStatus, TheIslandLeavesRestoreCompleteWhenItsTwoSecondsAreOver)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    shell.settings.setValue(plist::Value(true), TessellariumGuidedSetupStore::kCompletedKey);
    shell.makeServices();
    AppShellEngine program(shell);
    shell.renterd->supervisor().setAutomaticStartSuppressed(true);
    const auto photos = shell.home.path() / "Pictures";
    std::filesystem::create_directories(photos);
    program.engine->addSourceFoldersInEditor({photos});
    program.engine->updateSourceFolders();
    QWidget* window = program.presentControlWindow();
    ASSERT_TRUE(window);
    drainEventLoop();
    ASSERT_TRUE(named<QLabel>(window, "Needs backup"));
    auto* ring = named<QWidget>(window, "Selected item protection status");
    ASSERT_TRUE(ring);
    const QString restingRing = ring->accessibleDescription();
    EXPECT_EQ(restingRing.toStdString(), "Selected item protection status: !");

    auto live = program.engine->liveState().get();
    live.lastRestoreFinishedAt = tess::now();
    BackupEngineControllerTestAccess::publishLiveState(*program.engine, live);
    drainEventLoop();
    ASSERT_TRUE(named<QLabel>(window, "Restore complete"));
    EXPECT_TRUE(named<QLabel>(window, "Selected files were restored."));
    EXPECT_EQ(ring->accessibleDescription(), restingRing) << "a folder without a backup keeps its sign";

    clock->advance(1900ms);
    drainEventLoop();
    EXPECT_TRUE(named<QLabel>(window, "Restore complete")) << "still within its two seconds";
    clock->advance(150ms);
    drainEventLoop();
    EXPECT_FALSE(named<QLabel>(window, "Restore complete"));
    EXPECT_FALSE(named<QLabel>(window, "Selected files were restored."));
    EXPECT_TRUE(named<QLabel>(window, "Needs backup"));
    EXPECT_TRUE(named<QLabel>(window, "Pictures has no backup yet."));
    EXPECT_EQ(ring->accessibleDescription(), restingRing);
}
