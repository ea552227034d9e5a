/*
 * Supplies the fixed content of the design demo window and the meter arithmetic of its signal
 * board. Both accessors hand out one shared constant object, while the two layout functions are
 * pure: a row's position gives a fraction, and the fraction with the track's width gives the drawn
 * width.
 */
#include "app/diagnostics/NoirTerminalDemoConfiguration.h"

#include <algorithm>

namespace tess {

const std::vector<TessellariumDesignDemoDescriptor>& designDemoWindows()
{
    // Built on the first call and kept until the program ends, so callers may hold the returned
    // reference.
    static const std::vector<TessellariumDesignDemoDescriptor> windows{
        {TessellariumDesignDemoWindowID::noirSignal, "noir-signal", "design-demo-noir-signal", "Noir Signal",
         "Black signal cockpit with grid metrics, command-state rail, and a larger pipeline block.",
         "waveform.path.ecg.rectangle.fill"}};
    return windows;
}

const NoirTerminalDemoConfiguration& noirSignalDemoConfiguration()
{
    static const NoirTerminalDemoConfiguration configuration{
        .title = "NOIR SIGNAL",
        .status = "TRACE",
        .subtitle = "Signal board with grid metrics, command-state rail, and one large pipeline block.",
        .accent = {0.78, 0.78, 0.82, 1},
        .topTint = {0.016, 0.017, 0.021, 1},
        .bottomTint = {0.005, 0.006, 0.009, 1},
        .panelFill = {0.013, 0.014, 0.018, 1},
        .panelStrokeOpacity = 0.082,
        .statFillOpacity = 0.038,
        .rows = {{"01", "input", "steady", "scan source quiet"},
                 {"02", "feed", "pulse", "renterd accepts"},
                 {"03", "stage", "70%", "tail observed"},
                 {"04", "record", "next", "manifest after host"}},
        .stats = {{"queue", "84"}, {"staged", "83 MB"}, {"tail", "70%"}},
    };
    return configuration;
}

double NoirVariantLayout::signalFillFraction(std::size_t position)
{
    static constexpr double fractions[] = {0.92, 0.66, 0.7, 0.38};
    // The bound must match the table's length; a fifth row (position 4) gets 0.5 instead of
    // reading past the end.
    return position < 4 ? fractions[position] : 0.5;
}

double NoirVariantLayout::signalFillWidth(double trackWidth, double fraction)
{
    // A track of 200 at 0.38 gives 76, while a track of 10 gives 3.8 and is raised to 8. On a
    // track narrower than 8 the meter is wider than its track.
    return std::max(trackWidth * fraction, 8.0);
}

} // namespace tess
