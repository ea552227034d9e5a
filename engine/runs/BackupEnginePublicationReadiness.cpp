#include "engine/controller/BackupEngineController.h"

namespace tess {

QCoro::Task<std::optional<BackupEnginePublicationReadiness>> BackupEngineController::evaluatePendingSnapshotPublication()
{
    auto environment = runsEnvironment;
    if (!pendingSnapshotState) {
        environment->refreshPendingSnapshotPublicationStatus(std::nullopt, std::nullopt, 0, 0);
        startPendingSnapshotFinalizeWatcher();
        co_return std::nullopt;
    }
    const auto [deltaBytes, deltaCount] =
        pendingSnapshotState->missingPayloadSummary(localManifestIndex.referencedPayloadKeys);
    const auto evaluated = *pendingSnapshotState;
    auto computing = environment->pendingSnapshotPublicationStatus(evaluated, deltaBytes, deltaCount);
    const auto status = co_await computing;
    // Other main-actor work may have replaced or cleared the pending snapshot during the wait.
    if (pendingSnapshotState && pendingSnapshotState->minimumSlabFillFraction != status.minimumSlabFillFraction) {
        auto updated = *pendingSnapshotState;
        updated.version = BackupEnginePendingSnapshotState::kVersion;
        updated.minimumSlabFillFraction = status.minimumSlabFillFraction;
        try {
            savePendingSnapshotState(updated);
            pendingSnapshotState = updated;
        } catch (const std::exception& error) {
            // Memory keeps the state that is on disk, so the next step and a relaunch agree.
            pendingSnapshotSaveFailures.push_back(error.what());
            log(std::string("Kept the saved pending Backup state because its slab fill could not be updated: ") +
                error.what());
        }
    }
    environment->refreshPendingSnapshotPublicationStatus(pendingSnapshotState, status, deltaBytes, deltaCount);
    startPendingSnapshotFinalizeWatcher();
    co_return status;
}

QCoro::Task<bool> BackupEngineController::isPendingSnapshotReadyForAutomaticFinalize()
{
    const auto& state = liveState.get();
    if (!pendingSnapshotState || state.currentFlowRemainingPayloadFileCount != 0 ||
        state.currentFlowRemainingPayloadPartCount != 0 || state.currentFlowDeferredPayloadFileCount != 0 ||
        !multipartBuildStatesByPath.empty())
        co_return false;
    auto evaluation = evaluatePendingSnapshotPublication();
    const auto status = co_await evaluation;
    co_return status && status->isReadyToPublish;
}

} // namespace tess
