/*
 * Deletes one Zira in two layers. The outer coroutine makes the refusals that need no manifest,
 * then holds the operation gate around the inner one and gives it back on success and failure
 * alike. The inner one loads the manifest, takes the mutation lock and picks a path: record
 * removal for a folder without its marker, or journal, move and commit for a marker folder. The
 * order matters, because the journal must exist before the folder moves.
 */
#include "warp/controller/TessellariumWarpDeletion.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumPathHelpers.h"
#include "engine/restore/AtomicStagedReplace.h"
#include "platform/TimeSource.h"
#include "platform/base/AtomicFile.h"
#include "warp-shared/TessellariumWarpSharedHandoff.h"

#include <sys/stat.h>

namespace tess {

namespace {

constexpr const char* kFreezeStage = "Fresh Installation owner freeze";
constexpr const char* kFreezeSuffix =
    " is unavailable while the exact Fresh Installation transaction preserves owner state.";
constexpr const char* kDeletingDetail =
    "Removing the local marker. Remote data stays protected during recovery checks.";

// The marker file in the folder names the same Zira by identifier and key.
bool markerMatches(const std::filesystem::path& folder, const TessellariumWarpManifest& manifest)
{
    // A marker that is missing, unreadable or malformed counts as no match, so the caller can
    // choose a path without handling errors.
    try {
        const auto marker = decodeWarpManifestJSON(readWholeFileBytes(folder / kWarpedMarkerFileName));
        return marker.warpID == manifest.warpID && marker.manifestKey == manifest.manifestKey;
    } catch (...) {
        return false;
    }
}

} // namespace

TessellariumWarpDeletion::TessellariumWarpDeletion(Needs needs) : needs_(std::move(needs)) {}

// Depends on nothing but the folder and the identifier, so a later attempt computes the same name
// and finds what an earlier one left. For /data/Photos and identifier 42 the result is
// /data/.Photos.tessellarium-delete-42.
std::filesystem::path TessellariumWarpDeletion::stagingFolder(const std::filesystem::path& originalFolder,
                                                              const std::string& warpID)
{
    return originalFolder.parent_path() /
           ("." + originalFolder.filename().string() + ".tessellarium-delete-" + warpID);
}

void TessellariumWarpDeletion::refuseWhileFrozen() const
{
    // An unset hook counts as not frozen.
    if (needs_.ownerFreezeIsActive && needs_.ownerFreezeIsActive())
        throw BackupEngineError::stageFailed(kFreezeStage, std::string(kOperationTitle) + kFreezeSuffix);
}

QCoro::Task<TessellariumWarpDeletionOutcome>
TessellariumWarpDeletion::deleteWarpedFiles(std::string manifestKey)
{
    // These checks run before the gate is requested, so a refusal here has nothing to give back.
    refuseWhileFrozen();
    if (needs_.testProtectionRefusesDeletion && needs_.testProtectionRefusesDeletion(manifestKey))
        throw BackupEngineError::stageFailed(
            "INTENTIONAL_TEST owner protection",
            "The test campaign cannot delete or destroy a pre-existing Zira.");
    needs_.requireReconciledWarpState(kOperationTitle);
    if (needs_.requirePersistedStateSafe)
        needs_.requirePersistedStateSafe(kOperationTitle);
    ensureBackupUploadIsNotFinishing(needs_.backupActivity ? needs_.backupActivity()
                                                           : TessellariumWarpBackupActivity{},
                                     "deleting warped files", true);
    auto beginning = needs_.operationGate.beginOperation(TessellariumOperationKind::dataDeletion,
                                                         "Preparing to delete the selected Zira safely.",
                                                         std::nullopt, false, true);
    const auto held = co_await std::move(beginning);
    // The failure is kept rather than thrown on, so that finish runs exactly once on either path
    // before the caller sees the error.
    std::exception_ptr failure;
    TessellariumWarpDeletionOutcome outcome;
    try {
        auto deleting = deleteHoldingGate(std::move(manifestKey));
        outcome = co_await std::move(deleting);
    } catch (...) {
        failure = std::current_exception();
    }
    needs_.operationGate.finish(held);
    if (failure)
        std::rethrow_exception(failure);
    co_return outcome;
}

QCoro::Task<TessellariumWarpDeletionOutcome>
TessellariumWarpDeletion::deleteHoldingGate(std::string manifestKey)
{
    auto loading = needs_.loadWarpManifest(manifestKey);
    const auto manifest = co_await std::move(loading);
    // The manifest may have come from the network, long enough for a Fresh Installation to begin.
    refuseWhileFrozen();
    const auto original = resolveStandardizedFileURL(manifest.originalFolderPath);
    // Taken after the manifest has loaded, so a slow load does not keep other holders of the lock
    // waiting. The timeout passed is ten seconds.
    auto lock = needs_.acquireMutationLock(std::chrono::seconds(10));

    // Both parts are needed. A verified Zira with no matching marker takes this branch, while a
    // replaced one with no matching marker goes on to the stricter marker checks below, which
    // refuse instead of removing the record.
    if (!markerMatches(original, manifest) && (manifest.status == TessellariumWarpStatus::verified ||
                                               manifest.status == TessellariumWarpStatus::needsAttention)) {
        // The folder was never replaced by its marker: only the record goes.
        std::exception_ptr failure;
        TessellariumWarpDeletionOutcome outcome;
        try {
            auto removing = needs_.removeIncompleteVerifiedWarp(manifest, original, lock);
            outcome = co_await std::move(removing);
        } catch (...) {
            failure = std::current_exception();
        }
        // The removal borrows the lock by reference, so it is released after that task has ended,
        // whether it succeeded or failed.
        lock.release();
        if (failure)
            std::rethrow_exception(failure);
        co_return outcome;
    }

    // Runs while the marker folder is still in place, so a refusal leaves the folder, the staging
    // name and the journal untouched.
    needs_.ensureWarpLocalEditsAreDurable(manifest, "Delete Warped Files");
    const auto marker = needs_.readRestorableMarkerManifest(original);
    // Identifier and key must both agree. This also stops the statuses that passed the branch
    // above without a matching marker.
    if (marker.warpID != manifest.warpID || marker.manifestKey != manifest.manifestKey)
        throw BackupEngineError::stageFailed(
            "Delete Warped Files", "The original marker no longer matches the selected Zira. Nothing was "
                                   "deleted.");

    // The state is copied, changed and set once, so observers get all the fields together.
    auto state = needs_.runtimeState.get();
    state.currentOperationTitle = "Deleting Zira";
    state.currentOperationDetail = kDeletingDetail;
    state.presentationStage = TessellariumWarpPresentationStage::cleaning;
    state.currentProgressFraction.reset();
    state.currentManifestKey = manifest.manifestKey;
    state.lastErrorDescription = needs_.latestForegroundFailureDescription();
    needs_.runtimeState.set(std::move(state));
    // The detail is updated only while the gate's active operation is a data deletion, so the text
    // of another kind is not overwritten.
    if (needs_.operationGate.state().activeKind == TessellariumOperationKind::dataDeletion)
        needs_.operationGate.updateOperationDetail(TessellariumOperationKind::dataDeletion, kDeletingDetail);

    const auto staging = stagingFolder(original, manifest.warpID);
    // What an earlier attempt left at the staging name goes before anything is journaled.
    removeItemMakingTreeWritable(staging);

    TessellariumWarpLocalMutationJournal journal;
    journal.kind = TessellariumWarpLocalMutationKind::customerDelete;
    journal.manifest = manifest;
    journal.destinationRootPath = manifest.originalFolderPath;
    // Records where the folder is about to go. After an interruption between move and commit, this
    // path and the destination root tell where to look for it.
    journal.localDeleteCandidatePath = staging.string();
    journal.restoredEntryCount = 0;
    // Without a provider the journal carries the settings 10 and 15.
    journal.redundancySettings =
        needs_.redundancySettings ? needs_.redundancySettings() : RenterdUploadRedundancySettings{10, 15};
    journal.createdAt = now();
    needs_.persistLocalMutationJournal(journal);
    // From here the journal describes the move: a failure leaves it for reconciliation. The move never
    // replaces what might have appeared at the staging name since it was cleared.
    moveItem(original, staging);
    // Covers the commit alone. An error from the move above leaves the coroutine directly, without
    // the log line written here.
    try {
        auto committing = needs_.commitLocalMutation(journal);
        co_await std::move(committing);
    } catch (...) {
        // The original exception is held while its text is extracted, so the caller receives the
        // same exception after logging.
        const auto error = std::current_exception();
        std::string description;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            description = e.what();
        } catch (...) {
            description = "Unknown error.";
        }
        needs_.log("error", "Zira deletion is safely journaled but needs local-state reconciliation: " +
                                description + ". Remote data remains protected.");
        std::rethrow_exception(error);
    }

    // The change on disk is committed by now, so the notifications and the scheduling below run
    // without holding the lock.
    lock.release();
    if (needs_.notifyFileSystemChanged)
        needs_.notifyFileSystemChanged(original.parent_path());
    if (needs_.refreshKnownWarpedFolders)
        needs_.refreshKnownWarpedFolders();
    if (needs_.scheduleRemoteDestructionMaintenance)
        needs_.scheduleRemoteDestructionMaintenance(now(), 1);
    // Read afresh, because other code may have changed the state while the commit was awaited;
    // reusing the earlier copy would undo that.
    state = needs_.runtimeState.get();
    state.currentOperationTitle = "Zira deleted";
    state.currentOperationDetail = "Deleted " + manifest.displayName + ". Remote cleanup is safely queued.";
    state.presentationStage = TessellariumWarpPresentationStage::completed;
    state.currentManifestKey.reset();
    state.lastErrorDescription = needs_.latestForegroundFailureDescription();
    needs_.runtimeState.set(std::move(state));
    needs_.log("action",
               "ZIRE deleted Zira " + manifest.displayName +
                   " from the original location. Remote objects remain protected until two newer recovery "
                   "checkpoints confirm.");
    // Whether the location is clear is checked on disk rather than assumed, since something may
    // have appeared at the path after the move. In that case the outcome reports false, although
    // the deletion itself went through.
    co_return TessellariumWarpDeletionOutcome{manifest.manifestKey, manifest.originalFolderPath,
                                              !itemExists(original), true};
}

} // namespace tess
