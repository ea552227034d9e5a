#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace tess {

using TessellariumRecoveryGenerationDates = std::map<std::int64_t, std::chrono::system_clock::time_point>;

// The newest confirmed generations dated at or after the earliest date; `pending` when there are too
// few but a newer generation is still confirming; `none` otherwise.
struct TessellariumRecoveryGenerationsPending {};
struct TessellariumRecoveryGenerationsNone {};
using TessellariumNewestConfirmedRecoveryGenerations =
    std::variant<TessellariumRecoveryGenerationsNone, TessellariumRecoveryGenerationsPending, std::vector<std::int64_t>>;

TessellariumNewestConfirmedRecoveryGenerations
newestConfirmedRecoveryGenerations(const TessellariumRecoveryGenerationDates& confirmed,
                                   const TessellariumRecoveryGenerationDates& unconfirmed,
                                   std::chrono::system_clock::time_point earliest, std::int64_t pairSize);

struct TessellariumRetiredWarpCleanupRecoveryGateResult {
    std::vector<std::int64_t> observedGenerations;
    std::vector<std::int64_t> confirmedGenerations;
    bool mayProceed = false;
    std::string status;
    bool operator==(const TessellariumRetiredWarpCleanupRecoveryGateResult&) const = default;
};

// Whether the remote objects of the next retired Zira may be destroyed: only while two current
// recovery copies, taken after its local change, are confirmed and retained for the cleanup batch.
TessellariumRetiredWarpCleanupRecoveryGateResult
retiredWarpCleanupRecoveryGate(const TessellariumRecoveryGenerationDates& all,
                               const TessellariumRecoveryGenerationDates& confirmed,
                               const TessellariumRecoveryGenerationDates& unconfirmed,
                               std::chrono::system_clock::time_point earliest,
                               const std::set<std::int64_t>& batchGenerations, std::int64_t pairSize);

} // namespace tess
