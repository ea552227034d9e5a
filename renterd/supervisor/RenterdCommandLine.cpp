/*
 * Prepares and inspects what surrounds a launch of the renterd daemon without starting or stopping
 * it. Two functions turn a launch configuration and secrets into the argument list and the
 * environment, and one cuts an oversized log down to its newest lines. The rest looks on disk for
 * earlier account state, so that a caller can tell a fresh installation from one whose seed must
 * not be replaced. The functions share no state; the inspection gets each folder's entries through
 * one strict directory listing.
 */
#include "renterd/supervisor/RenterdCommandLine.h"

#include "platform/base/AtomicFile.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/RenterdServiceFailures.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"

#include <cerrno>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tess {

// Flags and their values are separate elements, so a path with spaces stays one argument. The API
// password and seed are left out here and travel in the environment, because a process's arguments
// can usually be read by other local users.
std::vector<std::string> buildDaemonArguments(const RenterdLaunchConfiguration& configuration,
                                              bool disablesAutopilot, bool disablesLogFile)
{
    const auto memory = std::to_string(kRenterdWorkerMaxMemoryBytes);
    std::vector<std::string> arguments;
    if (configuration.usesInstantSync)
        arguments.emplace_back("--instant");
    arguments.insert(arguments.end(), {
                                          "--openui=false",
                                          "--dir",
                                          standardizedFilePath(configuration.dataDirectoryPath),
                                          "--http",
                                          configuration.httpAddress,
                                          "--bus.gatewayAddr",
                                          configuration.gatewayAddress,
                                          "--s3.address",
                                          configuration.s3Address,
                                          "--worker.uploadMaxMemory",
                                          memory,
                                          "--worker.downloadMaxMemory",
                                          memory,
                                          "--worker.uploadSectorTimeout",
                                          "5m",
                                          "--autopilot.migratorHealthCutoff",
                                          "0.75",
                                          "--autopilot.migratorUploadSectorTimeout",
                                          "5m",
                                          "--log.level",
                                          "warn",
                                      });
    if (disablesLogFile) {
        arguments.emplace_back("--log.file.enabled=false");
    } else {
        arguments.emplace_back("--log.file.path");
        arguments.push_back(standardizedFilePath(configuration.logFilePath));
    }
    // The no-spend markers are not looked up here: the caller has to pass true while the boundary
    // holds, or the daemon starts without this flag.
    if (disablesAutopilot)
        arguments.emplace_back("--autopilot.enabled=false");
    return arguments;
}

// Works on its own copy of the base environment; an inherited value under one of these three names
// is overwritten, and everything else passes through.
std::map<std::string, std::string> buildDaemonEnvironment(std::map<std::string, std::string> base,
                                                          const std::string& apiPassword,
                                                          const std::string& seedPhrase)
{
    base["RENTERD_API_PASSWORD"] = apiPassword;
    base["RENTERD_SEED"] = seedPhrase;
    // The Go runtime reads this as a soft limit: it collects garbage harder near it but may still
    // exceed it.
    base["GOMEMLIMIT"] = "1GiB";
    return base;
}

// Returns the bytes removed, or nothing when the file is absent or no larger than the threshold.
// With 1000 bytes, a threshold of 500 and a kept tail of 100, reading starts at offset 900; if the
// first line feed is at index 9 of the tail, 90 bytes stay and 910 is returned. A kept tail no
// larger than the threshold keeps the offset from going below zero.
std::optional<std::uint64_t> trimDaemonLogFile(const std::filesystem::path& logFile, std::uint64_t threshold,
                                               std::uint64_t keptTail)
{
    std::error_code error;
    if (!std::filesystem::exists(logFile, error))
        return std::nullopt;
    const auto size = std::filesystem::file_size(logFile);
    if (size <= threshold)
        return std::nullopt;
    std::ifstream input(logFile, std::ios::binary);
    if (!input)
        throw std::filesystem::filesystem_error("The log file could not be opened", logFile,
                                                std::make_error_code(std::errc::io_error));
    input.seekg(static_cast<std::streamoff>(size - keptTail));
    std::string tail(static_cast<std::size_t>(keptTail), '\0');
    input.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    if (input.bad())
        throw std::filesystem::filesystem_error("The log file could not be read", logFile,
                                                std::make_error_code(std::errc::io_error));
    // A file that shrank after it was measured gives a short read, which does not set the bad bit;
    // without this cut the unread rest would be written back as NUL bytes.
    tail.resize(static_cast<std::size_t>(input.gcount()));
    input.close();
    // The tail usually starts in the middle of a line, so that fragment goes. A tail with no line
    // feed is kept whole.
    if (const auto lineFeed = tail.find('\n'); lineFeed != std::string::npos)
        tail.erase(0, lineFeed + 1);
    writeFileAtomically(logFile, tail, 0600);
    std::filesystem::permissions(logFile,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace);
    if (!tail.empty() && tail.size() >= size)
        return 0;
    return size - tail.size();
}

// A missing directory counts as empty; any other doubt is refused, since an empty answer would
// read as "no earlier account".
std::vector<std::filesystem::path> listPrivateStateDirectory(const std::filesystem::path& directory)
{
    // lstat does not follow a symbolic link, so a link in the directory's place fails the
    // directory test below.
    struct stat info {};
    if (::lstat(directory.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return {};
        refusePersistedState(
            "Existing Tessellarium account state cannot be inspected safely. Tessellarium refused to "
            "create a "
            "different seed.");
    }
    // The directory must belong to the effective user and not be writable by group or others: mode
    // 0755 passes, 0775 is refused.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 022) != 0)
        refusePersistedState(
            "Existing Tessellarium account state is not a readable directory. Tessellarium refused to "
            "create a "
            "different seed.");
    std::vector<std::filesystem::path> entries;
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error))
        entries.push_back(it->path());
    // An error also ends the loop, so this check keeps a partial listing from passing as complete.
    if (error)
        refusePersistedState(
            "Existing Tessellarium account state cannot be inspected safely. Tessellarium refused to "
            "create a "
            "different seed.");
    return entries;
}

RenterdExistingPrivateState inspectExistingPrivateState(const RenterdLaunchConfiguration& configuration,
                                                        const std::filesystem::path& warpRoot)
{
    const std::filesystem::path dataDirectory = standardizedFilePath(configuration.dataDirectoryPath);
    RenterdExistingPrivateState state;
    state.generatedWalletAddress = configuration.generatedWalletAddress;
    // The prefix also matches SQLite's side files, so a leftover db.sqlite-wal alone counts as a
    // database.
    for (const auto& entry : listPrivateStateDirectory(dataDirectory / "db"))
        state.hasMetadataDatabase =
            state.hasMetadataDatabase || entry.filename().string().starts_with("db.sqlite");
    // This folder lies beside the data directory, not inside it, and any entry in it counts.
    state.hasBackupEngineState =
        !listPrivateStateDirectory(dataDirectory.parent_path() / "BackupEngine").empty();
    for (const auto& entry : listPrivateStateDirectory(warpRoot / "ManifestMirror"))
        state.hasWarpManifests = state.hasWarpManifests || entry.extension() == ".json";
    state.hasRecoveryBootstrap = !listPrivateStateDirectory(dataDirectory / "RecoveryBootstrap").empty();
    return state;
}

} // namespace tess
