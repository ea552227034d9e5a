/*
 * Decides from byte counts and times alone whether changed payload data is uploaded now or waits.
 * The size threshold is worked out first; data below it can still pass once its waiting window has
 * run out. The result carries the threshold and, when one applies, the deadline, so a caller can
 * show why it waits.
 */
#include "engine/runs/BackupEngineUploadGate.h"

#include <algorithm>

namespace tess {

namespace {

constexpr std::uint64_t kSlabBytesPerDataShard = 4'194'304;
constexpr std::int64_t kMinimumDataShards = 10;
constexpr std::uint64_t kGateSlabCount = 2;
constexpr std::int64_t kLargestPlausibleShardCount = 4'398'046'511'103; // 2^42 - 1
constexpr std::uint64_t kOneSlabOfMinimumShards = 83'886'080;
constexpr std::uint64_t kTwoSlabsOfMinimumShards = 167'772'160;
constexpr auto kFallbackWindow = std::chrono::seconds(86'400);

std::string uploadGateThresholdText(bool reached)
{
    return std::string(reached ? "changed payload data reached the " : "changed payload data is below the ") +
           std::to_string(kGateSlabCount) + "-slab upload threshold";
}

std::uint64_t uploadGateThresholdBytes(std::int64_t shardCount)
{
    // Shard counts so large that a slab no longer fits signed 64-bit arithmetic fall back to fixed
    // thresholds instead of wrapping around to a tiny one.
    if (shardCount > kLargestPlausibleShardCount)
        return kOneSlabOfMinimumShards;
    // Zero, negative and small counts are raised to 10: 4 shards give 2 × 41,943,040 = 83,886,080
    // bytes, and 30 shards give 251,658,240.
    const auto dataShards = static_cast<std::uint64_t>(std::max(shardCount, kMinimumDataShards));
    // The product is taken in 128 bits because it can pass 2^63; below that bound, doubling it
    // still fits the unsigned 64-bit result.
    const unsigned __int128 slab = static_cast<unsigned __int128>(dataShards) * kSlabBytesPerDataShard;
    if (slab >= (static_cast<unsigned __int128>(1) << 63))
        return kTwoSlabsOfMinimumShards;
    return static_cast<std::uint64_t>(slab) * kGateSlabCount;
}

} // namespace

BackupEngineUploadGateDecision evaluateBackupEngineUploadGate(
    std::uint64_t changedPayloadBytes,
    std::optional<std::chrono::system_clock::time_point> firstDroppedSmallChangeObservedAt,
    std::int64_t minimumRequiredUploadShardCount, std::chrono::system_clock::time_point engineTime)
{
    using Date = std::chrono::system_clock::time_point;
    const auto threshold = uploadGateThresholdBytes(minimumRequiredUploadShardCount);
    if (changedPayloadBytes >= threshold)
        return {true, uploadGateThresholdText(true), threshold, std::nullopt};
    std::optional<Date> deadline;
    if (firstDroppedSmallChangeObservedAt)
        deadline = *firstDroppedSmallChangeObservedAt + kFallbackWindow;
    // The deadline itself already counts as reached, but zero changed bytes are never forced
    // through. The text names the 24 hours literally, so it has to change along with
    // kFallbackWindow.
    if (deadline && changedPayloadBytes > 0 && engineTime >= *deadline)
        return {true, "the 24-hour fallback window was reached for below-threshold changes", threshold, deadline};
    return {false, uploadGateThresholdText(false), threshold, deadline};
}

} // namespace tess
