/*
 * Turns reported content positions into the geometry and opacity of a scroll thumb.
 * recordContentMetrics stores each report and stamps counted moves; indicator reads that state
 * with the pointer flag. Callers pass the time in, so both must use the same clock.
 */
#include "app/presentation/TessellariumConsumerScrollIndicator.h"

#include <algorithm>
#include <cmath>

namespace tess {

bool TessellariumConsumerScrollState::recordContentMetrics(double minimumY, double height,
                                                           std::chrono::system_clock::time_point now)
{
    const bool moved = hasMeasuredContent && std::abs(minimumY - contentMinimumY) > 0.5;
    if (moved)
        lastMovementAt = now;
    // Stored even when the move was too small to count, so the next report is compared with this
    // one.
    contentHeight = height;
    contentMinimumY = minimumY;
    hasMeasuredContent = true;
    return moved;
}

bool TessellariumConsumerScrollState::isScrollActive(std::chrono::system_clock::time_point now) const
{
    return lastMovementAt && now - *lastMovementAt < kConsumerScrollActivityDuration;
}

bool TessellariumConsumerScrollState::showsIndicator() const
{
    return viewportHeight > 0 && viewportHeight + 1 < contentHeight;
}

TessellariumConsumerScrollIndicator
TessellariumConsumerScrollState::indicator(double width, double height,
                                           std::chrono::system_clock::time_point now) const
{
    TessellariumConsumerScrollIndicator thumb;
    thumb.isShown = showsIndicator();
    const double track = std::max(height - 10, 0.0);
    const double proportional =
        contentHeight > 0 ? track * std::min(viewportHeight / contentHeight, 1.0) : track;
    // The track limit is applied last, so the 20-point minimum cannot outgrow a short track.
    thumb.thumbLength = std::min(std::max(proportional, 20.0), track);
    const double scrolled = contentMinimumY <= 0 ? -contentMinimumY : 0;
    // The divisor of at least 1 avoids dividing by zero when content fits. Height 110, viewport
    // 200, content 800 and top -300 give track 100, thumb 25, progress 0.5 and centerY 12.5 + 37.5
    // + 5 = 55.
    const double progress = std::min(scrolled / std::max(contentHeight - viewportHeight, 1.0), 1.0);
    const bool visible = isPointerInside || isScrollActive(now);
    thumb.thumbWidth = visible ? 2 : 1;
    thumb.opacity = visible ? 0.84 : 0;
    thumb.centerX = std::max(width - 3 - thumb.thumbWidth / 2, thumb.thumbWidth / 2);
    thumb.centerY = thumb.thumbLength / 2 + std::max(track - thumb.thumbLength, 0.0) * progress + 5;
    return thumb;
}

} // namespace tess
