#include "warp/model/TessellariumWarpManifestCodec.h"

#include "engine/startup/BackupEngineManifestCodec.h"
#include "platform/base/InternetDate.h"

namespace tess {

std::string compactUTCTimestamp(std::chrono::system_clock::time_point time)
{
    // The internet date's digits are the UTC year, month, day, hour, minute and second in that order.
    std::string stamp;
    for (const char c : formatInternetDate(time))
        if (c >= '0' && c <= '9')
            stamp.push_back(c);
    return stamp;
}

std::string warpManifestObjectKey(const std::string& deviceID, std::chrono::system_clock::time_point time,
                                  const std::string& warpID)
{
    return "devices/" + deviceID + "/manifests/warp_" + compactUTCTimestamp(time) + "_" + warpID +
           ".json.lzfse";
}

std::vector<std::uint8_t> processWarpManifestData(std::span<const std::uint8_t> input,
                                                  compression::CompressionOperation operation,
                                                  compression::CompressionAlgorithm algorithm)
{
    static constexpr ManifestCodecSentences kSentences{
        "Tessellarium could not initialize the Zira manifest codec.",
        "Tessellarium could not process the Zira manifest data."};
    return runManifestCodec(input, operation, algorithm, kSentences);
}

} // namespace tess
