#pragma once

#include "core/UUID.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tess {

enum class TessellariumActivityLogEntryKind { action, error };

// "Action" / "Error": the text used in export lines and in the diagnostics file.
std::string_view rawValue(TessellariumActivityLogEntryKind kind);
std::optional<TessellariumActivityLogEntryKind> activityLogEntryKind(std::string_view rawValue);

// One report accepted by the activity log.
struct TessellariumActivityLogEntry {
    UUID id;
    std::chrono::system_clock::time_point recordedAt;
    std::string source;
    TessellariumActivityLogEntryKind kind = TessellariumActivityLogEntryKind::action;
    std::string message;

    // "[yyyy-MM-dd HH:mm:ss] [source] [Kind] message", local time; nothing escaped. Any thread.
    std::string exportLine() const;

    bool operator==(const TessellariumActivityLogEntry&) const = default;
};

// "yyyy-MM-dd HH:mm:ss" in the local time zone as it was when first used. Any thread.
std::string formatActivityLogTimestamp(std::chrono::system_clock::time_point time);

} // namespace tess
