#pragma once

#include <string_view>

namespace tess {

// Whether the bytes are well-formed UTF-8: no stray continuation byte, no cut-off sequence, no
// overlong form, no surrogate and nothing beyond U+10FFFF. A NUL byte is a character like any other.
bool isWellFormedUtf8(std::string_view text);

} // namespace tess
