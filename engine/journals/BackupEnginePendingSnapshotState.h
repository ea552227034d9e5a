#pragma once

#include "engine/model/BackupEngineSnapshotManifest.h"
#include "renterd/records/RenterdUploadSettingsRecords.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace tess {

// The captured but unpublished snapshot ("PendingSnapshotState.json").
struct BackupEnginePendingSnapshotState {
    static constexpr std::int64_t kVersion = 2;

    std::int64_t version = kVersion;
    std::chrono::system_clock::time_point capturedAt;
    std::chrono::system_clock::time_point firstPendingChangeAt;
    std::chrono::system_clock::time_point lastScanFinishedAt;
    std::vector<std::string> sourceRoots;
    std::vector<BackupEngineSnapshotEntry> entries;
    // In text order; packed, for a first backup's list holds a key a file.
    std::vector<BackupEnginePayloadKeyText> pendingPayloadKeys;
    std::optional<double> minimumSlabFillFraction;
    RenterdUploadRedundancySettings capturedRedundancySettings;
    std::optional<std::string> provisionalManifestKey;
    // Defined out of line: one compiled copy, not one in every unit that copies the record.
    BackupEnginePendingSnapshotState();
    BackupEnginePendingSnapshotState(const BackupEnginePendingSnapshotState&);
    BackupEnginePendingSnapshotState(BackupEnginePendingSnapshotState&&) noexcept;
    BackupEnginePendingSnapshotState& operator=(const BackupEnginePendingSnapshotState&);
    BackupEnginePendingSnapshotState& operator=(BackupEnginePendingSnapshotState&&) noexcept;
    ~BackupEnginePendingSnapshotState();

    bool operator==(const BackupEnginePendingSnapshotState&) const;

    // Logical bytes of file entries whose payload objects are not in the set, and the number of
    // distinct such payload keys.
    std::pair<std::uint64_t, std::int64_t>
    missingPayloadSummary(const std::set<std::string>& payloadKeys) const;
    std::pair<std::uint64_t, std::int64_t>
    missingPayloadSummary(const BackupEnginePayloadKeySet& payloadKeys) const;
};

// `expectedBytes`: the size of the journal being replaced, when there is one (sizes the buffer once).
std::vector<std::uint8_t>
encodeBackupEnginePendingSnapshotState(const BackupEnginePendingSnapshotState& state, std::size_t expectedBytes = 0);
// The same text with the entries read from elsewhere (`state.entries` is ignored), so that entries
// held by their owner need not be copied into a state to be saved.
std::vector<std::uint8_t>
encodeBackupEnginePendingSnapshotState(const BackupEnginePendingSnapshotState& state, std::size_t entryCount,
                                       const std::function<const BackupEngineSnapshotEntry&(std::size_t)>& entryAt,
                                       std::size_t expectedBytes = 0);
// The same text handed to `write` a piece at a time, so that a large tree's journal is written
// without being held whole.
void writeBackupEnginePendingSnapshotState(const BackupEnginePendingSnapshotState& state, std::size_t entryCount,
                                           const std::function<const BackupEngineSnapshotEntry&(std::size_t)>& entryAt,
                                           const std::function<void(std::span<const std::uint8_t>)>& write);
// Where the text of the entries lies in a journal's text: from just after the list's "[" up to its "]".
struct BackupEnginePendingSnapshotEntriesPlace {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};
// As `writeBackupEnginePendingSnapshotState`, telling where the entries' text went (none without
// entries).
void writeBackupEnginePendingSnapshotState(
    const BackupEnginePendingSnapshotState& state, std::size_t entryCount,
    const std::function<const BackupEngineSnapshotEntry&(std::size_t)>& entryAt,
    const std::function<void(std::span<const std::uint8_t>)>& write,
    std::optional<BackupEnginePendingSnapshotEntriesPlace>& entriesPlace);
// The same text for a state whose entries are written already, as the text `writeEntries` hands to
// `write` in its turn (the inside of the list, as an earlier journal holds it): the entries are not
// made again. `prefix` is told where the entries' text goes, and what precedes it, before they are
// written, and may throw to refuse.
void writeBackupEnginePendingSnapshotStateWithWrittenEntries(
    const BackupEnginePendingSnapshotState& state,
    const std::function<void(std::uint64_t offset, std::span<const std::uint8_t> before)>& prefix,
    const std::function<void(const std::function<void(std::span<const std::uint8_t>)>&)>& writeEntries,
    const std::function<void(std::span<const std::uint8_t>)>& write);
// One package's change of a pending snapshot, recorded after the journal instead of replacing it: the
// journal's whole text grows with every file of the tree, a package's change only with that package.
// A change holds the journal's values that are not entries or keys, the entries that changed (by their
// place in the list; an entry keeps its path) and the payload keys that came and went. `baseDigest`
// (lower-case hexadecimal SHA-256) names the journal text the change applies to, so that changes left
// behind by a journal replaced since are never applied to it.
struct BackupEnginePendingSnapshotChange {
    std::string baseDigest;
    std::chrono::system_clock::time_point capturedAt;
    std::chrono::system_clock::time_point firstPendingChangeAt;
    std::chrono::system_clock::time_point lastScanFinishedAt;
    std::optional<double> minimumSlabFillFraction;
    std::optional<std::string> provisionalManifestKey;
    std::vector<std::pair<std::size_t, BackupEngineSnapshotEntry>> changedEntries;
    std::vector<std::string> addedPayloadKeys;
    std::vector<std::string> removedPayloadKeys;
};

// One line of canonical JSON ending in a line break: the values of `state` other than its entries, keys,
// roots and redundancy (which a change keeps), the entries at `changedIndices` read through `entryAt`,
// and the key changes. `entryBytes`, when known, is the size of the changed entries' own texts, so
// that the line is made in one buffer of its size.
std::vector<std::uint8_t> encodeBackupEnginePendingSnapshotChange(
    const std::string& baseDigest, const BackupEnginePendingSnapshotState& state,
    const std::vector<std::size_t>& changedIndices,
    const std::function<const BackupEngineSnapshotEntry&(std::size_t)>& entryAt,
    const std::vector<std::string>& addedPayloadKeys, const std::vector<std::string>& removedPayloadKeys,
    std::size_t entryBytes = 0);
// The same line handed to `write` a piece at a time, in order, so that a change of most of a large
// tree's entries is never held whole.
void writeBackupEnginePendingSnapshotChange(
    const std::string& baseDigest, const BackupEnginePendingSnapshotState& state,
    const std::vector<std::size_t>& changedIndices,
    const std::function<const BackupEngineSnapshotEntry&(std::size_t)>& entryAt,
    const std::vector<std::string>& addedPayloadKeys, const std::vector<std::string>& removedPayloadKeys,
    const std::function<void(std::span<const std::uint8_t>)>& write);
// Decodes one change (its line break optional) with the checks that a change alone allows: the
// journal's version, slab fill, provisional key and key rules. Throws engine::EngineDecodingError.
BackupEnginePendingSnapshotChange decodeBackupEnginePendingSnapshotChange(std::span<const std::uint8_t> bytes);
// The rules decodeBackupEnginePendingSnapshotChange applies, checked on the values a change is encoded
// from (the line's other values come from the journal it changes), so that the program's own change
// is checked before it is written without parsing the line it makes of them. Throws
// engine::EngineDecodingError.
void checkBackupEnginePendingSnapshotChangeValues(
    const std::string& baseDigest, const BackupEnginePendingSnapshotState& state,
    const std::vector<std::size_t>& changedIndices,
    const std::function<const BackupEngineSnapshotEntry&(std::size_t)>& entryAt,
    const std::vector<std::string>& addedPayloadKeys);
// Whether the pieces added, in order, make one whole line as encodeBackupEnginePendingSnapshotChange
// makes it: a JSON object and its one line break, at its end.
class BackupEnginePendingSnapshotChangeLineForm {
public:
    void add(std::span<const std::uint8_t> piece);
    bool isWholeLine() const;

private:
    std::uint64_t size_ = 0;
    std::uint8_t first_ = 0;
    std::array<std::uint8_t, 2> lastTwo_{};
    bool innerLineBreak_ = false;
};
// The journal with the changes recorded after it applied in order, checked as a whole by the journal's
// rules. Changes made for another journal text are left out (they were recorded before the journal was
// last replaced); a last line cut short by the process's end is a change that was never made. Throws
// engine::EngineDecodingError.
BackupEnginePendingSnapshotState
decodeBackupEnginePendingSnapshotStateWithChanges(std::span<const std::uint8_t> journal,
                                                  std::span<const std::uint8_t> changes);

// Decodes and validates; throws engine::EngineDecodingError.
BackupEnginePendingSnapshotState decodeBackupEnginePendingSnapshotState(std::span<const std::uint8_t> bytes);
// The same checks, with the same errors, without keeping the entries: a journal replaced after every
// upload package is checked without holding its tree's entries once more.
void validateBackupEnginePendingSnapshotState(std::span<const std::uint8_t> bytes);
// The same checks of the journal in a file, read a piece at a time. A file that cannot be read throws
// std::filesystem::filesystem_error.
void validateBackupEnginePendingSnapshotStateFile(const std::filesystem::path& file);
// The same rules checked on the values a journal is written from (`state` with the entries `entryAt`
// gives), as the decoding of their text would check them, without the text. Throws
// engine::EngineDecodingError.
void checkBackupEnginePendingSnapshotStateValues(
    const BackupEnginePendingSnapshotState& state, std::size_t entryCount,
    const std::function<const BackupEngineSnapshotEntry&(std::size_t)>& entryAt);
// The rules of the values that are neither entries nor payload keys, for a state whose entries, keys
// and source roots are those of a journal checked by every rule before (what relates them to one
// another holds as it did). Throws engine::EngineDecodingError.
void checkBackupEnginePendingSnapshotValuesBesideSavedEntries(const BackupEnginePendingSnapshotState& state);

} // namespace tess
