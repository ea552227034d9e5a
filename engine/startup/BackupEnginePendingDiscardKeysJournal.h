#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace tess {

// The backup-bucket keys that wait for the deferred discard cleanup, kept beside the engine journals
// so that a relaunch before the cleanup ran still deletes them once nothing references them.
struct BackupEnginePendingDiscardKeysJournal {
    static constexpr std::int64_t kVersion = 1;
    static constexpr const char* kFileName = "PendingSnapshotDiscardState.json";

    std::int64_t version = kVersion;
    std::set<std::string> payloadKeys;
    bool operator==(const BackupEnginePendingDiscardKeysJournal&) const = default;
};

std::vector<std::uint8_t> encodeBackupEnginePendingDiscardKeysJournal(const BackupEnginePendingDiscardKeysJournal& journal);
// The same text for a journal of the current version holding `payloadKeys`, without a copy of them.
std::vector<std::uint8_t> encodeBackupEnginePendingDiscardKeys(const std::set<std::string>& payloadKeys);
// Throws EngineDecodingError for another version, a key that is not a safe storage key, or any other
// shape.
BackupEnginePendingDiscardKeysJournal decodeBackupEnginePendingDiscardKeysJournal(std::span<const std::uint8_t> bytes);

} // namespace tess
