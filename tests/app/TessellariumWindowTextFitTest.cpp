// No text of the control window or the restore browser is cut: in every main state each one-line
// label's and each button's text fits the room its widget leaves for it, measured with the font at one
// and at two device pixels a point, or it was shrunk no further than its window allows and then ended
// with "…". (The suite runs a second time on a screen of device pixel ratio 2.)
#include <filesystem>
// The shared fixtures name the file system through this alias.
namespace fs = std::filesystem;

#include "tests/app/AppCompositionFixture.h"
#include "tests/app/AppShellEngine.h"
#include "tests/app/AppShellFixture.h"
#include "tests/app/ControlWindowStates.h"
#include "tests/app/RestoreBrowserWidgets.h"
#include "tests/app/WindowStateAtFirstStart.h"
#include "tests/app/WindowWidgets.h"

#include "app/TessellariumAppController.h"
#include "app/presentation/RestoreBrowserConsumerCopy.h"
#include "app/presentation/TessellariumControlWindowGuidance.h"
#include "app/widgets/TessellariumVisualKit.h"
#include "app/windows/RestoreBrowserWindowView.h"
#include "app/windows/TessellariumControlWindowView.h"
#include "app/windows/TessellariumMacAccessChecklistView.h"
#include "core/TessellariumConsumerMainCopy.h"
#include "core/TessellariumLocalizedFormats.h"
#include "renterd/RenterdServiceDefaults.h"
#include "renterd/configuration/TessellariumRedundancySettingsStore.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QEnterEvent>
#include <QFile>
#include <QFileDialog>
#include <QFocusEvent>
#include <QFontMetricsF>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLibraryInfo>
#include <QListView>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QTextDocumentFragment>
#include <QTextLayout>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>

using namespace tess;
using namespace tess::test;
using namespace std::chrono_literals;

namespace {

const QString kFitEllipsis = QString::fromUtf8("\u2026");

// The text's width in points, the wider of its drawing at 1x and at 2x (where glyphs snap to half points).
double fitDrawnWidth(const QFont& font, const QString& text)
{
    QFont twice = font;
    if (font.pointSizeF() > 0)
        twice.setPointSizeF(font.pointSizeF() * 2);
    else
        twice.setPixelSize(font.pixelSize() * 2);
    return std::max(QFontMetricsF(font).horizontalAdvance(text), QFontMetricsF(twice).horizontalAdvance(text) / 2);
}

double fitFloorOf(const QWidget* widget)
{
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        if (const auto own = w->property("tessMinimumTextScale"); own.isValid() && w == widget)
            return own.toDouble();
        if (const auto scale = w->property("tessTextFitScale"); scale.isValid())
            return scale.toDouble();
    }
    return 1;
}

// Every visible one-line text under `root` that is cut, shrunk too far, or a glyph elided away.
std::set<std::string> fitCutTexts(QWidget* root)
{
    std::set<std::string> found;
    for (auto* widget : root->findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(root) || widget->width() <= 0)
            continue;
        // A control that paints a text of its own (wrapped where it must) says what it painted.
        if (const auto whole = widget->property("tessPaintedWholeText");
            whole.isValid() && widget->property("tessPaintedText").toString() != whole.toString())
            found.insert(std::string(widget->metaObject()->className()) + " '" +
                         widget->accessibleName().toStdString() + "': painted '" +
                         widget->property("tessPaintedText").toString().toStdString() + "' for '" +
                         whole.toString().toStdString() + "' in " + std::to_string(widget->width()));
        auto* label = qobject_cast<QLabel*>(widget);
        auto* button = qobject_cast<QPushButton*>(widget);
        if (!label && !button)
            continue;
        // A control that draws its own title says what it drew.
        if (const auto drawn = widget->property("tessDrawnText");
            button && drawn.isValid() && drawn.toString() != button->text())
            found.insert(std::string(widget->metaObject()->className()) + " '" +
                         button->text().toStdString() + "' (" + widget->objectName().toStdString() +
                         "): drawn as '" + drawn.toString().toStdString() + "' in " +
                         std::to_string(widget->width()));
        QString text = label ? label->text() : button->text();
        if (label && (label->textFormat() == Qt::RichText ||
                      (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(text))))
            text = QTextDocumentFragment::fromHtml(text).toPlainText();
        if (label && label->wordWrap())
            continue;
        // A button of several lines: each line fits the button's room, as a one-line text would.
        if (text.contains('\n')) {
            if (!label)
                for (const QString& line : text.split('\n'))
                    if (const double width = fitDrawnWidth(widget->font(), line);
                        width > roomForText(widget) + 0.01)
                        found.insert(std::string(widget->metaObject()->className()) + " '" +
                                     widget->accessibleName().toStdString() + "': the line '" +
                                     line.toStdString() + "' is " + std::to_string(width) + " wide in " +
                                     std::to_string(roomForText(widget)));
            continue;
        }
        if (text.isEmpty()) {
            if (!widget->property("tessFullText").toString().isEmpty())
                ADD_FAILURE() << "elided away: " << widget->property("tessFullText").toString().toStdString()
                              << " in " << roomForText(widget) << " of " << widget->width() << " (parent "
                              << widget->parentWidget()->width() << ", " << widget->parentWidget()->objectName().toStdString() << ") hint " << widget->sizeHint().width()
                              << " min " << widget->minimumSizeHint().width() << " max " << widget->maximumWidth()
                              << " minw " << widget->minimumWidth() << " x " << widget->x();
            continue;
        }
        const QString full = widget->property("tessFullText").isValid()
                                 ? widget->property("tessFullText").toString()
                                 : text;
        const std::string where = std::string(widget->metaObject()->className()) + " '" + full.toStdString() +
                                  "' (" + widget->objectName().toStdString() + ")";
        const double room = roomForText(widget);
        const double width = fitDrawnWidth(widget->font(), text);
        if (width > room + 0.01)
            found.insert(where + ": '" + text.toStdString() + "' at " + std::to_string(widget->font().pointSizeF()) +
                         " pt is " + std::to_string(width) + " wide in " + std::to_string(room) +
                         (widget->property("tessShownText").toString() == text ? " (fitted)" : " (not fitted)") + " at " +
                         std::to_string(widget->mapTo(widget->window(), QPoint()).x()) + "," +
                         std::to_string(widget->mapTo(widget->window(), QPoint()).y()) + " of " +
                         std::to_string(widget->window()->width()) + "x" + std::to_string(widget->window()->height()) +
                         (widget->window() == root->window() ? "" : " in a window of its own") +
                         (widget->visibleRegion().isEmpty() ? " unseen" : ""));
        // A glyph button's glyph also keeps its full height inside the button's frame.
        if (button && full.size() <= 2) {
            QStyleOptionButton option;
            option.initFrom(button);
            const QRect contents = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
            const QRectF inked = QFontMetricsF(widget->font()).tightBoundingRect(text);
            const double middle = contents.center().y() + 0.5;
            if (inked.height() > contents.height() ||
                middle - inked.height() / 2 < 0 || middle + inked.height() / 2 > button->height())
                found.insert(where + ": the glyph is " + std::to_string(inked.height()) + " high in " +
                             std::to_string(contents.height()));
        }
        if (text.contains(kFitEllipsis) && !full.contains(kFitEllipsis) && full.size() <= 2)
            found.insert(where + ": a glyph elided, its control is too small for it");
        if (const auto base = widget->property("tessBaseFont");
            base.isValid() && base.value<QFont>().pointSizeF() > 0) {
            const double size = base.value<QFont>().pointSizeF();
            if (widget->font().pointSizeF() < size * fitFloorOf(widget) - 0.01)
                found.insert(where + ": shrunk below its floor");
            if (text != full && widget->font().pointSizeF() > size * fitFloorOf(widget) + 0.01 &&
                widget->styleSheet().isEmpty())
                found.insert(where + ": elided before shrinking to its floor");
        }
    }
    return found;
}

void fitExpectNothingCut(QWidget* root)
{
    // The islands' fades have run their course on the time source: the window draws them at rest.
    for (auto* widget : root->findChildren<QWidget*>())
        if (auto* view = dynamic_cast<TessellariumControlWindowView*>(widget))
            view->refresh();
    drainEventLoop();
    // The fit happens as the widgets are drawn, as on a screen; what lies outside a scroll view's
    // viewport is drawn as it is when scrolled to.
    for (int pass = 0; pass < 3; ++pass) {
        for (auto* widget : root->findChildren<QWidget*>())
            if (widget->layout())
                widget->layout()->activate();
        root->grab();
        for (auto* widget : root->findChildren<QWidget*>())
            if (widget->isVisibleTo(root) && widget->visibleRegion().isEmpty() &&
                (qobject_cast<QLabel*>(widget) || qobject_cast<QPushButton*>(widget)))
                widget->grab();
        // The layouts the drawing asked for are done before the next drawing, as a turn of the window's
        // event loop does: a scroll area gives its content the height its texts took as they were fitted.
        QApplication::sendPostedEvents();
        drainEventLoop();
    }
    for (const auto& text : fitCutTexts(root))
        ADD_FAILURE() << text;
}

// No two controls a layout places side by side or one under the other under `root` cover each other: a
// layout given less than its rows need would draw them over one another.
void fitExpectNoRowsOverlap(QWidget* root)
{
    for (auto* holder : root->findChildren<QWidget*>()) {
        QLayout* layout = holder->layout();
        if (!layout || !holder->isVisibleTo(root) || qobject_cast<QStackedLayout*>(layout))
            continue;
        // The controls of the holder's layout and of the layouts nested in it, all placed in the holder.
        std::vector<QWidget*> placed;
        std::vector<QLayout*> layouts{layout};
        while (!layouts.empty()) {
            QLayout* next = layouts.back();
            layouts.pop_back();
            for (int i = 0; i < next->count(); ++i) {
                QLayoutItem* item = next->itemAt(i);
                if (QWidget* widget = item->widget(); widget && widget->isVisibleTo(root))
                    placed.push_back(widget);
                else if (QLayout* inner = item->layout(); inner && !qobject_cast<QStackedLayout*>(inner))
                    layouts.push_back(inner);
            }
        }
        for (std::size_t i = 0; i < placed.size(); ++i)
            for (std::size_t j = i + 1; j < placed.size(); ++j)
                if (placed[i]->geometry().intersects(placed[j]->geometry()))
                    ADD_FAILURE() << "'" << placed[i]->accessibleName().toStdString() << "' ("
                                  << placed[i]->objectName().toStdString() << ") at y "
                                  << placed[i]->geometry().y() << ", " << placed[i]->height()
                                  << " high, covers '" << placed[j]->accessibleName().toStdString() << "' ("
                                  << placed[j]->objectName().toStdString() << ") at y "
                                  << placed[j]->geometry().y() << " in "
                                  << holder->objectName().toStdString();
    }
}

// Every visible one-line text under `root` shown shortened with "…" at its end, but for the names in
// `ownNames` (a person's folder) and the texts that are cut in their middle to keep both ends. The status
// island's title is one of them: a headline its floor does not hold takes a second line
// (TheStatusTitleShrinksAndNarrowsBeforeItIsCut).
std::set<std::string> fitElidedTexts(QWidget* root, const std::set<QString>& ownNames)
{
    std::set<std::string> found;
    for (auto* widget : root->findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(root) || !widget->property("tessFullText").isValid() ||
            widget->property("tessElidesInTheMiddle").toBool())
            continue;
        const auto* label = qobject_cast<QLabel*>(widget);
        const auto* button = qobject_cast<QPushButton*>(widget);
        const QString shown = label ? label->text() : button ? button->text() : QString();
        const QString full = widget->property("tessFullText").toString();
        if (shown == full || !shown.contains(kFitEllipsis) || ownNames.contains(full))
            continue;
        found.insert(std::string(widget->metaObject()->className()) + " '" + full.toStdString() + "' (" +
                     widget->objectName().toStdString() + "): shown as '" + shown.toStdString() + "' at " +
                     std::to_string(widget->font().pointSizeF()) + " pt in " +
                     std::to_string(roomForText(widget)));
    }
    return found;
}

// No one-line label under `root` is cut in height: each gives its line the font's whole height, so a
// short window never draws half a value.
void fitExpectNoLineCutInHeight(QWidget* root)
{
    for (auto* label : root->findChildren<QLabel*>()) {
        if (!label->isVisibleTo(root) || label->wordWrap() || label->text().isEmpty())
            continue;
        const int line = QFontMetrics(label->font()).height();
        EXPECT_GE(label->height(), line)
            << "QLabel '" << label->text().toStdString() << "' (" << label->objectName().toStdString()
            << ") in " << label->parentWidget()->height() << " high";
    }
}

// The control window over the program's composition without a daemon, on the virtual clock.
struct TessellariumWindowTextFit : ::testing::Test {
    VirtualClock::Install clock{VirtualClock::Mode::manual};
    AppShellHarness shell;
    // The language the program starts in, when a test chooses one; English otherwise.
    std::optional<ChosenLanguage> chosenLanguage;
    std::optional<AppShellEngine> program;
    QWidget* window = nullptr;

    void openControlWindow()
    {
        shell.makeServices();
        program.emplace(shell);
        program->controller->presentMainWindow();
        drainEventLoop();
        window = program->controller->controlWindow();
        ASSERT_TRUE(window);
    }

    // The window with the computer access checklist over the Install Lab, as the program composes it,
    // `arrange`d before it is shown; the lab's first check done.
    void openControlWindowOverTheInstallLab(const std::function<void()>& arrange)
    {
        shell.makeServices();
        program.emplace(shell);
        program->controller.reset();
        auto services = shell.services();
        services.engine = program->engine.get();
        services.computerAccess = computerAccessOverInstallLab(services, [] {});
        program->controller = std::make_unique<TessellariumAppController>(services);
        arrange();
        program->controller->presentMainWindow();
        drainEventLoop();
        window = program->controller->controlWindow();
        ASSERT_TRUE(window);
        driveEventLoopUntil([&] { return !shell.installLab->liveState.get().isRunning; });
    }

    // The window in `language`, its daemon's states the test's own (no daemon is started behind them),
    // arranged through the main states to a finished setup with a backup stored; their folder is `photos`.
    void openControlWindowThroughTheMainStates(TessellariumLanguage language, const fs::path& photos)
    {
        chosenLanguage.emplace(shell, language);
        openControlWindow();
        ASSERT_FALSE(HasFatalFailure());
        shell.renterd->supervisor().setAutomaticStartSuppressed(true);
        fs::create_directories(photos / "cache");
        for (const auto& state : controlWindowStates(shell, program->engine.get(), photos)) {
            state.arrange();
            drainEventLoop();
        }
    }

    // The window in `language` through its main states, then the restore browser opened beside the
    // status island and settled.
    void openTheRestoreBrowserAfterTheMainStates(TessellariumLanguage language)
    {
        openControlWindowThroughTheMainStates(language, shell.home.path() / "Photos");
        ASSERT_FALSE(HasFatalFailure());
        program->controller->showRestoreBrowserWindow();
        drainEventLoop();
        clock->advance(std::chrono::seconds(1));
        drainEventLoop();
    }

    // The window's state is process-wide: each test opens the window as a first start shows it (a
    // walk before it may have left setup out of focus, and the "What to do" card with it), and leaves
    // it so for the next.
    void SetUp() override { windowStateAtFirstStart(); }
    void TearDown() override { windowStateAtFirstStart(); }
};

} // namespace

TEST_F(TessellariumWindowTextFit, ATextShrinksToItsFloorThenEndsInAnEllipsis)
{
    QFont font;
    font.setPointSizeF(12);
    const QString text = "Common Documents";
    const double whole = fitDrawnWidth(font, text);
    struct Case {
        const char* name;
        double room;
        bool shrinks;
        bool elided;
    };
    for (const Case& c : {Case{"roomy", whole + 4, false, false}, Case{"a little short", whole * 0.9, true, false},
                          Case{"far too short", whole * 0.5, true, true}}) {
        SCOPED_TRACE(c.name);
        const auto fitted = fitTextToWidth(text, font, c.room, 0.78);
        EXPECT_EQ(fitted.isElided, c.elided);
        EXPECT_EQ(fitted.font.pointSizeF() < 12, c.shrinks);
        EXPECT_GE(fitted.font.pointSizeF(), 12 * 0.78 - 0.01);
        EXPECT_LE(fitDrawnWidth(fitted.font, fitted.text), c.room);
        EXPECT_EQ(fitted.text.endsWith(kFitEllipsis), c.elided) << fitted.text.toStdString();
        if (c.elided)
            EXPECT_DOUBLE_EQ(fitted.font.pointSizeF(), 12 * 0.78);
        else
            EXPECT_EQ(fitted.text, text);
    }
    // Elided in the middle, both ends stay.
    const auto middle = fitTextToWidth("/home/person/Documents/reports/2026", font, whole * 0.6, 0.78, Qt::ElideMiddle);
    EXPECT_TRUE(middle.text.startsWith("/h")) << middle.text.toStdString();
    EXPECT_TRUE(middle.text.endsWith("26")) << middle.text.toStdString();
}

// The ring's centre word is this desktop's or the chosen language's: every word the English table gives
// it is drawn whole inside the ring, with its percentage under it; a word longer than the ring is wide
// shrinks, then is cut with an ellipsis, and is never drawn past the ring's inner edge.
TEST(TessellariumProgressRingWord, TheCentreWordKeepsInsideTheRing)
{
    ::setenv("TESSELLARIUM_RESOURCES", TESS_BUNDLE_RESOURCES_DIR, 0);
    TessellariumProgressRingView ring;
    ring.resize(ring.sizeHint());
    // Inside the 8-point stroke and its margins, with a few points clear at each side.
    const double room = ring.width() - 2 * 13 - 4;
    const auto english = [](const char* key, const char* text) {
        return QString::fromStdString(localizedString(key, text, TessellariumLanguage::english));
    };
    struct Case {
        QString word;
        bool elided;
    };
    for (const Case& c :
         {Case{english("consumer.setup.action.open", "Setup"), false},
          Case{english("consumer.progress.scan.label", "Scan"), false},
          Case{english("consumer.internet.direction.upload", "Upload"), false},
          Case{english("consumer.progress.finalize.label", "Finalize"), false},
          Case{english("consumer.progress.finalized.label", "Finalized"), false},
          Case{english("consumer.progress.restore.label", "Restore"), false},
          Case{english("consumer.progress.warp.label", "Zira"), false},
          Case{english("consumer.progress.icloud.label", "iCloud"), false},
          Case{english("consumer.progress.optimize.label", "Optimize"), false}, Case{"Recover", false},
          Case{english("consumer.network.working.label", "Working"), false},
          Case{"Wiederherstellungsvorgang", true}}) {
        SCOPED_TRACE(c.word.toStdString());
        for (const char* percent : {"", "50%"}) {
            ring.setState(0.5, c.word, percent, "Progress", "Progress", Qt::darkGreen);
            const auto word = ring.fittedWord();
            EXPECT_LE(fitDrawnWidth(word.font, word.text), room) << word.text.toStdString();
            EXPECT_EQ(word.isElided, c.elided) << word.text.toStdString();
            EXPECT_EQ(word.text.endsWith(kFitEllipsis), c.elided) << word.text.toStdString();
            if (!c.elided)
                EXPECT_EQ(word.text, c.word);
        }
    }
}

// A label is refitted just before it is drawn, after its layout has placed it: the height it asks for
// is its own size's at every size it is shown at, or what is laid out below it is left a point short
// (the seed entry under the recovery card's shrunk title) until another layout comes.
TEST(TessellariumFittedLabelHeight, AShrunkLabelAsksForItsOwnSizesHeightAtEveryWidth)
{
    for (const auto weight : {QFont::Normal, QFont::DemiBold, QFont::Black}) {
        SCOPED_TRACE(static_cast<int>(weight));
        QFont font;
        font.setPointSizeF(9);
        font.setWeight(weight);
        TessellariumFittedLabel label;
        label.setFont(font);
        label.setProperty("tessMinimumTextScale", 0.6);
        label.setText("RECOVER FROM TESSELLARIUM SEED");
        const QSize whole = label.sizeHint();
        const int minimum = label.minimumSizeHint().height();
        std::set<double> shownSizes;
        for (int width = whole.width(); width > whole.width() / 2; --width) {
            label.resize(width, whole.height());
            (void)label.grab();
            shownSizes.insert(label.font().pointSizeF());
            ASSERT_EQ(label.sizeHint().height(), whole.height())
                << width << " points wide, shown at " << label.font().pointSizeF();
            ASSERT_EQ(label.minimumSizeHint().height(), minimum)
                << width << " points wide, shown at " << label.font().pointSizeF();
        }
        // The widths went through every shown size, half a point apart, down to the floor.
        EXPECT_EQ(shownSizes.size(), 9u);
        EXPECT_NEAR(*shownSizes.begin(), 9 * 0.6, 0.01);
    }
}

// Laid out at the width it asks for, a label draws its whole text at its own size: the fit measures the
// text at one and two device pixels a point, which can pass the label's own rounded measure by a point.
TEST(TessellariumFittedLabelWidth, ALabelGivenTheWidthItAsksForDrawsItsWholeTextAtItsOwnSize)
{
    for (const char* text : {"Check", "Connected", "Syncing", "Backup current", "OK 5:57 PM", "Estimating"})
        for (const double size : {6.5, 8.0, 10.0, 12.0})
            for (const auto weight : {QFont::Normal, QFont::Bold, QFont::Black}) {
                SCOPED_TRACE(std::string(text) + " at " + std::to_string(size) + " weight " +
                             std::to_string(static_cast<int>(weight)));
                QFont font;
                font.setPointSizeF(size);
                font.setWeight(weight);
                TessellariumFittedLabel label;
                label.setFont(font);
                label.setProperty("tessMinimumTextScale", 0.78);
                label.setText(text);
                label.resize(label.sizeHint());
                (void)label.grab();
                EXPECT_DOUBLE_EQ(label.font().pointSizeF(), size);
                EXPECT_EQ(label.text().toStdString(), text);
            }
}

namespace {

// The control window in each language the program ships, chosen as a person does before it starts.
struct TessellariumWindowTextFitInEveryLanguage : TessellariumWindowTextFit,
                                                  ::testing::WithParamInterface<TessellariumLanguage> {};

} // namespace

// Spanish and Portuguese texts run a quarter longer than English, Japanese and Chinese need their own
// glyphs: every state, guided setup's steps and the recovery's panels among them, fits each language's
// texts as it does English.
TEST_P(TessellariumWindowTextFitInEveryLanguage,
       EveryMainStateOfTheControlWindowAndItsRestoreBrowserFitsItsTexts)
{
    chosenLanguage.emplace(shell, GetParam());
    openControlWindow();
    ASSERT_FALSE(HasFatalFailure());
    // The daemon's states are the test's own: no daemon is started behind them, whose launch (in real
    // time, on an address another program may hold) would add a message to some runs and not others.
    shell.renterd->supervisor().setAutomaticStartSuppressed(true);
    // The second run draws on a screen of two device pixels a point.
    if (const char* expected = std::getenv("TESS_EXPECTED_DEVICE_PIXEL_RATIO"))
        ASSERT_DOUBLE_EQ(window->devicePixelRatioF(), std::atof(expected));
    // A folder whose name is longer than a tile.
    const auto photos = shell.home.path() / "Holiday photographs from the summer of twenty-six";
    fs::create_directories(photos / "cache");
    auto states = everyControlWindowState(shell, program->engine.get(), photos,
                                          [&] { program->controller->showRestoreBrowserWindow(); });
    auto& store = TessellariumConsumerWindowStateStore::shared();
    using Step = TessellariumGuidedSetupStep;
    const auto after = [&](std::string_view name, std::vector<ControlWindowState> more) {
        const auto place = std::find_if(states.begin(), states.end(), [&](const ControlWindowState& state) {
            return std::string_view(state.name) == name;
        });
        ASSERT_NE(place, states.end()) << name;
        states.insert(std::next(place), more.begin(), more.end());
    };
    // Guided setup's step that asks what to protect.
    after("setup-computer-access",
          {{"setup-protect", [&] { shell.guidedSetup->setCurrentStep(Step::protect); }}});
    // The backup level card's other two levels, whose descriptions are longer; then the setup and
    // recovery panel that the Setup row opens once setup is done.
    after("backup-level",
          {{"backup-level light",
            [&] { shell.retention->select(presetPolicy(BackupEngineRetentionPolicyPreset::light)); }},
           {"backup-level 12 months",
            [&] { shell.retention->select(presetPolicy(BackupEngineRetentionPolicyPreset::year)); }},
           {"setup and recovery panel", [&] { store.isSeedRecoveryPanelPresented.set(true); }}});
    // Common Documents on, its row first among the protected items, its storage checked.
    after("protected items", {{"common documents", [&] {
                                   store.isSeedRecoveryPanelPresented.set(false);
                                   auto documents = shell.commonDocuments.liveState.get();
                                   documents.isSourceEnabled = true;
                                   shell.commonDocuments.liveState.set(documents);
                                   shell.commonDocuments.refreshStorageStatus();
                               }}});
    ASSERT_FALSE(HasFatalFailure());
    lookAtEachState(states, clock, [&](const ControlWindowState& state) {
        fitExpectNothingCut(window);
        fitExpectNoRowsOverlap(window);
        // With TESS_SCREENSHOT_DIR set, each state is drawn there in each language.
        if (const char* shots = std::getenv("TESS_SCREENSHOT_DIR"))
            window->grab().save(QString::fromStdString(
                std::string(shots) + "/" + std::string(GetParam().rawValue()) + "-" + state.name + ".png"));
        // Ending a text of the tables in "…" would cut it too: only the person's own folder name and a
        // text that keeps both its ends (a path, the restore's summary) may be shortened.
        for (const auto& text : fitElidedTexts(window, {QString::fromStdString(photos.filename().string())}))
            ADD_FAILURE() << text;
    });
}

// The "What to do" card gives its step's detail three lines: a detail of three lines or fewer is drawn
// whole, its last line's feet and a Japanese line's taller glyphs with it (only a longer one is cut, and
// its hover help reads it whole). The Spanish recovery step lost the foot of its third line, and the
// Japanese protection step half of it.
TEST_P(TessellariumWindowTextFitInEveryLanguage, TheWhatToDoCardDrawsEachStepsDetailOfUpToThreeLinesWhole)
{
    chosenLanguage.emplace(shell, GetParam());
    openControlWindow();
    ASSERT_FALSE(HasFatalFailure());
    shell.renterd->supervisor().setAutomaticStartSuppressed(true);
    using Step = TessellariumGuidedSetupStep;
    auto states = guidedSetupStates(shell);
    states.insert(std::next(states.begin()),
                  {{"setup-protect", [&] { shell.guidedSetup->setCurrentStep(Step::protect); }}});
    int looked = 0;
    lookAtEachState(states, clock, [&](const ControlWindowState&) {
        auto* detail = named<QLabel>(window, QString::fromStdString(TessellariumConsumerMainCopy::translate(
                                                 "Setup step detail", GetParam())));
        if (!detail || !detail->isVisibleTo(window) || detail->text().isEmpty())
            return;
        ++looked;
        const QString text = detail->text();
        const int width = detail->contentsRect().width();
        QTextLayout layout(text, detail->font());
        layout.beginLayout();
        int lines = 0;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            ++lines;
        }
        layout.endLayout();
        if (lines > 3)
            return;
        const int drawn = detail->fontMetrics()
                              .boundingRect(QRect(0, 0, width, 100000),
                                            Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, text)
                              .height();
        EXPECT_LE(drawn, detail->contentsRect().height())
            << "'" << text.toStdString() << "' takes " << lines << " lines at " << width;
    });
    EXPECT_GE(looked, 3);
}

// A new account's words typed back and verified, and the access step with the file manager not yet set up:
// the confirmation card's title and its "valid" line, the "I understand · I saved these words" answer and
// the file manager row's detail are each read whole, on a second line where a longer language needs one.
// In Spanish all four ended in "…" ("CONFIRMA TU SEMILLA DE TESSELLAR…", "LO ENTIENDO · HE GUARDADO ESTAS
// PALA…").
TEST_P(TessellariumWindowTextFitInEveryLanguage, TheWordsAndAccessStepsShowTheirTitlesAnswersAndDetailsWhole)
{
    chosenLanguage.emplace(shell, GetParam());
    openControlWindowOverTheInstallLab([] {});
    ASSERT_FALSE(HasFatalFailure());
    shell.renterd->supervisor().setAutomaticStartSuppressed(true);
    auto& store = TessellariumConsumerWindowStateStore::shared();
    using Step = TessellariumGuidedSetupStep;
    const auto translated = [&](const char* key, const char* english) {
        return QString::fromStdString(localizedString(key, english, GetParam()));
    };
    const std::vector<ControlWindowState> states{
        {"words verified",
         [&] {
             shell.guidedSetup->startNewSetup();
             store.showActionsSection(true);
             store.isSeedRecoveryPanelPresented.set(true);
             store.isRecoverySeedEntryPresented.set(true);
             store.recoverySeedInput.set(
                 "legal winner thank year wave sausage worth useful legal winner thank yellow");
             shell.guidedSetup->markSeedVerified(TessellariumGuidedSetupStore::SeedRecordKind::standard);
         }},
        {"access step, file manager not set up",
         [&] {
             store.isSeedRecoveryPanelPresented.set(false);
             shell.guidedSetup->setCurrentStep(Step::macAccess);
             auto install = shell.installLab->liveState.get();
             install.extensionStates.clear();
             shell.installLab->liveState.set(install);
         }},
    };
    const std::map<std::string, std::vector<QString>> expected{
        {"words verified",
         {translated("consumer.recovery.seed-input.confirm-title", "Confirm your Tessellarium seed"),
          QString::fromStdString(
              seedEntryStatusText(TessellariumSeedEntryStatus::validStandard(), GetParam())),
          translated("consumer.recovery.safety.acknowledge-action", "I understand · I saved these words")}},
        {"access step, file manager not set up",
         {translated("consumer.setup.mac-access.finder.needs-setup",
                     "Tessellarium can prepare its extensions")}},
    };
    lookAtEachState(states, clock, [&](const ControlWindowState& state) {
        // Drawn as on a screen: the texts are fitted as they are drawn.
        for (int pass = 0; pass < 3; ++pass) {
            QApplication::sendPostedEvents();
            (void)window->grab();
            QApplication::sendPostedEvents();
            drainEventLoop();
        }
        for (const auto& name : expected.at(state.name)) {
            QWidget* shown = nullptr;
            // By its name, or by its whole text where its name says what it is (the status line's).
            for (auto* widget : window->findChildren<QWidget*>()) {
                const auto* label = qobject_cast<QLabel*>(widget);
                const auto* button = qobject_cast<QPushButton*>(widget);
                if ((label || button) && widget->isVisibleTo(window) &&
                    (widget->accessibleName() == name ||
                     widget->property("tessFullText").toString() == name ||
                     (label ? label->text() : button->text()) == name))
                    shown = widget;
            }
            ASSERT_TRUE(shown) << name.toStdString();
            const auto* label = qobject_cast<QLabel*>(shown);
            const auto* button = qobject_cast<QPushButton*>(shown);
            const QString text = label ? label->text() : button->text();
            EXPECT_FALSE(text.contains(kFitEllipsis))
                << name.toStdString() << " shown as '" << text.toStdString() << "' in " << roomForText(shown);
            // Every line drawn whole in its control's height.
            const int lines = int(text.count('\n')) + 1;
            EXPECT_GE(shown->contentsRect().height(), lines * QFontMetrics(shown->font()).height())
                << text.toStdString();
        }
        fitExpectNothingCut(window);
    });
}

// Qt's own folder chooser speaks the chosen language where Qt's translations are installed: chosen after
// the window is open, the language reaches the chooser that Common Documents' "Choose cloud folder"
// opens. Its fields and buttons were English in every language ("Look in", "Cancel").
TEST_P(TessellariumWindowTextFitInEveryLanguage, TheFolderChooserFollowsTheChosenLanguage)
{
    const std::map<TessellariumLanguage::Case, std::pair<const char*, QString>> cancel{
        {TessellariumLanguage::english, {nullptr, "Cancel"}},
        {TessellariumLanguage::spanish, {"qtbase_es.qm", "Cancelar"}},
        {TessellariumLanguage::brazilianPortuguese, {"qtbase_pt_BR.qm", "Cancelar"}},
        {TessellariumLanguage::japanese, {"qtbase_ja.qm", QString::fromUtf8("キャンセル")}},
        {TessellariumLanguage::simplifiedChinese, {"qtbase_zh_CN.qm", QString::fromUtf8("取消")}},
    };
    const auto& [file, expected] = cancel.at(GetParam());
    if (file && !QFile::exists(QLibraryInfo::path(QLibraryInfo::TranslationsPath) + "/" + file))
        GTEST_SKIP() << "Qt's translations are not installed (scripts/setup installs them)";
    openControlWindowThroughTheMainStates(TessellariumLanguage::english, shell.home.path() / "Photos");
    ASSERT_FALSE(HasFatalFailure());
    chosenLanguage->store.select(GetParam());
    auto& store = TessellariumConsumerWindowStateStore::shared();
    store.isLowerIslandExpanded.set(true);
    store.selectSection(TessellariumConsumerExpansion::sources);
    auto documents = shell.commonDocuments.liveState.get();
    documents.isSourceEnabled = true;
    shell.commonDocuments.liveState.set(documents);
    shell.commonDocuments.refreshStorageStatus();
    drainEventLoop();
    clock->advance(std::chrono::seconds(1));
    drainEventLoop();
    click(window,
          QString::fromStdString(TessellariumConsumerMainCopy::translate("Choose cloud folder", GetParam())));
    ASSERT_FALSE(HasFatalFailure());
    drainEventLoop();
    const auto dialogs = window->findChildren<QFileDialog*>();
    ASSERT_EQ(dialogs.size(), 1);
    auto* buttons = dialogs.front()->findChild<QDialogButtonBox*>();
    ASSERT_TRUE(buttons);
    ASSERT_TRUE(buttons->button(QDialogButtonBox::Cancel));
    EXPECT_EQ(buttons->button(QDialogButtonBox::Cancel)->text().remove('&').toStdString(),
              expected.toStdString());
    dialogs.front()->reject();
    drainEventLoop();
}

namespace {

// The languages the program ships, each a row of a table named by its code.
const auto kShippedLanguages =
    ::testing::Values(TessellariumLanguage::english, TessellariumLanguage::spanish,
                      TessellariumLanguage::brazilianPortuguese, TessellariumLanguage::japanese,
                      TessellariumLanguage::simplifiedChinese);

std::string shippedLanguageRowName(const ::testing::TestParamInfo<TessellariumLanguage>& info)
{
    std::string name(info.param.rawValue());
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(ShippedLanguages, TessellariumWindowTextFitInEveryLanguage,
                         kShippedLanguages, shippedLanguageRowName);

// Every state of the window comes to rest: once it has drawn what the state changed, each text is drawn
// again at the size it was drawn at. A refit that changes a font asks for a new layout and a new drawing,
// which refits again: the Ziz3 Oreve row's "Check" and "Connected" went between two sizes on every paint
// and kept the program drawing a whole core's worth for as long as the window was shown.
TEST_F(TessellariumWindowTextFit, EveryStateOfTheWindowComesToRestWithoutRefittingItsTexts)
{
    openControlWindow();
    ASSERT_FALSE(HasFatalFailure());
    // Each fitted text as drawn, with the size it is drawn at.
    const auto drawnTexts = [&] {
        std::map<const QWidget*, std::string> drawn;
        for (auto* widget : window->findChildren<QWidget*>()) {
            if (!widget->isVisible() || !widget->property("tessFullText").isValid())
                continue;
            const auto* label = qobject_cast<QLabel*>(widget);
            const auto* button = qobject_cast<QPushButton*>(widget);
            const QString text = label ? label->text() : button ? button->text() : QString();
            drawn[widget] =
                "\"" + text.toStdString() + "\" at " + std::to_string(widget->font().pointSizeF());
        }
        return drawn;
    };
    const auto layOutAndDraw = [&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        window->repaint();
        drainEventLoop();
    };
    const auto photos = shell.home.path() / "Pictures";
    fs::create_directories(photos / "cache");
    const auto states = everyControlWindowState(shell, program->engine.get(), photos,
                                                [&] { program->controller->showRestoreBrowserWindow(); });
    lookAtEachState(states, clock, [&](const ControlWindowState&) {
        layOutAndDraw();
        const auto settled = drawnTexts();
        // As often again as a refit would ask for a new layout and drawing.
        std::set<std::string> moved;
        for (int turn = 0; turn < 3; ++turn) {
            layOutAndDraw();
            for (const auto& [widget, now] : drawnTexts())
                if (const auto before = settled.find(widget);
                    before != settled.end() && before->second != now)
                    moved.insert(before->second + ", then " + now);
        }
        EXPECT_EQ(moved, std::set<std::string>{});
    });
}

// The computer access step's checklist: each row's one-line detail says what it needs whole, on the
// lower island's width beside the row's button, before any of them is done.
TEST_F(TessellariumWindowTextFit, TheComputerAccessChecklistSaysEachRowsDetailWhole)
{
    auto states = guidedSetupStates(shell);
    ASSERT_EQ(std::string(states.front().name), "setup-computer-access");
    openControlWindowOverTheInstallLab(states.front().arrange);
    ASSERT_FALSE(HasFatalFailure());
    clock->advance(std::chrono::seconds(1));
    drainEventLoop();
    // Drawn as on a screen, turn after turn: the rows come on screen, then their texts are fitted.
    for (int pass = 0; pass < 3; ++pass) {
        QApplication::sendPostedEvents();
        (void)window->grab();
        QApplication::sendPostedEvents();
        drainEventLoop();
    }
    QWidget* checklist = nullptr;
    for (auto* widget : window->findChildren<QWidget*>())
        if (dynamic_cast<TessellariumMacAccessChecklistView*>(widget) && widget->isVisibleTo(window))
            checklist = widget;
    ASSERT_TRUE(checklist);
    int rows = 0;
    for (auto* row : checklist->findChildren<QWidget*>()) {
        if (row->accessibleDescription().isEmpty() || !row->isVisibleTo(window))
            continue;
        ++rows;
        const QString detail = row->accessibleDescription();
        auto* label = named<QLabel>(row, detail);
        ASSERT_TRUE(label) << detail.toStdString();
        EXPECT_EQ(label->text().toStdString(), detail.toStdString())
            << row->accessibleName().toStdString() << " in " << label->width() << " points";
    }
    EXPECT_EQ(rows, 5);
    // Drawn once in far too little room (as while its island opens), Recheck says its whole title again
    // as soon as its row has the room back: a cut title must not leave the button as narrow as the cut.
    auto* recheck = named<QPushButton>(checklist, "Recheck");
    ASSERT_TRUE(recheck);
    const QSize roomy = checklist->size();
    checklist->resize(roomy.width() / 5, roomy.height());
    (void)checklist->grab();
    EXPECT_NE(recheck->text().toStdString(), "Recheck") << "squeezed to " << recheck->width() << " points";
    EXPECT_FALSE(recheck->text().isEmpty());
    checklist->resize(roomy);
    for (int pass = 0; pass < 2; ++pass) {
        QApplication::sendPostedEvents();
        (void)checklist->grab();
    }
    EXPECT_EQ(recheck->text().toStdString(), "Recheck") << "in " << recheck->width() << " points";
    TessellariumConsumerWindowStateStore::shared().isLowerIslandExpanded.set(false);
}

// The protected items' quick choices: each tile says its title and what it protects whole, on the
// lower island's width, two tiles a row.
// The setup row above guided setup: each step's symbol is drawn whole in its slot, and the row's words
// stand in one place at every step instead of moving with the symbol's width.
TEST_F(TessellariumWindowTextFit, TheSetupRowsSymbolFitsAndItsWordsStayInPlaceAtEveryStep)
{
    openControlWindow();
    ASSERT_FALSE(HasFatalFailure());
    shell.guidedSetup->chooseStart(TessellariumGuidedSetupStore::StartChoice::newTessellarium);
    std::set<int> wordPlaces;
    using Step = TessellariumGuidedSetupStep;
    for (const auto step : {Step::start, Step::macAccess, Step::protect, Step::protection, Step::recovery}) {
        SCOPED_TRACE(static_cast<int>(step));
        shell.guidedSetup->setCurrentStep(step);
        clock->advance(std::chrono::seconds(1));
        for (int pass = 0; pass < 3; ++pass) {
            QApplication::sendPostedEvents();
            (void)window->grab();
            drainEventLoop();
        }
        auto* row = named<QPushButton>(window, "Setup step");
        ASSERT_TRUE(row);
        auto* symbol = row->findChild<QLabel*>("setupRowSymbol");
        auto* word = row->findChild<QLabel*>("setupRowWord");
        ASSERT_TRUE(symbol && word);
        EXPECT_LE(fitDrawnWidth(symbol->font(), symbol->text()), roomForText(symbol) + 0.01)
            << symbol->text().toStdString() << " in " << roomForText(symbol);
        wordPlaces.insert(word->mapTo(row, QPoint()).x());
    }
    EXPECT_EQ(wordPlaces.size(), 1u) << "the word moves from " << *wordPlaces.begin() << " to "
                                     << *wordPlaces.rbegin();
}

TEST_F(TessellariumWindowTextFit, TheProtectionQuickChoicesSayTheirTitlesAndDetailsWhole)
{
    openControlWindow();
    ASSERT_FALSE(HasFatalFailure());
    // Guided setup's step that asks what to protect, as a new user reaches it.
    shell.guidedSetup->chooseStart(TessellariumGuidedSetupStore::StartChoice::newTessellarium);
    shell.guidedSetup->setCurrentStep(TessellariumGuidedSetupStep::protect);
    clock->advance(std::chrono::seconds(1));
    for (int pass = 0; pass < 3; ++pass) {
        QApplication::sendPostedEvents();
        (void)window->grab();
        QApplication::sendPostedEvents();
        drainEventLoop();
    }
    int lines = 0;
    // The titles side by side are drawn at one size, none smaller than the others; so are the details.
    std::set<double> titleSizes, detailSizes;
    for (auto* tile : window->findChildren<QPushButton*>("quickOption")) {
        if (!tile->isVisibleTo(window))
            continue;
        const auto children = tile->findChildren<QLabel*>("buttonLine");
        for (auto* child : children) {
            auto* line = dynamic_cast<TessellariumFittedLabel*>(child);
            ASSERT_TRUE(line);
            ++lines;
            EXPECT_EQ(line->text().toStdString(), line->wholeText().toStdString())
                << tile->accessibleName().toStdString() << " in " << line->width() << " points";
            (child == children.front() ? titleSizes : detailSizes).insert(line->font().pointSizeF());
        }
    }
    EXPECT_EQ(lines, 8);
    EXPECT_EQ(titleSizes.size(), 1u) << "titles at " << *titleSizes.begin() << " to " << *titleSizes.rbegin()
                                     << " pt";
    EXPECT_EQ(detailSizes.size(), 1u)
        << "details at " << *detailSizes.begin() << " to " << *detailSizes.rbegin() << " pt";
}

namespace {

// The restore browser over the local daemon, in each shipped language, chosen before the program starts.
struct RestoreBrowserTextFit : ProgramPath, ::testing::WithParamInterface<TessellariumLanguage> {
    AppShellHarness shell;
    std::optional<ChosenLanguage> chosenLanguage;
    std::unique_ptr<TessellariumAppController> controller;
    QWidget* window = nullptr;
    RestoreBrowserWindowView* browser = nullptr;

    void SetUp() override
    {
        ::setenv("TESSELLARIUM_RESOURCES", TESS_BUNDLE_RESOURCES_DIR, 0);
        ProgramPath::SetUp();
        shell.settings.setValue(plist::Value(true), TessellariumGuidedSetupStore::kCompletedKey);
        chosenLanguage.emplace(shell, GetParam());
        shell.makeServices();
        auto services = shell.services();
        services.renterd = service.get();
        services.engine = engine.get();
        services.operationGate = &TessellariumOperationGate::shared();
        controller = std::make_unique<TessellariumAppController>(services);
    }

    // The control window with the restore browser open in it, its backups listed.
    void openTheBrowser()
    {
        controller->presentMainWindow();
        drainEventLoop();
        window = controller->controlWindow();
        ASSERT_TRUE(window);
        controller->showRestoreBrowserWindow();
        drainEventLoop();
        browser = first<RestoreBrowserWindowView>(window);
        ASSERT_TRUE(browser);
        ASSERT_TRUE(driveEventLoopUntilWithin(
            [&] { return !browser->findChildren<QPushButton*>("sourceCard").isEmpty(); }, 60s));
    }

    // The last backup the list shows, opened by a click on its card.
    void openTheLastShownBackup()
    {
        QPushButton* card = nullptr;
        for (auto* candidate : browser->findChildren<QPushButton*>("sourceCard"))
            if (candidate->isVisible())
                card = candidate;
        ASSERT_TRUE(card);
        QTest::mouseClick(card, Qt::LeftButton);
        ASSERT_TRUE(driveEventLoopUntilWithin(
            [&] { return engine->liveState().get().backupBrowserLoadedManifestKey.has_value(); }, 60s));
        drainEventLoop();
    }

    void TearDown() override
    {
        controller.reset();
        drainEventLoop();
        // Reads the uploads started may still wait for the daemon, which answers in real time.
        letRequestsEnd(*exchanges);
        ProgramPath::TearDown();
    }
};

} // namespace

// The list of backups and an open backup, its details card among the rest: in each language every text
// of the tables is whole, none ends in "…" where it could wrap or take more room. The older backup keeps
// a file deleted since, and its card says until when ("1 deleted • until …") whole.
TEST_P(RestoreBrowserTextFit, TheBackupListAndAnOpenBackupFitTheirTexts)
{
    writeFileBytes(folder / "a rather long folder name for a tile" / "the quarterly report draft.txt",
                   std::string_view("draft\n"));
    writeFileBytes(folder / "an old note.txt", std::string_view("deleted later\n"));
    ASSERT_FALSE(backUpNow().empty());
    fs::remove(folder / "an old note.txt");
    ASSERT_FALSE(backUpNow().empty());
    openTheBrowser();
    ASSERT_FALSE(HasFatalFailure());
    const auto language = GetParam();
    const auto localized = [language](const char* key, const char* english) {
        return QString::fromStdString(RestoreBrowserConsumerCopy::localized(key, english, language));
    };
    {
        SCOPED_TRACE("the backup list");
        fitExpectNothingCut(window);
    }
    const QString keepsOneDeleted =
        localized("consumer.restore-browser.metadata.deleted.one", "1 deleted \u2022 until %@")
            .section("%@", 0, 0);
    int keepingDeleted = 0;
    for (auto* candidate : browser->findChildren<QPushButton*>("sourceCard"))
        if (candidate->property("tessPaintedWholeText").toString().startsWith(keepsOneDeleted))
            ++keepingDeleted;
    EXPECT_EQ(keepingDeleted, 1) << "no card says '" << keepsOneDeleted.toStdString() << "'";
    openTheLastShownBackup();
    ASSERT_FALSE(HasFatalFailure());
    SCOPED_TRACE("an open backup");
    fitExpectNothingCut(window);
    const std::set<QString> ownNames{"a rather long folder name for a tile", "the quarterly report draft.txt",
                                     "an old note.txt", QString::fromStdString(folder.filename().string())};
    for (const auto& text : fitElidedTexts(window, ownNames))
        ADD_FAILURE() << text;
    // With TESS_SCREENSHOT_DIR set, the open backup is drawn there in each language.
    if (const char* shots = std::getenv("TESS_SCREENSHOT_DIR"))
        window->grab().save(QString::fromStdString(std::string(shots) + "/restore-browser-open-" +
                                                   std::string(GetParam().rawValue()) + ".png"));
    // Its details card keeps the height its chips need beside a file list that gives up room, on the
    // screen of this run (800 by 600 points unless the run names a screen).
    fitExpectNoLineCutInHeight(browser);
    // The restore panel's selection summary is a sentence: where its tile is narrow it wraps rather than
    // losing its middle. The destination is given its whole text, and only the room of its tile cuts it
    // (in the middle, as a path).
    auto* selection = named<TessellariumFittedLabel>(
        browser, localized("consumer.restore-browser.metric.selection", "Selection"));
    ASSERT_TRUE(selection);
    EXPECT_EQ(selection->text().toStdString(), RestoreBrowserConsumerCopy::selectionSummary(0, language));
    auto* destination = named<TessellariumFittedLabel>(
        browser, localized("consumer.restore-browser.accessibility.destination-path", "Destination path"));
    ASSERT_TRUE(destination);
    EXPECT_EQ(
        destination->wholeText().toStdString(),
        localized("consumer.restore-browser.value.choose-destination", "Choose destination").toStdString());
    // The open backup's Delete button says its whole label, not an ellipsis it was once fitted to.
    QPushButton* remove = nullptr;
    for (auto* candidate : browser->findChildren<QPushButton*>("destructive"))
        if (!remove && candidate->isVisible())
            remove = candidate;
    ASSERT_TRUE(remove);
    EXPECT_EQ(remove->text(), QString::fromUtf8("\u2715 ") + remove->accessibleName());
}

INSTANTIATE_TEST_SUITE_P(ShippedLanguages, RestoreBrowserTextFit,
                         kShippedLanguages, shippedLanguageRowName);

// The restore card beside the file list, once a folder is ticked: its selection, a sentence that wraps
// to two lines where its tile is narrow (as on a screen of 1024 by 768), is drawn in the height of both
// and inside its tile. The card kept the height of one line, and the two were drawn over each other
// and cut.
using RestoreCardFit = RestoreBrowserTextFit;

TEST_P(RestoreCardFit, ATickedFoldersSelectionTakesTheHeightOfItsLines)
{
    // The folder with its subfolder and file and 44 notes: "47 items selected."
    for (int note = 0; note < 44; ++note)
        writeFileBytes(folder / ("note " + std::to_string(note) + ".txt"), std::string_view("note\n"));
    ASSERT_FALSE(backUpNow().empty());
    openTheBrowser();
    ASSERT_FALSE(HasFatalFailure());
    openTheLastShownBackup();
    ASSERT_FALSE(HasFatalFailure());
    auto* tree = first<QListView>(browser);
    ASSERT_TRUE(tree);
    clickFirstVisible(browser, "Expand All");
    ASSERT_TRUE(shownRows(tree).contains(folder.string()));
    tick(tree, shownRows(tree).at(folder.string()));
    ASSERT_EQ(engine->liveState().get().backupBrowserSelectedPaths.size(), 47u);
    // Drawn as on a screen, turn after turn: the texts are fitted to their room as they are drawn.
    for (int pass = 0; pass < 3; ++pass) {
        QApplication::sendPostedEvents();
        (void)window->grab();
        QApplication::sendPostedEvents();
        drainEventLoop();
    }
    auto* selection = named<TessellariumFittedLabel>(browser, "Selection");
    ASSERT_TRUE(selection);
    ASSERT_EQ(selection->text().toStdString(), "47 items selected.");
    const QFontMetricsF metrics(selection->font());
    const double lines = metrics
                             .boundingRect(QRectF(0, 0, selection->contentsRect().width(), 10'000),
                                           Qt::TextWordWrap, selection->text())
                             .height();
    EXPECT_LE(lines, selection->contentsRect().height() + 0.01)
        << "in a tile " << selection->parentWidget()->width() << " wide on a screen "
        << window->screen()->availableGeometry().width() << " wide";
    auto* tile = selection->parentWidget();
    const QRect inTile(selection->mapTo(tile, QPoint()), selection->size());
    EXPECT_TRUE(tile->contentsRect().contains(inTile))
        << "the selection reaches " << inTile.bottom() << " in a tile " << tile->height() << " high";
}

INSTANTIATE_TEST_SUITE_P(English, RestoreCardFit, ::testing::Values(TessellariumLanguage::english),
                         shippedLanguageRowName);

namespace {
// The lower island's toggle of the window, with the pointer come to rest on it.
QPushButton* pointerOnLowerIslandToggle(QWidget* window)
{
    QPushButton* toggle = nullptr;
    for (auto* candidate : window->findChildren<QPushButton*>("lowerIslandToggle"))
        toggle = candidate;
    if (!toggle)
        return nullptr;
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), toggle->mapToGlobal(QPointF(5, 5)));
    QCoreApplication::sendEvent(toggle, &enter);
    return toggle;
}
} // namespace

TEST_F(TessellariumWindowTextFit, TheToggleSaysItsNewActionAfterAClickAndTheLooseControlsSitOnASurface)
{
    openControlWindow();
    ASSERT_FALSE(HasFatalFailure());
    TessellariumControlWindowView* view = first<TessellariumControlWindowView>(window);
    ASSERT_TRUE(view);
    // The pointer rests on the toggle and clicks it without leaving.
    QPushButton* toggle = pointerOnLowerIslandToggle(window);
    ASSERT_TRUE(toggle);
    const QString before = toggle->toolTip();
    const QString beforeName = toggle->accessibleName();
    ASSERT_TRUE(view->islandHelp().text());
    EXPECT_EQ(*view->islandHelp().text(), before.toStdString());
    QTest::mouseClick(toggle, Qt::LeftButton);
    drainEventLoop();
    view->refresh();
    // Its name says the new action; with setup unfinished its help speaks for that issue before and
    // after, and the island's help is the toggle's own.
    ASSERT_NE(toggle->accessibleName().toStdString(), beforeName.toStdString());
    EXPECT_EQ(before.toStdString(), "Open setup and finish preparing Tessellarium.");
    EXPECT_EQ(toggle->toolTip().toStdString(), before.toStdString());
    ASSERT_TRUE(view->islandHelp().text());
    EXPECT_EQ(*view->islandHelp().text(), toggle->toolTip().toStdString());

    // "Close restore browser" is drawn on its own opaque surface, not straight on the desktop.
    program->controller->showRestoreBrowserWindow();
    drainEventLoop();
    view->refresh();
    drainEventLoop();
    QPushButton* close = nullptr;
    for (auto* candidate : window->findChildren<QPushButton*>("CloseRestoreBrowser"))
        close = candidate;
    ASSERT_TRUE(close);
    ASSERT_TRUE(close->isVisible());
    QImage drawn(close->size(), QImage::Format_ARGB32);
    drawn.fill(Qt::transparent);
    close->render(&drawn, QPoint(), QRegion(), QWidget::DrawChildren);
    EXPECT_EQ(qAlpha(drawn.pixel(6, close->height() / 2)), 255);
    auto& store = TessellariumConsumerWindowStateStore::shared();
    store.isLowerIslandExpanded.set(false);
}

// The island's help speaks for what is under the pointer. A window that closes under the pointer (a
// click on the tray icon, another program taking the screen) sends the pointer's control no leave, so
// the help it set would greet the person when the window opens again with the pointer elsewhere.
TEST_F(TessellariumWindowTextFit, TheIslandsHelpGoesWithTheWindowThatHidUnderThePointer)
{
    openControlWindow();
    ASSERT_FALSE(HasFatalFailure());
    TessellariumControlWindowView* view = first<TessellariumControlWindowView>(window);
    ASSERT_TRUE(view);
    // Only the pointer speaks for the toggle: the keyboard is elsewhere.
    if (QWidget* focused = QApplication::focusWidget())
        focused->clearFocus();
    QPushButton* toggle = pointerOnLowerIslandToggle(window);
    ASSERT_TRUE(toggle);
    ASSERT_TRUE(view->islandHelp().text());
    ASSERT_EQ(*view->islandHelp().text(), toggle->toolTip().toStdString());

    window->hide();
    drainEventLoop();
    window->show();
    drainEventLoop();
    view->refresh();
    drainEventLoop();
    ASSERT_FALSE(toggle->hasFocus());
    EXPECT_FALSE(view->islandHelp().text().has_value())
        << "help still shown: " << view->islandHelp().text().value_or("");
    auto* overlay = view->findChild<QLabel*>("islandHelp");
    ASSERT_TRUE(overlay);
    EXPECT_FALSE(overlay->isVisible()) << overlay->text().toStdString();
}

// The window hands its first control the focus when it opens; only a person moving with the keyboard
// asks for that control's help. Before, every opening greeted the person with the Last chip's help
// floating over the island's top edge.
TEST_F(TessellariumWindowTextFit, OnlyFocusMovedByTheKeyboardShowsAControlsHelp)
{
    openControlWindow();
    ASSERT_FALSE(HasFatalFailure());
    TessellariumControlWindowView* view = first<TessellariumControlWindowView>(window);
    ASSERT_TRUE(view);
    auto* last = named<TessellariumMetricChip>(view, "Last");
    ASSERT_TRUE(last);
    // The person's last press, then the reason the focus came with. Qt hands the focus on as a Tab
    // when the clicked control goes away (the setup's Finish): after a click that is no keyboard use.
    enum class Press { key, pointer };
    const struct {
        Press last;
        Qt::FocusReason reason;
        bool showsHelp;
    } cases[] = {
        {Press::key, Qt::ActiveWindowFocusReason, false}, {Press::key, Qt::OtherFocusReason, false},
        {Press::key, Qt::MouseFocusReason, false},        {Press::key, Qt::PopupFocusReason, false},
        {Press::key, Qt::TabFocusReason, true},           {Press::key, Qt::BacktabFocusReason, true},
        {Press::key, Qt::ShortcutFocusReason, true},      {Press::pointer, Qt::TabFocusReason, false},
        {Press::pointer, Qt::BacktabFocusReason, false},  {Press::pointer, Qt::ShortcutFocusReason, false}};
    for (const auto& focus : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(focus.reason)) +
                     (focus.last == Press::key ? " after a key" : " after a click"));
        if (focus.last == Press::key)
            QTest::keyClick(view, Qt::Key_Shift);
        else
            QTest::mouseClick(view, Qt::LeftButton, {}, QPoint(1, 1));
        QFocusEvent out(QEvent::FocusOut, Qt::OtherFocusReason);
        QCoreApplication::sendEvent(last, &out);
        drainEventLoop();
        ASSERT_FALSE(view->islandHelp().text().has_value());
        QFocusEvent in(QEvent::FocusIn, focus.reason);
        QCoreApplication::sendEvent(last, &in);
        drainEventLoop();
        if (focus.showsHelp) {
            ASSERT_TRUE(view->islandHelp().text().has_value());
            EXPECT_EQ(*view->islandHelp().text(), "When the latest backup finished.");
        } else {
            EXPECT_FALSE(view->islandHelp().text().has_value())
                << "help shown: " << view->islandHelp().text().value_or("");
        }
    }
}

TEST_F(TessellariumWindowTextFit, TheIslandHelpShowsItsWholeSentenceOnAtMostTwoLines)
{
    openControlWindow();
    ASSERT_FALSE(HasFatalFailure());
    QPushButton* toggle = nullptr;
    for (auto* candidate : window->findChildren<QPushButton*>("lowerIslandToggle"))
        toggle = candidate;
    QLabel* help = nullptr;
    for (auto* candidate : window->findChildren<QLabel*>("islandHelp"))
        help = candidate;
    ASSERT_TRUE(toggle && help);
    // The pointer rests on the toggle: its help, one sentence, is the island's.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), toggle->mapToGlobal(QPointF(5, 5)));
    QCoreApplication::sendEvent(toggle, &enter);
    drainEventLoop();
    ASSERT_TRUE(help->isVisibleTo(window));
    ASSERT_EQ(help->text(), toggle->toolTip());
    const QFontMetricsF metrics(help->font());
    const QRectF needed =
        metrics.boundingRect(QRectF(0, 0, help->width(), 1000), Qt::TextWordWrap, help->text());
    EXPECT_LE(needed.height(), help->height()) << help->text().toStdString();
    EXPECT_LE(needed.height(), 2 * metrics.lineSpacing() + 1);
    EXPECT_GE(help->font().pointSizeF(), 9 * 0.82 - 0.01);
    // Leaving the toggle takes its help away.
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(toggle, &leave);
    drainEventLoop();
    EXPECT_FALSE(help->isVisibleTo(window));
}

// Each help the islands show lies inside its island, whole: the pointer resting on any control of the
// status island or of the restore browser beside it brings a sentence that is neither cut by the
// island's edge nor by its own slot, in every language. The browser's slot was 22 points high at the
// island's very top edge: a second line went under that edge, and a capital's accent touched it.
TEST_P(TessellariumWindowTextFitInEveryLanguage, EveryHoverHelpLiesWholeInsideItsIsland)
{
    openTheRestoreBrowserAfterTheMainStates(GetParam());
    ASSERT_FALSE(HasFatalFailure());
    std::set<std::string> seen;
    for (const char* slotName : {"islandHelp", "browserHelp"}) {
        auto* slot = window->findChild<QLabel*>(slotName);
        ASSERT_TRUE(slot) << slotName;
        QWidget* island = slot->parentWidget();
        ASSERT_TRUE(island && island->isVisible()) << slotName;
        for (auto* control : island->findChildren<QWidget*>()) {
            if (!control->isVisible() || control == slot)
                continue;
            QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), control->mapToGlobal(QPointF(2, 2)));
            QCoreApplication::sendEvent(control, &enter);
            drainEventLoop();
            if (slot->isVisible() && !slot->text().isEmpty()) {
                const std::string said = slot->text().toStdString();
                seen.insert(said);
                SCOPED_TRACE(said);
                const QRect inIsland(slot->mapTo(island, QPoint()), slot->size());
                EXPECT_TRUE(island->rect().contains(inIsland)) << slotName << " at y " << inIsland.y();
                // Nothing of it above or below the window (on the small test screen an island may reach
                // past the window's side, which is the window's own matter).
                const QRect inWindow(slot->mapTo(window, QPoint()), slot->size());
                EXPECT_TRUE(inWindow.top() >= 0 && inWindow.bottom() < window->height())
                    << slotName << " at y " << inWindow.y() << ", " << inWindow.height() << " high in "
                    << window->height();
                // Its lines, as drawn at its width, fit its height, clear of the island's edge.
                const QFontMetricsF metrics(slot->font());
                const double needed =
                    metrics.boundingRect(QRectF(0, 0, slot->width(), 10'000), Qt::TextWordWrap, slot->text())
                        .height();
                EXPECT_LE(needed, slot->height() + 0.01) << slotName << " is " << slot->height() << " high";
                const double textTop = inIsland.y() + (slot->height() - needed) / 2;
                EXPECT_GE(textTop, 2) << slotName << ": the text touches the island's top edge";
            }
            QEvent leave(QEvent::Leave);
            QCoreApplication::sendEvent(control, &leave);
            drainEventLoop();
        }
    }
    EXPECT_GE(seen.size(), 5u) << "too few controls brought help";
}

// On a screen narrower than the restore layout asks for (the test screen is 800 points wide) the open
// restore browser gives up room to the status column: both islands lie whole inside the window, which
// has nothing to scroll sideways, and their texts stay whole. The status island once reached 77 points
// past the window's right side, its chips and its help only to be seen by scrolling.
TEST_P(TessellariumWindowTextFitInEveryLanguage, WithTheRestoreBrowserOpenBothIslandsLieInsideTheWindow)
{
    openTheRestoreBrowserAfterTheMainStates(GetParam());
    ASSERT_FALSE(HasFatalFailure());
    RestoreBrowserWindowView* browser = nullptr;
    for (auto* candidate : window->findChildren<QWidget*>())
        if (auto* view = dynamic_cast<RestoreBrowserWindowView*>(candidate); view && view->isVisible())
            browser = view;
    ASSERT_TRUE(browser);
    auto* status = window->findChild<QWidget*>("statusIsland");
    auto* lower = window->findChild<QWidget*>("lowerIsland");
    ASSERT_TRUE(status && lower);
    for (QWidget* island : {static_cast<QWidget*>(browser), status, lower}) {
        if (!island->isVisible())
            continue;
        const QRect inWindow(island->mapTo(window, QPoint()), island->size());
        EXPECT_TRUE(window->rect().contains(QRect(inWindow.x(), 0, inWindow.width(), 1)))
            << island->objectName().toStdString() << " spans x " << inWindow.left() << " to "
            << inWindow.right() << " in a window " << window->width() << " wide";
        for (auto* control : island->findChildren<QWidget*>()) {
            if (!control->isVisible() ||
                (!qobject_cast<QAbstractButton*>(control) && !qobject_cast<QLabel*>(control)))
                continue;
            const QRect place(control->mapTo(window, QPoint()), control->size());
            EXPECT_LE(place.right(), window->width() - 1)
                << control->objectName().toStdString() << " " << control->accessibleName().toStdString();
        }
    }
    const QRect browserPlace(browser->mapTo(window, QPoint()), browser->size());
    const QRect statusPlace(status->mapTo(window, QPoint()), status->size());
    EXPECT_FALSE(browserPlace.intersects(statusPlace))
        << "the islands lie over each other: the browser spans x " << browserPlace.left() << " to "
        << browserPlace.right() << ", y " << browserPlace.top() << " to " << browserPlace.bottom()
        << "; the status island x " << statusPlace.left() << " to " << statusPlace.right() << ", y "
        << statusPlace.top() << " to " << statusPlace.bottom();
    auto* scroll = window->findChild<QScrollArea*>("ControlWindowScrollArea");
    ASSERT_TRUE(scroll);
    EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0) << "the window scrolls sideways";
    // With TESS_SCREENSHOT_DIR set, the window is drawn there in each language.
    if (const char* shots = std::getenv("TESS_SCREENSHOT_DIR"))
        window->grab().save(QString::fromStdString(std::string(shots) + "/restore-beside-status-" +
                                                   std::string(GetParam().rawValue()) + ".png"));
    fitExpectNothingCut(window);
    fitExpectNoRowsOverlap(window);
    for (const auto& text : fitElidedTexts(window, {}))
        ADD_FAILURE() << text;
}

// The setup row names each step whole as guided setup moves on from its short first step: the step's
// label grows back to its new text rather than keeping the width of the one before.
TEST_F(TessellariumWindowTextFit, TheSetupRowNamesEachStepWholeAsARecoveryMovesThroughSetup)
{
    openControlWindow();
    ASSERT_FALSE(HasFatalFailure());
    auto& store = TessellariumConsumerWindowStateStore::shared();
    using Step = TessellariumGuidedSetupStep;
    const std::vector<ControlWindowState> steps{
        {"start", [] {}},
        {"recover: the words",
         [&] {
             shell.guidedSetup->chooseStart(TessellariumGuidedSetupStore::StartChoice::recoverExisting);
             store.isSeedRecoveryPanelPresented.set(true);
             store.isRecoverySeedEntryPresented.set(true);
         }},
        {"computer access", [&] { shell.guidedSetup->setCurrentStep(Step::macAccess); }},
        {"protect", [&] { shell.guidedSetup->setCurrentStep(Step::protect); }},
        {"recovery submitted",
         [&] {
             shell.guidedSetup->isSeedRecoverySubmitted.set(true);
             store.isRecoverySeedEntryPresented.set(false);
             store.isSeedRecoveryPanelPresented.set(false);
         }},
        {"protection", [&] { shell.guidedSetup->setCurrentStep(Step::protection); }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.arrange();
        drainEventLoop();
        clock->advance(std::chrono::seconds(1));
        // Drawn twice, as a screen does: the fit happens as the row is drawn.
        for (int pass = 0; pass < 2; ++pass) {
            window->grab();
            drainEventLoop();
        }
        QLabel* label = nullptr;
        for (auto* candidate : window->findChildren<QLabel*>("setupRowStep"))
            label = candidate;
        ASSERT_TRUE(label);
        EXPECT_FALSE(label->text().contains(kFitEllipsis)) << label->text().toStdString();
    }
    shell.guidedSetup->isSeedRecoverySubmitted.set(false);
}

// An account already on this computer (after Reset Tessellarium, say) starts setup with three choices in
// one row. They share it by what their titles need, so each says its whole title at about one size.
TEST_F(TessellariumWindowTextFit, TheStartChoicesOfAnAccountOnThisComputerSayTheirTitlesWhole)
{
    shell.seedExists = true;
    openControlWindow();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(driveEventLoopUntilWithin([&] {
        return shell.recoveryLab->liveState.get().didFinishActiveSeedLookup &&
               shell.recoveryLab->liveState.get().activeSeedExists;
    }));
    for (auto* widget : window->findChildren<QWidget*>())
        if (auto* view = dynamic_cast<TessellariumControlWindowView*>(widget))
            view->refresh();
    for (int pass = 0; pass < 3; ++pass) {
        window->grab();
        drainEventLoop();
    }
    std::vector<std::string> shown;
    std::set<double> sizes;
    for (auto* button : window->findChildren<QPushButton*>("guidedSetupButton")) {
        if (!button->isVisibleTo(window) || button->accessibleName() == "Back")
            continue;
        shown.push_back(button->accessibleName().toStdString());
        EXPECT_EQ(button->text().toStdString(), button->accessibleName().toStdString())
            << "in " << button->width() << " points";
        // Where the row is too narrow for all three at their own size, each is drawn smaller, by about
        // as much as the others (half-point steps apart at most).
        sizes.insert(button->font().pointSizeF());
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"Use current account", "New account", "Recover"}));
    ASSERT_FALSE(sizes.empty());
    EXPECT_LE(*sizes.rbegin() - *sizes.begin(), 0.5) << *sizes.begin() << " to " << *sizes.rbegin() << " pt";
}

// The actions with the Advanced cards open, on the window's shortest screen, when the daemon ends with a
// long reason (another program holds its address): the reason wraps under the cards and the actions
// scroll, and no card above it gives up its height.
TEST_P(TessellariumWindowTextFitInEveryLanguage, ADaemonsReasonUnderTheActionsLeavesTheCardsAboveItWhole)
{
    chosenLanguage.emplace(shell, GetParam());
    openControlWindow();
    ASSERT_FALSE(HasFatalFailure());
    shell.renterd->supervisor().setAutomaticStartSuppressed(true);
    const auto photos = shell.home.path() / "Photos";
    fs::create_directories(photos / "cache");
    auto states = controlWindowStates(shell, program->engine.get(), photos);
    states.push_back(
        {"the daemon ended", [&] {
             shell.renterd->updateLiveState([](RenterdLiveState& s) {
                 s.isProcessRunning = s.isApiResponsive = s.isConsensusSynced = false;
                 s.lastErrorDescription =
                     "Ziz3 Oreve could not listen on 127.0.0.1:9980: the address is in use by another "
                     "program. Quit that program, or choose a free address with TESS_DAEMON_HTTP.";
             });
         }});
    lookAtEachState(states, clock, [](const ControlWindowState&) {});
    fitExpectNothingCut(window);
    fitExpectNoRowsOverlap(window);
    auto* reason = window->findChild<QLabel*>("failureReason");
    ASSERT_TRUE(reason);
    ASSERT_TRUE(reason->isVisibleTo(window));
    QScrollArea* actions = nullptr;
    for (QWidget* parent = reason->parentWidget(); parent && !actions; parent = parent->parentWidget())
        actions = qobject_cast<QScrollArea*>(parent);
    ASSERT_TRUE(actions);
    int cards = 0;
    for (auto* card : actions->widget()->findChildren<QFrame*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (!card->isVisibleTo(window) || !card->layout())
            continue;
        ++cards;
        EXPECT_GE(card->height(), card->layout()->minimumSize().height())
            << card->accessibleName().toStdString() << " squeezed to " << card->height();
    }
    EXPECT_GE(cards, 3) << "the internet, protection and backup level cards";
    fitExpectNoLineCutInHeight(actions->widget());
    // The reason is read whole, the page scrolling to it.
    EXPECT_GE(reason->height(), reason->heightForWidth(reason->width()));
}

// A backup list that could not be loaded is not called empty: the browser says it could not load it,
// and its backups section does not tell the person to run a first backup.
TEST_F(TessellariumWindowTextFit, ABackupListThatCouldNotLoadIsNotCalledEmpty)
{
    shell.settings.setValue(plist::Value(true), TessellariumGuidedSetupStore::kCompletedKey);
    openControlWindow();
    ASSERT_FALSE(HasFatalFailure());
    program->controller->showRestoreBrowserWindow();
    drainEventLoop();
    const auto shown = [&](const QString& text) {
        for (auto* label : window->findChildren<QLabel*>())
            if (label->isVisible() &&
                QTextDocumentFragment::fromHtml(label->text()).toPlainText().contains(text))
                return true;
        return false;
    };
    ASSERT_TRUE(driveEventLoopUntilWithin([&] {
        clock->advance(std::chrono::seconds(1));
        return shown("Tessellarium could not load your backups. Try Refresh.");
    }));
    drainEventLoop();
    EXPECT_FALSE(shown("No backups yet"));
    EXPECT_FALSE(shown("Run a backup first."));
}

// The restore point's four detail chips, at the browser's narrowest on the first run's screen: two to a
// row where four side by side would cut them, each title and value whole and no chip over another.
TEST_F(TessellariumWindowTextFit, TheRestorePointsDetailChipsShowTheirTextsWholeInANarrowBrowser)
{
    shell.settings.setValue(plist::Value(true), TessellariumGuidedSetupStore::kCompletedKey);
    openControlWindow();
    ASSERT_FALSE(HasFatalFailure());
    program->controller->showRestoreBrowserWindow();
    drainEventLoop();
    clock->advance(std::chrono::seconds(1));
    RestoreBrowserWindowView* browser = nullptr;
    for (auto* candidate : window->findChildren<QWidget*>())
        if (auto* view = dynamic_cast<RestoreBrowserWindowView*>(candidate); view && view->isVisible())
            browser = view;
    ASSERT_TRUE(browser);
    fitExpectNothingCut(window);
    std::vector<QRect> chips;
    for (const QString name : {"Type", "Saved", "Files", "Size"}) {
        SCOPED_TRACE(name.toStdString());
        auto* value = named<QLabel>(browser, name);
        ASSERT_TRUE(value);
        QWidget* chip = value->parentWidget();
        for (auto* label : chip->findChildren<QLabel*>())
            EXPECT_FALSE(label->text().contains(kFitEllipsis)) << label->text().toStdString();
        const QRect place(chip->mapTo(browser, QPoint()), chip->size());
        for (const QRect& other : chips)
            EXPECT_FALSE(place.intersects(other));
        chips.push_back(place);
    }
}

// The status island's title with the longest headlines the window gives it (each phase's, Common
// Documents' and the storage's): each is shrunk to the title's floor and drawn in the narrower cut of its
// face before it takes a second line, at that size, and none is cut. A Common Documents backup's title was
// cut although the narrower cut at the floor size says it whole; "Common Documents unavailable" was cut
// even there and said "Common Document…".
TEST_F(TessellariumWindowTextFit, TheStatusTitleShrinksAndNarrowsBeforeItIsCut)
{
    openControlWindow();
    ASSERT_FALSE(HasFatalFailure());
    auto* island = window->findChild<QWidget*>("statusIsland");
    auto* title = window->findChild<QLabel*>("statusTitle");
    ASSERT_TRUE(island && title);
    const double full = title->font().pointSizeF();
    const double floor = title->property("tessMinimumTextScale").toDouble();
    ASSERT_GT(floor, 0);
    struct Case {
        const char* headline;
        int lines;
    };
    for (const Case& c :
         {Case{"Backing up", 1}, Case{"Common Documents", 1}, Case{"Protected data issue", 1},
          Case{"Ziz3 Oreve preparing", 1}, Case{"Set up Tessellarium", 1}, Case{"Common Documents issue", 2},
          Case{"Common Documents restore", 2}, Case{"Common Documents unavailable", 2}}) {
        SCOPED_TRACE(c.headline);
        title->setText(c.headline);
        fitExpectNothingCut(island);
        EXPECT_EQ(title->property("tessFullText").toString(), c.headline);
        const QStringList lines = title->text().split('\n');
        ASSERT_EQ(lines.size(), c.lines) << title->text().toStdString();
        EXPECT_EQ(lines.join(' '), c.headline) << "every word is shown";
        for (const QString& line : lines)
            EXPECT_LE(fitDrawnWidth(title->font(), line), roomForText(title) + 0.01) << line.toStdString();
        if (c.lines == 1)
            continue;
        EXPECT_NEAR(title->font().pointSizeF(), full * floor, 0.01);
        EXPECT_LT(title->font().stretch(), QFont::Unstretched);
        const QFontMetricsF metrics(title->font());
        EXPECT_GE(title->height(), metrics.lineSpacing() + metrics.height() - 0.5)
            << "both lines are drawn whole";
    }
}

// A Common Documents failure with only Common Documents protected, at the window's smallest size: the
// island says its title and its whole sentence, what to try included, within the room beside the ring.
// Both were cut: "Common Document…" over "Common Documents needs attention. Review Restore or try…".
TEST_F(TessellariumWindowTextFit, ACommonDocumentsIssueSaysItsWholeTitleAndWhatToTry)
{
    shell.settings.setValue(plist::Value(true), TessellariumGuidedSetupStore::kCompletedKey);
    openControlWindow();
    ASSERT_FALSE(HasFatalFailure());
    shell.renterd->supervisor().setAutomaticStartSuppressed(true);
    auto documents = shell.commonDocuments.liveState.get();
    documents.isSourceEnabled = true;
    documents.lastErrorDescription = "The encrypted data failed authentication.";
    shell.commonDocuments.liveState.set(documents);
    drainEventLoop();
    auto* island = window->findChild<QWidget*>("statusIsland");
    // The island's texts are named by what they say, whole.
    const QString sentence = "Common Documents needs attention. Review Restore or try Scan now.";
    auto* title = named<QLabel>(window, "Common Documents issue");
    auto* detail = named<QLabel>(window, sentence);
    // The ring names what it shows.
    auto* ring = named<QWidget>(window, "Selected item protection status");
    ASSERT_TRUE(island && title && detail && ring);
    fitExpectNothingCut(island);
    fitExpectNoRowsOverlap(island);
    EXPECT_EQ(title->text().split('\n').join(' ').toStdString(), "Common Documents issue");
    EXPECT_EQ(detail->text().toStdString(), sentence.toStdString());
    // Every line the detail takes is drawn in its height, and its text ends where the ring's height does.
    const QFontMetricsF metrics(detail->font());
    EXPECT_GE(detail->height() + 0.5,
              metrics.boundingRect(QRectF(0, 0, detail->width(), 10'000), Qt::TextWordWrap, detail->text())
                  .height());
    const QRect titleBox(title->mapTo(island, QPoint()), title->size());
    const QRect detailBox(detail->mapTo(island, QPoint()), detail->size());
    const QRect ringBox(ring->mapTo(island, QPoint()), ring->size());
    EXPECT_FALSE(titleBox.intersects(ringBox) || detailBox.intersects(ringBox) ||
                 titleBox.intersects(detailBox));
    EXPECT_LE(detailBox.bottom(), ringBox.bottom());
    for (auto* chip : island->findChildren<TessellariumMetricChip*>())
        EXPECT_FALSE(detailBox.intersects(QRect(chip->mapTo(island, QPoint()), chip->size())))
            << chip->accessibleName().toStdString();
}

// The protection level card of a finished setup with stored data: its caption, the chosen level, the
// monthly estimate and the lock share one row; whichever level is chosen, every text of it is shown
// whole or fitted to its floor, never cut while it could still shrink.
// In every language the level card names the level, the choices and the estimate whole, beside the lock
// a stored backup shows: Portuguese cut its caption, two of the three choices and "Estimating".
TEST_P(TessellariumWindowTextFitInEveryLanguage, TheProtectionLevelsRowSaysEachLevelAndItsEstimate)
{
    chosenLanguage.emplace(shell, GetParam());
    shell.makeServices();
    program.emplace(shell);
    // The card needs the redundancy choice, which the shell alone leaves out.
    TessellariumRedundancySettingsStore redundancy(
        shell.settings, [] { return false; },
        redundancySettingsNeeds([this]() -> RenterdService& { return *shell.renterd; }));
    // The window that reads the choice goes before the choice does.
    struct EndsFirst {
        std::optional<AppShellEngine>& program;
        ~EndsFirst() { program.reset(); }
    } endsFirst{program};
    program->controller.reset();
    auto services = shell.services();
    services.engine = program->engine.get();
    services.redundancySettings = &redundancy;
    program->controller = std::make_unique<TessellariumAppController>(services);
    window = program->presentControlWindow();
    ASSERT_TRUE(window);
    const auto photos = shell.home.path() / "Photos";
    fs::create_directories(photos / "cache");
    // Through the main states to the Advanced disclosure of a finished setup with a stored backup.
    for (const auto& state : controlWindowStates(shell, program->engine.get(), photos)) {
        state.arrange();
        drainEventLoop();
    }
    fitExpectNothingCut(window);
    QLabel* estimate = nullptr;
    for (auto* label : window->findChildren<QLabel*>("protectionEstimate"))
        if (label->isVisibleTo(window))
            estimate = label;
    ASSERT_TRUE(estimate) << "a finished setup shows the estimate";
    if (GetParam() == TessellariumLanguage::english)
        EXPECT_EQ(estimate->accessibleName().toStdString(), "Monthly estimate");
    for (const auto chosen : {TessellariumRedundancyPreset::saver, TessellariumRedundancyPreset::balanced,
                              TessellariumRedundancyPreset::maximum}) {
        redundancy.selectedPreset.set(chosen);
        SCOPED_TRACE(protectionPresetTitle(chosen));
        fitExpectNothingCut(estimate->parentWidget());
        // The level and its estimate are what the row is for: each is shown whole.
        for (auto* label : estimate->parentWidget()->findChildren<QLabel*>())
            if (label->isVisibleTo(window) && label->property("tessFullText").isValid())
                EXPECT_EQ(label->text(), label->property("tessFullText").toString())
                    << label->font().pointSizeF() << " pt in " << label->width();
        for (const auto& text : fitElidedTexts(estimate->parentWidget(), {}))
            ADD_FAILURE() << text;
    }
}

// With the seed shown, the setup panel keeps to the island in every language: its rows wrap or shrink
// within its width, with no scroll bar across it and every button inside; the status beside Show / Hide
// says where the seed is kept whole. Once the seed is hidden again, nothing on screen says it is visible.
TEST_P(TessellariumWindowTextFitInEveryLanguage, TheShownSeedKeepsToTheIslandAndHidingItEndsItsWarning)
{
    chosenLanguage.emplace(shell, GetParam());
    shell.seedExists = true;
    shell.makeServices();
    program.emplace(shell);
    program->controller.reset();
    auto services = shell.services();
    services.engine = program->engine.get();
    services.loadCurrentSeedPhrase = [] {
        return std::string("market hero immune snack round ice minor round awful creek siren arm");
    };
    program->controller = std::make_unique<TessellariumAppController>(services);
    shell.renterd->supervisor().setAutomaticStartSuppressed(true);
    window = program->presentControlWindow();
    ASSERT_TRUE(window);
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] { return shell.recoveryLab->liveState.get().didFinishActiveSeedLookup; }));
    const auto photos = shell.home.path() / "Photos";
    fs::create_directories(photos / "cache");
    for (const auto& state : controlWindowStates(shell, program->engine.get(), photos)) {
        state.arrange();
        drainEventLoop();
    }
    TessellariumConsumerWindowStateStore::shared().isSeedRecoveryPanelPresented.set(true);
    drainEventLoop();
    auto* toggle = window->findChild<QPushButton*>("currentSeedToggle");
    ASSERT_TRUE(toggle && toggle->isVisible());
    QTest::mouseClick(toggle, Qt::LeftButton);
    drainEventLoop();
    const QString shownWarning = QString::fromStdString(localizedString(
        "consumer.recovery.result.seed-shown",
        "Current Tessellarium seed is visible on this Mac. Keep the screen private.", GetParam()));
    const auto saysShown = [&] {
        for (auto* label : window->findChildren<QLabel*>())
            if (label->isVisible() && label->text() == shownWarning)
                return true;
        return false;
    };
    ASSERT_TRUE(saysShown()) << "the seed was not shown";
    fitExpectNothingCut(window);
    fitExpectNoRowsOverlap(window);
    for (const auto& text : fitElidedTexts(window, {}))
        ADD_FAILURE() << text;
    auto* panel = window->findChild<QWidget*>("setupRecoveryPanel");
    ASSERT_TRUE(panel && panel->isVisible());
    auto* scroll = first<QScrollArea>(panel);
    ASSERT_TRUE(scroll && scroll->widget());
    EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0)
        << "the panel's content is " << scroll->widget()->width() << " wide in "
        << scroll->viewport()->width();
    for (auto* button : scroll->widget()->findChildren<QPushButton*>()) {
        if (!button->isVisibleTo(scroll->widget()))
            continue;
        const QRect inViewport(button->mapTo(scroll->viewport(), QPoint()), button->size());
        EXPECT_LE(inViewport.right(), scroll->viewport()->width() - 1)
            << "'" << button->text().toStdString() << "' reaches past the panel's edge";
    }
    if (const char* shots = std::getenv("TESS_SCREENSHOT_DIR"))
        window->grab().save(QString::fromStdString(std::string(shots) + "/" +
                                                   std::string(GetParam().rawValue()) + "-seed-shown.png"));

    QTest::mouseClick(toggle, Qt::LeftButton);
    drainEventLoop();
    ASSERT_FALSE(named<QLabel>(window, "Recovery words") &&
                 named<QLabel>(window, "Recovery words")->isVisible());
    EXPECT_FALSE(saysShown()) << "the hidden seed is still said to be visible";
}
