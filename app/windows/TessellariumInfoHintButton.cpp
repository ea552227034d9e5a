#include "app/windows/TessellariumInfoHintButton.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace tess {

namespace {

QFont letterFont(const QWidget& button)
{
    QFont font(QStringLiteral("serif"));
    font.setStyleHint(QFont::Serif);
    font.setWeight(QFont::Bold);
    // The letter's body is a little over half the ring.
    font.setPixelSize(std::max(6, static_cast<int>(std::min(button.width(), button.height()) * 0.62)));
    return font;
}

} // namespace

TessellariumInfoHintButton::TessellariumInfoHintButton(QWidget* parent)
    : QPushButton(QStringLiteral("i"), parent)
{
    setObjectName("infoHint");
    // The letter is the button's mark, not a text to fit.
    setProperty("tessKeepsItsText", true);
}

QRectF TessellariumInfoHintButton::letterRect() const
{
    const QFontMetricsF metrics(letterFont(*this));
    const QRectF ink = metrics.tightBoundingRect(QStringLiteral("i"));
    const QRectF ring = QRectF(rect()).adjusted(1, 1, -1, -1);
    // The ink's own box centred in the ring, whatever the font puts around it.
    return QRectF(ring.center() - ink.center(), ink.size()).translated(ink.topLeft());
}

void TessellariumInfoHintButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor ink =
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText);
    const QRectF ring = QRectF(rect()).adjusted(1, 1, -1, -1);
    painter.setPen(QPen(hasFocus() ? palette().color(QPalette::Highlight) : ink, hasFocus() ? 1.5 : 1.2));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(ring);
    const QFont font = letterFont(*this);
    const QRectF glyph = QFontMetricsF(font).tightBoundingRect(QStringLiteral("i"));
    painter.setFont(font);
    painter.setPen(ink);
    // The baseline follows from where the ink's own box stands.
    painter.drawText(letterRect().topLeft() - glyph.topLeft(), QStringLiteral("i"));
}

} // namespace tess
