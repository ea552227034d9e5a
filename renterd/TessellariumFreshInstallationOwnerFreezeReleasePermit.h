#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tess {

// What a Fresh Installation presents with a daemon request or lifecycle call made on its behalf. The
// request layer hands the nonce and the generation to the freeze verifier before and after sending.
struct TessellariumFreshInstallationOwnerFreezeReleasePermit {
    std::string transactionNonce; // 64 hexadecimal digits
    std::int64_t expectedConfirmedRecoveryGeneration = 0;
    std::optional<std::chrono::system_clock::time_point> idempotentReplayTimestamp;

    bool operator==(const TessellariumFreshInstallationOwnerFreezeReleasePermit&) const = default;
};

} // namespace tess
