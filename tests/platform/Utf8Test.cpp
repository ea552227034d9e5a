/*
 * Checks a UTF-8 validator and a repair function against tables of byte strings. The validator's
 * table pairs accepted boundary sequences with the malformed ones next to them; the repair table
 * fixes how many replacement characters each broken run yields, and each repaired result is passed
 * back through the validator.
 */
#include "platform/base/Utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tess;

TEST(Utf8, WellFormedTextIsAcceptedAndEveryMalformationRefused)
{
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string text;
        bool wellFormed;
    };
    // The s suffix keeps the bytes after the NUL, which a plain literal would lose on conversion.
    // The split literal stops the hex escape from swallowing the following "a", itself a hex
    // digit.
    const Case cases[] = {
        {"empty", "", true},
        {"ASCII", "plain text", true},
        {"NUL", "a\0b"s, true},
        {"two bytes", "\xc3\xa9", true},
        {"three bytes", "\xe2\x82\xac", true},
        {"four bytes", "\xf0\x9f\x98\x80", true},
        {"last code point", "\xf4\x8f\xbf\xbf", true},
        {"last before surrogates", "\xed\x9f\xbf", true},
        {"stray continuation", "\x80", false},
        {"cut-off sequence", "\xe2\x82", false},
        {"continuation missing",
         "\xc3"
         "a",
         false},
        {"overlong two bytes", "\xc0\xaf", false},
        {"overlong three bytes", "\xe0\x80\xaf", false},
        {"overlong four bytes", "\xf0\x80\x80\xaf", false},
        {"surrogate", "\xed\xa0\x80", false},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", false},
        {"five-byte lead", "\xf8\x88\x80\x80\x80", false},
        {"byte FF", "ok\xff", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isWellFormedUtf8(c.text), c.wellFormed) << c.name;
}

// A truncated but valid beginning is replaced as one part, while a byte that cannot continue the
// sequence before it starts a new part. So E2 82 gives one mark, but ED A0 80 gives three, since
// A0 may not follow ED.
TEST(Utf8Repaired, ReplacesEachMaximalBrokenPartOnce)
{
    struct Case {
        std::string bytes;
        std::string text;
    };
    const std::string r = "\xEF\xBF\xBD";
    for (const auto& c : std::vector<Case>{
             {"plain", "plain"},
             {"caf\xC3\xA9", "caf\xC3\xA9"},
             {"\xE2\x82", r},                      // a cut-off euro sign: one replacement
             {"\x82\xAC tail", r + r + " tail"},   // its remaining bytes on their own: one each
             {"\xC0\xAF", r + r},                  // overlong
             {"\xED\xA0\x80", r + r + r},          // a surrogate
             {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
             {"a\xFF" "b", "a" + r + "b"},
             {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
         }) {
        EXPECT_EQ(utf8Repaired(c.bytes), c.text);
        EXPECT_TRUE(isWellFormedUtf8(utf8Repaired(c.bytes)));
    }
}
