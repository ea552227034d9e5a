#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tess::localdaemon {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// Whole seconds, UTC, "2025-03-01T10:15:30Z": what the program's date decoder accepts.
std::string rfc3339(TimePoint time);
// The store's timestamp column form, "2025-03-01 10:15:30+00:00" (whole seconds).
std::string sqlTime(TimePoint time);
// Parses the column form back (with or without a fraction); nullopt when it does not parse.
std::optional<TimePoint> parseSqlTime(std::string_view text);
TimePoint nowSeconds();

// Hastings: unsigned 128-bit, enough for every amount the daemon handles.
using Hastings = unsigned __int128;
std::string hastingsText(Hastings value);
std::optional<Hastings> parseHastings(std::string_view text);

// Go's duration syntax ("5m", "1h30m", "250ms"); nullopt when it does not parse.
std::optional<std::chrono::nanoseconds> parseGoDuration(std::string_view text);

// Percent-decoding of a query value (with '+' as a space).
std::string percentDecode(std::string_view text);

// Standard Base64 with padding; nullopt for any other text (wrong length, letters outside the alphabet,
// padding inside the text). Gives the index of the first bad byte in `badByte` when asked.
std::optional<std::string> decodeBase64(std::string_view text, std::size_t* badByte = nullptr);
std::string encodeBase64(std::string_view bytes);

} // namespace tess::localdaemon
