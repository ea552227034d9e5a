#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The one command line and environment every launch of the daemon uses, the trimming of its old log,
// and the look at existing private state that precedes any creation of a new wallet seed.
namespace tess {

struct RenterdLaunchConfiguration;

// The worker memory limits, for uploads and for downloads (256 MiB each); the runtime identity
// check expects the same.
inline constexpr std::int64_t kRenterdWorkerMaxMemoryBytes = 268435456;

std::vector<std::string> buildDaemonArguments(const RenterdLaunchConfiguration& configuration,
                                              bool disablesAutopilot, bool disablesLogFile);

// The base environment with RENTERD_API_PASSWORD, RENTERD_SEED and GOMEMLIMIT set (replaced when
// inherited). Secrets go here, never on the command line, where the process table would show them.
std::map<std::string, std::string> buildDaemonEnvironment(std::map<std::string, std::string> base,
                                                          const std::string& apiPassword,
                                                          const std::string& seedPhrase);

inline constexpr std::uint64_t kDaemonLogTrimThresholdBytes = 67108864; // 64 MiB
inline constexpr std::uint64_t kDaemonLogKeptTailBytes = 8388608;       // 8 MiB

// Above the threshold, keeps the last tail from its first line boundary on (0600, atomically);
// answers the bytes removed, none when nothing was trimmed.
std::optional<std::uint64_t> trimDaemonLogFile(const std::filesystem::path& logFile,
                                               std::uint64_t threshold = kDaemonLogTrimThresholdBytes,
                                               std::uint64_t keptTail = kDaemonLogKeptTailBytes);

// The entries of a private state folder; empty when it does not exist. A folder that is not ours,
// not a real folder or writable by others is refused (RenterdServiceError persistedStateUnreadable).
std::vector<std::filesystem::path> listPrivateStateDirectory(const std::filesystem::path& directory);

struct RenterdExistingPrivateState {
    std::optional<std::string> generatedWalletAddress;
    bool hasMetadataDatabase = false;
    bool hasBackupEngineState = false;
    bool hasWarpManifests = false;
    bool hasRecoveryBootstrap = false;

    bool operator==(const RenterdExistingPrivateState&) const = default;
};

// warpRoot: the shared Zira folder (sharedWarpRootURL in the program).
RenterdExistingPrivateState inspectExistingPrivateState(const RenterdLaunchConfiguration& configuration,
                                                        const std::filesystem::path& warpRoot);

} // namespace tess
