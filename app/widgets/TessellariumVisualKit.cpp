#include "app/widgets/TessellariumVisualKit.h"

#include "core/TessellariumLocalizedFormats.h"
#include "core/runtime/Sleep.h"
#include "platform/TimeSource.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QDir>
#include <QEnterEvent>
#include <QEvent>
#include <QFileDialog>
#include <QFocusEvent>
#include <QFontMetricsF>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QToolTip>

#include <algorithm>
#include <cmath>
#include <optional>
#include <tuple>
#include <vector>

namespace tess {

bool isDarkPalette(const QWidget* widget)
{
    const QColor window = widget ? widget->palette().color(QPalette::Window) : QColor(Qt::white);
    return window.lightnessF() < 0.5;
}

QColor colorOfRole(TessellariumTrayStatusPresentation::ColorRole role, bool dark)
{
    const auto rgb = trayColor(role, dark);
    return QColor::fromRgbF(static_cast<float>(rgb.red / 255), static_cast<float>(rgb.green / 255),
                            static_cast<float>(rgb.blue / 255));
}

QColor warningYellowColor()
{
    return QColor::fromRgbF(0.961f, 0.678f, 0.220f);
}

QColor readyGreenColor(bool dark)
{
    return dark ? QColor::fromRgbF(0.290f, 0.851f, 0.420f) : QColor::fromRgbF(0.055f, 0.357f, 0.149f);
}

QColor statusAccentColor(TessellariumFirstSetupPresentation::State firstSetup,
                         TessellariumTrayStatusPresentation::ColorRole activityRole, bool dark)
{
    switch (firstSetup) {
    case TessellariumFirstSetupPresentation::State::needsFunds:
        return warningYellowColor();
    case TessellariumFirstSetupPresentation::State::ready:
        return readyGreenColor(dark);
    default:
        return colorOfRole(activityRole, dark);
    }
}

QColor primaryColor(bool dark, double opacity)
{
    QColor color = dark ? QColor(236, 236, 240) : QColor(24, 24, 28);
    color.setAlphaF(static_cast<float>(opacity));
    return color;
}

QColor secondaryColor(bool dark, double opacity)
{
    QColor color = dark ? QColor(174, 174, 182) : QColor(96, 96, 104);
    color.setAlphaF(static_cast<float>(opacity));
    return color;
}

QIcon padlockIcon(bool open, const QColor& color, int size)
{
    QIcon icon;
    // Drawn at one and two device pixels a point, so that it stays sharp on either screen.
    for (const int scale : {1, 2}) {
        QPixmap pixmap(size * scale, size * scale);
        pixmap.setDevicePixelRatio(scale);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        const double unit = size / 16.0;
        // The body, filled.
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawRoundedRect(QRectF(3 * unit, 7.5 * unit, 10 * unit, 7.5 * unit), 1.5 * unit, 1.5 * unit);
        // The shackle: an arch whose legs reach into the body, or, open, lifted clear of it on the left.
        QPen pen(color, 1.8 * unit);
        pen.setCapStyle(Qt::FlatCap);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        const double lift = open ? 2.5 * unit : 0;
        QPainterPath shackle;
        shackle.moveTo(5 * unit, (open ? 5.5 : 8) * unit - lift);
        shackle.lineTo(5 * unit, 5 * unit - lift);
        shackle.arcTo(QRectF(5 * unit, 2 * unit - lift, 6 * unit, 6 * unit), 180, -180);
        shackle.lineTo(11 * unit, 8 * unit);
        painter.drawPath(shackle);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

void paintGlassSurface(QPainter& painter, const QRectF& rect, double radius, TessellariumGlassVariant variant,
                       bool dark)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    double fill = 0;
    double stroke = 0.085;
    switch (variant) {
    case TessellariumGlassVariant::status:
    case TessellariumGlassVariant::expansion:
        fill = dark ? 0.90 : 0.94;
        break;
    case TessellariumGlassVariant::card:
        fill = 0;
        break;
    default:
        fill = 0;
        stroke = 0.07;
    }
    if (fill > 0) {
        // A soft vertical sheen over the island's body.
        QLinearGradient gradient(rect.topLeft(), rect.bottomLeft());
        const QColor top = dark ? QColor(44, 46, 52) : QColor(252, 252, 254);
        const QColor bottom = dark ? QColor(26, 28, 32) : QColor(240, 241, 245);
        QColor t = top, b = bottom;
        t.setAlphaF(static_cast<float>(fill));
        b.setAlphaF(static_cast<float>(fill));
        gradient.setColorAt(0, t);
        gradient.setColorAt(1, b);
        painter.fillPath(path, gradient);
    } else {
        painter.fillPath(path,
                         primaryColor(dark, 0.02 * (variant == TessellariumGlassVariant::card ? 0.62 : 1)));
    }
    painter.setPen(QPen(primaryColor(dark, stroke), variant == TessellariumGlassVariant::status ||
                                                            variant == TessellariumGlassVariant::expansion
                                                        ? 1.0
                                                        : 0.7));
    painter.drawPath(path);
    painter.restore();
}

TessellariumProgressRingView::TessellariumProgressRingView(QWidget* parent) : QWidget(parent)
{
    setFixedSize(90, 90);
    setFocusPolicy(Qt::NoFocus);
}

void TessellariumProgressRingView::setState(double fraction, const QString& word, const QString& percentText,
                                            const QString& meaning, const QString& spoken, const QColor& accent)
{
    fraction_ = std::isnan(fraction) ? 0 : std::clamp(fraction, 0.0, 1.0);
    word_ = word;
    percentText_ = percentText;
    accent_ = accent;
    setAccessibleName(meaning);
    setAccessibleDescription(spoken);
    update();
}

namespace {

// The ring's centre: inside its 8-point stroke, 7 points in from the widget's edge.
QRectF progressRingCentre(const QRectF& bounds)
{
    return bounds.adjusted(7, 7, -7, -7).adjusted(6, 6, -6, -6);
}

} // namespace

TessellariumFittedText TessellariumProgressRingView::fittedWord() const
{
    QFont font = this->font();
    font.setBold(true);
    font.setPointSizeF(percentText_.isEmpty() ? 12 : 10);
    // The word stands above the centre when a percentage sits under it, where the ring's inner edge is
    // a little narrower than its diameter: a few points are kept clear on each side.
    return fitTextToWidth(word_, font, progressRingCentre(QRectF(rect())).width() - 4, 0.7);
}

void TessellariumProgressRingView::paintEvent(QPaintEvent*)
{
    const bool dark = dark_;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF ring = QRectF(rect()).adjusted(7, 7, -7, -7);
    painter.setPen(QPen(primaryColor(dark, 0.10), 8, Qt::SolidLine, Qt::RoundCap));
    painter.drawEllipse(ring);
    if (fraction_ > 0) {
        painter.setPen(QPen(accent_, 8, Qt::SolidLine, Qt::RoundCap));
        painter.drawArc(ring, 90 * 16, -static_cast<int>(std::lround(fraction_ * 360 * 16)));
    }
    painter.setPen(primaryColor(dark));
    const auto word = fittedWord();
    QFont font = word.font;
    painter.setFont(font);
    const QRectF centre = progressRingCentre(QRectF(rect()));
    if (percentText_.isEmpty()) {
        painter.drawText(centre, Qt::AlignCenter, word.text);
    } else {
        painter.drawText(centre.adjusted(0, 0, 0, -centre.height() / 2 + 2),
                         Qt::AlignHCenter | Qt::AlignBottom, word.text);
        font.setBold(false);
        font.setPointSizeF(9);
        painter.setFont(font);
        painter.setPen(secondaryColor(dark, 0.92));
        painter.drawText(centre.adjusted(0, centre.height() / 2 + 1, 0, 0), Qt::AlignHCenter | Qt::AlignTop,
                         percentText_);
    }
}

TessellariumMetricChip::TessellariumMetricChip(const QString& englishLabel, QWidget* parent)
    : QPushButton(parent), englishLabel_(englishLabel)
{
    setMinimumHeight(32);
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

namespace {

// What a screen reader is told of a chip that only shows a figure: text, with its label as the name
// and its value as the description.
class FigureChipAccessible final : public QAccessibleWidget {
public:
    explicit FigureChipAccessible(QWidget* chip) : QAccessibleWidget(chip, QAccessible::StaticText) {}
};

QAccessibleInterface* figureChipAccessible(const QString&, QObject* object)
{
    auto* chip = dynamic_cast<TessellariumMetricChip*>(object);
    return chip && chip->isFigureOnly() ? new FigureChipAccessible(chip) : nullptr;
}

} // namespace

void TessellariumMetricChip::showFigureOnly()
{
    static const bool installed = [] {
        QAccessible::installFactory(figureChipAccessible);
        return true;
    }();
    (void)installed;
    figureOnly_ = true;
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::ArrowCursor);
}

void TessellariumMetricChip::setTexts(const QString& caption, const QString& value)
{
    caption_ = caption;
    value_ = value;
    setAccessibleName(caption);
    setAccessibleDescription(value);
    setText(caption + " " + value);
    update();
}

void TessellariumMetricChip::paintEvent(QPaintEvent*)
{
    const bool dark = dark_;
    QPainter painter(this);
    paintGlassSurface(painter, QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8,
                      TessellariumGlassVariant::chip, dark);
    if (hasFocus()) {
        painter.setPen(QPen(palette().color(QPalette::Highlight), 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8, 8);
    }
    QFont caption = font();
    caption.setPointSizeF(6.5);
    caption.setWeight(QFont::Black);
    painter.setFont(caption);
    painter.setPen(secondaryColor(dark, 0.6));
    const QRect inner = rect().adjusted(8, 3, -8, -3);
    painter.drawText(inner, Qt::AlignLeft | Qt::AlignTop, caption_.toUpper());
    QFont value = font();
    value.setPointSizeF(10);
    value.setBold(true);
    painter.setFont(value);
    painter.setPen(primaryColor(dark));
    painter.drawText(inner, Qt::AlignRight | Qt::AlignBottom,
                     painter.fontMetrics().elidedText(value_, Qt::ElideRight, inner.width()));
}

namespace {
// Whether a person is steering by keyboard: their last press was a key, not the pointer. Qt's own mark
// of a keyboard focus change stays on a window once Tab was used, so it cannot tell a click after it.
class KeyboardUse final : public QObject {
public:
    static KeyboardUse& shared()
    {
        static QPointer<KeyboardUse> use;
        if (!use)
            use = new KeyboardUse(qApp);
        return *use;
    }

    bool isCurrent() const { return current_; }

    // Drawn again whenever the person changes between keys and pointer.
    void redraws(QWidget* widget) { redrawn_.emplace_back(widget); }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        bool keyboard = false;
        switch (event->type()) {
        case QEvent::KeyPress:
            keyboard = true;
            break;
        case QEvent::MouseButtonPress:
        case QEvent::TouchBegin:
            break;
        default:
            return false;
        }
        if (keyboard != current_) {
            current_ = keyboard;
            std::erase_if(redrawn_, [](const QPointer<QWidget>& widget) { return widget.isNull(); });
            for (const auto& widget : redrawn_)
                widget->update();
        }
        return false;
    }

private:
    explicit KeyboardUse(QObject* application) : QObject(application)
    {
        if (application)
            application->installEventFilter(this);
    }

    bool current_ = false;
    std::vector<QPointer<QWidget>> redrawn_;
};

class HoverFilter final : public QObject {
public:
    HoverFilter(QObject* parent, std::function<void(bool)> callback)
        : QObject(parent), callback_(std::move(callback))
    {
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Enter)
            callback_(true);
        else if (event->type() == QEvent::FocusIn && cameFromTheKeyboard(*static_cast<QFocusEvent*>(event)))
            callback_(true);
        else if (event->type() == QEvent::Leave || event->type() == QEvent::FocusOut)
            callback_(false);
        return false;
    }

private:
    // A person moving through the controls with the keyboard reads each one's help as the pointer user
    // does. Focus that a window hands its first control when it opens (or gets back) was not asked
    // for: its help would greet every opening of the window. Nor was the focus Qt passes on when the
    // clicked control goes away (Finish closing the setup): it comes as a Tab, but the person's last
    // press was the pointer's.
    static bool cameFromTheKeyboard(const QFocusEvent& event)
    {
        const Qt::FocusReason reason = event.reason();
        return (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
                reason == Qt::ShortcutFocusReason) &&
               KeyboardUse::shared().isCurrent();
    }

private:
    std::function<void(bool)> callback_;
};
} // namespace

void installHoverHelp(QWidget* widget, std::function<void(bool hovering)> callback)
{
    // Watching the presses from now on, so that the first Tab already counts as the keyboard's.
    (void)KeyboardUse::shared();
    widget->setAttribute(Qt::WA_Hover);
    widget->installEventFilter(new HoverFilter(widget, std::move(callback)));
}

namespace {
// Opens the dialog window-modally; a confirmed choice reaches the completion as standardized paths, a
// cancelled one reaches nothing.
void openChooserDialog(QFileDialog* dialog, TessellariumItemChooser::Completion completion)
{
    // It opens on the person's home folder, not on whatever folder the program was started from.
    dialog->setDirectory(QDir::homePath());
    QObject::connect(dialog, &QFileDialog::filesSelected, dialog, [completion](const QStringList& files) {
        std::vector<std::filesystem::path> urls;
        for (const auto& file : files)
            urls.push_back(std::filesystem::path(file.toStdString()).lexically_normal());
        completion(urls);
    });
    dialog->open();
}
} // namespace

TessellariumFileDialogItemChooser::TessellariumFileDialogItemChooser(
    QWidget* parent, std::function<TessellariumLanguage()> language)
    : parent_(parent), language_(std::move(language))
{
}

void TessellariumFileDialogItemChooser::chooseItems(bool allowsMultipleSelection, Completion completion)
{
    auto* dialog = new QFileDialog(parent_);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    dialog->setLabelText(QFileDialog::Accept,
                         QString::fromStdString(chooseItemsActionLabel(false, language_())));
    // Qt's directory mode picks one folder at a time; several folders are chosen by choosing again.
    (void)allowsMultipleSelection;
    openChooserDialog(dialog, std::move(completion));
}

void TessellariumFileDialogItemChooser::chooseExclusionItems(Completion completion)
{
    auto* dialog = new QFileDialog(parent_);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setLabelText(QFileDialog::Accept,
                         QString::fromStdString(chooseItemsActionLabel(true, language_())));
    openChooserDialog(dialog, std::move(completion));
}

TessellariumReadinessDot::TessellariumReadinessDot(QWidget* parent) : QWidget(parent)
{
    setFixedSize(10, 14);
}

void TessellariumReadinessDot::setColor(const QColor& color)
{
    if (color == color_)
        return;
    color_ = color;
    update();
}

void TessellariumReadinessDot::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color_);
    constexpr double diameter = 7.2;
    painter.drawEllipse(QRectF((width() - diameter) / 2, (height() - diameter) / 2, diameter, diameter));
}

TessellariumDirectionalTransferActivityView::TessellariumDirectionalTransferActivityView(QWidget* parent)
    : QWidget(parent)
{
    setFixedSize(50, 18);
}

void TessellariumDirectionalTransferActivityView::setState(bool uploading, bool downloading, bool isActive,
                                                           const QColor& accent, bool dark)
{
    if (uploading == uploading_ && downloading == downloading_ && isActive == isActive_ &&
        accent == accent_ && dark == dark_)
        return;
    uploading_ = uploading;
    downloading_ = downloading;
    isActive_ = isActive;
    accent_ = accent;
    dark_ = dark;
    update();
}

void TessellariumDirectionalTransferActivityView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF capsule = QRectF(rect()).adjusted(0.4, 0.4, -0.4, -0.4);
    QColor fill = accent_;
    fill.setAlphaF(isActive_ ? 0.14f : 0.07f);
    QColor stroke = accent_;
    stroke.setAlphaF(isActive_ ? 0.32f : 0.12f);
    painter.setPen(QPen(stroke, 0.8));
    painter.setBrush(fill);
    painter.drawRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
    // Each arrow sits in an 11 by 14 frame; the pair is centred with 5.5 points between them.
    const double frameWidth = 11;
    const double spacing = 5.5;
    const double left = (width() - (2 * frameWidth + spacing)) / 2;
    const double top = (height() - 14) / 2.0;
    const auto arrow = [&](double x, bool pointsUp, bool lit) {
        const QColor color = lit ? accent_ : secondaryColor(dark_, 0.72 * 0.35);
        painter.setPen(QPen(color, 1.9, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        const double cx = x + frameWidth / 2;
        const double tip = pointsUp ? top + 2.5 : top + 11.5;
        const double tail = pointsUp ? top + 11.5 : top + 2.5;
        const double head = pointsUp ? 3.2 : -3.2;
        painter.drawLine(QPointF(cx, tail), QPointF(cx, tip));
        painter.drawLine(QPointF(cx, tip), QPointF(cx - 3.2, tip + head));
        painter.drawLine(QPointF(cx, tip), QPointF(cx + 3.2, tip + head));
    };
    arrow(left, true, uploading_);
    arrow(left + frameWidth + spacing, false, downloading_);
}

TessellariumSegmentedBar::TessellariumSegmentedBar(QWidget* parent) : QWidget(parent)
{
    setFixedHeight(8);
    setMinimumWidth(60);
}

void TessellariumSegmentedBar::setSegments(std::vector<std::pair<double, QColor>> segments, bool dark)
{
    segments_ = std::move(segments);
    dark_ = dark;
    update();
}

void TessellariumSegmentedBar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bar = QRectF(rect());
    QPainterPath clip;
    clip.addRoundedRect(bar, bar.height() / 2, bar.height() / 2);
    painter.setClipPath(clip);
    painter.fillRect(bar, secondaryColor(dark_, 0.16));
    double x = bar.left();
    for (const auto& [fraction, color] : segments_) {
        // A share that is not a number draws nothing; the shares never run past the bar's end.
        const double width = std::isnan(fraction) ? 0 : std::clamp(fraction, 0.0, 1.0) * bar.width();
        if (width <= 0)
            continue;
        painter.fillRect(QRectF(x, bar.top(), std::min(width, bar.right() - x), bar.height()), color);
        x += width;
        if (x >= bar.right())
            break;
    }
}

namespace {

// The thumb, drawn over the scroll view and transparent to the pointer.
class ConsumerScrollOverlay final : public QWidget {
public:
    ConsumerScrollOverlay(TessellariumConsumerScrollArea& area) : QWidget(&area), area_(area)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const auto thumb = area_.indicator();
        if (!thumb.isShown || thumb.opacity <= 0 || thumb.thumbLength <= 0)
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(primaryColor(isDarkPalette(this), thumb.opacity));
        const QRectF capsule(thumb.centerX - thumb.thumbWidth / 2, thumb.centerY - thumb.thumbLength / 2,
                             thumb.thumbWidth, thumb.thumbLength);
        painter.drawRoundedRect(capsule, thumb.thumbWidth / 2, thumb.thumbWidth / 2);
    }

private:
    TessellariumConsumerScrollArea& area_;
};

} // namespace

TessellariumConsumerScrollArea::TessellariumConsumerScrollArea(QWidget* parent) : QScrollArea(parent)
{
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    overlay_ = new ConsumerScrollOverlay(*this);
    takesTabOnlyWhileItScrolls(this);
    viewport()->installEventFilter(this);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { measure(); });
    connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { measure(); });
}

namespace {

void collectTabStops(const QLayout& layout, std::vector<QWidget*>& stops)
{
    for (int index = 0; index < layout.count(); ++index) {
        auto* item = layout.itemAt(index);
        if (auto* widget = item->widget()) {
            if (widget->focusPolicy() & Qt::TabFocus)
                stops.push_back(widget);
            if (auto* scroll = qobject_cast<QScrollArea*>(widget); scroll && scroll->widget())
                widget = scroll->widget();
            if (widget->layout())
                collectTabStops(*widget->layout(), stops);
        } else if (auto* inner = item->layout()) {
            collectTabStops(*inner, stops);
        }
    }
}

} // namespace

void orderTabStopsAsLaidOut(QWidget& container)
{
    if (!container.layout())
        return;
    std::vector<QWidget*> stops;
    collectTabStops(*container.layout(), stops);
    for (std::size_t index = 1; index < stops.size(); ++index)
        QWidget::setTabOrder(stops[index - 1], stops[index]);
}

namespace {

class FocusReturner final : public QObject {
public:
    explicit FocusReturner(QWidget* control) : QObject(control), control_(control) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::FocusOut:
            // Qt moves the focus on before it tells the control that it is disabled.
            leftWhileDisabled_ = !control_->isEnabled();
            break;
        case QEvent::FocusIn:
            leftWhileDisabled_ = false;
            break;
        case QEvent::EnabledChange:
            if (!leftWhileDisabled_)
                break;
            if (!control_->isEnabled()) {
                movedTo_ = control_->window()->focusWidget();
                // Qt hands the focus to the next control (Scan now's to Pause): a key pressed again
                // for the work just started would act there. The control's own row holds the focus
                // in its place instead, drawing no ring and acting on no key, until it comes back.
                QWidget* place = control_->parentWidget();
                if (movedTo_ && movedTo_ != place && place && place->isEnabled() && place->isVisible()) {
                    place->setFocus(Qt::OtherFocusReason);
                    movedTo_ = place;
                }
            } else {
                leftWhileDisabled_ = false;
                QWidget* now = control_->window()->focusWidget();
                if (now == movedTo_.data() && control_->isVisible())
                    control_->setFocus(Qt::OtherFocusReason);
            }
            break;
        default:
            break;
        }
        return false;
    }

private:
    QWidget* control_;
    QPointer<QWidget> movedTo_;
    bool leftWhileDisabled_ = false;
};

} // namespace

void setStyleSheetWhenChanged(QWidget* widget, const QString& sheet)
{
    if (widget->styleSheet() != sheet)
        widget->setStyleSheet(sheet);
}

void setToolTipWhenChanged(QWidget* widget, const QString& tip)
{
    if (widget->toolTip() != tip)
        widget->setToolTip(tip);
}

void returnFocusWhenEnabledAgain(QWidget* control)
{
    control->installEventFilter(new FocusReturner(control));
}

namespace {

// The ring round a scroll view that holds the keyboard, transparent to the pointer. It lies in a band
// just outside the view, in the room its parent keeps round it: drawn over the view, it crossed content
// that reaches the view's edges (a card's title and glyph, its buttons). Where the parent keeps no room
// on a side, that side is drawn at the view's own edge, so that the ring still shows.
class ScrollFocusRing final : public QWidget {
public:
    explicit ScrollFocusRing(QAbstractScrollArea* area) : QWidget(area), area_(area), areaObject_(area)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        setObjectName("scrollFocusRing");
        area->installEventFilter(this);
        KeyboardUse::shared().redraws(this);
        // Forgotten as it goes: the ring lives on in the parent until it is deleted in turn.
        connect(area, &QObject::destroyed, this, [this] {
            area_ = nullptr;
            deleteLater();
        });
        const auto follow = [this] { follows(); };
        connect(area->verticalScrollBar(), &QScrollBar::rangeChanged, this, follow);
        connect(area->horizontalScrollBar(), &QScrollBar::rangeChanged, this, follow);
        settles();
        follows();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (!area_)
            return false;
        switch (event->type()) {
        case QEvent::ParentChange:
            if (watched == areaObject_)
                settles();
            break;
        case QEvent::Move:
        case QEvent::Resize:
            place();
            break;
        case QEvent::Show:
        case QEvent::Hide:
            if (watched == areaObject_)
                setVisible(event->type() == QEvent::Show);
            break;
        case QEvent::FocusIn:
        case QEvent::FocusOut:
            if (watched == areaObject_) {
                raise();
                update();
            }
            break;
        default:
            break;
        }
        return false;
    }

    void paintEvent(QPaintEvent*) override
    {
        // Drawn while the person steers by keys: a view that took the focus from a click, or from a
        // clicked button that went away, would otherwise frame the whole window for nobody.
        if (!area_ || !area_->hasFocus() || !KeyboardUse::shared().isCurrent())
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(palette().color(QPalette::Highlight), kPen));
        painter.setBrush(Qt::NoBrush);
        // A corner rounder than the band is deep would cut across the view's corner.
        const double inset = kPen / 2;
        painter.drawRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), kCorner, kCorner);
    }

private:
    // Beside the view in its parent, above it; inside the view while it has no parent yet.
    void settles()
    {
        QWidget* holder = area_->parentWidget() ? area_->parentWidget() : area_;
        if (parentWidget() != holder) {
            if (parentWidget() && parentWidget() != area_)
                parentWidget()->removeEventFilter(this);
            setParent(holder);
            if (holder != area_)
                holder->installEventFilter(this);
        }
        place();
        setVisible(area_->isVisibleTo(holder) || holder == area_);
        raise();
    }

    void place()
    {
        QWidget* holder = parentWidget();
        if (!holder)
            return;
        if (holder == area_) {
            setGeometry(area_->rect());
            return;
        }
        setGeometry(area_->geometry().adjusted(-kRoom, -kRoom, kRoom, kRoom).intersected(holder->rect()));
    }

    void follows()
    {
        const bool scrolls =
            area_->verticalScrollBar()->maximum() > 0 || area_->horizontalScrollBar()->maximum() > 0;
        area_->setFocusPolicy(scrolls ? Qt::StrongFocus : Qt::NoFocus);
    }

    static constexpr double kPen = 1.5;
    static constexpr int kRoom = 3;
    static constexpr double kCorner = 4;
    // Compared, not followed, while the view is being destroyed: its events then reach a widget that is
    // no longer a scroll view.
    QAbstractScrollArea* area_;
    const QObject* areaObject_;
};

} // namespace

void takesTabOnlyWhileItScrolls(QAbstractScrollArea* area)
{
    new ScrollFocusRing(area);
}

int heightShortOfContent(const QScrollArea& scroll)
{
    const auto* body = scroll.widget();
    if (!body)
        return -scroll.viewport()->height();
    const int width = scroll.viewport()->width();
    const int needed = body->hasHeightForWidth() ? body->heightForWidth(width) : body->sizeHint().height();
    return needed - scroll.viewport()->height();
}

void TessellariumConsumerScrollArea::keepLaneForThumb()
{
    keepsThumbLane_ = true;
    measure();
}

TessellariumConsumerScrollIndicator TessellariumConsumerScrollArea::indicator() const
{
    return state_.indicator(overlay_->width(), overlay_->height(), tess::now());
}

void TessellariumConsumerScrollArea::measure()
{
    state_.viewportHeight = viewport()->height();
    const double height = widget() ? widget()->height() : 0;
    // While the content is taller than the view its thumb has a lane of its own at the trailing edge:
    // drawn over the content, it covered the right edge of the rows that fill the width. Whether it
    // scrolls is judged at the width the lane leaves, whatever the margin is now, so that content that
    // grows taller as it narrows does not take the lane and give it back in turn.
    if (keepsThumbLane_ && !isSettingThumbLane_ && widget()) {
        const int narrowed = viewport()->width() + viewportMargins().right() - kConsumerScrollThumbLane;
        int needed = widget()->height();
        if (widgetResizable()) {
            needed = std::max(widget()->minimumSizeHint().height(), widget()->minimumHeight());
            if (widget()->hasHeightForWidth())
                needed = std::max(needed, widget()->heightForWidth(std::max(narrowed, 1)));
        }
        const int lane =
            state_.viewportHeight > 0 && state_.viewportHeight + 1 < needed ? kConsumerScrollThumbLane : 0;
        if (viewportMargins().right() != lane) {
            isSettingThumbLane_ = true;
            setViewportMargins(0, 0, lane, 0);
            isSettingThumbLane_ = false;
        }
    }
    if (state_.recordContentMetrics(-verticalScrollBar()->value(), height, tess::now())) {
        // The thumb goes once the activity has run out, unless the content moves again meanwhile.
        const auto until = *state_.lastMovementAt + kConsumerScrollActivityDuration;
        fade_ = TaskHandle<void>::start([this, until](std::stop_token token) -> QCoro::Task<void> {
            co_await sleepUntil(until, token);
            if (!token.stop_requested())
                overlay_->update();
        });
    }
    overlay_->update();
}

void TessellariumConsumerScrollArea::resizeEvent(QResizeEvent* event)
{
    QScrollArea::resizeEvent(event);
    overlay_->setGeometry(rect());
    overlay_->raise();
    measure();
}

void TessellariumConsumerScrollArea::enterEvent(QEnterEvent* event)
{
    QScrollArea::enterEvent(event);
    state_.isPointerInside = true;
    overlay_->update();
}

void TessellariumConsumerScrollArea::leaveEvent(QEvent* event)
{
    QScrollArea::leaveEvent(event);
    state_.isPointerInside = false;
    overlay_->update();
}

bool TessellariumConsumerScrollArea::eventFilter(QObject* watched, QEvent* event)
{
    // The content's own size changes (rows added or removed) move no thumb but change its length.
    if (watched == viewport() && event->type() == QEvent::Resize)
        measure();
    return QScrollArea::eventFilter(watched, event);
}

} // namespace tess

namespace tess {

double textAdvanceAtAnyScale(const QFont& font, const QString& text)
{
    QFont doubled = font;
    if (font.pointSizeF() > 0)
        doubled.setPointSizeF(font.pointSizeF() * 2);
    else
        doubled.setPixelSize(font.pixelSize() * 2);
    return std::max(QFontMetricsF(font).horizontalAdvance(text),
                    QFontMetricsF(doubled).horizontalAdvance(text) / 2);
}

TessellariumFittedText fitTextToWidth(const QString& text, const QFont& font, double width, double minimumScale,
                                      Qt::TextElideMode mode)
{
    TessellariumFittedText fitted{font, text, false};
    if (textAdvanceAtAnyScale(font, text) <= width)
        return fitted;
    // A font sized in pixels (a drawn figure's) shrinks by whole pixels; one in points by half points.
    const bool inPixels = font.pointSizeF() <= 0 && font.pixelSize() > 0;
    const double size = inPixels ? font.pixelSize() : font.pointSizeF();
    if (size > 0 && minimumScale < 1) {
        const double floor = size * minimumScale;
        const double stride = inPixels ? 1 : 0.5;
        for (double step = size - stride;; step -= stride) {
            if (inPixels)
                fitted.font.setPixelSize(std::max(1, static_cast<int>(std::ceil(std::max(step, floor)))));
            else
                fitted.font.setPointSizeF(std::max(step, floor));
            if (textAdvanceAtAnyScale(fitted.font, text) <= width)
                return fitted;
            if (step <= floor)
                break;
        }
    }
    // Still too wide at its smallest: elided, narrowing the measure until it also fits at 2x.
    fitted.isElided = true;
    const QFontMetricsF metrics(fitted.font);
    for (double room = width; room >= 0; room -= 1) {
        fitted.text = metrics.elidedText(text, mode, room);
        if (textAdvanceAtAnyScale(fitted.font, fitted.text) <= width)
            return fitted;
    }
    fitted.text.clear();
    return fitted;
}

double roomForText(const QWidget* widget)
{
    if (const auto* label = qobject_cast<const QLabel*>(widget))
        return label->contentsRect().width() - 2 * label->margin() - std::max(label->indent(), 0);
    if (const auto* button = qobject_cast<const QPushButton*>(widget)) {
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        option.icon = button->icon();
        option.iconSize = button->iconSize();
        if (button->isFlat())
            option.features |= QStyleOptionButton::Flat;
        double room = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button).width();
        if (!option.icon.isNull())
            room -= option.iconSize.width() + 4;
        return room;
    }
    return widget->contentsRect().width();
}

namespace {

std::optional<double> windowTextScale(const QWidget* widget)
{
    for (const QWidget* w = widget; w; w = w->parentWidget())
        if (const auto scale = w->property("tessTextFitScale"); scale.isValid())
            return scale.toDouble();
    return std::nullopt;
}

bool isRichLabel(const QLabel* label, const QString& text)
{
    return label->textFormat() == Qt::RichText ||
           (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(text));
}

// The whole text of a label or button: a text set since the last fit replaces the one kept.
QString wholeTextOf(const QWidget* widget, const QString& current)
{
    if (current != widget->property("tessShownText").toString() || !widget->property("tessFullText").isValid())
        return current;
    return widget->property("tessFullText").toString();
}

QFont baseFontOf(const QWidget* widget)
{
    if (widget->font() != widget->property("tessShownFont").value<QFont>() ||
        !widget->property("tessBaseFont").isValid())
        return widget->font();
    return widget->property("tessBaseFont").value<QFont>();
}

bool fitting = false;

TessellariumFittedText breakIntoTwoLines(const QString& text, const QFont& font, double room,
                                         Qt::TextElideMode mode)
{
    const QStringList words = text.split(' ', Qt::SkipEmptyParts);
    qsizetype first = 0;
    while (first + 1 < words.size() && textAdvanceAtAnyScale(font, words.mid(0, first + 1).join(' ')) <= room)
        ++first;
    if (first == 0)
        return fitTextToWidth(text, font, room, 1, mode);
    const auto rest = fitTextToWidth(words.mid(first).join(' '), font, room, 1, mode);
    return {font, words.mid(0, first).join(' ') + '\n' + rest.text, rest.isElided};
}

// Refits a label or a button just before it is drawn: a text set since the last fit becomes the whole
// text, and a font set since then the size it shrinks from.
void fitShownText(QWidget* widget, std::optional<double> scale)
{
    auto* label = qobject_cast<QLabel*>(widget);
    auto* button = qobject_cast<QPushButton*>(widget);
    if ((!label && !button) || fitting || widget->property("tessKeepsItsText").toBool())
        return;
    const QString current = label ? label->text() : button->text();
    // A headline this fit broke into two lines is fitted again from its whole text; any other text of
    // several lines was laid out by its owner.
    const bool brokenHere = widget->property("tessBreaksBeforeCut").toBool() &&
                            current == widget->property("tessShownText").toString();
    if (current.isEmpty() || (current.contains('\n') && !brokenHere))
        return;
    // A glyph is not elided: its control is made wide enough for it.
    if (current.size() <= 2 && !widget->property("tessFullText").isValid())
        return;
    if (label && (label->wordWrap() || isRichLabel(label, current)))
        return;
    if (!scale)
        return;
    fitting = true;
    // What the widget's size hint reads, as the last fit left it: a fit that leaves all of it as it was
    // asks for no layout, or every drawing of a shrunk text would lay its window out again.
    const auto recorded = [widget] {
        return std::tuple(widget->font(), widget->property("tessFullText"), widget->property("tessBaseFont"),
                          widget->property("tessShownText"), widget->property("tessShownFont"));
    };
    const auto before = recorded();
    const QString full = wholeTextOf(widget, current);
    const QFont base = baseFontOf(widget);
    widget->setProperty("tessFullText", full);
    widget->setProperty("tessBaseFont", base);
    const auto own = widget->property("tessMinimumTextScale");
    const double floor = own.isValid() ? own.toDouble() : *scale;
    const auto mode = widget->property("tessElidesInTheMiddle").toBool() ? Qt::ElideMiddle : Qt::ElideRight;
    double room = roomForText(widget);
    auto fitted = fitTextToWidth(full, base, room, floor, mode);
    // An indent given in blanks (a tile's detail under its title's mark) is as wide as those blanks at the
    // size the text is drawn at: measured at the size an earlier fit left, it would leave the same text
    // cut on one showing and whole on the next.
    if (const auto blanks = widget->property("tessIndentInBlanks"); label && blanks.isValid()) {
        const int indent = QFontMetrics(fitted.font).horizontalAdvance(QString(blanks.toInt(), ' '));
        if (indent != label->indent()) {
            label->setIndent(indent);
            room = roomForText(widget);
            fitted = fitTextToWidth(full, base, room, floor, mode);
        }
    }
    // A headline that would still be cut at its floor is drawn in the narrower cut of its face first:
    // the desktop's sans is wider than the one the sizes were chosen for, and a word or two more of a
    // title says what the program does.
    if (fitted.isElided && widget->property("tessNarrowsBeforeCut").toBool()) {
        QFont narrow = base;
        narrow.setStretch(QFont::SemiCondensed);
        fitted = fitTextToWidth(full, narrow, room, floor, mode);
    }
    // A headline or a button still cut there takes a second line at that size rather than lose its last
    // words: the first line holds as many words as fit, the second the rest (cut only when even it is too
    // long).
    if (fitted.isElided && widget->property("tessBreaksBeforeCut").toBool())
        fitted = breakIntoTwoLines(full, fitted.font, room, mode);
    // Texts that stand side by side as one kind (the titles of a row of tiles) are drawn at one size:
    // the size the longest of them needs, so that no one of them looks smaller than the others.
    if (const QString group = widget->property("tessFitsWith").toString(); !group.isEmpty()) {
        double size = fitted.font.pointSizeF();
        for (auto* other : widget->window()->findChildren<QLabel*>()) {
            if (other == widget || other->property("tessFitsWith").toString() != group ||
                !other->isVisibleTo(widget->window()) || other->width() <= 0)
                continue;
            const auto theirs = fitTextToWidth(wholeTextOf(other, other->text()), baseFontOf(other),
                                               roomForText(other), floor, mode);
            size = std::min(size, theirs.font.pointSizeF());
        }
        if (size < fitted.font.pointSizeF()) {
            QFont shared = base;
            shared.setPointSizeF(size);
            fitted = fitTextToWidth(full, shared, room, 1, mode);
        }
    }
    if (widget->font().pointSizeF() != fitted.font.pointSizeF() ||
        widget->font().stretch() != fitted.font.stretch()) {
        widget->setFont(fitted.font);
        // A style sheet's font wins over the widget's: the text is then elided at that font.
        if (widget->font().pointSizeF() != fitted.font.pointSizeF())
            fitted = fitTextToWidth(full, widget->font(), room, 1, mode);
    }
    // What is shown is recorded first: the layout asks for the size hint, which reads it, as the text
    // changes.
    // Left with no room at all, the text still shows that it is there (and an empty text would never be
    // refitted: it reads as one the program cleared).
    if (fitted.text.isEmpty())
        fitted.text = QString::fromUtf8("\u2026");
    widget->setProperty("tessShownText", fitted.text);
    widget->setProperty("tessShownFont", widget->font());
    if (fitted.text != current) {
        if (label)
            label->setText(fitted.text);
        else
            button->setText(fitted.text);
    }
    // Accessibility tools read the whole text where the label is named by what it shows.
    const QString named = widget->property("tessNamedByFit").toString();
    if (widget->accessibleName().isEmpty() || widget->accessibleName() == named) {
        const QString name = fitted.isElided ? full : QString();
        widget->setAccessibleName(name);
        widget->setProperty("tessNamedByFit", name);
    }
    if (fitted.text != current || recorded() != before)
        widget->updateGeometry();
    fitting = false;
}

class TextFitter final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && watched->isWidgetType()) {
            auto* widget = static_cast<QWidget*>(watched);
            fitShownText(widget, windowTextScale(widget));
        }
        return false;
    }
};

} // namespace

namespace {

// A hint measured for the text shown now, widened by what the whole text at the widget's own size needs
// more.
int widenedForWholeText(const QWidget* widget, const QString& shown, int shownHintWidth)
{
    const double whole = textAdvanceAtAnyScale(baseFontOf(widget), wholeTextOf(widget, shown));
    const double drawn = textAdvanceAtAnyScale(widget->font(), shown);
    return shownHintWidth + std::max(0, static_cast<int>(std::ceil(whole - drawn)));
}

} // namespace

int wholeTextWidthHint(const QWidget* widget)
{
    // These already ask for their whole text.
    if (dynamic_cast<const TessellariumFittedButton*>(widget) ||
        dynamic_cast<const TessellariumFittedLabel*>(widget))
        return widget->sizeHint().width();
    const auto* label = qobject_cast<const QLabel*>(widget);
    const auto* button = qobject_cast<const QPushButton*>(widget);
    if (!label && !button)
        return widget->sizeHint().width();
    return widenedForWholeText(widget, label ? label->text() : button->text(), widget->sizeHint().width());
}

void setFixedWidthForWholeText(QWidget* control, int width)
{
    control->setFixedWidth(std::max(width, wholeTextWidthHint(control)));
}

void placeHelpSlot(QLabel* slot, const QFont& base, int x, int top, int width, double minimumScale,
                   int minimumHeight)
{
    const QString shown = slot->text();
    const auto fitted = fitTextToWidth(shown, base, width, minimumScale);
    QFont font = fitted.font;
    if (fitted.isElided)
        font.setPointSizeF(base.pointSizeF() * minimumScale);
    slot->setFont(font);
    const QFontMetricsF metrics(font);
    // The wrapped lines' own height: a script drawn from a fallback font stands taller than the base
    // font's line spacing.
    const double lines =
        fitted.isElided ? metrics.boundingRect(QRectF(0, 0, width, 10'000), Qt::TextWordWrap, shown).height()
                        : metrics.lineSpacing();
    slot->setGeometry(x, top, std::max(0, width),
                      std::max(minimumHeight, static_cast<int>(std::ceil(lines)) + 2));
}

TessellariumFittedButton::TessellariumFittedButton(QWidget* parent)
    : TessellariumFittedButton(QString(), parent)
{
}

TessellariumFittedButton::TessellariumFittedButton(const QString& text, QWidget* parent)
    : QPushButton(text, parent)
{
    // May be given less than it asks for: it is then fitted, not clipped.
    setSizePolicy(QSizePolicy::Preferred, sizePolicy().verticalPolicy());
}

QString TessellariumFittedButton::wholeText() const
{
    return wholeTextOf(this, text());
}

QSize TessellariumFittedButton::sizeHint() const
{
    QSize hint = QPushButton::sizeHint();
    // Never narrower than the fit needs for the whole title at its own size, measured as the fit measures
    // (at 1x and 2x) with the frame the button has now (a focused button's border is wider): the base
    // hint is measured at 1x and kept from the last change of text or font, and a point short of the
    // fit's measure left the title a half point smaller for good.
    const double chrome = width() - roomForText(this);
    const double whole = textAdvanceAtAnyScale(baseFontOf(this), wholeText());
    hint.setWidth(std::max(widenedForWholeText(this, text(), hint.width()),
                           static_cast<int>(std::ceil(chrome + whole))));
    return hint;
}

QSize TessellariumFittedButton::minimumSizeHint() const
{
    // Narrower than its title it elides down to the title's first letter; a glyph keeps its width.
    QSize hint = QPushButton::sizeHint();
    const QString whole = wholeText();
    const QString least = whole.size() <= 2 ? whole : whole.left(1) + QString::fromUtf8("\u2026");
    const double shown = textAdvanceAtAnyScale(font(), text());
    const double fewest = textAdvanceAtAnyScale(font(), least);
    hint.setWidth(std::min(hint.width(), hint.width() - static_cast<int>(std::floor(shown - fewest))));
    return hint;
}

TessellariumFittedLabel::TessellariumFittedLabel(QWidget* parent) : QLabel(parent) {}

QString TessellariumFittedLabel::wholeText() const
{
    return wholeTextOf(this, text());
}

// The height the text takes at the label's own size: a label shown smaller keeps it, so that the text
// that next fits at the full size is drawn whole at once, not cut until the layout has caught up. Both
// texts are measured as the label measures its own (its centring left out, which rounds), so that the
// height is the same at every size the text is shown at: the text is refitted just before it is drawn,
// after the layout, and a height that moved by a point there left what is below it a point short.
int TessellariumFittedLabel::heightAtOwnSize(int shownHeight) const
{
    // A label shown whole at its own size (most are, most of the time) is measured by its own hint.
    const QFont base = baseFontOf(this);
    if (font() == base && text() == wholeText())
        return shownHeight;
    const int flags = static_cast<int>(alignment() & ~(Qt::AlignVCenter | Qt::AlignHCenter));
    const QRect room(0, 0, 2000, 2000);
    const int shown = QFontMetrics(font()).boundingRect(room, flags, text()).height();
    const int own = QFontMetrics(base).boundingRect(room, flags, wholeText()).height();
    return shownHeight + std::max(0, own - shown);
}

QSize TessellariumFittedLabel::sizeHint() const
{
    // As wide as the whole text at its own size, whatever is shown now.
    QSize hint = QLabel::sizeHint();
    if (wordWrap() || isRichLabel(this, text()))
        return hint;
    const double whole = textAdvanceAtAnyScale(baseFontOf(this), wholeText());
    const double shown = textAdvanceAtAnyScale(font(), text());
    // Never narrower than the fit needs for the whole text at its own size: the fit measures at 1x and
    // 2x, which can pass the label's own rounded measure by a point. Given that point less, the text
    // shrinks, the hint grows by what the smaller text saves, the next layout gives the room back and the
    // text grows again: a refit and a new layout on every paint, for as long as the window is shown.
    const int chrome = width() - contentsRect().width() + 2 * margin() + std::max(indent(), 0);
    hint.setWidth(std::max(hint.width() + static_cast<int>(std::ceil(whole - shown)),
                           chrome + static_cast<int>(std::ceil(whole))));
    hint.setHeight(heightAtOwnSize(hint.height()));
    return hint;
}

QSize TessellariumFittedLabel::minimumSizeHint() const
{
    QSize hint = QLabel::minimumSizeHint();
    if (wordWrap() || isRichLabel(this, text()))
        return hint;
    // Narrower than its text it elides; a glyph keeps its width.
    const QString whole = wholeText();
    const QString least = whole.size() <= 2 ? whole : whole.left(1) + QString::fromUtf8("\u2026");
    hint.setWidth(std::min(hint.width(), static_cast<int>(std::ceil(textAdvanceAtAnyScale(font(), least))) +
                                             2 * margin() + std::max(indent(), 0) + 2));
    hint.setHeight(heightAtOwnSize(hint.height()));
    return hint;
}

void TessellariumFittedLabel::paintEvent(QPaintEvent* event)
{
    fitShownText(this, windowTextScale(this).value_or(1));
    QLabel::paintEvent(event);
}

void keepTextsFitted(QWidget* window, double minimumScale)
{
    static TextFitter* fitter = [] {
        auto* created = new TextFitter(qApp);
        qApp->installEventFilter(created);
        return created;
    }();
    (void)fitter;
    window->setProperty("tessTextFitScale", minimumScale);
    window->update();
}

} // namespace tess
