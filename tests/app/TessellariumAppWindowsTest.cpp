#include "tests/app/AppShellEngine.h"
#include "tests/app/AppShellFixture.h"
#include "tests/app/WindowStateAtFirstStart.h"
#include "tests/app/WindowWidgets.h"
#include "tests/support/FileContents.h"

#include "app/TessellariumUpdateService.h"
#include "app/presentation/TessellariumControlWindowPresentation.h"
#include "app/presentation/TessellariumIslandMotion.h"
#include "app/widgets/TessellariumVisualKit.h"
#include "app/windows/RestoreBrowserWindowView.h"
#include "app/windows/TessellariumControlWindowView.h"
#include "app/windows/TessellariumDiagnosticsKit.h"
#include "app/windows/TessellariumKeyCapableBorderlessPanel.h"
#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumConsumerMainCopy.h"
#include "core/UUID.h"
#include "renterd/seed/RenterdSeedCustody.h"
#include "renterd/seed/RenterdWalletSeedCustody.h"
#include "renterd/supervisor/RenterdSupervisor.h"
#include "tests/support/BackupEngineControllerTestAccess.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

using namespace tess;
using namespace tess::test;
using namespace std::chrono_literals;

namespace {
void send(QWidget& widget, QEvent::Type type, QPoint local, Qt::MouseButton button, Qt::MouseButtons buttons)
{
    const QPointF global = widget.mapToGlobal(QPointF(local));
    QMouseEvent event(type, QPointF(local), global, button, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(&widget, &event);
}

// The control window of a completed setup with its lower island open on `section`.
QWidget* openControlWindowOn(TessellariumAppController& controller, TessellariumConsumerExpansion section)
{
    auto& state = TessellariumConsumerWindowStateStore::shared();
    controller.presentMainWindow();
    state.isLowerIslandExpanded.set(true);
    state.selectSection(section);
    drainEventLoop();
    return controller.controlWindow();
}

// The shown widget under `root` with that accessible name (the last one, in the window's order).
QWidget* shownNamed(QWidget* root, const QString& name)
{
    QWidget* found = nullptr;
    for (auto* widget : root->findChildren<QWidget*>())
        if (widget->accessibleName() == name && widget->isVisible())
            found = widget;
    return found;
}

// The last shown consumer scroll view of the window (of that accessible name, when one is given).
TessellariumConsumerScrollArea* shownScrollArea(QWidget* window, const QString& name = {})
{
    TessellariumConsumerScrollArea* found = nullptr;
    for (auto* widget : window->findChildren<QWidget*>())
        if (auto* area = dynamic_cast<TessellariumConsumerScrollArea*>(widget);
            area && area->isVisible() && (name.isEmpty() || area->accessibleName() == name))
            found = area;
    return found;
}

struct TessellariumControlWindowTest : WindowStateFromAFirstStart {};

} // namespace

TEST_F(TessellariumControlWindowTest, ADragFromTheTopOfTheMainIslandMovesThePanelByTheMouseDisplacement)
{
    TessellariumKeyCapableBorderlessPanel panel;
    panel.resize(368, 770);
    panel.move(100, 100);
    panel.show();
    // The region's corners are inside (bounds inclusive); a point just outside is not.
    EXPECT_TRUE(panel.isInDragRegion({13, 13}));
    EXPECT_TRUE(panel.isInDragRegion({355, 135}));
    EXPECT_FALSE(panel.isInDragRegion({356, 50}));
    EXPECT_FALSE(panel.isInDragRegion({200, 136}));

    send(panel, QEvent::MouseButtonPress, {200, 50}, Qt::LeftButton, Qt::LeftButton);
    EXPECT_TRUE(panel.isDragging());
    const QPoint start = panel.pos();
    send(panel, QEvent::MouseMove, {230, 90}, Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(panel.pos(), start + QPoint(30, 40));
    send(panel, QEvent::MouseButtonRelease, {230, 90}, Qt::LeftButton, Qt::NoButton);
    EXPECT_FALSE(panel.isDragging());

    // A press below the region reaches the content and starts no drag.
    const QPoint before = panel.pos();
    send(panel, QEvent::MouseButtonPress, {200, 400}, Qt::LeftButton, Qt::LeftButton);
    send(panel, QEvent::MouseMove, {260, 460}, Qt::NoButton, Qt::LeftButton);
    EXPECT_FALSE(panel.isDragging());
    EXPECT_EQ(panel.pos(), before);
}

TEST_F(TessellariumControlWindowTest, TheCompactLayoutAndTheRestoreLayout)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    // With guided setup incomplete, presenting the control window opens the actions section instead.
    shell.settings.setValue(plist::Value(true), TessellariumGuidedSetupStore::kCompletedKey);
    shell.makeServices();
    auto& controller = shell.makeController();
    auto& state = TessellariumConsumerWindowStateStore::shared();
    state.isRestoreIslandLayoutMounted.set(false);
    state.isLowerIslandExpanded.set(false);
    EXPECT_EQ(controller.consumerWindowFrame(), TessellariumConsumerWindowLayout{});
    controller.showRestoreBrowserWindow();
    const auto restore = controller.consumerWindowFrame();
    EXPECT_TRUE(restore.isRestoreLayout);
    EXPECT_GE(restore.restoreIslandWidth, 610);
    EXPECT_DOUBLE_EQ(restore.restoreIslandWidth, std::max(610.0, restore.windowWidth - 26 - 342 - 13));
    ASSERT_TRUE(controller.controlWindow());
    EXPECT_EQ(controller.controlWindow()->width(), static_cast<int>(restore.windowWidth));
    EXPECT_TRUE(state.isRestoreSectionShown());
}

TEST_F(TessellariumControlWindowTest, APaletteChangeRefreshesTheAppearanceOnceAndRedrawsTheStatusItem)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    shell.makeServices();
    auto& controller = shell.makeController();
    controller.installStatusItem();
    const int revision = TessellariumAppearanceStateStore::shared().revision.get();
    const int redraws = controller.trayRedrawCount();
    const QPalette original = QApplication::palette();
    QPalette dark = original;
    dark.setColor(QPalette::Window, QColor(30, 30, 34));
    QApplication::setPalette(dark);
    drainEventLoop();
    QApplication::setPalette(original);
    drainEventLoop();
    clock->advance(39ms);
    EXPECT_EQ(TessellariumAppearanceStateStore::shared().revision.get(), revision);
    clock->advance(1ms);
    EXPECT_EQ(TessellariumAppearanceStateStore::shared().revision.get(), revision + 1);
    EXPECT_EQ(controller.trayRedrawCount(), redraws + 1);
}

// The restore layout fills the screen; its button brings the compact window back.
TEST_F(TessellariumControlWindowTest, TheRestoreBrowserHasAWayBackToTheCompactWindow)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    shell.settings.setValue(plist::Value(true), TessellariumGuidedSetupStore::kCompletedKey);
    shell.makeServices();
    auto& controller = shell.makeController();
    auto& state = TessellariumConsumerWindowStateStore::shared();
    controller.showRestoreBrowserWindow();
    drainEventLoop();
    ASSERT_TRUE(controller.controlWindow());
    auto* back = controller.controlWindow()->findChild<QPushButton*>("CloseRestoreBrowser");
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->isVisible());
    EXPECT_TRUE(state.isRestoreIslandVisuallyPresented.get());
    back->click();
    drainEventLoop();
    // The restore island fades out first, still drawn; the window narrows a moment later and the faded
    // island leaves the layout.
    EXPECT_FALSE(state.isRestoreIslandVisuallyPresented.get());
    EXPECT_TRUE(state.isRestoreIslandLayoutMounted.get());
    RestoreBrowserWindowView* browser = nullptr;
    TessellariumControlWindowView* view = nullptr;
    for (auto* child : controller.controlWindow()->findChildren<QWidget*>()) {
        if (auto* found = dynamic_cast<RestoreBrowserWindowView*>(child))
            browser = found;
        if (auto* found = dynamic_cast<TessellariumControlWindowView*>(child))
            view = found;
    }
    ASSERT_TRUE(browser && view);
    EXPECT_TRUE(browser->isVisible());
    clock->advance(kIslandUnmountDelay);
    drainEventLoop();
    // The island's frames are drawn at the time source's now; this one finds the fade at its end.
    clock->advance(kIslandSpringSettleTime);
    EXPECT_EQ(view->restoreIslandReveal(), 0);
    view->refresh();
    EXPECT_FALSE(browser->isVisible());
    EXPECT_EQ(controller.consumerWindowFrame(), TessellariumConsumerWindowLayout{});
    EXPECT_EQ(controller.controlWindow()->width(),
              static_cast<int>(TessellariumConsumerWindowLayout{}.windowWidth));
    EXPECT_FALSE(state.isRestoreSectionShown());
    EXPECT_FALSE(back->isVisible());
    EXPECT_TRUE(controller.controlWindow()->isVisible());
    // Choosing the restore section again opens the browser beside the controls at once; the island
    // itself shows nothing under its section buttons: no note, no button that cannot open anything more.
    state.isLowerIslandExpanded.set(true);
    state.selectSection(TessellariumConsumerExpansion::restore);
    drainEventLoop();
    view->refresh();
    EXPECT_TRUE(state.isRestoreIslandLayoutMounted.get());
    (void)controller.controlWindow()->grab();
    drainEventLoop();
    QPushButton* section = nullptr;
    for (auto* button : view->findChildren<QPushButton*>("sectionButton"))
        if (button->accessibleName() == "Restore" && button->isVisible())
            section = button;
    ASSERT_TRUE(section);
    QWidget* island = section->parentWidget();
    while (island && island->objectName() != "lowerIsland")
        island = island->parentWidget();
    ASSERT_TRUE(island);
    for (auto* widget : island->findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(island) || widget->mapTo(island, QPoint(0, 0)).y() <=
                                                section->mapTo(island, QPoint(0, section->height())).y())
            continue;
        const auto* label = qobject_cast<QLabel*>(widget);
        const auto* button = qobject_cast<QAbstractButton*>(widget);
        EXPECT_FALSE((label && !label->text().isEmpty()) || button)
            << "under the section buttons: " << widget->accessibleName().toStdString() << " "
            << (label ? label->text().toStdString() : std::string());
    }
    // The island keeps to its header rows, with no tall empty panel under them.
    const int belowRows = island->height() - section->mapTo(island, QPoint(0, section->height())).y();
    EXPECT_LT(belowRows, 2 * section->height()) << "the island is " << island->height() << " points high";
}

// The backup level card under Advanced: a chip makes its preset the retention policy, which the card
// then shows; while a seed recovery is submitted no chip reacts.
TEST_F(TessellariumControlWindowTest,
       TheBackupLevelChipsChangeTheRetentionPolicyUnlessASeedRecoveryIsSubmitted)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    shell.settings.setValue(plist::Value(true), TessellariumGuidedSetupStore::kCompletedKey);
    shell.makeServices();
    AppShellEngine program(shell);
    auto& state = TessellariumConsumerWindowStateStore::shared();
    state.areAdvancedActionsExpanded.set(true);
    QWidget* window = openControlWindowOn(*program.controller, TessellariumConsumerExpansion::actions);
    ASSERT_TRUE(window);
    const auto visible = [&](const QString& name) { return shownNamed(window, name); };
    auto* title = dynamic_cast<QLabel*>(visible("Selected backup level"));
    ASSERT_TRUE(title);
    auto& retention = *shell.retention;
    EXPECT_EQ(title->text(), retention.selectedPreset() == BackupEngineRetentionPolicyPreset::mirror
                                 ? "Mirror"
                                 : "12 months");
    auto* light = dynamic_cast<QPushButton*>(visible("Light"));
    ASSERT_TRUE(light);
    EXPECT_EQ(light->toolTip(), "Up to 3 daily, 3 weekly + 2 monthly restore points.");
    QTest::mouseClick(light, Qt::LeftButton);
    drainEventLoop();
    EXPECT_EQ(retention.policy.get(), presetPolicy(BackupEngineRetentionPolicyPreset::light));
    EXPECT_FALSE(retention.hasPersistedPolicyReadFailure.get());
    EXPECT_EQ(title->text(), "Light");
    EXPECT_EQ(light->accessibleDescription(), "Selected");

    // The actions scroll in the consumer scroll view: its thumb shows while the content moves and
    // goes 1.25 s after the last move.
    auto* scroll = shownScrollArea(window);
    ASSERT_TRUE(scroll);
    ASSERT_TRUE(scroll->scrollState().showsIndicator()) << "the open cards are taller than the island";
    EXPECT_DOUBLE_EQ(scroll->indicator().opacity, 0);
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    EXPECT_DOUBLE_EQ(scroll->indicator().opacity, 0.84);
    clock->advance(kConsumerScrollActivityDuration);
    drainEventLoop();
    EXPECT_DOUBLE_EQ(scroll->indicator().opacity, 0);
    scroll->verticalScrollBar()->setValue(0);

    shell.guidedSetup->isSeedRecoverySubmitted.set(true);
    drainEventLoop();
    auto* mirror = dynamic_cast<QPushButton*>(visible("Mirror"));
    ASSERT_TRUE(mirror);
    EXPECT_FALSE(mirror->isEnabled());
    QTest::mouseClick(mirror, Qt::LeftButton);
    drainEventLoop();
    EXPECT_EQ(retention.policy.get(), presetPolicy(BackupEngineRetentionPolicyPreset::light));
    shell.guidedSetup->isSeedRecoverySubmitted.set(false);
}

// The actions, taller than their island, scroll: the thumb shown at their trailing edge has a lane of
// its own there, clear of the rows that fill the width (Account, Zira folder, Diagnostics). It was drawn
// over their right edge.
TEST_F(TessellariumControlWindowTest, TheActionsThumbStandsBesideTheFullWidthRowsNotOverThem)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    shell.settings.setValue(plist::Value(true), TessellariumGuidedSetupStore::kCompletedKey);
    shell.makeServices();
    AppShellEngine program(shell);
    auto& state = TessellariumConsumerWindowStateStore::shared();
    state.areAdvancedActionsExpanded.set(true);
    QWidget* window = openControlWindowOn(*program.controller, TessellariumConsumerExpansion::actions);
    ASSERT_TRUE(window);
    auto* scroll = shownScrollArea(window, "Actions");
    ASSERT_TRUE(scroll);
    ASSERT_TRUE(scroll->scrollState().showsIndicator()) << "the open cards are taller than the island";
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), scroll->mapToGlobal(QPointF(5, 5)));
    QCoreApplication::sendEvent(scroll, &enter);
    const auto thumb = scroll->indicator();
    ASSERT_GT(thumb.opacity, 0) << "the pointer is over the view";
    const double thumbLeft = thumb.centerX - thumb.thumbWidth / 2;
    int rows = 0;
    for (auto* row : scroll->widget()->findChildren<QPushButton*>("actionRow")) {
        if (!row->isVisibleTo(scroll->widget()))
            continue;
        ++rows;
        const int right = row->mapTo(scroll, QPoint(row->width(), 0)).x();
        EXPECT_LE(right, thumbLeft) << row->accessibleName().toStdString() << " ends at " << right
                                    << ", the thumb starts at " << thumbLeft;
    }
    EXPECT_GE(rows, 2);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(scroll, &leave);
}

// The Zira row follows Zira's published state: while a folder warps it reads "Warping" and takes no new
// folder; while a marker folder is restored it keeps its name but takes none either.
TEST_F(TessellariumControlWindowTest, TheZiraRowReadsWarpingWhileZiraWarps)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    shell.settings.setValue(plist::Value(true), TessellariumGuidedSetupStore::kCompletedKey);
    shell.makeServices();
    auto& controller = shell.makeController();
    QWidget* window = openControlWindowOn(controller, TessellariumConsumerExpansion::actions);
    const auto row = [&](const QString& name) -> QPushButton* {
        for (auto* button : window->findChildren<QPushButton*>())
            if (button->accessibleName() == name && button->isVisible())
                return button;
        return nullptr;
    };
    ASSERT_TRUE(row("Zira folder"));
    EXPECT_TRUE(row("Zira folder")->isEnabled());
    auto state = shell.warp->runtimeState.get();
    state.isWarping = true;
    shell.warp->runtimeState.set(state);
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return row("Warping") != nullptr; }, std::chrono::seconds(5)));
    EXPECT_FALSE(row("Warping")->isEnabled());
    EXPECT_EQ(row("Warping")->toolTip(), "Uploading, verifying, then replacing the local folder.");
    state.isWarping = false;
    state.isRestoring = true;
    shell.warp->runtimeState.set(state);
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return row("Zira folder") != nullptr; }, std::chrono::seconds(5)));
    EXPECT_FALSE(row("Zira folder")->isEnabled());
    state.isRestoring = false;
    shell.warp->runtimeState.set(state);
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return row("Zira folder") && row("Zira folder")->isEnabled(); },
                                          std::chrono::seconds(5)));
}

// Every row of the actions section says on hover what it does, in the window's language: the
// Diagnostics row too, which opens the diagnostics window.
TEST_F(TessellariumControlWindowTest, EveryActionRowSaysWhatItDoesAndDiagnosticsOpensItsWindow)
{
    ::setenv("TESSELLARIUM_RESOURCES", TESS_BUNDLE_RESOURCES_DIR, 0);
    for (const TessellariumLanguage language : {TessellariumLanguage(TessellariumLanguage::english),
                                                TessellariumLanguage(TessellariumLanguage::spanish),
                                                TessellariumLanguage(TessellariumLanguage::japanese)}) {
        SCOPED_TRACE(std::string(language.rawValue()));
        VirtualClock::Install clock(VirtualClock::Mode::manual);
        AppShellHarness shell;
        ChosenLanguage chosen(shell, language);
        shell.settings.setValue(plist::Value(true), TessellariumGuidedSetupStore::kCompletedKey);
        shell.makeServices();
        auto& controller = shell.makeController();
        QWidget* window = openControlWindowOn(controller, TessellariumConsumerExpansion::actions);
        ASSERT_TRUE(window);
        QPushButton* diagnostics = nullptr;
        int rows = 0;
        for (auto* button : window->findChildren<QPushButton*>("actionRow")) {
            if (!button->isVisible())
                continue;
            ++rows;
            EXPECT_FALSE(button->toolTip().isEmpty()) << button->accessibleName().toStdString();
            if (button->accessibleName() == QString::fromStdString(localizedString(
                                                "consumer.window.diagnostics", "Diagnostics", language)))
                diagnostics = button;
        }
        EXPECT_GE(rows, 5);
        ASSERT_TRUE(diagnostics);
        EXPECT_EQ(diagnostics->toolTip().toStdString(),
                  localizedString("consumer.window.diagnostics-help", "", language));
        QTest::mouseClick(diagnostics, Qt::LeftButton);
        drainEventLoop();
        ASSERT_TRUE(controller.diagnosticsWindow());
        EXPECT_TRUE(controller.diagnosticsWindow()->isVisible());
        controller.diagnosticsWindow()->close();
        TessellariumConsumerWindowStateStore::shared().isLowerIslandExpanded.set(false);
        drainEventLoop();
    }
}

// The Zira row hands the chosen folder to Zira through the Finder's handoff request and has it processed
// at once (this Zira declines it with its reason); a request that cannot be written is logged and Zira is
// not asked.
TEST_F(TessellariumControlWindowTest, TheZiraRowHandsTheChosenFolderToZirasFinderPath)
{
    struct OneFolder final : TessellariumItemChooser {
        std::vector<std::filesystem::path> answer;
        std::vector<bool> multiple;
        void chooseItems(bool allowsMultipleSelection, Completion completion) override
        {
            multiple.push_back(allowsMultipleSelection);
            completion(answer);
        }
        void chooseExclusionItems(Completion) override {}
    };
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    shell.settings.setValue(plist::Value(true), TessellariumGuidedSetupStore::kCompletedKey);
    shell.makeServices();
    auto& controller = shell.makeController();
    QWidget* window = openControlWindowOn(controller, TessellariumConsumerExpansion::actions);
    TessellariumControlWindowView* view = nullptr;
    for (auto* child : window->findChildren<QWidget*>())
        if (auto* found = dynamic_cast<TessellariumControlWindowView*>(child))
            view = found;
    ASSERT_TRUE(view);
    auto chooser = std::make_shared<OneFolder>();
    view->setItemChooser(chooser);
    QPushButton* row = nullptr;
    for (auto* button : view->findChildren<QPushButton*>())
        if (button->accessibleName() == "Zira folder" && button->isVisible())
            row = button;
    ASSERT_TRUE(row);
    EXPECT_EQ(row->toolTip().toStdString(), "Move a folder off this computer; keep file manager access.");
    EXPECT_TRUE(row->text().startsWith("ZIRA FOLDER"));

    const auto folder = shell.home.path() / "Projects";
    std::filesystem::create_directories(folder);
    chooser->answer = {folder / "." / "sub" / ".."};
    QTest::mouseClick(row, Qt::LeftButton);
    // The request reaches the program's Zira, whose warp waits for the storage daemon this shell does not
    // run: the handoff is kept and tried again later.
    const auto skipped = [&] {
        return std::count_if(shell.log.begin(), shell.log.end(), [&](const LogLine& line) {
            return line.source == "Zira" &&
                   line.message == "Deferred Finder warpFolder handoff for " + folder.string() +
                                       ". The queued request will retry automatically.";
        });
    };
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return skipped() == 1; }, std::chrono::seconds(5)));
    EXPECT_EQ(chooser->multiple, std::vector<bool>{false});
    EXPECT_FALSE(std::filesystem::is_empty(finderHandoffFolder(shell.warpRoot())));

    // The shared Zira folder cannot take the request: logged, and Zira is not asked.
    std::filesystem::remove_all(shell.warpRoot());
    std::filesystem::create_directories(shell.warpRoot().parent_path());
    writeFileBytes(shell.warpRoot(), std::string_view("not a folder"));
    QTest::mouseClick(row, Qt::LeftButton);
    drainEventLoop();
    EXPECT_EQ(skipped(), 1);
    const auto failed = std::count_if(shell.log.begin(), shell.log.end(), [](const LogLine& line) {
        return line.source == "Zira" && line.kind == "error" &&
               line.message.starts_with("Zira handoff failed: ");
    });
    EXPECT_EQ(failed, 1);

    // Nothing chosen: nothing is written.
    chooser->answer.clear();
    QTest::mouseClick(row, Qt::LeftButton);
    drainEventLoop();
    EXPECT_EQ(chooser->multiple.size(), 3u);
}

// With Common Documents on, the protected items list starts with its row: the scope as help, the
// sentence on where its snapshots are kept, and a stop button that waits while a backup runs.
TEST_F(TessellariumControlWindowTest, TheCommonDocumentsRowComesFirstAndItsStopWaitsForABackup)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    shell.settings.setValue(plist::Value(true), TessellariumGuidedSetupStore::kCompletedKey);
    shell.makeServices();
    AppShellEngine program(shell);
    auto documents = shell.commonDocuments.liveState.get();
    documents.isSourceEnabled = true;
    shell.commonDocuments.liveState.set(documents);
    QWidget* window = openControlWindowOn(*program.controller, TessellariumConsumerExpansion::sources);
    const auto visible = [&](const QString& name) { return shownNamed(window, name); };
    // The row, not the quick choice of the same name.
    QFrame* row = nullptr;
    for (auto* frame : window->findChildren<QFrame*>("editorCard"))
        if (frame->accessibleName() == "Common Documents" && frame->isVisible())
            row = frame;
    ASSERT_TRUE(row);
    QStringList shown;
    for (auto* label : row->findChildren<QLabel*>())
        shown << label->text();
    // The status line is the availability sentence: the storage is not checked yet.
    EXPECT_TRUE(shown.contains("Checking cloud folder storage.")) << shown.join(" | ").toStdString();
    for (auto* label : row->findChildren<QLabel*>()) {
        if (label->text() == "Common Documents") {
            EXPECT_EQ(label->toolTip(),
                      QString::fromUtf8("Desktop + Documents + Downloads \u00b7 .pdf/.docx/.xlsx"));
        }
    }
    auto* stop = dynamic_cast<QPushButton*>(visible("Remove Common Documents"));
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->toolTip(), "Stop future Common Documents scans; saved backups are not deleted here.");
    EXPECT_TRUE(stop->isEnabled());
    BackupEngineControllerTestAccess::changeLiveState(
        *program.engine, [](BackupEngineLiveState& s) { s.isRunningBackup = true; });
    drainEventLoop();
    stop = dynamic_cast<QPushButton*>(visible("Remove Common Documents"));
    ASSERT_TRUE(stop);
    EXPECT_FALSE(stop->isEnabled());
    BackupEngineControllerTestAccess::changeLiveState(
        *program.engine, [](BackupEngineLiveState& s) { s.isRunningBackup = false; });

    // Once checked, the controller says this build has no storage for it, and the row says so; with
    // test storage the row shows the controller's own description.
    const auto statusLine = [&] {
        for (auto* frame : window->findChildren<QFrame*>("editorCard"))
            if (frame->accessibleName() == "Common Documents" && frame->isVisible())
                for (auto* label : frame->findChildren<QLabel*>())
                    if (label->toolTip().startsWith("Desktop") && label->text() != "Common Documents")
                        return label->text();
        return QString();
    };
    shell.commonDocuments.refreshStorageStatus();
    drainEventLoop();
    EXPECT_EQ(statusLine().toStdString(), "The cloud folder is not available for Tessellarium.");
    documents = shell.commonDocuments.liveState.get();
    documents.availabilityCondition = TessellariumCommonDocumentsAvailabilityCondition::testStorage;
    documents.storageStatusDescription = "Test storage at /tmp/documents.";
    shell.commonDocuments.liveState.set(documents);
    drainEventLoop();
    EXPECT_EQ(statusLine().toStdString(), "Test storage at /tmp/documents.");
}

// The row's folder button asks the folder dialog for the synced folder Common Documents keeps its
// snapshots in; the choice is kept and the storage is checked there.
TEST_F(TessellariumControlWindowTest, TheCommonDocumentsRowChoosesItsSyncedFolderWithTheFolderDialog)
{
    struct OneFolder final : TessellariumItemChooser {
        std::vector<std::filesystem::path> answer;
        int asked = 0;
        void chooseItems(bool, Completion completion) override
        {
            ++asked;
            completion(answer);
        }
        void chooseExclusionItems(Completion) override {}
    };
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    shell.settings.setValue(plist::Value(true), TessellariumGuidedSetupStore::kCompletedKey);
    shell.makeServices();
    AppShellEngine program(shell);
    auto documents = shell.commonDocuments.liveState.get();
    documents.isSourceEnabled = true;
    shell.commonDocuments.liveState.set(documents);
    QWidget* window = openControlWindowOn(*program.controller, TessellariumConsumerExpansion::sources);
    TessellariumControlWindowView* view = nullptr;
    for (auto* child : window->findChildren<QWidget*>())
        if (auto* found = dynamic_cast<TessellariumControlWindowView*>(child))
            view = found;
    ASSERT_TRUE(view);
    auto chooser = std::make_shared<OneFolder>();
    view->setItemChooser(chooser);
    auto* choose = dynamic_cast<QPushButton*>(shownNamed(window, "Choose cloud folder"));
    ASSERT_TRUE(choose);
    EXPECT_EQ(choose->toolTip(), "Keep Common Documents backups in a synced cloud folder of your choice.");

    // Nothing chosen: nothing is kept.
    QTest::mouseClick(choose, Qt::LeftButton);
    drainEventLoop();
    EXPECT_EQ(chooser->asked, 1);
    EXPECT_FALSE(shell.commonDocuments.chosenSyncedFolder());

    const auto synced = shell.home.path() / "Nextcloud";
    std::filesystem::create_directories(synced);
    chooser->answer = {synced};
    const int refreshes = shell.commonDocuments.storageStatusRefreshCount();
    QTest::mouseClick(choose, Qt::LeftButton);
    drainEventLoop();
    EXPECT_EQ(shell.commonDocuments.chosenSyncedFolder(), synced);
    EXPECT_EQ(shell.commonDocuments.storageStatusRefreshCount(), refreshes + 1);
}

// A control's help shows at once in the browser's one slot; moving straight from one control to
// another shows the second whichever way the leave and the enter arrive.
TEST_F(TessellariumControlWindowTest, TheRestoreBrowserShowsAControlsHelpAtOnceOneAtATime)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    shell.settings.setValue(plist::Value(true), TessellariumGuidedSetupStore::kCompletedKey);
    shell.makeServices();
    auto& controller = shell.makeController();
    controller.showRestoreBrowserWindow();
    drainEventLoop();
    ASSERT_TRUE(controller.controlWindow());
    auto* browser = dynamic_cast<RestoreBrowserWindowView*>(
        controller.controlWindow()->findChild<QWidget*>("RestoreBrowserWindowView"));
    ASSERT_TRUE(browser);
    auto* search = browser->findChild<QLineEdit*>();
    auto* slot = browser->findChild<QLabel*>("browserHelp");
    auto* header = browser->findChild<QPushButton*>("sectionHeader");
    ASSERT_TRUE(search && slot && header);
    // The slot shows whatever help a control carries; these two carry texts of the test's own.
    search->setToolTip("Search  every\n backup");
    header->setToolTip("Backups");
    const auto hover = [](QWidget* widget, QEvent::Type type) {
        QEvent event(type);
        QCoreApplication::sendEvent(widget, &event);
    };
    hover(search, QEvent::Enter);
    EXPECT_EQ(browser->hoverHelp().text(), "Search every backup");
    EXPECT_TRUE(slot->isVisible());
    hover(header, QEvent::Enter);
    hover(search, QEvent::Leave);
    EXPECT_EQ(slot->text(), "Backups");
    hover(header, QEvent::Leave);
    EXPECT_FALSE(browser->hoverHelp().text());
    EXPECT_FALSE(slot->isVisible());
}

// The diagnostics window has no entry of its own: taps on the schedule row's "Last" and then "Next"
// open it, and "Next" taps alone do not.
TEST(TessellariumDiagnosticsWindowTest, TapsOnLastThenNextOpenTheDiagnosticsWindow)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    shell.settings.setValue(plist::Value(true), TessellariumGuidedSetupStore::kCompletedKey);
    shell.makeServices();
    auto& controller = shell.makeController();
    controller.presentMainWindow();
    drainEventLoop();
    ASSERT_TRUE(controller.controlWindow());
    const auto chip = [&](const QString& name) -> QPushButton* {
        for (auto* button : controller.controlWindow()->findChildren<QPushButton*>())
            if (button->accessibleName() == name && button->isVisible())
                return button;
        return nullptr;
    };
    const auto tap = [&](const QString& name, int times) {
        auto* button = chip(name);
        ASSERT_TRUE(button) << name.toStdString();
        for (int i = 0; i < times; ++i) {
            QTest::mouseClick(button, Qt::LeftButton);
            clock->advance(1s);
        }
        drainEventLoop();
    };
    const auto shown = [&] {
        return controller.diagnosticsWindow() && controller.diagnosticsWindow()->isVisible();
    };
    tap("Next", 10);
    EXPECT_FALSE(shown());
    tap("Last", TessellariumDiagnosticsUnlockSequence::kLastClickCount);
    tap("Next", TessellariumDiagnosticsUnlockSequence::kNextClickCount);
    EXPECT_TRUE(shown());
}

// The diagnostics window follows the activity log and the daemon's state as they change.
TEST(TessellariumDiagnosticsWindowTest, TheWindowFollowsTheLogAndTheDaemonWithoutTyping)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    shell.makeServices();
    auto& controller = shell.makeController();
    controller.showDiagnosticsWindow();
    drainEventLoop();
    ASSERT_TRUE(controller.diagnosticsWindow());
    auto* log = controller.diagnosticsWindow()->findChild<QPlainTextEdit*>();
    ASSERT_TRUE(log);
    const std::string line =
        "A line written while the diagnostics window is open " + UUID::random().uuidString();
    TessellariumActivityLogStore::shared().append("Test", TessellariumActivityLogEntryKind::action, line);
    shell.renterd->updateLiveState([](RenterdLiveState& state) {
        state.currentOperationDescription = "A status the window must follow.";
    });
    drainEventLoop();
    EXPECT_TRUE(log->toPlainText().contains(QString::fromStdString(line)));
    bool follows = false;
    for (const auto* label : controller.diagnosticsWindow()->findChildren<QLabel*>())
        follows = follows || label->text().contains("A status the window must follow.");
    EXPECT_TRUE(follows);
}

// The daemon's tiles in the diagnostics window follow one copy of its state.
TEST(TessellariumDiagnosticsWindowTest, TheDaemonReadoutsFollowItsState)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    shell.makeServices();
    auto& controller = shell.makeController();
    controller.showDiagnosticsWindow();
    drainEventLoop();
    QWidget* window = controller.diagnosticsWindow();
    ASSERT_TRUE(window);
    const auto tile = [&](const char* title) -> std::string {
        auto* view = test::named<TessellariumDiagnosticsMetricTileView>(window, title);
        return view ? view->value().toStdString() : "(no tile " + std::string(title) + ")";
    };
    const auto error = [&]() -> std::string {
        auto* line = test::named<QLabel>(window, "Renterd error");
        return line ? line->text().toStdString() : "";
    };
    EXPECT_EQ(tile("Utilization"), "Zero %");
    EXPECT_EQ(tile("Next Prune"), "Nothing queued");
    EXPECT_EQ(tile("Spend Audit"), "Waiting");
    EXPECT_EQ(tile("Prune Audit"), "No prune");
    EXPECT_EQ(tile("Contract"), "13 wk / 13104 blk");
    EXPECT_EQ(tile("Renew"), "4 wk / 4032 blk");
    EXPECT_EQ(error(), "");
    shell.renterd->updateLiveState([](RenterdLiveState& state) {
        state.lastErrorDescription = "The daemon went away.";
        state.backupBucketUploadedBytesUsed = 1000;
        state.backupBucketPayloadBytesUsed = 400;
        state.backupBucketManifestBytesUsed = 100;
        state.isContractPruningEnabled = true;
        state.networkReclaimablePrunableBytes = 4096;
        state.isAutopilotPruning = true;
        state.spendActivityCountSinceLaunch = 2;
        state.renewWindowBlocks = 288;
    });
    drainEventLoop();
    EXPECT_EQ(tile("Utilization"), "50.0%");
    EXPECT_EQ(tile("Next Prune"), "Now");
    EXPECT_EQ(tile("Spend Audit"), "2 events");
    EXPECT_EQ(tile("Prune Audit"), "Queued");
    EXPECT_EQ(tile("Contract"), "13 wk / 13104 blk");
    EXPECT_EQ(tile("Renew"), "2 d / 288 blk");
    EXPECT_EQ(tile("Pruning"), "Running");
    EXPECT_EQ(error(), "The daemon went away.");
}

// The engine's engineering actions in the diagnostics window: "Save" is offered once there are folders to
// save and saves them; "Publish Pending Snapshot Now" only while a pending snapshot waits and nothing is
// in the way, and a publication that fails says so in the window and is recorded by the engine.
TEST(TessellariumDiagnosticsWindowTest, TheEngineActionsAreOfferedWhenTheyMayRunAndSayWhatTheyDid)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    shell.makeServices();
    AppShellEngine program(shell);
    auto& engine = *program.engine;
    engine.runScheduling().setSuspendedForTests(false);
    program.controller->showDiagnosticsWindow();
    drainEventLoop();
    QWidget* window = program.controller->diagnosticsWindow();
    ASSERT_TRUE(window);
    auto* save = test::named<QPushButton>(window, "Save source folders");
    auto* publish = test::named<QPushButton>(window, "Publish Pending Snapshot Now");
    auto* folders = test::named<TessellariumDiagnosticsStatusDial>(window, "Folders");
    ASSERT_TRUE(save && publish && folders);
    EXPECT_FALSE(save->isEnabled());
    EXPECT_FALSE(publish->isEnabled());

    const auto folder = shell.home.path() / "Documents";
    std::filesystem::create_directories(folder);
    engine.publishSourceFolders({BackupEngineSourceFolder{UUID::random(), folder.string()}});
    drainEventLoop();
    ASSERT_TRUE(save->isEnabled());
    EXPECT_EQ(folders->dial().value, "1");
    test::click(window, "Save source folders");
    ASSERT_TRUE(BackupEngineControllerTestAccess::loadSavedConfiguration(engine));
    EXPECT_EQ(BackupEngineControllerTestAccess::loadSavedConfiguration(engine)->sourceFolders.size(), 1u);

    // A pending snapshot waits, but a saved state that cannot be read keeps the action withdrawn.
    engine.pendingSnapshot().hold(BackupEnginePendingSnapshotState{});
    BackupEngineControllerTestAccess::persistedStateSafetyFaults(engine).record(
        BackupEnginePersistedStateSafetyFaultKind::runJournal, "unreadable");
    program.controller->showDiagnosticsWindow();
    drainEventLoop();
    EXPECT_FALSE(publish->isEnabled());
    BackupEngineControllerTestAccess::persistedStateSafetyFaults(engine).clearAll();
    program.controller->showDiagnosticsWindow();
    drainEventLoop();
    ASSERT_TRUE(publish->isEnabled());
    // No daemon runs here: the publication waits its 20 s for upload readiness in vain and fails, and the
    // activity log and the engine say so. Meanwhile the action is not offered twice.
    test::click(window, "Publish Pending Snapshot Now");
    EXPECT_FALSE(publish->isEnabled());
    const auto failureLogged = [&] {
        for (const auto& line : shell.log)
            if (line.source == "Backup Engine" && line.kind == "error" &&
                line.message.rfind("Manual publish failed: ", 0) == 0)
                return true;
        return false;
    };
    for (int second = 0; second < 60 && !failureLogged(); ++second) {
        clock->advance(1s);
        drainEventLoop();
    }
    EXPECT_TRUE(failureLogged());
    EXPECT_TRUE(engine.liveState().get().lastErrorDescription);
}

// The Recovery Lab's tests that need an archive are not offered without one; one that fails says so in
// the activity log under the Recovery Lab.
TEST(TessellariumDiagnosticsWindowTest, TheSeedRecoveryDryRunRunsFromItsButtonAndSaysWhyItCannot)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    shell.makeServices();
    auto& controller = shell.makeController();
    controller.showDiagnosticsWindow();
    drainEventLoop();
    QWidget* window = controller.diagnosticsWindow();
    ASSERT_TRUE(window);
    ASSERT_EQ(shell.recoveryLab->liveState.get().archiveCount, 0);
    for (const char* name : {"Load Archived Recovery Anchors", "Run Seed Recovery Dry Run",
                             "Recover From Seed", "Restore Latest Archive", "Show Recovery Archives"}) {
        auto* button = test::named<QPushButton>(window, name);
        ASSERT_TRUE(button) << name;
        EXPECT_FALSE(button->isEnabled()) << name;
    }
    auto* archives = test::named<TessellariumDiagnosticsStatusDial>(window, "Archives");
    ASSERT_TRUE(archives);
    EXPECT_EQ(archives->dial().value, "0");
    EXPECT_EQ(archives->dial().tone, TessellariumDiagnosticsTone::muted);
    // Preparing test data needs the services the program installs; without them it is refused.
    test::click(window, "Prepare Test Backup + Zira Data");
    const auto logged = [&] {
        for (const auto& line : shell.log)
            if (line.source == "Recovery Lab" && line.kind == "error" &&
                line.message.rfind("Prepare test data failed: ", 0) == 0)
                return true;
        return false;
    };
    driveEventLoopUntil(logged);
    EXPECT_TRUE(logged());
    EXPECT_FALSE(shell.recoveryLab->liveState.get().isRunning);
}

// The daemon's start and stop in the diagnostics window are offered only while the daemon service
// allows them: no start while the account waits for its seed recovery or a daemon runs, a stop only
// while one runs. The stop keeps automatic starts off, and a person's start lifts that again.
TEST(TessellariumDiagnosticsWindowTest, TheDaemonsStartAndStopAreOfferedOnlyWhenTheyMayRun)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    shell.makeServices();
    auto& controller = shell.makeController();
    controller.showDiagnosticsWindow();
    drainEventLoop();
    ASSERT_TRUE(controller.diagnosticsWindow());
    auto* start = test::named<QPushButton>(controller.diagnosticsWindow(), "Start renterd");
    auto* stop = test::named<QPushButton>(controller.diagnosticsWindow(), "Stop renterd");
    ASSERT_TRUE(start);
    ASSERT_TRUE(stop);
    auto& renterd = *shell.renterd;
    // This computer holds no daemon database: its account waits for a recovery from its seed.
    ASSERT_TRUE(renterd.seedCustody().currentAccountNeedsSeedRecoveryAfterLocalReset());
    EXPECT_FALSE(start->isEnabled());
    EXPECT_FALSE(stop->isEnabled());

    renterd.seedCustody().setCurrentAccountNeedsSeedRecoveryAfterLocalReset(false);
    renterd.updateLiveState([](RenterdLiveState& state) { state.isProcessRunning = true; });
    drainEventLoop();
    EXPECT_FALSE(start->isEnabled());
    ASSERT_TRUE(stop->isEnabled());
    QTest::mouseClick(stop, Qt::LeftButton);
    driveEventLoopUntil([&] { return !renterd.supervisor().isDiagnosticsStopTaskRunning(); });
    drainEventLoop();
    EXPECT_EQ(renterd.liveState.get().currentOperationDescription, "renterd was stopped.");
    EXPECT_TRUE(renterd.supervisor().isAutomaticStartSuppressed());
    EXPECT_FALSE(stop->isEnabled());
    ASSERT_TRUE(start->isEnabled());

    // The start is for this computer's saved account.
    storeActiveWalletSeed("abandon ability able");
    QTest::mouseClick(start, Qt::LeftButton);
    EXPECT_FALSE(renterd.supervisor().isAutomaticStartSuppressed());
    EXPECT_TRUE(renterd.supervisor().isStartupTaskRunning());
    EXPECT_FALSE(start->isEnabled());
    // The launch itself belongs to the supervisor's tests: it ends here.
    renterd.supervisor().cancelLifecycleTasks();
    drainEventLoop();
}

// The keyboard closes the window, from the search field as from the log: Escape and Ctrl+W.
TEST(TessellariumDiagnosticsWindowTest, EscapeAndControlWCloseTheWindow)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    shell.makeServices();
    auto& controller = shell.makeController();
    struct Case {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool fromSearch;
    };
    for (const Case& c : {Case{"Escape in the search field", Qt::Key_Escape, Qt::NoModifier, true},
                          Case{"Ctrl+W in the search field", Qt::Key_W, Qt::ControlModifier, true},
                          Case{"Escape in the log", Qt::Key_Escape, Qt::NoModifier, false},
                          Case{"Ctrl+W in the log", Qt::Key_W, Qt::ControlModifier, false}}) {
        controller.showDiagnosticsWindow();
        drainEventLoop();
        QWidget* window = controller.diagnosticsWindow();
        ASSERT_TRUE(window);
        ASSERT_TRUE(window->isVisible()) << c.name;
        QWidget* target = c.fromSearch ? static_cast<QWidget*>(window->findChild<QLineEdit*>())
                                       : static_cast<QWidget*>(window->findChild<QPlainTextEdit*>());
        ASSERT_TRUE(target);
        target->setFocus();
        QTest::keyClick(target, c.key, c.modifiers);
        drainEventLoop();
        EXPECT_FALSE(window->isVisible()) << c.name;
    }
    // A key the window does not take leaves it open.
    controller.showDiagnosticsWindow();
    drainEventLoop();
    QTest::keyClick(controller.diagnosticsWindow()->findChild<QLineEdit*>(), Qt::Key_A);
    drainEventLoop();
    EXPECT_TRUE(controller.diagnosticsWindow()->isVisible());
}

// "Check for Updates" shows what the check found, here that no feed is configured.
TEST(TessellariumUpdateCheckTest, TheResultOfACheckThePersonAskedForIsShown)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    shell.makeServices();
    TessellariumUpdateService updates(
        *shell.internet, std::nullopt,
        [](std::string) -> QCoro::Task<std::string> { co_return std::string(); }, "1.0", "1",
        TessellariumDistributionChannel::website);
    updates.start();
    auto services = shell.services();
    services.updates = &updates;
    TessellariumAppController controller(services);
    EXPECT_FALSE(controller.updateCheckResultWindow());
    controller.handleCheckForUpdates();
    drainEventLoop();
    ASSERT_TRUE(controller.updateCheckResultWindow());
    EXPECT_TRUE(controller.updateCheckResultWindow()->isVisible());
    const auto* box = dynamic_cast<QMessageBox*>(controller.updateCheckResultWindow());
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text().toStdString(), "No update feed is configured for this copy of Tessellarium.");
    updates.stop();
}

// A protected folder is the path it was saved with: nothing tells the program that it was renamed on
// disk, so its row stays under the old name. The person's way on is the row's own remove button, which
// works on a folder that is no longer there, and the folder dialog with the new name; the saved
// configuration follows both, and nothing names the old path afterwards.
TEST_F(TessellariumControlWindowTest, ARenamedProtectedFolderIsRemovedByItsRowAndChosenAgainUnderItsNewName)
{
    struct ChosenFolders final : TessellariumItemChooser {
        std::vector<std::filesystem::path> answer;
        void chooseItems(bool, Completion completion) override { completion(answer); }
        void chooseExclusionItems(Completion) override {}
    };
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    shell.settings.setValue(plist::Value(true), TessellariumGuidedSetupStore::kCompletedKey);
    shell.makeServices();
    AppShellEngine program(shell);
    const auto letters = shell.home.path() / "Letters";
    std::filesystem::create_directories(letters);
    QWidget* window = openControlWindowOn(*program.controller, TessellariumConsumerExpansion::sources);
    auto* view = first<TessellariumControlWindowView>(window);
    ASSERT_TRUE(view);
    auto chooser = std::make_shared<ChosenFolders>();
    view->setItemChooser(chooser);
    chooser->answer = {letters};
    click(view, "Custom Folders");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(shownNamed(window, "Remove Letters"));
    const auto savedPaths = [&] {
        std::vector<std::string> paths;
        for (const auto& folder : program.engine->sourceFolders().get())
            paths.push_back(folder.path);
        return paths;
    };
    ASSERT_EQ(savedPaths(), std::vector<std::string>{letters.string()});

    const auto renamed = shell.home.path() / "Letters 2026";
    std::filesystem::rename(letters, renamed);
    view->refresh();
    drainEventLoop();
    auto* remove = dynamic_cast<QPushButton*>(shownNamed(window, "Remove Letters"));
    ASSERT_TRUE(remove) << "the row keeps the saved path";
    ASSERT_TRUE(remove->isEnabled());
    QTest::mouseClick(remove, Qt::LeftButton);
    drainEventLoop();
    EXPECT_FALSE(shownNamed(window, "Remove Letters"));
    EXPECT_TRUE(savedPaths().empty());

    chooser->answer = {renamed};
    click(view, "Custom Folders");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(shownNamed(window, "Remove Letters 2026"));
    EXPECT_FALSE(shownNamed(window, "Remove Letters"));
    EXPECT_EQ(savedPaths(), std::vector<std::string>{renamed.string()});
    // The configuration the next launch loads holds the new name only.
    BackupEngineControllerTestAccess::loadSourceConfiguration(*program.engine);
    EXPECT_EQ(savedPaths(), std::vector<std::string>{renamed.string()});
}
