/*
 * Checks arithmetic on amounts held as decimal digit texts, many of them longer than a 64-bit
 * integer can hold. Normalising, comparing and subtracting take digits only, while adding also
 * takes a fraction and rounds the total up to a whole number. Where an operand is no amount these
 * return an absent result, which keeps a refusal apart from a real "0". The two functions that
 * price bytes differ in what they do with a fraction: one drops it, the other writes it out.
 */
#include "core/HastingsAmounts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace tess;

TEST(HastingsAmounts, TextsAreNormalisedComparedAndCombinedExactly)
{
    EXPECT_EQ(normalizedHastings("000120"), "120");
    // Stripping leading zeros has to stop at the last digit, or zero would become an empty text,
    // which is itself refused.
    EXPECT_EQ(normalizedHastings("000"), "0");
    EXPECT_EQ(normalizedHastings(""), std::nullopt);
    EXPECT_EQ(normalizedHastings("-1"), std::nullopt);
    EXPECT_EQ(normalizedHastings("1.5"), std::nullopt);

    EXPECT_EQ(compareHastings("0300", "300"), 0);
    // Comparing as plain text would put "99" above "100"; the number of digits has to weigh first,
    // once leading zeros are gone.
    EXPECT_EQ(compareHastings("99", "100"), -1);
    EXPECT_EQ(compareHastings("1000000000000000000000000001", "1000000000000000000000000000"), 1);
    EXPECT_EQ(compareHastings("abc", "1"), std::nullopt);

    EXPECT_EQ(addHastings("999999999999999999999999999", "1"), "1000000000000000000000000000");
    EXPECT_EQ(addHastings("007", "003"), "10");
    // A difference below zero becomes "0", whereas an operand that is no number gives an absent
    // result.
    EXPECT_EQ(subtractHastingsClampingAtZero("5", "7"), "0");
    EXPECT_EQ(subtractHastingsClampingAtZero("1000000000000000000000000000", "1"), "999999999999999999999999999");
    EXPECT_EQ(subtractHastingsClampingAtZero("x", "1"), std::nullopt);

    // The price is for 10^12 bytes: 2000000000000 x 3 / 10^12 is 6. What is left over is cut, so
    // 1.999999999999 becomes "1". In the last line the product reaches 10^38 before the division,
    // far beyond 64 bits.
    EXPECT_EQ(wholeHastingsForBytes("2000000000000", 3), "6");
    EXPECT_EQ(wholeHastingsForBytes("1999999999999", 1), "1");
    EXPECT_EQ(wholeHastingsForBytes("123456789012345678901234", 0), "0");
    EXPECT_EQ(wholeHastingsForBytes("100000000000000000000000000", 1000000000000), "100000000000000000000000000");
}

using Maybe = std::optional<std::string>;

TEST(HastingsAmounts, NormalisingAndSubtractingFollowTheDigitRules)
{
    struct Case {
        const char* text;
        Maybe normalized;
    };
    for (const Case& c : std::vector<Case>{{"", std::nullopt},
                                           {" 12", std::nullopt},
                                           {"1 2", std::nullopt},
                                           {"+5", std::nullopt},
                                           {"-5", std::nullopt},
                                           {"1.0", std::nullopt},
                                           {"１", std::nullopt}, // a full-width digit is not ASCII
                                           {"000", "0"},
                                           {"000123", "123"},
                                           {"0", "0"}})
        EXPECT_EQ(normalizedHastings(c.text), c.normalized) << c.text;

    struct Pair {
        const char* a;
        const char* b;
        std::optional<int> order;
        Maybe difference;
    };
    // Order and difference are absent for the same pairs. The order is also what tells a clamped
    // result from a true zero: 5 - 7 and 10 - 10 both give "0", but their orders are -1 and 0.
    for (const Pair& c : std::vector<Pair>{{"0010", "9", 1, "1"},
                                           {"10", "10", 0, "0"},
                                           {"1a", "1", std::nullopt, std::nullopt},
                                           {"099", "100", -1, "0"},
                                           {"5", "7", -1, "0"},
                                           {"100", "1", 1, "99"},
                                           {"10", "0005", 1, "5"},
                                           {"10.5", "1", std::nullopt, std::nullopt}}) {
        EXPECT_EQ(compareHastings(c.a, c.b), c.order) << c.a << " " << c.b;
        EXPECT_EQ(subtractHastingsClampingAtZero(c.a, c.b), c.difference) << c.a << " - " << c.b;
    }

    // The comparison is strict, so equal texts are not less, and an empty text comes before "0".
    EXPECT_TRUE(decimalStringLessThan("", "0"));
    EXPECT_FALSE(decimalStringLessThan("10", "1"));
    EXPECT_TRUE(decimalStringLessThan("1", "10"));
    EXPECT_FALSE(decimalStringLessThan("42", "42"));
    // An empty text holds no wrong character, yet it is no amount either: normalising refuses it,
    // so this check alone does not establish that a text is a number.
    EXPECT_FALSE(containsNonDecimalDigitCharacter(""));
    EXPECT_TRUE(containsNonDecimalDigitCharacter("12é"));
}

TEST(HastingsAmounts, SumsRoundFractionsUpAndAreAbsentForAnOperandThatIsNoAmount)
{
    struct Case {
        const char* a;
        const char* b;
        Maybe sum;
    };
    // Rounding happens once, on the sum. 0.001 + 0.001 is 0.002 and gives "1", and 1.5 + 2.5 gives
    // "4"; rounding the operands first would give 2 and 5. A fraction of zeros adds nothing, so
    // 1.000 + 2 is "3". A point may end a number but not begin it.
    for (const Case& c : std::vector<Case>{
             {"1.5", "2.5", "4"},
             {"0.1", "0", "1"},
             {"0.001", "0.001", "1"},
             {"1.000", "2", "3"},
             {"12.", "0", "12"},
             {".5", "1", std::nullopt},
             {"1.2.3", "1", std::nullopt},
             {"", "1", std::nullopt},
             {"-1", "2", std::nullopt},
             {"007", "3", "10"},
             {"999", "1", "1000"},
             {"12ab", "5", std::nullopt},
             {"5", "x", std::nullopt},
             {"1234567890123456789012345678901234567890", "9876543210987654321098765432109876543210",
              "11111111101111111110111111111011111111100"},
         })
        EXPECT_EQ(addHastings(c.a, c.b), c.sum) << c.a << " + " << c.b;

    // The whole part loses its leading zeros, but the fraction keeps its trailing ones.
    EXPECT_EQ(parseDecimalHastingsParts("0012.300"), (std::pair<std::string, std::string>{"12", "300"}));
    EXPECT_EQ(addDigitStrings("0000", "000"), "0");
}

TEST(HastingsAmounts, APriceForBytesKeepsItsFraction)
{
    struct Case {
        const char* price;
        std::uint64_t bytes;
        const char* hastings;
    };
    // The same division by 10^12, with the fraction kept: 5 x 1 gives "0.000000000005". When it
    // comes out even no point is written, as for 2500000000000 x 100000000000. A price that is no
    // number gives "0", as zero bytes do, and not an absent result.
    for (const Case& c : std::vector<Case>{{"1000000000000", 1, "1"},
                                           {"5", 1, "0.000000000005"},
                                           {"12ab", 5, "0"},
                                           {"7", 0, "0"},
                                           {"2500000000000", 100000000000, "250000000000"}})
        EXPECT_EQ(hastingsForBytes(c.price, c.bytes), c.hastings) << c.price << " x " << c.bytes;
}
