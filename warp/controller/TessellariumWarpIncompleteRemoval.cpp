/*
 * Drops a Zira's local record while its original folder stays, and queues its remote objects for
 * later destruction. One synchronous call does it: compare the folder with the manifest, write the
 * tombstone, then the journal record, release the lock, and only then resolve the old failure,
 * refresh and plan the remote job. Progress and outcome go through the shared runtime state. An
 * exception from the comparison or the writes goes straight to the caller, with the lock not
 * released here.
 */
#include "warp/controller/TessellariumWarpIncompleteRemoval.h"

#include "platform/TimeSource.h"
#include "warp/model/TessellariumWarpJournalValidation.h"
#include "warp/restore/TessellariumWarpLocalMutations.h"
#include "warp/send/TessellariumWarpMarkerCommit.h"

namespace tess {

namespace {

constexpr const char* kRemovingDetail =
    "Removing the incomplete Zira record. The original folder stays unchanged.";

} // namespace

TessellariumWarpIncompleteRemoval::TessellariumWarpIncompleteRemoval(Needs needs) : needs_(std::move(needs))
{
}

void TessellariumWarpIncompleteRemoval::setState(
    const std::function<void(TessellariumWarpRuntimeState&)>& change)
{
    // The change runs on a copy that is handed back in one set, so fields changed together are
    // published together.
    auto state = needs_.runtimeState.get();
    change(state);
    needs_.runtimeState.set(std::move(state));
}

std::optional<std::string> TessellariumWarpIncompleteRemoval::latestFailure() const
{
    return needs_.latestForegroundFailureDescription ? needs_.latestForegroundFailureDescription()
                                                     : std::nullopt;
}

TessellariumWarpDeletionOutcome
TessellariumWarpIncompleteRemoval::removeIncompleteWarp(const TessellariumWarpManifest& manifest,
                                                        const std::filesystem::path& originalFolder,
                                                        TessellariumWarpSharedMutationLock& lock)
{
    // The folder is all the user has of these files on this computer once the record goes: it must
    // still be exactly what the network stores, contents included.
    verifySourceTreeMatchesManifest(manifest, originalFolder, false, true);

    // Reached only when the comparison above did not throw. Nothing is published or written before
    // it, so a mismatch leaves state and records as they were.
    setState([&](auto& state) {
        state.currentOperationTitle = "Deleting Zira";
        state.currentOperationDetail = kRemovingDetail;
        state.presentationStage = TessellariumWarpPresentationStage::cleaning;
        state.currentProgressFraction.reset();
        state.currentManifestKey = manifest.manifestKey;
    });
    // The gate's text is touched only while a deletion is the active operation; another operation
    // keeps its own.
    if (needs_.operationGate.state().activeKind == TessellariumOperationKind::dataDeletion)
        needs_.operationGate.updateOperationDetail(TessellariumOperationKind::dataDeletion, kRemovingDetail);

    // One clock reading serves all three stamps below; mutationCompletedAt is the one from which
    // the remote cleanup window is counted.
    const auto at = now();
    TessellariumWarpPendingRemoteDestructionRecord record;
    record.manifest = manifest;
    record.restoredEntryCount = static_cast<std::int64_t>(manifest.entries.size());
    record.destinationRootPath = manifest.originalFolderPath;
    record.mutationCompletedAt = at;
    record.redundancySettings =
        needs_.redundancySettings ? needs_.redundancySettings() : RenterdUploadRedundancySettings{10, 15};
    record.createdAt = at;
    record.updatedAt = at;
    record.destructionReason = TessellariumWarpRemoteDestructionReason::customerDelete;

    // The tombstone goes first, so a remote destruction is queued only for a Zira already marked
    // as destroyed locally.
    needs_.localMutations.persistVerifiedLocalDestructionTombstone(manifest);
    // The journal is loaded, merged and written back as a whole list, so the records of other
    // Ziras stay queued.
    auto records = needs_.localMutations.loadPendingRemoteDestructionRecords();
    upsertPendingRemoteDestructionRecord(record, records);
    needs_.localMutations.persistPendingRemoteDestructionJournal(records);
    if (needs_.refreshPendingRemoteDestructionStatus)
        needs_.refreshPendingRemoteDestructionStatus(records);
    lock.release();

    // The warp that stopped short reported its failure; the Zira it concerned is gone now.
    if (needs_.resolveForegroundFailure)
        needs_.resolveForegroundFailure(TessellariumWarpForegroundFailureKind::upload);
    // Read after the upload failure is resolved: a failure of another kind stays shown, and an
    // empty result clears the text.
    setState([&](auto& state) { state.lastErrorDescription = latestFailure(); });
    if (needs_.refreshKnownWarpedFolders)
        needs_.refreshKnownWarpedFolders();
    // The 1 is the default delay in seconds. By the rule in the maintenance scheduling, the fresh
    // record alone is due in about 9000 s; the default counts only when an older record is past
    // its window.
    if (needs_.scheduleRemoteDestructionMaintenance)
        needs_.scheduleRemoteDestructionMaintenance(now(), 1);
    setState([&](auto& state) {
        state.currentOperationTitle = "Zira deleted";
        state.currentOperationDetail =
            "Removed the incomplete Zira record. The original folder is unchanged.";
        state.presentationStage = TessellariumWarpPresentationStage::completed;
        state.currentManifestKey.reset();
        state.lastErrorDescription = latestFailure();
    });
    if (needs_.log)
        needs_.log("action", "ZIRE removed an incomplete verified Zira for " + manifest.displayName +
                                 " without changing the original folder. Remote cleanup remains "
                                 "recovery-protected.");
    return {manifest.manifestKey, manifest.originalFolderPath, true, true};
}

} // namespace tess
