#include "local-daemon/DaemonValues.h"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace tess::localdaemon {

namespace {
std::tm utcParts(TimePoint time)
{
    const std::time_t seconds = Clock::to_time_t(time);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    return parts;
}
} // namespace

std::string sqlTime(TimePoint time)
{
    const std::tm p = utcParts(time);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d+00:00", p.tm_year + 1900,
                  p.tm_mon + 1, p.tm_mday, p.tm_hour, p.tm_min, p.tm_sec);
    return buffer;
}

std::optional<TimePoint> parseSqlTime(std::string_view text)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    const std::string copy(text);
    if (std::sscanf(copy.c_str(), "%4d-%2d-%2d%*c%2d:%2d:%2d", &year, &month, &day, &hour, &minute,
                    &second) != 6)
        return std::nullopt;
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    std::time_t utc = timegm(&parts);
    // An offset such as +02:00 after the seconds (and an optional fraction) moves the instant.
    std::size_t pos = copy.find_first_of("+-Z", 19);
    if (pos != std::string::npos && copy[pos] != 'Z' && pos + 5 < copy.size() + 1) {
        int oh = 0, om = 0;
        if (std::sscanf(copy.c_str() + pos + 1, "%2d:%2d", &oh, &om) == 2) {
            const int offset = (oh * 3600 + om * 60) * (copy[pos] == '-' ? -1 : 1);
            utc -= offset;
        }
    }
    return Clock::from_time_t(utc);
}

TimePoint nowSeconds()
{
    return std::chrono::time_point_cast<std::chrono::seconds>(Clock::now());
}

std::string hastingsText(Hastings value)
{
    if (value == 0)
        return "0";
    std::string digits;
    while (value > 0) {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    }
    return digits;
}

std::optional<Hastings> parseHastings(std::string_view text)
{
    if (text.empty() || text.size() > 38)
        return std::nullopt;
    Hastings value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

std::optional<std::chrono::nanoseconds> parseGoDuration(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    bool negative = false;
    if (text.front() == '-' || text.front() == '+') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text == "0")
        return std::chrono::nanoseconds(0);
    if (text.empty())
        return std::nullopt;
    long double total = 0;
    while (!text.empty()) {
        std::size_t i = 0;
        long double number = 0;
        bool digits = false;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
            number = number * 10 + (text[i] - '0');
            ++i;
            digits = true;
        }
        if (i < text.size() && text[i] == '.') {
            ++i;
            long double scale = 0.1L;
            while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
                number += (text[i] - '0') * scale;
                scale /= 10;
                ++i;
                digits = true;
            }
        }
        if (!digits)
            return std::nullopt;
        std::size_t unitEnd = i;
        while (unitEnd < text.size() && !std::isdigit(static_cast<unsigned char>(text[unitEnd])) &&
               text[unitEnd] != '.')
            ++unitEnd;
        const std::string_view unit = text.substr(i, unitEnd - i);
        long double factor = 0;
        if (unit == "ns")
            factor = 1;
        else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
            factor = 1e3L;
        else if (unit == "ms")
            factor = 1e6L;
        else if (unit == "s")
            factor = 1e9L;
        else if (unit == "m")
            factor = 60e9L;
        else if (unit == "h")
            factor = 3600e9L;
        else
            return std::nullopt;
        total += number * factor;
        text.remove_prefix(unitEnd);
    }
    if (total > 9.2e18L)
        return std::nullopt;
    const auto ns = static_cast<std::int64_t>(total);
    return std::chrono::nanoseconds(negative ? -ns : ns);
}

} // namespace tess::localdaemon
