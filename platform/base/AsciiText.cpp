#include "platform/base/AsciiText.h"

#include <clocale>
#include <cstdlib>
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
