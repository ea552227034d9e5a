#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <qcoro/qcorotask.h>

// A new wallet seed, made by the daemon's own executable run once with the argument "seed".
namespace tess {

struct RenterdWalletSeed {
    // As printed (spacing and case unchanged), trimmed; never empty.
    std::string recoveryPhrase;
    std::optional<std::string> address;

    bool operator==(const RenterdWalletSeed&) const = default;
};

// The command makes a seed at once; one that hangs is stopped rather than waited for forever.
inline constexpr std::chrono::seconds kDaemonSeedCommandTimeLimit{60};

// Reads the phrase and the address out of the command's output.
RenterdWalletSeed parseDaemonSeedOutput(int terminationStatus, std::string_view output);

// Blocking. Launch failures are the platform's error (ChildProcessError); the rest
// RenterdServiceError seedGenerationFailed.
RenterdWalletSeed runDaemonSeedCommand(const std::filesystem::path& executable,
                                       std::chrono::milliseconds timeLimit = kDaemonSeedCommandTimeLimit);

// The same off the main thread.
QCoro::Task<RenterdWalletSeed>
generateWalletSeed(std::filesystem::path executable,
                   std::chrono::milliseconds timeLimit = kDaemonSeedCommandTimeLimit);

} // namespace tess
