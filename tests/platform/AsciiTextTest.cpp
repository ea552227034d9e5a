/*
 * Checks the platform's ASCII text helpers: number reading, case change, comparison, trimming and
 * the scan for plain JSON string text. The tests share no state and mostly run tables of inputs
 * against the expected results. The inputs sit at the edges where a shortcut would go wrong:
 * characters next to the letter ranges, bytes above ASCII, and stopping bytes at each position of
 * short texts. The number test changes the thread's locale for its own scope, so its result
 * doesn't depend on the machine's settings.
 */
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
    // Proves the locale took effect: strtod stops at the point and gives 0. Without this, the
    // cases below could pass merely because the thread still read a decimal point.
    ASSERT_EQ(std::strtod("0.5", nullptr), 0.0) << "the thread does not read with a decimal comma";
    struct Case {
        const char* text;
        double value;
        std::size_t used;
        bool outOfRange;
    };
    // The used count includes leading blanks: " -1.25e2x" takes one blank and seven characters, 8
    // in all, and leaves the "x". Text with no number uses nothing.
    for (const auto& c : std::vector<Case>{{"0.5", 0.5, 3, false},
                                           {" -1.25e2x", -125, 8, false},
                                           {"7", 7, 1, false},
                                           {"1,5", 1, 1, false},
                                           {"1e400", HUGE_VAL, 5, true},
                                           {"abc", 0, 0, false}}) {
        char* end = nullptr;
        // A successful read need not clear errno, so the ERANGE left by "1e400" would otherwise
        // show up in the "abc" case.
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
    // These four characters stand directly before or after the letter ranges, where a bound that
    // is off by one would change them.
    EXPECT_EQ(tess::asciiLowercased('@'), '@');
    EXPECT_EQ(tess::asciiLowercased('['), '[');
    EXPECT_EQ(tess::asciiUppercased('`'), '`');
    EXPECT_EQ(tess::asciiUppercased('{'), '{');
}

TEST(AsciiText, ComparesIgnoringAsciiCase)
{
    EXPECT_TRUE(tess::asciiCaseInsensitiveEqual("Content-Length", "content-LENGTH"));
    EXPECT_FALSE(tess::asciiCaseInsensitiveEqual("Content-Length", "Content-Lengt"));
    // "@" (0x40) and "`" (0x60) differ only in bit 0x20, just as "A" and "a" do, so a comparison
    // that ignores that bit everywhere would wrongly match them.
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

// Eight bytes are looked at a step: a stopping byte must be found wherever it stands, in a text of any
// length, whatever stands after it.
TEST(AsciiText, APlainJSONRunEndsAtTheFirstByteAStringMustEscapeOrRefuse)
{
    struct Stop {
        const char* name;
        char byte;
        bool stopsWithoutSlashes; // "/" stops the run only when asked
    };
    const Stop stops[] = {
        {"a quote", '"', true},      {"a backslash", '\\', true},
        {"a line feed", '\n', true}, {"a unit separator", '\x1f', true},
        {"a delete", '\x7f', true},  {"a byte outside ASCII", '\xc3', true},
        {"a NUL", '\0', true},       {"a slash", '/', false},
    };
    // Lengths up to 20 give texts shorter than one step, exact multiples of eight, and two whole
    // steps with a rest of four.
    for (std::size_t length = 0; length <= 20; ++length) {
        // Printable bytes that are no stop, the first and last of them among them.
        std::string plain;
        for (std::size_t i = 0; i < length; ++i)
            plain.push_back(i % 3 == 0 ? ' ' : (i % 3 == 1 ? '~' : static_cast<char>('0' + i % 10)));
        EXPECT_EQ(tess::plainJSONStringTextLength(plain, true), length);
        EXPECT_EQ(tess::plainJSONStringTextLength(plain, false), length);
        for (std::size_t place = 0; place < length; ++place) {
            for (const auto& stop : stops) {
                SCOPED_TRACE(std::string(stop.name) + " at " + std::to_string(place) + " of " +
                             std::to_string(length));
                std::string text = plain;
                text[place] = stop.byte;
                // A second stop after the first changes nothing.
                if (place + 2 < length)
                    text[place + 2] = '"';
                EXPECT_EQ(tess::plainJSONStringTextLength(text, true), place);
                const std::size_t withoutSlashes = tess::plainJSONStringTextLength(text, false);
                // A slash that doesn't stop the run lets it go on to the quote two places later,
                // if there is one. With a slash at 3, length 10 gives 5 from that quote; length 5
                // has no room for it and gives the whole length, 5.
                if (stop.stopsWithoutSlashes)
                    EXPECT_EQ(withoutSlashes, place);
                else
                    EXPECT_EQ(withoutSlashes, place + 2 < length ? place + 2 : length);
            }
        }
    }
}

} // namespace
