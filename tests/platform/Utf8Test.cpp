#include "platform/base/Utf8.h"

#include <gtest/gtest.h>

#include <string>

using namespace tess;

TEST(Utf8, WellFormedTextIsAcceptedAndEveryMalformationRefused)
{
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string text;
        bool wellFormed;
    };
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
