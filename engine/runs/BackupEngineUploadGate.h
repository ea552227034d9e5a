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

} // namespace tess
