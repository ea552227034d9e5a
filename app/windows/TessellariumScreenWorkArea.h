#pragma once

#include <QRect>
#include <QSize>

#include <vector>

class QScreen;

namespace tess {

// The edges a dock or panel keeps for itself, in device pixels of the whole X screen.
struct TessellariumReservedScreenEdges {
    int left = 0;
    int right = 0;
    int top = 0;
    int bottom = 0;
    bool operator==(const TessellariumReservedScreenEdges&) const = default;
};

// A dock window as X describes it: its frame on the root window and the struts it asked for, if any.
struct TessellariumDockWindow {
    QRect frame;
    bool hasStrut = false;
    TessellariumReservedScreenEdges strut;
    bool isDock = false;
};

// The edges that `windows` keep on a root window of `rootSize`: a window's struts where it set them,
// else, for a dock, the band from its frame to the nearest edge along its short side.
TessellariumReservedScreenEdges reservedScreenEdges(const std::vector<TessellariumDockWindow>& windows,
                                                    QSize rootSize);

// Where a window may go on `screen`: the screen's available geometry, less what the docks and panels
// reserve when there is no window manager to turn their struts into the desktop's work area (Qt then
// reports the whole screen as available). The primary screen when `screen` is null; a 1440 by 900
// frame at the origin without any screen.
QRect usableScreenFrame(const QScreen* screen = nullptr);

} // namespace tess
