#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tess {

// Whether a scan's changed payload bytes may go to the daemon now.
struct BackupEngineUploadGateDecision {
    bool isReady = false;
    std::string description;
    std::uint64_t thresholdBytes = 0;
    std::optional<std::chrono::system_clock::time_point> forcedDeadline;
    bool operator==(const BackupEngineUploadGateDecision&) const = default;
};

// The decision for a scan's changed payload bytes: ready once they fill the daemon's upload threshold
// (two slabs of the shard count the daemon needs), or once a below-threshold change has waited out the
// fallback window since it was first dropped. Reads nothing but its arguments.
BackupEngineUploadGateDecision evaluateBackupEngineUploadGate(
    std::uint64_t changedPayloadBytes,
    std::optional<std::chrono::system_clock::time_point> firstDroppedSmallChangeObservedAt,
    std::int64_t minimumRequiredUploadShardCount, std::chrono::system_clock::time_point engineTime);

} // namespace tess
