#pragma once

#include <chrono>
#include <optional>

namespace tess {

// The consumer windows' scroll indicator: a thin capsule at the trailing edge, shown while the pointer
// is over the view or for a while after the content moved, in place of the system's scroll bar.
constexpr std::chrono::milliseconds kConsumerScrollActivityDuration{1250};
// The width kept free of content at a scrolling view's trailing edge for its thumb (drawn 3 points in
// from the edge, at most 2 wide), with a point to spare.
constexpr int kConsumerScrollThumbLane = 6;

struct TessellariumConsumerScrollIndicator {
    bool isShown = false;
    double thumbWidth = 1;
    double thumbLength = 0;
    double opacity = 0;
    double centerX = 0;
    double centerY = 0;
    bool operator==(const TessellariumConsumerScrollIndicator&) const = default;
};

// What the view knows of itself and its content, read on the one time source.
struct TessellariumConsumerScrollState {
    double viewportHeight = 0;
    double contentHeight = 0;
    // The content's top edge in the view: 0 at rest at the top, negative when scrolled down.
    double contentMinimumY = 0;
    bool hasMeasuredContent = false;
    bool isPointerInside = false;
    std::optional<std::chrono::system_clock::time_point> lastMovementAt;

    // Records the content's place and height. A move of more than half a point counts as scrolling,
    // except on the first report; a change of height alone does not. True when it counted.
    bool recordContentMetrics(double minimumY, double height, std::chrono::system_clock::time_point now);
    // Scrolled within the last 1.25 s.
    bool isScrollActive(std::chrono::system_clock::time_point now) const;
    // The content is more than a point taller than the view.
    bool showsIndicator() const;
    // The thumb in an overlay `width` by `height` points.
    TessellariumConsumerScrollIndicator indicator(double width, double height,
                                                  std::chrono::system_clock::time_point now) const;
};

} // namespace tess
