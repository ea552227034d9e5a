#include "core/TessellariumActivityLogEntry.h"

#include "core/RawValueTable.h"

#include <array>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>

namespace tess {

namespace {

constexpr RawValueEntry<TessellariumActivityLogEntryKind> kKindTexts[] = {
    {TessellariumActivityLogEntryKind::action, "Action"},
    {TessellariumActivityLogEntryKind::error, "Error"},
};

std::mutex& timestampFormatterLock()
{
    static std::mutex lock;
    return lock;
}

} // namespace

std::string_view rawValue(TessellariumActivityLogEntryKind kind)
{
    const auto* entry = rawValueTableEntry(kKindTexts, kind);
    return entry ? entry->raw : std::string_view();
}

std::optional<TessellariumActivityLogEntryKind> activityLogEntryKind(std::string_view text)
{
    return rawValueTableKind(kKindTexts, text);
}

std::string formatActivityLogTimestamp(std::chrono::system_clock::time_point time)
{
    auto seconds = std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
    auto clockTime = static_cast<std::time_t>(seconds);
    std::tm local{};
    char text[96];
    {
        // localtime_r reads the zone once and keeps it, so the lines of one run all use the zone the
        // process started in; the lock keeps that first read and every conversion one at a time.
        std::lock_guard lock(timestampFormatterLock());
        if (::localtime_r(&clockTime, &local) == nullptr)
            return {};
    }
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

std::string TessellariumActivityLogEntry::exportLine() const
{
    std::string line;
    line.reserve(source.size() + message.size() + 40);
    line += "[";
    line += formatActivityLogTimestamp(recordedAt);
    line += "] [";
    line += source;
    line += "] [";
    line += rawValue(kind);
    line += "] ";
    line += message;
    return line;
}

} // namespace tess
