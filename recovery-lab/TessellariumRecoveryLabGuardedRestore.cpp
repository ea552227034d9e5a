// The guarded saved-setup restore of a Fresh Installation transaction. While the harness freezes the
// owner's state the setup to restore is never chosen by the caller: it is the one funded archive whose
// receipt the transaction's nonce and generation authenticate, over an inventory of the other saved
// setups that is unchanged since the freeze began. The physically fresh, seedless state it replaces is
// itself archived first as the transaction's disposable rollback archive (staged, receipted and
// activated under the intent), the setup rollback journal names both, and only then does anything of
// the active state go. The capability is verified again around every step that changes something.

#include "recovery-lab/TessellariumRecoveryLabController.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "core/runtime/Cancellation.h"
#include "engine/restore/BackupEngineSharedUtilities.h"
#include "platform/TimeSource.h"
#include "platform/base/AtomicFile.h"
#include "recovery-lab/TessellariumFreshInstallationRecords.h"
#include "recovery-lab/TessellariumFreshInstallationTransaction.h"
#include "recovery-lab/TessellariumRecoveryLabDatabaseSnapshot.h"
#include "recovery-lab/TessellariumRecoveryLabSeedCopy.h"
#include "recovery-lab/TessellariumRecoveryLabSetupChangeSupport.h"
#include "recovery-lab/TessellariumSavedSetupArchivedPreferences.h"

#include <algorithm>

namespace tess {

namespace fs = std::filesystem;
using Authorization = TessellariumFreshInstallationOwnerMutationAuthorization;
using Kind = TessellariumFreshInstallationArchiveTransactionKind;
using Phase = TessellariumFreshInstallationArchiveTransactionIntentPhase;
using Receipt = TessellariumFreshInstallationArchiveTransactionReceipt;

struct TessellariumRecoveryLabController::GuardedRestoreSelection {
    TessellariumRecoveryLabArchiveManifest manifest;
    Receipt receipt;
};

namespace {

constexpr const char* kGuardedRestoreStage = "Restore saved setup";

[[noreturn]] void refuseGuardedRestore(const std::string& message)
{
    throw BackupEngineError::stageFailed(kGuardedRestoreStage, message);
}

} // namespace

TessellariumRecoveryLabController::GuardedRestoreSelection
TessellariumRecoveryLabController::checkGuardedRestorePreconditions(const Authorization& authorization)
{
    auto& transaction = *guardedRestoreServices_.transaction;
    const auto& nonce = authorization.transactionNonce;
    const auto generation = authorization.expectedConfirmedRecoveryGeneration;
    if (stateFiles_.setupRollbackJournalExists())
        refuseGuardedRestore("A previous setup rollback transaction still needs recovery.");
    const auto root = stateFiles_.archivesDirectory();
    const auto inventory = stateFiles_.strictArchiveInventory(root);
    std::vector<Receipt> receipts;
    for (const auto& manifest : inventory)
        if (auto receipt = transaction.readArchiveReceipt(manifest.archivePath, false))
            receipts.push_back(std::move(*receipt));
    // An invalid nonce has the empty commitment, which no receipt carries.
    const auto commitment = freshInstallationTransactionCommitment(nonce);
    const auto ofThisTransaction = [&](const Receipt& receipt) {
        return !commitment.empty() && receipt.transactionCommitmentSHA256 == commitment;
    };
    std::vector<Receipt> funded;
    for (const auto& receipt : receipts)
        if (receipt.kind == Kind::fundedArchive && ofThisTransaction(receipt) &&
            receipt.expectedConfirmedRecoveryGeneration == generation)
            funded.push_back(receipt);
    const auto bound = std::count_if(receipts.begin(), receipts.end(), ofThisTransaction);
    if (funded.size() != 1 || bound != 1)
        refuseGuardedRestore(
            "The nonce-bound funded archive was missing, duplicated, or still paired with an unresolved "
            "rollback archive.");
    auto manifest = transaction.verifyArchiveReceipt(funded.front(), Kind::fundedArchive, nonce, generation);
    // The saved setups that existed when the freeze began are exactly those still here.
    verifyBaselineArchiveInventory(inventory, {manifest.archivePath},
                                   funded.front().baselineArchiveInventoryHMACSHA256, nonce);
    const auto seed = guardedRestoreServices_.readActiveSeedWithoutMigration();
    if (seed && !seed->empty())
        refuseGuardedRestore(
            "Guarded Fresh Installation restore requires the exact seedless pre-restore state.");
    // The fresh state goes into the disposable rollback archive, which is retired later: a Zira of it
    // would go with it, so none may be visible. Without a Zira folder no Zira state is part of a setup.
    const bool warpIsPartOfTheSetup = sharedWarpRoot().has_value();
    if (!archiveServices_.backupManifestCount || archiveServices_.backupManifestCount() != 0 ||
        (warpIsPartOfTheSetup &&
         (!archiveServices_.visibleWarpManifestCount || archiveServices_.visibleWarpManifestCount() != 0)))
        refuseGuardedRestore(
            "Guarded Fresh Installation restore requires zero committed local Backup and Zira manifests "
            "before owner state is replaced.");
    return {std::move(manifest), funded.front()};
}

TessellariumRecoveryLabArchiveManifest
TessellariumRecoveryLabController::archiveFreshStateBeforeGuardedRestore(
    const TessellariumRecoveryLabArchiveManifest& selected, const Receipt& funded,
    const Authorization& authorization)
{
    auto& transaction = *guardedRestoreServices_.transaction;
    const auto& nonce = authorization.transactionNonce;
    const auto generation = authorization.expectedConfirmedRecoveryGeneration;
    // A failed capability check is told as it is: nothing was touched that needs reconciling.
    verifyFreshInstallationOwnerMutationAuthorization(authorization);
    TessellariumRecoveryLabArchiveManifest result;
    std::exception_ptr failure = recoverylab::failureOf([&] {
        const auto intent = transaction.reconcileArchiveTransaction(nonce, generation);
        if (!intent || intent->fundedArchivePath != selected.archivePath ||
            intent->baselineArchiveInventoryHMACSHA256 != funded.baselineArchiveInventoryHMACSHA256 ||
            intent->fundedSeedIdentityHMACSHA256 != funded.activeSeedIdentityHMACSHA256)
            refuseGuardedRestore(
                "The nonce-bound funded archive intent did not match the selected owner archive.");
        if (intent->phase == Phase::fundedArchiveActivated) {
            const auto staging = transaction.beginArchiveStaging(
                Kind::disposableRollback, nonce, generation, intent->baselineArchiveInventoryHMACSHA256,
                intent->fundedSeedIdentityHMACSHA256, intent);
            const auto seed = guardedRestoreServices_.readActiveSeedWithoutMigration();
            if (seed && !seed->empty())
                refuseGuardedRestore("The physically fresh rollback setup unexpectedly contained a seed.");
            TessellariumRecoveryLabArchiveManifest manifest;
            manifest.version = 4;
            manifest.createdAt = std::chrono::floor<std::chrono::seconds>(tess::now());
            manifest.archivePath = staging.archive.string();
            copyActiveStateInto(staging.workDirectory, manifest);
            // The chain data stays in place for the restored setup: it is public and shared.
            manifest.keptConsensusPaths.clear();
            manifest.notes = restoreRollbackArchiveManifestNotes();
            transaction.writeArchiveManifest(manifest, staging.workDirectory, staging.archive);
            transaction.writeArchiveReceipt(staging.archive.string(), staging.workDirectory,
                                            Kind::disposableRollback, nonce, generation,
                                            intent->baselineArchiveInventoryHMACSHA256);
            result =
                transaction.activateStagedArchive(staging.intent, Kind::disposableRollback, nonce, generation)
                    .second;
            noteDurableStep("archive-committed");
        } else if (intent->phase == Phase::rollbackArchiveActivated) {
            // A restore that stopped after the activation runs again from the activated archive.
            if (!intent->rollbackArchivePath)
                refuseGuardedRestore("The activated rollback archive receipt was missing.");
            const auto archive = stateFiles_.validatedArchiveURL(*intent->rollbackArchivePath);
            std::optional<Receipt> receipt;
            try {
                receipt = transaction.readArchiveReceipt(archive, true);
            } catch (const BackupEngineError&) {
                receipt.reset();
            }
            if (!receipt)
                refuseGuardedRestore("The activated rollback archive receipt was missing.");
            result = transaction.verifyArchiveReceipt(*receipt, Kind::disposableRollback, nonce, generation);
        } else {
            refuseGuardedRestore(
                "The Fresh Installation transaction was not ready to stage one rollback archive.");
        }
        verifyFreshInstallationOwnerMutationAuthorization(authorization);
        stateFiles_.writeSetupRollbackJournal(
            result.archivePath, selected.archivePath,
            TessellariumRecoveryLabArchiveTransactionPurpose::restoreSavedSetup);
        noteDurableStep("journal-written");
        verifyFreshInstallationOwnerMutationAuthorization(authorization);
        stateFiles_.removeArchivedActiveState(result.movedPaths, result.archivedUserDefaultsKeys,
                                              [this] { noteDurableStep("active-removed"); });
    });
    if (!failure)
        return result;
    // From the journal on, the launch recovery owns the way back; before it the intent must still be
    // one the transaction can reconcile, or nothing more is touched.
    if (stateFiles_.setupRollbackJournalExists())
        std::rethrow_exception(failure);
    const auto reconciliation = recoverylab::failureOf([&] {
        verifyFreshInstallationOwnerMutationAuthorization(authorization);
        (void)transaction.reconcileArchiveTransaction(nonce, generation);
    });
    if (!reconciliation)
        std::rethrow_exception(failure);
    refuseGuardedRestore(
        "The disposable rollback archive failed, and its authenticated staging intent could not be "
        "reconciled. It was retained for inspection. Cause: " +
        engineErrorText(failure) + ". Reconciliation: " + engineErrorText(reconciliation));
}

void TessellariumRecoveryLabController::installGuardedArchivedState(const fs::path& archive,
                                                                    const std::optional<std::string>& seed,
                                                                    const Authorization& authorization)
{
    verifyFreshInstallationOwnerMutationAuthorization(authorization);
    installArchivedState(archive, std::nullopt, seed, authorization);
    verifyFreshInstallationOwnerMutationAuthorization(authorization);
    // The keyring must now hold exactly the archive's seed (or none for the fresh state).
    const auto installed = guardedRestoreServices_.readActiveSeedWithoutMigration();
    const bool matches = seed ? installed && normalizedSeedPhrase(*installed) == normalizedSeedPhrase(*seed)
                              : !installed || installed->empty();
    if (!matches)
        throw BackupEngineError::stageFailed(
            kGuardedRestoreStage, "Tessellarium could not verify the recovered seed account identity.");
}

QCoro::Task<TessellariumRecoveryLabArchiveManifest>
TessellariumRecoveryLabController::restoreSavedSetupGuarded(Authorization authorization,
                                                            std::stop_token token)
{
    auto& s = archiveServices_;
    auto& g = guardedRestoreServices_;
    if (!g.transaction || !g.beginReflectedSeedRecovery || !g.readActiveSeedWithoutMigration ||
        !g.quiesceDaemonForSeedlessRebind || !g.replaceRestorableSettings || !g.startProtectedDaemon ||
        !g.verifyRecoveredCursor || !s.ensureNoOtherCoreOperationIsActive || !s.acquireWarpLock ||
        !s.beginStateReplacement || !s.endStateReplacement || !g.prepareSavedSetupHistory ||
        !s.daemonDataDirectory)
        refuseGuardedRestore("Guarded Fresh Installation restore is not available.");
    const auto& nonce = authorization.transactionNonce;
    const auto generation = authorization.expectedConfirmedRecoveryGeneration;
    verifyFreshInstallationOwnerMutationAuthorization(authorization);
    // An archive transaction that a stop interrupted is settled first; a rollback archive due for
    // retirement is retired (or its interrupted retirement finished) before anything else, and the
    // restore then goes on as if it had never existed.
    if (const auto intent = g.transaction->reconcileArchiveTransaction(nonce, generation);
        intent && intent->phase == Phase::retiringRollbackArchive)
        (void)g.transaction->retireRollbackArchive(*intent, nonce, generation);
    const auto selection = checkGuardedRestorePreconditions(authorization);
    const auto& selected = selection.manifest;
    const fs::path selectedURL(selected.archivePath);
    const auto selectedSeed = archivedSeedOf(selected);
    if (!selectedSeed)
        refuseGuardedRestore("The saved setup does not contain a Tessellarium seed.");
    checkArchivedPreferencesBeforeRestore(selected);
    const fs::path selectedDatabase = selectedURL / "Renterd" / "db" / "db.sqlite";
    if (!recoverylab::existsUnfollowed(selectedDatabase))
        refuseGuardedRestore("The saved setup does not contain its renterd metadata database.");
    // What the restored daemon is handed: the saved database with its write-ahead log checkpointed into
    // a copy and that copy's integrity proved, before anything changes.
    auto snapshotting = archivedRenterdDatabaseSnapshot(selectedURL, token);
    auto selectedSnapshot = co_await std::move(snapshotting);
    if (!selectedSnapshot)
        refuseGuardedRestore("The saved setup does not contain its renterd metadata database.");
    ensureNoOtherCoreOperationIsActive(s.ensureNoOtherCoreOperationIsActive, "restore archived local state",
                                       false);

    g.beginReflectedSeedRecovery("Restoring saved Tessellarium setup.", authorization);
    markRestoreRunStarted("Restoring the nonce-bound saved setup of the Fresh Installation.");

    std::vector<std::shared_ptr<void>> warpLocks;
    bool replacing = false;
    std::optional<TessellariumRecoveryLabArchiveManifest> rollback;
    std::exception_ptr failure;
    try {
        for (const char* name : {recoverylab::kWarpMutationLockName, recoverylab::kWarpCachedItemsLockName}) {
            auto acquiring = s.acquireWarpLock(name, recoverylab::kWarpLockTimeout, token);
            warpLocks.push_back(co_await acquiring);
        }
        s.beginStateReplacement();
        replacing = true;
        // No daemon may be stopped the ordinary way under the freeze: none may be left at all.
        auto quiescing = g.quiesceDaemonForSeedlessRebind(authorization, token);
        co_await std::move(quiescing);
        co_await checkContractHistoryBeforeRestore(selectedURL, false, token);
        // The chain position the saved database was taken at must be in the retained public history
        // before anything private changes: the same preparation as an ordinary restore's, in the form
        // that launches no daemon to fetch it under the freeze.
        auto preparing = g.prepareSavedSetupHistory(selectedDatabase, authorization, token);
        co_await std::move(preparing);
        verifyFreshInstallationOwnerMutationAuthorization(authorization);
        rollback = archiveFreshStateBeforeGuardedRestore(selected, selection.receipt, authorization);
        installGuardedArchivedState(selectedURL, normalizedSeedPhrase(*selectedSeed), authorization);
        // The restored setup's daemon: launched only as the protected checkpoint-read daemon, then its
        // database handed over with its cursor verified and the short gap replayed.
        s.endStateReplacement(true);
        replacing = false;
        setStatusDescription("Starting Ziz3 Oreve from restored saved setup.");
        auto starting = g.startProtectedDaemon(authorization, token);
        co_await std::move(starting);
        setStatusDescription("Verifying saved setup against compact Ziz3 Oreve history.");
        auto verifying = g.verifyRecoveredCursor(std::move(*selectedSnapshot), authorization, token);
        co_await std::move(verifying);
        // The commit: the journal goes, and the restored setup is the active one.
        verifyFreshInstallationOwnerMutationAuthorization(authorization);
        stateFiles_.removeSetupRollbackJournal();
        noteDurableStep("journal-removed");
    } catch (...) {
        failure = std::current_exception();
    }
    // The restore's own starts end with it: no later start may be routed on its capability.
    if (g.endProtectedStart)
        g.endProtectedStart();
    if (failure) {
        std::string text = engineErrorText(failure);
        if (rollback && stateFiles_.setupRollbackJournalExists()) {
            // The fresh state comes back from its rollback archive at once; when that fails too, the
            // journal stays and the launch after the freeze puts it back.
            std::exception_ptr undo;
            try {
                if (!replacing) {
                    s.beginStateReplacement();
                    replacing = true;
                }
                if (g.stopProtectedDaemon) {
                    auto stopping = g.stopProtectedDaemon(authorization, {});
                    co_await std::move(stopping);
                }
            } catch (...) {
                undo = std::current_exception();
            }
            if (!undo)
                undo = recoverylab::failureOf([&] {
                    installGuardedArchivedState(rollback->archivePath, std::nullopt, authorization);
                    stateFiles_.removeSetupRollbackJournal();
                    noteDurableStep("journal-removed");
                });
            text =
                undo ? "The nonce-bound saved setup could not be restored, and returning to the fresh state "
                       "also failed (" +
                           engineErrorText(undo) +
                           "). Both archives and the rollback journal were kept. Cause: " + text
                     : "The nonce-bound saved setup could not be restored, so Tessellarium returned to the "
                       "fresh state. Cause: " +
                           text;
        }
        if (replacing)
            s.endStateReplacement(true);
        update([&](auto& state) { state.lastErrorDescription = text; });
        setStatusDescription("Restore saved setup failed.");
        environment_.appendActivityLogEntry(kLogSource, "error", text);
        warpLocks.clear();
        finishArchiveRun();
        if (rollback)
            throw BackupEngineError::stageFailed(kGuardedRestoreStage, text);
        std::rethrow_exception(failure);
    }
    environment_.appendActivityLogEntry(kLogSource, "action",
                                        "Restored the nonce-bound saved setup from " + selectedURL.string() +
                                            ". The fresh state it replaced is kept at " +
                                            rollback->archivePath + ".");
    setStatusDescription("Saved setup is restored. The funded seed should be active again.");
    while (!warpLocks.empty())
        warpLocks.pop_back();
    finishArchiveRun();
    co_return selected;
}

} // namespace tess
