#include "engine/controller/BackupEngineController.h"

#include "platform/TimeSource.h"

namespace tess {

namespace {

constexpr std::uint64_t kFlowBatchLimitBytes = 167'772'160;

void resetFlowLimitsAndCounters(BackupEngineLiveState& state)
{
    state.currentFlowBatchUploadCapBytes = kFlowBatchLimitBytes;
    state.currentFlowBatchHardLimitBytes = kFlowBatchLimitBytes;
    state.currentScanPlannedBatchCount = 0;
    state.currentScanDetectedPayloadFileCount = 0;
    state.currentScanDetectedPayloadBytesUsed = 0;
    state.currentScanReusedPayloadFileCount = 0;
    state.currentScanReusedPayloadBytesUsed = 0;
    state.currentFlowQueuedPayloadFileCount = 0;
    state.currentFlowQueuedPayloadBytesUsed = 0;
    state.currentFlowReusedPayloadFileCount = 0;
    state.currentFlowReusedPayloadBytesUsed = 0;
    state.currentFlowProcessedBatchCount = 0;
    state.currentScanBatchPayloadFileCount = 0;
    state.currentScanBatchPayloadPartCount = 0;
    state.currentScanBatchPayloadBytesUsed = 0;
    state.currentBatchUploadedPayloadFileCount = 0;
    state.currentBatchUploadedPayloadPartCount = 0;
    state.currentBatchUploadedPayloadBytesUsed = 0;
    state.currentFlowDeferredPayloadFileCount = 0;
    state.currentFlowDeferredPayloadBytesUsed = 0;
    state.currentFlowRemainingPayloadFileCount = 0;
    state.currentFlowRemainingPayloadPartCount = 0;
    state.currentFlowRemainingPayloadBytesUsed = 0;
    state.currentFlowUploadedPayloadFileCount = 0;
    state.currentFlowUploadedPayloadPartCount = 0;
    state.currentFlowUploadedPayloadBytesUsed = 0;
    state.currentScanBatchUsesDirectFinalTransferMode = false;
}

// The groups every flow reset shares; the table of differences is in the callers.
void resetSharedFlowGroups(BackupEngineLiveState& state)
{
    resetFlowLimitsAndCounters(state);
    state.currentRenterdNetworkWaitStartedAt.reset();
    state.lastRenterdNetworkProgressAt.reset();
    state.currentPublishToHostsReason.reset();
    state.currentFinalizeSnapshotReason.reset();
    state.isPublishingCurrentBatchToHosts = false;
    state.isFinalizingSnapshot = false;
    state.isSelectingSourceBatch = false;
    state.currentQueueItemPath.reset();
    state.queueDepth = 0;
}

} // namespace

void BackupEngineController::beginRenterdNetworkWait(const std::string& message)
{
    if (!liveState_.get().currentRenterdNetworkWaitStartedAt) {
        const auto now = tess::now();
        lastObservedRenterdNetworkWaitLocalBytes = runsEnvironment_->renterdUploadFigures().stagedBytes();
        updateLiveState([&](BackupEngineLiveState& state) {
            state.currentRenterdNetworkWaitStartedAt = now;
            state.lastRenterdNetworkProgressAt = now;
        });
        log(message);
    }
    updateLiveState([](BackupEngineLiveState& state) { state.isPublishingCurrentBatchToHosts = true; });
}

void BackupEngineController::noteRenterdNetworkWaitProgress()
{
    if (!liveState_.get().currentRenterdNetworkWaitStartedAt)
        return;
    // Staged bytes that move in either direction show the daemon is still working.
    const auto staged = runsEnvironment_->renterdUploadFigures().stagedBytes();
    if (lastObservedRenterdNetworkWaitLocalBytes == staged)
        return;
    lastObservedRenterdNetworkWaitLocalBytes = staged;
    const auto now = tess::now();
    updateLiveState([&](BackupEngineLiveState& state) { state.lastRenterdNetworkProgressAt = now; });
}

void BackupEngineController::endRenterdNetworkWait()
{
    lastObservedRenterdNetworkWaitLocalBytes.reset();
    updateLiveState([](BackupEngineLiveState& state) {
        state.currentRenterdNetworkWaitStartedAt.reset();
        state.lastRenterdNetworkProgressAt.reset();
    });
}

void BackupEngineController::resetFlowUploadSpeedPresentation()
{
    currentFlowUploadLastProgressAt.reset();
    currentFlowUploadLastProgressBytesUsed = 0;
    currentFlowUploadEffectiveStartedAt_.reset();
    updateLiveState([](BackupEngineLiveState& state) {
        state.currentFlowUploadSpeedBytesPerSecond = 0;
        state.currentFlowUploadSpeedUpdatedAt.reset();
    });
}

void BackupEngineController::resetFinalizePresentation()
{
    updateLiveState([](BackupEngineLiveState& state) {
        state.currentFinalizeProgressFraction = 0;
        state.currentFinalizeProgressText = "Waiting";
        state.currentFinalizePresentationStage = BackupEngineFinalizePresentationStage::general;
    });
}

void BackupEngineController::resetCurrentUploadPresentation()
{
    currentUploadStartedAt_.reset();
    currentUploadLastProgressAt.reset();
    currentUploadLastProgressBytesSent_ = 0;
    updateLiveState([](BackupEngineLiveState& state) {
        state.currentUploadBytesSent = 0;
        state.currentUploadTotalBytes = 0;
        state.currentUploadSpeedBytesPerSecond = 0;
        state.currentQueueItemPath.reset();
    });
}

void BackupEngineController::beginFlowPresentation(Date startedAt)
{
    lastObservedRenterdNetworkWaitLocalBytes.reset();
    updateLiveState([&](BackupEngineLiveState& state) {
        resetSharedFlowGroups(state);
        state.currentFlowSessionStartedAt = startedAt;
        state.currentFlowRetryCount = 0;
        state.lastCompletedPendingSnapshotStageRecord.reset();
        state.lastCompletedPublishToHostsStageRecord.reset();
    });
    resetFlowUploadSpeedPresentation();
    resetFinalizePresentation();
}

void BackupEngineController::refreshPendingSnapshotPresentation()
{
    const auto& current = liveState_.get();
    if (pendingSnapshot_.stateWithoutEntries() || current.manifestCount != 0 || !multipartBuilds_.empty() ||
        current.currentFlowRemainingPayloadFileCount != 0)
        return;
    lastObservedRenterdNetworkWaitLocalBytes.reset();
    updateLiveState([](BackupEngineLiveState& state) {
        resetSharedFlowGroups(state);
        state.currentFlowSessionStartedAt.reset();
        state.currentFlowRetryCount = 0;
        state.lastCompletedPendingSnapshotStageRecord.reset();
        state.lastCompletedPublishToHostsStageRecord.reset();
    });
    resetFlowUploadSpeedPresentation();
    resetFinalizePresentation();
}

void BackupEngineController::resetRunPresentation()
{
    lastObservedRenterdNetworkWaitLocalBytes.reset();
    updateLiveState([](BackupEngineLiveState& state) {
        resetSharedFlowGroups(state);
        state.currentFlowSessionStartedAt.reset();
        state.currentFlowRetryCount = 0;
        state.isPublishingPendingSnapshot = false;
        state.isEvaluatingPendingSnapshotPublication = false;
        state.isInQueuedPayloadBuildStep = false;
        state.isRunningBackup = false;
        state.uploadedFileCount = 0;
        state.retryCount = 0;
        state.isCompactingStorage = false;
    });
    resetFlowUploadSpeedPresentation();
    resetFinalizePresentation();
    resetCurrentUploadPresentation();
}

void BackupEngineController::stopRunPresentation(const std::string& message)
{
    cancelPendingSnapshotFinalizeWatcher();
    lastObservedRenterdNetworkWaitLocalBytes.reset();
    updateLiveState([](BackupEngineLiveState& state) {
        resetSharedFlowGroups(state);
        state.currentFlowSessionStartedAt.reset();
        state.isPublishingPendingSnapshot = false;
        state.isEvaluatingPendingSnapshotPublication = false;
        state.isInQueuedPayloadBuildStep = false;
    });
    resetFlowUploadSpeedPresentation();
    resetFinalizePresentation();
    resetCurrentUploadPresentation();
    updateLiveState([&](BackupEngineLiveState& state) {
        state.activityDescription = message;
        state.lastScanOutcomeDescription = message;
        state.lastScanOutcomeCondition = BackupEngineScanOutcomeCondition::other;
    });
}

} // namespace tess
