#pragma once

#include "engine/journals/RecoveryJournalRecords.h"
#include "engine/model/TessellariumRecoveryEncodedRecords.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

// What cleanup, retention, compaction, seed recovery and the Recovery Lab ask of recovery bundle keys
// and anchor journal entries. All pure except the archive probe, which reads one file.

// The generation after the first "generation-" of the key, with every ".tsr" removed; an optional sign
// and decimal digits only, within 64 bits; none otherwise.
std::optional<std::int64_t> recoveryGenerationFromBundleKey(std::string_view key);
std::vector<std::int64_t> recoveryGenerationsFromBundleKeys(const std::vector<std::string>& keys);

// The entries of each generation, in their order.
std::map<std::int64_t, std::vector<TessellariumRecoveryAnchorJournalEntry>>
groupAnchorJournalEntriesByGeneration(const std::vector<TessellariumRecoveryAnchorJournalEntry>& entries);

// An entry retired by compaction or bundle pruning no longer counts.
bool isLiveRecoveryAnchorJournalEntry(const TessellariumRecoveryAnchorJournalEntry& entry);

std::optional<std::int64_t>
newestUnconfirmedAnchorGenerationAbove(const std::vector<TessellariumRecoveryAnchorJournalEntry>& entries,
                                       std::optional<std::int64_t> confirmedGeneration);

// The lower-cased anchor digests of the newest `keepCount` fully confirmed generations among the keys
// (newest first); none when the keys and the journal do not describe each other.
std::optional<std::set<std::string>>
confirmedAnchorDigestsOfNewestGenerations(const std::vector<std::string>& bundleKeys,
                                          const std::vector<TessellariumRecoveryAnchorJournalEntry>& entries,
                                          std::int64_t keepCount);

// Throws stageFailed "Durable recovery checkpoint reuse"; the sorted, trimmed, lower-cased digests.
std::vector<std::string>
validateActiveAnchorsForCheckpointReuse(std::int64_t expectedConfirmedGeneration, std::int64_t decodedGeneration,
                                        const std::vector<TessellariumRecoveryAnchorJournalEntry>& activeEntries);

bool isLowercaseSHA256Hex(std::string_view text);

// Whether the archive's anchor journal holds an entry whose status is exactly "confirmed". Never throws.
bool archiveHasConfirmedRecoveryAnchor(const TessellariumRecoveryLabArchiveManifest& archive);

} // namespace tess
