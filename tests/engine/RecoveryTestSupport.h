#pragma once

// Small fixtures shared by the recovery tests.

#include <cstdint>
#include <string_view>
#include <vector>

namespace tess::test {

inline std::vector<std::uint8_t> textBytes(std::string_view text)
{
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

} // namespace tess::test
