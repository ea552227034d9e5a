#pragma once

// Small JSON pieces shared by the journals. Include only from .cpp files.

#include "engine/model/EngineJSON.h"
#include "renterd/records/RenterdUploadSettingsRecords.h"

namespace tess::engine {

inline Json encodeRedundancy(const RenterdUploadRedundancySettings& value)
{
    return {{"minShards", value.minShards}, {"totalShards", value.totalShards}};
}

inline RenterdUploadRedundancySettings decodeRedundancy(const Json& value, const std::string& path)
{
    JsonObjectReader r(value, path);
    return {r.int64("minShards"), r.int64("totalShards")};
}

inline bool isValidRedundancy(const RenterdUploadRedundancySettings& value)
{
    return value.minShards >= 1 && value.totalShards >= value.minShards;
}

} // namespace tess::engine
