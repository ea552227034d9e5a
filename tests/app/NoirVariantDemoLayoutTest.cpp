// The design demo's five layouts, each drawn from a configuration alone: which components each lays out,
// in which order, with which marks, for the sample board and for boards with fewer or more rows.
#include "tests/app/WindowWidgets.h"

#include "app/windows/NoirVariantDemoWindowView.h"

#include <QLabel>
#include <QLayout>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tess::test {
namespace {

using Style = NoirVariantDemoStyle;
using Names = std::vector<std::string>;

// Takes a copy of the sample board and swaps its rows, so stats and everything else stay as the
// sample has them. withRows(2) gives rows titled "row1" and "row2" with the indexes "01" and "02".
// The "0" is simply put in front, so a tenth row would get "010".
NoirTerminalDemoConfiguration withRows(std::size_t count)
{
    auto configuration = noirSignalDemoConfiguration();
    configuration.rows.clear();
    for (std::size_t i = 0; i < count; ++i) {
        const auto number = std::to_string(i + 1);
        configuration.rows.push_back({"0" + number, "row" + number, "v" + number, "detail " + number});
    }
    return configuration;
}

// The widgets a panel's own layout holds, in order: a separator as "-", any other by its name.
Names panelContents(QWidget* panel)
{
    // A missing panel, or one without a layout, gives an empty list, so the caller's comparison
    // fails with a readable difference instead of crashing here.
    Names names;
    if (!panel || !panel->layout())
        return names;
    // Goes by layout position, not by child order. Spacers and nested layouts have no widget of
    // their own and are skipped, while a widget without an accessible name stays in the list as
    // "".
    for (int i = 0; i < panel->layout()->count(); ++i)
        if (auto* widget = panel->layout()->itemAt(i)->widget())
            names.push_back(widget->objectName() == "noirSeparator" ? "-" : widget->accessibleName().toStdString());
    return names;
}

// Unlike panelContents, this reads the direct children in child order and drops the unnamed ones.
// Widgets nested deeper are left out, and the holder must not be null.
Names namesIn(QWidget* holder)
{
    Names names;
    for (auto* child : holder->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (!child->accessibleName().isEmpty())
            names.push_back(child->accessibleName().toStdString());
    return names;
}

// Searches the whole tree below `root`, hidden labels included.
std::vector<std::string> texts(QWidget* root)
{
    std::vector<std::string> shown;
    for (auto* label : root->findChildren<QLabel*>())
        shown.push_back(label->text().toStdString());
    return shown;
}

// The whole label must match, case included: "ROW1" is not found in a label reading "row1" or
// "ROW1 v1".
bool shows(QWidget* root, const std::string& text)
{
    const auto shown = texts(root);
    return std::find(shown.begin(), shown.end(), text) != shown.end();
}

TEST(NoirVariantDemoLayouts, TheLedgerMarksEveryOtherRowAndSeparatesRowsButNotAfterTheLast)
{
    // The leading "" is a widget without an accessible name above the first separator. Four rows
    // therefore take four separators, one below that widget and three between rows, and a single
    // row takes just one.
    const struct {
        std::size_t rows;
        Names contents;
        std::vector<bool> alternate;
    } cases[] = {
        {4, {"", "-", "row1", "-", "row2", "-", "row3", "-", "row4"}, {true, false, true, false}},
        {1, {"", "-", "row1"}, {true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rows);
        const auto configuration = withRows(c.rows);
        NoirVariantDemoWindowView view(configuration, Style::ledger);
        view.show();
        auto* ledger = named<QWidget>(&view, "Ledger");
        ASSERT_TRUE(ledger);
        EXPECT_EQ(panelContents(ledger), c.contents);
        // The mark starts with the first row, so odd rows carry it. A property that was never set
        // reads as false too.
        std::vector<bool> alternate;
        for (std::size_t i = 0; i < c.rows; ++i)
            alternate.push_back(named<QWidget>(ledger, QString::fromStdString("row" + std::to_string(i + 1)))
                                    ->property("noirAlternate")
                                    .toBool());
        EXPECT_EQ(alternate, c.alternate);
        for (const char* heading : {"ID", "STAGE", "STATE", "DETAIL"})
            EXPECT_TRUE(shows(ledger, heading)) << heading;
        EXPECT_TRUE(shows(ledger, "ROW1")) << "a row's title shows in upper case";
        EXPECT_TRUE(shows(ledger, "detail 1")) << "its detail as it is";
    }
}

TEST(NoirVariantDemoLayouts, TheGridPutsTwoTilesInItsFirstRowAndTheRestInItsSecond)
{
    // The first row takes at most two tiles and the second has no such limit: with five, the third
    // to fifth all land there.
    const struct {
        std::size_t rows;
        Names first, second;
    } cases[] = {
        {4, {"row1", "row2"}, {"row3", "row4"}},
        {1, {"row1"}, {}},
        {5, {"row1", "row2"}, {"row3", "row4", "row5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rows);
        const auto configuration = withRows(c.rows);
        NoirVariantDemoWindowView view(configuration, Style::grid);
        view.show();
        auto* first = named<QWidget>(&view, "Grid first row");
        auto* second = named<QWidget>(&view, "Grid second row");
        // Both holders must exist even for a single tile, when the second one is empty.
        ASSERT_TRUE(first && second);
        EXPECT_EQ(namesIn(first), c.first);
        EXPECT_EQ(namesIn(second), c.second);
    }
}

TEST(NoirVariantDemoLayouts, TheSignalBoardFillsLaterRowsByHalf)
{
    // Six rows are two more than the four with fractions of their own, so the last two show the
    // 0.5 fallback.
    const auto configuration = withRows(6);
    NoirVariantDemoWindowView view(configuration, Style::signal);
    view.show();
    std::vector<double> fills;
    // Only widgets that carry the property count; without the validity check every other widget
    // would add a 0. The values are compared exactly and in the order the search finds them.
    for (auto* widget : view.findChildren<QWidget*>())
        if (widget->property("noirFillFraction").isValid())
            fills.push_back(widget->property("noirFillFraction").toDouble());
    EXPECT_EQ(fills, (std::vector<double>{0.92, 0.66, 0.7, 0.38, 0.5, 0.5}));
    for (const char* text : {"COMMAND", "STATE", "PIPELINE"})
        EXPECT_TRUE(shows(&view, text)) << text;
}

TEST(NoirVariantDemoLayouts, TheOperatorConsoleShowsTheIndexesBesideItsPanelOnly)
{
    const auto& configuration = noirSignalDemoConfiguration();
    NoirVariantDemoWindowView view(configuration, Style::operatorConsole);
    view.show();
    // The indexes are looked up by accessible name across the whole window, whereas the check
    // below looks for their text in labels inside the console panel.
    for (const char* index : {"01", "02", "03", "04"})
        EXPECT_TRUE(named<QWidget>(&view, index)) << index;
    auto* console = named<QWidget>(&view, "Console");
    ASSERT_TRUE(console);
    // Separators stand only between rows here, with none above the first as in the ledger.
    EXPECT_EQ(panelContents(console), (Names{"input", "-", "feed", "-", "stage", "-", "record"}));
    for (const auto& row : configuration.rows)
        EXPECT_FALSE(shows(console, row.index)) << "a row never shows its index";
    for (const char* text : {"COMMAND", "STATE", "QUEUE", "84"})
        EXPECT_TRUE(shows(&view, text)) << text;
}

// Without stats every layout draws no metric and the rest as before; the vault shows each stat beside
// its rows.
TEST(NoirVariantDemoLayouts, EveryLayoutDrawsOneMetricPerStatAndTheRestWithout)
{
    // A copy that differs from the sample only in its stats, so any difference between the two
    // windows comes from them.
    auto empty = noirSignalDemoConfiguration();
    empty.stats.clear();
    // The vault has no test of its own above; this loop is where it is drawn.
    for (Style style : {Style::ledger, Style::grid, Style::signal, Style::vault, Style::operatorConsole}) {
        SCOPED_TRACE(static_cast<int>(style));
        NoirVariantDemoWindowView full(noirSignalDemoConfiguration(), style);
        full.show();
        NoirVariantDemoWindowView bare(empty, style);
        bare.show();
        for (const char* stat : {"queue", "staged", "tail"}) {
            EXPECT_TRUE(named<QWidget>(&full, stat)) << stat;
            EXPECT_FALSE(named<QWidget>(&bare, stat)) << stat;
        }
        // Rows are looked up by title in both windows, which shows that leaving out the stats
        // takes no row away.
        for (const auto& row : noirSignalDemoConfiguration().rows) {
            EXPECT_TRUE(named<QWidget>(&full, QString::fromStdString(row.title))) << row.title;
            EXPECT_TRUE(named<QWidget>(&bare, QString::fromStdString(row.title))) << row.title;
        }
        EXPECT_TRUE(shows(&full, "NOIR SIGNAL"));
        EXPECT_TRUE(shows(&full, "TRACE"));
    }
}

} // namespace
} // namespace tess::test
