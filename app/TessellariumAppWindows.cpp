/*
 * Keeps the program's tray icon and its windows, and makes each of them when it is first needed.
 * The Qt objects live in Ui, which is created by the first call that has to show something, while
 * the host supplies the presentations, the services and the actions behind the tray menu. A tray
 * refresh asks the host for a snapshot, compares it with the last one drawn, translates the texts,
 * paints the icon and sets the tooltip. The control window takes its size from a shared state
 * store, so that store must be changed before the layout is computed. Posted and timed work checks
 * a weak self_ before it touches the object.
 */
#include "app/TessellariumAppWindows.h"

#include "app/presentation/TessellariumConsumerWindowState.h"
#include "app/presentation/TessellariumTrayStatusRenderSnapshot.h"
#include "app/windows/TessellariumAppServices.h"

#include "app/setup/TessellariumGuidedSetupStore.h"
#include "app/widgets/TessellariumVisualKit.h"
#include "app/windows/NoirVariantDemoWindowView.h"
#include "app/windows/TessellariumControlWindowView.h"
#include "app/windows/TessellariumCustomerMessageWindowView.h"
#include "app/windows/TessellariumDiagnosticsWindowView.h"
#include "app/windows/TessellariumKeyCapableBorderlessPanel.h"
#include "app/windows/TessellariumScreenWorkArea.h"
#include "core/Bundle.h"
#include "core/TessellariumConsumerMainCopy.h"
#include "core/TessellariumLanguageStore.h"
#include "platform/EventLoop.h"
#include "platform/TimeSource.h"
#include "warp/TessellariumWarpController.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QDialog>
#include <QEvent>
#include <QIcon>
#include <QImage>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QPalette>
#include <QPushButton>
#include <QScreen>

#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QToolButton>
#include <QUrl>
#include <QUuid>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace tess {

using namespace std::chrono_literals;

namespace {

// An event filter over every object of the application, for as long as it lives.
class ApplicationEventFilter : public QObject {
public:
    // Installed on the application object, a filter sees events before the object they are meant
    // for does. Without an application object there is nothing to watch, and the filter stays
    // idle.
    ApplicationEventFilter()
    {
        if (qApp)
            qApp->installEventFilter(this);
    }
    // qApp is null once the application object is gone, so a filter that outlives it has nothing
    // to unregister from.
    ~ApplicationEventFilter() override
    {
        if (qApp)
            qApp->removeEventFilter(this);
    }
};

// Return or Enter presses the button that holds the keyboard, in every window of the program, as it
// does elsewhere on this desktop: outside a dialog a Qt button answers only Space. Dialogs keep their
// own rule (their default button takes Return), and text fields, lists and menus keep their keys.
class ReturnPressesFocusedButton final : public ApplicationEventFilter {
protected:
    // Returning false passes the event on untouched; true consumes it. Each early return below
    // therefore leaves Qt's own handling in place, and only a key press that really clicks a
    // button is swallowed.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        // Enter on the number pad carries KeypadModifier, so that one is masked out before the
        // test: keypad Enter counts, while Ctrl+Return or Shift+Return does not. Auto-repeat is
        // refused, so that holding the key down clicks once and not many times.
        if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) || key->isAutoRepeat() ||
            (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
            return false;
        auto* button = qobject_cast<QAbstractButton*>(watched);
        // An application-wide filter sees the same key press at other objects too, such as the
        // window that receives it first or a parent it travels up to. Requiring the watched object
        // to be the focus widget itself ties the click to that single delivery.
        if (!button || button != QApplication::focusWidget() || !button->isEnabled() ||
            !button->isVisible() || qobject_cast<QDialog*>(button->window()))
            return false;
        // A default or auto-default push button already answers Return by itself, so it is left to
        // Qt.
        if (auto* push = qobject_cast<QPushButton*>(button)) {
            if (push->autoDefault() || push->isDefault())
                return false;
        } else if (!qobject_cast<QToolButton*>(button)) {
            // Check boxes, radio buttons and other kinds of button keep their usual keys; just
            // push buttons and tool buttons get the Return rule.
            return false;
        }
        // The click may run a handler that closes the window or destroys the button, so nothing
        // may touch the button after this line.
        button->click();
        return true;
    }
};

} // namespace

// The Qt objects: the status item and the windows, each kept by a strong retainer and looked up
// through a weak slot.
struct TessellariumAppWindows::Ui {
    // Takes effect for the whole application as soon as Ui is made, and ends with it.
    ReturnPressesFocusedButton returnPressesFocusedButton;
    // Null until installStatusItem has run; drawStatusItem does nothing before that.
    std::unique_ptr<QSystemTrayIcon> statusItem;
    // The windows Qt made to draw the status item in an XEmbed tray, if any.
    std::vector<QPointer<QWidget>> statusItemWindows;
    // Turns null by itself when the widget is destroyed, so a null here means that the window has
    // to be made, whether for the first time or again.
    QPointer<QWidget> mainWindow;
    // Owns the window. Hiding the window leaves it here, so the next showing reuses the same
    // widget with its state.
    std::unique_ptr<QWidget> mainWindowRetainer;
    QPointer<QWidget> diagnosticsWindow;
    std::unique_ptr<QWidget> diagnosticsWindowRetainer;
    // The diagnostics window words its cards once, as it is made: another language chosen makes it
    // again, where it was, so that it reads in the language the person chose.
    std::unique_ptr<Subscription> diagnosticsLanguageSubscription;
    QPointer<QWidget> bugReportWindow;
    std::unique_ptr<QWidget> bugReportWindowRetainer;
    std::unique_ptr<QWidget> updateCheckResultWindow;
    // The button belongs to the message box; this weak pointer is empty whenever the box currently
    // has no such button.
    QPointer<QPushButton> updateCheckReleaseNotesButton;
    // Read when the button is clicked, not when it is made, so a box reused for a later check
    // opens the page of the latest content.
    std::optional<std::string> updateCheckReleaseNotesLink;
    // Who is to be told that the box was closed. Emptied before it is called, so one showing
    // reports at most once.
    std::function<void()> updateCheckDismissed;
    // Keyed by the variant's name. The entry can hold null for a moment, between its first lookup
    // and the making of the window.
    std::map<std::string, std::unique_ptr<QWidget>> designDemoWindows;
    // One token per window identifier, naming the latest show or hide. A posted entrance carries
    // the token it was made with and gives up when the one stored here is different or gone.
    std::map<std::string, QUuid> consumerWindowAnimationTokens;
    // Holds the filter that listens for palette and theme changes, from the installation of the
    // status item on.
    std::unique_ptr<QObject> appearanceWatcher;
};

namespace {

// The strings are taken as UTF-8, which is what fromStdString expects.
QString qtText(const std::string& text)
{
    return QString::fromStdString(text);
}

// The colour's channels run from 0 to 255 and the alpha from 0 to 1; QColor's float form wants all
// of them from 0 to 1. A red of 51 becomes 0.2.
QColor toQColor(const TessellariumTrayColor& color, double alpha = 1)
{
    return QColor::fromRgbF(static_cast<float>(color.red / 255), static_cast<float>(color.green / 255),
                            static_cast<float>(color.blue / 255), static_cast<float>(alpha));
}

// Mixes each channel linearly, alpha included: fraction 0 gives the first colour and 1 the second.
// A channel of 0.5 mixed with white at 0.34 becomes 0.5 + 0.5 * 0.34 = 0.67.
QColor blend(const QColor& from, const QColor& to, double fraction)
{
    const auto mix = [&](float a, float b) { return static_cast<float>(a + (b - a) * fraction); };
    return QColor::fromRgbF(mix(from.redF(), to.redF()), mix(from.greenF(), to.greenF()),
                            mix(from.blueF(), to.blueF()), mix(from.alphaF(), to.alphaF()));
}

// Five stops: lighter at the top-left, the colour itself in the middle, darker at the bottom-right.
QLinearGradient trayStrokeGradient(const QColor& color, const QRectF& rect)
{
    // White and grey get the alpha of the colour itself, so blending with them changes the shade
    // but not the transparency. A faint track stays equally faint along the whole gradient.
    const double alpha = color.alphaF();
    const QColor white = QColor::fromRgbF(1, 1, 1, static_cast<float>(alpha));
    const QColor grey = QColor::fromRgbF(0.02f, 0.02f, 0.02f, static_cast<float>(alpha));
    // From the top-left corner to the bottom-right corner of the element, in y-down coordinates.
    QLinearGradient gradient(rect.topLeft(), rect.bottomRight());
    // Beyond its two corners the gradient keeps its end colours. That matters because a stroke
    // reaches half its width outside the rectangle the gradient is laid over.
    gradient.setSpread(QGradient::PadSpread);
    gradient.setColorAt(0, blend(color, white, 0.34));
    gradient.setColorAt(0.24, blend(color, white, 0.11));
    gradient.setColorAt(0.54, color);
    gradient.setColorAt(0.78, blend(color, grey, 0.10));
    gradient.setColorAt(1.0, blend(color, grey, 0.26));
    return gradient;
}

// Fills the clip shape with the gradient of the given rectangle. Save and restore keep the clip
// from leaking into the next shape, which would otherwise be cut to this one.
void paintClipped(QPainter& painter, const QPainterPath& clip, const QColor& color, const QRectF& rect)
{
    painter.save();
    painter.setClipPath(clip);
    // The filled area is three times as wide and high as the rectangle, so it covers a stroke that
    // lies partly outside it; the clip path decides what is really painted.
    painter.fillRect(rect.adjusted(-rect.width(), -rect.height(), rect.width(), rect.height()),
                     QBrush(trayStrokeGradient(color, rect)));
    painter.restore();
}

// Geometry is given in points and drawn in device pixels, so curves are flattened at pixel precision.
void drawRing(QPainter& painter, const QRectF& pointRect, double pointLineWidth, const QColor& color,
              double trackAlpha, double fraction, double scale)
{
    // Scaling the numbers, and not the painter, gives the stroker real pixel sizes to flatten its
    // curves at. At scale 2 the rectangle (2, 2, 14, 14) becomes (4, 4, 28, 28).
    const QRectF rect(pointRect.x() * scale, pointRect.y() * scale, pointRect.width() * scale,
                      pointRect.height() * scale);
    const double lineWidth = pointLineWidth * scale;
    // Turns a line into the outline of its stroke, which can then serve as a clip for the gradient
    // fill.
    QPainterPathStroker stroker;
    stroker.setWidth(lineWidth);
    stroker.setCapStyle(Qt::RoundCap);
    QPainterPath track;
    track.addEllipse(rect);
    // The track is the full circle in the same colour but nearly transparent; it shows how much of
    // the ring is still unfilled.
    QColor trackColor = color;
    trackColor.setAlphaF(static_cast<float>(trackAlpha));
    paintClipped(painter, stroker.createStroke(track), trackColor, rect);

    // A fraction outside 0 to 1 is cut to the nearest end, so the arc can't run past a full turn.
    fraction = std::clamp(fraction, 0.0, 1.0);
    QPainterPath arc;
    // Near the end the circle is closed outright. At 0.985 the open part is 5.4 degrees, about
    // 0.66 points on the outer ring's radius of 7, and the round caps of 1.075 points on each side
    // already cover it.
    if (fraction >= 0.985) {
        arc.addEllipse(rect);
    } else {
        // From the top, clockwise: Qt's angles turn counter-clockwise on screen, so the sweep is negative.
        arc.arcMoveTo(rect, 90);
        // A fraction of 0.25 sweeps -90 degrees, from twelve o'clock to three o'clock.
        arc.arcTo(rect, 90, -360 * fraction);
    }
    // At 0 just the track remains; the arc is skipped and no round cap marks its start.
    if (fraction > 0)
        paintClipped(painter, stroker.createStroke(arc), color, rect);
}

} // namespace

// Paints the icon on an 18 by 18 point square: an outer ring for protection, a middle ring for
// activity and a centre dot for the network. A role without a layer falls back to the overall
// presentation's colour or, for the centre, to a fixed green, so an empty layer list still gives a
// complete icon.
QImage
drawTrayStatusIcon(const TessellariumTrayStatusPresentation& presentation,
                   const std::vector<TessellariumTrayStatusPresentation::IconLayerPresentation>& layers,
                   bool darkAppearance, double scale)
{
    using Layer = TessellariumTrayStatusPresentation::IconLayerPresentation;
    // Returns the first layer with the role, or null. If a role occurs twice, the later layer is
    // ignored.
    const auto find = [&](Layer::Role role) -> const Layer* {
        for (const auto& layer : layers)
            if (layer.role == role)
                return &layer;
        return nullptr;
    };
    const Layer* protection = find(Layer::Role::protectionHealth);
    const Layer* activity = find(Layer::Role::ziz3OreveActivity);
    const Layer* network = find(Layer::Role::networkPermission);
    // The overall colour depends on the light or dark appearance, so the same presentation can
    // need a new drawing after a theme change.
    const auto fallback = toQColor(trayColor(presentation.colorRole, darkAppearance));
    const QColor outer = protection ? toQColor(trayColor(protection->colorRole)) : fallback;
    const QColor middle = activity ? toQColor(trayColor(activity->colorRole)) : fallback;
    const QColor centre = network ? toQColor(trayColor(network->colorRole)) : QColor(74, 217, 107);
    // Without a protection layer the outer ring is drawn full.
    const double outerFraction = protection ? protection->fillFraction : 1;
    // The layer's own fill wins. Without one, the half-ball shape gives 0.58, a sweep of about 209
    // degrees, and other shapes give a full ring.
    const double middleFraction = activity ? activity->fillFraction
                                  : presentation.shape == TessellariumTrayStatusPresentation::Shape::halfBall
                                      ? 0.58
                                      : 1;
    // Also false when there is no network layer; the centre is then drawn in its paler form.
    const bool networkActive = network && network->isActive;

    // The size in device pixels, rounded to the nearest whole number: scale 2 gives 36, and scale
    // 1.25 gives 22.5 and so 23.
    const int pixels = static_cast<int>(std::lround(18 * scale));
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined contents, so it must be cleared before shapes with transparency
    // are painted over it.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const auto pixels2 = [scale](double x, double y, double w, double h) {
        return QRectF(x * scale, y * scale, w * scale, h * scale);
    };
    // All parts share the centre (9, 9). With its radius of 7 and width of 2.15 this ring spans
    // 5.925 to 8.075 points, which keeps it inside the square; the middle ring spans 3.1 to 4.9,
    // so a gap stays between them.
    drawRing(painter, QRectF(2, 2, 14, 14), 2.15, outer, 0.16, outerFraction, scale);
    drawRing(painter, QRectF(5, 5, 8, 8), 1.8, middle, 0.13, middleFraction, scale);
    // A pale disc of radius 2.4 goes down first, and the dot of radius 1.95 is painted over it.
    // Both get more opaque when the network layer is active.
    QColor halo = centre;
    halo.setAlphaF(networkActive ? 0.22f : 0.16f);
    QPainterPath haloPath;
    haloPath.addEllipse(pixels2(6.6, 6.6, 4.8, 4.8));
    paintClipped(painter, haloPath, halo, pixels2(6.6, 6.6, 4.8, 4.8));
    QColor dot = centre;
    dot.setAlphaF(networkActive ? 1.0f : 0.82f);
    QPainterPath dotPath;
    dotPath.addEllipse(pixels2(7.05, 7.05, 3.9, 3.9));
    paintClipped(painter, dotPath, dot, pixels2(7.05, 7.05, 3.9, 3.9));
    painter.end();
    // Set after the painting. On an image that already has a ratio, QPainter scales its
    // coordinates by it, and these coordinates are scaled by hand; the icon would come out scaled
    // twice.
    image.setDevicePixelRatio(scale);
    return image;
}

namespace {

// Turns the desktop's palette and theme changes into appearance refreshes.
class AppearanceWatcher : public ApplicationEventFilter {
public:
    explicit AppearanceWatcher(std::function<void()> changed) : changed_(std::move(changed)) {}

protected:
    // Listens just to what reaches the application object, because widgets get change events of
    // their own and would multiply the calls. It returns false in every case, so the event still
    // reaches Qt and the widgets.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == qApp &&
            (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::ThemeChange))
            changed_();
        return false;
    }

private:
    std::function<void()> changed_;
};

QRect availableScreenFrame()
{
    return usableScreenFrame();
}

} // namespace

// self_ is a shared pointer to this object's address. Callbacks hold it weakly, and a failed lock
// tells them that the object is gone.
TessellariumAppWindows::TessellariumAppWindows(TessellariumAppWindowsHost& host)
    : host_(host), self_(std::make_shared<TessellariumAppWindows*>(this))
{
}

TessellariumAppWindows::~TessellariumAppWindows()
{
    // Callbacks still queued find nothing to reach.
    self_.reset();
}

// Drops everything drawStatusItem compares against, so the next checked refresh redraws even if
// the host's data has not changed.
void TessellariumAppWindows::forgetTrayPresentation()
{
    lastTrayStatusPresentation_.reset();
    lastConsumerActivityPresentation_.reset();
    lastTrayIconLayers_.clear();
    lastTrayDrawnSource_.reset();
}

bool TessellariumAppWindows::isDarkAppearance() const
{
    // Qt 6.4 has no colour-scheme hint: the palette's window colour decides.
    if (!qApp)
        return false;
    // Lightness runs from 0 to 255 and the middle decides: a window colour of grey 32 counts as
    // dark, grey 240 as light.
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

// ---------------------------------------------------------------------------------------------
// Status item

void TessellariumAppWindows::drawStatusItem(bool checksChange)
{
    // A refresh may come before the icon is installed; it is then simply dropped, since the
    // installation draws the current state itself.
    if (!ui_ || !ui_->statusItem)
        return;
    // The texts of one refresh come from one reading of the language's tables.
    const StringsTableReadScope tables;
    const auto snapshot = host_.makeTrayStatusRenderSnapshot();
    // The activity is derived from the tray presentation of the same snapshot, so the two can't
    // describe different moments.
    const auto activity = host_.makeConsumerActivityPresentation(snapshot.presentation);
    // Without a language store the texts follow the system's language.
    const auto selection = host_.services().language
                               ? host_.services().language->selection().get()
                               : TessellariumLanguage(TessellariumLanguage::systemDefault);
    // A refresh that finds what its texts are made from unchanged (the texts in English, the language
    // and its tables) has nothing to translate or redraw.
    TrayDrawnSource source{snapshot.presentation,
                           activity,
                           snapshot.iconLayers,
                           selection,
                           TessellariumLocaleEnvironment::system(),
                           TessellariumConsumerMainCopy::tablesRead(selection)};
    // The cheap check, made before the translation. It works on the untranslated inputs plus the
    // language, so an unchanged refresh costs no lookups and leaves trayTranslationCount_ alone.
    if (checksChange && lastTrayDrawnSource_ == source)
        return;
    // Every text passes through here so that the counter matches the work done.
    const auto translate = [&](const std::string& text) {
        ++trayTranslationCount_;
        return TessellariumConsumerMainCopy::translate(text, selection);
    };
    auto translatedPresentation = snapshot.presentation;
    translatedPresentation.title = translate(translatedPresentation.title);
    translatedPresentation.detail = translate(translatedPresentation.detail);
    auto translatedActivity = activity;
    translatedActivity.title = translate(activity.title);
    translatedActivity.detail = translate(activity.detail);
    // The progress text is optional and stays absent if the activity has none.
    if (activity.progressText)
        translatedActivity.progressText = translate(*activity.progressText);
    auto translatedLayers = snapshot.iconLayers;
    for (auto& layer : translatedLayers)
        layer.meaning = translate(layer.meaning);
    // Stored before the second check. Inputs that differ but translate to the same texts are thus
    // remembered, and the next equal refresh already stops at the first check.
    lastTrayDrawnSource_ = std::move(source);
    // The second check compares what would be shown. Different inputs can still give the same
    // texts and layers, and the icon is then left as it is.
    if (checksChange && lastTrayStatusPresentation_ == translatedPresentation &&
        lastConsumerActivityPresentation_ == translatedActivity && lastTrayIconLayers_ == translatedLayers)
        return;
    // The appearance is not among the compared values. A theme change therefore has to go through
    // forgetTrayPresentation, or both checks would stop the redraw.
    const bool dark = isDarkAppearance();
    ui_->statusItem->setIcon(
        QIcon(QPixmap::fromImage(drawTrayStatusIcon(translatedPresentation, translatedLayers, dark))));
    const auto tooltip = host_.trayTooltip(activity, snapshot.iconLayers);
    ui_->statusItem->setToolTip(qtText(tooltip));
    lastTrayTooltip_ = tooltip;
    // Counts real redraws, so refreshes stopped by either check don't raise it.
    ++trayRedrawCount_;
    // What was drawn is kept in its translated form, the form the second check compares.
    lastTrayStatusPresentation_ = translatedPresentation;
    lastConsumerActivityPresentation_ = translatedActivity;
    lastTrayIconLayers_ = translatedLayers;
}

void TessellariumAppWindows::installStatusItem()
{
    if (!ui_)
        ui_ = std::make_unique<Ui>();
    // Installing twice would give a second icon, so a repeated call ends here.
    if (ui_->statusItem)
        return;
    // Without a tray host the icon would show nowhere and the program could not be reached: the control
    // window stays open instead and says why.
    if (!(host_.services().isSystemTrayAvailable ? host_.services().isSystemTrayAvailable()
                                                 : QSystemTrayIcon::isSystemTrayAvailable()) &&
        !systemTrayNotice_) {
        // Set at most once. While it is set, orderOutAllWindows leaves the control window on
        // screen. The status item is still made below, so the icon object exists either way.
        systemTrayNotice_ =
            "No system tray is available on this desktop, so Tessellarium keeps this window "
            "open. Install a system tray host (on GNOME, the AppIndicator extension) to reach "
            "Tessellarium from the tray.";
        host_.log("Application", "error", *systemTrayNotice_);
    }
    ui_->statusItem = std::make_unique<QSystemTrayIcon>();
    // A first icon made from empty data, because Qt wants an icon before show(); the forced
    // drawing that follows replaces it with the real state.
    ui_->statusItem->setIcon(QIcon(QPixmap::fromImage(drawTrayStatusIcon({}, {}, false))));
    drawStatusItem(false);
    const auto weak = std::weak_ptr<TessellariumAppWindows*>(self_);
    // The signal reports the kind of click. Context opens the menu and Trigger toggles the window;
    // other kinds, such as a middle click, do nothing here.
    QObject::connect(ui_->statusItem.get(), &QSystemTrayIcon::activated,
                     [weak](QSystemTrayIcon::ActivationReason reason) {
                         auto strong = weak.lock();
                         if (!strong)
                             return;
                         if (reason == QSystemTrayIcon::Context)
                             (*strong)->handleStatusItemClick(true);
                         else if (reason == QSystemTrayIcon::Trigger)
                             // A click with the Control key held opens the menu too.
                             (*strong)->handleStatusItemClick(
                                 QGuiApplication::queryKeyboardModifiers().testFlag(Qt::ControlModifier));
                     });
    // Without a status-notifier host, Qt draws the icon in a top-level window of its own that an XEmbed
    // tray swallows. That window is Qt's, not one of the program's: hiding it with the program's windows
    // leaves the tray an empty slot that answers clicks but draws nothing.
    const auto before = QApplication::topLevelWidgets();
    ui_->statusItem->show();
    // The top-level widgets that were not in the earlier list are the ones show() created. They
    // are kept weakly because Qt owns them and may destroy them.
    for (auto* widget : QApplication::topLevelWidgets())
        if (!before.contains(widget))
            ui_->statusItemWindows.emplace_back(widget);
    if (!ui_->appearanceWatcher)
        ui_->appearanceWatcher = std::make_unique<AppearanceWatcher>([weak] {
            if (auto strong = weak.lock())
                (*strong)->scheduleAppearanceRefresh();
        });
}

// The entry for routine updates: it may be called often, since the checks in drawStatusItem let
// unchanged data pass without drawing.
void TessellariumAppWindows::refreshTrayStatusItem()
{
    drawStatusItem(true);
}

void TessellariumAppWindows::handleStatusItemClick(bool rightButtonOrControl)
{
    // A plain click never builds the menu; it shows, raises or hides the control window.
    if (!rightButtonOrControl) {
        toggleConsumerWindowsFromTray();
        return;
    }
    // The menu exists only while it is open; its titles are in the stored language as it is now.
    const auto title = [](const char* english) {
        return qtText(localizedStringUsingStoredLanguage(english, english, std::nullopt));
    };
    auto* menu = new QMenu();
    // The menu has no parent and no owner here, so it must delete itself when it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const auto weak = std::weak_ptr<TessellariumAppWindows*>(self_);
    // Wraps a host method as a menu action. The menu can outlive this object, so the host is
    // reached through the weak pointer and just when the action fires.
    const auto act = [weak](void (TessellariumAppWindowsHost::*action)()) {
        return [weak, action] {
            if (auto strong = weak.lock())
                ((*strong)->host_.*action)();
        };
    };
    QObject::connect(menu->addAction(title("Open Tessellarium")), &QAction::triggered,
                     act(&TessellariumAppWindowsHost::handleShowMainWindow));
    QObject::connect(menu->addAction(title("Check for Updates")), &QAction::triggered,
                     act(&TessellariumAppWindowsHost::handleCheckForUpdates));
    QObject::connect(menu->addAction(title("Send Feedback")), &QAction::triggered,
                     act(&TessellariumAppWindowsHost::handleShowBugReportWindow));
    menu->addSeparator();
    auto* quit = menu->addAction(title("Quit Tessellarium"));
    quit->setShortcut(QKeySequence("Ctrl+Q"));
    QObject::connect(quit, &QAction::triggered, act(&TessellariumAppWindowsHost::handleQuitApp));
    // Hiding a menu does not close it in the sense that WA_DeleteOnClose needs, so the hide is
    // turned into a close; otherwise each opening would leave a menu behind.
    QObject::connect(menu, &QMenu::aboutToHide, menu, &QMenu::close);
    // popup() returns at once, unlike exec(), so the caller is not held while the menu is open.
    menu->popup(QCursor::pos());
}

void TessellariumAppWindows::toggleConsumerWindowsFromTray()
{
    // Runs first, before the window is looked at, so the click acts on refreshed services and on
    // the window as it is afterwards.
    host_.refreshRuntimeServices();
    QWidget* window = controlWindow();
    const bool visible = window && window->isVisible();
    // A window hidden from the tray comes back with the next click. The mark is cleared first, so
    // that the click after that one is judged by the window's real state again.
    if (!trayHiddenConsumerWindowIdentifiers_.empty()) {
        trayHiddenConsumerWindowIdentifiers_.clear();
        presentMainWindow();
        return;
    }
    // Only a window that is visible, active and not hidden by the system is put away. One that is
    // covered by others is brought forward at the end of the method instead.
    if (visible && window->isActiveWindow() && !isApplicationHiddenBySystem_) {
        trayHiddenConsumerWindowIdentifiers_.insert(kControlWindowIdentifier);
        // A fresh token overrides that of an entrance still waiting in the event loop. Without it,
        // a show followed quickly by a hide would later mark the hidden window as presented.
        ui_->consumerWindowAnimationTokens[kControlWindowIdentifier] = QUuid::createUuid();
        TessellariumConsumerWindowStateStore::shared().isWindowPresented.set(false);
        window->hide();
        return;
    }
    if (!visible) {
        presentMainWindow();
        return;
    }
    // What remains is a window that is visible but not in front.
    trayHiddenConsumerWindowIdentifiers_.clear();
    window->raise();
    window->activateWindow();
}

// ---------------------------------------------------------------------------------------------
// Windows

TessellariumConsumerWindowLayout TessellariumAppWindows::consumerWindowFrame() const
{
    TessellariumConsumerWindowLayout layout;
    const auto& state = TessellariumConsumerWindowStateStore::shared();
    // Either sign is enough for the wide layout: the section being shown or the layout still being
    // mounted. The window thus stays wide until layoutConsumerWindow(false) takes the mount away.
    if (state.isRestoreSectionShown() || state.isRestoreIslandLayoutMounted.get()) {
        const QRect frame = availableScreenFrame();
        // The restore layout fills the usable screen but is never planned below 368 by 770;
        // fitControlWindow cuts it to the real room afterwards.
        layout.windowWidth = std::max(368.0, static_cast<double>(frame.width()));
        layout.windowHeight = std::max(770.0, static_cast<double>(frame.height()));
        // The island gets what is left of the width after the other parts: 1920 - 26 - 342 - 13 =
        // 1539. From a width of 991 downwards the floor of 610 applies.
        layout.restoreIslandWidth = std::max(610.0, layout.windowWidth - 26 - 342 - 13);
        layout.isRestoreLayout = true;
    } else {
        // The compact window grows with the content height last reported, but does not go below
        // the layout's own default height.
        layout.windowHeight = std::max(layout.windowHeight, static_cast<double>(compactContentHeight_));
    }
    return layout;
}

namespace {

// Under the tray icon where the desktop reports its place, else at the top right of the screen.
QPoint controlWindowOrigin(QSystemTrayIcon* statusItem, const QSize& size)
{
    const QRect frame = availableScreenFrame();
    if (statusItem) {
        const QRect icon = statusItem->geometry();
        // Not every desktop reports where the icon is; an empty rectangle leads to the corner of
        // the screen instead.
        if (icon.isValid() && !icon.isEmpty()) {
            // Aligns the right edges and keeps the window inside the usable area. With a frame
            // from 0 to 1919, an icon ending at 1900 and a window 368 wide, x is 1532. The inner
            // max keeps the clamp's limits in order when the window is wider than the screen,
            // where std::clamp would be undefined.
            const int x = std::clamp(icon.right() - size.width(), frame.left(),
                                     std::max(frame.left(), frame.right() - size.width()));
            // Four pixels below the icon. With a panel at the bottom there is no room there, and
            // the clamp moves the window up: icon bottom 1070, frame bottom 1039 and height 770
            // give 269.
            const int y = std::clamp(icon.bottom() + 4, frame.top(),
                                     std::max(frame.top(), frame.bottom() - size.height()));
            return {x, y};
        }
    }
    return {std::max(frame.left(), frame.left() + frame.width() - size.width()), frame.top()};
}

// The control window at its layout's size where the screen has room, else at the room there is: its
// content then scrolls inside it, and the window keeps clear of the panels.
QSize fitControlWindow(QWidget& window, const TessellariumConsumerWindowLayout& layout,
                       QSystemTrayIcon* statusItem)
{
    const QRect frame = availableScreenFrame();
    // Each dimension takes the smaller of layout and screen, so a layout of 368 by 900 on a usable
    // area of 1366 by 728 becomes 368 by 728. The final step keeps the size at least 1 by 1 if the
    // screen reports an empty area.
    const QSize size = QSize(static_cast<int>(layout.windowWidth), static_cast<int>(layout.windowHeight))
                           .boundedTo(frame.size())
                           .expandedTo(QSize(1, 1));
    window.setFixedSize(size);
    // The panel's direct children are stretched over it by hand. A child that is a window of its
    // own, such as a dialog, keeps its place.
    for (auto* child : window.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (!child->isWindow())
            child->setGeometry(0, 0, size.width(), size.height());
    // Moved after the size is settled, since the position depends on it.
    window.move(controlWindowOrigin(statusItem, size));
    return size;
}

} // namespace

// Null before the first presentation and after the widget is gone, so callers have to check. A
// non-null result also means that ui_ exists, which the methods below rely on.
QWidget* TessellariumAppWindows::controlWindow() const
{
    return ui_ ? ui_->mainWindow.data() : nullptr;
}

QWidget* TessellariumAppWindows::diagnosticsWindow() const
{
    return ui_ ? ui_->diagnosticsWindow.data() : nullptr;
}

// Goes by the object name and accepts null, so showBugReportWindow can ask about an empty slot as
// well.
bool TessellariumAppWindows::isBugReportWindow(const QWidget* window)
{
    return window && !window->objectName().isEmpty() && window->objectName() == kBugReportWindowIdentifier;
}

QWidget* TessellariumAppWindows::bugReportWindow() const
{
    return ui_ ? ui_->bugReportWindow.data() : nullptr;
}

// Looks the window up without creating an entry; null until showDesignDemoWindow has made it.
QWidget* TessellariumAppWindows::designDemoWindow() const
{
    if (!ui_)
        return nullptr;
    const auto found = ui_->designDemoWindows.find("noir-signal");
    return found == ui_->designDemoWindows.end() ? nullptr : found->second.get();
}

void TessellariumAppWindows::orderOutAllWindows()
{
    if (!qApp)
        return;
    const auto isStatusItemWindow = [this](const QWidget* widget) {
        return ui_ && std::any_of(ui_->statusItemWindows.begin(), ui_->statusItemWindows.end(),
                                  [widget](const QPointer<QWidget>& window) { return window == widget; });
    };
    // Open menus are passed over, and so are Qt's own tray windows. With a tray notice set the
    // control window stays too, because there may be no icon to bring it back with.
    for (auto* widget : QApplication::topLevelWidgets())
        if (widget->isWindow() && widget->isVisible() && !qobject_cast<QMenu*>(widget) &&
            !isStatusItemWindow(widget) && !(systemTrayNotice_ && ui_ && widget == ui_->mainWindow))
            widget->hide();
}

void TessellariumAppWindows::presentMainWindow()
{
    if (!ui_)
        ui_ = std::make_unique<Ui>();
    hasExplicitConsumerWindowPresentationRequest_ = true;
    host_.refreshRuntimeServices();
    auto& state = TessellariumConsumerWindowStateStore::shared();
    // Until the guided setup is complete, each presentation opens the actions section. This also
    // replaces the restore section that showRestoreBrowserWindow has just chosen.
    if (!host_.services().guidedSetup->isComplete.get()) {
        state.isLowerIslandExpanded.set(true);
        state.expandedSection.set(TessellariumConsumerExpansion::actions);
        state.isSourceManagerPresented.set(false);
    }
    trayHiddenConsumerWindowIdentifiers_.erase(kControlWindowIdentifier);
    // Computed after the state changes above, because it reads the same store.
    const auto layout = consumerWindowFrame();
    if (!ui_->mainWindow) {
        auto panel = std::make_unique<TessellariumKeyCapableBorderlessPanel>();
        panel->setObjectName(kControlWindowIdentifier);
        panel->setWindowTitle("Tessellarium");
        // On a screen smaller than the layout the content scrolls; where it fits nothing moves.
        auto* scroll = new TessellariumConsumerScrollArea(panel.get());
        scroll->setObjectName("ControlWindowScrollArea");
        // Tab stops on it where it has something to scroll (its keys scroll it then): a screen reader
        // names the window it holds.
        scroll->setAccessibleName("Tessellarium");
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        scroll->setStyleSheet("QScrollArea#ControlWindowScrollArea{background:transparent;}");
        scroll->viewport()->setAutoFillBackground(false);
        // The view becomes the scroll area's content through setWidget, and the scroll area
        // belongs to the panel, so the whole tree goes with the retainer.
        auto* view = new TessellariumControlWindowView(host_, scroll);
        view->setObjectName("TessellariumControlWindowView");
        scroll->setWidget(view);
        // The scroll area fills its content's background; the desktop shows through beside the islands.
        view->setAutoFillBackground(false);
        fitControlWindow(*panel, layout, ui_->statusItem.get());
        // The weak slot is filled before the move, since panel is empty after it.
        ui_->mainWindow = panel.get();
        ui_->mainWindowRetainer = std::move(panel);
    } else if (!ui_->mainWindow->isVisible()) {
        // Just a hidden window is placed anew. A visible one keeps its position and size, so
        // bringing it forward doesn't make it jump.
        fitControlWindow(*ui_->mainWindow, layout, ui_->statusItem.get());
    }
    QWidget* window = ui_->mainWindow;
    // Replaces the token of an earlier show, so only the newest one gets its entrance.
    const auto token = QUuid::createUuid();
    ui_->consumerWindowAnimationTokens[kControlWindowIdentifier] = token;
    isApplicationHiddenBySystem_ = false;
    // A window already on screen needs no entrance and is marked as presented directly.
    if (window->isVisible()) {
        window->raise();
        window->activateWindow();
        state.isWindowPresented.set(true);
    } else {
        // Marked as not presented before it is shown; the posted step then changes the value to
        // true, and that change is what starts the entrance.
        state.isWindowPresented.set(false);
        window->show();
        window->raise();
        window->activateWindow();
        // The content's entrance follows on the next turn, unless a newer show or hide replaced it.
        eventloop::postToMainThread([weak = std::weak_ptr<TessellariumAppWindows*>(self_), token] {
            auto strong = weak.lock();
            if (!strong || !(*strong)->ui_)
                return;
            auto& tokens = (*strong)->ui_->consumerWindowAnimationTokens;
            // A missing token means that the entrance was already used up, a different one that a
            // later show or hide took over. Either way this step must not touch the state.
            const auto found = tokens.find(kControlWindowIdentifier);
            if (found == tokens.end() || found->second != token)
                return;
            TessellariumConsumerWindowStateStore::shared().isWindowPresented.set(true);
            tokens.erase(found);
        });
    }
    // Comes last, after the window has been raised or shown.
    host_.checkFinderHandoffFolder();
}

void TessellariumAppWindows::layoutConsumerWindow(bool expanded)
{
    auto& state = TessellariumConsumerWindowStateStore::shared();
    // Repeated calls with the same layout end here and don't move the window.
    if (expanded == state.isRestoreIslandLayoutMounted.get())
        return;
    // Set even when there is no window yet: presentMainWindow will then make it in this layout. It
    // also has to precede the fit below, which reads the value.
    state.isRestoreIslandLayoutMounted.set(expanded);
    QWidget* window = controlWindow();
    if (!window)
        return;
    fitControlWindow(*window, consumerWindowFrame(), ui_->statusItem.get());
}

void TessellariumAppWindows::fitConsumerWindowToContent(int contentHeight)
{
    // An unchanged height must not refit, because a refit also moves the window back to its place
    // by the tray.
    if (contentHeight == compactContentHeight_)
        return;
    // Remembered in all cases; consumerWindowFrame uses it as soon as the compact layout applies,
    // even if no window exists now.
    compactContentHeight_ = contentHeight;
    QWidget* window = controlWindow();
    // The restore layout takes its height from the screen, so the content's height does not resize
    // it.
    if (!window || TessellariumConsumerWindowStateStore::shared().isRestoreIslandLayoutMounted.get())
        return;
    fitControlWindow(*window, consumerWindowFrame(), ui_->statusItem.get());
}

void TessellariumAppWindows::showRestoreBrowserWindow()
{
    host_.refreshRuntimeServices();
    host_.services().warp->refreshKnownWarpedFolders();
    // Done here and not left to presentMainWindow, which sizes only new or hidden windows; a
    // control window already on screen would stay narrow.
    layoutConsumerWindow(true);
    auto& state = TessellariumConsumerWindowStateStore::shared();
    state.isLowerIslandExpanded.set(true);
    state.expandedSection.set(TessellariumConsumerExpansion::restore);
    // The other panels are closed so that the restore section isn't covered by one of them.
    state.isSourceManagerPresented.set(false);
    state.isSeedRecoveryPanelPresented.set(false);
    state.isRecoverySeedEntryPresented.set(false);
    trayHiddenConsumerWindowIdentifiers_.erase(kControlWindowIdentifier);
    presentMainWindow();
}

void TessellariumAppWindows::closeRestoreBrowserWindow()
{
    auto& state = TessellariumConsumerWindowStateStore::shared();
    // If another section has been opened meanwhile, it stays open.
    if (state.expandedSection.get() == TessellariumConsumerExpansion::restore) {
        state.expandedSection.set(TessellariumConsumerExpansion::none);
        state.isLowerIslandExpanded.set(false);
    }
    // The control window's view hides the restore island and narrows the window a moment later; a
    // window not made yet is narrowed at once.
    if (!controlWindow())
        layoutConsumerWindow(false);
}

namespace {
// Brings a window's size between its minimum and the screen less 80 pixels. For an ideal of 1280
// by 860 and a minimum of 980 by 760 on a usable area of 1366 by 768, the height limit is max(760,
// 688) = 760, so the window becomes 1280 by 760.
void applyWindowSizing(QWidget& window, QSize ideal, QSize minimum)
{
    const QRect frame = availableScreenFrame();
    // No smaller than the window wants, unless the screen is: its content scrolls then.
    minimum = minimum.boundedTo(frame.size());
    window.setMinimumSize(minimum);
    const int maxWidth = std::max(minimum.width(), frame.width() - 80);
    const int maxHeight = std::max(minimum.height(), frame.height() - 80);
    const int targetWidth = std::min(maxWidth, std::max(ideal.width(), minimum.width()));
    const int targetHeight = std::min(maxHeight, std::max(ideal.height(), minimum.height()));
    const QSize current = window.size();
    // Below the minimum the window takes the target size; above the limit it is only cut down; in
    // between it may grow to the target but never shrinks.
    if (current.width() < minimum.width() || current.height() < minimum.height())
        window.resize(targetWidth, targetHeight);
    else if (current.width() > maxWidth || current.height() > maxHeight)
        window.resize(std::min(maxWidth, current.width()), std::min(maxHeight, current.height()));
    else
        window.resize(std::max(targetWidth, current.width()), std::max(targetHeight, current.height()));
}

// Uses the size without the window frame: on an area of 1920 by 1040 at the origin, a window of
// 1280 by 860 goes to (319, 89). bringToFront corrects the place later if the frame sticks out.
void centre(QWidget& window)
{
    const QRect frame = availableScreenFrame();
    window.move(frame.center() - QPoint(window.width() / 2, window.height() / 2));
}

// A window with its frame inside the screen's usable area: smaller when the area is, its content
// scrolling then.
void keepOnScreen(QWidget& window)
{
    const QRect frame = availableScreenFrame();
    // The room the title bar and borders take. resize() counts the inside of a window but move()
    // its outer frame, so both sizes are needed.
    const QSize margins = window.frameGeometry().size() - window.size();
    const QSize room = (frame.size() - margins).expandedTo(QSize(1, 1));
    if (window.width() > room.width() || window.height() > room.height()) {
        // The minimum has to come down first, because Qt does not resize a window below its
        // minimum.
        window.setMinimumSize(window.minimumSize().boundedTo(room));
        window.resize(window.size().boundedTo(room));
    }
    const QRect outer = window.frameGeometry();
    // QRect's right() is the last pixel inside, hence the + 1: on a width of 1920 an outer width
    // of 1300 may start at 620 at most, which makes the edges meet exactly. An oversized window is
    // put at the left and top edge.
    window.move(
        std::clamp(outer.x(), frame.left(), std::max(frame.left(), frame.right() + 1 - outer.width())),
        std::clamp(outer.y(), frame.top(), std::max(frame.top(), frame.bottom() + 1 - outer.height())));
}

// The common last step for every window here except the control window, which has its own place
// and entrance.
void bringToFront(QWidget& window)
{
    window.show();
    // The frame's margins are known once the window is shown.
    keepOnScreen(window);
    window.raise();
    window.activateWindow();
}
} // namespace

void TessellariumAppWindows::showDiagnosticsWindow()
{
    if (!ui_)
        ui_ = std::make_unique<Ui>();
    host_.refreshRuntimeServices();
    if (!ui_->diagnosticsWindow) {
        makeDiagnosticsWindow(std::nullopt);
    } else if (auto* view = dynamic_cast<TessellariumDiagnosticsWindowView*>(ui_->diagnosticsWindow.data())) {
        view->refresh();
    }
    bringToFront(*ui_->diagnosticsWindow);
}

// Makes the window and replaces the one held before. With a geometry it goes exactly there, as
// when the language changes; without one it is centred.
void TessellariumAppWindows::makeDiagnosticsWindow(std::optional<QRect> geometry)
{
    auto window = std::make_unique<TessellariumDiagnosticsWindowView>(host_);
    window->setObjectName(kDiagnosticsWindowIdentifier);
    window->setWindowTitle("Tessellarium Diagnostics");
    window->resize(1280, 860);
    applyWindowSizing(*window, {1280, 860}, {980, 760});
    if (geometry)
        window->setGeometry(*geometry);
    else
        centre(*window);
    ui_->diagnosticsWindow = window.get();
    ui_->diagnosticsWindowRetainer = std::move(window);
    auto* language = host_.services().language;
    // The remaking below comes through this method again. Subscribing a second time would make one
    // language change build the window twice.
    if (!language || ui_->diagnosticsLanguageSubscription)
        return;
    ui_->diagnosticsLanguageSubscription =
        std::make_unique<Subscription>(language->selection().subscribe([this](const TessellariumLanguage&) {
            // After the picker's own change has run: the old window goes, the new one takes its place.
            eventloop::postToMainThread([this, self = std::weak_ptr<TessellariumAppWindows*>(self_)] {
                // By the time this runs, the object or the window may be gone; then there is
                // nothing to rebuild, and the next opening reads the language anyway.
                if (!self.lock() || !ui_ || !ui_->diagnosticsWindow)
                    return;
                // Place and visibility are read before the reset, which destroys the old window
                // and empties the weak slot.
                const QRect geometry = ui_->diagnosticsWindow->geometry();
                const bool shown = ui_->diagnosticsWindow->isVisible();
                ui_->diagnosticsWindowRetainer.reset();
                makeDiagnosticsWindow(geometry);
                // A window that was hidden is rebuilt but stays hidden.
                if (shown)
                    ui_->diagnosticsWindow->show();
            });
        }));
}

// Serves both the running check and its outcome: one box is made once and its texts, icon and
// buttons are changed on each call.
void TessellariumAppWindows::showUpdateCheckResult(const TessellariumUpdateCheckBoxContent& content,
                                                   std::function<void()> dismissed)
{
    if (!ui_)
        ui_ = std::make_unique<Ui>();
    if (!ui_->updateCheckResultWindow) {
        auto box =
            std::make_unique<QMessageBox>(QMessageBox::Information, QString(), QString(), QMessageBox::Ok);
        // Not modal, so the program stays usable while a check runs.
        box->setModal(false);
        QObject::connect(box.get(), &QMessageBox::buttonClicked, box.get(), [this](QAbstractButton* button) {
            // The signal reports every button; only the release-notes one opens a page, and only
            // while a link is set.
            if (!ui_ || !button || button != ui_->updateCheckReleaseNotesButton ||
                !ui_->updateCheckReleaseNotesLink)
                return;
            const QUrl page(qtText(*ui_->updateCheckReleaseNotesLink));
            if (auto& open = host_.services().openUrl)
                open(page);
            else
                (void)QDesktopServices::openUrl(page);
        });
        // Closed by a button, Escape or the window's close: whoever asked hears it once.
        QObject::connect(box.get(), &QMessageBox::finished, box.get(), [this](int) {
            if (!ui_)
                return;
            // The callback is taken out before it runs. If it shows the box again, the new
            // callback it installs is kept and not wiped afterwards.
            if (auto dismissedNow = std::exchange(ui_->updateCheckDismissed, {}))
                dismissedNow();
        });
        ui_->updateCheckResultWindow = std::move(box);
    }
    auto* box = static_cast<QMessageBox*>(ui_->updateCheckResultWindow.get());
    // A callback from an earlier call is dropped unheard; the latest caller alone is told about
    // the closing.
    ui_->updateCheckDismissed = std::move(dismissed);
    const auto word = [](const char* key, const char* english) {
        return qtText(localizedStringUsingStoredLanguage(key, english, std::nullopt));
    };
    // Titled as the menu item that asked, in the language stored now.
    box->setWindowTitle(word("Check for Updates", "Check for Updates"));
    box->setIcon(content.isFailure ? QMessageBox::Warning : QMessageBox::Information);
    // While the check runs its one button gives the check up; once it has ended, OK closes the box.
    const auto closing = content.isChecking ? QMessageBox::Cancel : QMessageBox::Ok;
    // Setting the standard buttons makes them anew, so it is skipped if the right one is there
    // already. This matters when a box is updated while it is on screen.
    if (box->standardButtons() != QMessageBox::StandardButtons(closing))
        box->setStandardButtons(closing);
    if (auto* button = box->button(closing)) {
        button->setText(content.isChecking ? word("consumer.setup.action.cancel", "Cancel")
                                           : word("OK", "OK"));
        button->setAccessibleName(button->text());
    }
    ui_->updateCheckReleaseNotesLink = content.releaseNotesLink;
    if (content.releaseNotesLink && !ui_->updateCheckReleaseNotesButton)
        ui_->updateCheckReleaseNotesButton = box->addButton(QString(), QMessageBox::ActionRole);
    if (!content.releaseNotesLink && ui_->updateCheckReleaseNotesButton) {
        // removeButton takes the button out of the box but does not delete it. The delete also
        // empties the weak pointer, so the next step finds no button.
        box->removeButton(ui_->updateCheckReleaseNotesButton);
        delete ui_->updateCheckReleaseNotesButton.data();
    }
    if (auto* notes = ui_->updateCheckReleaseNotesButton.data()) {
        notes->setText(word("Release Notes", "Release Notes"));
        notes->setAccessibleName(notes->text());
        // The link can be read here without a check: after the two steps above the button exists
        // only if the content has a link.
        notes->setToolTip(qtText(*content.releaseNotesLink));
    }
    box->setDefaultButton(qobject_cast<QPushButton*>(box->button(closing)));
    // Named explicitly because, with OK and a release-notes button side by side, Qt finds no
    // escape button by itself, and Escape would then do nothing.
    box->setEscapeButton(box->button(closing));
    box->setText(QString::fromStdString(content.text));
    bringToFront(*box);
}

QWidget* TessellariumAppWindows::updateCheckResultWindow() const
{
    return ui_ ? ui_->updateCheckResultWindow.get() : nullptr;
}

void TessellariumAppWindows::showBugReportWindow()
{
    if (!ui_)
        ui_ = std::make_unique<Ui>();
    host_.refreshRuntimeServices();
    // True for an empty slot too, so the window is made on first use and again if it was
    // destroyed.
    if (!isBugReportWindow(ui_->bugReportWindow)) {
        auto window = std::make_unique<TessellariumCustomerMessageWindowView>(host_);
        window->setObjectName(kBugReportWindowIdentifier);
        const auto selection = TessellariumLanguageStore::readStoredSelection();
        window->setWindowTitle(qtText(
            localizedString("customer-message.window-title", "Send feedback to quorvatel.io", selection)));
        // On a screen smaller than 470 by 520 the window starts at the screen's size.
        window->resize(QSize(470, 520).boundedTo(availableScreenFrame().size()));
        centre(*window);
        ui_->bugReportWindow = window.get();
        ui_->bugReportWindowRetainer = std::move(window);
    }
    bringToFront(*ui_->bugReportWindow);
}

void TessellariumAppWindows::showDesignDemoWindow()
{
    if (!ui_)
        ui_ = std::make_unique<Ui>();
    designDemoWindowsRequestedForDisplay_.insert("noir-signal");
    // A reference into the map, valid throughout the method. On first use the lookup itself
    // creates the entry, holding null.
    auto& slot = ui_->designDemoWindows["noir-signal"];
    if (!slot) {
        slot = std::make_unique<NoirVariantDemoWindowView>(noirSignalDemoConfiguration(),
                                                           NoirVariantDemoStyle::signal);
        // A prototype window offers neither miniaturize nor zoom.
        slot->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
        slot->setObjectName(kDesignDemoWindowIdentifier);
        slot->setWindowTitle("Noir Signal");
        slot->resize(390, 620);
        applyWindowSizing(*slot, {390, 620}, {340, 520});
        centre(*slot);
    }
    bringToFront(*slot);
}

// ---------------------------------------------------------------------------------------------
// Appearance

void TessellariumAppWindows::scheduleAppearanceRefresh()
{
    // Triggers less than 0.04 s apart (the palette change and the theme notification) make one refresh.
    pendingAppearanceRefreshWorkItem_ = std::make_unique<ScheduledWake>(
        ScheduledWake::after(40ms, [weak = std::weak_ptr<TessellariumAppWindows*>(self_)] {
            // The wake may fire after this object is gone, so it goes through the weak pointer.
            if (auto strong = weak.lock())
                (*strong)->performAppearanceRefresh();
        }));
}

void TessellariumAppWindows::performAppearanceRefresh()
{
    auto& revision = TessellariumAppearanceStateStore::shared().revision;
    // The number itself means nothing; raising it makes each refresh a change that observers of
    // the store can see.
    revision.set(revision.get() + 1);
    if (QWidget* window = controlWindow())
        window->update();
    // Must come before the refresh. The texts are the same after a theme change, so without this
    // drawStatusItem would find nothing new and keep the icon in the old colours.
    forgetTrayPresentation();
    refreshTrayStatusItem();
}

} // namespace tess
