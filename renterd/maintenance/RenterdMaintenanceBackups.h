#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace tess {

struct RenterdApplicationSupportCleanupReport;
struct RenterdLaunchConfiguration;

// What one pruning of the maintenance copies removed.
struct RenterdMaintenanceBackupPruning {
    std::vector<std::string> removedCopies;
    // The MaintenanceBackups folder's path when the folder itself went.
    std::vector<std::string> removedFolders;
    std::uint64_t reclaimedBytes = 0;
};

// Keeps the MaintenanceBackups folder of the daemon's data directory small: of the copies
// ("snapshot-orphan-cleanup-..." folders) the two newest stay while younger than 72 hours, and the copy
// an unfinished seed recovery may roll back to stays whatever its age; the folder goes when no folder
// is left in it. An unreadable rollback journal stops the pruning before anything is removed. A failed
// removal, of a copy or of the folder itself, fails the pruning (databaseMaintenanceFailed) and is
// never listed as removed. A check that answers no ends it with CancellationError. Off the main thread.
// removeItem removes one item with all it holds (default: the file system's recursive removal).
RenterdMaintenanceBackupPruning pruneMaintenanceBackups(
    const std::filesystem::path& dataDirectory, const std::function<bool()>& mayContinue,
    std::chrono::system_clock::time_point now,
    const std::function<void(const std::filesystem::path&, std::error_code&)>& removeItem = {});

// A new copy folder's path: MaintenanceBackups/snapshot-orphan-cleanup-<UTC time>-<lower-case UUID>.
std::filesystem::path newRenterdMaintenanceCopyFolder(const std::filesystem::path& dataDirectory);

// Makes a rollback copy of the daemon's database before an edit: a new owner-only copy folder,
// `writeCopy` writes its db.sqlite (one consistent file), and the older copies are pruned, the new one
// being the newest. The new folder; a failure leaves no half-made folder behind.
std::filesystem::path makeRenterdDatabaseMaintenanceBackup(
    const std::filesystem::path& dataDirectory, const std::function<void(const std::filesystem::path&)>& writeCopy);

// What one removal of stale daemon log files removed.
struct RenterdStaleLogFileRemoval {
    std::vector<std::string> removedFiles;
    std::uint64_t reclaimedBytes = 0;
};

// Removes the temporary log files earlier daemon runs left directly in the data directory: regular
// files (never links or folders) named "renterd-codex-<anything>.log", in listing order. A check that
// answers no before a removal ends it with CancellationError; a failed removal fails it with the file
// system's error. What was removed before stays removed. Off the main thread.
RenterdStaleLogFileRemoval removeStaleRenterdLogFiles(const std::filesystem::path& dataDirectory,
                                                      const std::function<bool()>& mayContinue);

// The Application Support cleanup of the daemon's data directory before a launch: the maintenance
// copies pruned, then the stale log files removed, with the check asked before each pass (an answer of
// no between the passes reports nothing).
RenterdApplicationSupportCleanupReport cleanApplicationSupportArtifacts(const RenterdLaunchConfiguration& configuration,
                                                                       const std::function<bool()>& mayContinue);

} // namespace tess
