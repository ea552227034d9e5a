#pragma once

#include "engine/journals/RecoveryJournalRecords.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

// The pure decisions of recovery bundle retention: which bundles have settled, how long until the
// newest settle, which older ones may be pruned and what the status says.

// Highest generation first, stable; a key without a generation sorts as generation 0.
void sortRecoveryBundleKeysNewestFirst(std::vector<std::string>& keys);
std::vector<std::string> settledRecoveryBundleKeys(const std::vector<std::string>& keys,
                                                   const std::vector<TessellariumRecoveryAnchorJournalEntry>& entries,
                                                   std::chrono::system_clock::time_point now,
                                                   double minimumAgeSeconds);
std::optional<double>
secondsUntilNewestRecoveryBundlesSettle(const std::vector<std::string>& keysNewestFirst,
                                        const std::vector<TessellariumRecoveryAnchorJournalEntry>& entries,
                                        std::chrono::system_clock::time_point now, std::int64_t count,
                                        double minimumAgeSeconds);
std::vector<std::string> prunableRecoveryBundleKeys(const std::vector<std::string>& candidates,
                                                    const std::vector<std::string>& settled,
                                                    const std::set<std::string>& protectedKeys,
                                                    std::int64_t keepCount);
std::string recoveryBundleRetentionStatusText(std::int64_t availableCount, std::int64_t retainedCount);
bool recoveryBundleKeyGenerationIsIn(std::string_view key, const std::set<std::int64_t>& generations);
// Whether a published error is the warning about an anchor of generation `generation` (or any anchor)
// that had not been confirmed yet. The generation is matched as a whole number.
bool isStaleAnchorConfirmationWarning(std::string_view message, std::int64_t generation);

} // namespace tess
