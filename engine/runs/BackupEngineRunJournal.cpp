#include "engine/runs/BackupEngineRunJournal.h"

#include "core/BackupEngineError.h"
#include "engine/journals/PersistAuthoritativeFile.h"
#include "platform/base/AtomicFile.h"

#include <fstream>
#include <iterator>

namespace tess {

namespace fs = std::filesystem;

namespace {

// What the run journal file holds now: its record, nothing when it is absent, or the error that
// keeps it from being read.
std::optional<BackupEngineRunJournalState> runJournalOnDisk(const fs::path& url)
{
    std::error_code error;
    if (!fs::exists(fs::symlink_status(url, error)))
        return std::nullopt;
    std::ifstream in(url, std::ios::binary);
    if (!in)
        throw std::runtime_error("The Backup run journal could not be opened.");
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return decodeBackupEngineRunJournalState(bytes);
}

} // namespace

BackupEngineRunJournal::BackupEngineRunJournal(std::function<fs::path()> journalFile)
    : journalFile_(std::move(journalFile))
{
}

std::optional<fs::path> BackupEngineRunJournal::file() const
{
    try {
        return journalFile_();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void BackupEngineRunJournal::load()
{
    state_.reset();
    const auto url = file();
    if (!url || !itemExists(*url))
        return;
    state_ = decodeBackupEngineRunJournalState(readWholeFileBytes(*url));
}

void BackupEngineRunJournal::save(const BackupEngineRunJournalState& record) const
{
    const auto bytes = encodeBackupEngineRunJournalState(record);
    try {
        persistAuthoritativeFile(journalFile_(), bytes,
                                 [](const std::vector<std::uint8_t>& b) { (void)decodeBackupEngineRunJournalState(b); });
    } catch (const std::exception& error) {
        throw BackupEngineError::stageFailed("Backup run journal",
                                             std::string("The Backup run journal was not replaced safely: ") +
                                                 error.what());
    }
}

void BackupEngineRunJournal::replace(const BackupEngineRunJournalState& record)
{
    const auto previous = state_;
    state_ = record;
    try {
        save(record);
    } catch (const std::exception& error) {
        saveFailures_.push_back(error.what());
        try {
            state_ = runJournalOnDisk(journalFile_());
        } catch (const std::exception&) {
            state_ = previous;
        }
        throw;
    }
}

} // namespace tess
