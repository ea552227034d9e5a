/*
 * Turns decimal texts of hastings and prices, and plain byte counts, into converted amounts and
 * display labels. The money functions take the leading number of a text, divide it by 10^24 to get
 * coins and, where a price is given, multiply by that and divide by 10^9 to get dollars. Rounding
 * to display digits comes last, so the division scale does not show in the result. Texts without a
 * readable number end in an empty optional or a fallback label. The storage function works in
 * whole display steps instead, so that its five segments can add up to the total shown.
 */
#include "renterd/livestate/RenterdMoneyTexts.h"

#include "core/Decimal.h"
#include "core/IcuText.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <limits>

namespace tess {

namespace {

const Decimal& hastingsPerCoin()
{
    // Parsed once, on the first call, and shared by reference afterwards.
    static const Decimal value = *Decimal::parse("1000000000000000000000000");
    return value;
}

// Enough fraction digits that dividing an amount by 10^24 and a price by 10^9 stays exact.
constexpr std::int64_t kExactScale = 60;

// The leading number of a text, "." as the separator whatever the locale: "12.5abc" reads 12.5.
std::optional<Decimal> leadingDecimal(std::string_view text)
{
    std::size_t end = 0;
    if (end < text.size() && (text[end] == '-' || text[end] == '+'))
        ++end;
    const std::size_t digitsStart = end;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9')
        ++end;
    bool hasDigits = end > digitsStart;
    if (end < text.size() && text[end] == '.') {
        std::size_t fraction = end + 1;
        while (fraction < text.size() && text[fraction] >= '0' && text[fraction] <= '9')
            ++fraction;
        // The point counts only when a digit follows it, so "12." reads as 12 while ".5" is a
        // number of its own.
        if (fraction > end + 1) {
            hasDigits = true;
            end = fraction;
        }
    }
    if (!hasDigits)
        return std::nullopt;
    // The accepted span is normalised before parsing: "+.5" becomes "0.5" and "-.5" becomes
    // "-0.5".
    std::string number(text.substr(0, end));
    if (!number.empty() && number.front() == '+')
        number.erase(0, 1);
    if (number.back() == '.')
        number.pop_back();
    if (!number.empty() && number.front() == '.')
        number.insert(0, "0");
    if (number.size() > 1 && number[0] == '-' && number[1] == '.')
        number.insert(1, "0");
    return Decimal::parse(number);
}

// Checks characters, not shape: an empty text and "1.2.3" both pass, and a sign fails. Whether
// there is a value at all is still decided by leadingDecimal, which reads ASCII digits only.
bool holdsOnlyNumberCharacters(std::string_view text, bool allowsPoint)
{
    const auto characters = icutext::toUnicode(text);
    // Steps by code point, so a surrogate pair is tested as one character.
    for (int32_t i = 0; i < characters.length(); i = characters.moveIndex32(i, 1)) {
        const UChar32 c = characters.char32At(i);
        if (allowsPoint && c == U'.')
            continue;
        // Any character with a numeric value counts as a number character, as the text check asks.
        if (u_getNumericValue(c) == U_NO_NUMERIC_VALUE)
            return false;
    }
    return true;
}

// A plain decimal text with between minimum and maximum fraction digits, rounded with `rounding`.
std::string plainText(const Decimal& value, int maximumFractionDigits, int minimumFractionDigits,
                      DecimalRounding rounding)
{
    // Rounds first, then trims, then pads, so the result does not depend on whether toString keeps
    // trailing zeros: 2.5 with maximum 4 and minimum 2 ends as "2.50" either way.
    auto text = value.rounded(std::max(0, maximumFractionDigits), rounding).toString();
    auto point = text.find('.');
    if (point != std::string::npos) {
        // Trailing zeros beyond the minimum go, as a number formatter drops them.
        while (text.size() - point - 1 > static_cast<std::size_t>(std::max(0, minimumFractionDigits)) &&
               text.back() == '0')
            text.pop_back();
        // With a minimum of 0 the trimming can leave "3.", which must lose its point too.
        if (text.back() == '.')
            text.pop_back();
    }
    // Searched again because the trimming may have removed the point.
    point = text.find('.');
    const std::size_t have = point == std::string::npos ? 0 : text.size() - point - 1;
    if (have < static_cast<std::size_t>(std::max(0, minimumFractionDigits))) {
        if (point == std::string::npos)
            text += '.';
        text.append(static_cast<std::size_t>(minimumFractionDigits) - have, '0');
    }
    if (text == "-0" || text.rfind("-0.", 0) == 0) {
        // A value that rounds to zero is shown without a sign.
        const auto digits = text.substr(1);
        // "-0.00" loses its sign, while "-0.01" holds a nonzero digit and keeps it.
        if (digits.find_first_not_of("0.") == std::string::npos)
            text = digits;
    }
    return text;
}

// A quantum is one byte for "B" and a tenth of the unit otherwise: 15 gives "15 B" or "1.5 GB".
std::string quantaText(std::uint64_t quanta, const std::string& unit)
{
    if (unit == "B")
        return std::to_string(quanta) + " B";
    return std::to_string(quanta / 10) + "." + std::to_string(quanta % 10) + " " + unit;
}

} // namespace

// The result is in millionths of a dollar and the price in billionths of a dollar per coin: 10^24
// hastings at price "5000000" are 0.005 dollars, so 5000. A zero amount converts to 0, but a zero
// price gives no result.
std::optional<std::uint64_t> convertHastingsToUSDUnits(std::string_view hastings, const std::optional<std::string>& price)
{
    if (!price || hastings.empty())
        return std::nullopt;
    if (!holdsOnlyNumberCharacters(hastings, true) || !holdsOnlyNumberCharacters(*price, false))
        return std::nullopt;
    const auto amount = leadingDecimal(hastings);
    const auto nanoDollars = leadingDecimal(*price);
    if (!amount || !nanoDollars || amount->signum() < 0 || nanoDollars->signum() <= 0)
        return std::nullopt;
    const Decimal coins = amount->divided(hastingsPerCoin(), kExactScale, DecimalRounding::halfEven);
    const Decimal microDollars =
        (coins * *nanoDollars).divided(Decimal::powerOfTen(9), kExactScale, DecimalRounding::halfEven) *
        Decimal(1000000);
    const Decimal whole = microDollars.rounded(0, DecimalRounding::halfAwayFromZero);
    // Must come before std::stoull, which throws when the value does not fit.
    if (whole > Decimal(std::numeric_limits<std::uint64_t>::max()))
        return std::nullopt;
    return static_cast<std::uint64_t>(std::stoull(whole.toString()));
}

// Unlike convertHastingsToUSDUnits, this does not check the characters first, so text after the
// leading number is ignored.
std::string formatHastingsAsUSD(std::string_view hastings, const std::optional<std::string>& price,
                                int maximumFractionDigits)
{
    if (!price)
        return "Estimating";
    const auto amount = leadingDecimal(hastings);
    const auto nanoDollars = leadingDecimal(*price);
    if (!amount || !nanoDollars)
        return "Estimating";
    const Decimal dollars = (amount->divided(hastingsPerCoin(), kExactScale, DecimalRounding::halfEven) * *nanoDollars)
                                .divided(Decimal::powerOfTen(9), kExactScale, DecimalRounding::halfEven);
    if (dollars.isZero())
        return "$0.00";
    // The minimum of two digits wins over a smaller maximum: 12.6 with maximum 0 is rounded to 13
    // and shown as "$13.00".
    return "$" + plainText(dollars, maximumFractionDigits, 2, DecimalRounding::halfEven);
}

std::string formatHastingsAsCoins(std::string_view hastings, int maximumFractionDigits, int minimumFractionDigits)
{
    const auto amount = leadingDecimal(hastings);
    if (!amount)
        return std::string(hastings) + " H";
    const Decimal coins = amount->divided(hastingsPerCoin(), kExactScale, DecimalRounding::halfEven);
    // Only an exact zero drops the padding and reads "0 SC"; a single hasting with both limits at
    // 2 reads "0.00 SC".
    return plainText(coins, maximumFractionDigits, coins.isZero() ? 0 : minimumFractionDigits,
                     DecimalRounding::halfEven) +
           " SC";
}

std::string formatMonthlyCoinCost(std::string_view hastingsPerMonth)
{
    const auto amount = leadingDecimal(hastingsPerMonth);
    if (!amount || amount->signum() < 0)
        return "Estimating";
    const Decimal coins = amount->divided(hastingsPerCoin(), kExactScale, DecimalRounding::halfEven);
    if (coins.signum() <= 0)
        return "0 TP / mo";
    // Rounds up so that a small cost never shows as zero: 0.01 coins read "1 TP / mo".
    return coins.rounded(0, DecimalRounding::towardPositiveInfinity).toString() + " TP / mo";
}

TessellariumConsumerStorageAmountPresentation
makeConsumerStorageAmountPresentation(std::uint64_t totalBytes, std::uint64_t storedBytes, std::uint64_t retentionBytes,
                                      std::uint64_t cleanupPendingBytes, std::uint64_t unavailableBytes,
                                      std::uint64_t freeReservedBytes)
{
    TessellariumConsumerStorageAmountPresentation presentation;
    // The divisor is the number of bytes in one quantum. The total alone picks the unit for all
    // segments; a total of 0 or from 10^9 up keeps GB.
    std::uint64_t divisor = 100000000;
    presentation.unitLabel = "GB";
    if (totalBytes >= 1 && totalBytes <= 999) {
        divisor = 1;
        presentation.unitLabel = "B";
    } else if (totalBytes >= 1000 && totalBytes <= 999999) {
        divisor = 100;
        presentation.unitLabel = "KB";
    } else if (totalBytes >= 1000000 && totalBytes <= 999999999) {
        divisor = 100000;
        presentation.unitLabel = "MB";
    }
    // Rounds half up without adding to x, which could overflow. The +1 matters for divisor 1: the
    // threshold is then 1 rather than 0, so byte counts stay unchanged.
    const auto rounded = [divisor](std::uint64_t x) {
        return x / divisor + (x % divisor >= (divisor + 1) / 2 ? 1 : 0);
    };
    const std::array<std::uint64_t, 5> segments{storedBytes, retentionBytes, cleanupPendingBytes, unavailableBytes,
                                                freeReservedBytes};
    presentation.totalDisplayQuanta = rounded(totalBytes);

    std::uint64_t sum = 0;
    bool overflowed = false;
    for (const auto segment : segments)
        overflowed = overflowed || __builtin_add_overflow(sum, segment, &sum);
    // Only segments that add up exactly to the total can share out its rounding.
    if (!overflowed && sum == totalBytes) {
        std::uint64_t floors = 0;
        for (std::size_t i = 0; i < 5; ++i) {
            presentation.segmentDisplayQuanta[i] = segments[i] / divisor;
            floors += presentation.segmentDisplayQuanta[i];
        }
        // Total 1000 with segments 333, 333, 334, 0, 0 shows 10 quanta, but the floors give 3 + 3
        // + 3 = 9. The missing one goes to the largest remainder, 34, making it 3, 3, 4. The
        // shortfall never exceeds the number of segments with a remainder, so an empty segment
        // stays at 0.
        const std::uint64_t shortfall =
            presentation.totalDisplayQuanta > floors ? presentation.totalDisplayQuanta - floors : 0;
        std::array<std::size_t, 5> order{0, 1, 2, 3, 4};
        // Stable, so equal remainders favour the segment listed first.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return segments[a] % divisor > segments[b] % divisor;
        });
        for (std::size_t i = 0; i < std::min<std::uint64_t>(shortfall, 5); ++i)
            ++presentation.segmentDisplayQuanta[order[i]];
        std::uint64_t quanta = 0;
        bool quantaOverflowed = false;
        for (const auto q : presentation.segmentDisplayQuanta)
            quantaOverflowed = quantaOverflowed || __builtin_add_overflow(quanta, q, &quanta);
        presentation.segmentsReconcileToTotal = !quantaOverflowed && quanta == presentation.totalDisplayQuanta;
    } else {
        // Each segment is rounded on its own here, so the shown values need not add up to the
        // total.
        for (std::size_t i = 0; i < 5; ++i)
            presentation.segmentDisplayQuanta[i] = rounded(segments[i]);
    }
    const auto& unit = presentation.unitLabel;
    presentation.totalText = quantaText(presentation.totalDisplayQuanta, unit);
    // The indices follow the order of the segments array above; both must change together.
    presentation.storedText = quantaText(presentation.segmentDisplayQuanta[0], unit);
    presentation.retentionText = quantaText(presentation.segmentDisplayQuanta[1], unit);
    presentation.cleanupPendingText = quantaText(presentation.segmentDisplayQuanta[2], unit);
    presentation.unavailableText = quantaText(presentation.segmentDisplayQuanta[3], unit);
    presentation.freeReservedText = quantaText(presentation.segmentDisplayQuanta[4], unit);
    return presentation;
}

} // namespace tess
