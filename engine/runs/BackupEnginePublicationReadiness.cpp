#include "engine/controller/BackupEngineController.h"

namespace tess {

QCoro::Task<std::optional<BackupEnginePublicationReadiness>> BackupEngineController::evaluatePendingSnapshotPublication()
{
    auto environment = runsEnvironment_;
    if (!pendingSnapshot_.state()) {
        environment->refreshPendingSnapshotPublicationStatus(std::nullopt, std::nullopt, 0, 0);
        startPendingSnapshotFinalizeWatcher();
        co_return std::nullopt;
    }
    const auto [deltaBytes, deltaCount] =
        pendingSnapshot_.state()->missingPayloadSummary(manifestIndex_.referencedPayloadKeys());
    // The status is made from the snapshot's dates and slab fill, never from its entries: a large
    // tree's entries are not copied for it (the copy outlives the wait below).
    BackupEnginePendingSnapshotState evaluated;
    {
        const auto& pending = *pendingSnapshot_.state();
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
    if (pendingSnapshot_.state() && pendingSnapshot_.state()->minimumSlabFillFraction != status.minimumSlabFillFraction) {
        try {
            pendingSnapshot_.recordMinimumSlabFillFraction(status.minimumSlabFillFraction);
        } catch (const std::exception& error) {
            // Memory keeps the state that is on disk, so the next step and a relaunch agree.
            pendingSnapshotSaveFailures_.push_back(error.what());
            log(std::string("Kept the saved pending Backup state because its slab fill could not be updated: ") +
                error.what());
        }
    }
    environment->refreshPendingSnapshotPublicationStatus(pendingSnapshot_.state(), status, deltaBytes, deltaCount);
    startPendingSnapshotFinalizeWatcher();
    co_return status;
}

QCoro::Task<bool> BackupEngineController::isPendingSnapshotReadyForAutomaticFinalize()
{
    const auto& state = liveState_.get();
    if (!pendingSnapshot_.state() || state.currentFlowRemainingPayloadFileCount != 0 ||
        state.currentFlowRemainingPayloadPartCount != 0 || state.currentFlowDeferredPayloadFileCount != 0 ||
        !multipartBuilds_.empty())
        co_return false;
    auto evaluation = evaluatePendingSnapshotPublication();
    const auto status = co_await evaluation;
    co_return status && status->isReadyToPublish;
}

} // namespace tess
