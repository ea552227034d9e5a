// The control window is a borderless, transparent rectangle that is taller and, with the restore browser,
// wider than the islands drawn in it. An X window takes every click inside its rectangle, so the empty
// glass below the islands would swallow the clicks meant for the window beneath it (at the top right of
// the screen, where a title bar's buttons are). Walked through the real widgets over the program's own
// composition on the offscreen platform: after guided setup the window takes its clicks (its input
// region, which the platform hands the window system) exactly where its islands, the toggle and the
// restore browser are drawn, and follows them as the person opens and closes the controls and the
// restore browser.

#include "tests/app/ProgramWindowWalk.h"
#include "tests/app/ScriptedItemChooser.h"
#include "tests/app/SecondComputerWindow.h"
#include "tests/app/WindowWidgets.h"
#include "tests/support/ActivityLogTime.h"
#include "tests/support/FileContents.h"
#include "tests/support/PacedVirtualTime.h"

#include "app/TessellariumAppController.h"
#include "app/presentation/TessellariumConsumerWindowState.h"
#include "app/windows/TessellariumControlWindowView.h"

#include <QPushButton>
#include <QWindow>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::click;

struct ClicksBesideTheIslandsWalk : ::testing::Test, test::RelaunchableHome {
    fs::path folder = root.path() / "Letters";
};

// Whether a click at that point of the window reaches the window (rather than what lies beneath it).
bool takesClickAt(QWidget* window, QPoint at)
{
    const QRegion input = window->windowHandle() ? window->windowHandle()->mask() : QRegion();
    // No region at all is the window system's default: the whole rectangle.
    return input.isEmpty() ? window->rect().contains(at) : input.contains(at);
}

QPoint centreOf(QWidget* window, const QWidget* widget)
{
    return widget->mapTo(window, widget->rect().center());
}

TEST_F(ClicksBesideTheIslandsWalk, TheWindowTakesClicksOnItsIslandsAndLetsTheRestReachTheDesktopBeneath)
{
    test::PacedVirtualTime paced(10, test::PacedVirtualTime::Hold::whileRequestsAwaitAnswers);
    test::startPastTheActivityLog(paced.clock());
    fs::create_directories(folder);
    test::writeFileBytes(folder / "letter.txt", std::string(1'000, 'a'));

    auto window = launch(std::nullopt);
    ASSERT_FALSE(HasFatalFailure());
    window->keepTheSeedMadeHere();
    auto* view = window->present();
    ASSERT_TRUE(view);
    auto chooser = std::make_shared<test::ScriptedItemChooser>();
    view->setItemChooser(chooser);
    test::walkGuidedSetupWithThisAccount(view, *chooser, {folder});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return window->setup().isComplete.get(); }, 30s));

    QWidget* panel = window->controller->controlWindow();
    ASSERT_TRUE(panel && panel->isVisible());
    auto* status = panel->findChild<QWidget*>("statusIsland");
    auto* toggle = panel->findChild<QPushButton*>("lowerIslandToggle");
    auto* lower = panel->findChild<QWidget*>("lowerIsland");
    ASSERT_TRUE(status && toggle && lower);
    const auto& store = TessellariumConsumerWindowStateStore::shared();
    // The point halfway across the window, near its bottom edge: below every island of the compact window.
    const auto nearTheBottom = [&] { return QPoint(panel->width() / 2, panel->height() - 24); };
    const auto settled = [&](bool lowerShown) {
        return test::driveEventLoopUntilWithin([&] {
            view->refresh();
            return lower->isVisible() == lowerShown &&
                   store.isLowerIslandVisuallyPresented.get() == lowerShown;
        });
    };

    // Setup done: the window shows the status island and the toggle; the glass below them is empty.
    ASSERT_TRUE(settled(false)) << "Finish closes the controls";
    ASSERT_GT(panel->height(), status->height() + toggle->height() + 60)
        << "the window is taller than its islands, or nothing here would let a click through";
    EXPECT_TRUE(takesClickAt(panel, centreOf(panel, status)));
    EXPECT_TRUE(takesClickAt(panel, centreOf(panel, toggle)));
    EXPECT_FALSE(takesClickAt(panel, nearTheBottom())) << "the empty glass below the islands takes a click";
    EXPECT_FALSE(takesClickAt(panel, QPoint(3, 3))) << "the margin outside the status island takes a click";

    // Show controls: the lower island is drawn there now and takes its clicks.
    click(view, "Show controls", "lowerIslandToggle");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(settled(true));
    test::drainEventLoop();
    EXPECT_TRUE(takesClickAt(panel, centreOf(panel, lower)));
    auto* actions = test::named<QPushButton>(view, "Actions");
    ASSERT_TRUE(actions);
    EXPECT_TRUE(takesClickAt(panel, centreOf(panel, actions)));

    // The restore browser takes the screen's width; its island takes clicks, the room under the
    // controls' column does not.
    click(view, "Restore", "sectionButton");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] {
        view->refresh();
        return store.isRestoreIslandVisuallyPresented.get() && panel->width() > 368;
    }));
    test::drainEventLoop();
    auto* close = test::named<QPushButton>(view, "Close restore browser");
    ASSERT_TRUE(close);
    EXPECT_TRUE(takesClickAt(panel, centreOf(panel, close)));
    EXPECT_TRUE(takesClickAt(panel, QPoint(panel->width() / 4, panel->height() / 2)))
        << "the restore browser";
    EXPECT_FALSE(takesClickAt(panel, QPoint(panel->width() - 13 - 171, panel->height() - 24)))
        << "the empty room under the controls' column takes a click";

    // Closed again, and the controls hidden: back to the compact window's two islands.
    click(view, "Close restore browser");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] {
        view->refresh();
        return !store.isRestoreIslandLayoutMounted.get() && panel->width() == 368;
    }));
    if (store.isLowerIslandExpanded.get())
        click(view, "Hide controls", "lowerIslandToggle");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(settled(false));
    test::drainEventLoop();
    EXPECT_TRUE(takesClickAt(panel, centreOf(panel, status)));
    EXPECT_TRUE(takesClickAt(panel, centreOf(panel, toggle)));
    EXPECT_FALSE(takesClickAt(panel, nearTheBottom()));
    test::quitFromTheTrayMenu(*window->controller);
}

} // namespace
} // namespace tess
