// Every window fits the screen it opens on: it takes no more than the screen's available area, and each
// of its controls is inside the window or inside a scroll area that can bring it into view. The suite
// also runs on a desktop's screen of 1600 by 1000, on laptops' screens of 1440 by 900 and 1280 by 720, and
// on one of 1000 device pixels high at two device pixels a point (500 points), where the control window's
// 770 points do not fit.
#include <filesystem>
// The shared fixtures name the file system through this alias.
namespace fs = std::filesystem;

#include "tests/app/AppShellEngine.h"
#include "tests/app/AppShellFixture.h"
#include "tests/app/ControlWindowStates.h"
#include "tests/app/WindowWidgets.h"

#include "app/TessellariumAppController.h"
#include "app/widgets/TessellariumVisualKit.h"
#include "app/windows/TessellariumInfoHintButton.h"
#include "app/windows/TessellariumScreenWorkArea.h"
#include "tests/support/ExchangeObservers.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QComboBox>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTest>
#include <QWindow>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

using namespace tess;
using namespace tess::test;
using namespace std::chrono_literals;

namespace {

bool screenFitIsControl(const QWidget* widget)
{
    return qobject_cast<const QAbstractButton*>(widget) || qobject_cast<const QLineEdit*>(widget) ||
           qobject_cast<const QComboBox*>(widget) || qobject_cast<const QAbstractItemView*>(widget) ||
           qobject_cast<const QPlainTextEdit*>(widget);
}

std::string screenFitDescribe(const QWidget* widget)
{
    std::string name = widget->accessibleName().toStdString();
    if (name.empty())
        name = widget->objectName().toStdString();
    if (name.empty())
        if (const auto* button = qobject_cast<const QAbstractButton*>(widget))
            name = button->text().toStdString();
    return std::string(widget->metaObject()->className()) + " \"" + name + "\"";
}

// Where the control cannot be seen: a part of it outside an ancestor that clips it, outside the
// content of a scroll area, or outside the window. Empty when a person can reach all of it.
std::string screenFitWhereCut(const QWidget* control, const QWidget* window)
{
    QRect rect(QPoint(0, 0), control->size());
    const QWidget* child = control;
    for (const QWidget* parent = control->parentWidget(); parent; parent = parent->parentWidget()) {
        rect.translate(child->pos());
        if (const auto* area = qobject_cast<const QAbstractScrollArea*>(parent->parentWidget());
            area && area->viewport() == parent) {
            // Inside a scroll area the content's own rectangle is what can be scrolled to.
            const QRect content(QPoint(0, 0), child->size());
            if (!content.contains(rect))
                return "outside the content of its scroll area " + screenFitDescribe(area);
            const int horizontal =
                area->horizontalScrollBar()->maximum() - area->horizontalScrollBar()->minimum();
            const int vertical = area->verticalScrollBar()->maximum() - area->verticalScrollBar()->minimum();
            if (child->width() > parent->width() + horizontal + 1 ||
                child->height() > parent->height() + vertical + 1)
                return "in content that its scroll area " + screenFitDescribe(area) +
                       " cannot scroll through";
            rect = QRect(QPoint(0, 0), area->size());
            child = area;
            parent = area;
            if (parent == window)
                break;
            continue;
        }
        if (!QRect(QPoint(0, 0), parent->size()).contains(rect))
            return "outside " + screenFitDescribe(parent) + " (" + std::to_string(rect.x()) + "," +
                   std::to_string(rect.y()) + " " + std::to_string(rect.width()) + "x" +
                   std::to_string(rect.height()) + " in " + std::to_string(parent->width()) + "x" +
                   std::to_string(parent->height()) + ")";
        if (parent == window)
            break;
        child = parent;
    }
    return {};
}

// The window inside the screen's available area, and every shown control of it reachable.
void screenFitExpectEverythingReachable(QWidget* window, const ExchangesAwaitingAnswer& exchanges)
{
    ASSERT_TRUE(window && window->isVisible());
    // Measured as drawn: once the window has been drawn, the layouts asked for have been done, and those
    // that the window's fit to them asks for in turn, until no widget moves any more. The window alone keeping its size is not
    // enough: an entry that wraps its words again at its final width grows by a line after its box was
    // laid out, inside a window that stays as it is.
    const auto placesOf = [window] {
        std::vector<QRect> places{window->geometry()};
        for (auto* widget : window->findChildren<QWidget*>())
            places.push_back(widget->geometry());
        return places;
    };
    // A round that saw a layout asked for, or an answer from the daemon come in, is not a settled one
    // even where no widget has moved yet: a layout done last may have asked its parents for theirs, and
    // an answer changes a label whose new size only asks for a layout.
    DeliveredEvents watch{QEvent::LayoutRequest, QEvent::SockAct, QEvent::SockClose};
    bool settled = false;
    std::vector<std::string> lastDelivered;
    for (int round = 0; round < 20 && !settled; ++round) {
        const auto before = placesOf();
        // Drawn first: a text is fitted to its room as it is drawn, and the platform's next frame may
        // not have come yet. A text that a drawing fits anew asks for a layout, which the watch sees.
        (void)window->grab();
        // The daemon answers in real time, and an answer changes what a row says (the transfers' status
        // widens with the daemon's state, and the panels under it move down): measured once every
        // request sent has its answer and what the answers started has run.
        letRequestsEnd(exchanges);
        // What is already waiting is delivered too, not only the layout requests: events the window
        // system has queued and others posted to the widgets move widgets as well, and the program's
        // loop turns only while it has work of its own.
        QCoreApplication::processEvents();
        drainEventLoop();
        // Last, so that a round that delivers no layout request leaves none waiting: a layout request
        // still queued would move widgets after the measurement (a panel's body laid out in the room
        // its scroll area gave it before it grew squeezes its cards until the scroll area grows it).
        QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        lastDelivered = watch.take();
        settled = round > 0 && lastDelivered.empty() && !exchanges.any() && placesOf() == before;
    }
    // A window still moving would be measured between two of its layouts.
    ASSERT_TRUE(settled) << "still laid out again after 20 rounds, last by " << lastDelivered.size()
                         << " events, first to " << (lastDelivered.empty() ? "none" : lastDelivered.front());
    // At two device pixels a point the frame's place is rounded from device pixels, by up to one point.
    const int rounding = window->devicePixelRatioF() > 1 ? 1 : 0;
    const QRect available =
        window->screen()->availableGeometry().adjusted(-rounding, -rounding, rounding, rounding);
    EXPECT_TRUE(available.contains(window->frameGeometry()))
        << "window " << window->frameGeometry().width() << "x" << window->frameGeometry().height() << " at "
        << window->frameGeometry().x() << "," << window->frameGeometry().y() << " on " << available.width()
        << "x" << available.height();
    int controls = 0;
    for (auto* widget : window->findChildren<QWidget*>()) {
        if (!screenFitIsControl(widget) || !widget->isVisibleTo(window) || widget->width() <= 0 ||
            widget->height() <= 0)
            continue;
        ++controls;
        const auto cut = screenFitWhereCut(widget, window);
        EXPECT_TRUE(cut.empty()) << screenFitDescribe(widget) << " is " << cut;
        // An info hint's letter stands whole and centred inside its ring, whatever font the desktop has.
        if (widget->objectName() == "infoHint" && widget->width() < 24) {
            const auto* hint = dynamic_cast<const TessellariumInfoHintButton*>(widget);
            ASSERT_TRUE(hint) << screenFitDescribe(widget) << " draws its letter through the style";
            const QRectF letter = hint->letterRect();
            const QRectF inside = QRectF(hint->rect()).adjusted(2.5, 2.5, -2.5, -2.5);
            EXPECT_TRUE(inside.contains(letter))
                << screenFitDescribe(widget) << " letter " << letter.width() << "x" << letter.height()
                << " at " << letter.x() << "," << letter.y();
            EXPECT_NEAR(letter.center().x(), QRectF(hint->rect()).center().x(), 0.75);
            EXPECT_NEAR(letter.center().y(), QRectF(hint->rect()).center().y(), 0.75);
            EXPECT_GE(letter.height(), hint->height() * 0.3) << "a letter that can be read";
        }
    }
    EXPECT_GT(controls, 0);
}

void screenFitExpectTheTestScreen(QWidget* window)
{
    // The runs over a screen of their own say which.
    if (const char* expected = std::getenv("TESS_EXPECTED_DEVICE_PIXEL_RATIO"))
        ASSERT_DOUBLE_EQ(window->devicePixelRatioF(), std::atof(expected));
    if (const char* expected = std::getenv("TESS_EXPECTED_SCREEN_SIZE")) {
        const QSize size = window->screen()->availableGeometry().size();
        ASSERT_EQ(std::to_string(size.width()) + "x" + std::to_string(size.height()), expected);
    }
}

// With TESS_SCREENSHOT_DIR set, the window of a run over a screen of its own is drawn into that folder
// as the screen shows it, named by the state and the screen.
void screenFitSaveScreenshot(QWidget* window, const std::string& state)
{
    const char* folder = std::getenv("TESS_SCREENSHOT_DIR");
    const char* screen = std::getenv("TESS_EXPECTED_SCREEN_SIZE");
    if (!folder || !screen ||
        (state != "first-start" && state != "protection-editor" && state != "restore browser"))
        return;
    std::string name = state;
    std::replace(name.begin(), name.end(), ' ', '-');
    const double ratio = window->devicePixelRatioF();
    const auto file = std::string(folder) + "/control-window-" + name + "-on-" + screen +
                      (ratio > 1 ? "@2x" : "@1x") + ".png";
    QImage image(window->grab().toImage().convertToFormat(QImage::Format_ARGB32));
    QImage backdrop(image.size(), QImage::Format_ARGB32);
    backdrop.setDevicePixelRatio(image.devicePixelRatio());
    backdrop.fill(QColor(90, 110, 140));
    QPainter painter(&backdrop);
    painter.drawImage(QPoint(), image);
    painter.end();
    ASSERT_TRUE(backdrop.save(QString::fromStdString(file), "PNG")) << file;
}

// The height a widget's layout needs at its width: what a scroll area gives it at the least.
int screenFitNeededHeight(const QWidget* widget)
{
    int needed = widget->minimumSizeHint().height();
    if (widget->hasHeightForWidth())
        needed = std::max(needed, widget->heightForWidth(widget->width()));
    return needed;
}

// A compact window taller than its layout's own is as tall as its content needs: the view's layout, or
// the setup and recovery panel, which takes the room it is given and asks for none, would scroll in a
// window a point shorter.
void screenFitExpectNoTallerThanTheContentNeeds(QWidget* window, int layoutHeight)
{
    if (window->height() <= layoutHeight)
        return;
    auto* view = window->findChild<QWidget*>("TessellariumControlWindowView");
    ASSERT_TRUE(view);
    if (screenFitNeededHeight(view) >= window->height())
        return;
    // The pages whose content scrolls inside the lower island: the setup and recovery panel, the
    // protected items' editor and the actions.
    QScrollArea* pageScroll = nullptr;
    if (auto* panel = named<QWidget>(window, "Setup and recovery panel"); panel && panel->isVisibleTo(window))
        pageScroll = static_cast<QScrollArea*>(first<QAbstractScrollArea>(panel));
    for (auto* scroll : view->findChildren<TessellariumConsumerScrollArea*>())
        if (!pageScroll && scroll->isVisibleTo(window))
            pageScroll = scroll;
    ASSERT_TRUE(pageScroll) << "a window of " << window->height() << " points for a layout of "
                            << layoutHeight << " and content of " << screenFitNeededHeight(view);
    auto* body = pageScroll->widget();
    const int width = pageScroll->viewport()->width();
    const int bodyNeeded =
        body->hasHeightForWidth() ? body->heightForWidth(width) : body->sizeHint().height();
    // Within a point: the page's content is laid out in whole points at the width it is given.
    EXPECT_GE(bodyNeeded + 1, pageScroll->viewport()->height())
        << "a window of " << window->height() << " points around a page that needs less";
}

// Where the window has not yet reached the screen's height, nothing scrolls inside its lower island
// either: the protected items' editor with its exclusions open and the actions with their Advanced
// cards open show whole.
void screenFitExpectNoPageScrollsShortOfTheScreen(QWidget* window)
{
    auto* view = window->findChild<QWidget*>("TessellariumControlWindowView");
    ASSERT_TRUE(view);
    const int rounding = window->devicePixelRatioF() > 1 ? 1 : 0;
    if (window->frameGeometry().height() + rounding >= window->screen()->availableGeometry().height())
        return;
    for (auto* scroll : view->findChildren<TessellariumConsumerScrollArea*>())
        if (scroll->isVisibleTo(window))
            EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0)
                << "a page scrolls " << scroll->verticalScrollBar()->maximum() << " points in a window of "
                << window->width() << "x" << window->height() << " on a screen "
                << window->screen()->availableGeometry().height() << " high";
}

// The compact window's view asks for no more room than its content takes, past the layout's own height,
// and a window taller than that height ends where its content does: below the lowest thing shown there
// is only the islands' margin, no empty band left by a page that asked for another page's room.
void screenFitExpectNoEmptyBandAtTheFoot(QWidget* window, int layoutHeight)
{
    auto* view = window->findChild<QWidget*>("TessellariumControlWindowView");
    ASSERT_TRUE(view);
    int bottom = 0;
    std::string lowest;
    for (auto* widget : view->findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(window) || widget->width() <= 0 || widget->height() <= 0)
            continue;
        const auto children = widget->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
        if (std::any_of(children.begin(), children.end(),
                        [&](const QWidget* child) { return child->isVisibleTo(window); }))
            continue;
        const int foot = widget->mapTo(view, QPoint(0, widget->height())).y();
        if (foot > bottom) {
            bottom = foot;
            lowest = screenFitDescribe(widget);
        }
    }
    // The lower island's inner margin and the view's own below it.
    constexpr int kMargins = 14 + 14 + 13;
    // What it asks for past the layout's own height is what the window grows by, wherever the screen
    // has the room for it.
    const int asked = screenFitNeededHeight(view);
    if (asked > layoutHeight)
        EXPECT_LE(asked - bottom, kMargins)
            << "the view asks for " << asked << " points for content that ends at " << bottom << " with "
            << lowest;
    if (window->height() > layoutHeight)
        EXPECT_LE(window->height() - view->mapTo(window, QPoint(0, bottom)).y(), kMargins)
            << "a window of " << window->height() << " points whose content ends at " << bottom << " with "
            << lowest;
}

} // namespace

TEST(TessellariumWindowScreenFit, EveryStateOfTheControlWindowAndItsRestoreBrowserKeepsItsControlsReachable)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    // Every request to the daemon from the first, for the measurements to wait for its answers.
    ExchangesAwaitingAnswer exchanges;
    AppShellHarness shell;
    shell.makeServices();
    AppShellEngine program(shell);
    QWidget* window = program.presentControlWindow();
    ASSERT_TRUE(window);
    screenFitExpectTheTestScreen(window);
    const QRect available = window->screen()->availableGeometry();
    // Where the screen has the room, the window has the layout's own size.
    const auto compact = program.controller->consumerWindowFrame();
    EXPECT_EQ(window->width(), std::min(static_cast<int>(compact.windowWidth), available.width()));
    EXPECT_EQ(window->height(), std::min(static_cast<int>(compact.windowHeight), available.height()));
    const auto photos = shell.home.path() / "Holiday photographs";
    fs::create_directories(photos / "cache");
    const auto states = everyControlWindowState(shell, program.engine.get(), photos,
                                                [&] { program.controller->showRestoreBrowserWindow(); });
    auto& store = TessellariumConsumerWindowStateStore::shared();
    auto* windowScroll = window->findChild<QAbstractScrollArea*>("ControlWindowScrollArea");
    ASSERT_TRUE(windowScroll);
    lookAtEachState(states, clock, [&](const ControlWindowState& state) {
        screenFitExpectEverythingReachable(window, exchanges);
        if (!store.isRestoreIslandLayoutMounted.get()) {
            screenFitExpectNoTallerThanTheContentNeeds(window, static_cast<int>(compact.windowHeight));
            screenFitExpectNoEmptyBandAtTheFoot(window, static_cast<int>(compact.windowHeight));
            screenFitExpectNoPageScrollsShortOfTheScreen(window);
        }
        // Where the screen has the room (a laptop's 1440 by 900 and up) a person sees each state whole.
        if (available.width() >= 1440 && available.height() >= 900)
            EXPECT_EQ(windowScroll->verticalScrollBar()->maximum(), 0)
                << "the window's content scrolls in a window of " << window->width() << "x"
                << window->height();
        screenFitSaveScreenshot(window, state.name);
        if (std::string(state.name) == "restore browser") {
            // The file list's title stands whole beside its buttons, which give up room first.
            (void)window->grab();
            auto* expandAll = named<QAbstractButton>(window, "Expand All");
            ASSERT_TRUE(expandAll);
            int titles = 0;
            for (auto* label : expandAll->parentWidget()->findChildren<TessellariumFittedLabel*>())
                if (label->isVisibleTo(window) && label->wholeText() == "Files") {
                    ++titles;
                    EXPECT_EQ(label->text(), "Files") << label->width() << " points wide";
                }
            EXPECT_EQ(titles, 1);
            // The search field's placeholder says whole what it searches: the line edit elides a
            // placeholder wider than its style's contents, less its text margins and two points each side.
            auto* search = named<QLineEdit>(window, "Search files and folders");
            ASSERT_TRUE(search);
            QStyleOptionFrame frame;
            frame.initFrom(search);
            frame.rect = search->rect();
            frame.lineWidth = search->hasFrame()
                                  ? search->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &frame, search)
                                  : 0;
            frame.state |= QStyle::State_Sunken;
            const QRect contents =
                search->style()->subElementRect(QStyle::SE_LineEditContents, &frame, search);
            const QFontMetrics metrics(search->font());
            const QMargins margins = search->textMargins();
            const int room = contents.width() - margins.left() - margins.right() - 4 -
                             std::max(0, -metrics.minLeftBearing());
            EXPECT_LE(metrics.horizontalAdvance(search->placeholderText()), room)
                << search->placeholderText().toStdString() << " in " << search->width() << " points";
        }
    });
    // The restore layout takes the screen's width and no more.
    EXPECT_EQ(window->width(), available.width());
    EXPECT_LE(window->height(), available.height());
    store.isLowerIslandExpanded.set(false);
    store.areAdvancedActionsExpanded.set(false);
    store.isRestoreIslandLayoutMounted.set(false);
}

// After "Create new" the recovery step shows the new account's seed panel: where the screen has the room
// (a laptop's 1440 by 900 and up) a new user sees all of it at once, every one of the 24 words too, the
// window grown to it; on a shorter screen the window keeps to the screen and the panel scrolls.
TEST(TessellariumWindowScreenFit, TheNewAccountsSeedPanelShowsWholeWhereTheScreenHasTheRoom)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    // Every request to the daemon from the first, for the measurements to wait for its answers.
    ExchangesAwaitingAnswer exchanges;
    AppShellHarness shell;
    // The new account's wallet and its words, as its creation leaves them.
    shell.seedExists = true;
    shell.makeServices();
    AppShellEngine program(shell);
    program.controller.reset();
    auto services = shell.services();
    services.engine = program.engine.get();
    services.loadCurrentSeedPhrase = [] {
        return std::string("abandon ability able about above absent absorb abstract absurd abuse access "
                           "accident account accuse achieve acid acoustic acquire across act action actor "
                           "actress actual");
    };
    program.controller = std::make_unique<TessellariumAppController>(services);
    QWidget* window = program.presentControlWindow();
    ASSERT_TRUE(window);
    screenFitExpectTheTestScreen(window);
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] { return shell.recoveryLab->liveState.get().didFinishActiveSeedLookup; }));
    auto states = guidedSetupStates(shell);
    const auto recoveryWords =
        std::find_if(states.begin(), states.end(), [](const ControlWindowState& state) {
            return std::string(state.name) == "setup-recovery-words";
        });
    ASSERT_NE(recoveryWords, states.end());
    for (auto state = states.begin(); state <= recoveryWords; ++state)
        state->arrange();
    drainEventLoop();
    // The step's card sends the person to the seed panel.
    click(window, "Show and verify seed");
    ASSERT_FALSE(HasFatalFailure());
    auto* panel = named<QWidget>(window, "Setup and recovery panel");
    ASSERT_TRUE(panel && panel->isVisibleTo(window));
    auto* scroll = first<QAbstractScrollArea>(panel);
    ASSERT_TRUE(scroll);
    const QRect available = window->screen()->availableGeometry();
    const bool roomy = available.width() >= 1440 && available.height() >= 900;
    // The new user shows the words, then the entry that confirms them (which hides the words again), and
    // types the 24 words into it.
    for (const char* toggle : {"currentSeedToggle", "seedEntryToggle"}) {
        SCOPED_TRACE(toggle);
        auto* button = window->findChild<QAbstractButton*>(toggle);
        ASSERT_TRUE(button && button->isVisible());
        QTest::mouseClick(button, Qt::LeftButton);
        drainEventLoop();
        const bool entry = std::string(toggle) == "seedEntryToggle";
        auto* editor = named<QPlainTextEdit>(window, "Type or paste 12 or 24 Tessellarium words");
        if (entry) {
            ASSERT_TRUE(editor && editor->isVisible());
            QTest::keyClicks(editor, "abandon ability able about above absent absorb abstract absurd abuse "
                                     "access accident account accuse achieve acid acoustic acquire across "
                                     "act action actor actress actual");
            drainEventLoop();
        }
        clock->advance(std::chrono::seconds(1));
        drainEventLoop();
        screenFitExpectEverythingReachable(window, exchanges);
        // On any screen the panel's box shows what its content needs, up to the box's full 312 points;
        // where the window is taller than the screen the window scrolls instead (on a short screen the
        // box was squeezed to two lines under the islands).
        auto* box = qobject_cast<QScrollArea*>(scroll);
        ASSERT_TRUE(box && box->widget());
        const int content = box->widget()->heightForWidth(box->viewport()->width());
        EXPECT_GE(scroll->viewport()->height(), std::min(content, 312))
            << "the box shows " << scroll->viewport()->height() << " of " << content << " points";
        // The card's status line says whole where the seed is kept, beside its Show / Hide, also where
        // the panel's scroll bar takes its room.
        auto* saved = named<QLabel>(window, "Saved securely on this computer");
        ASSERT_TRUE(saved);
        (void)window->grab();
        drainEventLoop();
        EXPECT_EQ(saved->text().toStdString(), "Saved securely on this computer")
            << "in " << saved->width() << " points";
        // Every word can be read: at once where the screen has the room, none scrolled out of sight
        // inside its box; on a shorter screen the panel brings each into view.
        if (!entry) {
            auto* words = named<QLabel>(window, "Recovery words");
            ASSERT_TRUE(words && words->isVisible());
            EXPECT_EQ(words->text().split(' ', Qt::SkipEmptyParts).size(), 24);
            EXPECT_EQ(screenFitWhereCut(words, window), "");
            if (roomy)
                EXPECT_EQ(words->visibleRegion().boundingRect(), words->rect())
                    << "the words' box shows " << words->visibleRegion().boundingRect().height() << " of "
                    << words->height() << " points of them";
        } else if (roomy) {
            EXPECT_EQ(editor->verticalScrollBar()->maximum(), 0)
                << "the entry scrolls its words in " << editor->height() << " points";
            EXPECT_EQ(editor->visibleRegion().boundingRect(), editor->rect());
        }
        if (const char* folder = std::getenv("TESS_SCREENSHOT_DIR"))
            window->grab().save(QString::fromStdString(std::string(folder) + "/" + toggle + "-on-" +
                                                       std::to_string(available.width()) + "x" +
                                                       std::to_string(available.height()) + ".png"));
        if (roomy) {
            EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0)
                << "the seed panel scrolls in a window of " << window->width() << "x" << window->height();
            EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0);
        }
    }
    EXPECT_TRUE(named<QWidget>(window, "Recovery words") == nullptr ||
                !named<QWidget>(window, "Recovery words")->isVisible());
    // The states after it undo it.
    for (auto state = recoveryWords + 1; state != states.end(); ++state)
        state->arrange();
    drainEventLoop();
}

TEST(TessellariumWindowScreenFit, TheDiagnosticsWindowKeepsItsControlsReachable)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    // Every request to the daemon from the first, for the measurements to wait for its answers.
    ExchangesAwaitingAnswer exchanges;
    AppShellHarness shell;
    shell.makeServices();
    auto& controller = shell.makeController();
    controller.showDiagnosticsWindow();
    drainEventLoop();
    QWidget* window = controller.diagnosticsWindow();
    ASSERT_TRUE(window);
    screenFitExpectTheTestScreen(window);
    screenFitExpectEverythingReachable(window, exchanges);
}

// The feedback window keeps to the screen: on one lower than its rows (500 points) they scroll inside
// it, Send among them, for feedback and for a bug report.
TEST(TessellariumWindowScreenFit, TheFeedbackWindowKeepsToTheScreenAndItsRowsScrollWhereItIsLower)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    // Every request to the daemon from the first, for the measurements to wait for its answers.
    ExchangesAwaitingAnswer exchanges;
    AppShellHarness shell;
    shell.makeServices();
    auto& controller = shell.makeController();
    controller.handleShowBugReportWindow();
    drainEventLoop();
    QWidget* window = controller.bugReportWindow();
    ASSERT_TRUE(window);
    screenFitExpectTheTestScreen(window);
    for (const char* kind : {"Feedback", "Bug"}) {
        SCOPED_TRACE(kind);
        click(window, kind);
        ASSERT_FALSE(HasFatalFailure());
        screenFitExpectEverythingReachable(window, exchanges);
        EXPECT_TRUE(
            named<QPushButton>(window, kind == std::string("Bug") ? "Send bug report" : "Send feedback"));
    }
}

// Without a window manager nothing turns a panel's struts into the desktop's work area: the windows
// read them, or a dock's place, themselves.
TEST(TessellariumScreenWorkArea, TheEdgesThatDocksAndPanelsKeep)
{
    const QSize root(1280, 1000);
    TessellariumDockWindow topTray;
    topTray.frame = QRect(1160, 0, 120, 24);
    topTray.isDock = true;
    TessellariumDockWindow leftStrut;
    leftStrut.frame = QRect(0, 0, 40, 1000);
    leftStrut.hasStrut = true;
    leftStrut.strut = {48, 0, 0, 0};
    TessellariumDockWindow bottomDock;
    bottomDock.frame = QRect(0, 970, 1280, 30);
    bottomDock.isDock = true;
    TessellariumDockWindow rightDock;
    rightDock.frame = QRect(1250, 100, 30, 600);
    rightDock.isDock = true;
    TessellariumDockWindow ordinary;
    ordinary.frame = QRect(0, 0, 1280, 1000);
    TessellariumDockWindow offScreenDock;
    offScreenDock.frame = QRect(2000, 0, 100, 20);
    offScreenDock.isDock = true;
    struct Case {
        const char* name;
        std::vector<TessellariumDockWindow> windows;
        TessellariumReservedScreenEdges edges;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, {}},
        {"an ordinary window keeps nothing", {ordinary}, {}},
        {"a tray at the top right keeps the band above its bottom", {topTray}, {0, 0, 24, 0}},
        {"struts are taken as set, whatever the frame", {leftStrut}, {48, 0, 0, 0}},
        {"a dock along the bottom", {bottomDock}, {0, 0, 0, 30}},
        {"a dock on the right side", {rightDock}, {0, 30, 0, 0}},
        {"a dock off the screen keeps nothing", {offScreenDock}, {}},
        {"several keep the widest band of each edge",
         {topTray, leftStrut, bottomDock, rightDock},
         {48, 30, 24, 30}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reservedScreenEdges(c.windows, root), c.edges);
    }
    // The offscreen screen has no panels: its whole available area is usable.
    if (auto* screen = QGuiApplication::primaryScreen())
        EXPECT_EQ(usableScreenFrame(screen), screen->availableGeometry());
}

// On an X display without a window manager Qt offers the whole screen; a dock along the top (a tray's
// panel) keeps its band, and the control window in its widest layout stays clear of it.
TEST(TessellariumScreenWorkArea, OnAnXDisplayWithoutAWindowManagerThePanelsBandStaysClear)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X display";
    auto* screen = QGuiApplication::primaryScreen();
    ASSERT_TRUE(screen);
    const QRect whole = screen->geometry();
    ASSERT_EQ(screen->availableGeometry(), whole) << "a window manager reports a work area here";
    QWidget panel(nullptr, Qt::Window | Qt::FramelessWindowHint);
    // Qt names the window's type on its X window, which must exist for that.
    (void)panel.winId();
    panel.setAttribute(Qt::WA_X11NetWmWindowTypeDock);
    panel.setGeometry(whole.right() + 1 - 120, whole.top(), 120, 24);
    panel.show();
    // The X server maps the panel in its own time.
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] { return panel.windowHandle() && panel.windowHandle()->isExposed(); }, std::chrono::seconds(10)));
    const QRect usable = usableScreenFrame(screen);
    EXPECT_EQ(usable, whole.adjusted(0, 24, 0, 0));

    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    shell.settings.setValue(plist::Value(true), TessellariumGuidedSetupStore::kCompletedKey);
    shell.makeServices();
    auto& controller = shell.makeController();
    controller.showRestoreBrowserWindow();
    drainEventLoop();
    QWidget* window = controller.controlWindow();
    ASSERT_TRUE(window);
    EXPECT_TRUE(usable.contains(window->frameGeometry()))
        << window->frameGeometry().x() << "," << window->frameGeometry().y() << " "
        << window->frameGeometry().width() << "x" << window->frameGeometry().height();
    EXPECT_FALSE(window->frameGeometry().intersects(panel.geometry()));
    auto& store = TessellariumConsumerWindowStateStore::shared();
    store.isLowerIslandExpanded.set(false);
    store.isRestoreIslandLayoutMounted.set(false);
}
