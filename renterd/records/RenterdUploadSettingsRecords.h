#pragma once

#include "renterd/records/RenterdJSON.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace tess {

// The erasure-coding shape of a slab: minShards of totalShards rebuild it. Also the program's own
// redundancy value in its journals, with the same two JSON members.
struct RenterdUploadRedundancySettings {
    std::int64_t minShards = 0;
    std::int64_t totalShards = 0;
    bool operator==(const RenterdUploadRedundancySettings&) const = default;
};

// For the journals that embed a redundancy value (strict: both members required integers).
void to_json(nlohmann::json& json, const RenterdUploadRedundancySettings& value);
void from_json(const nlohmann::json& json, RenterdUploadRedundancySettings& value);

// Read from either of the daemon's two shapes: the upload parameters ("UploadPacking",
// "RedundancySettings") win over the settings ("packing.enabled", "redundancy").
struct RenterdUploadSettingsResponse {
    bool uploadPackingEnabled = false;
    RenterdUploadRedundancySettings redundancy;
    bool operator==(const RenterdUploadSettingsResponse&) const = default;
};

struct RenterdUploadPackingSettingsRequest {
    bool enabled = false;
    std::int64_t slabBufferMaxSizeSoft = 0;
    bool operator==(const RenterdUploadPackingSettingsRequest&) const = default;
};

struct RenterdUploadSettingsRequest {
    RenterdUploadPackingSettingsRequest packing;
    RenterdUploadRedundancySettings redundancy;
    bool operator==(const RenterdUploadSettingsRequest&) const = default;
};

} // namespace tess

template <> struct std::hash<tess::RenterdUploadRedundancySettings> {
    std::size_t operator()(const tess::RenterdUploadRedundancySettings& value) const noexcept
    {
        const std::size_t first = std::hash<std::int64_t>{}(value.minShards);
        return first ^ (std::hash<std::int64_t>{}(value.totalShards) + 0x9e3779b97f4a7c15ULL + (first << 6) +
                        (first >> 2));
    }
};
