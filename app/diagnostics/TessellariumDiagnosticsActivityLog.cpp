/*
 * Filters activity-log entries by a search text and joins entries into text for copying; both work
 * on exportLine, so a search matches the same text a copy produces.
 */
#include "app/diagnostics/TessellariumDiagnosticsActivityLog.h"

#include <QString>

namespace tess {

std::vector<TessellariumActivityLogEntry>
TessellariumDiagnosticsActivityLog::filteredEntries(const std::deque<TessellariumActivityLogEntry>& entries,
                                                    const std::string& searchText)
{
    const QString needle = QString::fromStdString(searchText).trimmed();
    std::vector<TessellariumActivityLogEntry> kept;
    // Kept entries are copied, so the result does not depend on the log staying unchanged.
    for (const auto& entry : entries)
        if (needle.isEmpty() ||
            QString::fromStdString(entry.exportLine()).contains(needle, Qt::CaseInsensitive))
            kept.push_back(entry);
    return kept;
}

std::string
TessellariumDiagnosticsActivityLog::copiedText(const std::vector<TessellariumActivityLogEntry>& entries)
{
    std::string text;
    for (const auto& entry : entries) {
        // The line feed goes in front of each later line: two entries give "a\nb", and no entries
        // give an empty string.
        if (!text.empty())
            text += '\n';
        text += entry.exportLine();
    }
    return text;
}

} // namespace tess
