#include "recovery-lab/TessellariumRecoveryLabDatabaseSnapshot.h"

#include "core/BackupEngineError.h"
#include "core/UUID.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "engine/startup/BackupEngineMessageClassification.h"
#include "engine/startup/RecoveryLabSQLiteReader.h"
#include "platform/base/AtomicFile.h"

#include <chrono>
#include <exception>
#include <system_error>
#include <vector>

namespace tess {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSQLiteStage = "Recovery Lab SQLite";

std::vector<std::string> piecesAtBars(const std::string& text)
{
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
    return fs::exists(fs::symlink_status(path, ignored));
}

// The snapshot folder goes whichever way the reads end.
struct SnapshotCopy {
    fs::path path;
    explicit SnapshotCopy(const fs::path& database) : path(makeSQLiteSnapshotCopy(database)) {}
    ~SnapshotCopy() { removeSQLiteSnapshotCopy(path); }
    SnapshotCopy(const SnapshotCopy&) = delete;
    SnapshotCopy& operator=(const SnapshotCopy&) = delete;
};

} // namespace

fs::path makeSQLiteSnapshotCopy(const fs::path& database)
{
    const auto folder =
        fs::temp_directory_path() / ("TessellariumRecoveryLabSQLite-" + UUID::random().uuidString());
    fs::create_directories(folder);
    const auto copy = folder / database.filename();
    try {
        fs::copy_file(database, copy);
        for (const char* suffix : {"-wal", "-shm"}) {
            const fs::path companion = database.string() + suffix;
            if (existsUnfollowed(companion))
                fs::copy_file(companion, copy.string() + suffix);
        }
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        throw;
    }
    return copy;
}

void removeSQLiteSnapshotCopy(const fs::path& copy)
{
    std::error_code ignored;
    fs::remove_all(copy.parent_path(), ignored);
}

QCoro::Task<std::string> runSQLiteQueryOnSnapshot(std::string statement, fs::path database,
                                                  std::stop_token token)
{
    const SnapshotCopy snapshot(database);
    std::exception_ptr first;
    try {
        co_return co_await runRecoveryLabSQLite(statement, snapshot.path, token);
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        first = std::current_exception();
    }
    // A busy or briefly unreadable copy is asked once more; the second answer stands.
    co_await sleepFor(std::chrono::seconds(3), token);
    co_return co_await runRecoveryLabSQLite(std::move(statement), snapshot.path, token);
}

QCoro::Task<std::string> checkpointedArchivedDatabaseBytes(fs::path database, std::stop_token token)
{
    const SnapshotCopy snapshot(database);
    const auto checkpoint =
        co_await runRecoveryLabSQLite("PRAGMA wal_checkpoint(TRUNCATE);", snapshot.path, token);
    const auto pieces = piecesAtBars(checkpoint);
    if (pieces.size() < 3 || trimmedWhitespaceAndNewlines(pieces[0]) != "0")
        throw BackupEngineError::stageFailed(kSQLiteStage,
                                             "The archived renterd WAL could not be checkpointed into a "
                                             "consistent database snapshot (" +
                                                 checkpoint + "). The saved setup was left untouched.");
    const auto check = co_await runRecoveryLabSQLite("PRAGMA quick_check;", snapshot.path, token);
    if (trimmedWhitespaceAndNewlines(check) != "ok")
        throw BackupEngineError::stageFailed(
            kSQLiteStage, "The checkpointed renterd database snapshot failed SQLite integrity "
                          "verification (" +
                              check + "). The saved setup was left untouched.");
    co_return readWholeFile(snapshot.path);
}

QCoro::Task<std::optional<std::string>> archivedRenterdDatabaseSnapshot(fs::path root, std::stop_token token)
{
    const auto standardized = root.lexically_normal();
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

} // namespace tess
