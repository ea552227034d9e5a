/*
 * Turns loosely typed JSON values into signed 64-bit integers and tests the age of a date.
 * integerFromJSONValue picks a path by the stored type: plain integers are range-checked, kept
 * literals and floats go through truncatedInteger, and strings go through signedDecimalText. A
 * missing value, or one that fits none of these paths, gives an empty result.
 */
#include "renterd/configuration/RenterdDaemonValueHelpers.h"

#include "core/Decimal.h"
#include "core/runtime/RunDetached.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/configuration/RenterdJSONDocument.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace tess {

namespace {

std::optional<std::int64_t> truncatedInteger(std::string_view literal)
{
    const auto value = Decimal::parse(literal, DecimalSyntax::withExponent);
    if (!value)
        return std::nullopt;
    // Dropping the fraction toward zero turns "-2.9" into -2, where rounding down would give -3.
    return value->rounded(0, DecimalRounding::towardZero).toInt64();
}

std::optional<std::int64_t> signedDecimalText(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    std::string_view digits = text;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // One sign is already removed, so a second one, as in "+-5", fails here along with spaces,
    // points and exponents.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    // The magnitude is read unsigned so that the most negative value is still exact.
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative)
        return magnitude <= limit ? std::optional<std::int64_t>(static_cast<std::int64_t>(magnitude))
                                  : std::nullopt;
    if (magnitude > limit + 1)
        return std::nullopt;
    // The subtraction wraps in unsigned arithmetic, which is defined. For "-9223372036854775808"
    // it yields 2^63, which the cast turns into the smallest int64; negating that magnitude as a
    // signed value would overflow.
    return static_cast<std::int64_t>(std::uint64_t(0) - magnitude);
}

} // namespace

std::optional<std::int64_t> integerFromJSONValue(const nlohmann::json* value)
{
    if (!value)
        return std::nullopt;
    // is_number_integer is also true for unsigned numbers, so they are kept out here and get the
    // range check below.
    if (value->is_number_integer() && !value->is_number_unsigned())
        return value->get<std::int64_t>();
    if (value->is_number_unsigned()) {
        const auto unsignedValue = value->get<std::uint64_t>();
        if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(unsignedValue);
    }
    // A number written as 1.5e3 gives 1500 on this path, while the string "1.5e3" gives nothing,
    // because strings may hold only digits and a sign.
    if (const auto literal = renterdNumberLiteral(*value))
        return truncatedInteger(*literal);
    if (value->is_number_float()) {
        // A number parsed without the exact reader: its shortest text is the value it holds.
        return truncatedInteger(value->dump());
    }
    if (value->is_string())
        return signedDecimalText(value->get_ref<const std::string&>());
    return std::nullopt;
}

bool isDateRecent(const std::optional<std::chrono::system_clock::time_point>& date,
                  std::chrono::system_clock::time_point reference, double maxAgeSeconds)
{
    if (!date || maxAgeSeconds < 0)
        return false;
    const double age = std::chrono::duration<double>(reference - *date).count();
    return age >= 0 && age <= maxAgeSeconds;
}

} // namespace tess
