#pragma once

#include "engine/journals/BackupEngineRunJournalState.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tess {

// The run journal (`RunJournalState.json`) and the record of it held in memory. Its one owner: it
// loads, validates and replaces the file through the journal replacement protocol. A replacement that
// fails leaves in memory what a relaunch would read, so the next step sees the same thing.
class BackupEngineRunJournal {
public:
    static constexpr const char* kFileName = "RunJournalState.json";

    // `journalFile` names the journal; it throws when there is no engine directory.
    explicit BackupEngineRunJournal(std::function<std::filesystem::path()> journalFile);

    const std::optional<BackupEngineRunJournalState>& state() const { return state_; }
    // Replacements that failed since launch, each with its error's text.
    const std::vector<std::string>& saveFailures() const { return saveFailures_; }
    // The journal's file; none without an engine directory.
    std::optional<std::filesystem::path> file() const;

    // Reads the journal into memory: nothing when it or the engine directory is missing. An unreadable
    // journal throws its decoding error and leaves nothing in memory; the file stays as it is.
    void load();
    // Writes the record through the replacement protocol; memory is not changed. Throws stageFailed
    // "Backup run journal" when the file was not replaced.
    void save(const BackupEngineRunJournalState& record) const;
    // Holds the record and writes it. When the write fails, the failure is kept, memory becomes what is
    // on disk (or stays as it was when that cannot be read) and the error is thrown.
    void replace(const BackupEngineRunJournalState& record);
    // Forgets the record in memory only (once the file is confirmed gone, or at a reset).
    void forget() { state_.reset(); }

private:
    std::function<std::filesystem::path()> journalFile_;
    std::optional<BackupEngineRunJournalState> state_;
    std::vector<std::string> saveFailures_;
};

} // namespace tess
