// A person's clicks and keys reach the control they aim at: the click goes through the window to the
// widget under the pointer (whatever lies over the content, the window's own scroll area included), the
// keys go to the widget that took the focus, and a redraw on its way changes nothing of what was typed.
#include <filesystem>
// The shared fixtures name the file system through this alias.
namespace fs = std::filesystem;

#include "tests/app/AccessibleTree.h"
#include "tests/app/AppShellEngine.h"
#include "tests/app/AppShellFixture.h"
#include "tests/app/ControlWindowStates.h"
#include "tests/app/WindowStateAtFirstStart.h"
#include "tests/app/WindowWidgets.h"

#include "app/TessellariumAppController.h"
#include "app/widgets/TessellariumVisualKit.h"
#include "app/windows/TessellariumControlWindowView.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWindow>

#include <cstdlib>

using namespace tess;
using namespace tess::test;

namespace {

struct TessellariumControlWindowInput : WindowStateFromAFirstStart {};

struct InputAnsweringChooser final : TessellariumItemChooser {
    std::vector<std::vector<fs::path>> answers;
    void chooseItems(bool, Completion completion) override { answer(std::move(completion)); }
    void chooseExclusionItems(Completion completion) override { answer(std::move(completion)); }
    void answer(Completion completion)
    {
        if (answers.empty())
            return;
        auto next = answers.front();
        answers.erase(answers.begin());
        completion(next);
    }
};

// A press and release at the widget's centre, delivered to the window as the display delivers it.
void inputClickThroughWindow(QWidget* window, QWidget* target)
{
    // On the screen as drawn, laid out; scrolled into view first, as a person scrolls to it.
    QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    for (QWidget* parent = target->parentWidget(); parent && parent != window;
         parent = parent->parentWidget())
        if (auto* area = qobject_cast<QScrollArea*>(parent))
            area->ensureWidgetVisible(target, 0, 0);
    const QPoint at = target->mapTo(window, target->rect().center());
    QWidget* hit = window->childAt(at);
    ASSERT_EQ(hit, target) << (hit ? hit->metaObject()->className() + std::string(" \"") +
                                         hit->accessibleName().toStdString() + "\" " +
                                         hit->objectName().toStdString()
                                   : "nothing")
                           << " lies over " << target->accessibleName().toStdString();
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, at);
}

// Keys as a keyboard sends them: to whatever holds the focus.
void inputTypeIntoFocus(const QString& text, bool thenReturn)
{
    QWidget* focused = QApplication::focusWidget();
    ASSERT_TRUE(focused);
    QTest::keyClicks(focused, text);
    if (thenReturn)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
}

} // namespace

TEST_F(TessellariumControlWindowInput, ReturnInTheExtensionsFieldAddsWhatWasTypedEvenWithARedrawOnItsWay)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    shell.settings.setValue(plist::Value(true), TessellariumGuidedSetupStore::kCompletedKey);
    shell.makeServices();
    AppShellEngine program(shell);
    const auto photos = shell.home.path() / "Pictures";
    fs::create_directories(photos / "cache");
    program.engine->addSourceFoldersInEditor({photos});
    program.engine->updateSourceFolders();
    QWidget* window = program.presentControlWindow();
    ASSERT_TRUE(window);
    auto* view = first<TessellariumControlWindowView>(window);
    ASSERT_TRUE(view);
    auto chooser = std::make_shared<InputAnsweringChooser>();
    view->setItemChooser(chooser);
    QApplication::setActiveWindow(window);
    auto& store = TessellariumConsumerWindowStateStore::shared();
    store.isLowerIslandExpanded.set(true);
    store.selectSection(TessellariumConsumerExpansion::sources);
    drainEventLoop();
    click(view, "Exclusions");
    ASSERT_FALSE(HasFatalFailure());
    auto* field = named<QLineEdit>(view, "Extensions: zip, tmp, iso");
    ASSERT_TRUE(field);
    const auto extensions = [&] {
        return program.engine->protectionSourceSelection().get().customExcludedFileExtensions;
    };

    // The first Return after clicking into the field and typing.
    inputClickThroughWindow(window, field);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(QApplication::focusWidget(), field);
    inputTypeIntoFocus("zip", true);
    ASSERT_FALSE(HasFatalFailure());
    drainEventLoop();
    EXPECT_EQ(extensions(), std::vector<std::string>{"zip"});
    EXPECT_TRUE(field->text().isEmpty()) << field->text().toStdString();

    // Typed at once after an exclusion came back from the chooser, before the window redrew its rows.
    chooser->answers = {{photos / "cache"}};
    auto* exclude = named<QPushButton>(view, "Exclude file or folder");
    ASSERT_TRUE(exclude);
    inputClickThroughWindow(window, exclude);
    ASSERT_FALSE(HasFatalFailure());
    inputClickThroughWindow(window, field);
    ASSERT_FALSE(HasFatalFailure());
    inputTypeIntoFocus("tmp", true);
    ASSERT_FALSE(HasFatalFailure());
    drainEventLoop();
    EXPECT_EQ(extensions(), (std::vector<std::string>{"tmp", "zip"}));

    // A redraw that comes between the typing and the Return.
    inputClickThroughWindow(window, field);
    ASSERT_FALSE(HasFatalFailure());
    inputTypeIntoFocus("dmg", false);
    ASSERT_FALSE(HasFatalFailure());
    view->refresh();
    EXPECT_EQ(field->text(), "dmg");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    drainEventLoop();
    EXPECT_EQ(extensions(), (std::vector<std::string>{"dmg", "tmp", "zip"}));
}

namespace {

// The accessible names Tab reaches from `from` on, as a keyboard moves the focus, up to `until`.
QStringList inputTabFrom(QWidget* from, const QString& until)
{
    QStringList names;
    from->setFocus(Qt::TabFocusReason);
    for (int presses = 0; presses < 40; ++presses) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        drainEventLoop();
        QWidget* focused = QApplication::focusWidget();
        if (!focused || focused == from)
            break;
        names << focused->accessibleName();
        if (focused->accessibleName() == until)
            break;
    }
    return names;
}

// The controls of `root`'s window that Tab stops at, in the order of the focus chain.
std::vector<QWidget*> inputTabStopsOf(QWidget* root)
{
    std::vector<QWidget*> stops;
    for (QWidget* at = root->nextInFocusChain(); at && at != root; at = at->nextInFocusChain())
        if (at->window() == root && at->isVisibleTo(root) && at->isEnabled() &&
            (at->focusPolicy() & Qt::TabFocus) && !at->focusProxy())
            stops.push_back(at);
    return stops;
}

} // namespace

// Tab goes down the window as it reads: on the first start from the step card's Hide to its choices
// before the language picker under the card, and in the protected items from the quick choices to the
// folder's Remove and on through the exclusions before Done.
TEST_F(TessellariumControlWindowInput, TabGoesThroughTheControlsInTheOrderTheyStand)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    shell.makeServices();
    AppShellEngine program(shell);
    QWidget* window = program.presentControlWindow();
    ASSERT_TRUE(window);
    auto* view = first<TessellariumControlWindowView>(window);
    ASSERT_TRUE(view);
    QApplication::setActiveWindow(window);
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] { return shell.recoveryLab->liveState.get().didFinishActiveSeedLookup; }));
    view->refresh();
    drainEventLoop();
    auto* hide = named<QPushButton>(view, "Hide");
    ASSERT_TRUE(hide);
    // A first start offers a new account or a recovery.
    EXPECT_EQ(inputTabFrom(hide, "Language").join(" | ").toStdString(), "Create new | Recover | Language");

    shell.guidedSetup->isComplete.set(true);
    const auto photos = shell.home.path() / "Pictures";
    fs::create_directories(photos / "cache");
    program.engine->addSourceFoldersInEditor({photos});
    program.engine->updateSourceFolders();
    program.engine->addCustomExclusions({photos / "cache"});
    auto& store = TessellariumConsumerWindowStateStore::shared();
    store.isLowerIslandExpanded.set(true);
    store.selectSection(TessellariumConsumerExpansion::sources);
    store.areSourceExclusionsExpanded.set(true);
    drainEventLoop();
    view->refresh();
    drainEventLoop();
    auto* custom = named<QPushButton>(view, "Custom Folders");
    ASSERT_TRUE(custom);
    const auto names = inputTabFrom(custom, "Done");
    const auto at = [&](const QString& name) { return names.indexOf(name); };
    ASSERT_NE(at("Done"), -1) << names.join(" | ").toStdString();
    EXPECT_EQ(at("Remove Pictures"), 0) << names.join(" | ").toStdString();
    EXPECT_LT(at("Remove Pictures"), at("Exclusions"));
    EXPECT_LT(at("Exclusions"), at("System files"));
    EXPECT_LT(at("System files"), at("Exclude file or folder"));
    EXPECT_LT(at("Exclude file or folder"), at("Remove cache"));
    EXPECT_LT(at("Remove cache"), at("Done"));
    EXPECT_EQ(at("Done"), names.size() - 1);
}

// Every stop Tab makes in the control window, in each of its states and in the restore browser, and in
// the diagnostics window, has a name a screen reader can say: the scroll areas Tab stops on (their
// keys scroll them) are named as what they hold. What a screen reader reads of those windows' trees
// holds no nameless control either, and no two controls of one window share a name unless they do the
// same thing: the round "i" buttons are all named "Info", and each tells the reader what it explains
// in its description.
TEST_F(TessellariumControlWindowInput, EveryStopOfTabHasAName)
{
    const std::set<QString> sameThing{"Info"};
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    shell.makeServices();
    AppShellEngine program(shell);
    QWidget* window = program.presentControlWindow();
    ASSERT_TRUE(window);
    QApplication::setActiveWindow(window);
    const auto unnamedStops = [](QWidget* root) {
        QStringList unnamed;
        const auto stops = inputTabStopsOf(root);
        for (QWidget* at : stops)
            if (at->accessibleName().isEmpty())
                unnamed << QString(at->metaObject()->className()) + " " + at->objectName();
        EXPECT_GT(stops.size(), 0u);
        return unnamed.join(" | ").toStdString();
    };
    const auto photos = shell.home.path() / "Pictures";
    fs::create_directories(photos / "cache");
    const auto states = everyControlWindowState(shell, program.engine.get(), photos,
                                                [&] { program.controller->showRestoreBrowserWindow(); });
    lookAtEachState(states, clock, [&](const ControlWindowState& state) {
        EXPECT_EQ(unnamedStops(window), "");
        EXPECT_EQ(unreadableControls(window, sameThing), std::vector<std::string>{}) << state.name;
    });
    // The protected size is read as a figure, its value with it, and Tab passes it by: a press on it
    // would do nothing.
    auto* view = first<TessellariumControlWindowView>(window);
    ASSERT_TRUE(view);
    auto* size = named<TessellariumMetricChip>(view, "Protected");
    ASSERT_TRUE(size);
    auto* read = QAccessible::queryAccessibleInterface(size);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->role(), QAccessible::StaticText);
    EXPECT_EQ(read->text(QAccessible::Description).toStdString(), size->value().toStdString());
    EXPECT_FALSE(size->value().isEmpty());
    EXPECT_FALSE(size->focusPolicy() & Qt::TabFocus);
    program.controller->showDiagnosticsWindow();
    drainEventLoop();
    QWidget* diagnostics = program.controller->diagnosticsWindow();
    ASSERT_TRUE(diagnostics && diagnostics->isVisible());
    EXPECT_EQ(unnamedStops(diagnostics), "");
    EXPECT_EQ(unreadableControls(diagnostics, sameThing), std::vector<std::string>{});
}

// Every stop Tab makes in the control window, in each of its states, and in the diagnostics window,
// shows that it holds the keyboard: drawn with the focus, it differs from itself drawn without. A
// person who moves by keys sees where they are on custom-drawn rows, chips, cards and links as on the
// plain buttons; a scroll view shows it in the band round it.
TEST_F(TessellariumControlWindowInput, EveryStopOfTabShowsWhenItHoldsTheKeyboard)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    shell.makeServices();
    AppShellEngine program(shell);
    QWidget* window = program.presentControlWindow();
    ASSERT_TRUE(window);
    QApplication::setActiveWindow(window);
    const auto unmarkedStops = [](QWidget* root) {
        QStringList unmarked;
        const auto stops = inputTabStopsOf(root);
        if (stops.empty())
            return std::string("no stop");
        // The keyboard moves the focus once, as a person's Tab does: from then on the window draws the
        // focus as the keyboard's (a click would make it the pointer's again).
        stops.front()->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        drainEventLoop();
        // A scroll view draws its ring in the band round it, in its parent, clear of its content.
        const auto drawn = [](QWidget* stop) {
            QWidget* parent = stop->parentWidget();
            if (!qobject_cast<QAbstractScrollArea*>(stop) || !parent)
                return stop->grab().toImage();
            return parent->grab(stop->geometry().adjusted(-3, -3, 3, 3).intersected(parent->rect())).toImage();
        };
        for (QWidget* stop : stops) {
            root->setFocus(Qt::OtherFocusReason);
            if (QWidget* held = QApplication::focusWidget())
                held->clearFocus();
            drainEventLoop();
            const QImage without = drawn(stop);
            stop->setFocus(Qt::TabFocusReason);
            drainEventLoop();
            if (!stop->hasFocus())
                continue;
            const QImage with = drawn(stop);
            if (with == without)
                unmarked << QString(stop->metaObject()->className()) + " \"" + stop->accessibleName() + "\"";
        }
        return unmarked.join(" | ").toStdString();
    };
    const auto photos = shell.home.path() / "Pictures";
    fs::create_directories(photos / "cache");
    const auto states = everyControlWindowState(shell, program.engine.get(), photos,
                                                [&] { program.controller->showRestoreBrowserWindow(); });
    lookAtEachState(states, clock, [&](const ControlWindowState& state) {
        EXPECT_EQ(unmarkedStops(window), "") << state.name;
    });
    program.controller->showDiagnosticsWindow();
    drainEventLoop();
    QWidget* diagnostics = program.controller->diagnosticsWindow();
    ASSERT_TRUE(diagnostics && diagnostics->isVisible());
    QApplication::setActiveWindow(diagnostics);
    EXPECT_EQ(unmarkedStops(diagnostics), "");
    // The two windows the diagnostics window opens: the bug report and the design demo.
    program.controller->showBugReportWindow();
    program.controller->showDesignDemoWindow();
    drainEventLoop();
    for (QWidget* opened : {program.controller->bugReportWindow(), program.controller->designDemoWindow()}) {
        ASSERT_TRUE(opened && opened->isVisible());
        QApplication::setActiveWindow(opened);
        const auto unmarked = unmarkedStops(opened);
        if (unmarked != "no stop")
            EXPECT_EQ(unmarked, "") << opened->windowTitle().toStdString();
    }
}

// The buttons of the lower island show the keyboard as the window's other buttons do, by an edge in
// the desktop's highlight colour, not only by the faint inner frame the style draws: the internet choices,
// the protection and backup levels and the action rows each wear a fill and an edge of their own, and
// on the tinted Scan now of a backup that waits the inner frame could hardly be seen.
TEST_F(TessellariumControlWindowInput, TheLowerIslandsButtonsDrawTheHighlightEdgeWhenTheyHoldTheKeyboard)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    shell.makeServices();
    AppShellEngine program(shell);
    QWidget* window = program.presentControlWindow();
    ASSERT_TRUE(window);
    QApplication::setActiveWindow(window);
    auto* view = first<TessellariumControlWindowView>(window);
    ASSERT_TRUE(view);
    shell.guidedSetup->isComplete.set(true);
    const auto photos = shell.home.path() / "Pictures";
    fs::create_directories(photos);
    program.engine->addSourceFoldersInEditor({photos});
    program.engine->updateSourceFolders();
    auto& store = TessellariumConsumerWindowStateStore::shared();
    store.isLowerIslandExpanded.set(true);
    store.selectSection(TessellariumConsumerExpansion::actions);
    store.areAdvancedActionsExpanded.set(true);
    drainEventLoop();
    view->refresh();
    drainEventLoop();
    // The keyboard moves once, as a person's Tab does.
    const auto stops = inputTabStopsOf(window);
    ASSERT_FALSE(stops.empty());
    stops.front()->setFocus(Qt::OtherFocusReason);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    drainEventLoop();
    const QColor highlight = window->palette().color(QPalette::Highlight);
    const auto highlighted = [&](const QImage& image) {
        int count = 0;
        // On the edge: the outer two points all round, where the style's own inner frame is not drawn.
        const int edge = static_cast<int>(2 * image.devicePixelRatio());
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                if (x >= edge && y >= edge && x < image.width() - edge && y < image.height() - edge)
                    continue;
                const QColor at = image.pixelColor(x, y);
                if (std::abs(at.red() - highlight.red()) + std::abs(at.green() - highlight.green()) +
                        std::abs(at.blue() - highlight.blue()) <
                    60)
                    ++count;
            }
        return count;
    };
    const QStringList names{"Automatic", "Unlimited", "Custom", "Paused",      "Mirror",     "Light",
                            "12 months", "Advanced",  "Setup",  "Zira folder", "Diagnostics"};
    QStringList unmarked;
    int looked = 0;
    for (QWidget* stop : stops) {
        auto* button = qobject_cast<QPushButton*>(stop);
        if (!button || !names.contains(button->accessibleName()))
            continue;
        window->setFocus(Qt::OtherFocusReason);
        if (QWidget* held = QApplication::focusWidget())
            held->clearFocus();
        drainEventLoop();
        const int without = highlighted(button->grab().toImage());
        button->setFocus(Qt::TabFocusReason);
        drainEventLoop();
        ASSERT_TRUE(button->hasFocus()) << button->accessibleName().toStdString();
        const int with = highlighted(button->grab().toImage());
        ++looked;
        // At least half of the button's outline.
        const int outline =
            static_cast<int>((button->width() + button->height()) * button->devicePixelRatioF());
        if (with - without < outline)
            unmarked
                << QString("%1 (%2 of %3)").arg(button->accessibleName()).arg(with - without).arg(outline);
    }
    QStringList all;
    for (QWidget* stop : stops)
        all << stop->accessibleName() + "/" + stop->objectName();
    EXPECT_GE(looked, names.size()) << "every button looked for was found: " << all.join(" | ").toStdString();
    EXPECT_EQ(unmarked.join(" | ").toStdString(), "");
}

// The internet card's badge and its line of automatic speeds are named by what they are, and a screen
// reader reads their words with the names: "Internet status, Automatic" and "Automatic speeds, Up 500 Mbps
// • Down 250 Mbps", as a person who sees the card reads them, whatever the mode and the speeds.
TEST_F(TessellariumControlWindowInput, TheInternetCardsStatusAndSpeedsAreReadWithTheirWords)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    shell.makeServices();
    AppShellEngine program(shell);
    QWidget* window = program.presentControlWindow();
    ASSERT_TRUE(window);
    auto* view = first<TessellariumControlWindowView>(window);
    ASSERT_TRUE(view);
    shell.guidedSetup->isComplete.set(true);
    auto& store = TessellariumConsumerWindowStateStore::shared();
    store.isLowerIslandExpanded.set(true);
    store.selectSection(TessellariumConsumerExpansion::actions);
    drainEventLoop();
    const auto labelNamed = [&](const QString& name) -> QLabel* {
        for (auto* label : window->findChildren<QLabel*>())
            if (label->accessibleName() == name)
                return label;
        return nullptr;
    };
    // What a reader says of a label: its name, then its description.
    const auto readOf = [](QLabel* label) {
        auto* read = QAccessible::queryAccessibleInterface(label);
        return read ? (read->text(QAccessible::Name) + ", " + read->text(QAccessible::Description))
                          .toStdString()
                    : std::string("no accessible");
    };
    using Policy = TessellariumInternetUsagePolicy;
    struct Case {
        Policy policy;
        double up;
        double down;
        std::string speedsShown; // empty: no speeds line
    };
    for (const Case& mode : {Case{Policy::automatic, 500, 250, "Up 500 Mbps \u2022 Down 250 Mbps"},
                             Case{Policy::automatic, 20, 50, "Up 20 Mbps \u2022 Down 50 Mbps"},
                             Case{Policy::unlimited, 20, 20, ""}, Case{Policy::paused, 20, 20, ""}}) {
        auto state = shell.internet->state.get();
        state.policy = mode.policy;
        state.automaticUploadMegabitsPerSecond = mode.up;
        state.automaticDownloadMegabitsPerSecond = mode.down;
        shell.internet->state.set(state);
        view->refresh();
        drainEventLoop();
        QLabel* badge = labelNamed("Internet status");
        QLabel* speeds = labelNamed("Automatic speeds");
        ASSERT_TRUE(badge && speeds);
        ASSERT_TRUE(badge->isVisibleTo(window));
        EXPECT_FALSE(badge->text().isEmpty());
        EXPECT_EQ(readOf(badge), "Internet status, " + badge->text().toStdString());
        EXPECT_EQ(speeds->isVisibleTo(window), !mode.speedsShown.empty());
        if (!mode.speedsShown.empty()) {
            EXPECT_EQ(speeds->text().toStdString(), mode.speedsShown);
            EXPECT_EQ(readOf(speeds), "Automatic speeds, " + mode.speedsShown);
        }
    }
}

// A control disabled while the work it started runs (Restore, Scan now) cannot keep the focus; its
// parent holds it in its place, where Qt gave it to the next control, which then took the key pressed
// again for the work (Space on Scan now paused the backups); enabled again, it takes the focus back,
// unless the person has moved the focus meanwhile, which then stays where they put it.
TEST_F(TessellariumControlWindowInput, AControlDisabledWhileItWorksTakesTheFocusBackUnlessItWasMoved)
{
    struct Case {
        const char* name;
        bool personMovesFocus;
    };
    for (const Case& c : {Case{"left alone", false}, Case{"moved by the person", true}}) {
        SCOPED_TRACE(c.name);
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* work = new QPushButton("Restore", &window);
        auto* next = new QPushButton("Next", &window);
        auto* other = new QPushButton("Other", &window);
        for (auto* button : {work, next, other})
            layout->addWidget(button);
        returnFocusWhenEnabledAgain(work);
        window.show();
        QApplication::setActiveWindow(&window);
        drainEventLoop();
        work->setFocus(Qt::TabFocusReason);
        ASSERT_EQ(window.focusWidget(), work);
        work->setEnabled(false);
        EXPECT_EQ(window.focusWidget(), &window) << "no other control takes the keys";
        EXPECT_FALSE(next->hasFocus());
        if (c.personMovesFocus)
            other->setFocus(Qt::TabFocusReason);
        work->setEnabled(true);
        drainEventLoop();
        EXPECT_EQ(window.focusWidget(), c.personMovesFocus ? other : work);
    }
}

// The ring shows where the keyboard is, as the style shows it on a button: a view that took the focus
// from a click in it, or from a clicked button that went away, draws none (it framed the whole control
// window after a click beside its islands), and draws it again once Tab brings the keyboard back.
TEST_F(TessellariumControlWindowInput, AScrollViewThatThePointerGaveTheFocusDrawsNoRingUntilTabComesBack)
{
    struct Case {
        const char* name;
        bool byTheButtonThatGoes;
    };
    for (const Case& c :
         {Case{"a click in the view", false}, Case{"a clicked button that went away", true}}) {
        SCOPED_TRACE(c.name);
        QWidget window;
        window.resize(300, 200);
        auto* layout = new QVBoxLayout(&window);
        auto* close = new QPushButton("Close", &window);
        QObject::connect(close, &QPushButton::clicked, close, &QWidget::hide);
        auto* scroll = new TessellariumConsumerScrollArea(&window);
        scroll->setAccessibleName("Choices");
        scroll->setWidgetResizable(true);
        auto* content = new QWidget;
        content->setMinimumHeight(600);
        scroll->setWidget(content);
        layout->addWidget(close);
        layout->addWidget(scroll);
        window.show();
        QApplication::setActiveWindow(&window);
        drainEventLoop();
        // The view and the band round it, where its ring is drawn, wherever the view now stands.
        const auto band = [&] { return window.grab(scroll->geometry().adjusted(-3, -3, 3, 3)).toImage(); };
        const QImage unfocused = band();
        const auto ringed = [&] {
            const QImage now = band();
            const int middle = now.height() / 2;
            for (int x = 0; x < 3; ++x)
                if (now.pixel(x, middle) != unfocused.pixel(x, middle))
                    return true;
            return false;
        };
        // First the keyboard's turn, so that what follows shows the pointer ending it.
        close->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(close, Qt::Key_Tab);
        drainEventLoop();
        ASSERT_TRUE(scroll->hasFocus());
        ASSERT_TRUE(ringed());
        if (c.byTheButtonThatGoes)
            QTest::mouseClick(close, Qt::LeftButton);
        else
            QTest::mouseClick(scroll->viewport(), Qt::LeftButton, {}, QPoint(150, 40));
        drainEventLoop();
        ASSERT_TRUE(scroll->hasFocus());
        EXPECT_FALSE(ringed());
        // Tab away and back: the keyboard's again, and so is the ring.
        QTest::keyClick(scroll, Qt::Key_Backtab);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        drainEventLoop();
        if (scroll->hasFocus())
            EXPECT_TRUE(ringed());
        else
            ADD_FAILURE() << "Tab did not come back to the view";
    }
}

// A scroll view whose content fits is no stop of Tab: the keyboard goes from the control above it
// straight to the first control inside it. One whose content is taller than it is a stop (its keys
// scroll it) and draws a ring at its edge while it holds the keyboard.
TEST_F(TessellariumControlWindowInput, AScrollViewIsATabStopOnlyWhileItHasSomethingToScrollAndThenShowsIt)
{
    struct Case {
        const char* name;
        int contentHeight;
        bool stops;
    };
    for (const Case& c :
         {Case{"content that fits", 40, false}, Case{"content taller than the view", 600, true}}) {
        SCOPED_TRACE(c.name);
        QWidget window;
        window.resize(300, 200);
        auto* layout = new QVBoxLayout(&window);
        auto* above = new QPushButton("Above", &window);
        auto* scroll = new TessellariumConsumerScrollArea(&window);
        scroll->setAccessibleName("Choices");
        scroll->setWidgetResizable(true);
        auto* content = new QWidget;
        content->setMinimumHeight(c.contentHeight);
        auto* inside = new QPushButton("Inside", content);
        scroll->setWidget(content);
        for (QWidget* widget : {static_cast<QWidget*>(above), static_cast<QWidget*>(scroll)})
            layout->addWidget(widget);
        window.show();
        QApplication::setActiveWindow(&window);
        drainEventLoop();
        // The view and the band round it, where its ring is drawn.
        const QRect around = scroll->geometry().adjusted(-3, -3, 3, 3);
        const QImage unfocused = window.grab(around).toImage();
        above->setFocus(Qt::TabFocusReason);
        QTest::keyClick(above, Qt::Key_Tab);
        drainEventLoop();
        ASSERT_TRUE(window.focusWidget());
        EXPECT_EQ(window.focusWidget(),
                  c.stops ? static_cast<QWidget*>(scroll) : static_cast<QWidget*>(inside))
            << window.focusWidget()->accessibleName().toStdString();
        if (!c.stops)
            continue;
        // The ring: the view's edge is drawn otherwise while it holds the keyboard.
        const QImage focused = window.grab(around).toImage();
        ASSERT_EQ(focused.size(), unfocused.size());
        const int middle = focused.height() / 2;
        bool ringed = false;
        for (int x = 0; x < 3 && !ringed; ++x)
            ringed = focused.pixel(x, middle) != unfocused.pixel(x, middle);
        EXPECT_TRUE(ringed) << "nothing shows that the view holds the keyboard";
    }
}
