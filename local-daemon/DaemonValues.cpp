#include "local-daemon/DaemonValues.h"

#include <cctype>
#include <charconv>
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

std::string httpDate(TimePoint time)
{
    // Every download's head carries one: worked out from the day count, without the time zone's lock
    // and the locale's formatting that gmtime and strftime take, and written digit by digit (a format
    // string's parsing cost about as much as the rest).
    static constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    const auto days = std::chrono::floor<std::chrono::days>(seconds);
    const std::chrono::year_month_day date(days);
    const std::chrono::hh_mm_ss clock(seconds - days);
    std::string text;
    text.reserve(32);
    auto twoDigits = [&text](long value) {
        text += static_cast<char>('0' + value / 10);
        text += static_cast<char>('0' + value % 10);
    };
    text += kWeekdays[std::chrono::weekday(days).c_encoding()];
    text += ", ";
    twoDigits(static_cast<long>(static_cast<unsigned>(date.day())));
    text += ' ';
    text += kMonths[static_cast<unsigned>(date.month()) - 1];
    text += ' ';
    char year[16];
    const auto written = std::to_chars(year, year + sizeof year, static_cast<int>(date.year()));
    text.append(year, written.ptr);
    text += ' ';
    twoDigits(static_cast<long>(clock.hours().count()));
    text += ':';
    twoDigits(static_cast<long>(clock.minutes().count()));
    text += ':';
    twoDigits(static_cast<long>(clock.seconds().count()));
    text += " GMT";
    return text;
}

std::string sqlTime(TimePoint time)
{
    // Every upload stamps its rows with the current second, so the text of the last second asked for
    // on this thread is kept: the conversion and the formatting cost more than the rest of a row.
    thread_local std::time_t lastSeconds = 0;
    thread_local std::string lastText;
    const std::time_t seconds = Clock::to_time_t(time);
    if (lastText.empty() || seconds != lastSeconds) {
        const std::tm p = utcParts(time);
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d+00:00", p.tm_year + 1900,
                      p.tm_mon + 1, p.tm_mday, p.tm_hour, p.tm_min, p.tm_sec);
        lastText = buffer;
        lastSeconds = seconds;
    }
    return lastText;
}

namespace {

// The value of the `count` decimal digits at `at`, or -1 unless they are all digits.
int digitsAt(std::string_view text, std::size_t at, std::size_t count)
{
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar (month 1 to 12; a day past
// the month's end counts on into the next, as timegm does).
std::int64_t daysFromCivil(std::int64_t year, int month, int day)
{
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

} // namespace

std::optional<TimePoint> parseSqlTime(std::string_view text)
{
    // The daemon's own stamps ("2025-03-01 10:15:30+00:00") are read on every object's download: read
    // here digit by digit; anything else the database may hold goes the general way below.
    if (text.size() >= 19 && text[4] == '-' && text[7] == '-' && text[13] == ':' && text[16] == ':') {
        const int year = digitsAt(text, 0, 4), month = digitsAt(text, 5, 2), day = digitsAt(text, 8, 2);
        const int hour = digitsAt(text, 11, 2), minute = digitsAt(text, 14, 2),
                  second = digitsAt(text, 17, 2);
        std::size_t end = 19;
        while (end < text.size() && (text[end] == '.' || (text[end] >= '0' && text[end] <= '9')))
            ++end;
        const bool utc = end == text.size() || (text.size() - end == 1 && text[end] == 'Z') ||
                         text.substr(end) == "+00:00";
        if (utc && year >= 0 && month >= 1 && month <= 12 && day >= 0 && hour >= 0 && minute >= 0 &&
            second >= 0) {
            const std::int64_t seconds =
                daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
            return Clock::from_time_t(static_cast<std::time_t>(seconds));
        }
    }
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
