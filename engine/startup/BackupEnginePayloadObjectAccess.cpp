/*
 * Maps a payload's namespace to the bucket that holds it and turns an expected size into a
 * download deadline, in pure functions that share no state.
 */
#include "engine/startup/BackupEnginePayloadObjectAccess.h"

#include <algorithm>
#include <cmath>

namespace tess {

std::string_view payloadObjectBucket(TessellariumPayloadNamespace payloadNamespace)
{
    return payloadNamespace == TessellariumPayloadNamespace::warp ? "tessellarium-warped" : "tessellarium";
}

std::string payloadBucket(std::optional<TessellariumPayloadNamespace> payloadNamespace)
{
    return std::string(payloadObjectBucket(payloadNamespace.value_or(TessellariumPayloadNamespace::backup)));
}

std::chrono::milliseconds payloadObjectDownloadTimeLimit(std::int64_t expectedSizeBytes)
{
    constexpr double kBaseSeconds = 45;
    constexpr double kLongestSeconds = 900;
    double seconds = kBaseSeconds;
    // A size of zero or less keeps the 45 s base. 10 MiB gives 65 s, and from 427.5 MiB upwards
    // the 900 s ceiling holds.
    if (expectedSizeBytes >= 1)
        seconds = std::clamp(kBaseSeconds + 2.0 * (static_cast<double>(expectedSizeBytes) / 1048576.0),
                             kBaseSeconds, kLongestSeconds);
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000.0)));
}

} // namespace tess
