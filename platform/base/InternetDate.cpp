/*
 * Turns time points into UTC date texts and back. Parsing checks the fixed positions first, then
 * the zone, then whether the date and time exist, and only then computes the instant; text that
 * fails gives an empty result. Neither function keeps state between calls.
 */
#include "platform/base/InternetDate.h"

#include <cstdio>

namespace tess {

std::string formatInternetDate(std::chrono::system_clock::time_point date)
{
    // Flooring, unlike truncation toward zero, also holds before 1970: half a second before the
    // epoch becomes 1969-12-31T23:59:59Z, and the time of day below is never negative.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(date);
    const auto days = std::chrono::floor<std::chrono::days>(seconds);
    const std::chrono::year_month_day ymd(days);
    const std::chrono::hh_mm_ss time(seconds - days);
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                  static_cast<long>(time.seconds().count()));
    return buffer;
}

std::optional<std::chrono::system_clock::time_point> parseInternetDate(std::string_view text)
{
    auto digits = [&](std::size_t at, std::size_t count, int& out) {
        if (at + count > text.size())
            return false;
        out = 0;
        for (std::size_t i = at; i < at + count; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return false;
            out = out * 10 + (text[i] - '0');
        }
        return true;
    };
    int year, month, day, hour, minute, second;
    // The length test must come first, as the separators are indexed directly; it also leaves at
    // least one character for the zone.
    if (text.size() < 20 || !digits(0, 4, year) || text[4] != '-' || !digits(5, 2, month) || text[7] != '-' ||
        !digits(8, 2, day) || text[10] != 'T' || !digits(11, 2, hour) || text[13] != ':' ||
        !digits(14, 2, minute) || text[16] != ':' || !digits(17, 2, second))
        return std::nullopt;
    int offsetMinutes = 0;
    const auto zone = text.substr(19);
    if (zone == "Z") {
        offsetMinutes = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        int zoneHours, zoneMinutes;
        if (!digits(20, 2, zoneHours) || !digits(23, 2, zoneMinutes) || zoneHours > 23 || zoneMinutes > 59)
            return std::nullopt;
        offsetMinutes = (zoneHours * 60 + zoneMinutes) * (zone[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year(year),
                                           std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    // Two digits can still spell month 13 or 30 February, which ok() refuses before the conversion
    // to days.
    if (!date.ok() || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    // The offset is how far local time is ahead of UTC, so it is subtracted: 10:15:30+02:00 gives
    // 08:15:30 UTC.
    return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
           std::chrono::seconds(second) - std::chrono::minutes(offsetMinutes);
}

} // namespace tess
