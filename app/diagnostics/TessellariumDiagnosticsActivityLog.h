#pragma once

#include "core/TessellariumActivityLogEntry.h"

#include <deque>
#include <string>
#include <vector>

namespace tess {

// The activity-log card's reading of the log: the entries a search keeps, the text a copy puts on the
// clipboard and the notice shown when nothing is listed. It never changes the log.
struct TessellariumDiagnosticsActivityLog {
    // The search trimmed of blanks and line breaks; nothing left keeps every entry. Otherwise the
    // entries whose whole line (time, source, kind word, message) contains it, ignoring case, in the
    // log's order (newest first).
    static std::vector<TessellariumActivityLogEntry>
    filteredEntries(const std::deque<TessellariumActivityLogEntry>& entries, const std::string& searchText);
    // The entries' lines joined by single line feeds, none after the last.
    static std::string copiedText(const std::vector<TessellariumActivityLogEntry>& entries);
    // What the card says when the filtered list is empty.
    static const char* emptyNotice(bool logHasEntries)
    {
        return logHasEntries ? "No activity matches this search." : "No activity logged yet.";
    }
};

} // namespace tess
