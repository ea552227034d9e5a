#pragma once

#include <compare>
#include <concepts>
#include <cstdint>
#include <exception>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tess {

// How a result that does not fit the asked scale is brought to it.
enum class DecimalRounding {
    towardZero,             // drop the excess digits
    awayFromZero,           // any excess makes the magnitude one unit larger
    towardNegativeInfinity, // floor
    towardPositiveInfinity, // ceiling
    halfAwayFromZero,       // nearest; a tie goes away from zero
    halfEven,               // nearest; a tie goes to the even neighbour
};

// Which texts `Decimal::parse` reads.
enum class DecimalSyntax {
    // An optional sign, one or more digits, and optionally a point followed by one or more digits.
    plain,
    // As a C number reader takes it: an optional sign, digits with at most one point anywhere among
    // them (at least one digit in all), then optionally `e` or `E`, an optional sign and digits.
    withExponent,
};

class DecimalError : public std::exception {
public:
    enum class Kind { divisionByZero };

    explicit DecimalError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    const char* what() const noexcept override;

private:
    Kind kind_;
};

// An exact decimal number of any size: amounts of hastings (25 digits and more) and prices derived
// from them are computed here, never in binary floating point.
//
// A value is a whole coefficient and a scale, the count of its digits after the point, so "1.50" keeps
// its two fraction digits when written back. Comparison and equality are by value: 1.5 == 1.50.
// Results of addition, subtraction and multiplication are exact; division and rounding take the scale
// to round to and a rounding mode.
class Decimal {
public:
    // Zero.
    Decimal() = default;
    template <std::integral Integer>
    requires(!std::same_as<Integer, bool>)
        Decimal(Integer value) // NOLINT(google-explicit-constructor): integers are exact decimals
    {
        if constexpr (std::is_signed_v<Integer>) {
            negative_ = value < 0;
            // Negating the magnitude as unsigned keeps the most negative value exact.
            setMagnitude(negative_ ? std::uint64_t(0) - static_cast<std::uint64_t>(value)
                                   : static_cast<std::uint64_t>(value));
        } else {
            setMagnitude(static_cast<std::uint64_t>(value));
        }
    }

    // The number a text writes, or nothing when the text is not in `syntax` (no spaces, no digit
    // grouping). Leading zeros are dropped; trailing fraction zeros count towards the scale. An
    // exponent may be at most 1000000 in magnitude, so a short text cannot ask for a huge value.
    static std::optional<Decimal> parse(std::string_view text, DecimalSyntax syntax = DecimalSyntax::plain);

    // 10^exponent exactly: a whole number of scale 0 for exponents from 0 up, 0.0...01 below 0.
    static Decimal powerOfTen(std::int64_t exponent);

    // Plain decimal text: "-" for a negative value, the whole digits (at least "0"), and `scale()`
    // fraction digits after a point when the scale is above 0. Never an exponent.
    std::string toString() const;

    // The count of fraction digits the value carries; below 0 only for a value read with a positive
    // exponent ("15e2" has scale -2) or rounded to a negative scale.
    std::int64_t scale() const { return scale_; }
    bool isZero() const { return magnitude_.empty(); }
    bool isNegative() const { return negative_; }
    // -1, 0 or 1.
    int signum() const { return isZero() ? 0 : (negative_ ? -1 : 1); }

    Decimal operator-() const;
    Decimal magnitude() const;

    friend Decimal operator+(const Decimal& a, const Decimal& b);
    friend Decimal operator-(const Decimal& a, const Decimal& b);
    friend Decimal operator*(const Decimal& a, const Decimal& b);
    Decimal& operator+=(const Decimal& other) { return *this = *this + other; }
    Decimal& operator-=(const Decimal& other) { return *this = *this - other; }
    Decimal& operator*=(const Decimal& other) { return *this = *this * other; }

    // this / divisor, rounded to `scale` fraction digits (a negative scale rounds to tens, hundreds, ...).
    // Throws DecimalError (divisionByZero) when the divisor is zero.
    Decimal divided(const Decimal& divisor, std::int64_t scale, DecimalRounding rounding) const;
    // The value rounded to `scale` fraction digits; a larger scale than the value's adds zeros.
    Decimal rounded(std::int64_t scale, DecimalRounding rounding) const;

    // The value as a 64-bit integer when it is a whole number in range, else nothing.
    std::optional<std::int64_t> toInt64() const;

    friend std::weak_ordering operator<=>(const Decimal& a, const Decimal& b);
    friend bool operator==(const Decimal& a, const Decimal& b) { return (a <=> b) == 0; }

private:
    void setMagnitude(std::uint64_t value);

    bool negative_ = false; // never set for zero
    std::vector<std::uint32_t>
        magnitude_;          // the coefficient in base 10^9, least significant first, no zero on top
    std::int64_t scale_ = 0; // value = ±coefficient × 10^(-scale_)
};

std::ostream& operator<<(std::ostream& out, const Decimal& value);

} // namespace tess
