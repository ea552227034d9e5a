// The control window closed to the tray while a backup of many files runs, walked through the real
// widgets on the offscreen platform over the program's controller and the local daemon (started by the
// test on 127.0.0.1). The engine's live state moves at every file; nobody sees a closed window, so it
// draws nothing for them, and opened again from the tray it shows the state of that moment before its
// first paint. Counted, never timed.
#include "tests/app/ControlWindowWalkFixture.h"
#include "tests/app/ProgramWindowWalk.h"
#include "tests/app/WindowWidgets.h"
#include "tests/support/BackupEngineControllerTestAccess.h"
#include "tests/support/FileContents.h"

#include "app/presentation/TessellariumConsumerWindowState.h"
#include "app/windows/TessellariumControlWindowView.h"

#include <QEvent>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include <cstdio>

using namespace tess;
using namespace tess::test;
using namespace std::chrono_literals;

namespace {

constexpr int kLetters = 300;

// Whether the view was drawn on screen, and what it said then: a paint before the redraw that follows
// a show would put the closed window's old state in front of the person.
class FirstPaint : public QObject {
public:
    explicit FirstPaint(TessellariumControlWindowView* view) : view_(view) { view->installEventFilter(this); }
    std::optional<std::uint64_t> refreshCountAtFirstPaint;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !refreshCountAtFirstPaint)
            refreshCountAtFirstPaint = view_->refreshCount();
        return false;
    }

private:
    TessellariumControlWindowView* view_;
};

struct ClosedToTheTrayWalk : ControlWindowWalkFixture {
    void prepareShell() override
    {
        for (int i = 0; i < kLetters; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "letter-%04d.txt", i);
            writeFileBytes(source / "Letters" / name,
                           std::string(2'000 + i, static_cast<char>('a' + i % 26)));
        }
    }

    bool runHasEnded()
    {
        const auto& state = engine->liveState().get();
        return state.lastScanFinishedAt && !state.isRunningBackup &&
               operationGate->state().activeKind == TessellariumOperationKind::idle;
    }
};

} // namespace

TEST_F(ClosedToTheTrayWalk, ABackupOfManyFilesRedrawsNothingInTheClosedWindowWhichOpensShowingItsEnd)
{
    shell.guidedSetup->isComplete.set(true);
    engine->addSourceFoldersInEditor({source});
    engine->saveSourceFoldersFromEditor();
    engine->runScheduling().setSuspendedForTests(false);
    controller->presentMainWindow();
    drainEventLoop();
    QWidget* window = controller->controlWindow();
    auto* view = first<TessellariumControlWindowView>(window);
    ASSERT_TRUE(view);
    click(view, "Show controls");
    click(view, "Actions", "sectionButton");
    ASSERT_FALSE(HasFatalFailure());

    // A first scan finds the small change below the upload threshold; a day later Scan now sends it.
    click(view, "Scan now", "actionRow");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] { return engine->liveState().get().lastScanFinishedAt.has_value(); }, 120s));
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return runHasEnded(); }, 120s));
    drainEventLoop();
    time->clock().advance(25h);
    drainEventLoop();

    // The person starts the backup and closes the window with the tray icon's click.
    int liveChanges = 0;
    auto counting = engine->liveState().subscribe([&](const auto&) { ++liveChanges; });
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] {
            auto* scan = named<QPushButton>(view, "Scan now");
            return scan && scan->isEnabled();
        },
        120s));
    click(view, "Scan now", "actionRow");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return engine->liveState().get().isRunningBackup; }, 60s));
    const auto whileRunning = islandStatus(view);
    controller->handleStatusItemClick(false);
    drainEventLoop();
    ASSERT_FALSE(window->isVisible()) << "the tray icon's click did not close the window";
    const auto closedAt = view->refreshCount();
    const int changesBefore = liveChanges;

    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return runHasEnded(); }, 300s))
        << engine->liveState().get().activityDescription;
    drainEventLoop();
    // Many files moved the live state, and the closed window drew none of it.
    EXPECT_GT(liveChanges - changesBefore, kLetters);
    EXPECT_GT(engine->liveState().get().manifestCount, 0);
    EXPECT_EQ(view->refreshCount(), closedAt);

    // Opened again from the tray: drawn once, as it is shown and before its first paint, with the state
    // of the moment, the same as a redraw now gives.
    FirstPaint paint(view);
    controller->handleStatusItemClick(false);
    ASSERT_TRUE(window->isVisible());
    EXPECT_EQ(view->refreshCount(), closedAt + 1);
    const auto shown = islandStatus(view);
    const auto texts = windowTexts(view);
    EXPECT_NE(shown, whileRunning);
    view->refresh();
    EXPECT_EQ(islandStatus(view), shown);
    EXPECT_EQ(windowTexts(view), texts);
    drainEventLoop();
    if (paint.refreshCountAtFirstPaint)
        EXPECT_GT(*paint.refreshCountAtFirstPaint, closedAt);
    // And once shown it follows the live state again at the next turn (the daemon's own state may
    // move meanwhile too).
    const auto beforeChange = view->refreshCount();
    BackupEngineControllerTestAccess::changeLiveState(
        *engine, [](BackupEngineLiveState& s) { ++s.uploadedFileCount; });
    drainEventLoop();
    EXPECT_GE(view->refreshCount(), beforeChange + 1);
    engine->runScheduling().setSuspendedForTests(true);
}
