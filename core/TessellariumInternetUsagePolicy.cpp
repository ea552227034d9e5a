/*
 * Maps the usage policy to its raw text and back through one table, so both directions share a
 * single spelling for each case.
 */
#include "core/TessellariumInternetUsagePolicy.h"

#include "core/RawValueTable.h"

#include <array>
#include <utility>

namespace tess {

namespace {

constexpr RawValueEntry<TessellariumInternetUsagePolicy> kRawValues[] = {
    {TessellariumInternetUsagePolicy::automatic, "automatic"},
    {TessellariumInternetUsagePolicy::unlimited, "unlimited"},
    {TessellariumInternetUsagePolicy::custom, "custom"},
    {TessellariumInternetUsagePolicy::paused, "paused"},
};

} // namespace

std::string_view rawValue(TessellariumInternetUsagePolicy policy)
{
    // A value without a row, such as an integer cast from outside the enumeration, reads as
    // "automatic".
    const auto* entry = rawValueTableEntry(kRawValues, policy);
    return entry ? entry->raw : "automatic";
}

std::optional<TessellariumInternetUsagePolicy> internetUsagePolicyFromRawValue(std::string_view text)
{
    return rawValueTableKind(kRawValues, text);
}

} // namespace tess
