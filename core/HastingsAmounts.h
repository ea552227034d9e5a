#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tess {

// Amounts of money travel as decimal texts of hastings; these read, compare and combine them exactly.

// The amount without leading zeros ("0" for all zeros); none when empty or not all ASCII digits.
std::optional<std::string> normalizedHastings(std::string_view text);
// -1, 0 or 1 by value; none when either is not a decimal.
std::optional<int> compareHastings(std::string_view a, std::string_view b);
// The decimal sum of two decimal texts; a text that is not a decimal counts as 0.
std::string addHastings(std::string_view a, std::string_view b);
// a - b, "0" when a <= b; none when either is not a decimal.
std::optional<std::string> subtractHastingsClampingAtZero(std::string_view a, std::string_view b);
// price x bytes / 10^12 (a price per terabyte), rounded down to whole hastings; "0" for zero bytes or
// a price that is not a decimal.
std::string hastingsForBytes(std::string_view price, std::uint64_t bytes);

} // namespace tess
