#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace tess {

class BackupEngineOrderedPayloadKeys;

// The backup-bucket keys that wait for the deferred discard cleanup, kept beside the engine journals
// so that a relaunch before the cleanup ran still deletes them once nothing references them.
struct BackupEnginePendingDiscardKeysJournal {
    static constexpr std::int64_t kVersion = 1;
    static constexpr const char* kFileName = "PendingSnapshotDiscardState.json";

    std::int64_t version = kVersion;
    std::set<std::string> payloadKeys;
    bool operator==(const BackupEnginePendingDiscardKeysJournal&) const = default;
};

// The journal of the current version holding `payloadKeys`, encoded from them where they are (the list
// can hold most of a large tree's keys).
std::vector<std::uint8_t>
encodeBackupEnginePendingDiscardKeysJournal(const std::set<std::string>& payloadKeys);
// The same text from keys held compactly, read in their order where they are.
std::vector<std::uint8_t>
encodeBackupEnginePendingDiscardKeysJournal(const BackupEngineOrderedPayloadKeys& payloadKeys);
// Throws EngineDecodingError for another version, a key that is not a safe storage key, or any other
// shape.
BackupEnginePendingDiscardKeysJournal decodeBackupEnginePendingDiscardKeysJournal(std::span<const std::uint8_t> bytes);
// The same checks, with the same errors, keeping none of the keys.
void validateBackupEnginePendingDiscardKeysJournal(std::span<const std::uint8_t> bytes);

} // namespace tess
