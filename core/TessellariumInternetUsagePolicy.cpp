#include "core/TessellariumInternetUsagePolicy.h"

#include <array>
#include <utility>

namespace tess {

namespace {

constexpr std::array<std::pair<TessellariumInternetUsagePolicy, std::string_view>, 4> kRawValues{{
    {TessellariumInternetUsagePolicy::automatic, "automatic"},
    {TessellariumInternetUsagePolicy::unlimited, "unlimited"},
    {TessellariumInternetUsagePolicy::custom, "custom"},
    {TessellariumInternetUsagePolicy::paused, "paused"},
}};

} // namespace

std::string_view rawValue(TessellariumInternetUsagePolicy policy)
{
    for (const auto& [value, raw] : kRawValues)
        if (value == policy)
            return raw;
    return "automatic";
}

std::optional<TessellariumInternetUsagePolicy> internetUsagePolicyFromRawValue(std::string_view text)
{
    for (const auto& [value, raw] : kRawValues)
        if (raw == text)
            return value;
    return std::nullopt;
}

} // namespace tess
