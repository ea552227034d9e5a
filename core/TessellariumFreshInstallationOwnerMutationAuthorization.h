#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tess {

// The capability a caller presents for an owner mutation during a Fresh Installation transaction.
struct TessellariumFreshInstallationOwnerMutationAuthorization {
    std::string transactionNonce;                         // 64 hexadecimal digits
    std::int64_t expectedConfirmedRecoveryGeneration = 0; // above 0

    bool operator==(const TessellariumFreshInstallationOwnerMutationAuthorization&) const = default;
};

// Checks an authorization against the active Fresh Installation owner freeze: returns when it matches,
// otherwise throws `BackupEngineError` case `stageFailed` with stage "Fresh Installation owner freeze".
// It changes nothing and may be called repeatedly.
using FreshInstallationOwnerMutationAuthorizationVerifier = std::function<void(
    const std::string& transactionNonce, std::int64_t expectedConfirmedRecoveryGeneration)>;

// The Fresh Installation subsystem owns the persisted freeze authority and installs its verifier here
// when it starts. Until one is installed every authorization is refused, so nothing passes unverified.
void setFreshInstallationOwnerMutationAuthorizationVerifier(
    FreshInstallationOwnerMutationAuthorizationVerifier verifier);
void verifyFreshInstallationOwnerMutationAuthorization(
    const TessellariumFreshInstallationOwnerMutationAuthorization& authorization);

} // namespace tess
