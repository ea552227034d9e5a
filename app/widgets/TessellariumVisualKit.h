#pragma once

#include "app/presentation/TessellariumConsumerScrollIndicator.h"
#include "app/presentation/TessellariumFirstSetupPresentation.h"
#include "app/presentation/TessellariumProtectionEditorModel.h"
#include "app/presentation/TessellariumTrayStatusPresentation.h"
#include "core/TessellariumLanguage.h"
#include "core/runtime/TaskHandle.h"

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QWidget>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QPainter;

namespace tess {

// The window's drawing pieces: glass surfaces, the progress ring, metric chips and hover help, drawn
// with Qt's painting and following the palette's light or dark appearance.

enum class TessellariumGlassVariant { status, expansion, chip, row, button, card };

bool isDarkPalette(const QWidget* widget);
QColor colorOfRole(TessellariumTrayStatusPresentation::ColorRole role, bool dark);
// The window's fixed warning yellow, and its ready green of the light or the dark appearance.
QColor warningYellowColor();
QColor readyGreenColor(bool dark);
// The accent of the guided setup row: yellow while credits are needed, green once setup is ready, and
// otherwise the colour of what the system is doing.
QColor statusAccentColor(TessellariumFirstSetupPresentation::State firstSetup,
                         TessellariumTrayStatusPresentation::ColorRole activityRole, bool dark);
// The primary text colour of the appearance at an opacity.
QColor primaryColor(bool dark, double opacity = 1);
QColor secondaryColor(bool dark, double opacity = 1);

void paintGlassSurface(QPainter& painter, const QRectF& rect, double radius, TessellariumGlassVariant variant,
                       bool dark);

// A padlock, closed or with its shackle open, drawn in `color` at `size` points: no font of a Debian
// desktop has the lock symbols, so the window draws its own.
QIcon padlockIcon(bool open, const QColor& color, int size = 16);

// A ring that fills clockwise from the top with a word and an optional percentage in its centre.
struct TessellariumFittedText;

class TessellariumProgressRingView final : public QWidget {
public:
    explicit TessellariumProgressRingView(QWidget* parent = nullptr);
    // meaning names the ring to accessibility tools; spoken is the sentence they read out for it.
    void setState(double fraction, const QString& word, const QString& percentText, const QString& meaning,
                  const QString& spoken, const QColor& accent);
    double fraction() const { return fraction_; }
    QString word() const { return word_; }
    QString percentText() const { return percentText_; }
    // The word as the centre draws it: shrunk, and past its floor elided, to the room inside the ring,
    // since a translated word or this desktop's name for a place may be longer than the ring is wide.
    TessellariumFittedText fittedWord() const;
    QSize sizeHint() const override { return {90, 90}; }
    // The appearance the window resolved (the view passes it on every refresh).
    void setDarkAppearance(bool dark) { dark_ = dark; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool dark_ = false;
    double fraction_ = 0;
    QString word_;
    QString percentText_;
    QColor accent_;
};

// A small labelled figure on a chip surface: an upper-case caption and a bold value.
class TessellariumMetricChip final : public QPushButton {
public:
    TessellariumMetricChip(const QString& englishLabel, QWidget* parent = nullptr);
    void setTexts(const QString& caption, const QString& value);
    const QString& englishLabel() const { return englishLabel_; }
    QString value() const { return value_; }
    QSize sizeHint() const override { return {160, 40}; }
    void setDarkAppearance(bool dark) { dark_ = dark; }
    // A chip that a press does nothing on is a figure, not a button: Tab passes it by, and a screen
    // reader reads its label and value as text. Said before the chip is first shown.
    void showFigureOnly();
    bool isFigureOnly() const { return figureOnly_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool dark_ = false;
    bool figureOnly_ = false;
    QString englishLabel_;
    QString caption_;
    QString value_;
};

// One readiness dot: a 7.2-point circle in a 10 by 14 frame whose whole rectangle is its hover area.
class TessellariumReadinessDot final : public QWidget {
public:
    explicit TessellariumReadinessDot(QWidget* parent = nullptr);
    void setColor(const QColor& color);
    const QColor& color() const { return color_; }
    QSize sizeHint() const override { return {10, 14}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor color_;
};

// Two direction arrows in a 50 by 18 capsule: each arrow takes the accent while data moves its way, else
// a dimmed secondary colour; the capsule is tinted more while anything is active.
class TessellariumDirectionalTransferActivityView final : public QWidget {
public:
    explicit TessellariumDirectionalTransferActivityView(QWidget* parent = nullptr);
    void setState(bool uploading, bool downloading, bool isActive, const QColor& accent, bool dark);
    bool isUploadLit() const { return uploading_; }
    bool isDownloadLit() const { return downloading_; }
    QSize sizeHint() const override { return {50, 18}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool uploading_ = false;
    bool downloading_ = false;
    bool isActive_ = false;
    bool dark_ = false;
    QColor accent_;
};

// One horizontal bar split into coloured segments by fractions of the whole (the rest stays empty).
class TessellariumSegmentedBar final : public QWidget {
public:
    explicit TessellariumSegmentedBar(QWidget* parent = nullptr);
    void setSegments(std::vector<std::pair<double, QColor>> segments, bool dark);
    QSize sizeHint() const override { return {200, 8}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<std::pair<double, QColor>> segments_;
    bool dark_ = false;
};

// Calls back when the pointer enters (true) or leaves (false) a widget; with `tooltip` also shows the
// text at once as the widget's tool tip.
// The consumer windows' vertical scroll view: the system's scroll bars are hidden (the wheel, the keys
// and a drag still scroll) and a thin capsule at the trailing edge shows where the content is while
// the pointer is over the view and for 1.25 s after the content last moved, on the one time source.
class TessellariumConsumerScrollArea final : public QScrollArea {
public:
    explicit TessellariumConsumerScrollArea(QWidget* parent = nullptr);
    const TessellariumConsumerScrollState& scrollState() const { return state_; }
    TessellariumConsumerScrollIndicator indicator() const;
    // While the content scrolls, a lane at the trailing edge is kept free of it for the thumb: for
    // content whose rows fill the width, which the thumb would otherwise be drawn over.
    void keepLaneForThumb();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void measure();
    QWidget* overlay_ = nullptr;
    TessellariumConsumerScrollState state_;
    bool keepsThumbLane_ = false;
    bool isSettingThumbLane_ = false;
    // Redraws the thumb once the activity after the last movement has run out.
    TaskHandle<void> fade_;
};

// How much taller a scroll area's content is at the viewport's width than the viewport (less than 0:
// room to spare).
int heightShortOfContent(const QScrollArea& scroll);

// Tab goes through the controls under `container` in the order its layouts place them, the content of
// a scroll area where the area stands: rows made after the rest would otherwise come last.
void orderTabStopsAsLaidOut(QWidget& container);

void installHoverHelp(QWidget* widget, std::function<void(bool hovering)> callback);

// A scroll view is a Tab stop only while it has something to scroll (its keys scroll it then), and
// draws a ring at its edge while it holds the keyboard: a stop with nothing to do, or one that shows
// nothing, leaves a keyboard user not knowing where they are.
void takesTabOnlyWhileItScrolls(QAbstractScrollArea* area);

// A control that is disabled while the work it started runs (Restore, Scan now) cannot hold the
// keyboard focus; its parent holds it in its place, so that no other control takes the keys meant for
// it, and once it is enabled again it takes the focus back, unless the person has put the focus
// somewhere else meanwhile.
void returnFocusWhenEnabledAgain(QWidget* control);

// Setting a style sheet polishes the widget and everything under it again and asks for a new layout, even
// when the sheet is the one it has; the windows redraw at every step of a backup, once per file, so a
// redraw sets a sheet only where it differs from the widget's own.
void setStyleSheetWhenChanged(QWidget* widget, const QString& sheet);
// A tool tip set again sends the widget its change event each time: likewise it is set only where it
// differs.
void setToolTipWhenChanged(QWidget* widget, const QString& tip);

// Fitting a one-line text to the room it is given: the font shrinks in half-point steps, down to
// `minimumScale` of its size, and what still does not fit is elided with "…". Widths are measured at
// one and at two device pixels a point, so a text that fits at one scale is not cut at the other.
struct TessellariumFittedText {
    QFont font;
    QString text;
    bool isElided = false;
};
// The width a label or a button asks for with its whole text at its own size, whatever it shows now
// (a text fitted to less room is shown smaller or cut).
int wholeTextWidthHint(const QWidget* widget);
// Fixes a control to `width`, or to its whole text's width where that is more (a language's longer
// word): the control widens rather than cut its word.
void setFixedWidthForWholeText(QWidget* control, int width);
// Lays a help slot out for the sentence it shows: `width` points wide from (x, top), on one line at no
// less than `minimumScale` of its font `base` where the sentence fits it, else wrapped at that size (two
// lines for a sentence of the islands' length); as high as its lines (and at least `minimumHeight`), so that
// no line is cut and none reaches above `top`.
void placeHelpSlot(QLabel* slot, const QFont& base, int x, int top, int width, double minimumScale,
                   int minimumHeight);
TessellariumFittedText fitTextToWidth(const QString& text, const QFont& font, double width, double minimumScale,
                                      Qt::TextElideMode mode = Qt::ElideRight);
// The widest the text is drawn at 1x and at 2x, in points.
double textAdvanceAtAnyScale(const QFont& font, const QString& text);
// The width a one-line label or a push button leaves for its text (margins, padding and icon set aside).
double roomForText(const QWidget* labelOrButton);
// The window keeps every one-line label's and every push button's text fitted to its width from now on
// (also those it builds later), shrinking to no less than `minimumScale` before eliding. A widget may ask
// for its own floor with the property "tessMinimumTextScale", for middle elision with
// "tessElidesInTheMiddle", for the narrower cut of its face before it is elided with "tessNarrowsBeforeCut",
// for a second line where even that cut leaves its words short with "tessBreaksBeforeCut", to be
// left alone with "tessKeepsItsText", or to be drawn at one size with the
// window's other labels of the same "tessFitsWith" name. The whole text stays readable
// to accessibility tools and in the property "tessFullText".
void keepTextsFitted(QWidget* window, double minimumScale);

// A one-line label that asks its layout for its whole text's width but may be given less: it then shows
// the text fitted as above, so a squeezed row elides instead of clipping, and grows back when it can.
class TessellariumFittedLabel : public QLabel {
public:
    explicit TessellariumFittedLabel(QWidget* parent = nullptr);
    // The text as set, before any elision.
    QString wholeText() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int heightAtOwnSize(int shownHeight) const;
};

// A push button that asks its layout for its whole title's width but may be given less: squeezed, it
// shows its title fitted as above, and it takes the room back when the row has it again. (A plain
// button asks for the width of what it shows, so once cut it stays as narrow as its cut title.)
class TessellariumFittedButton : public QPushButton {
public:
    explicit TessellariumFittedButton(QWidget* parent = nullptr);
    explicit TessellariumFittedButton(const QString& text, QWidget* parent = nullptr);
    // The title as set, before any fit.
    QString wholeText() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
};

// Folder choice through the platform's file dialog (the desktop portal's where the desktop offers one).
class TessellariumFileDialogItemChooser final : public TessellariumItemChooser {
public:
    // language: the presentation language the dialog's accept button is worded in.
    explicit TessellariumFileDialogItemChooser(QWidget* parent,
                                               std::function<TessellariumLanguage()> language);
    void chooseItems(bool allowsMultipleSelection, Completion completion) override;
    void chooseExclusionItems(Completion completion) override;

private:
    QWidget* parent_;
    std::function<TessellariumLanguage()> language_;
};

} // namespace tess
