#include "core/HastingsAmounts.h"

#include "core/Decimal.h"

#include <algorithm>

namespace tess {

namespace {

bool isAllDigits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<Decimal> hastingsValue(std::string_view text)
{
    if (!isAllDigits(text))
        return std::nullopt;
    return Decimal::parse(text);
}

} // namespace

std::optional<std::string> normalizedHastings(std::string_view text)
{
    if (!isAllDigits(text))
        return std::nullopt;
    const auto first = text.find_first_not_of('0');
    return first == std::string_view::npos ? std::string("0") : std::string(text.substr(first));
}

std::optional<int> compareHastings(std::string_view a, std::string_view b)
{
    const auto left = normalizedHastings(a);
    const auto right = normalizedHastings(b);
    if (!left || !right)
        return std::nullopt;
    if (left->size() != right->size())
        return left->size() < right->size() ? -1 : 1;
    const int order = left->compare(*right);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

std::string addHastings(std::string_view a, std::string_view b)
{
    const Decimal sum = hastingsValue(a).value_or(Decimal()) + hastingsValue(b).value_or(Decimal());
    return sum.toString();
}

std::optional<std::string> subtractHastingsClampingAtZero(std::string_view a, std::string_view b)
{
    const auto left = hastingsValue(a);
    const auto right = hastingsValue(b);
    if (!left || !right)
        return std::nullopt;
    if (*left <= *right)
        return std::string("0");
    return (*left - *right).toString();
}

std::string hastingsForBytes(std::string_view price, std::uint64_t bytes)
{
    const auto value = hastingsValue(price);
    if (bytes == 0 || !value)
        return "0";
    return (*value * Decimal(bytes)).divided(Decimal::powerOfTen(12), 0, DecimalRounding::towardZero).toString();
}

} // namespace tess
