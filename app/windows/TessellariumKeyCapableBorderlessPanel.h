#pragma once

#include <QPoint>
#include <QWidget>

#include <optional>

namespace tess {

// The control window's frameless panel: it takes the keyboard on every click, and a drag that starts
// in the top area of the main island column moves it.
class TessellariumKeyCapableBorderlessPanel : public QWidget {
public:
    explicit TessellariumKeyCapableBorderlessPanel(QWidget* parent = nullptr);

    // The 342 x 122 region whose top-right corner lies 13 points in from the content's top-right corner.
    bool isInDragRegion(const QPoint& location) const;
    bool isDragging() const { return dragStartMouseLocation_.has_value(); }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    std::optional<QPoint> dragStartMouseLocation_;
    std::optional<QPoint> dragStartWindowOrigin_;
};

} // namespace tess
