/*
 * Runs a single SQL statement by starting the sqlite3 command-line tool and turns its outcome into
 * either trimmed text or an error. The tool's path comes from a mutex-guarded setting that falls
 * back to the system copy and is read once at the start of each call. A time-out and an
 * unsuccessful end become stage errors, while other exceptions from the run pass through.
 */
#include "engine/startup/RecoveryLabSQLiteReader.h"

#include "core/BackupEngineError.h"
#include "engine/startup/BackupEngineMessageClassification.h"
#include "platform/base/Utf8.h"
#include "platform/process/ChildProcess.h"
#include "renterd/objects/RenterdSQLiteTool.h"

#include <chrono>
#include <mutex>

namespace tess {

namespace {

// Longer than the 25000 ms that sqlite3 is told to wait on a locked database, so a lock normally
// ends in the tool's own error first. The time-out message spells out the 120 seconds separately
// and must change with it.
constexpr auto kSQLiteToolTimeLimit = std::chrono::seconds(120);

std::mutex& sqliteExecutableMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Hands out a reference without locking; the caller must hold sqliteExecutableMutex() for as long
// as it uses it.
std::optional<std::filesystem::path>& sqliteExecutableOverride()
{
    static std::optional<std::filesystem::path> executable;
    return executable;
}

// Returns a copy, so the lock is released before the tool starts and is never held across an
// await.
std::filesystem::path sqliteExecutable()
{
    std::lock_guard lock(sqliteExecutableMutex());
    return sqliteExecutableOverride().value_or("/usr/bin/sqlite3");
}

} // namespace

#ifdef TESS_ENGINE_TEST_HOOKS
// Affects later calls only; a run already started keeps the path it copied.
void setRecoveryLabSQLiteExecutableForTesting(std::optional<std::filesystem::path> executable)
{
    std::lock_guard lock(sqliteExecutableMutex());
    sqliteExecutableOverride() = std::move(executable);
}
#endif

QCoro::Task<std::string> runRecoveryLabSQLite(std::string statement, std::filesystem::path database,
                                              std::stop_token token)
{
    SQLiteToolRequest request;
    request.executable = sqliteExecutable();
    // Each value is one argument of its own: the tool sees the path and the statement exactly as
    // given, and nothing is ever read by a shell.
    request.arguments = {"-batch", "-cmd", ".timeout 25000", database.string(), statement};
    request.timeLimit = kSQLiteToolTimeLimit;
    SQLiteToolOutcome outcome;
    try {
        auto run = runSQLiteTool(std::move(request), token);
        outcome = co_await std::move(run);
    } catch (const SQLiteToolTimedOut&) {
        throw BackupEngineError::stageFailed(
            "Recovery Lab SQLite", "sqlite3 did not finish within 120 seconds while reading " +
                                       database.string() +
                                       ". The archive restore was stopped safely instead of freezing.");
    }
    // Output that is not well-formed UTF-8 is replaced by empty text, which after exit status 0
    // looks the same as a statement that printed nothing.
    const std::string result = isWellFormedUtf8(outcome.output)
                                   ? std::string(trimmedWhitespaceAndNewlines(outcome.output))
                                   : std::string();
    // Both conditions are needed: a tool ended by a signal did not finish its work, whatever
    // number the status holds.
    if (outcome.terminationReason == ChildProcessTerminationReason::exit && outcome.terminationStatus == 0)
        co_return result;
    // The tool's own words are preferred; the bare status is reported only when they are not valid
    // UTF-8.
    if (isWellFormedUtf8(outcome.errorOutput))
        throw BackupEngineError::stageFailed("Recovery Lab SQLite",
                                             std::string(trimmedWhitespaceAndNewlines(outcome.errorOutput)));
    throw BackupEngineError::stageFailed("Recovery Lab SQLite",
                                         "sqlite3 exited with status " +
                                             std::to_string(outcome.terminationStatus) + ".");
}

} // namespace tess
