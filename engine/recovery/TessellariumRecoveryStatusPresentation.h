#pragma once

// What the windows show of the anchor journal: the anchor status of the newest bundle and the broadcast
// retries still waiting, and, for the steps that wait for confirmed checkpoints made after a moment,
// when each generation's anchoring began. Pure functions of the journal's entries.

#include "engine/controller/BackupEngineLiveState.h"
#include "engine/journals/RecoveryJournalRecords.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace tess {

// The generation described is the newest bundle's (`latestRecoveryBundleGeneration`), else the
// journal's newest, and its live anchors give the status. A newest bundle above every journaled
// generation has no anchor yet: "Recovery anchor check needed". Without entries a durable bundle's
// failed broadcast stays visible; otherwise "Not created". Also counts the entries awaiting broadcast.
void applyRecoveryAnchorJournalStatus(BackupEngineLiveState& state,
                                      const std::vector<TessellariumRecoveryAnchorJournalEntry>& entries);

// For every generation with live anchors, the earliest creation date among them.
struct TessellariumAnchorJournalGenerationDates {
    // Every live anchor of the generation confirmed.
    std::map<std::int64_t, std::chrono::system_clock::time_point> confirmed;
    std::map<std::int64_t, std::chrono::system_clock::time_point> unconfirmed;
    std::map<std::int64_t, std::chrono::system_clock::time_point> all;
    bool operator==(const TessellariumAnchorJournalGenerationDates&) const = default;
};

TessellariumAnchorJournalGenerationDates
anchorJournalGenerationDates(const std::vector<TessellariumRecoveryAnchorJournalEntry>& entries);

// Whether a checkpoint newer than every confirmed one still waits for its anchors' confirmation (or,
// with none confirmed, any does): work that would make yet another checkpoint waits for it.
bool isNewerRecoveryGenerationConfirming(const TessellariumAnchorJournalGenerationDates& dates);

// Whether a generation's anchoring began at or after `bound`.
bool recoveryGenerationDateIsOnOrAfter(
    const std::pair<const std::int64_t, std::chrono::system_clock::time_point>& element,
    std::chrono::system_clock::time_point bound);

} // namespace tess
