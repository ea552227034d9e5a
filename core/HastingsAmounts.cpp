/*
 * Computes on amounts held as text along two routes. Comparing, adding and subtracting check their
 * operands first, then work on the digit characters from the right, collecting result digits in
 * reverse and turning them round at the end. Pricing a byte count goes through Decimal instead,
 * and its whole-number variant cuts the text that the exact one produced. The functions share no
 * state, and an operand that fails its check ends the sum, comparison or subtraction before a
 * digit is touched.
 */
#include "core/HastingsAmounts.h"

#include "core/Decimal.h"

#include <algorithm>

namespace tess {

namespace {

bool isAsciiDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Keeps one "0" when nothing else is left, so an all-zero or empty text still comes out as a
// number.
std::string withoutLeadingZeros(std::string text)
{
    const auto first = text.find_first_not_of('0');
    return first == std::string::npos ? std::string("0") : text.substr(first);
}

} // namespace

bool containsNonDecimalDigitCharacter(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) { return !isAsciiDigit(c); });
}

std::optional<std::string> normalizedHastings(std::string_view text)
{
    if (text.empty() || containsNonDecimalDigitCharacter(text))
        return std::nullopt;
    return withoutLeadingZeros(std::string(text));
}

std::optional<int> compareHastings(std::string_view a, std::string_view b)
{
    const auto left = normalizedHastings(a);
    const auto right = normalizedHastings(b);
    if (!left || !right)
        return std::nullopt;
    // With leading zeros gone, the longer text is the larger number: "0100" against "99" compares
    // three digits with two. Equal lengths are what make the character order below numeric.
    if (left->size() != right->size())
        return left->size() < right->size() ? -1 : 1;
    if (*left == *right)
        return 0;
    return decimalStringLessThan(*left, *right) ? -1 : 1;
}

// Text order, not numeric order, when lengths differ: "10" sorts before "9". If one text begins
// with the other, the shorter comes first.
bool decimalStringLessThan(std::string_view a, std::string_view b)
{
    const auto common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i)
        if (a[i] != b[i])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    return a.size() < b.size();
}

std::optional<std::pair<std::string, std::string>> parseDecimalHastingsParts(std::string_view text)
{
    const auto point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    if (fraction.find('.') != std::string_view::npos || whole.empty() ||
        containsNonDecimalDigitCharacter(whole) || containsNonDecimalDigitCharacter(fraction))
        return std::nullopt;
    return std::pair{withoutLeadingZeros(std::string(whole)), std::string(fraction)};
}

// Expects digits only, since each character is turned into a number unchecked; a shorter operand
// is read as if padded with zeros on the left.
std::string addDigitStrings(std::string_view a, std::string_view b)
{
    std::string digits; // least significant first
    int carry = 0;
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const int left = i < a.size() ? a[a.size() - 1 - i] - '0' : 0;
        const int right = i < b.size() ? b[b.size() - 1 - i] - '0' : 0;
        const int sum = left + right + carry;
        digits.push_back(static_cast<char>('0' + sum % 10));
        carry = sum / 10;
    }
    // A carry is never more than 1, as 9 + 9 + 1 is 19.
    if (carry)
        digits.push_back('1');
    std::reverse(digits.begin(), digits.end());
    return withoutLeadingZeros(std::move(digits));
}

std::optional<std::string> addHastings(std::string_view a, std::string_view b)
{
    const auto left = parseDecimalHastingsParts(a);
    const auto right = parseDecimalHastingsParts(b);
    if (!left || !right)
        return std::nullopt;
    // Padding both fractions to the same width lines up the points, so one integer addition does
    // the work: "1.5" and "2.25" become 150 + 225 = 375, which splits into 3 and 75 and rounds up
    // to "4".
    const std::size_t width = std::max(left->second.size(), right->second.size());
    const auto padded = [width](const std::pair<std::string, std::string>& parts) {
        return parts.first + parts.second + std::string(width - parts.second.size(), '0');
    };
    std::string sum = addDigitStrings(padded(*left), padded(*right));
    if (width == 0)
        return sum;
    // The addition strips leading zeros, so "0.5" + "0.25" arrives as "75". Restoring it to "075"
    // leaves a whole digit to split off and keeps the size subtraction below from wrapping.
    if (sum.size() < width + 1)
        sum.insert(0, width + 1 - sum.size(), '0');
    const std::string whole = withoutLeadingZeros(sum.substr(0, sum.size() - width));
    const bool hasFraction = sum.find_first_not_of('0', sum.size() - width) != std::string::npos;
    // A part of a hastings still costs a whole one: sums round up.
    return hasFraction ? addDigitStrings(whole, "1") : whole;
}

std::optional<std::string> subtractHastingsClampingAtZero(std::string_view a, std::string_view b)
{
    const auto order = compareHastings(a, b);
    if (!order)
        return std::nullopt;
    // From here a is strictly larger, so the last borrow is always settled.
    if (*order != 1)
        return std::string("0");
    std::string digits; // least significant first
    int borrow = 0;
    // Walking the digits of a is enough even if b is the longer text: b is smaller in value, so
    // its extra digits can only be leading zeros.
    for (std::size_t i = 0; i < a.size(); ++i) {
        int d = (a[a.size() - 1 - i] - '0') - borrow;
        const int e = i < b.size() ? b[b.size() - 1 - i] - '0' : 0;
        borrow = d < e ? 1 : 0;
        if (d < e)
            d += 10;
        digits.push_back(static_cast<char>('0' + d - e));
    }
    std::reverse(digits.begin(), digits.end());
    return withoutLeadingZeros(std::move(digits));
}

std::string hastingsForBytes(std::string_view pricePerTerabyte, std::uint64_t bytes)
{
    if (bytes == 0)
        return "0";
    const auto price = Decimal::parse(pricePerTerabyte).value_or(Decimal());
    // Dividing by a power of ten is exact: the result keeps every digit of the product.
    const Decimal result = price * Decimal(bytes) * Decimal::powerOfTen(-12);
    if (result.isZero())
        return "0";
    std::string text = result.toString();
    if (text.find('.') != std::string::npos) {
        // Trimming stops at the point at the latest, so zeros of the whole part survive: "10.000"
        // becomes "10." and then "10".
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.')
            text.pop_back();
    }
    return text;
}

// Cutting at the point rounds down: a price of 5 for one byte less than 10^12 is exactly
// 4.999999999995, giving "4".
std::string wholeHastingsForBytes(std::string_view pricePerTerabyte, std::uint64_t bytes)
{
    const std::string exact = hastingsForBytes(pricePerTerabyte, bytes);
    const auto point = exact.find('.');
    if (point == std::string::npos)
        return exact;
    // A negative price is not an amount; its share counts as nothing.
    return exact.starts_with('-') ? std::string("0") : exact.substr(0, point);
}

} // namespace tess
