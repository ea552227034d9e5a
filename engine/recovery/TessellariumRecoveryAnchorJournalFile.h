#pragma once

// The recovery anchor journal on disk ("RecoveryAnchorJournal.json") and the moves of its entries. Every
// transition reads the file, changes one entry and saves with an exact read-back, so each step survives
// a crash on its own. A missing file reads as an empty journal; an unreadable or invalid one throws and
// is never taken for an empty one. Digests are compared without regard to letter case everywhere.

#include "engine/journals/RecoveryJournalRecords.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tess {

inline constexpr std::string_view kRecoveryAnchorJournalFileName = "RecoveryAnchorJournal.json";
inline constexpr double kRecoveryAnchorRebroadcastIntervalSeconds = 1800;

TessellariumRecoveryAnchorJournal readRecoveryAnchorJournal(const std::filesystem::path& file);
// Validates, writes atomically, reads back and compares byte for byte, then validates what was read.
void saveRecoveryAnchorJournal(const TessellariumRecoveryAnchorJournal& journal, const std::filesystem::path& file);

// Passes when the file at `file` decodes, validates and holds exactly this version and these entries,
// or, where no file is, when an empty journal of version 1 is expected. Any other content throws
// stageFailed "Recovery Lab anchor import"; read, decode and validation errors pass on unchanged.
void verifyInstalledRecoveryAnchorJournal(
    const std::filesystem::path& file, std::int64_t expectedVersion,
    const std::vector<TessellariumRecoveryAnchorJournalEntry>& expectedEntries);

// Puts a saved setup's anchor journal in place of `active`: the archived journal is decoded and
// validated first (the active one is untouched when that fails), copied beside the active one under a
// temporary name and committed over it by the atomic replace, which checks the copy before the move and
// the installed file after it and puts the previous journal back when either check fails. The
// temporary copy never outlives the call. The caller compares the two paths: this one always copies.
void installArchivedRecoveryAnchorJournal(const std::filesystem::path& archived,
                                          const std::filesystem::path& active);

// With a digest: the first entry of the generation with that digest (either case); without: the last
// entry of the generation.
std::optional<std::size_t> indexOfRecoveryAnchorJournalEntry(const std::vector<TessellariumRecoveryAnchorJournalEntry>& entries,
                                                             std::int64_t generation,
                                                             const std::optional<std::string>& digest);

// Journals a payload for broadcast; an entry already broadcast or confirmed is returned unchanged, and
// a payload confirmed or broadcast under another generation lends its status, retry count and note.
TessellariumRecoveryAnchorJournalEntry markRecoveryAnchorBroadcastPending(std::span<const std::uint8_t> payload,
                                                                         std::int64_t generation,
                                                                         const std::filesystem::path& file);
TessellariumRecoveryAnchorJournalEntry markRecoveryAnchorBroadcast(std::int64_t generation,
                                                                  const std::optional<std::string>& digest,
                                                                  const std::string& transactionID,
                                                                  const std::filesystem::path& file);
TessellariumRecoveryAnchorJournalEntry markRecoveryAnchorBroadcastRetry(std::int64_t generation,
                                                                       const std::optional<std::string>& digest,
                                                                       const std::string& errorDescription,
                                                                       const std::filesystem::path& file);
TessellariumRecoveryAnchorJournalEntry markRecoveryAnchorConfirmed(std::int64_t generation,
                                                                  const std::optional<std::string>& digest,
                                                                  const std::filesystem::path& file);
TessellariumRecoveryAnchorJournalEntry markRecoveryAnchorSeenInWalletEvents(std::int64_t generation,
                                                                           const std::optional<std::string>& digest,
                                                                           const std::filesystem::path& file);
TessellariumRecoveryAnchorJournalEntry markRecoveryAnchorMissingFromWallet(std::int64_t generation,
                                                                          const std::string& digest,
                                                                          const std::filesystem::path& file);
TessellariumRecoveryAnchorJournalEntry markRecoveryAnchorObsoleteBundlePruned(std::int64_t generation,
                                                                             const std::string& digest,
                                                                             const std::filesystem::path& file);
TessellariumRecoveryAnchorJournalEntry markRecoveryAnchorSupersededByCompactAnchor(std::int64_t generation,
                                                                                  const std::string& digest,
                                                                                  const std::filesystem::path& file);

// " Sia transaction <64 hex digits>." taken from the entry's note, or empty.
std::string recoveryAnchorTransactionSuffix(const TessellariumRecoveryAnchorJournalEntry& entry);
bool isRecoveryAnchorAwaitingBroadcast(const TessellariumRecoveryAnchorJournalEntry& entry);
bool isRecoveryAnchorDueForRebroadcast(const TessellariumRecoveryAnchorJournalEntry& entry,
                                       std::chrono::system_clock::time_point now, double intervalSeconds);
std::vector<std::string> journaledAnchorTransactionIDs(const std::vector<TessellariumRecoveryAnchorJournalEntry>& entries);
bool anchorJournalEntriesMatchPayloads(std::int64_t generation, const std::vector<std::vector<std::uint8_t>>& payloads,
                                       const std::vector<TessellariumRecoveryAnchorJournalEntry>& entries);

// Confirms every required digest once all of them were seen; none (and nothing written or logged)
// otherwise. `log` receives the activity-log line of a confirmation.
std::optional<std::vector<TessellariumRecoveryAnchorJournalEntry>>
confirmRecoveryAnchorGeneration(const std::set<std::string>& seenDigests, const std::set<std::string>& requiredDigests,
                                std::int64_t generation, const std::filesystem::path& file,
                                const std::vector<std::string>& transactionIDs,
                                const std::function<void(const std::string&)>& log);

// (digests of the confirmed retained generations, or none; digests of the newest generation while it
// is not fully confirmed).
std::pair<std::optional<std::set<std::string>>, std::set<std::string>>
recoveryProtectionAnchorDigests(const std::vector<std::string>& bundleKeysNewestFirst,
                                const std::vector<TessellariumRecoveryAnchorJournalEntry>& entries, std::int64_t keepCount);
std::vector<std::string> retainedRecoveryBundleKeys(const std::vector<std::string>& bundleKeysNewestFirst,
                                                    const std::vector<TessellariumRecoveryAnchorJournalEntry>& entries,
                                                    std::int64_t keepCount);
TessellariumRecoveryAnchorJournal removingRedundantRecoveryAnchorEntries(const TessellariumRecoveryAnchorJournal& journal,
                                                                        const std::set<std::int64_t>& retainedGenerations);

} // namespace tess
