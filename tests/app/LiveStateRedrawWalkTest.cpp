// The control window while a backup of many small files runs, walked through the real widgets on the
// offscreen platform over the program's controller and the local daemon (started by the test on
// 127.0.0.1). The engine's live state moves at every file; the main thread that redraws the windows is
// also the one that uploads the files, so each redraw's work is the person's backup slowed. Counted here,
// never timed: the redraws per turn of the event loop, the style sheets set again, and the redraws of
// the versions browser while it is not shown.
#include "tests/app/ControlWindowWalkFixture.h"
#include "tests/app/WindowWidgets.h"
#include "tests/support/BackupEngineControllerTestAccess.h"

#include "app/presentation/TessellariumConsumerWindowState.h"
#include "app/windows/RestoreBrowserWindowView.h"
#include "app/windows/TessellariumControlWindowView.h"

#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

using namespace tess;
using namespace tess::test;
using namespace std::chrono_literals;

namespace {

// Counts the style changes a widget and everything under it receive: a style sheet set on any of them,
// even the one it already had, polishes it again and sends it one.
class StyleChangeCount : public QObject {
public:
    explicit StyleChangeCount(QWidget* root)
    {
        root->installEventFilter(this);
        for (auto* child : root->findChildren<QWidget*>())
            child->installEventFilter(this);
    }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::StyleChange)
            ++count;
        return false;
    }
};

struct LiveStateRedrawWalk : ControlWindowWalkFixture {
    TessellariumControlWindowView* view = nullptr;

    void openTheWindow()
    {
        shell.guidedSetup->isComplete.set(true);
        controller->presentMainWindow();
        drainEventLoop();
        view = first<TessellariumControlWindowView>(controller->controlWindow());
        ASSERT_TRUE(view);
        view->refresh();
        if (!TessellariumConsumerWindowStateStore::shared().isLowerIslandExpanded.get())
            click(view, "Show controls", "lowerIslandToggle");
        ASSERT_FALSE(HasFatalFailure());
    }

    // `files` uploaded files, each moving the live state as the engine's upload does, within one turn.
    void uploaded(int files)
    {
        for (int i = 0; i < files; ++i)
            BackupEngineControllerTestAccess::changeLiveState(
                *engine, [](BackupEngineLiveState& s) { ++s.uploadedFileCount; });
    }
};

} // namespace

TEST_F(LiveStateRedrawWalk, TheShownWindowRedrawsOncePerTurnOfFilesAndSetsNoStyleSheetAgain)
{
    openTheWindow();
    ASSERT_FALSE(HasFatalFailure());
    click(view, "Actions", "sectionButton");
    ASSERT_FALSE(HasFatalFailure());
    auto* card = named<QFrame>(view, "Internet");
    ASSERT_TRUE(card);
    const StyleChangeCount sets(card);
    const auto before = view->refreshCount();

    // Fifty files within one turn are drawn once, at the next turn, with the state after the last.
    uploaded(50);
    EXPECT_EQ(view->refreshCount(), before);
    drainEventLoop();
    EXPECT_EQ(view->refreshCount(), before + 1);
    // A file at each turn is drawn at each turn: nothing waits longer than the next one.
    for (int turn = 0; turn < 20; ++turn) {
        uploaded(1);
        drainEventLoop();
    }
    EXPECT_GE(view->refreshCount(), before + 21);
    // Nothing the card shows moved with the files: its sheets stay as they were set.
    EXPECT_EQ(sets.count, 0);

    // A change of what the card shows still restyles it: the chosen mode takes the status's tint.
    auto* paused = named<QPushButton>(view, "Paused");
    auto* unlimited = named<QPushButton>(view, "Unlimited");
    ASSERT_TRUE(paused && unlimited);
    const QString unchosen = paused->styleSheet();
    click(view, "Paused");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_GT(sets.count, 0);
    EXPECT_NE(paused->styleSheet(), unchosen);
    EXPECT_EQ(unlimited->styleSheet(), unchosen);
    click(view, "Automatic");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(paused->styleSheet(), unchosen);
}

TEST_F(LiveStateRedrawWalk, TheBrowserBehindAnotherSectionDrawsNothingForFilesAndTheStateOfTheMomentWhenBack)
{
    openTheWindow();
    ASSERT_FALSE(HasFatalFailure());
    click(view, "Restore", "sectionButton");
    ASSERT_FALSE(HasFatalFailure());
    auto* browser = first<RestoreBrowserWindowView>(view);
    ASSERT_TRUE(browser);
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return browser->isVisible(); }, 30s));
    click(view, "Actions", "sectionButton");
    ASSERT_FALSE(HasFatalFailure());
    // The browser fades out beside the controls before it leaves.
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return !browser->isVisible(); }, 30s));
    drainEventLoop();
    const auto redraws = browser->redrawCount();

    for (int turn = 0; turn < 20; ++turn) {
        uploaded(5);
        drainEventLoop();
    }
    // A restore starts while the browser is away.
    BackupEngineControllerTestAccess::changeLiveState(*engine,
                                                      [](BackupEngineLiveState& s) { s.isRestoring = true; });
    drainEventLoop();
    EXPECT_EQ(browser->redrawCount(), redraws);

    // Back in the Restore section it shows the restore running, as it stands at that moment.
    click(view, "Restore", "sectionButton");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return browser->isVisible(); }, 30s));
    EXPECT_GT(browser->redrawCount(), redraws);
    EXPECT_TRUE(named<QLabel>(browser, "Restoring"));
    // Shown, it follows the live state again.
    BackupEngineControllerTestAccess::changeLiveState(
        *engine, [](BackupEngineLiveState& s) { s.isRestoring = false; });
    drainEventLoop();
    EXPECT_FALSE(named<QLabel>(browser, "Restoring"));
}
