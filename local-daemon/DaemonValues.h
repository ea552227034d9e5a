#pragma once

// Dates as the daemon writes them (formatInternetDate) and Base64 come from the shared helpers.
#include "platform/base/Base64.h"
#include "platform/base/InternetDate.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tess::localdaemon {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// The store's timestamp column form, "2025-03-01 10:15:30+00:00" (whole seconds).
std::string sqlTime(TimePoint time);
// Parses the column form back (with or without a fraction); nullopt when it does not parse.
std::optional<TimePoint> parseSqlTime(std::string_view text);
TimePoint nowSeconds();
// An HTTP date, "Sat, 01 Mar 2025 10:15:30 GMT" (whole seconds, English names whatever the locale).
std::string httpDate(TimePoint time);

// Hastings: unsigned 128-bit, enough for every amount the daemon handles.
using Hastings = unsigned __int128;
std::string hastingsText(Hastings value);
std::optional<Hastings> parseHastings(std::string_view text);

// Go's duration syntax ("5m", "1h30m", "250ms"); nullopt when it does not parse.
std::optional<std::chrono::nanoseconds> parseGoDuration(std::string_view text);


} // namespace tess::localdaemon
