#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tess {

// Amounts of money travel as decimal texts of hastings; these read, compare and combine them exactly,
// digit by digit, never through a fixed-width number or floating point.
//
// One rule for an operand that is not an amount: the result is absent. A caller that keeps a running
// total in a text field stores an absent sum as the empty text, which is itself not an amount, so the
// total stays absent through every later sum.

// True when any byte of the text is outside '0'..'9'; false for the empty text.
bool containsNonDecimalDigitCharacter(std::string_view text);
// The amount without leading zeros ("0" for all zeros); none when empty or not all ASCII digits.
std::optional<std::string> normalizedHastings(std::string_view text);
// -1, 0 or 1 by value; none when either is not an amount.
std::optional<int> compareHastings(std::string_view a, std::string_view b);
// Character by character: a sorts before b (for digit texts of equal length, numeric order).
bool decimalStringLessThan(std::string_view a, std::string_view b);
// The whole part without leading zeros and the fraction digits as written, of "digits[.digits]";
// none for an empty whole part, a sign, a second point or any other character.
std::optional<std::pair<std::string, std::string>> parseDecimalHastingsParts(std::string_view text);
// The sum of two unsigned digit texts of any length, without leading zeros.
std::string addDigitStrings(std::string_view a, std::string_view b);
// The sum, rounded up to whole hastings (operands may carry a fraction); none when either operand is
// not a decimal number.
std::optional<std::string> addHastings(std::string_view a, std::string_view b);
// a - b, "0" when a <= b; none when either is not an amount (fractions are not accepted here).
std::optional<std::string> subtractHastingsClampingAtZero(std::string_view a, std::string_view b);
// price x bytes / 10^12 for a price per 10^12 bytes, exactly, in plain decimal notation that may carry a
// fraction ("0.000000000005" for a price of 5 and one byte); "0" for zero bytes or a price that is not
// a decimal number.
std::string hastingsForBytes(std::string_view pricePerTerabyte, std::uint64_t bytes);
// hastingsForBytes rounded down to whole hastings, for figures that are whole amounts.
std::string wholeHastingsForBytes(std::string_view pricePerTerabyte, std::uint64_t bytes);

} // namespace tess
