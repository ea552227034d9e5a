#pragma once

#include "engine/journals/BackupEngineCompactionJournalState.h"

#include <filesystem>
#include <functional>
#include <optional>

namespace tess {

// The storage-optimization journal (`CompactionJournalState.json`) and the record of it held in
// memory. Its one owner: it loads, validates and replaces the file through the journal replacement
// protocol; nobody else writes it.
class BackupEngineCompactionJournal {
public:
    static constexpr const char* kFileName = "CompactionJournalState.json";

    // `journalFile` names the journal; it throws when there is no engine directory. `saveGuard` runs
    // before every save and throws when saved state must not be replaced now.
    BackupEngineCompactionJournal(std::function<std::filesystem::path()> journalFile, std::function<void()> saveGuard);

    const std::optional<BackupEngineCompactionJournalState>& state() const { return state_; }
    // The journal's file; none without an engine directory.
    std::optional<std::filesystem::path> file() const;

    // Reads and validates the journal into memory: nothing when it or the engine directory is
    // missing. An unreadable or invalid journal throws and leaves nothing in memory; the file stays.
    void load();
    // Validates the record and writes it; memory does not change. The save guard's refusal and an
    // invalid record come out as they are; a failed replacement throws stageFailed "Storage
    // compaction recovery".
    void save(const BackupEngineCompactionJournalState& record) const;
    // Saves the record and then holds it; a failed save leaves memory as it was.
    void replace(const BackupEngineCompactionJournalState& record);
    // Holds a record without writing it (a state the file already holds).
    void hold(BackupEngineCompactionJournalState record) { state_ = std::move(record); }
    // Forgets the record in memory only (once the file is confirmed gone, or at a reset).
    void forget() { state_.reset(); }

private:
    std::function<std::filesystem::path()> journalFile_;
    std::function<void()> saveGuard_;
    std::optional<BackupEngineCompactionJournalState> state_;
};

} // namespace tess
