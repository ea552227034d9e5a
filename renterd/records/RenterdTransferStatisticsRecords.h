/*
 * Value types for worker transfer speeds, uploader and downloader counts and bandwidth settings,
 * compared field by field. Several are filled by position in their decoders, so reordering fields
 * here means reordering the lists there.
 */
#pragma once

#include "renterd/records/RenterdJSON.h"

#include <cstdint>
#include <vector>

namespace tess {

// Lenient records: an absent or null member takes its default; a present member must still have the
// right type.
struct RenterdWorkerUploadStatsResponse {
    // One element of the daemon's uploader list; decoding copies its number into the vector below
    // and does not keep the element.
    struct UploaderStatsResponse {
        double averageSectorUploadSpeedMegabitsPerSecond = 0;
        bool operator==(const UploaderStatsResponse&) const = default;
    };

    double averageUploadSpeedMegabitsPerSecond = 0;
    std::int64_t healthyUploaders = 0;
    std::int64_t numUploaders = 0;
    // One entry for each listed uploader, in the daemon's order; its size comes from that list and
    // not from numUploaders.
    std::vector<double> uploaderAverageSectorUploadSpeedMegabitsPerSecond;
    bool operator==(const RenterdWorkerUploadStatsResponse&) const = default;
};

struct RenterdWorkerDownloadStatsResponse {
    double averageDownloadSpeedMegabitsPerSecond = 0;
    std::int64_t healthyDownloaders = 0;
    std::int64_t numDownloaders = 0;
    bool operator==(const RenterdWorkerDownloadStatsResponse&) const = default;
};

struct RenterdBandwidthSettingsResponse {
    std::int64_t uploadBytesPerSecond = 0;
    std::int64_t downloadBytesPerSecond = 0;
    bool paused = false;
    std::uint64_t uploadBytesTransferred = 0;
    std::uint64_t downloadBytesTransferred = 0;
    bool operator==(const RenterdBandwidthSettingsResponse&) const = default;
};

struct RenterdBandwidthSettingsRequest {
    std::int64_t uploadBytesPerSecond = 0;
    std::int64_t downloadBytesPerSecond = 0;
    bool paused = false;
    bool operator==(const RenterdBandwidthSettingsRequest&) const = default;
};

} // namespace tess
