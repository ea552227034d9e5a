#include "app/windows/TessellariumKeyCapableBorderlessPanel.h"

#include <QMouseEvent>

namespace tess {

TessellariumKeyCapableBorderlessPanel::TessellariumKeyCapableBorderlessPanel(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint)
{
    setAttribute(Qt::WA_TranslucentBackground);
    // A click anywhere gives the window the keyboard; Tab passes it by, since it shows nothing when it
    // holds the keyboard and names nothing a person could press.
    setFocusPolicy(Qt::ClickFocus);
}

bool TessellariumKeyCapableBorderlessPanel::isInDragRegion(const QPoint& location) const
{
    // In window coordinates with y growing downwards: 13 to 135 from the top edge.
    const int maxX = width();
    return location.x() >= maxX - 355 && location.x() <= maxX - 13 && location.y() >= 13 &&
           location.y() <= 135;
}

void TessellariumKeyCapableBorderlessPanel::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        activateWindow();
        raise();
        if (isInDragRegion(event->position().toPoint())) {
            dragStartMouseLocation_ = event->globalPosition().toPoint();
            dragStartWindowOrigin_ = pos();
            event->accept();
            return;
        }
    }
    QWidget::mousePressEvent(event);
}

void TessellariumKeyCapableBorderlessPanel::mouseMoveEvent(QMouseEvent* event)
{
    if ((event->buttons() & Qt::LeftButton) && dragStartMouseLocation_ && dragStartWindowOrigin_) {
        move(*dragStartWindowOrigin_ + (event->globalPosition().toPoint() - *dragStartMouseLocation_));
        event->accept();
        return;
    }
    QWidget::mouseMoveEvent(event);
}

void TessellariumKeyCapableBorderlessPanel::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && dragStartMouseLocation_) {
        dragStartMouseLocation_.reset();
        dragStartWindowOrigin_.reset();
        event->accept();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

} // namespace tess
