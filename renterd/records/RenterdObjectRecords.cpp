#include "renterd/records/RenterdObjectRecords.h"

#include "renterd/records/RenterdWireCoding.h"

namespace tess {

std::string normalizedRenterdObjectKey(std::string_view key)
{
    const auto first = key.find_first_not_of('/');
    if (first == std::string_view::npos)
        return "/";
    const auto last = key.find_last_not_of('/');
    // Appended rather than concatenated: GCC 12 at -O3 misreads `"/" + std::string(...)` as an
    // overflowing copy and fails the Release build.
    std::string result(1, '/');
    result.append(key.substr(first, last - first + 1));
    return result;
}

bool RenterdMultipartCompleteResponse::hasUsableETag() const
{
    return eTag.find_first_not_of(" \t\n\r\v\f\"") != std::string::npos;
}

} // namespace tess

namespace tess::wire {

namespace {
std::vector<std::string> asStringArray(const Json& value, const std::string& path)
{
    return asArray<std::string>(value, path, asString);
}
} // namespace

template <> struct WireCodec<RenterdObjectShardMetadata> {
    static RenterdObjectShardMetadata decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        RenterdObjectShardMetadata result;
        result.root = r.optionalString("root");
        if (const auto* contracts = r.member("contracts")) {
            const auto contractsPath = r.pathOf("contracts");
            if (!contracts->is_object())
                throw RenterdDecodingError(RenterdDecodingError::Kind::wrongType, contractsPath);
            std::map<std::string, std::vector<std::string>> map;
            for (const auto& [host, ids] : contracts->items())
                map.emplace(host, asStringArray(ids, join(contractsPath, host)));
            result.contracts = std::move(map);
        }
        return result;
    }
};

template <> struct WireCodec<RenterdObjectSlabMetadata> {
    static RenterdObjectSlabMetadata decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        RenterdObjectSlabMetadata result;
        result.encryptionKey = r.optionalString("encryptionKey");
        result.health = r.optionalDouble("health");
        result.minShards = r.optionalInt64("minShards");
        result.shards = r.optionalWith<std::vector<RenterdObjectShardMetadata>>(
            "shards", WireCodec<std::vector<RenterdObjectShardMetadata>>::decode);
        return result;
    }
};

template <> struct WireCodec<RenterdObjectSlabSliceMetadata> {
    static RenterdObjectSlabSliceMetadata decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        RenterdObjectSlabSliceMetadata result;
        result.slab =
            r.requiredWith<RenterdObjectSlabMetadata>("slab", WireCodec<RenterdObjectSlabMetadata>::decode);
        result.offset = r.optionalInt64("offset");
        result.length = r.optionalInt64("length");
        return result;
    }
};

template <> struct WireCodec<RenterdObjectMetadata> {
    static RenterdObjectMetadata decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        RenterdObjectMetadata result;
        result.bucket = r.requiredString("bucket");
        result.key = r.requiredString("key");
        result.size = r.requiredInt64("size");
        result.etag = r.optionalString("eTag");
        result.modTime = r.optionalWith<std::chrono::system_clock::time_point>("modTime", asInternetDate);
        result.mimeType = r.optionalString("mimeType");
        result.health = r.optionalDouble("health");
        result.slabs = r.optionalWith<std::vector<RenterdObjectSlabSliceMetadata>>(
            "slabs", WireCodec<std::vector<RenterdObjectSlabSliceMetadata>>::decode);
        return result;
    }
};

template <> struct WireCodec<RenterdObjectListResponse> {
    static RenterdObjectListResponse decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        RenterdObjectListResponse result;
        if (const auto* objects = r.member("objects"))
            result.objects =
                WireCodec<std::vector<RenterdObjectMetadata>>::decode(*objects, r.pathOf("objects"));
        result.hasMore = r.optionalBool("hasMore").value_or(false);
        result.nextMarker = r.optionalString("nextMarker");
        return result;
    }
};

template <> struct WireCodec<RenterdBackupBucketObjectStatsResponse> {
    static RenterdBackupBucketObjectStatsResponse decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        RenterdBackupBucketObjectStatsResponse result;
        result.numObjects = r.requiredUInt64("numObjects");
        result.numUnfinishedObjects = r.requiredUInt64("numUnfinishedObjects");
        result.minHealth = r.optionalDouble("minHealth");
        result.totalObjectsSize = r.requiredUInt64("totalObjectsSize");
        result.totalUnfinishedObjectsSize = r.requiredUInt64("totalUnfinishedObjectsSize");
        result.totalSectorsSize = r.requiredUInt64("totalSectorsSize");
        result.totalUploadedSize = r.requiredUInt64("totalUploadedSize");
        return result;
    }
};

template <> struct WireCodec<RenterdSlabBufferResponse> {
    static RenterdSlabBufferResponse decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        return {r.requiredBool("complete"), r.requiredString("filename"), r.requiredInt64("size"),
                r.requiredInt64("maxSize"), r.requiredBool("locked")};
    }
};

template <> struct WireCodec<RenterdObjectsRenameRequest> {
    static Json encode(const RenterdObjectsRenameRequest& request)
    {
        return Json{{"bucket", request.bucket},
                    {"force", request.force},
                    {"from", request.from},
                    {"to", request.to},
                    {"mode", request.mode}};
    }
};

template <> struct WireCodec<RenterdMultipartCreateRequest> {
    static Json encode(const RenterdMultipartCreateRequest& request)
    {
        return Json{{"bucket", request.bucket}, {"key", request.key}};
    }
};

template <> struct WireCodec<RenterdMultipartCreateResponse> {
    static RenterdMultipartCreateResponse decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        return {r.requiredString("uploadID")};
    }
};

template <> struct WireCodec<RenterdMultipartCompleteRequest> {
    static Json encode(const RenterdMultipartCompleteRequest& request)
    {
        Json parts = Json::array();
        for (const auto& part : request.parts)
            parts.push_back(Json{{"partNumber", part.partNumber}, {"eTag", part.eTag}});
        return Json{{"bucket", request.bucket},
                    {"key", request.key},
                    {"uploadID", request.uploadID},
                    {"parts", parts}};
    }
};

template <> struct WireCodec<RenterdMultipartCompleteResponse> {
    static RenterdMultipartCompleteResponse decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        return {r.requiredString("eTag")};
    }
};

template <> struct WireCodec<RenterdMultipartAbortRequest> {
    static Json encode(const RenterdMultipartAbortRequest& request)
    {
        return Json{{"bucket", request.bucket}, {"key", request.key}, {"uploadID", request.uploadID}};
    }
};

template <> struct WireCodec<RenterdMultipartListPartsRequest> {
    static Json encode(const RenterdMultipartListPartsRequest& request)
    {
        Json json{{"bucket", request.bucket}, {"key", request.key}, {"uploadID", request.uploadID}};
        if (request.partNumberMarker)
            json["partNumberMarker"] = *request.partNumberMarker;
        if (request.limit)
            json["limit"] = *request.limit;
        return json;
    }
};

template <> struct WireCodec<RenterdMultipartListPartItem> {
    static RenterdMultipartListPartItem decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        return {r.requiredInt64("partNumber"), r.requiredInt64("size")};
    }
};

template <> struct WireCodec<RenterdMultipartListPartsResponse> {
    static RenterdMultipartListPartsResponse decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        RenterdMultipartListPartsResponse result;
        result.hasMore = r.requiredBool("hasMore");
        result.nextMarker = r.optionalInt64("nextMarker");
        result.parts = r.requiredWith<std::vector<RenterdMultipartListPartItem>>(
            "parts", WireCodec<std::vector<RenterdMultipartListPartItem>>::decode);
        return result;
    }
};

template <> struct WireCodec<RenterdAutopilotTriggerRequest> {
    static Json encode(const RenterdAutopilotTriggerRequest& request)
    {
        return Json{{"forceScan", request.forceScan}};
    }
};

} // namespace tess::wire

namespace tess {

RenterdObjectMetadata decodeRenterdObjectMetadataWithValue(std::string_view body, nlohmann::json& value)
{
    value = wire::parse(body);
    auto record = wire::WireCodec<RenterdObjectMetadata>::decode(value, "");
    wire::restorePlainNumbers(value);
    return record;
}

} // namespace tess

TESS_RENTERD_DECODABLE(tess::RenterdObjectMetadata)
TESS_RENTERD_DECODABLE(tess::RenterdObjectListResponse)
TESS_RENTERD_DECODABLE(tess::RenterdBackupBucketObjectStatsResponse)
TESS_RENTERD_DECODABLE(tess::RenterdSlabBufferResponse)
TESS_RENTERD_DECODABLE(tess::RenterdMultipartCreateResponse)
TESS_RENTERD_DECODABLE(tess::RenterdMultipartCompleteResponse)
TESS_RENTERD_DECODABLE(tess::RenterdMultipartListPartsResponse)
TESS_RENTERD_ENCODABLE(tess::RenterdObjectsRenameRequest)
TESS_RENTERD_ENCODABLE(tess::RenterdMultipartCreateRequest)
TESS_RENTERD_ENCODABLE(tess::RenterdMultipartCompleteRequest)
TESS_RENTERD_ENCODABLE(tess::RenterdMultipartAbortRequest)
TESS_RENTERD_ENCODABLE(tess::RenterdMultipartListPartsRequest)
TESS_RENTERD_ENCODABLE(tess::RenterdAutopilotTriggerRequest)

namespace tess {

RenterdObjectMetadata::RenterdObjectMetadata() = default;
RenterdObjectMetadata::RenterdObjectMetadata(const RenterdObjectMetadata&) = default;
RenterdObjectMetadata::RenterdObjectMetadata(RenterdObjectMetadata&&) noexcept = default;
RenterdObjectMetadata& RenterdObjectMetadata::operator=(const RenterdObjectMetadata&) = default;
RenterdObjectMetadata& RenterdObjectMetadata::operator=(RenterdObjectMetadata&&) noexcept = default;
RenterdObjectMetadata::~RenterdObjectMetadata() = default;
bool RenterdObjectMetadata::operator==(const RenterdObjectMetadata&) const = default;

} // namespace tess
