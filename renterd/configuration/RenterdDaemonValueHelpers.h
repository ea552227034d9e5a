#pragma once

#include "renterd/livestate/RenterdContractCapacityCache.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

// A lenient integer: a JSON integer, a number truncated toward zero, or a text of decimal digits with
// one optional sign. None for anything else or for a value past 64 bits.
std::optional<std::int64_t> integerFromJSONValue(const nlohmann::json* value);

// Whether the date lies 0 to maxAge seconds before the reference (a future date is not recent).
bool isDateRecent(const std::optional<std::chrono::system_clock::time_point>& date,
                  std::chrono::system_clock::time_point reference, double maxAgeSeconds);

} // namespace tess
