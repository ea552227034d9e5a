/*
 * Shrinks the daemon's data directory by deleting old database copies under MaintenanceBackups and
 * leftover log files, and makes new copies there. Making a copy creates a uniquely named folder,
 * lets the caller fill it, then runs the pruning with the new folder already in place. Pruning
 * asks the recovery journal which copy it must spare, ranks the copies by modification time and
 * deletes those past the limits. Each copy and log file is measured before its deletion and
 * counted after it, so the totals cover finished removals. The functions share no state but the
 * disk, and failures leave as exceptions.
 */
#include "renterd/maintenance/RenterdMaintenanceBackups.h"
#include "core/TessellariumSystemReason.h"

#include "core/UUID.h"
#include "core/runtime/Cancellation.h"
#include "platform/TimeSource.h"
#include "renterd/RenterdServiceCollaborators.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/objects/RenterdDatabaseFiles.h"
#include "renterd/records/RenterdJSON.h"
#include "renterd/records/RenterdReportsAndJournals.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace tess {

namespace fs = std::filesystem;

namespace {

// Names new copies and also recognises old ones when pruning, so after a change here the copies
// already on disk would no longer be found as candidates.
constexpr std::string_view kCopyPrefix = "snapshot-orphan-cleanup-";
// 72 times 3,600 seconds; a copy exactly this old still passes the age test in the pruning.
constexpr auto kCopyLifetime = std::chrono::seconds(259200);
// The temporary log files of earlier daemon runs.
constexpr std::string_view kStaleLogPrefix = "renterd-codex-";

RenterdServiceError failure(std::string text)
{
    return RenterdServiceError::withText(RenterdServiceError::Kind::databaseMaintenanceFailed, std::move(text));
}

// The bytes a regular file occupies on disk: its allocated blocks, so that a sparse or cloned copy
// counts what its removal really gives back. Anything else occupies nothing here.
std::uint64_t allocatedFileSize(const fs::path& file)
{
    struct stat info {};
    // lstat measures a link itself and not its target, so a link inside a copy falls to the
    // regular-file test below and adds nothing.
    if (::lstat(file.c_str(), &info) != 0)
        throw fs::filesystem_error("Could not measure a maintenance copy", file,
                                   std::error_code(errno, std::generic_category()));
    if (!S_ISREG(info.st_mode) || info.st_blocks <= 0)
        return 0;
    // st_blocks counts units of 512 bytes whatever the file system's own block size: 8 blocks give
    // 4,096 bytes, even for a file whose length is a megabyte of mostly holes.
    return static_cast<std::uint64_t>(info.st_blocks) * 512u;
}

// A copy's size on disk: every regular file below it, links neither followed nor counted.
std::uint64_t allocatedSize(const fs::path& item)
{
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(item, error)))
        return allocatedFileSize(item);
    std::uint64_t total = 0;
    // An error while opening or advancing the iterator ends the loop and is thrown after it, so a
    // partly walked folder never yields a total that is too small.
    for (fs::recursive_directory_iterator it(item, error), end; !error && it != end; it.increment(error))
        total += allocatedFileSize(it->path());
    if (error)
        throw fs::filesystem_error("Could not measure a maintenance copy", item, error);
    return total;
}

std::vector<fs::directory_entry> visibleEntries(const fs::path& folder)
{
    // The whole listing is collected before the caller acts on it, so removals do not disturb a
    // running directory iteration. Names starting with a dot are left out and so do not count as
    // content. A folder that cannot be listed throws.
    std::vector<fs::directory_entry> entries;
    for (const auto& entry : fs::directory_iterator(folder))
        if (!entry.path().filename().string().starts_with('.'))
            entries.push_back(entry);
    return entries;
}

using Remover = std::function<void(const fs::path&, std::error_code&)>;

void removeFolder(const fs::path& folder, RenterdMaintenanceBackupPruning& result, const Remover& remove)
{
    std::error_code error;
    remove(folder, error);
    // The folder must really be gone: a remover that reports no error but leaves it in place fails
    // here too, and the path is recorded only after this test.
    if (error || fs::exists(fs::symlink_status(folder, error)))
        throw failure("Tessellarium could not remove the maintenance copies folder " + folder.string() +
                      ": " + (error ? systemReasonText(error) : std::string("it is still there")) + ".");
    result.removedFolders.push_back(folder.string());
}

// Finds the copy named by the recovery journal, or none when there is no journal. Both its result
// and the candidates are lexically normalised, because the pruning compares them as path text and
// does not resolve them on disk.
std::optional<fs::path> protectedCopy(const fs::path& dataDirectory)
{
    const fs::path journal = dataDirectory / "RecoveryBootstrap" / "RecoveredMetadataRestoreJournal.json";
    std::error_code error;
    if (!fs::exists(fs::symlink_status(journal, error)))
        return std::nullopt;
    try {
        // Never through a link planted at the folder's name or the journal's.
        const auto bytes =
            readRecoveryBootstrapStateFile(journal.parent_path(), journal.filename().string(), ::geteuid());
        if (!bytes)
            return std::nullopt;
        const auto decoded = decodeRenterdJSON<RenterdRecoveryMetadataRestoreJournal>(*bytes);
        return RenterdRecoveryMetadataRestoreJournal::validate(decoded, dataDirectory).lexically_normal();
    } catch (const std::exception& cause) {
        // A failed read, decode or validation must not count as "nothing to protect", because the
        // pruning could then delete the copy a rollback still needs.
        throw failure(std::string("Maintenance backup pruning stopped because the seed-recovery rollback journal is "
                                  "unreadable: ") +
                      cause.what());
    }
}

} // namespace

RenterdMaintenanceBackupPruning pruneMaintenanceBackups(const fs::path& dataDirectory,
                                                       const std::function<bool()>& mayContinue,
                                                       std::chrono::system_clock::time_point now,
                                                       const Remover& removeItem)
{
    const Remover remove = removeItem ? removeItem : [](const fs::path& item, std::error_code& error) {
        fs::remove_all(item, error);
    };
    RenterdMaintenanceBackupPruning result;
    const fs::path folder = (dataDirectory / "MaintenanceBackups").lexically_normal();
    std::error_code error;
    // Without the folder there is nothing to prune, and the journal is not read at all.
    if (!fs::exists(fs::symlink_status(folder, error)))
        return result;
    const auto keep = protectedCopy(dataDirectory.lexically_normal());
    struct Candidate {
        fs::path path;
        fs::file_time_type modified;
    };
    std::vector<Candidate> candidates;
    for (const auto& entry : visibleEntries(folder)) {
        std::error_code status;
        // is_directory follows links, so a link to a folder would pass it; the separate link test
        // keeps such an entry from being treated as a copy.
        if (!entry.is_directory(status) || entry.is_symlink(status) ||
            !entry.path().filename().string().starts_with(kCopyPrefix))
            continue;
        const auto modified = entry.last_write_time(status);
        // A copy whose modification time cannot be read gets the earliest possible time: it sorts
        // last and fails the age test, so it goes unless the journal protects it.
        candidates.push_back({entry.path().lexically_normal(), status ? fs::file_time_type::min() : modified});
    }
    if (candidates.empty()) {
        removeFolder(folder, result, remove);
        return result;
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.modified > b.modified; });
    // File times use their own clock, so `now` is carried over by its distance from the system
    // clock's present. With a `now` of 10 seconds ago the cut-off is the file clock's present less
    // 10 seconds less 72 hours.
    const auto cutOff = fs::file_time_type::clock::now() - (std::chrono::system_clock::now() - now) - kCopyLifetime;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        // Asked before every candidate, kept ones included. Copies removed before the stop stay
        // removed, though the caller gets no result listing them.
        if (mayContinue && !mayContinue())
            throw CancellationError();
        const auto& candidate = candidates[i];
        if (keep && candidate.path == *keep)
            continue;
        // Both conditions must hold. Copies aged 1, 2 and 3 hours lose the third by rank; copies
        // aged 1 and 80 hours lose the second by age. A protected copy among the two newest takes
        // up one of the two places.
        if (i < 2 && candidate.modified >= cutOff)
            continue;
        // Measured first, since nothing is left to measure after the removal; the sum grows only
        // once the removal has succeeded.
        const auto size = allocatedSize(candidate.path);
        std::error_code removal;
        remove(candidate.path, removal);
        if (removal)
            throw failure("Tessellarium could not remove the maintenance copy " + candidate.path.string() +
                          ": " + systemReasonText(removal) + ".");
        result.reclaimedBytes += size;
        result.removedCopies.push_back(candidate.path.string());
    }
    const auto left = visibleEntries(folder);
    // Loose visible files do not hold the folder back: when no directory is left, they go together
    // with it.
    if (std::any_of(left.begin(), left.end(), [](const fs::directory_entry& entry) {
            std::error_code status;
            return entry.is_directory(status);
        }))
        return result;
    if (mayContinue && !mayContinue())
        throw CancellationError();
    removeFolder(folder, result, remove);
    return result;
}

fs::path newRenterdMaintenanceCopyFolder(const fs::path& dataDirectory)
{
    const auto seconds = std::chrono::system_clock::to_time_t(tess::now());
    std::tm utc {};
    ::gmtime_r(&seconds, &utc);
    char stamp[32];
    // Dashes stand where a time would have colons, so 09:07:03 becomes 09-07-03. The stamp takes
    // 20 characters and its terminator, which fits the buffer; the random UUID keeps two copies
    // made in the same second apart.
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%SZ", &utc);
    return (dataDirectory / "MaintenanceBackups" /
            (std::string(kCopyPrefix) + stamp + "-" + UUID::random().lowercaseUUIDString()))
        .lexically_normal();
}

fs::path makeRenterdDatabaseMaintenanceBackup(const fs::path& dataDirectory,
                                              const std::function<void(const fs::path&)>& writeCopy)
{
    const fs::path folder = newRenterdMaintenanceCopyFolder(dataDirectory);
    // The copy holds every object name and contract of the person: owner-only.
    fs::create_directories(folder);
    ::chmod(folder.parent_path().c_str(), 0700);
    ::chmod(folder.c_str(), 0700);
    try {
        writeCopy(folder / "db.sqlite");
        ::chmod((folder / "db.sqlite").c_str(), 0600);
    } catch (...) {
        // The clean-up's own error is dropped so that the caller sees the failure that stopped the
        // copy.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        throw;
    }
    // Runs only after the write has succeeded, so older copies are not given up for one that
    // failed. The empty check means this pruning cannot be stopped half-way.
    pruneMaintenanceBackups(dataDirectory, {}, tess::now());
    return folder;
}

RenterdStaleLogFileRemoval removeStaleRenterdLogFiles(const fs::path& dataDirectory,
                                                      const std::function<bool()>& mayContinue)
{
    RenterdStaleLogFileRemoval result;
    std::error_code error;
    if (!fs::exists(fs::symlink_status(dataDirectory, error)))
        return result;
    for (const auto& entry : visibleEntries(dataDirectory)) {
        const auto name = entry.path().filename().string();
        std::error_code kind;
        // The type is read without following links, so a link with a fitting name is skipped. Only
        // the last extension counts: a name ending in ".log.gz" has the extension ".gz" and stays.
        if (!name.starts_with(kStaleLogPrefix) || entry.path().extension() != ".log" ||
            !fs::is_regular_file(entry.symlink_status(kind)) || kind)
            continue;
        if (mayContinue && !mayContinue())
            throw CancellationError();
        const auto size = allocatedSize(entry.path());
        fs::remove(entry.path());
        result.reclaimedBytes += size;
        result.removedFiles.push_back(entry.path().string());
    }
    return result;
}

RenterdApplicationSupportCleanupReport cleanApplicationSupportArtifacts(const RenterdLaunchConfiguration& configuration,
                                                                       const std::function<bool()>& mayContinue)
{
    RenterdApplicationSupportCleanupReport report;
    // A no at this check or at the one between the passes returns an empty report, while a no
    // inside a pass leaves this function as CancellationError.
    if (mayContinue && !mayContinue())
        return report;
    const fs::path dataDirectory = fs::path(configuration.dataDirectoryPath).lexically_normal();
    const auto pruning = pruneMaintenanceBackups(dataDirectory, mayContinue, tess::now());
    if (mayContinue && !mayContinue())
        return report;
    const auto logs = removeStaleRenterdLogFiles(dataDirectory, mayContinue);
    report.deletedMaintenanceBackupDirectoryPaths = pruning.removedCopies;
    report.deletedTemporaryLogFilePaths = logs.removedFiles;
    report.deletedEmptyDirectoryPaths = pruning.removedFolders;
    report.reclaimedBytes = pruning.reclaimedBytes + logs.reclaimedBytes;
    return report;
}

} // namespace tess
