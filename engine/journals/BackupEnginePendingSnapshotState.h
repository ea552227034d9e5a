#pragma once

#include "engine/model/BackupEngineSnapshotManifest.h"
#include "renterd/records/RenterdUploadSettingsRecords.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <cstdint>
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
    std::vector<std::string> pendingPayloadKeys;
    std::optional<double> minimumSlabFillFraction;
    RenterdUploadRedundancySettings capturedRedundancySettings;
    std::optional<std::string> provisionalManifestKey;
    bool operator==(const BackupEnginePendingSnapshotState&) const = default;

    // Logical bytes of file entries whose payload objects are not in the set, and the number of
    // distinct such payload keys.
    std::pair<std::uint64_t, std::int64_t>
    missingPayloadSummary(const std::set<std::string>& payloadKeys) const;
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
// Decodes and validates; throws engine::EngineDecodingError.
BackupEnginePendingSnapshotState decodeBackupEnginePendingSnapshotState(std::span<const std::uint8_t> bytes);
// The same checks, with the same errors, without keeping the entries: a journal replaced after every
// upload package is checked without holding its tree's entries once more.
void validateBackupEnginePendingSnapshotState(std::span<const std::uint8_t> bytes);
// The same checks of the journal in a file, read a piece at a time. A file that cannot be read throws
// std::filesystem::filesystem_error.
void validateBackupEnginePendingSnapshotStateFile(const std::filesystem::path& file);

} // namespace tess
