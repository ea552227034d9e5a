/*
 * Turns raw bytes into valid UTF-8 and byte counts into short readable sizes.
 */
#include "renterd/RenterdText.h"

#include <cstdio>

#include <unicode/utf8.h>

namespace tess {

std::string decodeUTF8Replacing(std::string_view bytes)
{
    std::string text;
    text.reserve(bytes.size());
    int32_t offset = 0;
    const auto length = static_cast<int32_t>(bytes.size());
    while (offset < length) {
        const int32_t start = offset;
        UChar32 character = 0;
        // Moves offset past at least one byte, which ends the loop, and yields a negative
        // character for an ill-formed sequence; that sequence becomes one U+FFFD.
        U8_NEXT(bytes.data(), offset, length, character);
        if (character < 0)
            text += "\xEF\xBF\xBD";
        else
            text.append(
                bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start)));
    }
    return text;
}

// The file style of a byte count, in decimal units as file sizes are shown to people.
std::string renterdFileStyleByteCount(std::uint64_t bytes)
{
    if (bytes == 0)
        return "Zero KB";
    if (bytes < 1000)
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    static constexpr int kDecimals[] = {0, 1, 2, 2, 2, 2};
    double value = static_cast<double>(bytes) / 1000;
    std::size_t unit = 0;
    // The limit is 999.5 because rounding would otherwise print 1000 KB: 999,600 bytes become
    // 0.9996 MB, shown as 1 MB.
    while (value >= 999.5 && unit + 1 < std::size(kUnits)) {
        value /= 1000;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", kDecimals[unit], value);
    std::string number = text;
    // Only fractions are trimmed, so 2.0 becomes 2 while 100 KB keeps its zeros.
    if (number.find('.') != std::string::npos) {
        while (number.back() == '0')
            number.pop_back();
        if (number.back() == '.')
            number.pop_back();
    }
    return number + " " + kUnits[unit];
}

} // namespace tess
