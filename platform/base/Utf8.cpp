/*
 * Walks bytes from left to right to judge or repair UTF-8. The check decodes each sequence to its
 * code point and tests the result; the repair decodes nothing and keeps the same limits through
 * narrowed ranges for the second byte. Neither keeps state between calls.
 */
#include "platform/base/Utf8.h"

#include <cstdint>

namespace tess {

bool isWellFormedUtf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t codePoint = 0;
        if ((byte & 0xe0) == 0xc0) {
            length = 2;
            codePoint = byte & 0x1f;
        } else if ((byte & 0xf0) == 0xe0) {
            length = 3;
            codePoint = byte & 0x0f;
        } else if ((byte & 0xf8) == 0xf0) {
            length = 4;
            codePoint = byte & 0x07;
        } else {
            return false;
        }
        // Tested before the loop below, which would otherwise read past the end of the text.
        if (i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80)
                return false;
            codePoint = (codePoint << 6) | (next & 0x3f);
        }
        // For example, C0 80 decodes to 0 with a length of 2, but a value below 0x80 has to take
        // one byte.
        const bool overlong = (length == 2 && codePoint < 0x80) || (length == 3 && codePoint < 0x800) ||
                              (length == 4 && codePoint < 0x10000);
        if (overlong || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff))
            return false;
        i += length;
    }
    return true;
}

std::string utf8Repaired(std::string_view bytes)
{
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte < 0x80) {
            text.push_back(static_cast<char>(byte));
            ++i;
            continue;
        }
        // The allowed range of the second byte depends on the lead byte; later bytes are 80..BF.
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xbf;
        // C0 and C1 could only start overlong forms, so they keep length 0, as do stray
        // continuation bytes and F5 to FF.
        if (byte >= 0xc2 && byte <= 0xdf) {
            length = 2;
        } else if (byte >= 0xe0 && byte <= 0xef) {
            length = 3;
            if (byte == 0xe0)
                low = 0xa0;
            else if (byte == 0xed)
                high = 0x9f;
        } else if (byte >= 0xf0 && byte <= 0xf4) {
            length = 4;
            if (byte == 0xf0)
                low = 0x90;
            else if (byte == 0xf4)
                high = 0x8f;
        }
        if (length == 0) {
            text += kReplacement;
            ++i;
            continue;
        }
        // Counts the bytes that fit, lead byte included. E2 82 41 gives 2: one replacement stands
        // for E2 82, and the walk goes on at 41, which is kept.
        std::size_t valid = 1;
        while (valid < length && i + valid < bytes.size()) {
            const auto next = static_cast<unsigned char>(bytes[i + valid]);
            const auto lo = valid == 1 ? low : static_cast<unsigned char>(0x80);
            const auto hi = valid == 1 ? high : static_cast<unsigned char>(0xbf);
            if (next < lo || next > hi)
                break;
            ++valid;
        }
        if (valid == length)
            text.append(bytes.substr(i, length));
        else
            text += kReplacement;
        i += valid;
    }
    return text;
}

} // namespace tess
