/*
 * Works out where on a screen a window may be placed, taking docks and panels off Qt's answer when
 * Qt offers the whole screen on X11. usableScreenFrame picks the screen, reservedEdgesRemoved
 * decides whether a correction is needed, x11DockWindows reads the windows from the X server, and
 * reservedScreenEdges reduces them to four edge widths. Those widths are device pixels of the X
 * root window and are converted to the screen's points only at the end. When the X server gives no
 * usable answer, Qt's area is returned as it came.
 */
#include "app/windows/TessellariumScreenWorkArea.h"

#include <QGuiApplication>
#include <QScreen>

#if defined(TESS_HAVE_XCB)
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tess {

// Needs no X connection, so it can run on made-up windows. Each edge keeps the widest claim, not
// the sum: two windows asking for 30 and 50 at the top reserve 50, since struts are measured from
// the root's edge.
TessellariumReservedScreenEdges reservedScreenEdges(const std::vector<TessellariumDockWindow>& windows,
                                                    QSize rootSize)
{
    TessellariumReservedScreenEdges edges;
    const QRect root(QPoint(0, 0), rootSize);
    for (const auto& window : windows) {
        TessellariumReservedScreenEdges own;
        // A strut wins over the frame even when its values are all zero, so a dock that asks for
        // zero reserves nothing.
        if (window.hasStrut) {
            own = window.strut;
        } else if (window.isDock) {
            // Only the part on the root window counts; a dock parked wholly outside it reserves
            // nothing.
            const QRect frame = window.frame.intersected(root);
            if (frame.isEmpty())
                continue;
            // A panel lies along an edge: the band from its far side to the nearer edge across its short
            // side.
            if (frame.width() >= frame.height()) {
                // QRect::bottom() is the last row inside, hence the + 1. On a root 1080 high, a
                // panel at y 0 with height 30 gives top = 29 + 1 = 30, and one at y 1040 with
                // height 40 gives bottom = 1080 - 1040 = 40.
                if (frame.center().y() < root.center().y())
                    own.top = frame.bottom() + 1;
                else
                    own.bottom = root.height() - frame.top();
            } else {
                if (frame.center().x() < root.center().x())
                    own.left = frame.right() + 1;
                else
                    own.right = root.width() - frame.left();
            }
        } else {
            continue;
        }
        // Clamping keeps a negative or oversized claim from widening the area or passing the
        // opposite edge. std::clamp needs a root size that is not negative.
        edges.left = std::max(edges.left, std::clamp(own.left, 0, rootSize.width()));
        edges.right = std::max(edges.right, std::clamp(own.right, 0, rootSize.width()));
        edges.top = std::max(edges.top, std::clamp(own.top, 0, rootSize.height()));
        edges.bottom = std::max(edges.bottom, std::clamp(own.bottom, 0, rootSize.height()));
    }
    return edges;
}

namespace {

#if defined(TESS_HAVE_XCB)
// xcb hands out replies allocated with malloc, so they must go back through free, not delete.
struct FreeDeleter {
    void operator()(void* pointer) const { std::free(pointer); }
};
template <typename T> using XcbReply = std::unique_ptr<T, FreeDeleter>;

// The 1 asks only for an atom that already exists. A name no client has registered yields
// XCB_ATOM_NONE, the same as a failed request, and callers treat both as an absent property.
xcb_atom_t internAtom(xcb_connection_t* connection, const char* name)
{
    XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : XCB_ATOM_NONE;
}

// Reads at most `count` 32-bit items and gives an empty list when the property is missing or has
// another type or format. The list may be shorter than `count`, so callers check its size before
// indexing. The values are copied because their memory belongs to the reply.
std::vector<uint32_t> cardinals(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property,
                                xcb_atom_t type, uint32_t count)
{
    if (property == XCB_ATOM_NONE)
        return {};
    XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, property, type, 0, count), nullptr));
    if (!reply || reply->format != 32 || reply->type != type)
        return {};
    const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
    const int length = xcb_get_property_value_length(reply.get()) / 4;
    return std::vector<uint32_t>(values, values + std::max(length, 0));
}

// The docks and strut holders among the root window's mapped children.
std::optional<std::pair<std::vector<TessellariumDockWindow>, QSize>> x11DockWindows()
{
    // The connection is Qt's own and must not be closed here. On a platform other than X11 there
    // is none, and the caller keeps Qt's area.
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection || xcb_connection_has_error(connection))
        return std::nullopt;
    const xcb_setup_t* setup = xcb_get_setup(connection);
    const xcb_screen_t* screen = setup ? xcb_setup_roots_iterator(setup).data : nullptr;
    if (!screen)
        return std::nullopt;
    const xcb_atom_t strutPartial = internAtom(connection, "_NET_WM_STRUT_PARTIAL");
    const xcb_atom_t strut = internAtom(connection, "_NET_WM_STRUT");
    const xcb_atom_t windowType = internAtom(connection, "_NET_WM_WINDOW_TYPE");
    const xcb_atom_t dock = internAtom(connection, "_NET_WM_WINDOW_TYPE_DOCK");
    XcbReply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(connection, xcb_query_tree(connection, screen->root), nullptr));
    if (!tree)
        return std::nullopt;
    std::vector<TessellariumDockWindow> found;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    for (int i = 0; i < count; ++i) {
        const xcb_window_t child = children[i];
        XcbReply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
            connection, xcb_get_window_attributes(connection, child), nullptr));
        // A window can vanish between the tree query and this request; its missing reply skips
        // that window, not the whole search.
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
            continue;
        TessellariumDockWindow window;
        // The first four of the twelve values are left, right, top and bottom, the same order as
        // the older four-value property and as the fields filled below.
        auto struts = cardinals(connection, child, strutPartial, XCB_ATOM_CARDINAL, 12);
        if (struts.size() < 4)
            struts = cardinals(connection, child, strut, XCB_ATOM_CARDINAL, 4);
        if (struts.size() >= 4) {
            window.hasStrut = true;
            window.strut = {static_cast<int>(struts[0]), static_cast<int>(struts[1]),
                            static_cast<int>(struts[2]), static_cast<int>(struts[3])};
        }
        const auto types = cardinals(connection, child, windowType, XCB_ATOM_ATOM, 16);
        window.isDock = dock != XCB_ATOM_NONE && std::find(types.begin(), types.end(), dock) != types.end();
        if (!window.hasStrut && !window.isDock)
            continue;
        // Geometry is relative to the parent, and these are direct children of the root, so the
        // position is already in root coordinates.
        XcbReply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(connection, xcb_get_geometry(connection, child), nullptr));
        if (!geometry)
            continue;
        window.frame = QRect(geometry->x, geometry->y, geometry->width, geometry->height);
        found.push_back(window);
    }
    return std::make_pair(std::move(found), QSize(screen->width_in_pixels, screen->height_in_pixels));
}
#endif

// Without a window manager nothing reports the desktop's work area, and Qt offers the whole screen.
QRect reservedEdgesRemoved(const QScreen& screen, QRect available)
{
#if defined(TESS_HAVE_XCB)
    // An available area that differs from the full geometry already has a work area taken off;
    // subtracting the docks again would reserve their space twice.
    if (QGuiApplication::platformName() != QLatin1String("xcb") || available != screen.geometry())
        return available;
    const auto docks = x11DockWindows();
    if (!docks)
        return available;
    const auto edges = reservedScreenEdges(docks->first, docks->second);
    if (edges == TessellariumReservedScreenEdges{})
        return available;
    // The root's device pixels in the screen's points.
    const double ratio = screen.devicePixelRatio() > 0 ? screen.devicePixelRatio() : 1;
    const QRect whole = screen.geometry();
    const QRect native(QPoint(static_cast<int>(std::lround(whole.x() * ratio)),
                              static_cast<int>(std::lround(whole.y() * ratio))),
                       QSize(static_cast<int>(std::lround(whole.width() * ratio)),
                             static_cast<int>(std::lround(whole.height() * ratio))));
    // Struts count from the root's edges, not from this screen's. With a left strut of 60, a
    // monitor starting at x 1920 loses nothing after the intersection. The - 1 is there because
    // this QRect constructor takes an inclusive bottom-right corner.
    const QRect clear =
        QRect(QPoint(edges.left, edges.top),
              QPoint(docks->second.width() - edges.right - 1, docks->second.height() - edges.bottom - 1))
            .intersected(native);
    // When the claims leave nothing of this screen, the full area is more use than an empty one.
    if (clear.isEmpty())
        return available;
    // Offsets round up and sizes round down to stay off the panels: at a ratio of 1.5, a top band
    // of 31 device pixels starts the area at 21 points, not 20.
    const QRect points(QPoint(whole.x() + static_cast<int>(std::ceil((clear.left() - native.left()) / ratio)),
                              whole.y() + static_cast<int>(std::ceil((clear.top() - native.top()) / ratio))),
                       QSize(static_cast<int>(std::floor(clear.width() / ratio)),
                             static_cast<int>(std::floor(clear.height() / ratio))));
    return available.intersected(points);
#else
    (void)screen;
    return available;
#endif
}

} // namespace

// The order of fallbacks matters: the fixed frame is reached only when even the primary screen is
// missing, so callers get a non-empty start without testing for a screen.
QRect usableScreenFrame(const QScreen* screen)
{
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return QRect(0, 0, 1440, 900);
    return reservedEdgesRemoved(*screen, screen->availableGeometry());
}

} // namespace tess
