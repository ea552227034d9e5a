#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The shared journal of warped items brought back through the File Provider domain, and of their
// edits still waiting to reach the storage network. Cache maintenance decides from it which local
// copies may be evicted, so a journal that fails to read, decode or validate is an error to every
// caller and is never repaired or rewritten here.
//
// Every change is a read-modify-write under "warp-cached-items.lock": holding that lock for the whole
// change is the caller's duty (the writer here does not take it). Loads take no lock; each write
// replaces the file whole, so a reader sees the previous or the new journal.
namespace tess {

inline constexpr std::int64_t kWarpCachedItemsJournalVersion = 1;
// The most records written; records with pending local work are kept beyond it.
inline constexpr std::size_t kWarpCachedItemsJournalRecordLimit = 20'000;
// How long a clean record is kept after it was cached.
inline constexpr std::chrono::seconds kWarpCachedItemCleanRetention{2'592'000};

struct TessellariumWarpSharedCachedItemRecord {
    std::string warpID;
    // The item's canonical absolute path, kept under the JSON key "absolutePath".
    std::string relativePath;
    std::int64_t size = 0;
    std::chrono::system_clock::time_point cachedAt;
    std::optional<std::int64_t> materializedModificationTimeNanoseconds;
    std::optional<std::int64_t> materializedStatusChangeTimeNanoseconds;
    std::optional<std::int64_t> materializedBirthTimeNanoseconds;
    std::optional<std::chrono::system_clock::time_point> modifiedAt;
    std::optional<std::string> pendingWritebackFilePath;
    std::optional<std::int64_t> pendingWritebackSize;
    std::optional<std::string> pendingWritebackChecksumSHA256;
    std::optional<std::chrono::system_clock::time_point> recoveryCheckpointPendingSince;

    // warpID + ":" + relativePath.
    std::string id() const { return warpID + ":" + relativePath; }
    bool operator==(const TessellariumWarpSharedCachedItemRecord&) const = default;
};

struct TessellariumWarpSharedCachedItemsState {
    std::int64_t version = kWarpCachedItemsJournalVersion;
    std::chrono::system_clock::time_point updatedAt;
    std::vector<TessellariumWarpSharedCachedItemRecord> records;
    bool operator==(const TessellariumWarpSharedCachedItemsState&) const = default;
};

// A pending write-back file or a wait for a recovery checkpoint: such a record is never pruned by age
// or dropped by the record limit.
bool hasPendingLocalWork(const TessellariumWarpSharedCachedItemRecord& record);

// Compact JSON with all twelve keys of every record (absent values as null), whole-second UTC dates.
std::string encodeWarpCachedItemsState(const TessellariumWarpSharedCachedItemsState& state);
// Throws TessellariumWarpSharedDecodingError: a version other than 1 ("Unsupported Zira cached-item
// journal version."), a record without one of its eight nullable keys ("Current Zira cached-item
// records require every nullable safety field."), or the ordinary missing-key and type errors.
TessellariumWarpSharedCachedItemsState decodeWarpCachedItemsState(std::string_view json);

// The validated records in file order, without clean records cached more than 30 days ago; an absent
// journal gives none. Throws the read, decoding and validation errors.
std::vector<TessellariumWarpSharedCachedItemRecord>
loadWarpCachedItemRecords(const std::filesystem::path& warpRoot);
// Replaces the journal: the records with pending local work first, then the first clean ones up to the
// limit, dated now; reads the file back and fails with 512 when its records differ. Callers hold
// "warp-cached-items.lock".
void writeWarpCachedItemRecords(const std::vector<TessellariumWarpSharedCachedItemRecord>& records,
                                const std::filesystem::path& warpRoot);
// The load's rules; fails with 259 at the first breach. With no pending write-back folder, no record
// may name a pending write-back file.
void validateWarpCachedItemsState(const TessellariumWarpSharedCachedItemsState& state,
                                  const std::optional<std::string>& pendingWritebackFolderPath);
// The record after one trip through the journal's JSON (dates cut to whole seconds).
TessellariumWarpSharedCachedItemRecord
normalizedWarpCachedItemRecord(const TessellariumWarpSharedCachedItemRecord& record);

// "FileProviderPendingWriteback" of the Zira folder: the extension's copies of edited files, which
// the main program uploads and then removes.
std::filesystem::path warpPendingWritebackFolder(const std::filesystem::path& warpRoot);

// Compare-and-set changes of one record, each a whole read-modify-write under
// "warp-cached-items.lock" (taken here, 5 s): they act only while the journal's first record with the
// expected record's id equals it in every field, so an edit the extension queued meanwhile is never
// overwritten. The lock's, the load's and the write's errors are thrown.
//
// Marks the record as waiting for a recovery checkpoint since `since` (an earlier mark stays) and
// returns it as the journal now reads; none when the stored record is missing or differs. A write
// whose effect does not read back fails with 512.
std::optional<TessellariumWarpSharedCachedItemRecord>
updateWarpCachedItemRecords(const TessellariumWarpSharedCachedItemRecord& expected,
                            std::chrono::system_clock::time_point since,
                            const std::filesystem::path& warpRoot);
// Ends that wait; every other field, the pending write-back ones included, stays.
std::optional<TessellariumWarpSharedCachedItemRecord>
clearWarpCachedItemRecoveryCheckpointPending(const TessellariumWarpSharedCachedItemRecord& expected,
                                             const std::filesystem::path& warpRoot);
// True when the item has no record any more (removed now or already absent); false, writing
// nothing, when its stored record differs from `expected`.
bool removeWarpCachedItemRecordIfUnchanged(const TessellariumWarpSharedCachedItemRecord& expected,
                                           const std::filesystem::path& warpRoot);

} // namespace tess
