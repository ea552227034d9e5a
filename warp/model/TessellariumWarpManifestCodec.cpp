/*
 * Names, compresses and saves Zira manifests. The object key embeds the UTC stamp built here, and
 * compression runs through the shared codec runner with its own pair of error sentences. The local
 * copy is plain JSON: it is written, compared byte for byte, then decoded and matched against the
 * manifest in memory.
 */
#include "warp/model/TessellariumWarpManifestCodec.h"

#include "core/BackupEngineError.h"
#include "engine/startup/BackupEngineManifestCodec.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/InternetDate.h"
#include "warp/model/TessellariumWarpManifest.h"

namespace tess {

std::string compactUTCTimestamp(std::chrono::system_clock::time_point time)
{
    // The internet date's digits are the UTC year, month, day, hour, minute and second in that order.
    std::string stamp;
    // Keeping only the digits turns 2024-03-05T07:08:09Z into 20240305070809.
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

void writeWarpManifestFileVerified(const std::filesystem::path& file,
                                   const TessellariumWarpManifest& manifest, const std::string& stage,
                                   const std::string& notExact, const std::string& otherZira)
{
    const auto bytes = encodeWarpManifestJSON(manifest);
    writeFileAtomically(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!fileHoldsExactly(file, bytes))
        throw BackupEngineError::stageFailed(stage, notExact);
    // Comes after the byte comparison, so a failure from here on concerns what the JSON says, not
    // how it was stored. Decoding and path errors carry their own text instead of `stage`. A
    // failed check leaves the written file in place.
    const auto saved = decodeWarpManifestJSON(readWholeFileBytes(file));
    saved.validateAbsolutePaths();
    if (saved.warpID != manifest.warpID || saved.manifestKey != manifest.manifestKey)
        throw BackupEngineError::stageFailed(stage, otherZira);
}

} // namespace tess
