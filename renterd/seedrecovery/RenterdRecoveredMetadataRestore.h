#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

// Putting recovered daemon metadata in place of the fresh database, behind a rollback copy and
// RecoveryBootstrap/RecoveredMetadataRestoreJournal.json: the journal is written before db.sqlite is
// touched and stays until the recovered metadata is known to fit the daemon's chain (the commit), or
// names the way back (the rollback). Every function here works while the daemon is stopped.
namespace tess {

struct RenterdRecoveredConsensusCursor;

// Replaces `target` with a copy of `source` without ever writing the live file in place: a checked,
// flushed candidate beside the target is renamed over it. The target's write-ahead log is folded
// into it first and its -wal and -shm files go only after the rename, so a failure before the rename
// leaves the target and its companions as they were. The candidate never stays behind.
void replaceDatabaseFileThroughRollbackCandidate(const std::filesystem::path& source,
                                                 const std::filesystem::path& target);

// The newest consensus cursor of a recovered daemon database, read from a working copy in
// RecoveryBootstrap that is gone again when this returns (also on failure). The bytes must pass SQLite's
// integrity check, and the newest consensus row must have a non-zero height and a 64-digit block ID
// that is not all zeros; databaseMaintenanceFailed with one sentence otherwise. With `contractIDs`, the
// IDs of every contract the database holds are read from the same copy (normalizedContractID; none
// when it has no contracts table). Blocks: run detached.
RenterdRecoveredConsensusCursor
inspectRecoveredRenterdDatabaseBackup(const std::string& databaseBytes,
                                      const std::filesystem::path& dataDirectory,
                                      std::vector<std::string>* contractIDs = nullptr);

// The contracts a recovered database brings along were formed by the computer whose checkpoint it
// was, and that computer may go on uploading into them: its newer sectors there are in its own
// records, never in this computer's, and a prune here would take every sector this computer's records
// do not name. TakenOverContracts.json in the daemon's data directory ({"version": 1, "contractIDs":
// [...]}, and "otherComputersGeneration" below) names them, so that this computer's storage cleanup
// leaves them alone; it travels with the daemon's folder.
std::filesystem::path takenOverContractsFile(const std::filesystem::path& dataDirectory);
// A contract ID as the daemon may spell it ("fcid:" prefix, either case) in one spelling: lower-case
// hexadecimal without the prefix.
std::string normalizedContractID(std::string_view id);
// Adds the IDs to those already recorded (the file is made when absent) and proves the file by reading
// it back; throws databaseMaintenanceFailed when it cannot.
void recordTakenOverContracts(const std::filesystem::path& dataDirectory,
                              const std::vector<std::string>& contractIDs);
// Another computer that works on the account knows of this computer's contracts only through a recovery
// checkpoint it recovered from, so the storage cleanup adds every contract it holds to the record each time
// the wallet shows a newer checkpoint of another computer's, and notes that checkpoint's generation
// ("otherComputersGeneration", absent while 0).
struct RenterdSharedContractsRecord {
    std::set<std::string> contractIDs;
    std::int64_t otherComputersGeneration = 0;
    bool operator==(const RenterdSharedContractsRecord&) const = default;
};
// The record, its IDs normalized: empty when no file exists, none when one exists that cannot be read or
// decoded, so that a caller prunes nothing on a guess.
std::optional<RenterdSharedContractsRecord> sharedContractsRecord(const std::filesystem::path& dataDirectory);
// Writes the record and reads it back: false when it does not read back the same.
bool saveSharedContractsRecord(const std::filesystem::path& dataDirectory,
                               const RenterdSharedContractsRecord& record);

std::filesystem::path recoveredMetadataRestoreJournalFile(const std::filesystem::path& dataDirectory);
// Whether a journal stands there; an entry that cannot be examined counts as present, so that a commit
// is never claimed on a guess.
bool recoveredMetadataRestoreJournalExists(const std::filesystem::path& dataDirectory);

// Stages the recovered database, checks and sanitises it, copies the fresh database into a rollback
// folder, writes and proves the journal, and renames the candidate over db.sqlite. A failure after the
// journal was written leaves it, so that the caller rolls back.
QCoro::Task<void> installRecoveredRenterdMetadata(std::string databaseBytes,
                                                  RenterdRecoveredConsensusCursor cursor,
                                                  std::filesystem::path dataDirectory,
                                                  std::stop_token token = {});

// Told each step of a hand-over as it is passed ("candidate-staged", "rollback-copied", "journal-written",
// "renamed", "committed", "rolled-back"), on the thread that passes it; for the tests that kill the
// program between two steps. None in the program.
void setRecoveredMetadataHandOverObserverForTesting(std::function<void(std::string_view step)> observer);
void noteRecoveredMetadataHandOverStep(std::string_view step);

// The commit: removes the journal when there is one and proves it gone.
void commitRecoveredMetadataRestoreJournal(const std::filesystem::path& dataDirectory);

// Puts the fresh database back from the journal's rollback folder and removes the journal; false when
// no journal exists (nothing done), so callers may call it unconditionally.
bool rollBackRecoveredMetadata(const std::filesystem::path& dataDirectory);

} // namespace tess
