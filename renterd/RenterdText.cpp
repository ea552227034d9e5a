#include "renterd/RenterdText.h"

#include <unicode/utf8.h>

namespace tess {

bool isValidUTF8(std::string_view bytes)
{
    int32_t offset = 0;
    const auto length = static_cast<int32_t>(bytes.size());
    while (offset < length) {
        UChar32 character = 0;
        U8_NEXT(bytes.data(), offset, length, character);
        if (character < 0)
            return false;
    }
    return true;
}

std::string decodeUTF8Replacing(std::string_view bytes)
{
    std::string text;
    text.reserve(bytes.size());
    int32_t offset = 0;
    const auto length = static_cast<int32_t>(bytes.size());
    while (offset < length) {
        const int32_t start = offset;
        UChar32 character = 0;
        U8_NEXT(bytes.data(), offset, length, character);
        if (character < 0)
            text += "\xEF\xBF\xBD";
        else
            text.append(
                bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start)));
    }
    return text;
}

} // namespace tess
