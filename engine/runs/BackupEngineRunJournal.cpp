#include "engine/runs/BackupEngineRunJournal.h"

#include "core/BackupEngineError.h"
#include "engine/journals/PersistAuthoritativeFile.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/SerialExchangePlacement.h"

#include <fstream>
#include <iterator>
#include <utility>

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

void persistRunJournal(const fs::path& url, const std::vector<std::uint8_t>& bytes)
{
    try {
        persistAuthoritativeFile(url, bytes, [](const std::vector<std::uint8_t>& b) {
            (void)decodeBackupEngineRunJournalState(b);
        });
    } catch (const std::exception& error) {
        throw BackupEngineError::stageFailed("Backup run journal",
                                             std::string("The Backup run journal was not replaced safely: ") +
                                                 error.what());
    }
}

// The word a staged write gets when its record is dropped: nothing changed, nothing failed.
struct StagedRecordDropped {};

void persistRunJournalInItsTurn(const fs::path& url, const std::vector<std::uint8_t>& bytes,
                                std::shared_future<bool> turn)
{
    try {
        persistAuthoritativeFileInItsTurn(
            url, bytes,
            [](const std::vector<std::uint8_t>& b) { (void)decodeBackupEngineRunJournalState(b); },
            [&turn] {
                if (!turn.get())
                    throw StagedRecordDropped();
            });
    } catch (const std::exception& error) {
        throw BackupEngineError::stageFailed("Backup run journal",
                                             std::string("The Backup run journal was not replaced safely: ") +
                                                 error.what());
    }
}

} // namespace

BackupEngineRunJournal::BackupEngineRunJournal(std::function<fs::path()> journalFile)
    : journalFile_(std::move(journalFile))
{
}

std::optional<fs::path> BackupEngineRunJournal::file() const
{
    awaitReplacement();
    try {
        return journalFile_();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void BackupEngineRunJournal::load()
{
    awaitReplacement();
    state_.reset();
    const auto url = file();
    if (!url || !itemExists(*url))
        return;
    state_ = decodeBackupEngineRunJournalState(readWholeFileBytes(*url));
}

void BackupEngineRunJournal::save(const BackupEngineRunJournalState& record) const
{
    awaitReplacement();
    fs::path url;
    try {
        url = journalFile_();
    } catch (const std::exception& error) {
        throw BackupEngineError::stageFailed("Backup run journal",
                                             std::string("The Backup run journal was not replaced safely: ") +
                                                 error.what());
    }
    persistRunJournal(url, encodeBackupEngineRunJournalState(record));
}

void BackupEngineRunJournal::beginReplacement(const BackupEngineRunJournalState& record)
{
    awaitReplacement();
    fs::path url;
    try {
        url = journalFile_();
    } catch (const std::exception&) {
        // Without an engine directory the write fails at once, as a replacement's does.
        replace(record);
        return;
    }
    stateBeforeReplacing_ = state_;
    state_ = record;
    // The file's one writer: nothing else uses it until this write has been waited for. Its thread runs
    // where the main thread could before any hold to one processor for the package's uploads.
    const ThreadStartOutsideHold start;
    replacing_ = std::async(std::launch::async,
                            [url = std::move(url), bytes = encodeBackupEngineRunJournalState(record)] {
                                persistRunJournal(url, bytes);
                            });
}

void BackupEngineRunJournal::stageReplacement(const BackupEngineRunJournalState& record)
{
    awaitReplacement();
    fs::path url;
    try {
        url = journalFile_();
    } catch (const std::exception&) {
        // Without an engine directory nothing is staged: the record's own write fails as it would.
        return;
    }
    auto turn = std::make_shared<std::promise<bool>>();
    std::shared_future<bool> word = turn->get_future().share();
    const ThreadStartOutsideHold start;
    replacing_ = std::async(std::launch::async,
                            [url = std::move(url), bytes = encodeBackupEngineRunJournalState(record),
                             word = std::move(word)] { persistRunJournalInItsTurn(url, bytes, word); });
    staged_ = record;
    turn_ = std::move(turn);
}

void BackupEngineRunJournal::commitStaged()
{
    if (!turn_)
        return;
    stateBeforeReplacing_ = state_;
    state_ = std::move(*staged_);
    staged_.reset();
    std::exchange(turn_, nullptr)->set_value(true);
}

void BackupEngineRunJournal::dropStaged() const
{
    if (!turn_)
        return;
    staged_.reset();
    std::exchange(turn_, nullptr)->set_value(false);
    // Whatever ended the write (the word, or a failure before it), it ended before anything the
    // journal relies on changed.
    try {
        replacing_.get();
    } catch (...) {
    }
}

void BackupEngineRunJournal::followDiskAfterFailedWrite(
    const std::exception& error, const std::optional<BackupEngineRunJournalState>& previous) const
{
    saveFailures_.push_back(error.what());
    try {
        state_ = runJournalOnDisk(journalFile_());
    } catch (const std::exception&) {
        state_ = previous;
    }
}

void BackupEngineRunJournal::awaitReplacement() const
{
    dropStaged();
    if (!replacing_.valid())
        return;
    try {
        replacing_.get();
    } catch (const std::exception& error) {
        followDiskAfterFailedWrite(error, stateBeforeReplacing_);
        replacementFailure_ = std::current_exception();
    }
    stateBeforeReplacing_.reset();
}

bool BackupEngineRunJournal::settle()
{
    dropStaged();
    const bool waited = replacing_.valid() || replacementFailure_;
    awaitReplacement();
    if (replacementFailure_)
        std::rethrow_exception(std::exchange(replacementFailure_, nullptr));
    return waited;
}

void BackupEngineRunJournal::replace(const BackupEngineRunJournalState& record)
{
    // An earlier write that failed is kept among the failures; this one decides what is on disk now.
    awaitReplacement();
    replacementFailure_ = nullptr;
    const auto previous = state_;
    state_ = record;
    try {
        save(record);
    } catch (const std::exception& error) {
        followDiskAfterFailedWrite(error, previous);
        throw;
    }
}

} // namespace tess
