#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

enum class BackupEngineRunJournalPhase {
    idle,
    scanning,
    droppedBelowThreshold,
    feedingRenterd,
    waitingForRenterdNetwork,
    finalizingSnapshot,
    finalized,
    failed,
};
std::string_view rawValue(BackupEngineRunJournalPhase value);
std::optional<BackupEngineRunJournalPhase> backupEngineRunJournalPhase(std::string_view raw);

// Where the current or last Backup run stands ("RunJournalState.json").
// The failure kind of a run whose new checkpoint read back as another bundle.
inline constexpr const char* kRecoveryBundleReadbackMismatchFailureKind = "recoveryBundleReadbackMismatch";

struct BackupEngineRunJournalState {
    static constexpr std::int64_t kVersion = 2;

    std::int64_t version = kVersion;
    BackupEngineRunJournalPhase phase = BackupEngineRunJournalPhase::idle;
    std::chrono::system_clock::time_point runStartedAt;
    std::optional<std::chrono::system_clock::time_point> firstDroppedSmallChangeObservedAt;
    std::chrono::system_clock::time_point updatedAt;
    std::string reason;
    // What kind of failure a failed run recorded, when the engine acts on it later (absent otherwise).
    std::optional<std::string> failureKind;
    std::optional<std::string> manifestKey;
    std::int64_t changedFileCount = 0;
    std::uint64_t changedBytesUsed = 0;
    std::int64_t queuedFileCount = 0;
    std::uint64_t queuedBytesUsed = 0;
    std::uint64_t fedBytesUsed = 0;
    std::vector<std::string> sourceRoots;
    std::optional<std::int64_t> pendingPayloadKeyCount;
    std::int64_t multipartBuildCount = 0;
    std::uint64_t localStagedBytesUsed = 0;
    std::int64_t manifestCount = 0;
    // Defined out of line: one compiled copy, not one in every unit that copies the record.
    BackupEngineRunJournalState();
    BackupEngineRunJournalState(const BackupEngineRunJournalState&);
    BackupEngineRunJournalState(BackupEngineRunJournalState&&) noexcept;
    BackupEngineRunJournalState& operator=(const BackupEngineRunJournalState&);
    BackupEngineRunJournalState& operator=(BackupEngineRunJournalState&&) noexcept;
    ~BackupEngineRunJournalState();

    bool operator==(const BackupEngineRunJournalState&) const;
};

std::vector<std::uint8_t> encodeBackupEngineRunJournalState(const BackupEngineRunJournalState& state);
BackupEngineRunJournalState decodeBackupEngineRunJournalState(std::span<const std::uint8_t> bytes);

enum class BackupEngineScanPassResultType { published, staged, droppedBelowThreshold, noChanges };

} // namespace tess
