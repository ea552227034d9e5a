#pragma once

#include "engine/scan/BackupEngineSourceConfiguration.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

// Every optional exclusion once: those of the chosen presets first (presets in declaration order),
// then the rest in the editor's fixed order.
std::vector<BackupEngineOptionalSourceExclusion>
optionalExclusionDisplayOrder(const std::set<BackupEngineProtectionSourcePreset>& presets);

std::vector<std::string> sortedStringsExcluding(std::vector<std::string> texts,
                                                const std::optional<std::string>& excluded);

// "yyyy-MM-dd-HHmmss" and "yyyy-MM-dd HH:mm:ss" in the local time zone, Gregorian, ASCII digits.
std::string formatCompactLocalTimestamp(std::chrono::system_clock::time_point date);
std::string formatLocalTimestamp(std::chrono::system_clock::time_point date);

// "3 of 7: label", with both numbers raised to at least 1 and the position at most the total.
std::string progressCountText(std::int64_t position, std::int64_t total, std::string_view label);


} // namespace tess
