#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tess {

bool isValidUTF8(std::string_view bytes);

// The bytes as UTF-8 text, every invalid sequence replaced by U+FFFD; never fails.
std::string decodeUTF8Replacing(std::string_view bytes);

// A byte count as file sizes are shown to people: decimal units, "Zero KB" for nothing.
std::string renterdFileStyleByteCount(std::uint64_t bytes);

// Byte-wise case changes through the C library, for matching the daemon's English texts and methods;
// unlike the seed words' locale-aware casing, bytes outside ASCII stay as they are.
std::string asciiLowercased(std::string_view text);
std::string asciiUppercased(std::string_view text);

} // namespace tess
