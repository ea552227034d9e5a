#pragma once

#include <cstdint>
#include <string>

namespace tess {

// The helper's one report, written as one JSON object with its keys in this order.
struct ConsensusMaintenanceReport {
    std::string mode;
    std::string dbPath;
    std::uint64_t retainedBlocks = 0;
    std::uint64_t tipHeight = 0;
    std::uint64_t pruneBelowHeight = 0;
    std::int64_t sizeBeforeBytes = 0;
    std::int64_t sizeAfterPruneBytes = 0;
    std::int64_t sizeAfterBytes = 0;
    std::int64_t reclaimedBytes = 0;
    double durationSeconds = 0;
    bool didPrune = false;
    bool didCompact = false;
    bool didReplace = false;
    bool didCheck = false;
    std::string checkDescription;
    // Left out of the JSON when 0, empty or false.
    std::uint64_t requestedIndexHeight = 0;
    std::string requestedIndexID;
    std::string actualIndexID;
    bool indexPresent = false;
    bool blockPresent = false;

    bool operator==(const ConsensusMaintenanceReport&) const = default;
};

// Two-space indented JSON followed by one newline.
std::string encodeConsensusMaintenanceReport(const ConsensusMaintenanceReport& report);

} // namespace tess
