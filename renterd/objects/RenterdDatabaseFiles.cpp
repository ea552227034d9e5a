/*
 * Runs the sqlite3 tool on renterd databases and manages the files of the RecoveryBootstrap
 * folder. Queries go in as an argument and transactions as a script on standard input; both
 * runners turn a failed run into a database maintenance failure and hand back plain text, which
 * the callers parse strictly. Removing, reading and writing files starts by opening and checking
 * the folder, then names members relative to that descriptor, so a folder swapped in at the same
 * path later does not redirect the work.
 */
#include "renterd/objects/RenterdDatabaseFiles.h"

#include "core/UUID.h"
#include "core/runtime/RunDetached.h"
#include "platform/base/AsciiText.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/TextPattern.h"
#include "platform/base/Utf8.h"
#include "platform/process/ChildProcess.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/objects/RenterdSQLiteTool.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>
#include <vector>

namespace tess {

namespace {

using namespace std::chrono_literals;

const std::filesystem::path kSQLite3Tool = "/usr/bin/sqlite3";
// A query that has not answered by then is stopped; a script runs to its end.
constexpr auto kSQLite3QueryTimeLimit = 120s;
// SQLite appends these to the whole database name, so "x.sqlite" has "x.sqlite-wal" beside it.
constexpr const char* kJournalCompanions[] = {"-wal", "-shm", "-journal"};

// The form that newRecoveryBootstrapSQLiteFile gives its names. Both cleanup calls select by it,
// so changing the pattern or the naming alone would leave copies that they no longer recognize.
bool isTemporaryCopyName(const std::string& name)
{
    static const TextPattern form(
        "renterd-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\.sqlite");
    return form.matches(name);
}

// The folder's own status, never a link's target; it must be a folder of the user that nobody else may
// write into. Opened without following links and checked to be the same folder; the descriptor is the
// caller's to close.
int openSafeRecoveryBootstrapFolder(const std::filesystem::path& directory, std::uint32_t ownerUserID)
{
    struct stat path {};
    if (::lstat(directory.c_str(), &path) != 0 || !S_ISDIR(path.st_mode) || path.st_uid != ownerUserID ||
        (path.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw RenterdServiceError::databaseMaintenanceFailure(
            "RecoveryBootstrap is missing, linked, not owner-controlled, or writable by another user.");
    // O_NOFOLLOW refuses a link put in the folder's place after the lstat above.
    const int folder = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        throw RenterdServiceError::databaseMaintenanceFailure(
            "RecoveryBootstrap could not be opened without following links.");
    struct stat opened {};
    // Device and inode together identify the folder, so a different folder moved in between lstat
    // and open is noticed here. The descriptor is closed before the throw because the caller never
    // receives it.
    if (::fstat(folder, &opened) != 0 || opened.st_dev != path.st_dev || opened.st_ino != path.st_ino) {
        ::close(folder);
        throw RenterdServiceError::databaseMaintenanceFailure(
            "RecoveryBootstrap changed before SQLite cleanup.");
    }
    return folder;
}

// Removes the named member of the open folder when it exists; whether it was removed. Only a regular
// file of the user with one link that nobody else may write is removed, and only while it is still the
// file that was checked: anything else is left in place and refused.
bool removeSafeRecoveryBootstrapMember(int folder, const std::string& name, std::uint32_t ownerUserID)
{
    struct stat checked {};
    if (::fstatat(folder, name.c_str(), &checked, AT_SYMLINK_NOFOLLOW) != 0) {
        // A missing member is normal: a copy need not have any journal companion.
        if (errno == ENOENT)
            return false;
        throw std::system_error(errno, std::generic_category(), "Recovery-bootstrap SQLite item " + name);
    }
    // A link count above one means that the same file is also reachable under another name, so it
    // is not treated as a temporary copy.
    if (!S_ISREG(checked.st_mode) || checked.st_uid != ownerUserID || checked.st_nlink != 1 ||
        (checked.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw RenterdServiceError::databaseMaintenanceFailure(
            "Recovery-bootstrap SQLite cleanup preserved unsafe or linked item " + name + ".");
    struct stat again {};
    // Device and inode reveal a replaced file; size and modification time can also reveal one that
    // was written to in place.
    if (::fstatat(folder, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 || again.st_dev != checked.st_dev ||
        again.st_ino != checked.st_ino || again.st_size != checked.st_size ||
        again.st_mtim.tv_sec != checked.st_mtim.tv_sec || again.st_mtim.tv_nsec != checked.st_mtim.tv_nsec)
        throw RenterdServiceError::databaseMaintenanceFailure("Recovery-bootstrap SQLite item " + name +
                                                              " changed before cleanup.");
    if (::unlinkat(folder, name.c_str(), 0) != 0)
        throw std::system_error(errno, std::generic_category(), "Recovery-bootstrap SQLite item " + name);
    return true;
}

// Removes each copy's family (the copy and its journal companions) from the folder, then flushes it.
int removeRecoveryBootstrapFamilies(const std::filesystem::path& directory,
                                    const std::vector<std::string>& copies, std::uint32_t ownerUserID)
{
    const int folder = openSafeRecoveryBootstrapFolder(directory, ownerUserID);
    int removed = 0;
    // Held back so that the descriptor is closed on success and failure alike. The first refused
    // member ends the loop, so later copies stay in place and the flush is skipped, while files
    // already removed stay removed.
    std::exception_ptr failure;
    try {
        for (const auto& copy : copies) {
            // Companions are not counted: a copy with "-wal" and "-shm" adds 1, and companions
            // whose copy is already gone are removed but add 0.
            if (removeSafeRecoveryBootstrapMember(folder, copy, ownerUserID))
                ++removed;
            for (const char* companion : kJournalCompanions)
                removeSafeRecoveryBootstrapMember(folder, copy + companion, ownerUserID);
        }
        // The removals are changes to the folder itself, so it is the folder that must be flushed
        // for them to survive a power loss.
        if (::fsync(folder) != 0)
            throw std::system_error(errno, std::generic_category(), "RecoveryBootstrap");
    } catch (...) {
        failure = std::current_exception();
    }
    ::close(folder);
    if (failure)
        std::rethrow_exception(failure);
    return removed;
}

} // namespace

// Doubles each single quote, the one character that could end the literal early: it's becomes
// 'it''s'. Backslashes pass unchanged because SQLite gives them no meaning inside a literal.
std::string renterdSQLStringLiteral(std::string_view text)
{
    // SQL text is read as a C string, so a NUL would cut the statement off in the middle of the
    // literal.
    if (text.find('\0') != std::string_view::npos)
        throw RenterdServiceError::databaseMaintenanceFailure("Tessellarium refused an object name holding a NUL byte for database maintenance.");
    std::string literal = "'";
    for (const char c : text) {
        literal += c;
        if (c == '\'')
            literal += '\'';
    }
    literal += "'";
    return literal;
}

namespace {

// Handed out by reference so that the test hook can replace the path for later runs. The static is
// set on first use, from kSQLite3Tool.
std::filesystem::path& sqlite3Executable()
{
    static std::filesystem::path executable = kSQLite3Tool;
    return executable;
}

// The tool's own words for a failed run, trimmed; its exit status when it said nothing readable.
[[noreturn]] void throwToolFailure(const SQLiteToolOutcome& outcome)
{
    const auto text = asciiTrimmed(outcome.errorOutput);
    if (!text.empty() && isWellFormedUtf8(outcome.errorOutput))
        throw RenterdServiceError::databaseMaintenanceFailure(text);
    throw RenterdServiceError::databaseMaintenanceFailure(
        outcome.terminationReason == ChildProcessTerminationReason::exit
            ? "sqlite3 exited with status " + std::to_string(outcome.terminationStatus) + "."
            : "sqlite3 ended with signal " + std::to_string(outcome.terminationStatus) + ".");
}

bool succeeded(const SQLiteToolOutcome& outcome)
{
    // terminationStatus is an exit status or a signal number depending on the reason, so both
    // fields have to be tested.
    return outcome.terminationReason == ChildProcessTerminationReason::exit && outcome.terminationStatus == 0;
}

} // namespace

#ifdef TESS_RENTERD_TEST_HOOKS
void setSQLite3ExecutableForTesting(std::optional<std::filesystem::path> executable)
{
    sqlite3Executable() = executable.value_or(kSQLite3Tool);
}
#endif

// The parameters are taken by value because a coroutine keeps its own copies of them; references
// could outlive the caller's temporaries while the tool runs.
QCoro::Task<std::string> runSQLite3(std::filesystem::path database, std::string sql, std::stop_token token)
{
    SQLiteToolRequest request;
    request.executable = sqlite3Executable();
    // Rows come back with "|" between their columns, and a locked database is waited for up to 25 s
    // (the daemon may be writing beside a read).
    request.arguments = {"-batch", "-cmd", ".timeout 25000", "-separator", "|", database.string(), std::move(sql)};
    // Longer than the 25 s wait for a lock, so a locked database is normally reported by the tool
    // itself and not as a timeout.
    request.timeLimit = kSQLite3QueryTimeLimit;
    SQLiteToolOutcome outcome;
    try {
        auto run = runSQLiteTool(std::move(request), token);
        outcome = co_await run;
    } catch (const SQLiteToolTimedOut&) {
        throw RenterdServiceError::databaseMaintenanceFailure(
            "sqlite3 did not finish within " + std::to_string(kSQLite3QueryTimeLimit.count()) +
            " seconds while validating a renterd recovery copy.");
    }
    if (!succeeded(outcome))
        throwToolFailure(outcome);
    // Output that is not valid UTF-8 becomes an empty string, not an error. Callers must therefore
    // decide what empty means: the height parser and the integrity check refuse it, while the
    // account count takes it as nothing to do.
    co_return isWellFormedUtf8(outcome.output) ? outcome.output : std::string();
}

// Meant for scripts that change data. When a statement fails inside a transaction, the tool exits
// before COMMIT and SQLite rolls the transaction back, so the failure thrown here leaves none of
// that transaction's changes behind.
QCoro::Task<std::string> runSQLite3Script(std::filesystem::path database, std::string script, std::stop_token token)
{
    SQLiteToolRequest request;
    request.executable = sqlite3Executable();
    // "-bail": a failing statement ends the script there, so that no later statement (a COMMIT) runs
    // after it.
    request.arguments = {"-batch", "-bail", database.string()};
    // Standard input keeps a long script clear of the system's limit on argument length.
    request.standardInput = std::move(script);
    auto run = runSQLiteTool(std::move(request), token);
    const auto outcome = co_await run;
    if (!succeeded(outcome))
        throwToolFailure(outcome);
    co_return isWellFormedUtf8(outcome.output) ? outcome.output : std::string();
}

// Accepts surrounding blanks and one leading plus, so "+123" gives 123. Empty output, a sign after
// the plus, or two rows are refused, since a wrong height is worse than a failure.
std::uint64_t parsedSQLiteConsensusHeight(const std::string& output)
{
    std::string text = asciiTrimmed(output);
    const std::string shown = text;
    if (!text.empty() && text.front() == '+')
        text.erase(0, 1);
    // The digit test has to come before stoull, which would accept "-1" and wrap it to a huge
    // number, and would ignore text after the digits. The largest 64-bit value has 20 digits; a
    // 20-digit number above it passes this test and is caught as out of range below.
    if (text.empty() || text.size() > 20 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw RenterdServiceError::databaseMaintenanceFailure("Tessellarium could not parse renterd's SQLite consensus height: " + shown + ".");
    try {
        return std::stoull(text);
    } catch (const std::exception&) {
        throw RenterdServiceError::databaseMaintenanceFailure("Tessellarium could not parse renterd's SQLite consensus height: " + shown + ".");
    }
}

// When the table has no row with id 1 the output is empty, so this throws and does not report a
// height of 0.
QCoro::Task<std::uint64_t> sqliteConsensusHeight(std::filesystem::path database, std::stop_token token)
{
    auto run = runSQLite3(std::move(database), "SELECT height FROM consensus_infos WHERE id = 1 LIMIT 1;", token);
    co_return parsedSQLiteConsensusHeight(co_await run);
}

std::uint64_t consensusDatabaseFileSize(const std::filesystem::path& file)
{
    return std::filesystem::file_size(file);
}

// Measures the file system of the parent folder, so the file itself need not exist yet, but its
// path must name a folder. The result is the space open to ordinary users, without the blocks
// reserved for root.
std::uint64_t temporaryDiskCapacity(const std::filesystem::path& file)
{
    struct statvfs info {};
    if (::statvfs(file.parent_path().c_str(), &info) != 0)
        throw RenterdServiceError::databaseMaintenanceFailure(std::string("Tessellarium could not inspect temporary disk capacity: ") +
                                 std::strerror(errno) + ".");
    // f_bavail counts in units of f_frsize: 1000 blocks of 4096 bytes give 4,096,000 bytes.
    const std::uint64_t blocks = info.f_bavail;
    const std::uint64_t size = info.f_frsize;
    // Saturates where the product would overflow; a wrapped product could make a huge disk look
    // almost full.
    if (size != 0 && blocks > UINT64_MAX / size)
        return UINT64_MAX;
    return blocks * size;
}

std::filesystem::path renterdMetadataDatabaseFile(const RenterdLaunchConfiguration& configuration)
{
    return std::filesystem::path(configuration.dataDirectoryPath) / "db" / "db.sqlite";
}

// Counts the accounts first and starts the write transaction when there are some. The returned
// number comes from that count, which is a separate tool run from the update, so the two agree as
// long as nothing else writes to the database in between. A repeated call finds the marked
// accounts excluded and returns 0.
QCoro::Task<std::int64_t> markEphemeralAccountsForResync(RenterdLaunchConfiguration configuration,
                                                               std::stop_token token)
{
    const auto database = renterdMetadataDatabaseFile(configuration);
    std::error_code error;
    // Checked first because sqlite3 creates an empty database when the file is missing.
    if (!std::filesystem::is_regular_file(database, error))
        throw RenterdServiceError::databaseMaintenanceFailure(
            "Tessellarium could not find renterd's db.sqlite file while preparing account resync recovery.");
    // Shared by the count and the update so that both mean the same rows. The NULL test is needed
    // because in SQL a comparison of NULL with 0 is not true.
    const std::string selection = "owner IN ('worker', 'migrator') AND (requires_sync = 0 OR requires_sync IS NULL)";
    auto count = runSQLite3(database, "SELECT COUNT(*) FROM ephemeral_accounts WHERE " + selection + ";", token);
    const auto counted = asciiTrimmed(co_await count);
    std::int64_t accounts = 0;
    // Eighteen digits always fit a signed 64-bit integer, so stoll cannot overflow. Output that is
    // not a plain count returns 0 and nothing is marked.
    if (counted.empty() || counted.size() > 18 ||
        !std::all_of(counted.begin(), counted.end(), [](char c) { return c >= '0' && c <= '9'; }))
        co_return 0;
    accounts = std::stoll(counted);
    if (accounts <= 0)
        co_return 0;
    // BEGIN IMMEDIATE takes the write lock at once, so a busy database fails the script before a
    // row is changed.
    auto mark = runSQLite3Script(database,
                                 "BEGIN IMMEDIATE;\nUPDATE ephemeral_accounts SET requires_sync = 1 WHERE " +
                                     selection + ";\nCOMMIT;\n",
                                 token);
    co_await mark;
    co_return accounts;
}

// Removes one object's rows and then sweeps the whole database for slabs and buffered slabs that
// nothing refers to, not merely those of this object. An object that does not exist is no error;
// the sweep still runs.
QCoro::Task<void> deleteObjectRowsInDatabase(std::string key, std::string bucket,
                                             RenterdLaunchConfiguration configuration, std::stop_token token)
{
    const auto database = renterdMetadataDatabaseFile(configuration);
    std::error_code error;
    if (!std::filesystem::is_regular_file(database, error))
        throw RenterdServiceError::databaseMaintenanceFailure(
            "Tessellarium could not find renterd's db.sqlite file before recovery metadata import.");
    // The order matters. foreign_keys has no effect inside a transaction, so it precedes BEGIN.
    // Slabs go before buffered slabs, because removing a slab is what frees its buffer. The IS NOT
    // NULL filters are essential: one NULL in the inner list would keep NOT IN from ever being
    // true, and nothing would be deleted. The key is given without its leading slash: "a/b"
    // matches the stored "/a/b". The checkpoint follows COMMIT and moves the log's content into
    // the database file.
    const std::string script =
        "PRAGMA foreign_keys = ON;\n"
        "BEGIN IMMEDIATE;\n"
        "DELETE FROM objects WHERE db_bucket_id IN (SELECT id FROM buckets WHERE name = " +
        renterdSQLStringLiteral(bucket) + ") AND object_id = '/' || " + renterdSQLStringLiteral(key) +
        ";\n"
        "DELETE FROM slabs WHERE id NOT IN (SELECT db_slab_id FROM slices WHERE db_slab_id IS NOT NULL);\n"
        "DELETE FROM buffered_slabs WHERE id NOT IN "
        "(SELECT db_buffered_slab_id FROM slabs WHERE db_buffered_slab_id IS NOT NULL);\n"
        "COMMIT;\n"
        "PRAGMA wal_checkpoint(TRUNCATE);\n";
    auto run = runSQLite3Script(database, script, token);
    co_await run;
}

// removeRecoveryBootstrapSQLiteFile compares the folder name with this one, so the two must change
// together.
std::filesystem::path recoveryBootstrapDirectory(const RenterdLaunchConfiguration& configuration)
{
    return (std::filesystem::path(configuration.dataDirectoryPath) / "RecoveryBootstrap").lexically_normal();
}

// Makes up a name and creates nothing. The UUID is lowercased to fit isTemporaryCopyName.
std::filesystem::path newRecoveryBootstrapSQLiteFile(const std::filesystem::path& directory)
{
    return (directory / ("renterd-" + asciiLowercased(UUID::random().uuidString()) + ".sqlite")).lexically_normal();
}

// Returns how many copies were removed. The removal opens and checks the folder again, so a swap
// after the listing is judged anew.
int reconcileRecoveryBootstrapTemporaryFiles(const std::filesystem::path& directory, std::uint32_t ownerUserID)
{
    // Checked before it is listed, so that nothing is read through a linked or foreign folder.
    ::close(openSafeRecoveryBootstrapFolder(directory, ownerUserID));
    std::vector<std::string> copies;
    std::error_code error;
    // Names are collected before anything is deleted, since deleting during a listing leaves it
    // open which entries still appear. A failed step turns the iterator into the end, so the error
    // has to be looked at after the loop.
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error))
        if (isTemporaryCopyName(it->path().filename().string()))
            copies.push_back(it->path().filename().string());
    if (error)
        throw RenterdServiceError::databaseMaintenanceFailure(
            "RecoveryBootstrap changed during enumeration.");
    // Listing order is not defined; once sorted, an item that is refused stops the cleanup at the
    // same place on each run.
    std::sort(copies.begin(), copies.end());
    return removeRecoveryBootstrapFamilies(directory, copies, ownerUserID);
}

void removeRecoveryBootstrapSQLiteFile(const std::filesystem::path& file, std::uint32_t ownerUserID)
{
    // Both parts are checked before the disk is touched, so "RecoveryBootstrap/db.sqlite" is
    // refused for its name and a well-named copy in another folder for its place. A copy that is
    // already gone passes without error.
    if (!isTemporaryCopyName(file.filename().string()) || file.parent_path().filename() != "RecoveryBootstrap")
        throw RenterdServiceError::databaseMaintenanceFailure("Recovery-bootstrap SQLite cleanup rejected a noncanonical temporary path.");
    removeRecoveryBootstrapFamilies(file.parent_path(), {file.filename().string()}, ownerUserID);
}

namespace {

// The open folder of the state files, closed when the call ends.
struct RecoveryBootstrapFolder {
    int fd;
    RecoveryBootstrapFolder(const std::filesystem::path& directory, std::uint32_t ownerUserID)
        : fd(openSafeRecoveryBootstrapFolder(directory, ownerUserID))
    {
    }
    ~RecoveryBootstrapFolder() { ::close(fd); }
    // A copy would close the same descriptor twice, and by then the number might belong to another
    // open file.
    RecoveryBootstrapFolder(const RecoveryBootstrapFolder&) = delete;
    RecoveryBootstrapFolder& operator=(const RecoveryBootstrapFolder&) = delete;
};

void requirePlainStateFileName(const std::string& name)
{
    // Members are opened relative to the folder, and a name such as "../x" would lead out of it.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        throw RenterdServiceError::databaseMaintenanceFailure(
            "Recovery-bootstrap state files are named without a folder.");
}

} // namespace

// Builds the content under a temporary name and publishes it under the final one after the bytes
// are synced, so the final name is not given to half-written content. The folder is flushed last
// to make the new name itself durable.
void writeRecoveryBootstrapStateFile(const std::filesystem::path& directory, const std::string& name,
                                     std::string_view bytes, std::uint32_t ownerUserID)
{
    requirePlainStateFileName(name);
    const RecoveryBootstrapFolder folder(directory, ownerUserID);
    // The random part keeps two writers of the same state file from sharing a staged file. Mode
    // 0600 leaves it readable and writable by its owner alone.
    StagedFile staged("." + name + ".tmp-" + UUID::random().lowercaseUUIDString(), 0600, folder.fd);
    std::error_code error = staged.creationError();
    // Each step runs only while no error is set, so the first failure skips the rest and is the
    // one thrown below.
    if (!error)
        error = staged.write(bytes);
    if (!error)
        error = staged.sync();
    if (!error)
        error = staged.publish(name);
    if (!error && ::fsync(folder.fd) != 0)
        error = std::error_code(errno, std::generic_category());
    if (error)
        throw std::system_error(error, "Recovery-bootstrap state file " + name);
}

// None means that the folder or the file does not exist. An empty file gives an empty string, and
// other failures throw.
std::optional<std::string> readRecoveryBootstrapStateFile(const std::filesystem::path& directory,
                                                          const std::string& name, std::uint32_t ownerUserID)
{
    requirePlainStateFileName(name);
    struct stat status {};
    // Just a missing folder counts as "no state yet"; other lstat failures go on to the folder
    // check, which throws. errno is read only after lstat failed, when it is meaningful.
    if (::lstat(directory.c_str(), &status) != 0 && errno == ENOENT)
        return std::nullopt;
    const RecoveryBootstrapFolder folder(directory, ownerUserID);
    // O_NONBLOCK matters when the name belongs to a FIFO: a plain open would wait for a writer,
    // whereas this returns and the regular-file test below refuses it. O_NOFOLLOW makes a link
    // fail with ELOOP.
    const int fd = ::openat(folder.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        if (errno == ELOOP)
            throw RenterdServiceError::databaseMaintenanceFailure("Recovery-bootstrap state file " + name +
                                                                  " is a link; it was not followed.");
        throw std::system_error(errno, std::generic_category(), "Recovery-bootstrap state file " + name);
    }
    // Set up right after the open so that each later throw or return closes the descriptor.
    struct Closing {
        int fd;
        ~Closing() { ::close(fd); }
    } closing{fd};
    // Asks the open descriptor, not the name, so the file that is checked is the file that is
    // read.
    if (::fstat(fd, &status) != 0)
        throw std::system_error(errno, std::generic_category(), "Recovery-bootstrap state file " + name);
    if (!S_ISREG(status.st_mode))
        throw RenterdServiceError::databaseMaintenanceFailure("Recovery-bootstrap state file " + name +
                                                              " is not a regular file.");
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const auto n = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before any byte arrived; nothing is lost by trying again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::system_error(errno, std::generic_category(), "Recovery-bootstrap state file " + name);
        if (n == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

// "+5" gives 5 and "-5" gives -5, while "+-5", an empty text and 9223372036854775808 give none.
std::optional<std::int64_t> sqliteSignedInteger(std::string_view text)
{
    // One optional sign, then digits only: from_chars takes a minus itself but never a plus.
    const bool plus = !text.empty() && text.front() == '+';
    if (plus)
        text.remove_prefix(1);
    if (text.empty() || (plus && text.front() == '-'))
        return std::nullopt;
    std::int64_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [next, error] = std::from_chars(text.data(), end, value);
    // Stopping before the end means trailing text, so "5 " or a second row is refused; callers
    // trim first.
    if (error != std::errc() || next != end)
        return std::nullopt;
    return value;
}

// SQLite answers with the single row "ok" or with a list of problems, so anything but exactly "ok"
// is a failure. The label tells the reader at which stage the file failed.
QCoro::Task<void> requireSQLiteIntegrity(std::filesystem::path file, std::string label, std::stop_token token)
{
    auto check = runSQLite3(file, "PRAGMA integrity_check;", token);
    const auto result = asciiTrimmed(co_await check);
    if (result != "ok")
        throw RenterdServiceError::databaseMaintenanceFailure(
            label + " failed SQLite integrity_check: " + (result.empty() ? "no result" : result));
}

// Checks the copy, refuses it if slices still need local buffers, then prunes buffered slabs that
// no slice uses. The refusal comes before the first write, so a rejected copy is unchanged.
// Returns the number of slabs pruned: 3 orphans give 3, and 0 means that nothing was deleted.
QCoro::Task<std::int64_t> sanitizeRecoveredRenterdCandidate(std::filesystem::path file, std::stop_token token)
{
    auto first = requireSQLiteIntegrity(file, "recovered renterd candidate", token);
    co_await first;
    // A coroutine lambda reaches its captures through the closure object, so the closure has to
    // outlive the tasks it starts. Keeping it in a named local and awaiting them here ensures
    // that.
    const auto count = [&](std::string sql, const char* invalid) -> QCoro::Task<std::int64_t> {
        auto run = runSQLite3(file, std::move(sql), token);
        const auto value = sqliteSignedInteger(asciiTrimmed(co_await run));
        if (!value)
            throw RenterdServiceError::databaseMaintenanceFailure(invalid);
        co_return *value;
    };
    auto counting = count("SELECT COUNT(*) FROM slices JOIN slabs ON slabs.id = slices.db_slab_id "
                          "WHERE slabs.db_buffered_slab_id IS NOT NULL;",
                          "Recovery renterd candidate returned an invalid local packed-slice count.");
    const auto dependent = co_await counting;
    // Such slices refer to data in a local buffer, which the database copy alone cannot supply, so
    // pruning would lose object data.
    if (dependent != 0)
        throw RenterdServiceError::databaseMaintenanceFailure(
            "Recovery renterd candidate still depends on " + std::to_string(dependent) +
            " local-only packed slice(s). Use a newer remotely durable recovery checkpoint.");
    auto orphaning = count("SELECT COUNT(*) FROM slabs WHERE db_buffered_slab_id IS NOT NULL AND NOT EXISTS "
                           "(SELECT 1 FROM slices WHERE slices.db_slab_id = slabs.id);",
                           "Recovery renterd candidate returned an invalid orphan packed-buffer count.");
    const auto orphans = co_await orphaning;
    // A clean copy is left exactly as it came: nothing is written to it.
    if (orphans > 0) {
        // Slabs are deleted first because a buffer counts as unused once no slab points to it; in
        // the reverse order the orphans' buffers would remain. As no slice depends on a buffered
        // slab at this point, the buffered slabs left without a slab go too. The checkpoint then
        // brings the changes into the main file.
        auto prune =
            runSQLite3Script(file,
                             "PRAGMA foreign_keys = ON;\n"
                             "BEGIN IMMEDIATE;\n"
                             "DELETE FROM slabs WHERE db_buffered_slab_id IS NOT NULL AND NOT EXISTS "
                             "(SELECT 1 FROM slices WHERE slices.db_slab_id = slabs.id);\n"
                             "DELETE FROM buffered_slabs WHERE NOT EXISTS "
                             "(SELECT 1 FROM slabs WHERE slabs.db_buffered_slab_id = buffered_slabs.id);\n"
                             "COMMIT;\n"
                             "PRAGMA wal_checkpoint(TRUNCATE);\n",
                             token);
        co_await prune;
        // The file has changed since the first check, so that result no longer vouches for it.
        auto second = requireSQLiteIntegrity(file, "sanitized recovered renterd candidate", token);
        co_await second;
    }
    co_return orphans;
}

} // namespace tess
