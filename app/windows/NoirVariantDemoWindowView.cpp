/*
 * Builds the content of a dark, monospaced window from one configuration and paints the gradient
 * behind it. The constructor lays out a header, then passes its column to the one layout function
 * that matches the style; that function turns the configuration's stats and rows into small
 * composed widgets. Nearly all visible boxes, bars and rules are plain painted surfaces whose
 * faint white fills let the window's gradient show through. Every widget is given its parent when
 * it is made, and Qt's parent ownership frees it; layouts made without a parent have to be added
 * to another layout before the function that uses them ends. The content is built once, so nothing
 * here follows a later change of the configuration.
 */
#include "app/windows/NoirVariantDemoWindowView.h"

#include <QHBoxLayout>
#include <algorithm>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QVBoxLayout>

namespace tess {

namespace {

// The opacity multiplies the colour's own instead of replacing it: a colour of opacity 0.5 asked
// for at 0.38 is drawn at 0.19. The product has to stay within 0 to 1, the range Qt accepts for
// alpha.
QColor noirColor(const NoirColor& c, double opacity = 1)
{
    return QColor::fromRgbF(static_cast<float>(c.red), static_cast<float>(c.green),
                            static_cast<float>(c.blue), static_cast<float>(c.opacity * opacity));
}

QColor noirWhite(double opacity)
{
    return QColor::fromRgbF(1, 1, 1, static_cast<float>(opacity));
}

// The size is in pixels, not points, so it keeps its proportion to the fixed widths and heights
// used below. A fraction is dropped: 10.5 would give 10.
QFont noirMono(double size, bool black)
{
    QFont font("monospace");
    // Where the desktop has no family called "monospace", the hint makes Qt look for another
    // fixed-width face instead of a proportional one.
    font.setStyleHint(QFont::Monospace);
    font.setPixelSize(static_cast<int>(size));
    font.setWeight(black ? QFont::Black : QFont::Medium);
    return font;
}

// Makes a label with its own font and ink. A width above 0 fixes the label to it, which is how the
// cells of separate rows line up as columns; 0 leaves the width to the layout.
QLabel* noirText(QWidget* parent, const QString& value, double size, bool black, const QColor& ink,
                 int width = 0, bool oneLine = true)
{
    auto* label = new QLabel(value, parent);
    label->setFont(noirMono(size, black));
    // The palette is copied, changed and set back, so that only the text colour differs from what
    // the label would otherwise use.
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, ink);
    label->setPalette(palette);
    label->setWordWrap(!oneLine);
    if (width > 0)
        label->setFixedWidth(width);
    return label;
}

// Reads the bytes as UTF-8, which is what QString::fromStdString expects.
QString noirQt(const std::string& value)
{
    return QString::fromStdString(value);
}

// A square-cornered surface: a fill, an outline and bars along its edges.
class NoirSurface : public QWidget {
public:
    // One bar drawn inside the surface along the named edge, over that edge's full length. It
    // takes no room in the layout, so the content's margins have to keep text clear of it.
    struct Bar {
        enum Edge { top, bottom, leading } edge;
        double thickness;
        QColor color;
    };
    // A fully transparent outline means no outline. A surface without a layout has no size of its
    // own to suggest, so those used as rules and bars below are given a fixed width or height by
    // their makers.
    NoirSurface(QColor fill, QColor outline, std::vector<Bar> bars, QWidget* parent)
        : QWidget(parent), fill_(fill), outline_(outline), bars_(std::move(bars))
    {
    }
    // A rail 2 wide along the leading edge, 8 short of the top and the bottom: bars of equal height
    // stacked 3 apart, in these colours from the top.
    void setLeadingRail(std::vector<QColor> colours) { rail_ = std::move(colours); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        // The order decides what covers what: the fill first, then the bars in the order given,
        // the rail, and the outline last so that it stays visible over their ends. As most colours
        // are translucent, overlapping parts blend, and another order would look different.
        QPainter painter(this);
        painter.fillRect(rect(), fill_);
        for (const auto& bar : bars_) {
            QRectF area;
            switch (bar.edge) {
            case Bar::top:
                area = QRectF(0, 0, width(), bar.thickness);
                break;
            case Bar::bottom:
                area = QRectF(0, height() - bar.thickness, width(), bar.thickness);
                break;
            case Bar::leading:
                area = QRectF(0, 0, bar.thickness, height());
                break;
            }
            painter.fillRect(area, bar.color);
        }
        // An empty rail has to be skipped here, since the bar height below is divided by the
        // number of colours.
        if (!rail_.empty()) {
            const double count = static_cast<double>(rail_.size());
            const double span = height() - 16.0;
            // The bars share what is left after the gaps. For three colours on a surface 52 high,
            // the span is 36 and the two gaps take 6, so each bar is 10 high; they start at 8, 21
            // and 34, and the last ends at 44, which is 8 short of the bottom.
            const double each = (span - 3.0 * (count - 1)) / count;
            // On a surface too short for the gaps the height comes out at 0 or less and no rail is
            // drawn: with three colours that is the case at a height of 22 or below.
            for (std::size_t i = 0; i < rail_.size() && each > 0; ++i)
                painter.fillRect(QRectF(0, 8.0 + static_cast<double>(i) * (each + 3.0), 2, each), rail_[i]);
        }
        if (outline_.alpha() > 0) {
            painter.setPen(QPen(outline_, 1));
            // A pen 1 wide is centred on its line, so the rectangle is moved in by half a unit on
            // each side. The stroke then lies wholly inside the widget instead of being half cut
            // off at its edge.
            painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
        }
    }

private:
    QColor fill_;
    QColor outline_;
    std::vector<Bar> bars_;
    // Empty unless setLeadingRail is called. The setter asks for no repaint, so the rail is set
    // while the surface is being built, before it is first shown.
    std::vector<QColor> rail_;
};

// The signal row's meter: a track and a fill of at least 8 points.
class NoirMeter final : public QWidget {
public:
    // Just the height is fixed; the width comes from the layout the meter is placed in.
    NoirMeter(double fraction, QColor fill, QWidget* parent)
        : QWidget(parent), fraction_(fraction), fill_(fill)
    {
        setFixedHeight(4);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), noirWhite(0.03));
        // The fill's width is worked out at each paint from the width at that moment, so the meter
        // keeps its fraction when the window is resized.
        painter.fillRect(QRectF(0, 0, NoirVariantLayout::signalFillWidth(width(), fraction_), height()),
                         fill_);
    }

private:
    double fraction_;
    QColor fill_;
};

// A stat as a caption over a large value, under an accent bar. The caption is upper-cased for
// display, while the accessible name keeps the label as configured.
QWidget* metricTile(const NoirTerminalDemoConfiguration::Stat& stat, const NoirColor& accent, QWidget* parent)
{
    auto* tile = new NoirSurface(noirWhite(0.03), noirWhite(0.08),
                                 {{NoirSurface::Bar::top, 2, noirColor(accent, 0.38)}}, parent);
    auto* column = new QVBoxLayout(tile);
    column->setContentsMargins(11, 10, 11, 10);
    column->setSpacing(4);
    column->addWidget(noirText(tile, noirQt(stat.label).toUpper(), 9, true, noirWhite(0.34)));
    column->addWidget(noirText(tile, noirQt(stat.value), 18, true, noirColor(accent)));
    tile->setAccessibleName(noirQt(stat.label));
    return tile;
}

// One row of text cells above a meter. The first three cells have fixed widths so that they line
// up from row to row: with the margin of 10 and gaps of 10, the detail starts at 10 + 24 + 10 + 84
// + 10 + 82 + 10 = 230 in every row.
QWidget* signalRow(const NoirTerminalDemoConfiguration::Row& row, const NoirColor& accent, double fraction,
                   QWidget* parent)
{
    auto* box = new NoirSurface(noirWhite(0.022), noirWhite(0.06), {}, parent);
    box->setLeadingRail({noirColor(accent, 0.55), noirWhite(0.18), noirWhite(0.08)});
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(10, 8, 10, 8);
    column->setSpacing(6);
    auto* line = new QHBoxLayout;
    line->setSpacing(10);
    line->addWidget(noirText(box, noirQt(row.index), 10, true, noirWhite(0.34), 24));
    line->addWidget(noirText(box, noirQt(row.title).toUpper(), 10, true, noirWhite(0.9), 84));
    line->addWidget(noirText(box, noirQt(row.value).toUpper(), 10, true, noirColor(accent), 82));
    line->addWidget(noirText(box, noirQt(row.detail), 10, true, noirWhite(0.46)));
    // Takes the spare width, so the cells stay together at the left instead of being spread over
    // the row.
    line->addStretch(1);
    column->addLayout(line);
    column->addWidget(new NoirMeter(fraction, noirColor(accent, 0.58), box));
    box->setAccessibleName(noirQt(row.title));
    // Makes the fraction readable from outside through the widget's dynamic properties, as the
    // meter itself has no getter for it.
    box->setProperty("noirFillFraction", fraction);
    return box;
}

// Two captions joined by a thin line. The line has the stretch, so it takes all the width the
// captions leave, and its fixed height of 1 keeps it a line centred beside them.
QWidget* commandStateRail(QWidget* parent)
{
    auto* rail = new QWidget(parent);
    auto* row = new QHBoxLayout(rail);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(noirText(rail, "COMMAND", 9, true, noirWhite(0.34)));
    auto* rule = new NoirSurface(noirWhite(0.14), Qt::transparent, {}, rail);
    rule->setFixedHeight(1);
    row->addWidget(rule, 1);
    row->addWidget(noirText(rail, "STATE", 9, true, noirWhite(0.34)));
    return rail;
}

QWidget* separatorRule(QWidget* parent)
{
    auto* rule = new NoirSurface(noirWhite(0.055), Qt::transparent, {}, parent);
    rule->setFixedHeight(1);
    // The name lets these rules be found among a window's children, for instance to count them; it
    // has no effect on how they are drawn.
    rule->setObjectName("noirSeparator");
    return rule;
}

// A fill and outline from the configuration around content with these margins.
NoirSurface* borderedPanel(const NoirTerminalDemoConfiguration& configuration, int horizontal, int vertical,
                           QWidget* parent, QBoxLayout*& content, int spacing)
{
    // The panel carries no bars; a panel that needs one, such as the pipeline's, is built directly
    // as a surface.
    auto* panel = new NoirSurface(noirColor(configuration.panelFill), noirWhite(configuration.panelStrokeOpacity),
                                  {}, parent);
    // Hands the panel's own layout back through the reference, for the caller to fill. The layout
    // belongs to the panel, so the caller must not delete it. The reference is to a QBoxLayout
    // pointer, which is why callers declare their variable with that type and not as a QVBoxLayout
    // pointer.
    content = new QVBoxLayout(panel);
    content->setContentsMargins(horizontal, vertical, horizontal, vertical);
    content->setSpacing(spacing);
    return panel;
}

// A stat on a single line: the stretch between the two texts holds the caption at the left and
// pushes the value to the right end.
QWidget* metricPill(const NoirTerminalDemoConfiguration::Stat& stat, const NoirColor& accent, QWidget* parent)
{
    auto* pill = new NoirSurface(noirWhite(0.034), noirWhite(0.06), {}, parent);
    auto* line = new QHBoxLayout(pill);
    line->setContentsMargins(10, 8, 10, 8);
    line->setSpacing(8);
    line->addWidget(noirText(pill, noirQt(stat.label).toUpper(), 9, true, noirWhite(0.36)));
    line->addStretch(1);
    line->addWidget(noirText(pill, noirQt(stat.value), 12, true, noirColor(accent)));
    pill->setAccessibleName(noirQt(stat.label));
    return pill;
}

// A stat between a bar at the left and a divider at the right. With no vertical margins, both run
// the full height of the box, and the stretch before the divider keeps it at the far side however
// wide the box becomes.
QWidget* ledgerMetric(const NoirTerminalDemoConfiguration::Stat& stat, const NoirColor& accent, QWidget* parent)
{
    auto* box = new NoirSurface(noirWhite(0.024), noirWhite(0.08), {}, parent);
    box->setMinimumHeight(42);
    auto* line = new QHBoxLayout(box);
    line->setContentsMargins(8, 0, 8, 0);
    line->setSpacing(8);
    auto* bar = new NoirSurface(noirWhite(0.18), Qt::transparent, {}, box);
    bar->setFixedWidth(2);
    line->addWidget(bar);
    auto* pair = new QVBoxLayout;
    pair->setSpacing(3);
    pair->addWidget(noirText(box, noirQt(stat.label).toUpper(), 8, true, noirWhite(0.34)));
    pair->addWidget(noirText(box, noirQt(stat.value), 13, true, noirColor(accent)));
    line->addLayout(pair);
    line->addStretch(1);
    auto* divider = new NoirSurface(noirWhite(0.08), Qt::transparent, {}, box);
    divider->setFixedWidth(1);
    line->addWidget(divider);
    box->setAccessibleName(noirQt(stat.label));
    return box;
}

QWidget* vaultMetric(const NoirTerminalDemoConfiguration::Stat& stat, const NoirColor& accent, QWidget* parent)
{
    auto* box = new NoirSurface(noirWhite(0.026), noirWhite(0.115),
                                {{NoirSurface::Bar::bottom, 2, noirColor(accent, 0.32)}}, parent);
    box->setMinimumHeight(56);
    // Fixed so that the metrics form an even column and leave the remaining width to the rows
    // beside them in the vault layout.
    box->setFixedWidth(150);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(10, 0, 10, 0);
    column->setSpacing(4);
    column->addWidget(noirText(box, noirQt(stat.label).toUpper(), 9, true, noirWhite(0.32)));
    column->addWidget(noirText(box, noirQt(stat.value), 17, true, noirColor(accent)));
    box->setAccessibleName(noirQt(stat.label));
    return box;
}

// One table line. Alternate lines have a stronger fill and leading bar, which gives the table its
// banding without a change in the text.
QWidget* ledgerRow(const NoirTerminalDemoConfiguration::Row& row, const NoirColor& accent, bool isAlternate,
                   QWidget* parent)
{
    auto* box = new NoirSurface(noirWhite(isAlternate ? 0.02 : 0.004), Qt::transparent,
                                {{NoirSurface::Bar::leading, 2, noirColor(accent, isAlternate ? 0.26 : 0.10)}},
                                parent);
    box->setFixedHeight(34);
    auto* line = new QHBoxLayout(box);
    line->setContentsMargins(6, 0, 6, 0);
    line->setSpacing(10);
    // The widths 32, 88 and 90 and the spacing of 10 match those of the header cells in
    // addLedgerLayout; a change to one needs the same change in the other.
    line->addWidget(noirText(box, noirQt(row.index), 10, true, noirWhite(0.34), 32));
    line->addWidget(noirText(box, noirQt(row.title).toUpper(), 10, true, noirWhite(0.9), 88));
    line->addWidget(noirText(box, noirQt(row.value).toUpper(), 10, true, noirColor(accent), 90));
    line->addWidget(noirText(box, noirQt(row.detail), 10, true, noirWhite(0.48)));
    line->addStretch(1);
    box->setAccessibleName(noirQt(row.title));
    // Tells from outside which band the line was given, since the fill colour can't be read back
    // from the surface.
    box->setProperty("noirAlternate", isAlternate);
    return box;
}

// A row shown as a card: index and value at opposite ends of the first line, then the title and
// the detail. The leading bar is painted after the top one, so the two blend where they cross in
// the corner.
QWidget* gridTile(const NoirTerminalDemoConfiguration::Row& row, const NoirColor& accent, QWidget* parent)
{
    auto* tile = new NoirSurface(noirWhite(0.026), noirWhite(0.075),
                                 {{NoirSurface::Bar::top, 2, noirColor(accent, 0.42)},
                                  {NoirSurface::Bar::leading, 1, noirWhite(0.10)}},
                                 parent);
    tile->setMinimumHeight(78);
    auto* column = new QVBoxLayout(tile);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(6);
    auto* line = new QHBoxLayout;
    line->addWidget(noirText(tile, noirQt(row.index), 10, true, noirWhite(0.32)));
    line->addStretch(1);
    line->addWidget(noirText(tile, noirQt(row.value).toUpper(), 10, true, noirColor(accent)));
    column->addLayout(line);
    column->addWidget(noirText(tile, noirQt(row.title).toUpper(), 14, true, noirWhite(0.9)));
    column->addWidget(noirText(tile, noirQt(row.detail), 10, false, noirWhite(0.46)));
    tile->setAccessibleName(noirQt(row.title));
    return tile;
}

// A row with its index in a badge and its value in a chip. The badge's fixed 40 plus the margins
// of 8 above and below make the row at least 56 high.
QWidget* vaultRow(const NoirTerminalDemoConfiguration::Row& row, const NoirColor& accent, QWidget* parent)
{
    auto* box = new NoirSurface(noirWhite(0.02), noirWhite(0.08), {{NoirSurface::Bar::leading, 1, noirWhite(0.12)}},
                                parent);
    auto* line = new QHBoxLayout(box);
    line->setContentsMargins(10, 8, 10, 8);
    line->setSpacing(10);
    auto* badge = new NoirSurface(noirWhite(0.032), Qt::transparent, {}, box);
    badge->setFixedSize(28, 40);
    auto* badgeLine = new QVBoxLayout(badge);
    badgeLine->setContentsMargins(0, 0, 0, 0);
    badgeLine->addWidget(noirText(badge, noirQt(row.index), 10, true, noirWhite(0.34)), 0, Qt::AlignCenter);
    line->addWidget(badge);
    auto* column = new QVBoxLayout;
    column->setSpacing(3);
    auto* titleLine = new QHBoxLayout;
    titleLine->addWidget(noirText(box, noirQt(row.title).toUpper(), 11, true, noirWhite(0.9)));
    titleLine->addStretch(1);
    // The chip gets its size from its text and its own margins, so it grows with a longer value,
    // and the stretch before it keeps it at the right end of the title line.
    auto* chip = new NoirSurface(noirWhite(0.038), noirWhite(0.08), {}, box);
    auto* chipLine = new QHBoxLayout(chip);
    chipLine->setContentsMargins(6, 2, 6, 2);
    chipLine->addWidget(noirText(chip, noirQt(row.value).toUpper(), 11, true, noirColor(accent)));
    titleLine->addWidget(chip);
    column->addLayout(titleLine);
    column->addWidget(noirText(box, noirQt(row.detail), 10, false, noirWhite(0.46)));
    line->addLayout(column, 1);
    box->setAccessibleName(noirQt(row.title));
    return box;
}

QWidget* operatorRow(const NoirTerminalDemoConfiguration::Row& row, const NoirColor& accent, QWidget* parent)
{
    auto* box = new NoirSurface(noirWhite(0.016), Qt::transparent, {}, parent);
    // The same height as the index cells that addOperatorConsoleLayout makes.
    box->setFixedHeight(34);
    auto* line = new QHBoxLayout(box);
    line->setContentsMargins(8, 0, 8, 0);
    line->setSpacing(10);
    auto* bar = new NoirSurface(noirColor(accent, 0.34), Qt::transparent, {}, box);
    bar->setFixedWidth(2);
    line->addWidget(bar);
    // The console shows each row's index in its own column beside the panel, not in the row.
    line->addWidget(noirText(box, noirQt(row.title).toUpper(), 11, true, noirWhite(0.9), 88));
    line->addWidget(noirText(box, noirQt(row.value).toUpper(), 11, true, noirColor(accent), 80));
    line->addWidget(noirText(box, noirQt(row.detail), 10, false, noirWhite(0.48)));
    line->addStretch(1);
    box->setAccessibleName(noirQt(row.title));
    return box;
}

// Builds one widget for each stat with the given function, so that the layouts share the
// arrangement and differ in the look of a metric. The equal stretch shares the width evenly as far
// as the contents allow. The returned layout has no parent yet: the caller has to add it to
// another layout, which then owns it. Without stats it is empty.
QHBoxLayout* metricRow(const NoirTerminalDemoConfiguration& configuration,
                       QWidget* (*metric)(const NoirTerminalDemoConfiguration::Stat&, const NoirColor&, QWidget*),
                       QWidget* parent)
{
    auto* metrics = new QHBoxLayout;
    metrics->setSpacing(8);
    for (const auto& stat : configuration.stats)
        metrics->addWidget(metric(stat, configuration.accent, parent), 1);
    return metrics;
}

void addLedgerLayout(const NoirTerminalDemoConfiguration& configuration, QWidget* parent, QBoxLayout* column)
{
    auto* layout = new QVBoxLayout;
    layout->setSpacing(8);
    layout->addLayout(metricRow(configuration, ledgerMetric, parent));
    QBoxLayout* table = nullptr;
    auto* panel = borderedPanel(configuration, 12, 8, parent, table, 0);
    panel->setAccessibleName("Ledger");
    auto* header = new QWidget(panel);
    header->setFixedHeight(26);
    auto* headerLine = new QHBoxLayout(header);
    headerLine->setContentsMargins(0, 0, 0, 0);
    headerLine->setSpacing(10);
    // These cells sit over the columns of ledgerRow and use its widths; the last has none, as the
    // detail takes whatever room it needs.
    headerLine->addWidget(noirText(header, "ID", 9, true, noirWhite(0.34), 32));
    headerLine->addWidget(noirText(header, "STAGE", 9, true, noirWhite(0.34), 88));
    headerLine->addWidget(noirText(header, "STATE", 9, true, noirWhite(0.34), 90));
    headerLine->addWidget(noirText(header, "DETAIL", 9, true, noirWhite(0.34)));
    headerLine->addStretch(1);
    table->addWidget(header);
    table->addWidget(separatorRule(panel));
    for (std::size_t i = 0; i < configuration.rows.size(); ++i) {
        // The count starts at 0, so the first, third and fifth lines are the alternate ones with
        // the stronger fill.
        table->addWidget(ledgerRow(configuration.rows[i], configuration.accent, i % 2 == 0, panel));
        // Rules go between the lines and not after the last: three lines get two, besides the one
        // under the header.
        if (i + 1 < configuration.rows.size())
            table->addWidget(separatorRule(panel));
    }
    layout->addWidget(panel);
    column->addLayout(layout);
}

// Places the tiles in two lines: the first takes up to two rows of the configuration and the
// second all the others. Five rows give two tiles above and three narrower ones below, since the
// tiles of a line share its width.
void addGridLayout(const NoirTerminalDemoConfiguration& configuration, QWidget* parent, QBoxLayout* column)
{
    auto* layout = new QVBoxLayout;
    layout->setSpacing(8);
    layout->addLayout(metricRow(configuration, metricTile, parent));
    auto* tiles = new QVBoxLayout;
    tiles->setSpacing(8);
    for (int line = 0; line < 2; ++line) {
        auto* holder = new QWidget(parent);
        holder->setAccessibleName(line == 0 ? "Grid first row" : "Grid second row");
        auto* tilesOfLine = new QHBoxLayout(holder);
        tilesOfLine->setContentsMargins(0, 0, 0, 0);
        tilesOfLine->setSpacing(8);
        const std::size_t from = line == 0 ? 0 : 2;
        // The limit keeps the first line within the list when it has fewer than two rows. The
        // second line then starts at 2 with an end of 2 or less, so its loop doesn't run and its
        // holder stays empty.
        const std::size_t to = line == 0 ? std::min<std::size_t>(2, configuration.rows.size()) : configuration.rows.size();
        for (std::size_t i = from; i < to; ++i)
            tilesOfLine->addWidget(gridTile(configuration.rows[i], configuration.accent, holder), 1);
        tiles->addWidget(holder);
    }
    layout->addLayout(tiles);
    column->addLayout(layout);
}

// Adds its three blocks straight to the window's column, so they stand 12 apart like the header,
// where the other layouts bring a nested layout with spacing of their own.
void addSignalLayout(const NoirTerminalDemoConfiguration& configuration, QWidget* parent, QBoxLayout* column)
{
    column->addLayout(metricRow(configuration, metricTile, parent));
    column->addWidget(commandStateRail(parent));
    auto* pipeline =
        new NoirSurface(noirColor(configuration.panelFill), noirWhite(configuration.panelStrokeOpacity),
                        {{NoirSurface::Bar::top, 2, noirColor(configuration.accent, 0.28)}}, parent);
    pipeline->setAccessibleName("Pipeline");
    auto* block = new QVBoxLayout(pipeline);
    block->setContentsMargins(12, 10, 12, 10);
    block->setSpacing(8);
    auto* pipelineLine = new QHBoxLayout;
    pipelineLine->addWidget(noirText(pipeline, "PIPELINE", 10, true, noirWhite(0.42)));
    pipelineLine->addStretch(1);
    pipelineLine->addWidget(
        noirText(pipeline, noirQt(configuration.status), 10, true, noirColor(configuration.accent)));
    block->addLayout(pipelineLine);
    auto* rows = new QVBoxLayout;
    rows->setSpacing(7);
    // The meter's fraction comes from the row's position in the list, not from anything the row
    // holds, so reordering the rows moves their texts but leaves the pattern of the meters as it
    // was.
    for (std::size_t i = 0; i < configuration.rows.size(); ++i)
        rows->addWidget(signalRow(configuration.rows[i], configuration.accent,
                                  NoirVariantLayout::signalFillFraction(i), pipeline));
    block->addLayout(rows);
    column->addWidget(pipeline);
}

// Metrics at the left, rows at the right. Each column ends in a stretch, so the shorter one keeps
// its items together at the top instead of spreading them over the height of the longer one.
void addVaultLayout(const NoirTerminalDemoConfiguration& configuration, QWidget* parent, QBoxLayout* column)
{
    auto* layout = new QHBoxLayout;
    layout->setSpacing(10);
    auto* metrics = new QVBoxLayout;
    metrics->setSpacing(8);
    for (const auto& stat : configuration.stats)
        metrics->addWidget(vaultMetric(stat, configuration.accent, parent));
    metrics->addStretch(1);
    layout->addLayout(metrics);
    auto* rows = new QVBoxLayout;
    rows->setSpacing(8);
    for (const auto& row : configuration.rows)
        rows->addWidget(vaultRow(row, configuration.accent, parent));
    rows->addStretch(1);
    layout->addLayout(rows, 1);
    column->addLayout(layout);
}

// Splits each row in two: its index goes into a cell of the left column and the rest into a line
// of the console panel. They are matched by order alone, so both loops have to go through the rows
// in the same order.
void addOperatorConsoleLayout(const NoirTerminalDemoConfiguration& configuration, QWidget* parent,
                              QBoxLayout* column)
{
    auto* layout = new QHBoxLayout;
    layout->setSpacing(10);
    auto* indexes = new QVBoxLayout;
    indexes->setSpacing(7);
    for (const auto& row : configuration.rows) {
        auto* cell = new NoirSurface(noirWhite(0.038), noirWhite(0.07), {}, parent);
        cell->setFixedSize(38, 34);
        auto* centred = new QVBoxLayout(cell);
        centred->setContentsMargins(0, 0, 0, 0);
        centred->addWidget(noirText(cell, noirQt(row.index), 10, true, noirColor(configuration.accent)), 0,
                           Qt::AlignCenter);
        cell->setAccessibleName(noirQt(row.index));
        indexes->addWidget(cell);
    }
    indexes->addStretch(1);
    layout->addLayout(indexes);
    auto* console = new QVBoxLayout;
    console->setSpacing(8);
    console->addWidget(commandStateRail(parent));
    console->addLayout(metricRow(configuration, metricPill, parent));
    QBoxLayout* lines = nullptr;
    auto* panel = borderedPanel(configuration, 12, 8, parent, lines, 0);
    panel->setAccessibleName("Console");
    for (std::size_t i = 0; i < configuration.rows.size(); ++i) {
        lines->addWidget(operatorRow(configuration.rows[i], configuration.accent, panel));
        if (i + 1 < configuration.rows.size())
            lines->addWidget(separatorRule(panel));
    }
    console->addWidget(panel);
    layout->addLayout(console, 1);
    column->addLayout(layout);
}

} // namespace

// Builds the whole content in order from top to bottom, as the column shows its items in the order
// they are added.
NoirVariantDemoWindowView::NoirVariantDemoWindowView(const NoirTerminalDemoConfiguration& configuration,
                                                     NoirVariantDemoStyle style, QWidget* parent)
    : QWidget(parent), configuration_(configuration), style_(style)
{
    QPalette palette = this->palette();
    // Child widgets inherit this text colour, but noirText sets an ink on each label that takes
    // precedence over it.
    palette.setColor(QPalette::WindowText, noirWhite(0.9));
    setPalette(palette);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);

    // The header: title over subtitle, the status at the far end.
    auto* header = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    auto* title = noirText(this, noirQt(configuration.title), 24, true, noirWhite(0.9));
    // Changes a copy of the label's font, so the size and weight chosen by noirText are kept while
    // the letters move 0.8 pixels closer together.
    QFont titleFont = title->font();
    titleFont.setLetterSpacing(QFont::AbsoluteSpacing, -0.8);
    title->setFont(titleFont);
    title->setAccessibleName("Title");
    titles->addWidget(title);
    titles->addWidget(noirText(this, noirQt(configuration.subtitle), 10, false, noirWhite(0.46)));
    header->addLayout(titles, 1);
    // The titles' stretch pushes the status to the right end, and the top alignment keeps it level
    // with the title instead of centred against both lines.
    header->addWidget(noirText(this, noirQt(configuration.status), 10, true, noirColor(configuration.accent)),
                      0, Qt::AlignTop);
    column->addLayout(header);

    // The chosen layout, then space that keeps the content at the top.
    switch (style) {
    // Just one layout is added for a style. There is no default, so a style without a case here
    // would leave the window with its header alone.
    case NoirVariantDemoStyle::ledger:
        addLedgerLayout(configuration, this, column);
        break;
    case NoirVariantDemoStyle::grid:
        addGridLayout(configuration, this, column);
        break;
    case NoirVariantDemoStyle::signal:
        addSignalLayout(configuration, this, column);
        break;
    case NoirVariantDemoStyle::vault:
        addVaultLayout(configuration, this, column);
        break;
    case NoirVariantDemoStyle::operatorConsole:
        addOperatorConsoleLayout(configuration, this, column);
        break;
    }
    column->addStretch(1);
}

// Paints beneath the children, whose translucent surfaces are then blended over the result.
void NoirVariantDemoWindowView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // The tints carry their own opacity, so solid black goes down first; a translucent tint then
    // darkens towards black instead of showing whatever background the widget had.
    painter.fillRect(rect(), Qt::black);
    // Made anew at each paint so that it runs between the corners of the current size. Black at
    // the halfway point keeps the two tints apart, each fading out from its own corner.
    QLinearGradient gradient(rect().topRight(), rect().bottomLeft());
    gradient.setColorAt(0, noirColor(configuration_.topTint));
    gradient.setColorAt(0.5, Qt::black);
    gradient.setColorAt(1, noirColor(configuration_.bottomTint));
    painter.fillRect(rect(), gradient);
}

} // namespace tess
