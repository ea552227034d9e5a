/*
 * Lets an owner mutation through only by returning normally: the caller's authorization goes to
 * one process-wide, replaceable verifier, which throws to refuse. With no verifier installed the
 * check ends in a throw whatever the authorization holds.
 */
#include "core/TessellariumFreshInstallationOwnerMutationAuthorization.h"

#include "core/BackupEngineError.h"
#include "core/ReplaceableHook.h"
#include "core/TessellariumActivityLogFile.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"

#include <utility>

namespace tess {

namespace {

// Built on first use, so installing a verifier does not depend on the order in which source files
// initialise their statics.
ReplaceableHook<FreshInstallationOwnerMutationAuthorizationVerifier>& installedVerifier()
{
    static ReplaceableHook<FreshInstallationOwnerMutationAuthorizationVerifier> verifier;
    return verifier;
}

} // namespace

void setFreshInstallationOwnerMutationAuthorizationVerifier(
    FreshInstallationOwnerMutationAuthorizationVerifier verifier)
{
    installedVerifier().replace(std::move(verifier));
}

void verifyFreshInstallationOwnerMutationAuthorization(
    const TessellariumFreshInstallationOwnerMutationAuthorization& authorization)
{
    // The nonce is the transaction's secret: whatever later reports it, the diagnostics file must not.
    redactSecretInActivityLog(authorization.transactionNonce);
    // The local copy keeps the test and the call on the same verifier.
    const auto verifier = installedVerifier().current();
    if (verifier) {
        verifier(authorization.transactionNonce, authorization.expectedConfirmedRecoveryGeneration);
        return;
    }
    // An active gate does not grant permission here; it only selects the message.
    const bool frozen = TessellariumOwnerMutationFreezeGate::shared().isActive();
    throw BackupEngineError::stageFailed(
        TessellariumOwnerMutationFreezeGate::kStageTitle,
        frozen ? "The persisted transaction-bound owner-freeze authority is missing."
               : "The exact transaction-bound owner freeze is not active.");
}

} // namespace tess
