/*
 * Keeps the compaction journal on disk and its in-memory copy in step. Records are validated both
 * when read and when written, and replace() updates memory only after save() has returned, so a
 * failed write leaves the old record in force.
 */
#include "engine/compaction/BackupEngineCompactionJournal.h"

#include "core/BackupEngineError.h"
#include "engine/journals/PersistAuthoritativeFile.h"
#include "platform/base/AtomicFile.h"

namespace tess {

namespace fs = std::filesystem;

BackupEngineCompactionJournal::BackupEngineCompactionJournal(std::function<fs::path()> journalFile,
                                                             std::function<void()> saveGuard)
    : journalFile_(std::move(journalFile)), saveGuard_(std::move(saveGuard))
{
}

std::optional<fs::path> BackupEngineCompactionJournal::file() const
{
    // Only load() goes through this softened lookup; save() calls journalFile_ itself, so a
    // missing directory becomes an error there.
    try {
        return journalFile_();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void BackupEngineCompactionJournal::load()
{
    // Cleared first, so a decode or validation failure below cannot leave a stale record in
    // memory.
    state_.reset();
    const auto url = file();
    if (!url || !itemExists(*url))
        return;
    auto journal = decodeBackupEngineCompactionJournalState(readWholeFileBytes(*url));
    journal.validate();
    state_ = std::move(journal);
}

void BackupEngineCompactionJournal::save(const BackupEngineCompactionJournalState& record) const
{
    if (saveGuard_)
        saveGuard_();
    record.validate();
    const auto bytes = encodeBackupEngineCompactionJournalState(record);
    try {
        // The callback decodes and validates the bytes handed back to it, so an encoding that does
        // not survive the round trip fails the save.
        persistAuthoritativeFile(journalFile_(), bytes, [](const std::vector<std::uint8_t>& written) {
            decodeBackupEngineCompactionJournalState(written).validate();
        });
    } catch (const std::exception& error) {
        throw BackupEngineError::stageFailed(
            "Storage compaction recovery",
            std::string("The storage-optimization journal was not replaced safely: ") + error.what());
    }
}

void BackupEngineCompactionJournal::replace(const BackupEngineCompactionJournalState& record)
{
    save(record);
    state_ = record;
}

} // namespace tess
