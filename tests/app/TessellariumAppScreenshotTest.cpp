// Renders the status icon in each state and the control window; with TESS_SCREENSHOT_DIR set the
// images are written there as PNG files (docs/ keeps the committed ones).
#include "tests/app/AppShellEngine.h"
#include "tests/app/AppShellFixture.h"
#include "tests/app/ControlWindowStates.h"

#include "app/presentation/TessellariumControlWindowPresentation.h"
#include "app/windows/TessellariumControlWindowView.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "engine/controller/BackupEngineController.h"
#include "tests/app/ScreenshotPalette.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QPixmap>
#include <QStyle>

#include <QImage>
#include <QPainter>
#include <QWidget>

#include <cstdlib>

using namespace tess;
using namespace tess::test;

namespace {
using Layer = TessellariumTrayStatusPresentation::IconLayerPresentation;

void save(const QImage& image, const char* name)
{
    if (const char* folder = std::getenv("TESS_SCREENSHOT_DIR")) {
        ASSERT_TRUE(image.save(QString::fromUtf8(folder) + "/" + name, "PNG"));
    }
}
} // namespace

TEST(TessellariumAppScreenshotTest, TrayIconInEachStateAndTheControlWindow)
{
    struct State {
        const char* name;
        std::vector<Layer> layers;
    };
    const std::vector<State> states{
        {"setup-needed",
         {{Layer::Role::protectionHealth, Layer::LayerState::majorFault, Layer::ColorRole::red, 1, false, ""},
          {Layer::Role::ziz3OreveActivity, Layer::LayerState::warning, Layer::ColorRole::yellow, 0.35, false,
           ""},
          {Layer::Role::networkPermission, Layer::LayerState::allowed, Layer::ColorRole::green, 1, false,
           ""}}},
        {"healthy",
         {{Layer::Role::protectionHealth, Layer::LayerState::healthy, Layer::ColorRole::green, 1, false, ""},
          {Layer::Role::ziz3OreveActivity, Layer::LayerState::healthy, Layer::ColorRole::green, 1, false, ""},
          {Layer::Role::networkPermission, Layer::LayerState::allowed, Layer::ColorRole::green, 1, false,
           ""}}},
        {"uploading",
         {{Layer::Role::protectionHealth, Layer::LayerState::healthy, Layer::ColorRole::partialGreen, 1,
           false, ""},
          {Layer::Role::ziz3OreveActivity, Layer::LayerState::active, Layer::ColorRole::teal, 0.58, true, ""},
          {Layer::Role::networkPermission, Layer::LayerState::allowed, Layer::ColorRole::green, 1, true,
           ""}}},
        {"paused-by-internet",
         {{Layer::Role::protectionHealth, Layer::LayerState::warning, Layer::ColorRole::yellow, 1, false, ""},
          {Layer::Role::ziz3OreveActivity, Layer::LayerState::idle, Layer::ColorRole::gray, 1, false, ""},
          {Layer::Role::networkPermission, Layer::LayerState::paused, Layer::ColorRole::red, 1, false, ""}}},
        {"offline",
         {{Layer::Role::protectionHealth, Layer::LayerState::healthy, Layer::ColorRole::green, 1, false, ""},
          {Layer::Role::ziz3OreveActivity, Layer::LayerState::majorFault, Layer::ColorRole::red, 1, false,
           ""},
          {Layer::Role::networkPermission, Layer::LayerState::majorFault, Layer::ColorRole::red, 1, false,
           ""}}},
    };
    // One strip: each state at 8 device pixels per point on a light and a dark background.
    const int cell = 18 * 8 + 16;
    QImage strip(cell * static_cast<int>(states.size()), cell * 2, QImage::Format_ARGB32);
    strip.fill(QColor(236, 236, 240));
    QPainter painter(&strip);
    painter.fillRect(0, cell, strip.width(), cell, QColor(30, 30, 34));
    for (std::size_t i = 0; i < states.size(); ++i) {
        for (int row = 0; row < 2; ++row) {
            auto icon = drawTrayStatusIcon({}, states[i].layers, row == 1, 8);
            EXPECT_EQ(icon.width(), 144);
            icon.setDevicePixelRatio(1);
            painter.drawImage(static_cast<int>(i) * cell + 8, row * cell + 8, icon);
        }
        save(drawTrayStatusIcon({}, states[i].layers, false, 2),
             (std::string("tray-") + states[i].name + ".png").c_str());
    }
    painter.end();
    save(strip, "tray-states.png");

    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    shell.makeServices();
    auto& controller = shell.makeController();
    controller.presentMainWindow();
    auto* window = controller.controlWindow();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->size(), QSize(368, 770));
    QImage grabbed(window->size(), QImage::Format_ARGB32);
    grabbed.fill(QColor(90, 110, 140));
    QPainter onDesktop(&grabbed);
    onDesktop.drawPixmap(0, 0, window->grab());
    onDesktop.end();
    // The main island is opaque; the strip left of it is the desktop showing through.
    EXPECT_NE(grabbed.pixelColor(200, 400), QColor(90, 110, 140));
    EXPECT_EQ(grabbed.pixelColor(5, 400), QColor(90, 110, 140));
    save(grabbed, "control-window.png");
}

namespace {

// The view drawn at `scale` device pixels per point over a desktop-coloured backdrop.
QImage renderView(QWidget& view, double scale)
{
    QImage image(QSize(static_cast<int>(view.width() * scale), static_cast<int>(view.height() * scale)),
                 QImage::Format_ARGB32);
    image.setDevicePixelRatio(scale);
    image.fill(QColor(90, 110, 140));
    QPainter painter(&image);
    view.render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
    painter.end();
    return image;
}

// The view as the display shows it, over the same backdrop, at the screen's pixel ratio.
QImage grabView(QWidget& view)
{
    QImage image(view.grab().toImage().convertToFormat(QImage::Format_ARGB32));
    QImage backdrop(image.size(), QImage::Format_ARGB32);
    backdrop.setDevicePixelRatio(image.devicePixelRatio());
    backdrop.fill(QColor(90, 110, 140));
    QPainter painter(&backdrop);
    painter.drawImage(QPoint(), image);
    painter.end();
    return backdrop;
}

using tess::test::paletteFor;

} // namespace

TEST(TessellariumAppScreenshotTest, TheControlWindowInItsMainStatesInLightAndDark)
{
    ::setenv("TESSELLARIUM_RESOURCES", TESS_BUNDLE_RESOURCES_DIR, 0);
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    const QPalette original = QApplication::palette();
    AppShellHarness shell;
    shell.makeServices();
    AppShellEngine program(shell);
    auto& engine = program.engine;
    // The engine's scheduler awake, as the program's is: the actions it would take are drawn offered.
    engine->runScheduling().setSuspendedForTests(false);
    auto& controller = program.controller;
    controller->presentMainWindow();
    drainEventLoop();
    QWidget* window = controller->controlWindow();
    ASSERT_TRUE(window);
    TessellariumControlWindowView* view = nullptr;
    for (auto* child : window->findChildren<QWidget*>())
        if (auto* candidate = dynamic_cast<TessellariumControlWindowView*>(child))
            view = candidate;
    ASSERT_TRUE(view);
    const auto photos = shell.home.path() / "Pictures";
    std::filesystem::create_directories(photos / "cache");

    // First start, then guided setup's later steps and a recovery, then the states after setup.
    auto shots = controlWindowStates(shell, engine.get(), photos);
    const auto setup = guidedSetupStates(shell);
    shots.insert(shots.begin() + 1, setup.begin(), setup.end());
    for (const auto& shot : shots) {
        SCOPED_TRACE(shot.name);
        shot.arrange();
        drainEventLoop();
        // Only undoes the recovery's states for the ones after it.
        if (std::string_view(shot.name) == "setup-done")
            continue;
        // The islands' moves settle and a hidden island is unmounted.
        clock->advance(std::chrono::seconds(1));
        drainEventLoop();
        std::optional<QImage> light;
        for (const bool dark : {false, true}) {
            QApplication::setPalette(paletteFor(dark));
            view->setPalette(paletteFor(dark));
            view->refresh();
            // Laid out as a screen draws it: the window follows its content's new height first.
            // On a display server the window's new size comes back from it (sync waits for that).
            for (int pass = 0; pass < 3; ++pass) {
                QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
                QGuiApplication::sync();
                drainEventLoop();
            }
            // On a real display server (scripts/screenshots runs Xvfb at 1x and at 2x) the window is
            // grabbed at the screen's own pixel ratio; elsewhere it is drawn at both ratios.
            const bool onDisplay = QGuiApplication::platformName() == "xcb";
            if (onDisplay) {
                // The display's pointer and keyboard focus are nobody's: no hover help, no focus ring.
                QCursor::setPos(window->frameGeometry().bottomRight() + QPoint(200, 200));
                if (auto* focused = QApplication::focusWidget())
                    focused->clearFocus();
                drainEventLoop();
            }
            const std::vector<double> scales =
                onDisplay ? std::vector<double>{view->devicePixelRatioF()} : std::vector<double>{1.0, 2.0};
            for (const double scale : scales) {
                const QImage image = onDisplay ? grabView(*view) : renderView(*view, scale);
                EXPECT_EQ(image.width(), static_cast<int>(368 * scale));
                // The status island is opaque in both appearances, and the appearances differ there.
                const QColor island =
                    image.pixelColor(static_cast<int>(40 * scale), static_cast<int>(240 * scale));
                EXPECT_NE(island, QColor(90, 110, 140));
                if (!dark && scale == 1)
                    light = image;
                if (dark && scale == 1 && light) {
                    EXPECT_NE(light->pixelColor(40, 240), island);
                }
                save(image, (std::string("control-window-") + shot.name + (dark ? "-dark" : "-light") +
                             (scale == 1 ? "@1x" : "@2x") + ".png")
                                .c_str());
            }
        }
    }
    TessellariumConsumerWindowStateStore::shared().areAdvancedActionsExpanded.set(false);
    QApplication::setPalette(original);
    view->refresh();
    engine->runScheduling().setSuspendedForTests(true);
}
