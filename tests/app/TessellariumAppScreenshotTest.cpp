// Renders the status icon in each state and the control window; with TESS_SCREENSHOT_DIR set the
// images are written there as PNG files (docs/ keeps the committed ones).
#include "tests/app/AppShellFixture.h"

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
