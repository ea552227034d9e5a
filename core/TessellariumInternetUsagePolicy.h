#pragma once

#include <optional>
#include <string_view>

namespace tess {

// The person's internet usage policy. The internet usage service owns the policy's behaviour; core
// holds the plain enumeration so that its labels can be worded here.
enum class TessellariumInternetUsagePolicy { automatic, unlimited, custom, paused };

// Raw texts have the cases' spelling.
std::string_view rawValue(TessellariumInternetUsagePolicy policy);
std::optional<TessellariumInternetUsagePolicy> internetUsagePolicyFromRawValue(std::string_view text);

} // namespace tess
