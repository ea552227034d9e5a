#include "app/windows/TessellariumDiagnosticsKit.h"

#include "app/widgets/TessellariumVisualKit.h"
#include "app/windows/TessellariumInfoHintButton.h"

#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QResizeEvent>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tess {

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
    return secondaryColor(dark);
}

TessellariumDiagnosticsSurface::TessellariumDiagnosticsSurface(Kind kind, QWidget* parent)
    : QFrame(parent), kind_(kind)
{
    setFrameShape(QFrame::NoFrame);
}

void TessellariumDiagnosticsSurface::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool dark = isDarkPalette(this);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    double radius = 14;
    QColor fill = palette().color(QPalette::Base);
    QColor stroke = Qt::transparent;
    switch (kind_) {
    case Kind::card:
        radius = 22;
        fill = palette().color(QPalette::Window);
        fill.setAlphaF(0.93f);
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
    QObject::connect(hint, &QPushButton::clicked, hint, [hint] {
        QToolTip::showText(hint->mapToGlobal(QPoint(0, hint->height())), hint->toolTip(), hint);
    });
    return hint;
}

namespace {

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
                                                         int columnSpacing, QWidget* parent)
    : TessellariumDiagnosticsSurface(Kind::card, parent)
{
    setAccessibleName(title);
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(20, 20, 20, 20);
    column_->setSpacing(columnSpacing);
    header_ = new QWidget(this);
    auto* row = new QHBoxLayout(header_);
    row->setContentsMargins(0, 0, 0, 0);
    auto* heading = makeDiagnosticsText(header_, 15, QFont::DemiBold);
    heading->setWordWrap(false);
    heading->setText(title);
    row->addWidget(heading);
    row->addStretch(1);
    row->addWidget(makeDiagnosticsHint(hint, header_));
    column_->addWidget(header_);
}

void TessellariumDiagnosticsCard::addHeaderWidget(QWidget* widget)
{
    auto* row = static_cast<QHBoxLayout*>(header_->layout());
    row->insertWidget(row->count() - 1, widget);
}

QVBoxLayout* TessellariumDiagnosticsCard::addSection(const QString& title, const QString& hint,
                                                     int itemSpacing)
{
    auto* section = new TessellariumDiagnosticsSurface(Kind::section, this);
    section->setAccessibleName(title);
    auto* outer = new QVBoxLayout(section);
    outer->setContentsMargins(16, 16, 16, 16);
    outer->setSpacing(14);
    auto* header = new QHBoxLayout;
    auto* heading = makeDiagnosticsText(section, 13, QFont::DemiBold);
    heading->setWordWrap(false);
    heading->setText(title);
    header->addWidget(heading);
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

void TessellariumDiagnosticsStatusDial::setDial(const TessellariumDiagnosticsDial& dial)
{
    if (dial == dial_)
        return;
    dial_ = dial;
    setAccessibleName(QString::fromStdString(dial.caption));
    setAccessibleDescription(QString::fromStdString(dial.value));
    update();
}

void TessellariumDiagnosticsStatusDial::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool dark = isDarkPalette(this);
    QColor tint = diagnosticsToneColor(dial_.tone, dark);
    tint.setAlphaF(tint.alphaF() * 0.14f);
    const QRectF circle((width() - 66) / 2.0, 0, 66, 66);
    painter.setPen(Qt::NoPen);
    painter.setBrush(tint);
    painter.drawEllipse(circle);
    QFont value = font();
    value.setPixelSize(18);
    value.setWeight(QFont::DemiBold);
    const QString valueText = QString::fromStdString(dial_.value);
    // A long value (a status word) shrinks to stay inside the circle.
    const auto fitted = fitTextToWidth(valueText, value, 64, 0.45);
    painter.setFont(fitted.font);
    painter.setPen(primaryColor(dark));
    painter.drawText(circle, Qt::AlignCenter, fitted.text);
    QFont caption = font();
    caption.setPixelSize(11);
    caption.setWeight(QFont::DemiBold);
    painter.setFont(caption);
    painter.setPen(secondaryColor(dark));
    painter.drawText(QRectF(0, 74, width(), 22), Qt::AlignHCenter | Qt::AlignTop,
                     QString::fromStdString(dial_.caption));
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
    setMinimumWidth(minimumWidth);
    setAccessibleName(title);
    setAccessibleDescription(value);
    value_->setAccessibleName(title);
}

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
    grid_ = new QGridLayout(this);
    grid_->setContentsMargins(0, 0, 0, 0);
    grid_->setHorizontalSpacing(spacing);
    grid_->setVerticalSpacing(spacing);
    grid_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

void TessellariumDiagnosticsAdaptiveGrid::addItem(QWidget* item)
{
    item->setParent(this);
    items_.push_back(item);
    arrange(std::max(columns_, 1));
}

int TessellariumDiagnosticsAdaptiveGrid::columnsFor(int width) const
{
    int widest = minimumColumnWidth_;
    for (auto* item : items_)
        widest = std::max(widest, item->minimumWidth());
    return std::max(1, (width + spacing_) / (widest + spacing_));
}

void TessellariumDiagnosticsAdaptiveGrid::arrange(int columns)
{
    columns_ = columns;
    for (auto* item : items_)
        grid_->removeWidget(item);
    for (std::size_t i = 0; i < items_.size(); ++i)
        grid_->addWidget(items_[i], static_cast<int>(i) / columns, static_cast<int>(i) % columns);
}

void TessellariumDiagnosticsAdaptiveGrid::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    const int columns = columnsFor(event->size().width());
    if (columns != columns_)
        arrange(columns);
}

QPushButton* makeDiagnosticsButton(const QString& title, bool prominent, QWidget* parent)
{
    auto* button = new QPushButton(title, parent);
    button->setAccessibleName(title);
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
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(48, 8);
    return bar;
}

TessellariumDiagnosticsDialGrid::TessellariumDiagnosticsDialGrid(QWidget* parent, int minimumColumnWidth,
                                                                 std::size_t count)
    : grid_(new TessellariumDiagnosticsAdaptiveGrid(minimumColumnWidth, 14, parent))
{
    for (std::size_t i = 0; i < count; ++i) {
        auto* dial = new TessellariumDiagnosticsStatusDial(grid_);
        dials_.push_back(dial);
        grid_->addItem(dial);
    }
}

void TessellariumDiagnosticsDialGrid::set(const std::vector<TessellariumDiagnosticsDial>& dials)
{
    for (std::size_t i = 0; i < dials.size() && i < dials_.size(); ++i)
        dials_[i]->setDial(dials[i]);
}

} // namespace tess
