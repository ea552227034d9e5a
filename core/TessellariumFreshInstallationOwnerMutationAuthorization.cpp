#include "core/TessellariumFreshInstallationOwnerMutationAuthorization.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"

#include <mutex>

namespace tess {

namespace {

std::mutex& verifierMutex()
{
    static std::mutex mutex;
    return mutex;
}

FreshInstallationOwnerMutationAuthorizationVerifier& installedVerifier()
{
    static FreshInstallationOwnerMutationAuthorizationVerifier verifier;
    return verifier;
}

} // namespace

void setFreshInstallationOwnerMutationAuthorizationVerifier(
    FreshInstallationOwnerMutationAuthorizationVerifier verifier)
{
    std::lock_guard guard(verifierMutex());
    installedVerifier() = std::move(verifier);
}

void verifyFreshInstallationOwnerMutationAuthorization(
    const TessellariumFreshInstallationOwnerMutationAuthorization& authorization)
{
    FreshInstallationOwnerMutationAuthorizationVerifier verifier;
    {
        std::lock_guard guard(verifierMutex());
        verifier = installedVerifier();
    }
    if (verifier) {
        verifier(authorization.transactionNonce, authorization.expectedConfirmedRecoveryGeneration);
        return;
    }
    const bool frozen = TessellariumOwnerMutationFreezeGate::shared().isActive();
    throw BackupEngineError::stageFailed(
        TessellariumOwnerMutationFreezeGate::kStageTitle,
        frozen ? "The persisted transaction-bound owner-freeze authority is missing."
               : "The exact transaction-bound owner freeze is not active.");
}

} // namespace tess
