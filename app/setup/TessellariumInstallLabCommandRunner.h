#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tess {

struct TessellariumInstallLabCommandResult {
    std::string executablePath;
    std::vector<std::string> arguments;
    std::int32_t exitCode = 0;
    // Standard output and standard error as one stream; empty when the bytes are not UTF-8.
    std::string combinedOutput;
    bool operator==(const TessellariumInstallLabCommandResult&) const = default;
};

// Runs a tool as a child process and blocks the calling thread until it ends or the time limit
// passes. A launch failure is thrown as it is; a tool still running at the limit is asked to end
// (and killed after a short grace) and reported as timed out; a non-zero exit is an error unless
// accepted. Errors are BackupEngineError stageFailed "Install Lab command".
TessellariumInstallLabCommandResult runInstallLabCommand(const std::string& executablePath,
                                                         const std::vector<std::string>& arguments,
                                                         bool acceptsNonZeroExit, double timeLimitSeconds);

} // namespace tess
