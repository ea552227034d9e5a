/*
 * Does exact decimal arithmetic on numbers held as a sign, an unbounded whole coefficient and a
 * scale, so that the value is coefficient × 10^-scale. The unnamed namespace works on bare
 * coefficients and knows nothing of signs or scales; the Decimal members align the scales, pick
 * the matching magnitude operation and then set the sign. Addition, subtraction and multiplication
 * lose nothing, while division and rounding share one path that cuts at a requested scale and
 * consults the rounding mode. Two rules hold for results built here: a coefficient has no zero
 * limb on top, and zero is not negative.
 */
#include "core/Decimal.h"

#include <algorithm>
#include <limits>
#include <ostream>
#include <utility>

namespace tess {

namespace {

// Magnitudes are little-endian runs of base-10^9 limbs with no zero limb on top; zero is empty.
using Limbs = std::vector<std::uint32_t>;

// The base leaves room for the arithmetic: two limbs and a carry stay below 2^32, and a product of
// two limbs plus two more limbs stays below 10^18, which fits 64 bits. The base, kLimbDigits and
// kSmallPowers have to change together.
constexpr std::uint32_t kBase = 1'000'000'000;
constexpr int kLimbDigits = 9;
// Bounds the exponent that parse accepts in either direction. It is tested after each digit, so a
// long run of exponent digits is refused before the accumulator can overflow.
constexpr std::int64_t kMaxExponent = 1'000'000;
constexpr std::uint32_t kSmallPowers[kLimbDigits] = {1,      10,      100,      1000,     10000,
                                                     100000, 1000000, 10000000, 100000000};

// Restores the rule that the top limb is not zero. Comparison by length, the empty test for zero
// and the printing of the top limb without padding all depend on it.
void trim(Limbs& a)
{
    while (!a.empty() && a.back() == 0)
        a.pop_back();
}

// Returns -1, 0 or 1. The longer run counts as the larger number, which holds only for trimmed
// inputs; limbs are compared from the top down only when the lengths agree.
int compareMagnitudes(const Limbs& a, const Limbs& b)
{
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    for (std::size_t i = a.size(); i-- > 0;) {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

Limbs addMagnitudes(const Limbs& a, const Limbs& b)
{
    const Limbs& longer = a.size() >= b.size() ? a : b;
    const Limbs& shorter = a.size() >= b.size() ? b : a;
    Limbs sum;
    sum.reserve(longer.size() + 1);
    std::uint32_t carry = 0;
    for (std::size_t i = 0; i < longer.size(); ++i) {
        // The sum is at most 1,999,999,999, so it cannot wrap and the carry is 0 or 1.
        std::uint32_t limb = longer[i] + (i < shorter.size() ? shorter[i] : 0) + carry;
        carry = limb >= kBase ? 1 : 0;
        sum.push_back(limb - carry * kBase);
    }
    if (carry)
        sum.push_back(carry);
    return sum;
}

// a - b for a >= b.
Limbs subtractMagnitudes(const Limbs& a, const Limbs& b)
{
    Limbs difference;
    difference.reserve(a.size());
    std::int64_t borrow = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Signed 64-bit arithmetic lets the limb drop below zero. For {0, 1} - {1}, that is 10^9 -
        // 1, the low limb becomes -1, borrows and is stored as 999999999; the upper limb becomes 0
        // and is removed by the trim below.
        std::int64_t limb = std::int64_t(a[i]) - (i < b.size() ? b[i] : 0) - borrow;
        borrow = limb < 0 ? 1 : 0;
        difference.push_back(static_cast<std::uint32_t>(limb + borrow * kBase));
    }
    trim(difference);
    return difference;
}

Limbs multiplyMagnitudes(const Limbs& a, const Limbs& b)
{
    if (a.empty() || b.empty())
        return {};
    // A product has at most as many limbs as both factors together, so the carry loop further down
    // ends before it runs past this buffer.
    std::vector<std::uint64_t> wide(a.size() + b.size(), 0);
    for (std::size_t i = 0; i < a.size(); ++i) {
        std::uint64_t carry = 0;
        for (std::size_t j = 0; j < b.size(); ++j) {
            std::uint64_t cell = wide[i + j] + std::uint64_t(a[i]) * b[j] + carry;
            wide[i + j] = cell % kBase;
            carry = cell / kBase;
        }
        for (std::size_t k = i + b.size(); carry != 0; ++k) {
            std::uint64_t cell = wide[k] + carry;
            wide[k] = cell % kBase;
            carry = cell / kBase;
        }
    }
    Limbs product(wide.begin(), wide.end());
    trim(product);
    return product;
}

// The factor may be any 32-bit value, since the carry never exceeds it and so fits the one extra
// limb. This spares the long division a full multiplication for each trial digit.
Limbs multiplySmall(const Limbs& a, std::uint32_t factor)
{
    if (factor == 0)
        return {};
    Limbs product;
    product.reserve(a.size() + 1);
    std::uint64_t carry = 0;
    for (std::uint32_t limb : a) {
        std::uint64_t cell = std::uint64_t(limb) * factor + carry;
        product.push_back(static_cast<std::uint32_t>(cell % kBase));
        carry = cell / kBase;
    }
    if (carry)
        product.push_back(static_cast<std::uint32_t>(carry));
    trim(product);
    return product;
}

Limbs timesPowerOfTen(const Limbs& a, std::uint64_t exponent)
{
    if (a.empty() || exponent == 0)
        return a;
    // Whole groups of nine zeros become zero limbs at the low end, and only the rest needs
    // multiplying. For 10^11 that is one zero limb and a factor of 100.
    Limbs shifted(exponent / kLimbDigits, 0);
    shifted.insert(shifted.end(), a.begin(), a.end());
    return multiplySmall(shifted, kSmallPowers[exponent % kLimbDigits]);
}

// Quotient and remainder of a / b for a non-zero b.
std::pair<Limbs, Limbs> divideMagnitudes(const Limbs& a, const Limbs& b)
{
    if (compareMagnitudes(a, b) < 0)
        return {{}, a};
    // With one divisor limb the running remainder stays below b[0], so `current` is below 10^18
    // and each quotient digit fits a limb without any search.
    if (b.size() == 1) {
        Limbs quotient(a.size(), 0);
        std::uint64_t remainder = 0;
        for (std::size_t i = a.size(); i-- > 0;) {
            std::uint64_t current = remainder * kBase + a[i];
            quotient[i] = static_cast<std::uint32_t>(current / b[0]);
            remainder = current % b[0];
        }
        trim(quotient);
        Limbs rest;
        if (remainder)
            rest.push_back(static_cast<std::uint32_t>(remainder));
        return {quotient, rest};
    }
    // Schoolbook long division one limb at a time. The remainder starts with the top limbs of `a`
    // that are certainly below `b`, so a short quotient of two long numbers costs little.
    const std::size_t k = b.size();
    Limbs quotient(a.size() - k + 1, 0);
    Limbs remainder(a.end() - static_cast<std::ptrdiff_t>(k - 1), a.end());
    const std::uint64_t top = b[k - 1];
    for (std::size_t i = a.size() - k + 1; i-- > 0;) {
        // Brings down the next limb of `a` as the least significant one. The trim matters when the
        // remainder was empty and a zero limb comes down, because the size tests below would
        // otherwise count that zero.
        remainder.insert(remainder.begin(), a[i]);
        trim(remainder);
        // The quotient limb lies between the quotients of the remainder's top by b's top limb and by
        // one more than it; a binary search between them finds it.
        std::uint64_t high = remainder.size() > k ? remainder[k] : 0;
        // Lines the remainder up with b's top limb, joining the extra limb when there is one. A
        // remainder shorter than b gives 0, which makes both search bounds 0.
        std::uint64_t rtop = remainder.size() >= k ? high * kBase + remainder[k - 1] : 0;
        std::uint64_t low = rtop / (top + 1);
        std::uint64_t upper = std::min<std::uint64_t>(rtop / top, kBase - 1);
        while (low < upper) {
            // Rounding the middle up makes the search end, since `low = middle` then always moves.
            // With a top limb of 5 and rtop 17 the bounds are 2 and 3, the middle is 3, and one
            // comparison settles it.
            std::uint64_t middle = (low + upper + 1) / 2;
            if (compareMagnitudes(multiplySmall(b, static_cast<std::uint32_t>(middle)), remainder) <= 0)
                low = middle;
            else
                upper = middle - 1;
        }
        quotient[i] = static_cast<std::uint32_t>(low);
        if (low != 0)
            remainder = subtractMagnitudes(remainder, multiplySmall(b, static_cast<std::uint32_t>(low)));
    }
    trim(quotient);
    return {quotient, remainder};
}

// Whether a quotient `quotient` with remainder `remainder` of a division by `divisor` becomes one
// unit larger in magnitude under `rounding`, for a result of the given sign.
bool roundsAway(DecimalRounding rounding, bool negative, const Limbs& quotient, const Limbs& remainder,
                const Limbs& divisor)
{
    // An exact quotient is left alone under every mode, including awayFromZero.
    if (remainder.empty())
        return false;
    // Doubling the remainder compares it with half the divisor without a fraction: negative is
    // below half, 0 is a tie, positive is above.
    auto halfComparison = [&] { return compareMagnitudes(addMagnitudes(remainder, remainder), divisor); };
    switch (rounding) {
    case DecimalRounding::towardZero:
        return false;
    case DecimalRounding::awayFromZero:
        return true;
    case DecimalRounding::towardNegativeInfinity:
        return negative;
    case DecimalRounding::towardPositiveInfinity:
        return !negative;
    case DecimalRounding::halfAwayFromZero:
        return halfComparison() >= 0;
    case DecimalRounding::halfEven: {
        int half = halfComparison();
        // The base is even, so the lowest limb alone tells whether the quotient is odd. 5 / 2
        // leaves 2 with a tie and stays 2; 7 / 2 leaves 3 with a tie and becomes 4. An empty
        // quotient is zero and counts as even.
        return half > 0 || (half == 0 && !quotient.empty() && quotient.front() % 2 == 1);
    }
    }
    return false;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Cuts the text into groups of nine from its right end, so "1234567890123" gives {567890123,
// 1234}. Leading zeros vanish in the trim. The caller must pass digits only, as nothing is checked
// here.
Limbs limbsFromDigits(std::string_view digits)
{
    Limbs limbs;
    limbs.reserve(digits.size() / kLimbDigits + 1);
    std::size_t end = digits.size();
    while (end > 0) {
        std::size_t start = end >= kLimbDigits ? end - kLimbDigits : 0;
        std::uint32_t limb = 0;
        for (std::size_t i = start; i < end; ++i)
            limb = limb * 10 + static_cast<std::uint32_t>(digits[i] - '0');
        limbs.push_back(limb);
        end = start;
    }
    trim(limbs);
    return limbs;
}

std::string digitsFromLimbs(const Limbs& limbs)
{
    if (limbs.empty())
        return "0";
    std::string digits = std::to_string(limbs.back());
    for (std::size_t i = limbs.size() - 1; i-- > 0;) {
        std::string limb = std::to_string(limbs[i]);
        // Limbs below the top one need their leading zeros back: {5, 1} is 1000000005, not 15.
        digits.append(kLimbDigits - limb.size(), '0');
        digits += limb;
    }
    return digits;
}

} // namespace

const char* DecimalError::what() const noexcept
{
    switch (kind_) {
    case Kind::divisionByZero:
        return "A decimal number cannot be divided by zero.";
    }
    return "A decimal calculation failed.";
}

// Splits the value into limbs, at most three for 64 bits. The sign is touched only to clear it for
// zero, and the scale is left as it was.
void Decimal::setMagnitude(std::uint64_t value)
{
    magnitude_.clear();
    while (value != 0) {
        magnitude_.push_back(static_cast<std::uint32_t>(value % kBase));
        value /= kBase;
    }
    if (magnitude_.empty())
        negative_ = false;
}

// Gathers whole and fraction digits into one run and remembers the point only as a scale: "12.34"
// becomes 1234 with scale 2. The whole text must be consumed, so spaces or trailing characters
// give nullopt, as does an exponent in plain syntax.
std::optional<Decimal> Decimal::parse(std::string_view text, DecimalSyntax syntax)
{
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    std::string digits;
    std::size_t wholeDigits = 0;
    while (i < text.size() && isDigit(text[i]))
        digits.push_back(text[i++]);
    wholeDigits = digits.size();
    bool point = i < text.size() && text[i] == '.';
    if (point) {
        ++i;
        while (i < text.size() && isDigit(text[i]))
            digits.push_back(text[i++]);
    }
    const std::size_t fractionDigits = digits.size() - wholeDigits;
    if (syntax == DecimalSyntax::plain) {
        // Plain syntax wants digits on both sides of a point, so ".5" and "5." are refused here;
        // the other syntax accepts both and refuses only a number with no digits.
        if (wholeDigits == 0 || (point && fractionDigits == 0))
            return std::nullopt;
    } else if (digits.empty()) {
        return std::nullopt;
    }
    std::int64_t exponent = 0;
    if (syntax == DecimalSyntax::withExponent && i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negativeExponent = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            negativeExponent = text[i++] == '-';
        if (i == text.size())
            return std::nullopt;
        for (; i < text.size(); ++i) {
            if (!isDigit(text[i]))
                return std::nullopt;
            exponent = exponent * 10 + (text[i] - '0');
            if (exponent > kMaxExponent)
                return std::nullopt;
        }
        if (negativeExponent)
            exponent = -exponent;
    }
    if (i != text.size())
        return std::nullopt;
    Decimal value;
    value.magnitude_ = limbsFromDigits(digits);
    value.negative_ = negative && !value.magnitude_.empty();
    // The scale may turn negative: "1.5e3" is 15 with scale 1 - 3 = -2, that is 1500. Trailing
    // zeros are kept, so "1.50" has scale 2.
    value.scale_ = static_cast<std::int64_t>(fractionDigits) - exponent;
    return value;
}

Decimal Decimal::powerOfTen(std::int64_t exponent)
{
    Decimal value;
    if (exponent >= 0) {
        value.magnitude_ = timesPowerOfTen({1}, static_cast<std::uint64_t>(exponent));
    } else {
        value.magnitude_ = {1};
        value.scale_ = -exponent;
    }
    return value;
}

std::string Decimal::toString() const
{
    std::string digits = digitsFromLimbs(magnitude_);
    if (scale_ < 0) {
        if (!magnitude_.empty())
            digits.append(static_cast<std::size_t>(-scale_), '0');
    } else if (scale_ > 0) {
        const auto fraction = static_cast<std::size_t>(scale_);
        // Pads so that a digit stands before the point: 5 with scale 3 becomes "0005" and then
        // "0.005".
        if (digits.size() <= fraction)
            digits.insert(0, fraction - digits.size() + 1, '0');
        digits.insert(digits.size() - fraction, 1, '.');
    }
    return negative_ ? "-" + digits : digits;
}

Decimal Decimal::operator-() const
{
    Decimal value = *this;
    value.negative_ = !negative_ && !magnitude_.empty();
    return value;
}

Decimal Decimal::magnitude() const
{
    Decimal value = *this;
    value.negative_ = false;
    return value;
}

Decimal operator+(const Decimal& a, const Decimal& b)
{
    // Moving to the larger scale only multiplies, so no digit is lost: 1.5 + 0.25 adds 150 and 25
    // at scale 2 and gives 1.75.
    const std::int64_t scale = std::max(a.scale_, b.scale_);
    const Limbs left = timesPowerOfTen(a.magnitude_, static_cast<std::uint64_t>(scale - a.scale_));
    const Limbs right = timesPowerOfTen(b.magnitude_, static_cast<std::uint64_t>(scale - b.scale_));
    Decimal sum;
    sum.scale_ = scale;
    if (a.negative_ == b.negative_) {
        sum.magnitude_ = addMagnitudes(left, right);
        sum.negative_ = a.negative_;
    } else if (compareMagnitudes(left, right) >= 0) {
        sum.magnitude_ = subtractMagnitudes(left, right);
        sum.negative_ = a.negative_;
    } else {
        sum.magnitude_ = subtractMagnitudes(right, left);
        sum.negative_ = b.negative_;
    }
    // Opposite numbers cancel to an empty magnitude, which must not keep a's minus sign.
    sum.negative_ = sum.negative_ && !sum.magnitude_.empty();
    return sum;
}

Decimal operator-(const Decimal& a, const Decimal& b)
{
    return a + (-b);
}

Decimal operator*(const Decimal& a, const Decimal& b)
{
    Decimal product;
    product.magnitude_ = multiplyMagnitudes(a.magnitude_, b.magnitude_);
    product.negative_ = a.negative_ != b.negative_ && !product.magnitude_.empty();
    // Scales add up: 1.5 × 0.25 is 15 × 25 = 375 at scale 3, or 0.375.
    product.scale_ = a.scale_ + b.scale_;
    return product;
}

Decimal Decimal::divided(const Decimal& divisor, std::int64_t scale, DecimalRounding rounding) const
{
    if (divisor.isZero())
        throw DecimalError(DecimalError::Kind::divisionByZero);
    // The quotient's coefficient at `scale` is (a × 10^-sa) / (b × 10^-sb) × 10^scale, that is
    // a × 10^shift / b with shift = scale - sa + sb; a negative shift moves the power to the divisor.
    const std::int64_t shift = scale - scale_ + divisor.scale_;
    const Limbs numerator =
        shift >= 0 ? timesPowerOfTen(magnitude_, static_cast<std::uint64_t>(shift)) : magnitude_;
    const Limbs denominator = shift >= 0
                                  ? divisor.magnitude_
                                  : timesPowerOfTen(divisor.magnitude_, static_cast<std::uint64_t>(-shift));
    auto [quotient, remainder] = divideMagnitudes(numerator, denominator);
    // Taken from the operands before rounding, because a quotient cut to zero still needs a
    // direction for the two infinity modes. The result's own sign is settled afterwards, once the
    // quotient is final.
    const bool negative = negative_ != divisor.negative_;
    if (roundsAway(rounding, negative, quotient, remainder, denominator))
        quotient = addMagnitudes(quotient, {1});
    Decimal result;
    result.magnitude_ = std::move(quotient);
    result.negative_ = negative && !result.magnitude_.empty();
    result.scale_ = scale;
    return result;
}

Decimal Decimal::rounded(std::int64_t scale, DecimalRounding rounding) const
{
    // Dividing by one reuses the shift and rounding above. Asking for more places than the number
    // has pads it with zeros.
    return divided(Decimal(1), scale, rounding);
}

std::optional<std::int64_t> Decimal::toInt64() const
{
    const Decimal whole = rounded(0, DecimalRounding::towardZero);
    // A fractional part makes the truncated value differ, so 2.5 gives nullopt while 2.00 gives 2.
    if (whole != *this)
        return std::nullopt;
    // The largest 64-bit magnitudes need three limbs; stopping there also keeps the accumulation
    // below 10^27, well within 128 bits.
    if (whole.magnitude_.size() > 3)
        return std::nullopt;
    unsigned __int128 magnitude = 0;
    for (std::size_t i = whole.magnitude_.size(); i-- > 0;)
        magnitude = magnitude * kBase + whole.magnitude_[i];
    const auto limit =
        static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + (negative_ ? 1 : 0);
    if (magnitude > limit)
        return std::nullopt;
    // The negative range reaches one further than the positive one. Negating as unsigned lets
    // -9223372036854775808 through without signed overflow.
    if (negative_)
        return static_cast<std::int64_t>(std::uint64_t(0) - static_cast<std::uint64_t>(magnitude));
    return static_cast<std::int64_t>(magnitude);
}

std::weak_ordering operator<=>(const Decimal& a, const Decimal& b)
{
    if (a.signum() != b.signum())
        return a.signum() <=> b.signum();
    if (a.isZero())
        return std::weak_ordering::equivalent;
    int magnitudeOrder = 0;
    if (a.scale_ == b.scale_) {
        magnitudeOrder = compareMagnitudes(a.magnitude_, b.magnitude_);
    } else {
        const std::int64_t scale = std::max(a.scale_, b.scale_);
        magnitudeOrder =
            compareMagnitudes(timesPowerOfTen(a.magnitude_, static_cast<std::uint64_t>(scale - a.scale_)),
                              timesPowerOfTen(b.magnitude_, static_cast<std::uint64_t>(scale - b.scale_)));
    }
    // Among negative numbers the larger magnitude is the smaller value.
    if (a.negative_)
        magnitudeOrder = -magnitudeOrder;
    return magnitudeOrder <=> 0;
}

std::ostream& operator<<(std::ostream& out, const Decimal& value)
{
    return out << value.toString();
}

} // namespace tess
