/*
 * Reads a renterd SQLite database through throwaway copies, so queries and checkpoints never run
 * on the original file. The database and its companion files are copied into a new temporary
 * folder, statements run there through runRecoveryLabSQLite, and the folder goes when the
 * SnapshotCopy guard leaves scope. One path runs SELECT statements and parses their text output
 * into contract bounds and IDs. The other folds an archived database's WAL into the copy, verifies
 * it and returns the bytes of that single file.
 */
#include "recovery-lab/TessellariumRecoveryLabDatabaseSnapshot.h"

#include "core/BackupEngineError.h"
#include "core/UUID.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "engine/startup/BackupEngineMessageClassification.h"
#include "engine/startup/RecoveryLabSQLiteReader.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/DescriptorTransfer.h"
#include "platform/base/OwnedDescriptor.h"

#include <charconv>
#include <chrono>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tess {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSQLiteStage = "Recovery Lab SQLite";

std::vector<std::string> piecesAtBars(const std::string& text)
{
    // Starting with one empty piece keeps empty fields: "0|0|" gives "0", "0" and "", and an empty
    // text gives one empty piece.
    std::vector<std::string> pieces(1);
    for (const char c : text) {
        if (c == '|')
            pieces.emplace_back();
        else
            pieces.back() += c;
    }
    return pieces;
}

bool existsUnfollowed(const fs::path& path)
{
    std::error_code ignored;
    // Looks at the link itself, so a dangling link counts as present and reaches the copy, which
    // refuses it, instead of passing for a missing file.
    return fs::exists(fs::symlink_status(path, ignored));
}

// A decimal integer within 64 bits: an optional sign, then digits only.
std::optional<std::int64_t> decimalInteger(const std::string& text)
{
    std::string_view digits(text);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    // from_chars accepts a minus but no plus, so "+42" is parsed as "42" while "-7" keeps its
    // sign.
    const std::string signedDigits = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    const auto* end = signedDigits.data() + signedDigits.size();
    const auto [stop, error] = std::from_chars(signedDigits.data(), end, value);
    // Digits alone do not ensure a fit: 9223372036854775808 is one past the maximum and gives
    // nullopt.
    if (error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

// Copies the regular file at `source`, not following a link there, into a new file at `target` that
// only the user may read.
void copyRegularFileUnfollowed(const fs::path& source, const fs::path& target)
{
    // Takes errno at the moment it is called, so it must directly follow the failed system call.
    const auto failed = [](const fs::path& path, const char* what) {
        return std::system_error(errno, std::generic_category(), std::string(what) + " " + path.string());
    };
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the type check below
    // then rejects it. O_NOFOLLOW covers only the last path component.
    const OwnedDescriptor from(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!from.valid())
        throw failed(source, "Could not open");
    struct stat status {};
    // Asking the descriptor, not the path, ties the check to the very file that will be read, even
    // if the path is replaced meanwhile.
    if (::fstat(from.get(), &status) != 0)
        throw failed(source, "Could not read the status of");
    if (!S_ISREG(status.st_mode))
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                source.string() + " is not a regular file");
    // O_EXCL makes an existing target an error, so nothing is overwritten.
    const OwnedDescriptor to(
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (!to.valid())
        throw failed(target, "Could not create");
    std::vector<std::uint8_t> buffer(1 << 20);
    // The offset serves both files and moves only by the bytes actually read, so short reads leave
    // no gap. Only a read of zero bytes, the end of the file, finishes the copy.
    for (off_t offset = 0;;) {
        const ssize_t read = ::pread(from.get(), buffer.data(), buffer.size(), offset);
        if (read < 0 && errno == EINTR)
            continue;
        if (read < 0)
            throw failed(source, "Could not read");
        if (read == 0)
            return;
        if (!transferWholeAt(to.get(), buffer.data(), static_cast<std::size_t>(read), offset, true))
            throw failed(target, "Could not write");
        offset += read;
    }
}

// The snapshot folder goes whichever way the reads end.
struct SnapshotCopy {
    fs::path path;
    // If the copying throws, the destructor does not run; makeSQLiteSnapshotCopy has by then
    // removed its own folder.
    explicit SnapshotCopy(const fs::path& database) : path(makeSQLiteSnapshotCopy(database)) {}
    ~SnapshotCopy() { removeSQLiteSnapshotCopy(path); }
    // A second owner would delete the folder while the first still reads from it.
    SnapshotCopy(const SnapshotCopy&) = delete;
    SnapshotCopy& operator=(const SnapshotCopy&) = delete;
};

} // namespace

fs::path makeSQLiteSnapshotCopy(const fs::path& database)
{
    // The daemon's database holds its wallet and contract records: the copy is the user's alone while
    // it is read, and a link planted at an archive's database is not followed into another file.
    const auto folder =
        fs::temp_directory_path() / ("TessellariumRecoveryLabSQLite-" + UUID::random().uuidString());
    // Fails if the folder already exists, and stands before the try block so that the cleanup
    // there only removes a folder this call created.
    if (::mkdir(folder.c_str(), S_IRWXU) != 0)
        throw std::system_error(errno, std::generic_category(), "Could not create " + folder.string());
    // The file name is kept because SQLite finds the companions by it: db.sqlite goes with
    // db.sqlite-wal.
    const auto copy = folder / database.filename();
    try {
        copyRegularFileUnfollowed(database, copy);
        // Committed changes may still be only in the WAL, so the main file alone could be out of
        // date. A missing companion is normal; one that exists but cannot be copied fails the
        // whole snapshot.
        for (const char* suffix : {"-wal", "-shm"}) {
            const fs::path companion = database.string() + suffix;
            if (existsUnfollowed(companion))
                copyRegularFileUnfollowed(companion, copy.string() + suffix);
        }
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        throw;
    }
    return copy;
}

// Deletes the folder around the given path, so pass only a path from makeSQLiteSnapshotCopy: a
// live database's path would take its whole directory along. Errors are dropped because this runs
// in a destructor.
void removeSQLiteSnapshotCopy(const fs::path& copy)
{
    std::error_code ignored;
    fs::remove_all(copy.parent_path(), ignored);
}

// Both attempts use the same copy, and a failure to make that copy is not retried. The parameters
// are taken by value because the coroutine can outlive the caller's arguments while suspended.
QCoro::Task<std::string> runSQLiteQueryOnSnapshot(std::string statement, fs::path database,
                                                  std::stop_token token)
{
    const SnapshotCopy snapshot(database);
    try {
        // Awaiting inside the try block is what lets a failed query reach the handlers below. The
        // statement is not moved here, as the second attempt needs it.
        co_return co_await runRecoveryLabSQLite(statement, snapshot.path, token);
    } catch (const CancellationError&) {
        // Cancellation ends the call at once, without the wait and the second attempt.
        throw;
    } catch (...) {
        // The first failure is superseded by the second answer below.
    }
    // A busy or briefly unreadable copy is asked once more; the second answer stands.
    co_await sleepFor(std::chrono::seconds(3), token);
    co_return co_await runRecoveryLabSQLite(std::move(statement), snapshot.path, token);
}

QCoro::Task<std::string> checkpointedArchivedDatabaseBytes(fs::path database, std::stop_token token)
{
    // Must live until the bytes are read at the end.
    const SnapshotCopy snapshot(database);
    const auto checkpoint =
        co_await runRecoveryLabSQLite("PRAGMA wal_checkpoint(TRUNCATE);", snapshot.path, token);
    const auto pieces = piecesAtBars(checkpoint);
    if (pieces.size() < 3 || trimmedWhitespaceAndNewlines(pieces[0]) != "0")
        throw BackupEngineError::stageFailed(kSQLiteStage,
                                             "The archived renterd WAL could not be checkpointed into a "
                                             "consistent database snapshot (" +
                                                 checkpoint + "). The saved setup was left untouched.");
    // Runs after the checkpoint so that it examines the merged file whose bytes are returned.
    const auto check = co_await runRecoveryLabSQLite("PRAGMA quick_check;", snapshot.path, token);
    if (trimmedWhitespaceAndNewlines(check) != "ok")
        throw BackupEngineError::stageFailed(
            kSQLiteStage, "The checkpointed renterd database snapshot failed SQLite integrity "
                          "verification (" +
                              check + "). The saved setup was left untouched.");
    co_return readWholeFile(snapshot.path);
}

// Tries the nested layout first. The first database present decides: if its checkpoint fails, the
// error propagates and the other place is not tried. An empty result means neither exists.
QCoro::Task<std::optional<std::string>> archivedRenterdDatabaseSnapshot(fs::path root, std::stop_token token)
{
    const auto standardized = root.lexically_normal();
    // The trailing separator stops a sibling from matching: "/a/b/" is no prefix of
    // "/a/bc/db.sqlite".
    const auto prefix = (standardized / "").string();
    for (const auto& candidate :
         {standardized / "Renterd" / "db" / "db.sqlite", standardized / "Renterd" / "db.sqlite"}) {
        const auto path = candidate.lexically_normal();
        if (!path.string().starts_with(prefix) || !existsUnfollowed(path))
            continue;
        co_return co_await checkpointedArchivedDatabaseBytes(path, token);
    }
    co_return std::nullopt;
}

QCoro::Task<std::set<std::string>> readContractIDs(fs::path database, std::stop_token token)
{
    // HEX turns each ID into plain text, one per line.
    const auto listed =
        co_await runSQLiteQueryOnSnapshot("SELECT HEX(fcid) FROM contracts ORDER BY fcid;", database, token);
    std::set<std::string> ids;
    std::size_t begin = 0;
    while (begin <= listed.size()) {
        // Without a further line break the line runs to the end of the text. "0A\r\n0B" yields
        // "0A", an empty line that is skipped, and "0B".
        const auto end = std::min(listed.find_first_of("\r\n", begin), listed.size());
        const auto line = trimmedWhitespaceAndNewlines(std::string_view(listed).substr(begin, end - begin));
        if (!line.empty())
            ids.emplace(line);
        begin = end + 1;
    }
    co_return ids;
}

QCoro::Task<RenterdContractSafetyBounds> readContractSafetyBounds(fs::path dataFolder, std::stop_token token)
{
    const auto database = dataFolder / "db" / "db.sqlite";
    if (!existsUnfollowed(database))
        co_return RenterdContractSafetyBounds{};
    // A database the daemon has not migrated yet keeps no contract, as one that does not exist.
    if (co_await runSQLiteQueryOnSnapshot(
            "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'contracts';", database,
            token) == "0")
        co_return RenterdContractSafetyBounds{};
    // MAX over an empty table is NULL; COALESCE turns that into 0 and '', so the answer still has
    // three fields, "0|0|".
    const auto output = co_await runSQLiteQueryOnSnapshot(
        "SELECT COUNT(*), COALESCE(MAX(start_height), 0), COALESCE(MAX(created_at), '') FROM contracts;",
        database, token);
    const auto pieces = piecesAtBars(output);
    const auto count = pieces.size() >= 3 ? decimalInteger(pieces[0]) : std::nullopt;
    const auto height = pieces.size() >= 3 ? decimalInteger(pieces[1]) : std::nullopt;
    // Both values exist only if there were at least three pieces, which makes reading pieces[2]
    // below valid.
    if (!count || !height)
        throw BackupEngineError::stageFailed("Recovery Lab archive restore",
                                             "Could not parse renterd contract safety bounds from " +
                                                 database.string() + ": " + output);
    RenterdContractSafetyBounds bounds;
    bounds.contractCount = *count;
    bounds.maxStartHeight = *height;
    bounds.latestCreatedAt = pieces[2];
    bounds.contractIDs = co_await readContractIDs(database, token);
    co_return bounds;
}

// One marker is enough, and only its presence counts; the contents are not read.
bool hasProtectedSeedRecoveryStateMarker(const fs::path& dataFolder)
{
    std::error_code ignored;
    for (const char* marker :
         {"recovery-lab-contract-formation-disabled.txt", "recovery-lab-fresh-seed-recovery.txt"})
        if (fs::exists(dataFolder / "Private" / marker, ignored))
            return true;
    return false;
}

} // namespace tess
