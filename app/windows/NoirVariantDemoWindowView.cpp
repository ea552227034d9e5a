#include "app/windows/NoirVariantDemoWindowView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QVBoxLayout>

namespace tess {

namespace {

QColor noirColor(const NoirColor& c, double opacity = 1)
{
    return QColor::fromRgbF(static_cast<float>(c.red), static_cast<float>(c.green),
                            static_cast<float>(c.blue), static_cast<float>(c.opacity * opacity));
}

QColor noirWhite(double opacity)
{
    return QColor::fromRgbF(1, 1, 1, static_cast<float>(opacity));
}

QFont noirMono(double size, bool black)
{
    QFont font("monospace");
    font.setStyleHint(QFont::Monospace);
    font.setPixelSize(static_cast<int>(size));
    font.setWeight(black ? QFont::Black : QFont::Medium);
    return font;
}

QLabel* noirText(QWidget* parent, const QString& value, double size, bool black, const QColor& ink,
                 int width = 0, bool oneLine = true)
{
    auto* label = new QLabel(value, parent);
    label->setFont(noirMono(size, black));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, ink);
    label->setPalette(palette);
    label->setWordWrap(!oneLine);
    if (width > 0)
        label->setFixedWidth(width);
    return label;
}

QString noirQt(const std::string& value)
{
    return QString::fromStdString(value);
}

// A square-cornered surface: a fill, an outline and bars along its edges.
class NoirSurface : public QWidget {
public:
    struct Bar {
        enum Edge { top, bottom, leading } edge;
        double thickness;
        QColor color;
    };
    NoirSurface(QColor fill, QColor outline, std::vector<Bar> bars, QWidget* parent)
        : QWidget(parent), fill_(fill), outline_(outline), bars_(std::move(bars))
    {
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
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
        if (outline_.alpha() > 0) {
            painter.setPen(QPen(outline_, 1));
            painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
        }
    }

private:
    QColor fill_;
    QColor outline_;
    std::vector<Bar> bars_;
};

// The signal row's meter: a track and a fill of at least 8 points.
class NoirMeter final : public QWidget {
public:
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
        painter.fillRect(QRectF(0, 0, NoirVariantLayout::signalFillWidth(width(), fraction_), height()),
                         fill_);
    }

private:
    double fraction_;
    QColor fill_;
};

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

QWidget* signalRow(const NoirTerminalDemoConfiguration::Row& row, const NoirColor& accent, double fraction,
                   QWidget* parent)
{
    auto* box = new NoirSurface(noirWhite(0.022), noirWhite(0.06),
                                {{NoirSurface::Bar::leading, 2, noirColor(accent, 0.55)}}, parent);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(10, 8, 10, 8);
    column->setSpacing(6);
    auto* line = new QHBoxLayout;
    line->setSpacing(10);
    line->addWidget(noirText(box, noirQt(row.index), 10, true, noirWhite(0.34), 24));
    line->addWidget(noirText(box, noirQt(row.title).toUpper(), 10, true, noirWhite(0.9), 84));
    line->addWidget(noirText(box, noirQt(row.value).toUpper(), 10, true, noirColor(accent), 82));
    line->addWidget(noirText(box, noirQt(row.detail), 10, true, noirWhite(0.46)));
    line->addStretch(1);
    column->addLayout(line);
    column->addWidget(new NoirMeter(fraction, noirColor(accent, 0.58), box));
    box->setAccessibleName(noirQt(row.title));
    box->setProperty("noirFillFraction", fraction);
    return box;
}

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

} // namespace

NoirVariantDemoWindowView::NoirVariantDemoWindowView(const NoirTerminalDemoConfiguration& configuration,
                                                     NoirVariantDemoStyle style, QWidget* parent)
    : QWidget(parent), configuration_(configuration), style_(style)
{
    QPalette palette = this->palette();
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
    QFont titleFont = title->font();
    titleFont.setLetterSpacing(QFont::AbsoluteSpacing, -0.8);
    title->setFont(titleFont);
    title->setAccessibleName("Title");
    titles->addWidget(title);
    titles->addWidget(noirText(this, noirQt(configuration.subtitle), 10, false, noirWhite(0.46)));
    header->addLayout(titles, 1);
    header->addWidget(noirText(this, noirQt(configuration.status), 10, true, noirColor(configuration.accent)),
                      0, Qt::AlignTop);
    column->addLayout(header);

    // The signal layout: the metric tiles, the command-state rail and the pipeline block.
    auto* metrics = new QHBoxLayout;
    metrics->setSpacing(8);
    for (const auto& stat : configuration.stats)
        metrics->addWidget(metricTile(stat, configuration.accent, this), 1);
    column->addLayout(metrics);
    column->addWidget(commandStateRail(this));
    auto* pipeline =
        new NoirSurface(noirColor(configuration.panelFill), noirWhite(configuration.panelStrokeOpacity),
                        {{NoirSurface::Bar::top, 2, noirColor(configuration.accent, 0.28)}}, this);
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
    for (std::size_t i = 0; i < configuration.rows.size(); ++i)
        rows->addWidget(signalRow(configuration.rows[i], configuration.accent,
                                  NoirVariantLayout::signalFillFraction(i), pipeline));
    block->addLayout(rows);
    column->addWidget(pipeline);
    column->addStretch(1);
}

void NoirVariantDemoWindowView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    QLinearGradient gradient(rect().topRight(), rect().bottomLeft());
    gradient.setColorAt(0, noirColor(configuration_.topTint));
    gradient.setColorAt(0.5, Qt::black);
    gradient.setColorAt(1, noirColor(configuration_.bottomTint));
    painter.fillRect(rect(), gradient);
}

} // namespace tess
