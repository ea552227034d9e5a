/*
 * Small conversions for the diagnostics cards: an optional date to text, a workflow role to a
 * tone, and a content width to a column width. None of them keeps state.
 */
#include "app/diagnostics/TessellariumDiagnosticsFormatting.h"

#include "core/TessellariumActivityLogEntry.h"

#include <algorithm>

namespace tess {

std::optional<std::string> diagnosticsTimestampText(std::optional<std::chrono::system_clock::time_point> date)
{
    if (!date)
        return std::nullopt;
    // The activity log's own stamp: the same form, the same zone.
    return formatActivityLogTimestamp(*date);
}

TessellariumDiagnosticsTone backupEngineWorkflowTintTone(BackupEngineWorkflowTintRole role)
{
    // There is no default case, so a compiler that warns about unhandled enumerators can point out
    // a new role; a value outside the enumerators falls through to faded.
    switch (role) {
    case BackupEngineWorkflowTintRole::secondary:
        return TessellariumDiagnosticsTone::faded;
    case BackupEngineWorkflowTintRole::info:
        return TessellariumDiagnosticsTone::blue;
    case BackupEngineWorkflowTintRole::warning:
        return TessellariumDiagnosticsTone::amber;
    case BackupEngineWorkflowTintRole::success:
        return TessellariumDiagnosticsTone::green;
    case BackupEngineWorkflowTintRole::danger:
        return TessellariumDiagnosticsTone::danger;
    }
    return TessellariumDiagnosticsTone::faded;
}

double TessellariumDiagnosticsWindowLayout::columnWidth(double contentWidth)
{
    // The 60 is the two margins of 30. A width of 1480 gives 1420, 1600 is capped at 1440, and 40
    // gives 0 instead of a negative width.
    return std::min(std::max(contentWidth - 60, 0.0), 1440.0);
}

} // namespace tess
