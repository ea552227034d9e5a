#pragma once

#include <string>
#include <vector>

namespace tess {

// The design demo windows; one so far.
enum class TessellariumDesignDemoWindowID { noirSignal };
struct TessellariumDesignDemoDescriptor {
    TessellariumDesignDemoWindowID id;
    const char* rawValue;
    const char* windowIdentifier;
    const char* title;
    const char* description;
    const char* symbol;
};
const std::vector<TessellariumDesignDemoDescriptor>& designDemoWindows();

// A colour of the prototype in sRGB components with its opacity.
struct NoirColor {
    double red = 0, green = 0, blue = 0, opacity = 1;
    bool operator==(const NoirColor&) const = default;
};

// The static content of the dark prototype: one sample signal board.
struct NoirTerminalDemoConfiguration {
    struct Row {
        std::string index, title, value, detail;
        bool operator==(const Row&) const = default;
    };
    struct Stat {
        std::string label, value;
        bool operator==(const Stat&) const = default;
    };
    std::string title;
    std::string status;
    std::string subtitle;
    NoirColor accent;
    NoirColor topTint;
    NoirColor bottomTint;
    NoirColor panelFill;
    double panelStrokeOpacity = 0;
    double statFillOpacity = 0;
    std::vector<Row> rows;
    std::vector<Stat> stats;
};
const NoirTerminalDemoConfiguration& noirSignalDemoConfiguration();

enum class NoirVariantDemoStyle { ledger, grid, signal, vault, operatorConsole };

// What the layouts decide from the rows alone.
struct NoirVariantLayout {
    // The signal board's meter of the row at `position` (from 0): 0.92, 0.66, 0.7, 0.38, then 0.5.
    static double signalFillFraction(std::size_t position);
    // The meter's drawn width: the larger of the track's share and 8 points (a fraction above 1 is not
    // clamped).
    static double signalFillWidth(double trackWidth, double fraction);
};

} // namespace tess
