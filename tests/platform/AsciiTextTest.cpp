#include "platform/base/AsciiText.h"
#include "tests/support/CommaDecimalLocale.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

TEST(AsciiText, ReadsANumberWithItsPointWhateverTheThreadsLocale)
{
    const tess::test::CommaDecimalThreadLocale comma;
    ASSERT_EQ(std::strtod("0.5", nullptr), 0.0) << "the thread does not read with a decimal comma";
    struct Case {
        const char* text;
        double value;
        std::size_t used;
        bool outOfRange;
    };
    for (const auto& c : std::vector<Case>{{"0.5", 0.5, 3, false},
                                           {" -1.25e2x", -125, 8, false},
                                           {"7", 7, 1, false},
                                           {"1,5", 1, 1, false},
                                           {"1e400", HUGE_VAL, 5, true},
                                           {"abc", 0, 0, false}}) {
        char* end = nullptr;
        errno = 0;
        EXPECT_EQ(tess::asciiStrtod(c.text, &end), c.value) << c.text;
        EXPECT_EQ(static_cast<std::size_t>(end - c.text), c.used) << c.text;
        EXPECT_EQ(errno == ERANGE, c.outOfRange) << c.text;
    }
}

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
