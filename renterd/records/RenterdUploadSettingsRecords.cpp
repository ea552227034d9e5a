/*
 * Converts upload settings between records and JSON: the redundancy pair in both directions, the
 * response from either of two shapes, and the request in the nested shape. The redundancy codec is
 * shared by all of these and by the to_json and from_json pair, so a change to its member names
 * also changes what the journals hold.
 */
#include "renterd/records/RenterdUploadSettingsRecords.h"

#include "renterd/records/RenterdWireCoding.h"

namespace tess::wire {

template <> struct WireCodec<RenterdUploadRedundancySettings> {
    static RenterdUploadRedundancySettings decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        return {r.requiredInt64("minShards"), r.requiredInt64("totalShards")};
    }
    static Json encode(const RenterdUploadRedundancySettings& value)
    {
        return Json{{"minShards", value.minShards}, {"totalShards", value.totalShards}};
    }
};

template <> struct WireCodec<RenterdUploadSettingsResponse> {
    static RenterdUploadSettingsResponse decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        RenterdUploadSettingsResponse result;
        // A present "UploadPacking" decides even when it is false. Only if it is absent or null
        // must "packing" be an object holding "enabled".
        if (auto packing = r.optionalBool("UploadPacking")) {
            result.uploadPackingEnabled = *packing;
        } else {
            // The nested reader carries the path of "packing", so a missing flag is reported as
            // "packing.enabled" and not as "enabled" alone.
            ObjectReader packingObject(r.required("packing"), r.pathOf("packing"));
            result.uploadPackingEnabled = packingObject.requiredBool("enabled");
        }
        using Redundancy = WireCodec<RenterdUploadRedundancySettings>;
        // Chosen separately from the packing flag, so an answer may mix the two shapes. With
        // neither name present, the error names "redundancy".
        if (auto redundancy =
                r.optionalWith<RenterdUploadRedundancySettings>("RedundancySettings", Redundancy::decode))
            result.redundancy = *redundancy;
        else
            result.redundancy =
                r.requiredWith<RenterdUploadRedundancySettings>("redundancy", Redundancy::decode);
        return result;
    }
};

template <> struct WireCodec<RenterdUploadSettingsRequest> {
    static Json encode(const RenterdUploadSettingsRequest& request)
    {
        return Json{{"packing",
                     {{"enabled", request.packing.enabled},
                      {"slabBufferMaxSizeSoft", request.packing.slabBufferMaxSizeSoft}}},
                    {"redundancy", WireCodec<RenterdUploadRedundancySettings>::encode(request.redundancy)}};
    }
};

} // namespace tess::wire

namespace tess {

// These two stand in the record's own namespace because nlohmann finds them by argument-dependent
// lookup.
void to_json(nlohmann::json& json, const RenterdUploadRedundancySettings& value)
{
    json = wire::WireCodec<RenterdUploadRedundancySettings>::encode(value);
}

void from_json(const nlohmann::json& json, RenterdUploadRedundancySettings& value)
{
    // The empty path makes errors name the bare member, such as "minShards". The assignment
    // follows a complete decode, so a throw leaves the target unchanged.
    value = wire::WireCodec<RenterdUploadRedundancySettings>::decode(json, "");
}

} // namespace tess

TESS_RENTERD_DECODABLE(tess::RenterdUploadRedundancySettings)
TESS_RENTERD_DECODABLE(tess::RenterdUploadSettingsResponse)
TESS_RENTERD_DECODABLE(std::optional<tess::RenterdUploadSettingsResponse>)
TESS_RENTERD_ENCODABLE(tess::RenterdUploadRedundancySettings)
TESS_RENTERD_ENCODABLE(tess::RenterdUploadSettingsRequest)
