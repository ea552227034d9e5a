// The Fresh Installation transaction as the program has it: the capability check over the engine and the
// freeze gate, and the guarded archive's neighbours.

#include "app/TessellariumAppComposition.h"

#include "core/TessellariumFreshInstallationOwnerMutationAuthorization.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "engine/controller/BackupEngineController.h"
#include "platform/base/Paths.h"
#include "platform/process/ChildProcess.h"
#include "recovery-lab/TessellariumFreshInstallationTransaction.h"
#include "recovery-lab/TessellariumRecoveryLabController.h"
#include "recovery-lab/TessellariumRecoveryLabPrivateStateCopy.h"
#include "recovery-lab/TessellariumRecoveryLabSeedCopy.h"
#include "renterd/RenterdService.h"
#include "renterd/livestate/RenterdLiveState.h"
#include "renterd/protected/RenterdProtectedCheckpointReadDaemon.h"
#include "renterd/seed/RenterdWalletSeedCustody.h"
#include "renterd/supervisor/RenterdSupervisor.h"

namespace tess {

TessellariumFreshInstallationCapabilityFacts
programFreshInstallationCapabilityFacts(BackupEngineController& engine,
                                        TessellariumOwnerMutationFreezeGate& gate)
{
    TessellariumFreshInstallationCapabilityFacts facts;
    facts.automaticSchedulingSuspended = [&engine] { return engine.runScheduling().isSuspendedForTests(); };
    facts.freezeIsActive = [&gate] { return gate.isActive(); };
    facts.markerPath = [] {
        const auto marker = TessellariumOwnerMutationFreezeGate::defaultMarkerPath();
        if (!marker)
            throw BackupEngineError::stageFailed(
                TessellariumOwnerMutationFreezeGate::kStageTitle,
                "The Tessellarium Application Support directory is unavailable.");
        return *marker;
    };
    return facts;
}

void installFreshInstallationCapability(BackupEngineController& engine,
                                        TessellariumOwnerMutationFreezeGate& gate)
{
    setFreshInstallationOwnerMutationAuthorizationVerifier(
        [facts = programFreshInstallationCapabilityFacts(engine, gate)](const std::string& nonce,
                                                                        std::int64_t generation) {
            verifyFreshInstallationCapability(facts, nonce, generation);
        });
}

TessellariumFreshInstallationTransactionEnvironment
makeProgramFreshInstallationEnvironment(TessellariumRecoveryLabController& lab,
                                        TessellariumOwnerMutationFreezeGate& gate, RenterdService& renterd)
{
    TessellariumFreshInstallationTransactionEnvironment e;
    e.programFolder = [] { return std::optional<std::filesystem::path>(paths::applicationSupport()); };
    e.verifyCapability = [](const TessellariumFreshInstallationOwnerMutationAuthorization& authorization) {
        verifyFreshInstallationOwnerMutationAuthorization(authorization);
    };
    e.freezeIsActive = [&gate] { return gate.isActive(); };
    // While the owner's state is frozen the seed is read as the keyring holds it: no cache, no migration.
    e.readActiveSeed = [&gate] {
        return gate.isActive() ? readActiveWalletSeedPhrase() : readCachedActiveWalletSeed();
    };
    e.sealingKey = [] { return savedSetupSealingKeyFromKeychain(); };
    e.savedSetupManifests = [&lab] { return lab.listArchiveManifests(); };
    // The daemon's own work stops before the copy; a daemon that still runs (the caller stops it exactly
    // first) keeps the capture from starting, since a copy of a database being written is no archive.
    e.requireDaemonQuiescent = [&renterd](const TessellariumFreshInstallationOwnerMutationAuthorization&) {
        renterd.protectedCheckpointReadDaemon().quiesceLifecycleForOwnerFreeze();
        renterd.protectedCheckpointReadDaemon().revokeLaunchAuthorization();
        const auto& process = renterd.supervisor().managedProcess();
        if ((process && process->isRunning()) || renterd.liveState.get().isProcessRunning)
            throw BackupEngineError::stageFailed(
                "Fresh Installation archive",
                "The exact existing Ziz3 Oreve daemon could not be stopped before Fresh Installation "
                "authority persistence.");
    };
    // Copied, never moved: the frozen owner state stays exactly as it is.
    e.captureLocalState = [&lab](const std::filesystem::path& work,
                                 TessellariumRecoveryLabArchiveManifest& manifest) {
        lab.copyActiveStateInto(work, manifest);
    };
    return e;
}

} // namespace tess
