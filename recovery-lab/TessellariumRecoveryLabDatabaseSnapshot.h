#pragma once

// SQL on the daemon's metadata databases never opens the database in place: each read runs the system's
// sqlite3 tool on a copy of the database and its "-wal" and "-shm" companions in a snapshot folder of
// its own ("TessellariumRecoveryLabSQLite-" and an upper-case UUID in the temporary folder), which goes
// on every way out.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include <qcoro/qcorotask.h>

namespace tess {

// The copy of `database` (with its companions where they exist) inside a new snapshot folder. A copy
// that fails removes the folder and throws the copy's failure.
std::filesystem::path makeSQLiteSnapshotCopy(const std::filesystem::path& database);
// Removes the snapshot folder that holds `copy`; a failure is ignored.
void removeSQLiteSnapshotCopy(const std::filesystem::path& copy);

// The statement's output on a snapshot of `database`. A run that fails is tried once more on the same
// copy 3 s later (on the program's clock); the second failure is thrown.
QCoro::Task<std::string> runSQLiteQueryOnSnapshot(std::string statement, std::filesystem::path database,
                                                  std::stop_token token = {});

// The bytes of a snapshot of an archived database with its write-ahead log checkpointed into it and its
// integrity checked: stageFailed "Recovery Lab SQLite" when the checkpoint was blocked or the check does
// not answer "ok", the saved setup untouched.
QCoro::Task<std::string> checkpointedArchivedDatabaseBytes(std::filesystem::path database,
                                                           std::stop_token token = {});

// A consistent snapshot of the daemon database under `root` (an archive folder): "Renterd/db/db.sqlite",
// else "Renterd/db.sqlite", each only when it lies inside `root`; none when neither exists.
QCoro::Task<std::optional<std::string>> archivedRenterdDatabaseSnapshot(std::filesystem::path root,
                                                                        std::stop_token token = {});

// What a daemon database says of its contracts, compared between the setup in force and a saved one
// before older metadata may replace newer contract records. A database that does not exist, or keeps no
// contracts table yet, has the zero bounds.
struct RenterdContractSafetyBounds {
    std::int64_t contractCount = 0;
    // The highest contract start height, 0 without contracts.
    std::int64_t maxStartHeight = 0;
    // The largest creation time as the database stores it, empty without contracts.
    std::string latestCreatedAt;
    // Upper-case hexadecimal.
    std::set<std::string> contractIDs;

    bool operator==(const RenterdContractSafetyBounds&) const = default;
};

// The bounds of the daemon data folder's "db/db.sqlite", each read on a snapshot of its own. Throws
// stageFailed "Recovery Lab archive restore" when the counts cannot be parsed from the tool's answer.
QCoro::Task<RenterdContractSafetyBounds> readContractSafetyBounds(std::filesystem::path dataFolder,
                                                                  std::stop_token token = {});
// The contract IDs of a database (upper-case hexadecimal).
QCoro::Task<std::set<std::string>> readContractIDs(std::filesystem::path database,
                                                   std::stop_token token = {});
// Whether the daemon data folder is a protected seed-recovery temporary state: its "Private" folder
// holds either of the Recovery Lab's markers (links followed).
bool hasProtectedSeedRecoveryStateMarker(const std::filesystem::path& dataFolder);

} // namespace tess
