// Every symbol the control window draws exists in a font of this computer: a glyph that no installed
// font has is drawn as an empty box, and the step, panel or button it marks loses its sign. A Debian
// desktop has the DejaVu fonts and no colour emoji, so the windows' symbols come from those.
#include <filesystem>
// The shared fixtures name the file system through this alias.
namespace fs = std::filesystem;

#include "tests/app/AppShellEngine.h"
#include "tests/app/AppShellFixture.h"
#include "tests/app/ControlWindowStates.h"

#include "app/TessellariumAppController.h"
#include "app/windows/TessellariumMacAccessChecklistView.h"
#include "renterd/RenterdServiceDefaults.h"
#include "renterd/configuration/TessellariumRedundancySettingsStore.h"

#include <QAbstractButton>
#include <QGlyphRun>
#include <QLabel>
#include <QPushButton>
#include <QTextDocumentFragment>
#include <QTextLayout>

#include <set>
#include <string>
#include <string_view>

using namespace tess;
using namespace tess::test;

namespace {

bool drawsAMissingGlyph(const QFont& font, const QString& text)
{
    QTextLayout layout(text, font);
    layout.beginLayout();
    while (layout.createLine().isValid()) {
    }
    layout.endLayout();
    for (const auto& run : layout.glyphRuns())
        for (const auto index : run.glyphIndexes())
            if (index == 0)
                return true;
    return false;
}

// The characters of `text` that `font`, with the fonts it falls back on, has no glyph for.
QString missingGlyphs(const QFont& font, const QString& text)
{
    QString missing;
    // Most texts have every glyph: one layout says so; the others are read character by character.
    if (!drawsAMissingGlyph(font, QString(text).replace('\n', ' ')))
        return missing;
    for (const uint c : text.toUcs4()) {
        const QString one = QString::fromUcs4(reinterpret_cast<const char32_t*>(&c), 1);
        if (!QChar::isSpace(c) && drawsAMissingGlyph(font, one))
            missing += one;
    }
    return missing;
}

// Each visible label's and button's text under `root` that draws a glyph no font has.
std::set<std::string> textsWithMissingGlyphs(QWidget* root)
{
    std::set<std::string> found;
    for (auto* widget : root->findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(root))
            continue;
        QString text;
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            text = label->text();
            if (label->textFormat() == Qt::RichText ||
                (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(text)))
                text = QTextDocumentFragment::fromHtml(text).toPlainText();
        } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            text = button->text();
        }
        if (text.isEmpty())
            continue;
        if (const QString missing = missingGlyphs(widget->font(), text); !missing.isEmpty())
            found.insert(std::string(widget->metaObject()->className()) + " '" +
                         widget->accessibleName().toStdString() + "' draws '" + missing.toStdString() +
                         "' in '" + text.toStdString() + "'");
    }
    return found;
}

} // namespace

TEST(TessellariumWindowGlyphs, TheMissingGlyphCheckFindsASymbolNoFontHasAndPassesPlainText)
{
    QFont font;
    // A character of the private use area: no font of a desktop draws it.
    EXPECT_EQ(missingGlyphs(font, QString::fromUtf8("Key \uE123")), QString::fromUtf8("\uE123"));
    EXPECT_TRUE(missingGlyphs(font, "Set up\nStep 1 of 5.").isEmpty());
}

TEST(TessellariumWindowGlyphs, EachComputerAccessRowSignIsDrawnByAFont)
{
    QFont font;
    for (const auto icon : {TessellariumMacAccessIcon::ready, TessellariumMacAccessIcon::notReady,
                            TessellariumMacAccessIcon::optionalMissing}) {
        SCOPED_TRACE(static_cast<int>(icon));
        EXPECT_EQ(missingGlyphs(font, macAccessIconGlyph(icon)), QString());
    }
}

TEST(TessellariumWindowGlyphs, EverySetupStepAndMainStateOfTheControlWindowDrawsOnlyGlyphsAFontHas)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    shell.makeServices();
    AppShellEngine program(shell);
    // The protection level's card, with its lock once a backup is stored, needs the redundancy choice.
    TessellariumRedundancySettingsStore redundancy(
        shell.settings, [] { return false; },
        redundancySettingsNeeds([&shell]() -> RenterdService& { return *shell.renterd; }));
    program.controller.reset();
    auto services = shell.services();
    services.engine = program.engine.get();
    services.redundancySettings = &redundancy;
    program.controller = std::make_unique<TessellariumAppController>(services);
    QWidget* window = program.presentControlWindow();
    ASSERT_TRUE(window);
    const auto photos = shell.home.path() / "Pictures";
    fs::create_directories(photos / "cache");
    // Guided setup's steps (their signs), the seed entry (its panel's sign), then the states after
    // setup, whose Advanced disclosure shows the protection level's lock once a backup is stored.
    auto states = guidedSetupStates(shell);
    for (auto& state : controlWindowStates(shell, program.engine.get(), photos))
        states.push_back(state);
    states.push_back({"restore browser", [&] { program.controller->showRestoreBrowserWindow(); }});
    lookAtEachState(states, clock, [&](const ControlWindowState& state) {
        for (const auto& text : textsWithMissingGlyphs(window))
            ADD_FAILURE() << text;
        // The lock draws its own padlock.
        if (std::string_view(state.name) == "backup-level") {
            QPushButton* lock = nullptr;
            for (auto* button : window->findChildren<QPushButton*>("protectionLock"))
                if (button->isVisibleTo(window))
                    lock = button;
            ASSERT_TRUE(lock);
            EXPECT_EQ(lock->accessibleName().toStdString(), "Unlock one change");
            EXPECT_FALSE(lock->icon().isNull());
        }
    });
    auto& store = TessellariumConsumerWindowStateStore::shared();
    store.isLowerIslandExpanded.set(false);
    store.areAdvancedActionsExpanded.set(false);
}
