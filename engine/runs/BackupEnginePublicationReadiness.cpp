#include "engine/runs/BackupEnginePendingSnapshotFinalizeWatcher.h"

#include "engine/cache/BackupEngineManifestIndex.h"
#include "engine/publication/BackupEnginePendingSnapshot.h"

namespace tess {

QCoro::Task<std::optional<BackupEnginePublicationReadiness>>
BackupEnginePendingSnapshotFinalizeWatcher::evaluatePendingSnapshotPublication()
{
    auto environment = needs_.runsEnvironment();
    if (!needs_.pendingSnapshot.state()) {
        environment->refreshPendingSnapshotPublicationStatus(std::nullopt, std::nullopt, 0, 0);
        startPendingSnapshotFinalizeWatcher();
        co_return std::nullopt;
    }
    const auto [deltaBytes, deltaCount] = missingPayloadSummary();
    // The status is made from the snapshot's dates and slab fill, never from its entries: a large
    // tree's entries are not copied for it (the copy outlives the wait below).
    BackupEnginePendingSnapshotState evaluated;
    {
        const auto& pending = *needs_.pendingSnapshot.state();
        evaluated.version = pending.version;
        evaluated.capturedAt = pending.capturedAt;
        evaluated.firstPendingChangeAt = pending.firstPendingChangeAt;
        evaluated.lastScanFinishedAt = pending.lastScanFinishedAt;
        evaluated.sourceRoots = pending.sourceRoots;
        evaluated.minimumSlabFillFraction = pending.minimumSlabFillFraction;
        evaluated.capturedRedundancySettings = pending.capturedRedundancySettings;
        evaluated.provisionalManifestKey = pending.provisionalManifestKey;
    }
    auto computing = environment->pendingSnapshotPublicationStatus(evaluated, deltaBytes, deltaCount);
    const auto status = co_await computing;
    // Other main-actor work may have replaced or cleared the pending snapshot during the wait.
    if (needs_.pendingSnapshot.state() &&
        needs_.pendingSnapshot.state()->minimumSlabFillFraction != status.minimumSlabFillFraction) {
        try {
            needs_.pendingSnapshot.recordMinimumSlabFillFraction(status.minimumSlabFillFraction);
        } catch (const std::exception& error) {
            // Memory keeps the state that is on disk, so the next step and a relaunch agree.
            pendingSnapshotSaveFailures_.push_back(error.what());
            needs_.log(
                std::string(
                    "Kept the saved pending Backup state because its slab fill could not be updated: ") +
                error.what());
        }
    }
    environment->refreshPendingSnapshotPublicationStatus(needs_.pendingSnapshot.state(), status, deltaBytes,
                                                         deltaCount);
    startPendingSnapshotFinalizeWatcher();
    co_return status;
}

std::pair<std::uint64_t, std::int64_t> BackupEnginePendingSnapshotFinalizeWatcher::missingPayloadSummary()
{
    const auto& pending = needs_.pendingSnapshot;
    const auto entriesRevision = pending.entriesRevision();
    const auto indexRevision = needs_.manifestIndex.revision();
    // Read first: entries parked in the journal come back (or fail to) as they did before any count
    // was kept, and the revision is the one of the entries read.
    const auto& state = *pending.state();
    if (countedMissingPayloads_ && countedMissingPayloads_->entriesRevision == entriesRevision &&
        countedMissingPayloads_->indexRevision == indexRevision)
        return countedMissingPayloads_->summary;
    countedMissingPayloads_.reset();
    const auto summary = state.missingPayloadSummary(needs_.manifestIndex.referencedPayloadKeys());
    countedMissingPayloads_ = CountedMissingPayloads{entriesRevision, indexRevision, summary};
    return summary;
}

QCoro::Task<bool> BackupEnginePendingSnapshotFinalizeWatcher::isPendingSnapshotReadyForAutomaticFinalize()
{
    const auto& state = needs_.liveState.get();
    if (!needs_.pendingSnapshot.state() || state.currentFlowRemainingPayloadFileCount != 0 ||
        state.currentFlowRemainingPayloadPartCount != 0 || state.currentFlowDeferredPayloadFileCount != 0 ||
        needs_.hasMultipartBuilds())
        co_return false;
    auto evaluation = evaluatePendingSnapshotPublication();
    const auto status = co_await evaluation;
    co_return status && status->isReadyToPublish;
}

} // namespace tess
