#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// Dates as RFC 3339 internet date-times with whole seconds: the form the daemon writes in its JSON
// ("2025-03-01T10:15:30Z") and the program's persisted ISO 8601 dates.
namespace tess {

// UTC with a "Z", the fraction of a second dropped (not rounded).
std::string formatInternetDate(std::chrono::system_clock::time_point date);

// yyyy-MM-ddTHH:mm:ss followed by "Z" or an offset "+hh:mm" / "-hh:mm"; nothing else (no fraction,
// no lower-case "t" or "z", no leap second). None for any other text or an impossible date.
std::optional<std::chrono::system_clock::time_point> parseInternetDate(std::string_view text);

} // namespace tess
