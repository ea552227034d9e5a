#include "platform/base/AsciiText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(AsciiText, ChangesCaseOfAsciiLettersOnly)
{
    // "Straße", "ÀÉ" and a byte above 0x7F that is not UTF-8 pass through as they are.
    EXPECT_EQ(tess::asciiLowercased("X-Sia-Meta-Name: ÀÉ Straße \xC0"), "x-sia-meta-name: ÀÉ straße \xC0");
    EXPECT_EQ(tess::asciiUppercased("0a1b-ÿz"), "0A1B-ÿZ");
    EXPECT_EQ(tess::asciiLowercased('@'), '@');
    EXPECT_EQ(tess::asciiLowercased('['), '[');
    EXPECT_EQ(tess::asciiUppercased('`'), '`');
    EXPECT_EQ(tess::asciiUppercased('{'), '{');
}

TEST(AsciiText, ComparesIgnoringAsciiCase)
{
    EXPECT_TRUE(tess::asciiCaseInsensitiveEqual("Content-Length", "content-LENGTH"));
    EXPECT_FALSE(tess::asciiCaseInsensitiveEqual("Content-Length", "Content-Lengt"));
    EXPECT_FALSE(tess::asciiCaseInsensitiveEqual("@", "`"));
    EXPECT_FALSE(tess::asciiCaseInsensitiveEqual("À", "à"));
}

TEST(AsciiText, TrimsAsciiBlanksAtBothEnds)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {" \t\n\r\v\f", ""},
        {"  a b  ", "a b"},
        {"\nsecret\n", "secret"},
        {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"}, // a no-break space is not an ASCII blank
    };
    for (const auto& [text, trimmed] : cases)
        EXPECT_EQ(tess::asciiTrimmed(text), trimmed) << text;
}

} // namespace
