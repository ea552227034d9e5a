#pragma once

#include "renterd/records/RenterdUploadSettingsRecords.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tess {

// How much redundancy new Backup and Zira data gets on the storage network. Data already stored keeps
// the shape it was uploaded with.
enum class TessellariumRedundancyPreset { saver, balanced, maximum };

// Every preset, in the order the choice lists them.
inline constexpr std::array<TessellariumRedundancyPreset, 3> kAllTessellariumRedundancyPresets = {
    TessellariumRedundancyPreset::saver, TessellariumRedundancyPreset::balanced,
    TessellariumRedundancyPreset::maximum};

// The preset's fixed figures; none of them is a setting.
struct TessellariumRedundancyPresetTraits {
    TessellariumRedundancyPreset kind;
    std::string_view raw;
    std::string_view title;
    std::int64_t minimumShards;
    std::int64_t totalShards;
    // The storage factor in tenths (15 is 1.5x), so that it stays exact.
    std::int64_t storageFactorTenths;
    std::int64_t requiredHealthyHostCount;
    std::uint64_t worthwhilePruningBaseThresholdBytes;
};

const TessellariumRedundancyPresetTraits& traitsOf(TessellariumRedundancyPreset preset);
std::string_view rawValue(TessellariumRedundancyPreset preset);
// Exactly one of the three raw values, case-sensitive.
std::optional<TessellariumRedundancyPreset> redundancyPresetFromRawValue(std::string_view raw);
// The English default of the preset's display text, e.g. "1.5x Saver".
std::string_view redundancyPresetTitle(TessellariumRedundancyPreset preset);
// {minShards 10, totalShards 15, 20 or 30}.
RenterdUploadRedundancySettings uploadRedundancy(TessellariumRedundancyPreset preset);
// "1.5x Saver (10-of-15": the opening of the shape that the protection log lines close.
std::string redundancyPresetShape(TessellariumRedundancyPreset preset);

} // namespace tess
