/*
 * Builds the pieces of a diagnostics display: translated wording, tone colours, painted rounded
 * surfaces, cards with sections, dials, detail rows, metric tiles and a grid that chooses its own
 * column count. Most widgets take texts already worded for display; the dial grid takes English
 * dials and translates them on the way to its dials. The adaptive grid has no QLayout: it places
 * its children itself and then sets its own minimum height, which tells the surrounding layout how
 * much room the rows need. Widgets belong to their Qt parents, so the pointers kept here are never
 * deleted by hand.
 */
#include "app/windows/TessellariumDiagnosticsKit.h"

#include "app/widgets/TessellariumVisualKit.h"
#include "app/windows/TessellariumInfoHintButton.h"
#include "core/TessellariumConsumerMainCopy.h"

#include <QAbstractButton>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QResizeEvent>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>
#include <cctype>
#include <cmath>

namespace tess {

// The English sentence is both the key and the fallback of the first lookup, so getting it back
// unchanged counts as not found and the copy table is asked next. A translation that happens to
// equal the English takes the same second step.
QString diagnosticsText(const char* english, const TessellariumLanguage& language)
{
    auto shown = localizedString(english, english, language);
    if (shown == english)
        shown = TessellariumConsumerMainCopy::translate(english, language);
    return QString::fromStdString(shown);
}

QString diagnosticsDialText(const std::string& english, const TessellariumLanguage& language)
{
    // The dial's own row is named after its English word: "Dry Run" is "consumer.diagnostics.dial.dry-run".
    std::string key = "consumer.diagnostics.dial.";
    // Spaces become hyphens and letters go to lower case, so "Needs refresh" ends the key as
    // "needs-refresh". The cast to unsigned char is needed because std::tolower is undefined for
    // negative char values, which bytes outside ASCII can be.
    for (const char c : english)
        key += c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The English word is passed as the fallback, so a result equal to it means that no short form
    // exists and the ordinary wording is used.
    const auto shortForm = localizedString(key, english, language);
    return shortForm != english ? QString::fromStdString(shortForm)
                                : diagnosticsText(english.c_str(), language);
}

QColor diagnosticsGreen()
{
    return QColor::fromRgbF(0.19f, 0.50f, 0.26f);
}

QColor diagnosticsBlue()
{
    return QColor::fromRgbF(0.24f, 0.46f, 0.78f);
}

QColor diagnosticsAmber()
{
    return QColor::fromRgbF(0.79f, 0.54f, 0.12f);
}

// Green, blue, amber and danger are the same in light and dark palettes; only the three greyed
// tones look at `dark`.
QColor diagnosticsToneColor(TessellariumDiagnosticsTone tone, bool dark)
{
    switch (tone) {
    case TessellariumDiagnosticsTone::green:
        return diagnosticsGreen();
    case TessellariumDiagnosticsTone::blue:
        return diagnosticsBlue();
    case TessellariumDiagnosticsTone::amber:
        return diagnosticsAmber();
    case TessellariumDiagnosticsTone::muted:
        return secondaryColor(dark, 0.45);
    case TessellariumDiagnosticsTone::faded:
        return secondaryColor(dark, 0.55);
    case TessellariumDiagnosticsTone::secondary:
        return secondaryColor(dark);
    case TessellariumDiagnosticsTone::danger: {
        QColor red(Qt::red);
        red.setAlphaF(0.82f);
        return red;
    }
    }
    // Reached only by a value that is none of the enumerators. With no default label in the
    // switch, a compiler can still warn when a new tone is left out.
    return secondaryColor(dark);
}

TessellariumDiagnosticsSurface::TessellariumDiagnosticsSurface(Kind kind, QWidget* parent)
    : QFrame(parent), kind_(kind)
{
    setFrameShape(QFrame::NoFrame);
}

// Replaces QFrame's own painting completely. The kind decides the corner radius, the fill and
// whether there is an outline; children paint themselves on top afterwards.
void TessellariumDiagnosticsSurface::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool dark = isDarkPalette(this);
    // A pen one unit wide is centred on its path, so the half-unit inset keeps the whole outline
    // inside the widget. At a width of 100 the path runs from 0.5 to 99.5 and the stroke covers 0
    // to 100.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    double radius = 14;
    QColor fill = palette().color(QPalette::Base);
    QColor stroke = Qt::transparent;
    switch (kind_) {
    case Kind::card:
        radius = 22;
        fill = palette().color(QPalette::Window);
        fill.setAlphaF(0.93f);
        // The product is 14.025, cut to an alpha of 14 out of 255. This outline is black in both
        // palettes, unlike the section's, which follows `dark`.
        stroke = QColor(0, 0, 0, static_cast<int>(255 * 0.055));
        break;
    case Kind::section:
        radius = 18;
        fill.setAlphaF(0.55f);
        stroke = primaryColor(dark, 0.06);
        break;
    case Kind::panel:
        radius = 14;
        fill.setAlphaF(0.55f);
        break;
    case Kind::tile:
        radius = 18;
        fill.setAlphaF(0.55f);
        break;
    }
    QPainterPath path;
    path.addRoundedRect(box, radius, radius);
    painter.fillPath(path, fill);
    // Panels and tiles keep the transparent stroke set above, whose alpha is 0, and so get no
    // outline.
    if (stroke.alpha() > 0) {
        painter.setPen(QPen(stroke, 1));
        painter.drawPath(path);
    }
}

QPushButton* makeDiagnosticsHint(const QString& text, QWidget* parent)
{
    auto* hint = new TessellariumInfoHintButton(parent);
    hint->setFixedSize(18, 18);
    hint->setAccessibleName("Info");
    hint->setAccessibleDescription(text);
    hint->setToolTip(text);
    hint->setFlat(true);
    // A click shows the tooltip at once, at the button's lower left corner. The text is read from
    // the button at that moment, so a tooltip changed later is the one shown. With the button as
    // context, the connection ends when the button is destroyed.
    QObject::connect(hint, &QPushButton::clicked, hint, [hint] {
        QToolTip::showText(hint->mapToGlobal(QPoint(0, hint->height())), hint->toolTip(), hint);
    });
    return hint;
}

namespace {

// How small a tile's value and caption may be drawn: 16 points for a 20-point value.
constexpr double kTileTextFloor = 0.8;
// The room for a status dial's value on one line through the middle of its circle.
constexpr double kDialTextWidth = 64;

// Sets size, weight and wrapping on an existing label and returns the same label. Wrapping is
// always turned on, so a caller that wants a single line must turn it off afterwards. The size is
// held to at least 1 because QFont does not accept a pixel size of zero or less.
QLabel* styleDiagnosticsText(QLabel* label, double pointSize, QFont::Weight weight, bool selectable)
{
    QFont font = label->font();
    // The design's sizes are points of 1/96 inch: the window's own pixels, as the control window's.
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(pointSize))));
    font.setWeight(weight);
    label->setFont(font);
    label->setWordWrap(true);
    if (selectable)
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

} // namespace

QLabel* makeDiagnosticsText(QWidget* parent, double pointSize, QFont::Weight weight, bool selectable)
{
    return styleDiagnosticsText(new QLabel(parent), pointSize, weight, selectable);
}

TessellariumDiagnosticsCard::TessellariumDiagnosticsCard(const QString& title, const QString& hint,
                                                         int columnSpacing, QWidget* parent,
                                                         const QString& heading)
    : TessellariumDiagnosticsSurface(Kind::card, parent)
{
    setAccessibleName(title);
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(20, 20, 20, 20);
    column_->setSpacing(columnSpacing);
    header_ = new QWidget(this);
    // The row holds the title, a stretch and the hint, in that order. addHeaderWidget() counts on
    // the hint being last and on this layout being a QHBoxLayout.
    auto* row = new QHBoxLayout(header_);
    row->setContentsMargins(0, 0, 0, 0);
    auto* shown = makeDiagnosticsText(header_, 15, QFont::DemiBold);
    shown->setWordWrap(false);
    shown->setText(heading.isEmpty() ? title : heading);
    row->addWidget(shown);
    row->addStretch(1);
    row->addWidget(makeDiagnosticsHint(hint, header_));
    column_->addWidget(header_);
}

void TessellariumDiagnosticsCard::addHeaderWidget(QWidget* widget)
{
    auto* row = static_cast<QHBoxLayout*>(header_->layout());
    // Inserting at count - 1 puts the widget just before the hint. With title, stretch and hint
    // the count is 3, so the first widget goes to index 2 and the next to index 3, which keeps
    // them in the order they were added.
    row->insertWidget(row->count() - 1, widget);
}

// Returns the inner column, so what the caller adds lands below the section's header.
// `itemSpacing` applies between those items, while the gap of 14 separates them from the header.
// The section owns the returned layout, and the card owns the section.
QVBoxLayout* TessellariumDiagnosticsCard::addSection(const QString& title, const QString& hint,
                                                     int itemSpacing, const QString& heading)
{
    auto* section = new TessellariumDiagnosticsSurface(Kind::section, this);
    section->setAccessibleName(title);
    auto* outer = new QVBoxLayout(section);
    outer->setContentsMargins(16, 16, 16, 16);
    outer->setSpacing(14);
    auto* header = new QHBoxLayout;
    auto* shown = makeDiagnosticsText(section, 13, QFont::DemiBold);
    shown->setWordWrap(false);
    shown->setText(heading.isEmpty() ? title : heading);
    header->addWidget(shown);
    header->addStretch(1);
    header->addWidget(makeDiagnosticsHint(hint, section));
    outer->addLayout(header);
    auto* items = new QVBoxLayout;
    items->setSpacing(itemSpacing);
    outer->addLayout(items);
    column_->addWidget(section);
    return items;
}

TessellariumDiagnosticsStatusDial::TessellariumDiagnosticsStatusDial(QWidget* parent) : QWidget(parent)
{
    setFixedSize(76, 96);
}

void TessellariumDiagnosticsStatusDial::setDial(const TessellariumDiagnosticsDial& dial,
                                                const QString& caption, const QString& value)
{
    // The translated texts are compared as well as the dial, because a change of language alters
    // them while the English dial stays equal. When nothing differs, no repaint is asked for.
    if (dial == dial_ && caption == caption_ && value == value_)
        return;
    dial_ = dial;
    caption_ = caption;
    value_ = value;
    setAccessibleName(QString::fromStdString(dial.caption));
    setAccessibleDescription(QString::fromStdString(dial.value));
    update();
}

// Tries three ways in turn: one line at no less than 0.6 of 18 pixels, then several lines broken
// at spaces, then one line down to 0.45 of the size, about 8 pixels, where the text may end cut.
TessellariumFittedText TessellariumDiagnosticsStatusDial::shownValue() const
{
    QFont value = font();
    value.setPixelSize(18);
    value.setWeight(QFont::DemiBold);
    const QString& whole = value_;
    // A long value (a status word) shrinks to stay inside the circle.
    const auto oneLine = fitTextToWidth(whole, value, kDialTextWidth, 0.6);
    if (!oneLine.isElided)
        return oneLine;
    // A status of a few words ("Needs refresh") goes on up to three lines, at the largest size at which
    // each line fits the narrower chords above and below the centre.
    constexpr double kChord = 56;
    const QStringList words = whole.split(' ', Qt::SkipEmptyParts);
    // Goes down one pixel at a time and returns at the first size that fits, which is therefore
    // the largest. A single word has nowhere to break, so it skips the loop and goes to the last
    // attempt.
    for (int size = 17; words.size() > 1 && size >= 8; --size) {
        QFont smaller = value;
        smaller.setPixelSize(size);
        QStringList lines;
        QString line;
        bool fits = true;
        for (const auto& word : words) {
            // Lines break only between words, so one word wider than the chord rules out this size
            // whatever the others measure.
            if (textAdvanceAtAnyScale(smaller, word) > kChord) {
                fits = false;
                break;
            }
            // Fills each line greedily: the word joins the current line while the two together
            // stay within the chord, otherwise that line is closed and the word starts the next. A
            // closed line is never empty, since a word on its own has already passed the width
            // check.
            const QString longer = line.isEmpty() ? word : line + ' ' + word;
            if (textAdvanceAtAnyScale(smaller, longer) <= kChord) {
                line = longer;
                continue;
            }
            lines << line;
            line = word;
        }
        lines << line;
        // After an early break `lines` is incomplete, so `fits` has to be checked too. The height
        // limit is 60: three lines with a spacing of 20 pass, three with a spacing of 21 need 63
        // and send the loop to a smaller size.
        if (fits && lines.size() <= 3 && lines.size() * QFontMetricsF(smaller).lineSpacing() <= 60)
            return {smaller, lines.join('\n'), false};
    }
    return fitTextToWidth(whole, value, kDialTextWidth, 0.45);
}

void TessellariumDiagnosticsStatusDial::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool dark = isDarkPalette(this);
    QColor tint = diagnosticsToneColor(dial_.tone, dark);
    // The tone's own alpha is scaled rather than replaced, so a fainter tone also gives a fainter
    // circle: danger at 0.82 becomes about 0.115.
    tint.setAlphaF(tint.alphaF() * 0.14f);
    // In the fixed width of 76 the circle of 66 starts at x = 5 and is centred. It ends at y = 66,
    // and the caption's box runs from 74 to 96, the bottom of the widget.
    const QRectF circle((width() - 66) / 2.0, 0, 66, 66);
    painter.setPen(Qt::NoPen);
    painter.setBrush(tint);
    painter.drawEllipse(circle);
    const auto fitted = shownValue();
    painter.setFont(fitted.font);
    painter.setPen(primaryColor(dark));
    // The line breaks that shownValue() puts into the text are honoured here, because the flags do
    // not include Qt::TextSingleLine.
    painter.drawText(circle, Qt::AlignCenter, fitted.text);
    const auto caption = shownCaption();
    painter.setFont(caption.font);
    painter.setPen(secondaryColor(dark));
    painter.drawText(QRectF(0, 74, width(), 22), Qt::AlignHCenter | Qt::AlignTop, caption.text);
}

TessellariumFittedText TessellariumDiagnosticsStatusDial::shownCaption() const
{
    QFont caption = font();
    caption.setPixelSize(11);
    caption.setWeight(QFont::DemiBold);
    // A language's longer word ("Instantánea") gives up a little size before it is cut.
    return fitTextToWidth(caption_, caption, width(), 0.8);
}

TessellariumDiagnosticsDetailRow::TessellariumDiagnosticsDetailRow(QWidget* parent) : QWidget(parent)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    label_ = makeDiagnosticsText(this, 11, QFont::DemiBold);
    value_ = makeDiagnosticsText(this, 12, QFont::Normal, true);
    column->addWidget(label_);
    column->addWidget(value_);
}

// The colour is set anew on each call, so a row that showed an error goes back to the secondary
// colour when the next value is none. The `false` passed for the danger tone has no effect, since
// that tone ignores the palette.
void TessellariumDiagnosticsDetailRow::setDetail(const QString& label, const QString& value, bool isError)
{
    label_->setText(label);
    value_->setText(value);
    setAccessibleName(label);
    value_->setAccessibleName(label);
    QPalette palette = value_->palette();
    palette.setColor(QPalette::WindowText,
                     isError ? diagnosticsToneColor(TessellariumDiagnosticsTone::danger, false)
                             : secondaryColor(isDarkPalette(this)));
    value_->setPalette(palette);
}

QString TessellariumDiagnosticsDetailRow::value() const
{
    return value_->text();
}

TessellariumDiagnosticsMetricTileView::TessellariumDiagnosticsMetricTileView(QWidget* parent)
    : TessellariumDiagnosticsSurface(Kind::tile, parent)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 14, 16, 14);
    column->setSpacing(8);
    // One line each: a wrapped label in a grid cell is given the height of its first line only. A tile
    // narrower than a text ends it in "…" at the text's own size; screen readers get the whole text.
    title_ = new TessellariumFittedLabel(this);
    value_ = new TessellariumFittedLabel(this);
    caption_ = new TessellariumFittedLabel(this);
    styleDiagnosticsText(title_, 11, QFont::DemiBold, false);
    styleDiagnosticsText(value_, 20, QFont::DemiBold, true);
    styleDiagnosticsText(caption_, 11, QFont::Normal, false);
    keepTextsFitted(this, 1);
    // A long value or caption is drawn a little smaller before its tile grows for it.
    for (auto* label : {value_, caption_})
        label->setProperty("tessMinimumTextScale", kTileTextFloor);
    // Has to follow the styling above, which turned wrapping on and set the fonts these heights
    // are measured with. The tile's own minimum height is in turn taken from these label heights,
    // plus 28 for the margins and 16 for the two gaps.
    for (auto* label : {title_, value_, caption_}) {
        label->setWordWrap(false);
        label->setMinimumHeight(QFontMetrics(label->font()).height());
    }
    for (auto* label : {title_, value_, caption_})
        column->addWidget(label);
    // The tile never stands lower than its three lines and the gaps between them: squeezed, the caption
    // would run into the value above it.
    setMinimumHeight(column->totalMinimumSize().height());
    for (auto* label : {title_, caption_}) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, secondaryColor(isDarkPalette(this)));
        label->setPalette(palette);
    }
}

void TessellariumDiagnosticsMetricTileView::setTile(const QString& title, const QString& value,
                                                    const QString& caption, int minimumWidth)
{
    title_->setText(title);
    value_->setText(value);
    caption_->setText(caption);
    // At least the width its own texts need at their smallest: the grid then gives every column that
    // width, and no value or caption is cut.
    double needed = 0;
    for (auto* label : {title_, value_, caption_}) {
        QFont smallest = label->font();
        const auto own = label->property("tessMinimumTextScale");
        if (own.isValid() && smallest.pointSizeF() > 0)
            smallest.setPointSizeF(smallest.pointSizeF() * own.toDouble());
        needed = std::max(needed, textAdvanceAtAnyScale(smallest, label == title_   ? title
                                                                  : label == value_ ? value
                                                                                    : caption));
    }
    const auto margins = layout()->contentsMargins();
    // The measured width is rounded up, then the side margins and 2 spare pixels are added. A text
    // of 100.3 needs 101 + 32 + 2 = 135, so a `minimumWidth` of 150 would win and one of 120 would
    // not.
    setMinimumWidth(
        std::max(minimumWidth, static_cast<int>(std::ceil(needed)) + margins.left() + margins.right() + 2));
    setAccessibleName(title);
    setAccessibleDescription(value);
    value_->setAccessibleName(title);
}

// Gives the whole text that was set, even where the label draws it shortened.
QString TessellariumDiagnosticsMetricTileView::value() const
{
    return value_->wholeText();
}

QString TessellariumDiagnosticsMetricTileView::caption() const
{
    return caption_->wholeText();
}

TessellariumDiagnosticsAdaptiveGrid::TessellariumDiagnosticsAdaptiveGrid(int minimumColumnWidth, int spacing,
                                                                         QWidget* parent)
    : QWidget(parent), minimumColumnWidth_(minimumColumnWidth), spacing_(spacing)
{
}

// The item is made a child first, since arrange() places it in the grid's own coordinates. The
// grid keeps the pointer for good and uses it in each later pass, so take an item out of the rows
// by hiding it, not by deleting it.
void TessellariumDiagnosticsAdaptiveGrid::addItem(QWidget* item)
{
    item->setParent(this);
    items_.push_back(item);
    arrange();
    updateGeometry();
}

// Hidden items do not count. Buttons and labels are measured by their whole text, other widgets
// only by the minimum width set on them.
int TessellariumDiagnosticsAdaptiveGrid::widestItem() const
{
    // A button or a text in a cell keeps its whole title: the columns are at least as wide.
    int widest = minimumColumnWidth_;
    for (auto* item : items_)
        if (!item->isHidden())
            widest = std::max({widest, item->minimumWidth(),
                               qobject_cast<const QAbstractButton*>(item) || qobject_cast<const QLabel*>(item)
                                   ? wholeTextWidthHint(item)
                                   : 0});
    return widest;
}

int TessellariumDiagnosticsAdaptiveGrid::columnsFor(int width) const
{
    const int widest = widestItem();
    // With n columns there are n - 1 gaps, so adding one spacing to the width lets a plain
    // division count them. At width 400, widest item 76 and spacing 14, 414 / 90 gives 4 columns:
    // they take 346, while five would need 436. A grid narrower than one item still gets one
    // column.
    const int fitting = std::max(1, (width + spacing_) / (widest + spacing_));
    if (!sharesWidthAmongChildren_)
        return fitting;
    const auto shown =
        std::count_if(items_.begin(), items_.end(), [](const QWidget* item) { return !item->isHidden(); });
    // The lower bound of 1 matters when no item is shown: cellWidth() divides by this number.
    return std::clamp(static_cast<int>(shown), 1, fitting);
}

void TessellariumDiagnosticsAdaptiveGrid::shareWidthAmongChildren()
{
    sharesWidthAmongChildren_ = true;
    arrange();
}

int TessellariumDiagnosticsAdaptiveGrid::cellWidth(int width, int columns) const
{
    // Whole pixels only: 400 wide with 4 columns and gaps of 14 gives 358 / 4 = 89, and the 2
    // pixels left over stay free at the right.
    return std::max(0, (width - (columns - 1) * spacing_) / columns);
}

int TessellariumDiagnosticsAdaptiveGrid::itemHeight(const QWidget* item, int cellWidth) const
{
    // Height is asked for at the width arrange() will really give the item, which its maximum
    // width may hold below the cell's. A wrapped text measured at a wider cell would come out too
    // low.
    const int width = std::min(cellWidth, item->maximumWidth());
    int height =
        std::max({item->sizeHint().height(), item->minimumSizeHint().height(), item->minimumHeight()});
    if (item->hasHeightForWidth())
        height = std::max(height, item->heightForWidth(width));
    return std::min(height, item->maximumHeight());
}

QSize TessellariumDiagnosticsAdaptiveGrid::minimumSizeHint() const
{
    // The height is the one the last arrange() stored as the minimum height, so the hint is right
    // only once the items have been placed at the current width.
    return {widestItem(), minimumHeight()};
}

QSize TessellariumDiagnosticsAdaptiveGrid::sizeHint() const
{
    return minimumSizeHint();
}

// Collects shown items into a row, places the row when it is full, and takes its height from the
// tallest item. Hidden items are skipped without leaving an empty cell, because `index` counts
// shown items only.
void TessellariumDiagnosticsAdaptiveGrid::arrange()
{
    const int columns = columnsFor(width());
    const int cell = cellWidth(width(), columns);
    int y = 0;
    int index = 0;
    std::vector<QWidget*> row;
    const auto placeRow = [&] {
        int rowHeight = 0;
        for (auto* item : row)
            rowHeight = std::max(rowHeight, itemHeight(item, cell));
        int x = 0;
        for (auto* item : row) {
            item->setGeometry(x, y, std::min(cell, item->maximumWidth()),
                              std::clamp(rowHeight, item->minimumHeight(), item->maximumHeight()));
            // Moves on by the full cell even when the item is narrower, so that columns line up
            // from row to row. Dials 76 wide in cells of 89 with gaps of 14 stand at 0, 103, 206
            // and 309.
            x += cell + spacing_;
        }
        y += rowHeight + spacing_;
        row.clear();
    };
    for (auto* item : items_) {
        if (item->isHidden())
            continue;
        row.push_back(item);
        if (++index % columns == 0)
            placeRow();
    }
    // Places the last row when it holds fewer items than there are columns.
    if (!row.empty())
        placeRow();
    // As high as its rows at the width it has: the card's layout gives it that height at the least.
    const int height = std::max(0, y - spacing_);
    // The gap after the last row is not counted: three rows of 96 with gaps of 14 leave y at 330
    // and give 316. An empty grid comes to 0. A changed minimum height makes the parent lay out
    // again, which may resize the grid and lead back here, so it is set only when it differs.
    if (height != minimumHeight())
        setMinimumHeight(height);
}

bool TessellariumDiagnosticsAdaptiveGrid::event(QEvent* event)
{
    // A child's text, size or visibility changed: it is placed again, and the card asks for the
    // grid's new height.
    if (event->type() == QEvent::LayoutRequest) {
        arrange();
        updateGeometry();
    }
    return QWidget::event(event);
}

void TessellariumDiagnosticsAdaptiveGrid::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // At another width it may take other rows, and asks for their height.
    arrange();
}

QPushButton* makeDiagnosticsButton(const QString& title, bool prominent, QWidget* parent)
{
    auto* button = new QPushButton(title, parent);
    button->setAccessibleName(title);
    // Keeps Enter in a dialog from pressing a card's button that merely happens to be the default
    // one.
    button->setDefault(false);
    button->setAutoDefault(false);
    if (prominent)
        button->setObjectName("diagnosticsProminentButton");
    return button;
}

void applyDiagnosticsAction(QPushButton& button, const QString& title, bool enabled)
{
    if (button.text() != title)
        button.setText(title);
    button.setEnabled(enabled);
}

QWidget* makeDiagnosticsBusyIndicator(QWidget* parent)
{
    auto* bar = new QProgressBar(parent);
    // A range from 0 to 0 puts QProgressBar into its busy state, which shows movement without a
    // percentage.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(48, 8);
    return bar;
}

TessellariumDiagnosticsDialGrid::TessellariumDiagnosticsDialGrid(QWidget* parent, int minimumColumnWidth,
                                                                 std::size_t count)
    : grid_(new TessellariumDiagnosticsAdaptiveGrid(minimumColumnWidth, 14, parent))
{
    // The dials are created once and their number stays fixed; set() only refills them.
    for (std::size_t i = 0; i < count; ++i) {
        auto* dial = new TessellariumDiagnosticsStatusDial(grid_);
        dials_.push_back(dial);
        grid_->addItem(dial);
    }
}

void TessellariumDiagnosticsDialGrid::set(const std::vector<TessellariumDiagnosticsDial>& dials,
                                          const TessellariumLanguage& language)
{
    // Stops at the shorter of the two lists: surplus entries are ignored, and dials without an
    // entry keep what they showed before. The English dial goes along with the translated words
    // because setDial() takes its accessible name from it.
    for (std::size_t i = 0; i < dials.size() && i < dials_.size(); ++i)
        dials_[i]->setDial(dials[i], diagnosticsDialText(dials[i].caption, language),
                           diagnosticsDialText(dials[i].value, language));
}

} // namespace tess
