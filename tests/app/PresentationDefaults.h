#pragma once

// What the presentation tests describe their states in: one instant, far from any edge of the clock,
// and the English texts.

#include "core/TessellariumLanguage.h"

#include <chrono>

namespace tess::test {

inline const std::chrono::system_clock::time_point kNow =
    std::chrono::system_clock::time_point{} + std::chrono::seconds{1'800'000'000};
inline constexpr TessellariumLanguage kEnglish{TessellariumLanguage::english};

} // namespace tess::test
