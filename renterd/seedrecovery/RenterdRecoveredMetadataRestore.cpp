/*
 * Swaps a recovered renterd database in for the fresh one and keeps a way back until the caller
 * commits. The recovered bytes are first inspected for a consensus cursor and contract IDs, then
 * staged, sanitized and renamed over db/db.sqlite. Before that rename the fresh database is backed
 * up and a journal naming the backup is written, so the journal on disk is the state the steps
 * share. After an install the caller either commits, which deletes the journal, or rolls back,
 * which restores the backup and then deletes it. A separate JSON record keeps the IDs of contracts
 * taken over and is read back after each save.
 */
#include "renterd/seedrecovery/RenterdRecoveredMetadataRestore.h"

#include "core/UUID.h"
#include "core/runtime/RunDetached.h"
#include "platform/TimeSource.h"
#include "platform/base/AsciiText.h"
#include "platform/base/AtomicFile.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/maintenance/RenterdMaintenanceBackups.h"
#include "renterd/objects/RenterdDatabaseFiles.h"
#include "renterd/records/RenterdJSON.h"
#include "renterd/records/RenterdReportsAndJournals.h"
#include "renterd/seedrecovery/RenterdSQLiteConnection.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace tess {

namespace {

namespace fs = std::filesystem;

RenterdServiceError restoreFailure(std::string text)
{
    return RenterdServiceError::databaseMaintenanceFailure(std::move(text));
}

// Flushes a finished file to disk before it is renamed into place. O_NOFOLLOW makes the open fail
// when the last path component is a symbolic link.
void syncRestoreFile(const fs::path& file)
{
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "open " + file.string());
    const int synced = ::fsync(fd);
    // Saved at once because close may overwrite errno; if fsync failed, its error is the one
    // reported even when close fails too.
    const int error = errno;
    if (::close(fd) != 0 || synced != 0)
        throw std::system_error(synced != 0 ? error : errno, std::generic_category(),
                                "sync " + file.string());
}

// rename replaces the target in one step, so a reader of the name finds either the old file or the
// new one. It works only within one file system, which is why candidates are created under the
// same data folder as the database.
void renameOver(const fs::path& from, const fs::path& to)
{
    if (::rename(from.c_str(), to.c_str()) != 0)
        throw std::system_error(errno ? errno : EIO, std::generic_category(), "rename " + to.string());
}

// The companions of a file that was replaced: its write-ahead log and index, and a rollback journal a
// crash left, which SQLite would otherwise take as hot and play back onto the new file.
void removeDatabaseCompanions(const fs::path& database)
{
    // A companion that does not exist is no error here. The suffix is added to the whole name, so
    // db.sqlite gives db.sqlite-wal and not db-wal.
    std::error_code ignored;
    fs::remove(database.string() + "-wal", ignored);
    fs::remove(database.string() + "-shm", ignored);
    fs::remove(database.string() + "-journal", ignored);
}

// Folds the write-ahead log into the main file, so that removing the companions loses nothing. A
// file SQLite cannot open has no log it could use; the rename goes on and its check decides. A
// checkpoint that fails or cannot fold the whole log (a reader still holds part of it) is an error:
// the companions would otherwise go with changes the main file does not have.
void foldWriteAheadLog(const fs::path& database)
{
    if (!fs::exists(database.string() + "-wal"))
        return;
    std::optional<RenterdSQLiteConnection> connection;
    try {
        connection.emplace(database);
    } catch (const RenterdServiceError&) {
        return;
    }
    std::vector<std::vector<RenterdSQLiteValue>> rows;
    try {
        // Nothing may hold the file while it is replaced: a reader is a failure at once, not a wait.
        connection->execute("PRAGMA busy_timeout = 0;");
        rows = connection->query("PRAGMA wal_checkpoint(TRUNCATE);");
    } catch (const RenterdServiceError& error) {
        throw restoreFailure("The renterd database's write-ahead log could not be folded into it (" +
                             std::string(error.what()) + "). The database was left as it was.");
    }
    // One row: busy, frames in the log, frames folded (both -1 when the file is not in WAL mode).
    const auto integer = [&](std::size_t column) -> std::int64_t {
        if (rows.empty() || rows.front().size() <= column)
            return -2;
        const auto* value = std::get_if<std::int64_t>(&rows.front()[column]);
        return value ? *value : -2;
    };
    // A row of 0, 0, 0 passes, and so does 0, -1, -1 from a file not in WAL mode. A row of 1, 12,
    // 7 fails on the busy flag, and an empty result fails because column 0 then reads as -2.
    if (integer(0) != 0 || integer(1) != integer(2))
        throw restoreFailure("The renterd database's write-ahead log could not be folded into it completely. "
                             "The database was left as it was.");
}

fs::path standardizedDataFolder(const fs::path& dataDirectory)
{
    return fs::path(standardizedFilePath(dataDirectory.string()));
}

// Uses lstat, so a symbolic link is refused even when it points to an item of the right kind. An
// item that cannot be examined counts as not plain.
bool isPlainRestoreItem(const fs::path& path, bool folder)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return false;
    return folder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
}

// The lock and the observer below are function-local statics, built on first use, so neither
// depends on the initialization order of other globals.
std::mutex& handOverObserverLock()
{
    static std::mutex lock;
    return lock;
}

std::function<void(std::string_view)>& handOverObserver()
{
    static std::function<void(std::string_view)> observer;
    return observer;
}

} // namespace

void setRecoveredMetadataHandOverObserverForTesting(std::function<void(std::string_view step)> observer)
{
    std::lock_guard guard(handOverObserverLock());
    handOverObserver() = std::move(observer);
}

void noteRecoveredMetadataHandOverStep(std::string_view step)
{
    // The observer is copied under the lock and called after its release, so it may install
    // another observer without deadlocking. It runs on the calling thread, and an exception it
    // throws reaches the caller and ends the step sequence there.
    std::function<void(std::string_view)> observer;
    {
        std::lock_guard guard(handOverObserverLock());
        observer = handOverObserver();
    }
    if (observer)
        observer(step);
}

// Replaces the target with a copy of the source. The source itself is never moved, so a failed
// attempt can be repeated from it. The candidate sits in the target's own folder, which keeps the
// rename within one file system.
void replaceDatabaseFileThroughRollbackCandidate(const fs::path& source, const fs::path& target)
{
    const fs::path candidate = target.parent_path() / (".tessellarium-db-rollback-" +
                                                       UUID::random().lowercaseUUIDString() + ".sqlite");
    // Clears the candidate and its companions on each way out. After a successful rename the
    // candidate's name no longer exists and the removal finds nothing to do.
    struct CandidateRemoval {
        fs::path path;
        ~CandidateRemoval()
        {
            std::error_code ignored;
            fs::remove(path, ignored);
            removeDatabaseCompanions(path);
        }
    } removal{candidate};
    fs::copy_file(source, candidate);
    ::chmod(candidate.c_str(), 0600);
    // The copy is checked and flushed before the target is touched, so a bad copy leaves the
    // target in place.
    requireRenterdSQLiteIntegrity(candidate, "renterd metadata rollback candidate");
    syncRestoreFile(candidate);
    // Must come before the rename: if a reader still holds the log this throws, and the target
    // with its log stays as it was.
    foldWriteAheadLog(target);
    renameOver(candidate, target);
    // Only now: a log of the file that was replaced must not be replayed onto the new one.
    removeDatabaseCompanions(target);
    // The rename is a change to the folder, so the folder is synced as well to make it last
    // through a power loss.
    syncFolder(target.parent_path());
    requireRenterdSQLiteIntegrity(target, "restored renterd metadata");
}

// Returns the consensus cursor of a backup held in memory. The bytes go to a temporary file
// because SQLite opens the database by path, and that file is removed on success and failure
// alike. The contract list is optional: null skips it.
RenterdRecoveredConsensusCursor inspectRecoveredRenterdDatabaseBackup(const std::string& databaseBytes,
                                                                      const fs::path& dataDirectory,
                                                                      std::vector<std::string>* contractIDs)
{
    const fs::path folder = standardizedDataFolder(dataDirectory) / "RecoveryBootstrap";
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    reconcileRecoveryBootstrapTemporaryFiles(folder, ::geteuid());
    const fs::path copy = newRecoveryBootstrapSQLiteFile(folder);
    const auto removeCopy = [&] { removeRecoveryBootstrapSQLiteFile(copy, ::geteuid()); };
    RenterdRecoveredConsensusCursor cursor;
    try {
        writeFileAtomically(copy, databaseBytes, 0600);
        requireRenterdSQLiteIntegrity(copy, "Recovery renterd SQLite backup");
        std::vector<std::vector<RenterdSQLiteValue>> rows;
        {
            RenterdSQLiteConnection connection(copy);
            // The row with the highest id wins. hex turns a 32-byte block ID into 64 characters,
            // and lower matches the alphabet tested below.
            rows = connection.query(
                "SELECT height, lower(hex(block_id)) FROM consensus_infos ORDER BY id DESC LIMIT 1;");
            // Old entries are dropped first. The list is filled before the cursor is checked, so
            // it may hold IDs even when this function then throws.
            if (contractIDs) {
                contractIDs->clear();
                // A backup without a contracts table gives an empty list; querying the table
                // directly would fail the whole inspection.
                const bool hasContracts =
                    !connection
                         .query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'contracts';")
                         .empty();
                if (hasContracts)
                    for (const auto& row : connection.query("SELECT lower(hex(fcid)) FROM contracts;"))
                        if (const auto* id = std::get_if<std::string>(&row[0]); id && !id->empty())
                            contractIDs->push_back(normalizedContractID(*id));
            }
        }
        const auto* height = rows.empty() ? nullptr : std::get_if<std::int64_t>(&rows.front()[0]);
        // The positive check also protects the unsigned cast below, where -1 would become
        // 18446744073709551615.
        if (!height || *height <= 0)
            throw restoreFailure("Recovery renterd SQLite backup has no valid nonzero consensus cursor.");
        const auto* block = std::get_if<std::string>(&rows.front()[1]);
        // Needs exactly 64 lowercase hex digits, at least one of them not 0. A NULL block_id
        // arrives as empty text and fails on its length.
        if (!block || block->size() != 64 ||
            block->find_first_not_of("0123456789abcdef") != std::string::npos ||
            block->find_first_not_of('0') == std::string::npos)
            throw restoreFailure("Recovery renterd SQLite backup has an invalid consensus block ID.");
        cursor.height = static_cast<std::uint64_t>(*height);
        cursor.blockIDHex = *block;
    } catch (...) {
        // A failure to remove the copy is swallowed here so that the caller sees the first error.
        // On the success path below, the same failure is thrown and no cursor is returned.
        try {
            removeCopy();
        } catch (...) {
        }
        throw;
    }
    removeCopy();
    return cursor;
}

fs::path takenOverContractsFile(const fs::path& dataDirectory)
{
    return standardizedDataFolder(dataDirectory) / "TakenOverContracts.json";
}

// Gives one spelling for comparing and storing IDs. Lowercasing comes first, so the prefix is
// found in any case: "FCID:AB12" becomes "ab12", and "ab12" stays as it is.
std::string normalizedContractID(std::string_view id)
{
    std::string text = asciiLowercased(id);
    if (text.rfind("fcid:", 0) == 0)
        text.erase(0, 5);
    return text;
}

// Callers must keep two results apart: an empty record means that no file exists yet, while
// nullopt means that something is there but cannot be read or is malformed. Taking nullopt for
// empty would let the next save overwrite IDs already recorded.
std::optional<RenterdSharedContractsRecord> sharedContractsRecord(const fs::path& dataDirectory)
{
    const fs::path file = takenOverContractsFile(dataDirectory);
    std::error_code error;
    const auto status = fs::symlink_status(file, error);
    // A missing file can show up as an error code or as the not_found type, so both are accepted.
    // A symbolic link is not followed and falls to the regular-file test below.
    if (error == std::errc::no_such_file_or_directory ||
        (!error && status.type() == fs::file_type::not_found))
        return RenterdSharedContractsRecord{};
    if (error || status.type() != fs::file_type::regular)
        return std::nullopt;
    try {
        const auto json = nlohmann::json::parse(readWholeFile(file));
        // A version of the wrong JSON type makes value throw; the catch below turns that into
        // nullopt like the other malformed input.
        if (!json.is_object() || json.value("version", 0) != 1 || !json.contains("contractIDs") ||
            !json.at("contractIDs").is_array())
            return std::nullopt;
        RenterdSharedContractsRecord record;
        for (const auto& id : json.at("contractIDs")) {
            if (!id.is_string())
                return std::nullopt;
            record.contractIDs.insert(normalizedContractID(id.get<std::string>()));
        }
        // The field may be absent, which leaves the record's default. When present it must be a
        // positive integer, and one bad value rejects the whole record.
        if (const auto generation = json.find("otherComputersGeneration"); generation != json.end()) {
            if (!generation->is_number_integer() || generation->get<std::int64_t>() <= 0)
                return std::nullopt;
            record.otherComputersGeneration = generation->get<std::int64_t>();
        }
        return record;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Returns true only when the record read back from disk equals what was meant to be written. A
// failed write gives false, not an exception.
bool saveSharedContractsRecord(const fs::path& dataDirectory, const RenterdSharedContractsRecord& record)
{
    nlohmann::json json = {{"version", 1}, {"contractIDs", nlohmann::json::array()}};
    for (const auto& id : record.contractIDs)
        json["contractIDs"].push_back(normalizedContractID(id));
    // Zero is expressed by leaving the field out, since the reader refuses a stored value of 0.
    if (record.otherComputersGeneration > 0)
        json["otherComputersGeneration"] = record.otherComputersGeneration;
    try {
        fs::create_directories(standardizedDataFolder(dataDirectory));
        writeFileAtomically(takenOverContractsFile(dataDirectory), json.dump(), 0600);
    } catch (const std::exception&) {
        return false;
    }
    // Reading normalizes the IDs, so the expected record must be normalized too; otherwise a
    // caller's "fcid:AB" would never equal the stored "ab".
    auto expected = record;
    expected.contractIDs.clear();
    for (const auto& id : record.contractIDs)
        expected.contractIDs.insert(normalizedContractID(id));
    return sharedContractsRecord(dataDirectory) == expected;
}

// Merges the new IDs into the existing record and removes none. An unreadable record is an error,
// because starting from an empty one would lose the earlier IDs.
void recordTakenOverContracts(const fs::path& dataDirectory, const std::vector<std::string>& contractIDs)
{
    auto record = sharedContractsRecord(dataDirectory);
    if (!record)
        throw restoreFailure("The record of the storage contracts this computer took over is unreadable. "
                             "Fresh renterd state was left unchanged.");
    for (const auto& id : contractIDs)
        record->contractIDs.insert(normalizedContractID(id));
    if (!saveSharedContractsRecord(dataDirectory, *record))
        throw restoreFailure("The record of the storage contracts this computer took over could not be "
                             "verified. Fresh renterd state was left unchanged.");
}

fs::path recoveredMetadataRestoreJournalFile(const fs::path& dataDirectory)
{
    return standardizedDataFolder(dataDirectory) / "RecoveryBootstrap" /
           "RecoveredMetadataRestoreJournal.json";
}

// When the path cannot be examined for a reason other than absence, the answer is true, so callers
// do not take an uncertain state for "no journal". A symbolic link at the name counts as existing,
// even a dangling one.
bool recoveredMetadataRestoreJournalExists(const fs::path& dataDirectory)
{
    std::error_code error;
    const auto status = fs::symlink_status(recoveredMetadataRestoreJournalFile(dataDirectory), error);
    if (error)
        return error != std::errc::no_such_file_or_directory;
    return fs::exists(status);
}

// Installs the recovered database but neither commits nor rolls back. If it throws after the
// journal is written, the journal stays and rollBackRecoveredMetadata can undo the change. The
// parameters are taken by value because the coroutine suspends and must own what it uses
// afterwards.
QCoro::Task<void> installRecoveredRenterdMetadata(std::string databaseBytes,
                                                  RenterdRecoveredConsensusCursor cursor,
                                                  fs::path dataDirectory, std::stop_token token)
{
    const fs::path data = standardizedDataFolder(dataDirectory);
    const fs::path databaseFolder = data / "db";
    const fs::path database = databaseFolder / "db.sqlite";
    const fs::path bootstrapFolder = data / "RecoveryBootstrap";
    fs::create_directories(databaseFolder);
    fs::create_directories(bootstrapFolder);
    ::chmod(bootstrapFolder.c_str(), 0700);
    // Working copies an interrupted hand-over left behind go first; the folder must be this user's.
    reconcileRecoveryBootstrapTemporaryFiles(bootstrapFolder, ::geteuid());
    const fs::path candidate = newRecoveryBootstrapSQLiteFile(bootstrapFolder);
    writeFileAtomically(candidate, databaseBytes, 0600);
    databaseBytes.clear();
    noteRecoveredMetadataHandOverStep("candidate-staged");
    std::exception_ptr error;
    try {
        auto check = runDetached(
            [candidate] { requireRenterdSQLiteIntegrity(candidate, "Recovery renterd SQLite backup"); });
        co_await check;
        // The stop token is passed to this step alone. The hand-over below does not look at it, so
        // a stop request does not break the sequence between journal and rename.
        auto sanitize = sanitizeRecoveredRenterdCandidate(candidate, token);
        (void)co_await sanitize;
        auto handOver = runDetached([candidate, database, data, cursor] {
            // There must be a fresh database to back up; without one, no rollback point could be
            // made.
            if (!isPlainRestoreItem(database, false))
                throw restoreFailure(
                    "Fresh renterd metadata is missing; seed recovery refused to replace state without a "
                    "rollback point.");
            // A journal of an earlier hand-over that was never committed names the only copy of the
            // fresh database: it is played back first, never overwritten by a copy of what that
            // hand-over installed.
            if (recoveredMetadataRestoreJournalExists(data)) {
                rollBackRecoveredMetadata(data);
                noteRecoveredMetadataHandOverStep("earlier-rolled-back");
            }
            // The lambda's scope closes the connection once the backup is made. Left open, it
            // could get in the way of the log folding below, which does not wait for other
            // holders.
            const fs::path rollbackFolder = [&] {
                RenterdSQLiteConnection fresh(database);
                return makeRenterdDatabaseMaintenanceBackup(
                    data, [&](const fs::path& copy) { fresh.backupInto(copy); });
            }();
            noteRecoveredMetadataHandOverStep("rollback-copied");
            RenterdRecoveryMetadataRestoreJournal journal;
            journal.version = 1;
            journal.createdAt = std::chrono::time_point_cast<RenterdReferenceDate::duration>(tess::now());
            journal.freshDatabaseBackupDirectoryPath = rollbackFolder.string();
            journal.recoveredCursor = cursor;
            // Rollback runs this same validation when it reads the journal, so one it would refuse
            // is caught here, while the fresh database is still in place.
            RenterdRecoveryMetadataRestoreJournal::validate(journal, data);
            const std::string encoded = encodeRenterdJSON(journal);
            // Through the folder itself, never through a link planted at its name or the journal's.
            const fs::path journalFile = recoveredMetadataRestoreJournalFile(data);
            writeRecoveryBootstrapStateFile(journalFile.parent_path(), journalFile.filename().string(),
                                            encoded, ::geteuid());
            // Compares the stored bytes with those written. A read that returns nothing also
            // compares unequal and stops the hand-over before the database changes.
            if (readRecoveryBootstrapStateFile(journalFile.parent_path(), journalFile.filename().string(),
                                               ::geteuid()) != encoded)
                throw restoreFailure(
                    "The recovered-metadata rollback journal did not persist exactly. Fresh renterd state "
                    "was preserved.");
            noteRecoveredMetadataHandOverStep("journal-written");
            // The order matters from here on. The journal is already on disk, the candidate's data
            // is flushed before it takes the final name, and the fresh database's log is folded in
            // while that file is still in place.
            syncRestoreFile(candidate);
            foldWriteAheadLog(database);
            renameOver(candidate, database);
            noteRecoveredMetadataHandOverStep("renamed");
            // Follows the rename so that a failed rename leaves the fresh database its companions,
            // and precedes the check so that SQLite does not apply an old log to the new file.
            removeDatabaseCompanions(database);
            syncFolder(database.parent_path());
            requireRenterdSQLiteIntegrity(database, "installed recovered renterd metadata");
        });
        co_await handOver;
    } catch (...) {
        error = std::current_exception();
    }
    // Runs after success and failure alike. A cleanup error is thrown only when nothing failed
    // earlier, so it cannot hide the cause of a failed install.
    try {
        removeRecoveryBootstrapSQLiteFile(candidate, ::geteuid());
    } catch (...) {
        if (!error)
            throw;
    }
    if (error)
        std::rethrow_exception(error);
}

// Deleting the journal is the commit: afterwards rollBackRecoveredMetadata finds nothing to undo
// and returns false. With no journal the call does nothing, so it can be repeated.
void commitRecoveredMetadataRestoreJournal(const fs::path& dataDirectory)
{
    if (!recoveredMetadataRestoreJournalExists(dataDirectory))
        return;
    std::error_code error;
    fs::remove(recoveredMetadataRestoreJournalFile(dataDirectory), error);
    // The file's absence is checked as well as the error code, since a journal left behind would
    // make a later install roll this database back.
    if (error || recoveredMetadataRestoreJournalExists(dataDirectory))
        throw restoreFailure(
            "The recovered-metadata rollback journal remained on disk after removal. Recovered renterd "
            "state was not committed.");
    noteRecoveredMetadataHandOverStep("committed");
}

// Returns true once the fresh database is back in place and false when there is no journal to
// read. The journal is deleted last: an interruption before that leaves it and the backup on disk,
// and the next call starts again from the same copy.
bool rollBackRecoveredMetadata(const fs::path& dataDirectory)
{
    const fs::path data = standardizedDataFolder(dataDirectory);
    const fs::path journalFile = recoveredMetadataRestoreJournalFile(data);
    if (!recoveredMetadataRestoreJournalExists(data))
        return false;
    const auto stored = readRecoveryBootstrapStateFile(journalFile.parent_path(),
                                                       journalFile.filename().string(), ::geteuid());
    if (!stored)
        return false;
    const auto journal = decodeRenterdJSON<RenterdRecoveryMetadataRestoreJournal>(*stored);
    // The folder path comes from the journal's text, so it is validated against the data folder
    // before use. The checks after it refuse links and items of the wrong kind.
    const fs::path folder = RenterdRecoveryMetadataRestoreJournal::validate(journal, data);
    if (!isPlainRestoreItem(folder, true))
        throw restoreFailure(
            "The seed-recovery rollback directory is missing or is not an app-owned directory.");
    const fs::path copy = folder / "db.sqlite";
    if (!isPlainRestoreItem(copy, false))
        throw restoreFailure(
            "The seed-recovery rollback database is missing or is not a regular app-owned file.");
    requireRenterdSQLiteIntegrity(copy, "Fresh renterd rollback database");
    replaceDatabaseFileThroughRollbackCandidate(copy, data / "db" / "db.sqlite");
    noteRecoveredMetadataHandOverStep("rolled-back");
    // The removal error is not needed because the existence check that follows decides. A
    // remaining journal is reported although the database has already been restored.
    std::error_code ignored;
    fs::remove(journalFile, ignored);
    if (recoveredMetadataRestoreJournalExists(data))
        throw restoreFailure(
            "The recovered-metadata rollback journal remained on disk after the fresh renterd database was "
            "restored.");
    return true;
}

} // namespace tess
