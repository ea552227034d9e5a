#pragma once

#include "engine/journals/BackupEngineRunJournalState.h"

#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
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
    // Holds the record and begins its write on a thread of its own, so that the caller's next steps
    // (another journal's write among them) go on beside it. Every later use of the file (`file`,
    // `load`, `save`, `replace`, `forget`) waits for it first; `settle` waits for it and reports it.
    void beginReplacement(const BackupEngineRunJournalState& record);
    // Stages the record's write on a thread of its own, for a record that must not become the journal
    // before another write of the caller's is durable: its candidate is staged and flushed beside that
    // write, and the file is replaced only once `commitStaged` lets it go on, never after `dropStaged`.
    // Memory keeps the record held until then. Any other use of the file drops a staged record first.
    void stageReplacement(const BackupEngineRunJournalState& record);
    // The record staged and neither let go on nor dropped yet.
    const std::optional<BackupEngineRunJournalState>& stagedRecord() const { return staged_; }
    // Lets the staged write go on: from here it is what `beginReplacement` would have begun now, memory
    // holding the record. Nothing happens without a staged record.
    void commitStaged();
    // Drops the staged write and its candidate: nothing changed on disk or in memory.
    void dropStaged() const;
    ~BackupEngineRunJournal() { dropStaged(); }
    BackupEngineRunJournal(const BackupEngineRunJournal&) = delete;
    BackupEngineRunJournal& operator=(const BackupEngineRunJournal&) = delete;
    // Waits for the write begun by `beginReplacement`. True when there was one; when it failed, memory
    // becomes what is on disk (as after a failed `replace`), the failure is kept and its error thrown.
    bool settle();
    // Forgets the record in memory only (once the file is confirmed gone, or at a reset).
    void forget()
    {
        awaitReplacement();
        state_.reset();
    }

private:
    // Waits for a write begun by `beginReplacement`; a failure is kept for `settle` to throw.
    void awaitReplacement() const;
    // After a failed write: keeps the failure, and memory becomes what is on disk (or `previous` when
    // that cannot be read).
    void followDiskAfterFailedWrite(const std::exception& error,
                                    const std::optional<BackupEngineRunJournalState>& previous) const;

    std::function<std::filesystem::path()> journalFile_;
    mutable std::optional<BackupEngineRunJournalState> state_;
    mutable std::vector<std::string> saveFailures_;
    mutable std::future<void> replacing_;
    mutable std::optional<BackupEngineRunJournalState> stateBeforeReplacing_;
    mutable std::exception_ptr replacementFailure_;
    // A staged record and its write's word to go on (true) or to drop its candidate (false).
    mutable std::optional<BackupEngineRunJournalState> staged_;
    mutable std::shared_ptr<std::promise<bool>> turn_;
};

} // namespace tess
