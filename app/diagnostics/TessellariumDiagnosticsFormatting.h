#pragma once

#include "app/presentation/BackupEngineWorkflowPresentation.h"

#include <chrono>
#include <optional>
#include <string>

namespace tess {

// The colours the diagnostics cards speak in, named by meaning; the views turn them into the
// appearance's colours.
enum class TessellariumDiagnosticsTone {
    green, // sRGB 0.19, 0.50, 0.26
    blue,  // sRGB 0.24, 0.46, 0.78
    amber, // sRGB 0.79, 0.54, 0.12
    muted, // the secondary colour at 0.45
    faded, // the secondary colour at 0.55 (the workflow's secondary role)
    secondary,
    danger, // red at 0.82
};

struct TessellariumDiagnosticsDial {
    std::string caption;
    std::string value;
    TessellariumDiagnosticsTone tone = TessellariumDiagnosticsTone::muted;
    bool operator==(const TessellariumDiagnosticsDial&) const = default;
};

struct TessellariumDiagnosticsDetail {
    std::string label;
    std::string value;
    bool isError = false;
    bool operator==(const TessellariumDiagnosticsDetail&) const = default;
};

struct TessellariumDiagnosticsAction {
    std::string title;
    std::string symbol;
    bool isEnabled = true;
    bool isProminent = false;
    bool operator==(const TessellariumDiagnosticsAction&) const = default;
};

// One line for the activity log, as a card reports a failure of the work it started.
struct TessellariumDiagnosticsLogEntry {
    std::string source;
    std::string kind; // "action" or "error"
    std::string message;
    bool operator==(const TessellariumDiagnosticsLogEntry&) const = default;
};

// "yyyy-MM-dd HH:mm:ss" in the current time zone with a 24-hour clock, whatever the user's locale; none
// without a date.
std::optional<std::string>
diagnosticsTimestampText(std::optional<std::chrono::system_clock::time_point> date);

TessellariumDiagnosticsTone backupEngineWorkflowTintTone(BackupEngineWorkflowTintRole role);

// The window's arrangement for the width of its content area: the card column is at most 1440 wide
// inside margins of 30, and from 1480 on the engine and daemon cards share a row.
struct TessellariumDiagnosticsWindowLayout {
    static constexpr double kWideArrangementWidth = 1480;
    static double columnWidth(double contentWidth);
    static bool usesWideArrangement(double contentWidth) { return contentWidth >= kWideArrangementWidth; }
};

} // namespace tess
