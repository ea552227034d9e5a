#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tess {

// The daemon's log file read from a cursor: recoveries classify a stall by what the daemon logged
// while they waited. Neither call reports an error; an unreadable log has nothing new to say.

// The log file's current size; 0 when it cannot be read.
std::uint64_t renterdDaemonLogEndOffset(const std::filesystem::path& logFile);

// The text appended since the cursor, with ill-formed UTF-8 replaced, and the cursor moved to the size
// measured before the read (bytes appended during the read come again next time). A log shorter than
// the cursor was replaced and is read from its start. None when nothing is new or the file cannot be
// read; the cursor then stays (or stays at 0 after a replacement).
std::optional<std::string> readRenterdDaemonLogSince(std::uint64_t& cursor, const std::filesystem::path& logFile);

} // namespace tess
