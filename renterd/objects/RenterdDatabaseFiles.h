#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <qcoro/qcorotask.h>

// The daemon's own SQLite files, worked on through the system's sqlite3 tool while the daemon is
// stopped, and the temporary copies of its database that recovery exports write.
namespace tess {

struct RenterdLaunchConfiguration;

// A query through /usr/bin/sqlite3 ("-batch", "-cmd" ".timeout 25000", "-separator" "|", the database,
// the SQL): its standard output, untrimmed (empty when it is not UTF-8). A locked database is waited
// for up to 25 s; a run that has not ended after 120 s is stopped. A failing run throws
// databaseMaintenanceFailed with the tool's trimmed error text. A cancelled or stopped run has ended
// and been reaped before the call throws.
QCoro::Task<std::string> runSQLite3(std::filesystem::path database, std::string sql, std::stop_token token = {});
// A script fed to /usr/bin/sqlite3 on standard input ("-batch", "-bail", the database), so that its
// text (object names) is on no command line; no time limit. Its standard output (what the script's
// own queries print); failures and cancellation as above.
QCoro::Task<std::string> runSQLite3Script(std::filesystem::path database, std::string script, std::stop_token token = {});
#ifdef TESS_RENTERD_TEST_HOOKS
// Runs another program in place of /usr/bin/sqlite3 (none: the tool again).
void setSQLite3ExecutableForTesting(std::optional<std::filesystem::path> executable);
#endif
// A text as an SQL string literal: quoted, every single quote doubled. A text holding a NUL byte is
// refused (databaseMaintenanceFailed), since the tool would cut it there.
std::string renterdSQLStringLiteral(std::string_view text);

// The chain height the daemon's metadata database has processed; databaseMaintenanceFailed when the
// answer is no height. Runs the tool on a worker thread.
QCoro::Task<std::uint64_t> sqliteConsensusHeight(std::filesystem::path database, std::stop_token token = {});
// The height in the tool's output: digits with an optional plus sign and blanks around.
std::uint64_t parsedSQLiteConsensusHeight(const std::string& output);
// The file's size; the file system's error is thrown unchanged.
std::uint64_t consensusDatabaseFileSize(const std::filesystem::path& file);
// The bytes an unprivileged user may still write on the file system of the folder that holds the file.
std::uint64_t temporaryDiskCapacity(const std::filesystem::path& file);

// db/db.sqlite under the data directory.
std::filesystem::path renterdMetadataDatabaseFile(const RenterdLaunchConfiguration& configuration);

// Marks the persisted worker and migrator accounts that do not require sync as requiring it; how many.
QCoro::Task<std::int64_t> markEphemeralAccountsForResync(RenterdLaunchConfiguration configuration,
                                                               std::stop_token token = {});
// Deletes the object's rows, then the slabs and buffered slabs nothing references any more.
QCoro::Task<void> deleteObjectRowsInDatabase(std::string key, std::string bucket,
                                             RenterdLaunchConfiguration configuration, std::stop_token token = {});

// The folder below the data directory that receives exported database copies.
std::filesystem::path recoveryBootstrapDirectory(const RenterdLaunchConfiguration& configuration);
// "renterd-<lower-case UUID>.sqlite" in that folder.
std::filesystem::path newRecoveryBootstrapSQLiteFile(const std::filesystem::path& directory);
// Removes the temporary copies (and their journal companions) an earlier export left behind; how many
// copies. The folder must be the user's own folder (not a link) that nobody else may write into, and
// each member the user's regular file with one link that nobody else may write, still the file that was
// checked when it is unlinked (all relative to the opened folder); anything else is refused
// (databaseMaintenanceFailed) and left in place.
int reconcileRecoveryBootstrapTemporaryFiles(const std::filesystem::path& directory, std::uint32_t ownerUserID);
// Removes one temporary copy and its companions under the same rules; a name outside the temporary form
// is refused.
void removeRecoveryBootstrapSQLiteFile(const std::filesystem::path& file, std::uint32_t ownerUserID);
// A small state file of that folder (`name`, no folder part), written and read only through the folder
// opened without following a link and checked as above, never through a link at the file's own name:
// the write stages an owner-only file in the folder, flushes it, renames it over `name` and flushes the
// folder; the read opens `name` without following a link and takes only a regular file. A linked or
// foreign folder, or a file that is not regular, is refused (databaseMaintenanceFailed); the read gives
// none when the folder or the file is missing.
void writeRecoveryBootstrapStateFile(const std::filesystem::path& directory, const std::string& name,
                                     std::string_view bytes, std::uint32_t ownerUserID);
std::optional<std::string> readRecoveryBootstrapStateFile(const std::filesystem::path& directory,
                                                          const std::string& name, std::uint32_t ownerUserID);

// A whole signed 64-bit decimal as sqlite3 prints a number (one optional sign); none for anything else.
std::optional<std::int64_t> sqliteSignedInteger(std::string_view text);

// "ok" from the sqlite3 tool's integrity check of the file, or databaseMaintenanceFailed naming the label
// and what the check printed ("no result" when it printed nothing).
QCoro::Task<void> requireSQLiteIntegrity(std::filesystem::path file, std::string label,
                                         std::stop_token token = {});
// A recovered copy of the daemon's database made fit to install: it must pass the integrity check and
// no slice may depend on a packed slab held only on the disk of the computer that made it (refused, with
// a pointer to a newer checkpoint). Packed slabs no slice uses, and buffers no slab uses, are dropped and
// the check passes again; a clean copy is not written to. Returns how many orphaned packed slabs there were.
QCoro::Task<std::int64_t> sanitizeRecoveredRenterdCandidate(std::filesystem::path file,
                                                            std::stop_token token = {});

} // namespace tess
