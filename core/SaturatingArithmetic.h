#pragma once

#include <cstdint>
#include <limits>

namespace tess {

// A sum of byte counts or prices that stops at the largest value instead of wrapping round to a
// small figure.
constexpr std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b)
{
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}

} // namespace tess
