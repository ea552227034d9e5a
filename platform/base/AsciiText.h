#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Byte-wise text helpers for protocol words, flags, identifiers and the daemon's English texts. They
// change only the 26 ASCII letters and treat only ASCII blanks as space, whatever the process locale:
// bytes outside ASCII (UTF-8 sequences included) pass through untouched.
namespace tess {

constexpr char asciiLowercased(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char asciiUppercased(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
// The value of a hexadecimal digit (either case), or -1 for any other byte.
constexpr int asciiHexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
std::string asciiLowercased(std::string_view text);
std::string asciiUppercased(std::string_view text);

// Whether the two texts are equal ignoring ASCII case (HTTP header names, media types).
bool asciiCaseInsensitiveEqual(std::string_view a, std::string_view b);

// The text without leading and trailing space, tab, line feed, carriage return, vertical tab and form
// feed.
std::string asciiTrimmed(std::string_view text);

// Whether the text holds nothing but the blanks that asciiTrimmed removes.
bool isAsciiBlank(std::string_view text);

// How many bytes at the start of `text` are printable ASCII (0x20 to 0x7E) other than a quote and a
// backslash, and with `slashToo` other than "/": the bytes a JSON string holds as they stand (a "/"
// is escaped by the canonical writers). Eight bytes are looked at a step: the texts that come here
// are hashes, keys and paths, a hundred thousand records' worth of them at a time.
std::size_t plainJSONStringTextLength(std::string_view text, bool slashToo);

// std::strtod as the "C" locale reads a number, with "." its decimal point: strtod itself reads the
// point by LC_NUMERIC, which the application takes from the user's environment (where it may be ","),
// so a protocol's or a file's "0.5" would read as 0 there. Results, `end` and errno are strtod's.
double asciiStrtod(const char* text, char** end = nullptr);

} // namespace tess
