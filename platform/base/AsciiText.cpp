#include "platform/base/AsciiText.h"

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace tess {

std::string asciiLowercased(std::string_view text)
{
    std::string result(text);
    for (char& c : result)
        c = asciiLowercased(c);
    return result;
}

std::string asciiUppercased(std::string_view text)
{
    std::string result(text);
    for (char& c : result)
        c = asciiUppercased(c);
    return result;
}

bool asciiCaseInsensitiveEqual(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiLowercased(a[i]) != asciiLowercased(b[i]))
            return false;
    return true;
}

namespace {
constexpr std::string_view kAsciiBlanks = " \t\n\r\v\f";
} // namespace

bool isAsciiBlank(std::string_view text)
{
    return text.find_first_not_of(kAsciiBlanks) == std::string_view::npos;
}

namespace {

constexpr std::uint64_t kEveryByte = 0x0101010101010101ull;
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

constexpr bool hasZeroByte(std::uint64_t word)
{
    return ((word - kEveryByte) & ~word & kHighBits) != 0;
}

// Whether one of the word's bytes may stop a plain run. A word said not to holds none; one said to
// is looked at byte by byte (a stop found in it may be a byte after the first that would).
constexpr bool mayStopPlainRun(std::uint64_t word, bool slashToo)
{
    const bool control = ((word - 0x20 * kEveryByte) & ~word & kHighBits) != 0;
    return control || (word & kHighBits) != 0 || hasZeroByte(word ^ (0x7F * kEveryByte)) ||
           hasZeroByte(word ^ ('"' * kEveryByte)) || hasZeroByte(word ^ ('\\' * kEveryByte)) ||
           (slashToo && hasZeroByte(word ^ ('/' * kEveryByte)));
}

} // namespace

std::size_t plainJSONStringTextLength(std::string_view text, bool slashToo)
{
    std::size_t at = 0;
    for (; text.size() - at >= 8; at += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + at, sizeof word);
        if (mayStopPlainRun(word, slashToo))
            break;
    }
    for (; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x20 || byte >= 0x7F || byte == '"' || byte == '\\' || (slashToo && byte == '/'))
            break;
    }
    return at;
}

std::string asciiTrimmed(std::string_view text)
{
    constexpr std::string_view blanks = kAsciiBlanks;
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

double asciiStrtod(const char* text, char** end)
{
    // Made once and never freed: the "C" locale is built into the C library and cannot fail to open.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
    return strtod_l(text, end, cLocale);
}

} // namespace tess
