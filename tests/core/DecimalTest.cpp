/*
 * Checks decimal parsing, writing, comparison, arithmetic, division and rounding, mostly through
 * tables of text cases whose results are compared as text, so that a wrong scale fails as surely
 * as a wrong value. Operands usually go through one helper that reads exponent syntax; the tests
 * of parsing call the parser themselves, since refusal is part of what they look at. The last two
 * tests draw operands from seeded generators: one compares results with 128-bit integers, the
 * other multiplies and divides back for numbers too long for those. No test depends on another or
 * on their order.
 */
#include "core/Decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>

using namespace tess;

namespace {

// A text that does not parse records a failure and yields a default value instead of stopping, so
// a mistyped table row is reported by its text while the remaining rows still run.
Decimal d(const std::string& text)
{
    auto value = Decimal::parse(text, DecimalSyntax::withExponent);
    if (!value)
        ADD_FAILURE() << "not a decimal: " << text;
    return value.value_or(Decimal());
}

// std::to_string has no overload for 128-bit integers. Digits come out lowest first and are put in
// front: 120 grows as "0", "20", "120". Testing after the body rather than before it is what makes
// zero come out as "0" and not as an empty text.
std::string text(unsigned __int128 value)
{
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    } while (value != 0);
    return digits;
}

} // namespace

TEST(Decimal, PlainTextIsReadAndWrittenBackWithItsScale)
{
    struct Case {
        const char* text;
        const char* written;
        std::int64_t scale;
    };
    // The scale is the number of digits written after the point. Leading zeros and a plus sign are
    // dropped, but trailing zeros of the fraction stay, so "+0.00" keeps scale 2. Zero has no
    // sign: "-0" is written "0".
    const Case cases[] = {
        {"0", "0", 0},
        {"-0", "0", 0},
        {"+0.00", "0.00", 2},
        {"007", "7", 0},
        {"+12", "12", 0},
        {"-12.50", "-12.50", 2},
        {"0.000000001", "0.000000001", 9},
        {"-0.5", "-0.5", 1},
        {"1000000000", "1000000000", 0},
        {"999999999.999999999", "999999999.999999999", 9},
        {"123456789012345678901234567890123456789012.3456789",
         "123456789012345678901234567890123456789012.3456789", 7},
    };
    for (const auto& c : cases) {
        auto value = Decimal::parse(c.text);
        // Fatal on purpose: the lines below dereference the optional.
        ASSERT_TRUE(value.has_value()) << c.text;
        EXPECT_EQ(value->toString(), c.written) << c.text;
        EXPECT_EQ(value->scale(), c.scale) << c.text;
    }
}

TEST(Decimal, PlainSyntaxRefusesEverythingElse)
{
    // Plain syntax wants a digit on both sides of a point, so "1." and ".5" fail here although the
    // exponent syntax takes "5." and ".25". The full-width digit is several bytes in UTF-8, none
    // of them an ASCII digit.
    for (const char* bad :
         {"",      "-",     "+",   ".",   "1.",   ".5", "-.5",   "1e3", "1E-2", " 1",   "1 ",
          "1,000", "1.2.3", "--1", "+-1", "0x10", "１", "1_000", "inf", "nan",  "12abc"})
        EXPECT_FALSE(Decimal::parse(bad).has_value()) << bad;
}

TEST(Decimal, ExponentSyntaxMovesThePoint)
{
    struct Case {
        const char* text;
        const char* written;
        std::int64_t scale;
    };
    // The scale is the count of fraction digits minus the exponent, and may go below zero. "1.5E3"
    // gives 1 - 3 = -2, that is 15 hundreds, written "1500"; "-2.50e1" gives 2 - 1 = 1, written
    // "-25.0". For "0e9" the scale is -9, yet the text stays "0" without added zeros.
    const Case cases[] = {
        {"1.5E3", "1500", -2},   {"1e-12", "0.000000000001", 12},
        {"-2.50e1", "-25.0", 1}, {"5.", "5", 0},
        {".25", "0.25", 2},      {"+.5e+2", "50", -1},
        {"12", "12", 0},         {"0e9", "0", -9},
        {"7E0", "7", 0},
    };
    for (const auto& c : cases) {
        auto value = Decimal::parse(c.text, DecimalSyntax::withExponent);
        ASSERT_TRUE(value.has_value()) << c.text;
        EXPECT_EQ(value->toString(), c.written) << c.text;
        EXPECT_EQ(value->scale(), c.scale) << c.text;
    }
    // An exponent needs digits before and after its letter and must be whole. The last two texts
    // are well formed but lie one past a million in either direction; the check after the loop
    // shows that a million itself is still accepted.
    for (const char* bad :
         {"", ".", "e5", "1e", "1e+", "1e-", "1e5x", "1.2.3", "1e2.5", "1e1000001", "1e-1000001"})
        EXPECT_FALSE(Decimal::parse(bad, DecimalSyntax::withExponent).has_value()) << bad;
    EXPECT_TRUE(Decimal::parse("1e1000000", DecimalSyntax::withExponent).has_value());
}

TEST(Decimal, IntegersConvertExactlyIncludingTheExtremes)
{
    EXPECT_EQ(Decimal(0).toString(), "0");
    EXPECT_EQ(Decimal(-7).toString(), "-7");
    // The magnitude of the smallest 64-bit integer, 2^63, does not fit in that type, so a
    // conversion that simply negated its argument would overflow here.
    EXPECT_EQ(Decimal(std::numeric_limits<std::int64_t>::min()).toString(), "-9223372036854775808");
    EXPECT_EQ(Decimal(std::numeric_limits<std::uint64_t>::max()).toString(), "18446744073709551615");
    EXPECT_EQ(Decimal(1000000000u).toString(), "1000000000");

    struct Case {
        const char* text;
        std::optional<std::int64_t> value;
    };
    // Absence covers two cases: a fraction that is not zero ("42.001") and a value outside the
    // 64-bit range, tried one step beyond both ends. Only the value counts, not the notation, so
    // "42.000" and "1.5e1" convert.
    const Case cases[] = {
        {"0", 0},
        {"-0.000", 0},
        {"42.000", 42},
        {"42.001", std::nullopt},
        {"1.5e1", 15},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"-9223372036854775809", std::nullopt},
        {"100000000000000000000000000000", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(d(c.text).toInt64(), c.value) << c.text;
}

TEST(Decimal, ComparesByValueWhateverTheScale)
{
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    // Scales have to be aligned before digits are compared: 0.1 is above 0.09 although 1 is less
    // than 9. For two negatives the larger magnitude is the smaller value, which the last row
    // checks on numbers that differ in their final digit.
    const Case cases[] = {
        {"1.5", "1.50", 0},
        {"0", "-0.00", 0},
        {"0.1", "0.09", 1},
        {"-0.1", "-0.09", -1},
        {"-1", "0", -1},
        {"1e3", "999.999", 1},
        {"1000000000000000000000000", "999999999999999999999999.9", 1},
        {"123456789012345678901234567890", "123456789012345678901234567891", -1},
        {"-123456789012345678901234567890", "-123456789012345678901234567891", 1},
    };
    for (const auto& c : cases) {
        // The ordering can only be compared with literal zero, so it is turned into -1, 0 or 1 to
        // match the table. Equality is asserted apart from it, since the two operators must agree:
        // 1.5 equals 1.50.
        const auto order = d(c.a) <=> d(c.b);
        const int got = order < 0 ? -1 : (order > 0 ? 1 : 0);
        EXPECT_EQ(got, c.order) << c.a << " <=> " << c.b;
        EXPECT_EQ(d(c.a) == d(c.b), c.order == 0) << c.a << " == " << c.b;
    }
}

TEST(Decimal, AddsSubtractsAndMultipliesExactly)
{
    struct Case {
        const char* a;
        const char* b;
        const char* sum;
        const char* difference;
        const char* product;
    };
    // Sums and differences take the larger of the two scales, and products take the sum of both.
    // So 1.25 + 0.75 is "2.00", -1.5 + 1.5 is "0.0", and 0.001 times -1000 is "-1.000" with scale
    // 3 + 0. The rows of nines and the powers of ten push a carry or a borrow through the whole
    // number.
    const Case cases[] = {
        {"0", "0", "0", "0", "0"},
        {"999999999", "1", "1000000000", "999999998", "999999999"},
        {"999999999999999999999999999", "1", "1000000000000000000000000000", "999999999999999999999999998",
         "999999999999999999999999999"},
        {"1000000000000000000000000000", "1", "1000000000000000000000000001", "999999999999999999999999999",
         "1000000000000000000000000000"},
        {"1.25", "0.75", "2.00", "0.50", "0.9375"},
        {"-1.5", "1.5", "0.0", "-3.0", "-2.25"},
        {"-2", "-3", "-5", "1", "6"},
        {"0.001", "-1000", "-999.999", "1000.001", "-1.000"},
        {"123456789012345678901234567890", "987654321098765432109876543210",
         "1111111110111111111011111111100", "-864197532086419753208641975320",
         "121932631137021795226185032733622923332237463801111263526900"},
        {"1000000000000000000000000", "0.000000000000000000000001",
         "1000000000000000000000000.000000000000000000000001",
         "999999999999999999999999.999999999999999999999999", "1.000000000000000000000000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ((d(c.a) + d(c.b)).toString(), c.sum) << c.a << " + " << c.b;
        EXPECT_EQ((d(c.a) - d(c.b)).toString(), c.difference) << c.a << " - " << c.b;
        EXPECT_EQ((d(c.a) * d(c.b)).toString(), c.product) << c.a << " * " << c.b;
    }
    // Cancelling to zero must not leave the sign of an operand behind; the flag is asked directly
    // because the text need not show it.
    EXPECT_FALSE((d("-5") + d("5")).isNegative());
    EXPECT_EQ((-d("0")).toString(), "0");
    EXPECT_EQ((-d("2.5")).toString(), "-2.5");
    EXPECT_EQ(d("-2.5").magnitude().toString(), "2.5");
}

TEST(Decimal, DividesToAScaleUnderEachRounding)
{
    using R = DecimalRounding;
    struct Case {
        const char* a;
        const char* b;
        std::int64_t scale;
        R rounding;
        const char* expected;
    };
    // The quotient is rounded once, at the requested scale. 1/8 is 0.125, a tie at scale 2:
    // half-even picks 0.12, whose last digit is even, and half-away picks 0.13. 1.0000000001 / 2
    // lies just above one half, so half-even gives 1 where an exact half would give 0; the
    // discarded tail has to count. A negative scale rounds left of the point: 1000 / 7 is
    // 142.85..., at scale -1 "140".
    const Case cases[] = {
        {"1", "3", 5, R::towardZero, "0.33333"},
        {"2", "3", 5, R::towardZero, "0.66666"},
        {"2", "3", 5, R::halfAwayFromZero, "0.66667"},
        {"-2", "3", 5, R::halfAwayFromZero, "-0.66667"},
        {"-2", "3", 5, R::towardZero, "-0.66666"},
        {"-2", "3", 0, R::towardNegativeInfinity, "-1"},
        {"-2", "3", 0, R::towardPositiveInfinity, "0"},
        {"2", "3", 0, R::towardNegativeInfinity, "0"},
        {"2", "3", 0, R::towardPositiveInfinity, "1"},
        {"1", "3", 0, R::awayFromZero, "1"},
        {"-1", "3", 0, R::awayFromZero, "-1"},
        {"6", "3", 0, R::awayFromZero, "2"},
        // Ties.
        {"5", "2", 0, R::halfAwayFromZero, "3"},
        {"-5", "2", 0, R::halfAwayFromZero, "-3"},
        {"5", "2", 0, R::halfEven, "2"},
        {"7", "2", 0, R::halfEven, "4"},
        {"-5", "2", 0, R::halfEven, "-2"},
        {"1", "8", 2, R::halfEven, "0.12"},
        {"3", "8", 2, R::halfEven, "0.38"},
        {"1", "8", 2, R::halfAwayFromZero, "0.13"},
        {"1.0000000001", "2", 0, R::halfEven, "1"},
        {"2.5000000001", "1", 0, R::halfEven, "3"},
        // Scales of both sides and of the result count.
        {"1.5", "0.25", 0, R::towardZero, "6"},
        {"0.001", "0.1", 3, R::towardZero, "0.010"},
        {"1e3", "7", -1, R::halfAwayFromZero, "140"},
        {"12345", "1", -2, R::halfEven, "12300"},
        // Large values through the multi-limb divisor.
        {"1000000000000000000000000", "18446744073709551615", 0, R::towardZero, "54210"},
        {"1000000000000000000000000000000000000", "18446744073709551615", 0, R::halfAwayFromZero,
         "54210108624275222"},
        {"121932631137021795226185032733622923332237463801111263526900", "987654321098765432109876543210", 0,
         R::towardZero, "123456789012345678901234567890"},
        {"1", "123456789012345678901234567890", 40, R::halfEven,
         "0.0000000000000000000000000000081000000729"},
        {"0", "-7", 2, R::towardPositiveInfinity, "0.00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(d(c.a).divided(d(c.b), c.scale, c.rounding).toString(), c.expected)
            << c.a << " / " << c.b << " at scale " << c.scale;
    // The quotient -0.33... rounds to zero, which must drop its sign as well.
    EXPECT_FALSE(d("-1").divided(d("3"), 0, R::halfEven).isNegative());
}

TEST(Decimal, DivisionByZeroThrows)
{
    // The exception is caught by hand so that both its kind and its message can be checked. The
    // divisor is "0.000" because zero has to be recognised at any scale, not just when written
    // "0".
    try {
        (void)d("1").divided(d("0.000"), 2, DecimalRounding::halfEven);
        FAIL() << "no error";
    } catch (const DecimalError& error) {
        EXPECT_EQ(error.kind(), DecimalError::Kind::divisionByZero);
        EXPECT_STREQ(error.what(), "A decimal number cannot be divided by zero.");
    }
}

TEST(Decimal, RoundsToAScale)
{
    using R = DecimalRounding;
    struct Case {
        const char* value;
        std::int64_t scale;
        R rounding;
        const char* expected;
    };
    // Rounding up may lengthen the number: 9.999 at scale 2 becomes "10.00". A scale larger than
    // the value's own pads with zeros. At scale -3 the unit is a thousand, so 1500 and 2500 are
    // ties at 1.5 and 2.5 thousands, and half-even sends both to 2000.
    const Case cases[] = {
        {"2.5", 0, R::halfEven, "2"},
        {"3.5", 0, R::halfEven, "4"},
        {"-2.5", 0, R::halfEven, "-2"},
        {"2.5", 0, R::halfAwayFromZero, "3"},
        {"-2.5", 0, R::halfAwayFromZero, "-3"},
        {"2.4999", 0, R::halfAwayFromZero, "2"},
        {"9.999", 2, R::halfAwayFromZero, "10.00"},
        {"9.991", 2, R::awayFromZero, "10.00"},
        {"-9.991", 2, R::towardPositiveInfinity, "-9.99"},
        {"-9.991", 2, R::towardNegativeInfinity, "-10.00"},
        {"1.2", 4, R::towardZero, "1.2000"},
        {"-0.004", 2, R::halfEven, "0.00"},
        {"999999999999999999999999.5", 0, R::halfEven, "1000000000000000000000000"},
        {"1234567890123456789012345678901234567890.123456789", 3, R::halfEven,
         "1234567890123456789012345678901234567890.123"},
        {"1500", -3, R::halfEven, "2000"},
        {"2500", -3, R::halfEven, "2000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(d(c.value).rounded(c.scale, c.rounding).toString(), c.expected)
            << c.value << " at " << c.scale;
}

TEST(Decimal, PowersOfTen)
{
    EXPECT_EQ(Decimal::powerOfTen(0).toString(), "1");
    EXPECT_EQ(Decimal::powerOfTen(9).toString(), "1000000000");
    EXPECT_EQ(Decimal::powerOfTen(24).toString(), "1000000000000000000000000");
    // The power is held as a whole number at scale 0, not as 1 at scale -24; a sum or product
    // built on it inherits that scale.
    EXPECT_EQ(Decimal::powerOfTen(24).scale(), 0);
    EXPECT_EQ(Decimal::powerOfTen(-3).toString(), "0.001");
}

// Values up to 2^127 checked against the compiler's 128-bit arithmetic, so that carries, borrows and
// the limb-by-limb division meet many shapes of operands.
TEST(Decimal, AgreesWithWideIntegerArithmetic)
{
    // The fixed seed lets a failure repeat on the next run of the same build.
    std::mt19937_64 random(20240611);
    auto draw = [&] {
        // Choosing the bit length first spreads the operands over short and long numbers; plain
        // 128-bit draws would nearly all be long. With 1 to 126 bits the shift below is 2 to 127,
        // never 128, which would be undefined.
        const int bits = static_cast<int>(random() % 126) + 1;
        unsigned __int128 value = (static_cast<unsigned __int128>(random()) << 64) | random();
        value >>= (128 - bits);
        // Runs of nines and zeros are where carries go wrong.
        if (random() % 4 == 0)
            value = value - value % 1000000000 + 999999999;
        return value;
    };
    for (int round = 0; round < 2000; ++round) {
        const unsigned __int128 a = draw();
        // Halving the second operand keeps a + b below 2^127, inside the reference type. It can
        // also come out as zero, which is why division is skipped further down.
        const unsigned __int128 b = draw() >> 1;
        const Decimal left = Decimal::parse(text(a)).value();
        const Decimal right = Decimal::parse(text(b)).value();
        // The reference type is unsigned, so a negative difference is formed the other way round
        // and given its sign as text.
        EXPECT_EQ((left - right).toString(), a >= b ? text(a - b) : "-" + text(b - a));
        EXPECT_EQ((left + right).toString(), text(a + b)) << text(a) << " + " << text(b);
        if (b == 0)
            continue;
        EXPECT_EQ(left.divided(right, 0, DecimalRounding::towardZero).toString(), text(a / b))
            << text(a) << " / " << text(b);
        const unsigned __int128 remainder = a % b;
        // The condition means that twice the remainder reaches the divisor, ties included. For 5 /
        // 2 the remainder 1 is not below 2 - 1, so 2 becomes 3; for 7 / 3 it is 1 against 2, and 2
        // stays.
        const unsigned __int128 nearest = a / b + (remainder >= b - remainder ? 1 : 0);
        EXPECT_EQ(left.divided(right, 0, DecimalRounding::halfAwayFromZero).toString(), text(nearest))
            << text(a) << " / " << text(b);
        // A full product could need far more than 128 bits. The upper halves have at most about 62
        // bits each, so their product is exact in the reference type.
        const unsigned __int128 small = a >> 64;
        const unsigned __int128 factor = b >> 64;
        EXPECT_EQ((Decimal::parse(text(small)).value() * Decimal::parse(text(factor)).value()).toString(),
                  text(small * factor));
    }
}

TEST(Decimal, ProductsDivideBackExactly)
{
    std::mt19937_64 random(7);
    auto draw = [&] {
        // The first digit is 1 to 9, so no operand is zero and each may serve as divisor. Up to 79
        // more digits follow, well past 128 bits, so division is checked against multiplication
        // instead of against integers.
        std::string digits = std::to_string(random() % 9 + 1);
        const auto length = random() % 80;
        for (std::uint64_t i = 0; i < length; ++i)
            digits += static_cast<char>('0' + random() % 10);
        return Decimal::parse(digits).value();
    };
    for (int round = 0; round < 300; ++round) {
        const Decimal a = draw();
        const Decimal b = draw();
        const Decimal product = a * b;
        EXPECT_EQ(product.divided(b, 0, DecimalRounding::towardZero), a) << product << " / " << b;
        const Decimal plusOne = product + Decimal(1);
        // One more than a multiple of b leaves remainder 1 if b is above 1: with a = 4 and b = 3,
        // 13 / 3 cuts to 4 and rounds away to 5. If b is 1 the division is exact and both
        // roundings return the dividend itself.
        EXPECT_EQ(plusOne.divided(b, 0, DecimalRounding::towardZero), b == Decimal(1) ? plusOne : a);
        EXPECT_EQ(plusOne.divided(b, 0, DecimalRounding::awayFromZero),
                  b == Decimal(1) ? plusOne : a + Decimal(1));
    }
}
