#pragma once

#include <string>
#include <string_view>

namespace tess {

// Whether the bytes are well-formed UTF-8: no stray continuation byte, no cut-off sequence, no
// overlong form, no surrogate and nothing beyond U+10FFFF. A NUL byte is a character like any other.
bool isWellFormedUtf8(std::string_view text);

// The bytes as UTF-8 text with every ill-formed part replaced by U+FFFD, one replacement per maximal
// subpart of a broken sequence (a sequence cut off at the end gives one replacement).
std::string utf8Repaired(std::string_view bytes);

} // namespace tess
