#pragma once

#include "app/diagnostics/TessellariumDiagnosticsFormatting.h"
#include "app/diagnostics/TessellariumRenterdCardPresentation.h"
#include "app/widgets/TessellariumVisualKit.h"
#include "core/TessellariumLanguage.h"

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

class QGridLayout;
class QVBoxLayout;

namespace tess {

class TessellariumFittedLabel;

// The diagnostics window's drawing pieces: the card surface, its header and sections, status dials,
// detail rows, metric tiles and the adaptive grids they sit in.

// A text of the diagnostics window and its cards as `language` words it. The texts are keyed by their
// own English sentence; what the labs and the log compose around a name, a code or a cause is read
// through the copy table's templates; a text the tables do not hold (a figure, a path) is shown as it is.
QString diagnosticsText(const char* english, const TessellariumLanguage& language);
// A dial's word ("Setup", "Idle") as `language` words it: the short form the tables give a dial's circle
// where a language's usual word is longer than the circle holds, else as diagnosticsText.
QString diagnosticsDialText(const std::string& english, const TessellariumLanguage& language);

QColor diagnosticsToneColor(TessellariumDiagnosticsTone tone, bool dark);
// The fixed sRGB tones.
QColor diagnosticsGreen();
QColor diagnosticsBlue();
QColor diagnosticsAmber();

// A rounded surface filled with a colour at an opacity and outlined, drawn behind its children.
class TessellariumDiagnosticsSurface : public QFrame {
public:
    enum class Kind { card, section, panel, tile };
    explicit TessellariumDiagnosticsSurface(Kind kind, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Kind kind_;
};

// A card: the surface, the header (title, hint) and the column its pieces are stacked in.
class TessellariumDiagnosticsCard : public TessellariumDiagnosticsSurface {
public:
    // `title` names the card to assistive tools and tests; `heading` is the title as the chosen language
    // words it (the title itself when empty).
    TessellariumDiagnosticsCard(const QString& title, const QString& hint, int columnSpacing,
                                QWidget* parent = nullptr, const QString& heading = {});
    QVBoxLayout* column() const { return column_; }
    // The header row's trailing place, before the hint (the activity log's "Copy Log").
    void addHeaderWidget(QWidget* widget);
    // A section: a header (title, hint) above a column of its items.
    QVBoxLayout* addSection(const QString& title, const QString& hint, int itemSpacing,
                            const QString& heading = {});

private:
    QVBoxLayout* column_;
    QWidget* header_;
};

// A hint: the round "i" that shows its text on hover and when clicked; accessible name "Info".
QPushButton* makeDiagnosticsHint(const QString& text, QWidget* parent);

// A tinted circle with a short value, a caption below; 76 wide.
class TessellariumDiagnosticsStatusDial final : public QWidget {
public:
    explicit TessellariumDiagnosticsStatusDial(QWidget* parent = nullptr);
    // `caption` and `value` are the dial's as the chosen language words them. The dial keeps its own
    // English caption as its accessible name, which tests and assistive tools find it by.
    void setDial(const TessellariumDiagnosticsDial& dial, const QString& caption, const QString& value);
    const TessellariumDiagnosticsDial& dial() const { return dial_; }
    // The value as the circle shows it: shrunk to stay inside it, ended in "…" only where even its
    // smallest size is too wide.
    TessellariumFittedText shownValue() const;
    // The caption as it is drawn under the circle: shrunk a little to keep within the dial's width.
    TessellariumFittedText shownCaption() const;
    QSize sizeHint() const override { return {76, 96}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    TessellariumDiagnosticsDial dial_;
    QString caption_;
    QString value_;
};

// A label over a selectable value.
class TessellariumDiagnosticsDetailRow final : public QWidget {
public:
    explicit TessellariumDiagnosticsDetailRow(QWidget* parent = nullptr);
    void setDetail(const QString& label, const QString& value, bool isError);
    QString value() const;

private:
    QLabel* label_;
    QLabel* value_;
};

// A title, a large value and a one-line caption on a rounded tile.
class TessellariumDiagnosticsMetricTileView final : public TessellariumDiagnosticsSurface {
public:
    explicit TessellariumDiagnosticsMetricTileView(QWidget* parent = nullptr);
    void setTile(const QString& title, const QString& value, const QString& caption, int minimumWidth);
    QString value() const;
    QString caption() const;

private:
    TessellariumFittedLabel* title_;
    TessellariumFittedLabel* value_;
    TessellariumFittedLabel* caption_;
};

// Children laid out in as many columns of at least `minimumColumnWidth` (and of each child's own
// minimum width) as the width allows, the columns sharing the width evenly; each row as high as its
// highest child. The grid places its children itself and is at least as high as its rows at the width
// it has, so that a row is never lower than what it holds.
class TessellariumDiagnosticsAdaptiveGrid final : public QWidget {
public:
    TessellariumDiagnosticsAdaptiveGrid(int minimumColumnWidth, int spacing, QWidget* parent = nullptr);
    void addItem(QWidget* item);
    // No more columns than there are children: a few cards in a wide window share its width rather than
    // stand in some of its columns beside empty ones, cutting their texts.
    void shareWidthAmongChildren();
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    int widestItem() const;
    int columnsFor(int width) const;
    int cellWidth(int width, int columns) const;
    int itemHeight(const QWidget* item, int cellWidth) const;
    void arrange();
    int minimumColumnWidth_;
    int spacing_;
    bool sharesWidthAmongChildren_ = false;
    std::vector<QWidget*> items_;
};

// A card button: a title, an accessible name equal to it, large or small, plain or prominent.
QPushButton* makeDiagnosticsButton(const QString& title, bool prominent, QWidget* parent);
void applyDiagnosticsAction(QPushButton& button, const QString& title, bool enabled);

QLabel* makeDiagnosticsText(QWidget* parent, double pointSize, QFont::Weight weight = QFont::Normal,
                            bool selectable = false);

// A small indicator that something runs, with no end in sight.
QWidget* makeDiagnosticsBusyIndicator(QWidget* parent);

// A card's dials in an adaptive grid, kept as the widgets it made; the grid belongs to its parent.
class TessellariumDiagnosticsDialGrid {
public:
    TessellariumDiagnosticsDialGrid(QWidget* parent, int minimumColumnWidth, std::size_t count);
    QWidget* widget() const { return grid_; }
    // Each dial's caption and value shown in `language`.
    void set(const std::vector<TessellariumDiagnosticsDial>& dials, const TessellariumLanguage& language);

private:
    TessellariumDiagnosticsAdaptiveGrid* grid_;
    std::vector<TessellariumDiagnosticsStatusDial*> dials_;
};

} // namespace tess
