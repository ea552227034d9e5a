#pragma once

#include "platform/base/AsciiText.h"
#include "platform/base/Utf8.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tess {

// The bytes as UTF-8 text, every invalid sequence replaced by U+FFFD; never fails.
std::string decodeUTF8Replacing(std::string_view bytes);

// A byte count as file sizes are shown to people: decimal units, "Zero KB" for nothing.
std::string renterdFileStyleByteCount(std::uint64_t bytes);

} // namespace tess
