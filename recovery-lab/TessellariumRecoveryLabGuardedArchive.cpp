// The guarded stop-after-archive of a Fresh Installation: the one archive a transaction makes of the
// owner's funded setup while its harness freezes the owner's state. It runs as the ordinary
// stop-after-archive does (the gate held, both Zira locks, the daemon under a state replacement, the
// setup rollback journal before anything of the active state goes), with these differences: the gate is
// taken under the freeze through the capability, which is verified again before every step that changes
// something; the newest checkpoint is first proved durable while the protected checkpoint-read daemon
// runs; the daemon is stopped exactly rather than the ordinary way; the archive is the
// transaction's nonce-bound funded archive (staged, receipted and activated, or the one an earlier call
// activated, verified again); the settings go through the guarded settings write; and no saved setup
// is pruned, since every one the freeze began with must stay exactly as it was.

#include "recovery-lab/TessellariumRecoveryLabController.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "engine/recovery/TessellariumConfirmedRecoveryCheckpointReuse.h"
#include "engine/recovery/TessellariumRecoveryAnchorJournalFile.h"
#include "engine/restore/BackupEngineSharedUtilities.h"
#include "recovery-lab/TessellariumFreshInstallationTransaction.h"
#include "recovery-lab/TessellariumRecoveryLabSetupChangeSupport.h"
#include "recovery-lab/TessellariumRecoveryLabWarpState.h"
#include "renterd/RenterdServiceError.h"

namespace tess {

namespace fs = std::filesystem;
using Authorization = TessellariumFreshInstallationOwnerMutationAuthorization;

namespace {

constexpr const char* kGuardedArchiveStage = "Fresh Installation archive";
constexpr const char* kRunStage = "Recovery Lab";

} // namespace

void TessellariumRecoveryLabController::reportUncommittedArchiveFailure(const std::string& cause)
{
    update([&](auto& state) { state.lastErrorDescription = cause; });
    setStatusDescription("Setup archive/reset failed.");
    environment_.appendActivityLogEntry(kLogSource, "error",
                                        "Recovery Lab archive/reset failed: " + cause +
                                            " No active state was committed.");
}

void TessellariumRecoveryLabController::logAutomaticArchiveRollback(const std::string& archivePath)
{
    environment_.appendActivityLogEntry(kLogSource, "action",
                                        "The setup transition failed before commit, so Tessellarium "
                                        "automatically restored the exact archived state from " +
                                            archivePath + ".");
}

std::exception_ptr TessellariumRecoveryLabController::reportRolledBackArchiveFailure(const std::string& cause)
{
    update([&](auto& state) { state.lastErrorDescription = cause; });
    setStatusDescription("Setup archive/reset failed.");
    environment_.appendActivityLogEntry(kLogSource, "error",
                                        "Recovery Lab archive/reset failed: " + cause +
                                            " Tessellarium restored the exact archived setup automatically.");
    return std::make_exception_ptr(BackupEngineError::stageFailed(
        kRunStage, "The setup transition could not be committed. Tessellarium restored the exact archived "
                   "setup automatically. Cause: " +
                       cause));
}

std::exception_ptr TessellariumRecoveryLabController::reportFailedArchiveRollback(
    const std::string& cause, const std::exception_ptr& rollbackFailure, const std::string& archivePath)
{
    update([](auto& state) {
        state.lastErrorDescription = "Archive transition failed and automatic rollback needs attention.";
    });
    setStatusDescription("Setup archive rollback needs attention.");
    environment_.appendActivityLogEntry(
        kLogSource, "error",
        "The setup transition failed (" + cause + "); automatic archive rollback also failed (" +
            engineErrorText(rollbackFailure) + "). The archive remains available at " + archivePath + ".");
    return std::make_exception_ptr(BackupEngineError::stageFailed(
        kRunStage, "The setup transition failed, and automatic rollback also failed. The complete archive "
                   "remains at " +
                       archivePath + "."));
}

QCoro::Task<void> TessellariumRecoveryLabController::rollBackGuardedArchive(
    const TessellariumRecoveryLabArchiveManifest& archive, const Authorization& authorization,
    bool replacementActive, bool& replacementPending)
{
    auto& s = archiveServices_;
    auto& g = guardedRestoreServices_;
    const fs::path folder(archive.archivePath);
    verifyFreshInstallationOwnerMutationAuthorization(authorization);
    writeFreshSetupFailureEvidence(folder);
    const auto archivedSeed = archivedSeedOf(archive);
    if (!replacementActive) {
        s.beginStateReplacement();
        replacementPending = true;
    }
    // Under the freeze no daemon is stopped the ordinary way: the exact one goes again, if any came.
    auto stopping = g.stopDaemonForGuardedArchive(authorization, {});
    co_await std::move(stopping);
    verifyFreshInstallationOwnerMutationAuthorization(authorization);
    // The archive is copied back, never moved, so it stays the transaction's whole funded archive.
    reinstallArchivedSetup(folder, archivedSeed, authorization);
    // The daemon stays stopped with automatic starts suppressed: while the freeze holds, only the
    // transaction starts one (the protected daemon), and the funded setup is whole on disk for it.
    s.endStateReplacement(true);
    replacementPending = false;
    verifyFreshInstallationOwnerMutationAuthorization(authorization);
    stateFiles_.removeSetupRollbackJournal();
    noteDurableStep("journal-removed");
}

QCoro::Task<TessellariumRecoveryLabArchiveManifest>
TessellariumRecoveryLabController::archiveLocalStateAndStopGuarded(Authorization authorization,
                                                                   std::stop_token token)
{
    auto& s = archiveServices_;
    auto& g = guardedRestoreServices_;
    if (!g.transaction || !g.beginReflectedSeedRecovery || !g.readActiveSeedWithoutMigration ||
        !g.replaceRestorableSettings || !g.stopDaemonForGuardedArchive ||
        !g.startProtectedCheckpointReadDaemon || !g.requirePersistedEngineStateSafe ||
        !g.requireSavedWarpStateReadable || !s.ensureNoOtherCoreOperationIsActive ||
        !s.beginStateReplacement || !s.endStateReplacement || !s.deleteActiveSeed ||
        !s.resetLocalBackupStateAfterGuardedArchive)
        throw BackupEngineError::stageFailed(kGuardedArchiveStage,
                                             "The guarded Fresh Installation archive is not available.");
    const auto& nonce = authorization.transactionNonce;
    const auto generation = authorization.expectedConfirmedRecoveryGeneration;
    ensureNoOtherCoreOperationIsActive(s.ensureNoOtherCoreOperationIsActive, "archive local state", false);
    // Under the freeze every other begin is refused: the gate admits this run through the capability.
    g.beginReflectedSeedRecovery("Archiving local setup safely.", authorization);
    if (s.cancelPendingMaintenanceJobs)
        s.cancelPendingMaintenanceJobs();
    markRestoreRunStarted("Archiving local app and Ziz3 Oreve state.");

    std::exception_ptr failure;
    std::optional<TessellariumRecoveryLabArchiveManifest> manifest;
    std::vector<std::shared_ptr<void>> warpLocks;
    bool underJournal = false;
    bool replacementActive = false;
    bool replacementPending = false;
    try {
        if (s.acquireWarpLock && sharedWarpRoot())
            for (const char* name :
                 {recoverylab::kWarpMutationLockName, recoverylab::kWarpCachedItemsLockName}) {
                auto acquiring = s.acquireWarpLock(name, recoverylab::kWarpLockTimeout, token);
                warpLocks.push_back(co_await std::move(acquiring));
            }
        // Once the seed leaves the keyring the setup is found again from it alone: the newest checkpoint
        // must be the frozen generation's, its anchors at least broadcast, proved from the anchor journal
        // while the protected checkpoint-read daemon is the one that runs, before the proof and again
        // after it (the capability verified before each start).
        const auto program = programFolder();
        if (!program)
            throw BackupEngineError::stageFailed(kGuardedArchiveStage,
                                                 "The program's folders are not available.");
        verifyFreshInstallationOwnerMutationAuthorization(authorization);
        {
            auto starting = g.startProtectedCheckpointReadDaemon(authorization, token);
            co_await std::move(starting);
        }
        TessellariumCheckpointReuseSources proofSources;
        proofSources.requirePersistedEngineStateSafe = g.requirePersistedEngineStateSafe;
        proofSources.requireSavedWarpStateReadable = g.requireSavedWarpStateReadable;
        proofSources.activeSeedPhrase = g.readActiveSeedWithoutMigration;
        proofSources.anchorJournal = *program / "BackupEngine" / kRecoveryAnchorJournalFileName;
        (void)validateConfirmedRecoveryCheckpointReuse(proofSources, generation);
        verifyFreshInstallationOwnerMutationAuthorization(authorization);
        {
            auto starting = g.startProtectedCheckpointReadDaemon(authorization, token);
            co_await std::move(starting);
        }
        // A staging intent that cannot be read cleanly stops the run before the daemon is stopped.
        (void)g.transaction->readStagingIntent(false);
        // The daemon is quiet before any archive file is written: the exact process stopped under a
        // state replacement, so that nothing starts it again on a state half archived.
        s.beginStateReplacement();
        replacementActive = true;
        replacementPending = true;
        auto stopping = g.stopDaemonForGuardedArchive(authorization, token);
        co_await std::move(stopping);
        // The funded archive: reconciled, bound to the funded seed and to the saved setups the freeze
        // began with, then staged, receipted and activated, or the activated one verified again.
        manifest = g.transaction->archiveFundedSetup(authorization);
        noteDurableStep("archive-committed");
        stateFiles_.writeSetupRollbackJournal(
            manifest->archivePath, std::nullopt,
            TessellariumRecoveryLabArchiveTransactionPurpose::stopAfterArchive);
        underJournal = true;
        noteDurableStep("journal-written");
        verifyFreshInstallationOwnerMutationAuthorization(authorization);
        stateFiles_.removeArchivedActiveState(manifest->movedPaths, manifest->archivedUserDefaultsKeys,
                                              [this] { noteDurableStep("active-removed"); });
        // The restorable settings went into the archive; under the freeze they go from the settings file
        // only through the guarded write.
        g.replaceRestorableSettings({}, authorization);
        noteDurableStep("settings-cleared");
        // The engine forgets the archived setup and saves its empty configuration under the capability;
        // one that does not read back exactly puts the archived setup back. What the other services still
        // hold of it goes with it.
        s.resetLocalBackupStateAfterGuardedArchive(authorization);
        if (s.reloadSettingsStores)
            s.reloadSettingsStores();
        if (s.reloadGuidedSetup)
            s.reloadGuidedSetup();
        if (s.resetDaemonServiceState)
            s.resetDaemonServiceState();
        if (s.resetLocalWarpState && recoverylab::archiveCarriesWarpState(manifest->archivePath))
            s.resetLocalWarpState();
        // The active seed goes only once the archive's sealed copy opens to the same phrase, read as the
        // keyring holds it (nothing migrated under the freeze).
        const auto archived = archivedSeedOf(*manifest);
        const auto active = g.readActiveSeedWithoutMigration();
        if (!active || active->empty() || !archived ||
            normalizedSeedPhrase(*archived) != normalizedSeedPhrase(*active))
            throw RenterdServiceError::withText(
                RenterdServiceError::Kind::seedGenerationFailed,
                "The archived seed copy did not match the active Keychain seed.");
        s.deleteActiveSeed();
        noteDurableStep("seed-retired");
        // Common Documents still published the archived setup's newest snapshot; with no seed in force
        // it reads its folder again and says it has none, as a launch of this stopped state would.
        if (s.reloadCommonDocuments)
            s.reloadCommonDocuments();
        // Out of service: the daemon stays stopped with automatic starts suppressed.
        s.endStateReplacement(true);
        replacementActive = false;
        replacementPending = false;
        setStatusDescription("Archived local state. Ziz3 Oreve is stopped for install testing.");
        if (s.requestLiveStateRefresh) {
            try {
                auto refreshing = s.requestLiveStateRefresh();
                co_await std::move(refreshing);
            } catch (...) {
                // Retried by its own schedule.
            }
        }
        // The commit: the journal goes, and the active state is the stopped, empty one.
        verifyFreshInstallationOwnerMutationAuthorization(authorization);
        stateFiles_.removeSetupRollbackJournal();
        noteDurableStep("journal-removed");
        underJournal = false;
    } catch (...) {
        failure = std::current_exception();
    }
    // Nothing below takes a Zira lock again: the way back runs without them.
    while (!warpLocks.empty())
        warpLocks.pop_back();

    // The staging intent is brought back to a state the transaction can go on from whenever no setup
    // rollback journal owns it; a reconciliation that fails leaves every unknown object as it is.
    const auto reconciliationFailure = [&]() -> std::exception_ptr {
        if (stateFiles_.setupRollbackJournalExists())
            return nullptr;
        return recoverylab::failureOf([&] {
            verifyFreshInstallationOwnerMutationAuthorization(authorization);
            (void)g.transaction->reconcileArchiveTransaction(nonce, generation);
        });
    };
    const auto unreconciled = [](const std::exception_ptr& cause, const std::exception_ptr& reconciliation) {
        return std::make_exception_ptr(BackupEngineError::stageFailed(
            kRunStage,
            "The Fresh Installation archive failed, and its authenticated staging intent could not "
            "be reconciled. Every unknown object was retained. Cause: " +
                engineErrorText(cause) + ". Reconciliation: " + engineErrorText(reconciliation)));
    };
    std::exception_ptr thrown = failure;
    if (failure && !underJournal) {
        if (const auto reconciliation = reconciliationFailure())
            thrown = unreconciled(failure, reconciliation);
        else
            reportUncommittedArchiveFailure(engineErrorText(failure));
    } else if (failure) {
        const auto cause = engineErrorText(failure);
        std::exception_ptr rollbackFailure;
        try {
            auto rollingBack =
                rollBackGuardedArchive(*manifest, authorization, replacementActive, replacementPending);
            co_await std::move(rollingBack);
        } catch (...) {
            rollbackFailure = std::current_exception();
        }
        if (rollbackFailure) {
            // The journal and the archive stay: the launch after the freeze takes the rollback up again.
            thrown = reportFailedArchiveRollback(cause, rollbackFailure, manifest->archivePath);
        } else {
            logAutomaticArchiveRollback(manifest->archivePath);
            const auto reconciliation = reconciliationFailure();
            thrown = reconciliation ? unreconciled(failure, reconciliation)
                                    : reportRolledBackArchiveFailure(cause);
        }
    }
    if (replacementPending)
        s.endStateReplacement(true);
    if (!failure) {
        const auto& path = manifest->archivePath;
        environment_.appendActivityLogEntry(kLogSource, "action",
                                            "Archived local state to " + path +
                                                " and stopped local services without deleting remote data.");
        setStatusDescription("Local state is archived and services are stopped. Archive is ready at " + path +
                             ".");
    }
    finishArchiveRun();
    if (thrown)
        std::rethrow_exception(thrown);
    co_return *manifest;
}

} // namespace tess
