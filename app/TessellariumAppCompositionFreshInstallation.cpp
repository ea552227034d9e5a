// The Fresh Installation transaction as the program has it: the capability check over the engine and the
// freeze gate, and the guarded archive's neighbours.

#include "app/TessellariumAppComposition.h"

#include "core/TessellariumFreshInstallationOwnerMutationAuthorization.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/TessellariumSettingsRestoreSurfaces.h"
#include "core/TessellariumSettingsStore.h"
#include "core/runtime/RunDetached.h"
#include "engine/controller/BackupEngineController.h"
#include "platform/base/Paths.h"
#include "platform/process/ChildProcess.h"
#include "recovery-lab/TessellariumFreshInstallationTransaction.h"
#include "recovery-lab/TessellariumRecoveryLabController.h"
#include "recovery-lab/TessellariumRecoveryLabPrivateStateCopy.h"
#include "recovery-lab/TessellariumRecoveryLabSeedCopy.h"
#include "renterd/RenterdService.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/livestate/RenterdLiveState.h"
#include "renterd/protected/RenterdProtectedCheckpointReadDaemon.h"
#include "renterd/records/RenterdStateRecords.h"
#include "renterd/seed/RenterdWalletSeedCustody.h"
#include "renterd/seedrecovery/RenterdSeedRecovery.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"
#include "renterd/supervisor/RenterdProcessTable.h"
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
    // The strict inventory: a stray file, a partial archive or an invalid manifest stops the transaction
    // rather than leaving a saved setup out of what it must find again unchanged.
    e.savedSetupManifests = [&lab] { return lab.strictArchiveInventory(); };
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

namespace {

using Authorization = TessellariumFreshInstallationOwnerMutationAuthorization;

// No daemon of the saved configuration may run: the managed one, or any other serving its data.
QCoro::Task<void> requireNoDaemonForSeedlessRebind(RenterdService& renterd, std::stop_token token)
{
    constexpr const char* present =
        "A matching Ziz3 Oreve daemon was present during seedless funded-archive rebind.";
    const auto& process = renterd.supervisor().managedProcess();
    if (process && process->isRunning())
        throw RenterdServiceError::databaseMaintenanceFailure(present);
    std::optional<RenterdLaunchConfiguration> configuration;
    try {
        configuration = renterd.existingLaunchConfiguration();
    } catch (...) {
        // No saved configuration: no daemon of this setup was ever launched.
    }
    if (!configuration)
        co_return;
    auto listing = runDetached(
        [configuration = *configuration] {
            return listMatchingDaemonProcessIdentifiers(configuration, true);
        },
        token);
    if (!(co_await std::move(listing)).empty())
        throw RenterdServiceError::databaseMaintenanceFailure(present);
}

// The protected daemon stopped exactly under the capability: its launch authorisation revoked first, so
// that nothing relaunches it while it goes, the guarded tasks the stop captured awaited, and no daemon of
// the saved setup left half a second later (the hand-over replaces that daemon's database next).
QCoro::Task<void> stopProtectedDaemonUnderAuthorization(RenterdService& renterd, Authorization authorization,
                                                        std::stop_token token)
{
    verifyFreshInstallationOwnerMutationAuthorization(authorization);
    renterd.protectedCheckpointReadDaemon().revokeLaunchAuthorization();
    const auto configuration = renterd.existingLaunchConfiguration();
    auto stopping = renterd.stopExactDaemon(true, configuration, true, token);
    (void)co_await std::move(stopping);
    auto quiescing = renterd.protectedCheckpointReadDaemon().awaitGuardedTaskQuiescence(token);
    co_await std::move(quiescing);
    verifyFreshInstallationOwnerMutationAuthorization(authorization);
    auto exiting = waitForMatchingDaemonsToExit(configuration, std::chrono::milliseconds(500), token);
    if (!co_await std::move(exiting))
        throw RenterdServiceError::databaseMaintenanceFailure(
            "The restored saved setup's protected Ziz3 Oreve process remained active after its exact stop.");
}

// Under the freeze the restore's start goes through the ordinary start decision, which routes it to the
// protected daemon while the armed capability still verifies (the arming stays until the restore ends).
QCoro::Task<void> queueProtectedLaunch(RenterdService& renterd, Authorization authorization,
                                       std::stop_token token)
{
    auto queueing = renterd.queueProtectedLaunchForSavedSetupRestore(authorization, token);
    co_await std::move(queueing);
}

// Under the freeze no daemon may be stopped the ordinary way: the protected launch authorisation is
// revoked, automatic starts suppressed, and no daemon of the saved configuration may be left (proved
// twice, the capability verified around it).
QCoro::Task<void> quiesceDaemonForSeedlessRebind(RenterdService& renterd, Authorization authorization,
                                                 std::stop_token token)
{
    verifyFreshInstallationOwnerMutationAuthorization(authorization);
    renterd.protectedCheckpointReadDaemon().revokeLaunchAuthorization();
    renterd.supervisor().setAutomaticStartSuppressed(true);
    co_await requireNoDaemonForSeedlessRebind(renterd, token);
    renterd.markRenterdStopped();
    renterd.supervisor().setAutomaticStartSuppressed(true);
    verifyFreshInstallationOwnerMutationAuthorization(authorization);
    co_await requireNoDaemonForSeedlessRebind(renterd, token);
    verifyFreshInstallationOwnerMutationAuthorization(authorization);
}

// The funded setup's daemon stopped exactly and the service's guarded tasks awaited, so that nothing
// writes into what the guarded archive takes or puts back.
QCoro::Task<void> stopDaemonForGuardedArchive(RenterdService& renterd, Authorization authorization,
                                              std::stop_token token)
{
    // Nothing relaunches the protected daemon while the exact one goes, and a stop that is refused
    // leaves no grant in force either: the revocation comes before every check.
    renterd.protectedCheckpointReadDaemon().revokeLaunchAuthorization();
    if (!renterd.isOwnerFreezeActive())
        throw RenterdServiceError::databaseMaintenanceFailure(
            "The Fresh Installation owner-freeze authority was missing before protected daemon shutdown.");
    verifyFreshInstallationOwnerMutationAuthorization(authorization);
    std::optional<RenterdLaunchConfiguration> configuration;
    try {
        configuration = renterd.existingLaunchConfiguration();
    } catch (...) {
        // Without a saved configuration no daemon of this setup was ever launched; one the service
        // still runs is refused by the archive's own quiescence check.
    }
    if (configuration) {
        auto stopping = renterd.stopExactDaemon(true, *configuration, true, token);
        (void)co_await std::move(stopping);
    }
    auto quiescing = renterd.protectedCheckpointReadDaemon().awaitGuardedTaskQuiescence(token);
    co_await std::move(quiescing);
    verifyFreshInstallationOwnerMutationAuthorization(authorization);
}

} // namespace

void persistSettingsChangeUnderCapability(
    TessellariumSettingsStore& settings,
    const std::function<void(std::map<std::string, plist::Value>&)>& change,
    const Authorization& authorization, const char* stage)
{
    const auto verify = [&authorization] {
        verifyFreshInstallationOwnerMutationAuthorization(authorization);
    };
    std::lock_guard guard(settings.lock());
    verify();
    const auto current = settings.loadedValues();
    if (!current)
        throw BackupEngineError::stageFailed(stage, TessellariumSettingsStore::kUnreadableMessage);
    plist::Dictionary replaced = *current;
    change(replaced);
    std::exception_ptr failure;
    try {
        (void)settings.writeSettingsFile(plist::encodeBinary(plist::Value(replaced)), *current, verify);
    } catch (...) {
        failure = std::current_exception();
    }
    settings.reload();
    if (failure)
        std::rethrow_exception(failure);
    verify();
}

TessellariumRecoveryLabGuardedRestoreServices
makeProgramGuardedRestoreServices(TessellariumFreshInstallationArchiveTransaction& transaction,
                                  RenterdService& renterd, TessellariumSettingsStore& settings)
{
    TessellariumRecoveryLabGuardedRestoreServices g;
    g.transaction = &transaction;
    g.beginReflectedSeedRecovery = [](std::string detail, const Authorization& authorization) {
        TessellariumOperationGate::shared().beginReflectedOperationWithFreezeAuthority(
            TessellariumOperationKind::seedRecovery, std::move(detail), authorization);
    };
    g.readActiveSeedWithoutMigration = [] { return readActiveWalletSeedPhrase(); };
    g.quiesceDaemonForSeedlessRebind = [&renterd](Authorization authorization,
                                                  std::stop_token token) -> QCoro::Task<void> {
        co_await quiesceDaemonForSeedlessRebind(renterd, authorization, token);
    };
    g.prepareSavedSetupHistory = [&renterd](std::filesystem::path database, Authorization authorization,
                                            std::stop_token token) -> QCoro::Task<void> {
        RenterdSavedSetupHistoryGuard guard;
        guard.verify = [authorization] { verifyFreshInstallationOwnerMutationAuthorization(authorization); };
        guard.proveDaemonAbsent = [&renterd, authorization](std::stop_token stop) -> QCoro::Task<void> {
            co_await quiesceDaemonForSeedlessRebind(renterd, authorization, stop);
        };
        auto preparing =
            renterd.seedRecovery().prepareSavedSetupHistory(std::move(database), token, std::move(guard));
        co_await std::move(preparing);
    };
    g.replaceRestorableSettings = [&settings](const std::map<std::string, plist::Value>& values,
                                              const Authorization& authorization) {
        persistSettingsChangeUnderCapability(
            settings,
            [&values](std::map<std::string, plist::Value>& replaced) {
                for (const auto& key : restorableSettingsKeys())
                    replaced.erase(key);
                for (const auto& [key, value] : values)
                    replaced.insert_or_assign(key, value);
            },
            authorization, "Fresh Installation settings restore");
    };
    g.startProtectedDaemon = [&renterd](Authorization authorization,
                                        std::stop_token token) -> QCoro::Task<void> {
        auto arming = renterd.armFreshInstallationSavedSetupRestore(authorization, token);
        co_await std::move(arming);
        co_await queueProtectedLaunch(renterd, authorization, token);
    };
    g.endProtectedStart = [&renterd] { renterd.endFreshInstallationSavedSetupRestore(); };
    g.stopDaemonForGuardedArchive = [&renterd](Authorization authorization,
                                               std::stop_token token) -> QCoro::Task<void> {
        co_await stopDaemonForGuardedArchive(renterd, authorization, token);
    };
    // Under the freeze only the protected daemon may run. Its launch is granted once the daemon of the
    // saved configuration is stopped exactly and the guarded tasks are quiescent, unless a grant is in
    // force already (a daemon proved for this transaction is then reused).
    g.startProtectedCheckpointReadDaemon = [&renterd](Authorization authorization,
                                                      std::stop_token token) -> QCoro::Task<void> {
        const auto verify = [authorization] {
            verifyFreshInstallationOwnerMutationAuthorization(authorization);
        };
        verify();
        auto& daemon = renterd.protectedCheckpointReadDaemon();
        if (!daemon.isLaunchAuthorizedAfterGuardedTaskQuiescence()) {
            co_await stopDaemonForGuardedArchive(renterd, authorization, token);
            auto granting = daemon.authorizeProtectedLaunchAfterGuardedTaskQuiescence(token);
            co_await std::move(granting);
            verify();
        }
        auto starting = daemon.startProtectedCheckpointReadDaemon(token);
        co_await std::move(starting);
        verify();
    };
    g.stopProtectedDaemon = [&renterd](Authorization authorization,
                                       std::stop_token token) -> QCoro::Task<void> {
        co_await stopProtectedDaemonUnderAuthorization(renterd, authorization, token);
    };
    g.verifyRecoveredCursor = [&renterd](std::string bytes, Authorization authorization,
                                         std::stop_token token) -> QCoro::Task<void> {
        RenterdRecoveredMetadataGuard guard;
        guard.verify = [authorization] { verifyFreshInstallationOwnerMutationAuthorization(authorization); };
        guard.stopProtectedDaemon = [&renterd, authorization](std::stop_token stop) -> QCoro::Task<void> {
            co_await stopProtectedDaemonUnderAuthorization(renterd, authorization, stop);
        };
        guard.relaunchProtectedDaemon = [&renterd, authorization](std::stop_token stop) -> QCoro::Task<void> {
            co_await queueProtectedLaunch(renterd, authorization, stop);
        };
        guard.readChainState = [&renterd, authorization](std::stop_token stop) {
            return renterd.protectedCheckpointReadDaemon().fetchConsensusAndWalletStateUnderAuthorization(
                [authorization] { verifyFreshInstallationOwnerMutationAuthorization(authorization); }, stop);
        };
        auto verifying = renterd.seedRecovery().verifyRecoveredCursorInCompactConsensus(
            std::move(bytes), std::move(guard), token);
        co_await std::move(verifying);
    };
    return g;
}

} // namespace tess
