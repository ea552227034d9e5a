/*
 * Declares the persistent state of a storage compaction run, the phases it can be in, and the
 * record kept for a finished one. A saved state goes from bytes through the decoder and then
 * through validate(), which the decoder does not call itself. The phase is stored as text, and
 * rawValue and its inverse translate between that text and the enumerator.
 */
#pragma once

#include "renterd/records/RenterdUploadSettingsRecords.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

// The numeric values index the name table in the .cpp file, so an enumerator added or moved here
// needs the same change there. Saved journals hold the name, not the number.
enum class BackupEngineCompactionJournalPhase {
    selected,
    downloading,
    uploading,
    securing,
    verifying,
    replacementsDurable,
    candidateManifestsDurable,
    preActivationCheckpointPending,
    preActivationCheckpointConfirmed,
    activatingManifests,
    activeManifestsDurable,
    postActivationCheckpointPending,
    postActivationCheckpointConfirmed,
    deletingOldObjects,
    completed,
    failed,
};
std::string_view rawValue(BackupEngineCompactionJournalPhase value);
std::optional<BackupEngineCompactionJournalPhase> backupEngineCompactionJournalPhase(std::string_view raw);

struct BackupEngineCompactionJournalState {
    // validate() accepts exactly this version, so raising it makes journals saved with another
    // number fail.
    static constexpr std::int64_t kVersion = 3;

    std::int64_t version = kVersion;
    std::chrono::system_clock::time_point startedAt;
    std::chrono::system_clock::time_point updatedAt;
    BackupEngineCompactionJournalPhase phase = BackupEngineCompactionJournalPhase::selected;
    // Entries in this list and the next are whole references such as "backup|key", despite the
    // names, and neither list may repeat one.
    std::vector<std::string> selectedBackupPayloadKeys;
    std::vector<std::string> rewrittenBackupPayloadKeys;
    std::vector<std::string> failedPayloads;
    std::optional<std::uint64_t> selectedPayloadBytes;
    std::optional<std::string> transactionID;
    // Both sides of each pair are whole references too. Optional in the type, but validate()
    // requires it with at least one pair.
    std::optional<std::map<std::string, std::string>> replacementObjectKeysByOriginalReference;
    std::optional<std::map<std::string, std::string>> candidateManifestKeysByActiveReference;
    std::optional<std::map<std::string, RenterdUploadRedundancySettings>> originalRedundancyByObjectReference;
    std::optional<RenterdUploadRedundancySettings> recoveryCheckpointRedundancySettings;
    // Either generation may be absent; one that is set counts from 1.
    std::optional<std::int64_t> preActivationRecoveryGeneration;
    std::optional<std::int64_t> postActivationRecoveryGeneration;
    // Defined out of line: one compiled copy, not one in every unit that copies the record.
    BackupEngineCompactionJournalState();
    BackupEngineCompactionJournalState(const BackupEngineCompactionJournalState&);
    // With noexcept, a growing std::vector of states moves them instead of copying their lists and
    // maps.
    BackupEngineCompactionJournalState(BackupEngineCompactionJournalState&&) noexcept;
    BackupEngineCompactionJournalState& operator=(const BackupEngineCompactionJournalState&);
    BackupEngineCompactionJournalState& operator=(BackupEngineCompactionJournalState&&) noexcept;
    ~BackupEngineCompactionJournalState();

    bool operator==(const BackupEngineCompactionJournalState&) const;

    std::optional<std::string> latestFailureDescription() const;
    std::set<std::int64_t> referencedRecoveryGenerations() const;
    // Throws stageFailed "Storage compaction recovery" with one of six sentences.
    void validate() const;
};

struct BackupEngineCompactionCompletionState {
    std::int64_t version = 1;
    std::chrono::system_clock::time_point finishedAt;
    std::string retainedLayoutFingerprint;
    bool operator==(const BackupEngineCompactionCompletionState&) const = default;
};

std::vector<std::uint8_t>
encodeBackupEngineCompactionJournalState(const BackupEngineCompactionJournalState& state);
// Reads the fields only; validation is `validate`.
BackupEngineCompactionJournalState
decodeBackupEngineCompactionJournalState(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t>
encodeBackupEngineCompactionCompletionState(const BackupEngineCompactionCompletionState& state);
BackupEngineCompactionCompletionState
decodeBackupEngineCompactionCompletionState(std::span<const std::uint8_t> bytes);

// "backup|key" or "warp|key" with a safe key.
bool isValidCompactionObjectReference(std::string_view reference);

} // namespace tess
