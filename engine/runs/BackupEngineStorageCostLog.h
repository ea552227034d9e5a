#pragma once

#include <string>

namespace tess {

struct RenterdNetworkSpendDelta;

// "(contract setup 1.0000 SC, uploads 0.5000 SC)": the categories that changed, in coins; a fixed
// sentence between parentheses when none did.
std::string contractSpendDeltaText(const RenterdNetworkSpendDelta& delta);

} // namespace tess
