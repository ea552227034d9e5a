/*
 * Decodes the worker's upload and download statistics and the bandwidth settings, and encodes a
 * change of those settings. The decoders are lenient about members: optional readers give an empty
 * value for an absent or null one, and value_or turns it into zero or false. A present member of
 * the wrong type still throws, as does an answer that is not an object.
 */
#include "renterd/records/RenterdTransferStatisticsRecords.h"

#include "renterd/records/RenterdWireCoding.h"

namespace tess::wire {

template <> struct WireCodec<RenterdWorkerUploadStatsResponse::UploaderStatsResponse> {
    static RenterdWorkerUploadStatsResponse::UploaderStatsResponse decode(const Json& value,
                                                                          const std::string& path)
    {
        ObjectReader r(value, path);
        // An uploader without an average counts as 0 and is not dropped.
        return {r.optionalDouble("avgSectorUploadSpeedMbps").value_or(0)};
    }
};

template <> struct WireCodec<RenterdWorkerUploadStatsResponse> {
    static RenterdWorkerUploadStatsResponse decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        RenterdWorkerUploadStatsResponse result;
        // Presence decides, not the value: a slab average of 0 beside an upload average of 50
        // gives 0, while a null slab average gives 50. The second name is read only when the first
        // is absent or null.
        if (auto slab = r.optionalDouble("avgSlabUploadSpeedMbps"))
            result.averageUploadSpeedMegabitsPerSecond = *slab;
        else
            result.averageUploadSpeedMegabitsPerSecond = r.optionalDouble("avgUploadSpeedMbps").value_or(0);
        result.healthyUploaders = r.optionalInt64("healthyUploaders").value_or(0);
        result.numUploaders = r.optionalInt64("numUploaders").value_or(0);
        using Element = RenterdWorkerUploadStatsResponse::UploaderStatsResponse;
        // An absent or null list leaves the vector empty. Otherwise the elements are flattened to
        // their speeds in list order, so one with 8 followed by an empty object gives 8, 0.
        if (const auto* stats = r.member("uploadersStats"))
            for (const auto& element :
                 asArray<Element>(*stats, r.pathOf("uploadersStats"), WireCodec<Element>::decode))
                result.uploaderAverageSectorUploadSpeedMegabitsPerSecond.push_back(
                    element.averageSectorUploadSpeedMegabitsPerSecond);
        return result;
    }
};

template <> struct WireCodec<RenterdWorkerDownloadStatsResponse> {
    static RenterdWorkerDownloadStatsResponse decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        // By position: the two counts share a type, so swapping them would compile.
        return {r.optionalDouble("avgDownloadSpeedMbps").value_or(0),
                r.optionalInt64("healthyDownloaders").value_or(0),
                r.optionalInt64("numDownloaders").value_or(0)};
    }
};

template <> struct WireCodec<RenterdBandwidthSettingsResponse> {
    static RenterdBandwidthSettingsResponse decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        // The rates are signed and the transferred totals unsigned, so a negative total is refused
        // as outOfRange while a negative rate is read as it stands.
        return {r.optionalInt64("uploadBytesPerSecond").value_or(0),
                r.optionalInt64("downloadBytesPerSecond").value_or(0),
                r.optionalBool("paused").value_or(false),
                r.optionalUInt64("uploadBytesTransferred").value_or(0),
                r.optionalUInt64("downloadBytesTransferred").value_or(0)};
    }
};

template <> struct WireCodec<RenterdBandwidthSettingsRequest> {
    static Json encode(const RenterdBandwidthSettingsRequest& request)
    {
        // All three settings are written each time, zero and false included; the transferred
        // totals exist only in the response.
        return Json{{"uploadBytesPerSecond", request.uploadBytesPerSecond},
                    {"downloadBytesPerSecond", request.downloadBytesPerSecond},
                    {"paused", request.paused}};
    }
};

} // namespace tess::wire

TESS_RENTERD_DECODABLE(tess::RenterdWorkerUploadStatsResponse)
TESS_RENTERD_DECODABLE(tess::RenterdWorkerDownloadStatsResponse)
TESS_RENTERD_DECODABLE(tess::RenterdBandwidthSettingsResponse)
TESS_RENTERD_ENCODABLE(tess::RenterdBandwidthSettingsRequest)
