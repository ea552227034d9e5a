#include "renterd/configuration/TessellariumRedundancyPreset.h"

#include "core/RawValueTable.h"

namespace tess {

namespace {

constexpr std::array<TessellariumRedundancyPresetTraits, 3> kPresetTable = {{
    {TessellariumRedundancyPreset::saver, "saver", "1.5x Saver", 10, 15, 15, 30, 251658240},
    {TessellariumRedundancyPreset::balanced, "balanced", "2x Balanced", 10, 20, 20, 30, 335544320},
    {TessellariumRedundancyPreset::maximum, "maximum", "3x Maximum", 10, 30, 30, 35, 503316480},
}};

} // namespace

const TessellariumRedundancyPresetTraits& traitsOf(TessellariumRedundancyPreset preset)
{
    return *rawValueTableEntry(kPresetTable, preset);
}

std::string_view rawValue(TessellariumRedundancyPreset preset)
{
    return traitsOf(preset).raw;
}

std::optional<TessellariumRedundancyPreset> redundancyPresetFromRawValue(std::string_view raw)
{
    return rawValueTableKind(kPresetTable, raw);
}

std::string_view redundancyPresetTitle(TessellariumRedundancyPreset preset)
{
    return traitsOf(preset).title;
}

RenterdUploadRedundancySettings uploadRedundancy(TessellariumRedundancyPreset preset)
{
    const auto& traits = traitsOf(preset);
    return RenterdUploadRedundancySettings{traits.minimumShards, traits.totalShards};
}

std::string redundancyPresetShape(TessellariumRedundancyPreset preset)
{
    const auto& traits = traitsOf(preset);
    return std::string(traits.title) + " (" + std::to_string(traits.minimumShards) + "-of-" +
           std::to_string(traits.totalShards);
}

} // namespace tess
