/*
 * Publishes an upload flow's figures by handing small edits of the live state to changeLiveState,
 * and keeps beside it what the next figure is worked out from: the staged bytes last seen, the
 * progress samples and the start the speed is averaged from. The begin, refresh, run reset and
 * stop methods share one group of resets, then add the fields they differ in and call the smaller
 * resets. Upload code stores samples and moves the counters; the speed update later reads both, so
 * a reset has to clear the kept values along with the published ones.
 */
#include "engine/runs/BackupEngineUploadFlowPresentation.h"

#include "platform/TimeSource.h"

#include <algorithm>

namespace tess {

namespace {

void resetFlowLimitsAndCounters(BackupEngineLiveState& state)
{
    // Both limits start from the same constant, so a cap that an earlier flow changed doesn't
    // carry over into the next.
    state.currentFlowBatchUploadCapBytes = kBackupEngineFlowBatchLimitBytes;
    state.currentFlowBatchHardLimitBytes = kBackupEngineFlowBatchLimitBytes;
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
    // Session start, retry count, stage records and the running flags are left out because the
    // callers treat them differently: a beginning flow sets the session start, a stop keeps the
    // retry count, and both the stop and the run reset keep the stage records.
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

// May be called repeatedly during one wait. The first call stamps the start, takes the staged
// bytes as baseline and logs; while the start stays set, later calls only raise the publishing
// flag, so neither the wait's age nor the log restarts.
void BackupEngineUploadFlowPresentation::beginRenterdNetworkWait(const std::string& message)
{
    if (!needs_.liveState.get().currentRenterdNetworkWaitStartedAt) {
        const auto now = tess::now();
        lastObservedNetworkWaitLocalBytes_ = needs_.renterdStagedBytes();
        // The edit captures a local by reference, so changeLiveState has to run it before
        // returning; an edit kept for later would read a dead variable. The other edits here that
        // capture by reference need the same.
        needs_.changeLiveState([&](BackupEngineLiveState& state) {
            state.currentRenterdNetworkWaitStartedAt = now;
            state.lastRenterdNetworkProgressAt = now;
        });
        needs_.log(message);
    }
    needs_.changeLiveState(
        [](BackupEngineLiveState& state) { state.isPublishingCurrentBatchToHosts = true; });
}

void BackupEngineUploadFlowPresentation::noteRenterdNetworkWaitProgress()
{
    if (!needs_.liveState.get().currentRenterdNetworkWaitStartedAt)
        return;
    // Staged bytes that move in either direction show the daemon is still working.
    const auto staged = needs_.renterdStagedBytes();
    // An empty baseline differs from any reading, even 0, so the first reading after a reset
    // counts as progress. With a baseline of 500, a reading of 300 moves the progress time; a
    // second 300 leaves it, and the time since the last progress goes on growing.
    if (lastObservedNetworkWaitLocalBytes_ == staged)
        return;
    lastObservedNetworkWaitLocalBytes_ = staged;
    const auto now = tess::now();
    needs_.changeLiveState([&](BackupEngineLiveState& state) { state.lastRenterdNetworkProgressAt = now; });
}

void BackupEngineUploadFlowPresentation::endRenterdNetworkWait()
{
    // With the start cleared, the next begin counts as a new wait, with its own baseline and log
    // line. The publishing flag stays as it is here; the shared flow reset lowers it.
    lastObservedNetworkWaitLocalBytes_.reset();
    needs_.changeLiveState([](BackupEngineLiveState& state) {
        state.currentRenterdNetworkWaitStartedAt.reset();
        state.lastRenterdNetworkProgressAt.reset();
    });
}

void BackupEngineUploadFlowPresentation::resetFlowUploadSpeedPresentation()
{
    samples_.currentFlowUploadLastProgressAt.reset();
    samples_.currentFlowUploadLastProgressBytesUsed = 0;
    // Dropping the effective start makes the next speed update choose one anew. The current
    // transfer's own samples stay, so a transfer already under way can still supply that start.
    flowUploadEffectiveStartedAt_.reset();
    needs_.changeLiveState([](BackupEngineLiveState& state) {
        state.currentFlowUploadSpeedBytesPerSecond = 0;
        state.currentFlowUploadSpeedUpdatedAt.reset();
    });
}

void BackupEngineUploadFlowPresentation::resetFinalizePresentation()
{
    needs_.changeLiveState([](BackupEngineLiveState& state) {
        state.currentFinalizeProgressFraction = 0;
        state.currentFinalizeProgressText = "Waiting";
        state.currentFinalizePresentationStage = BackupEngineFinalizePresentationStage::general;
    });
}

void BackupEngineUploadFlowPresentation::resetCurrentUploadPresentation()
{
    // Samples and published figures go together: a start left behind here would be picked up as
    // the start of the next flow's average.
    samples_.currentUploadStartedAt.reset();
    samples_.currentUploadLastProgressAt.reset();
    samples_.currentUploadLastProgressBytesSent = 0;
    needs_.changeLiveState([](BackupEngineLiveState& state) {
        state.currentUploadBytesSent = 0;
        state.currentUploadTotalBytes = 0;
        state.currentUploadSpeedBytesPerSecond = 0;
        state.currentQueueItemPath.reset();
    });
}

void BackupEngineUploadFlowPresentation::beginFlowPresentation(Date startedAt)
{
    lastObservedNetworkWaitLocalBytes_.reset();
    // Retry count and stage records belong to the previous flow and are cleared in the same edit
    // that sets the new session start.
    needs_.changeLiveState([&](BackupEngineLiveState& state) {
        resetSharedFlowGroups(state);
        state.currentFlowSessionStartedAt = startedAt;
        state.currentFlowRetryCount = 0;
        state.lastCompletedPendingSnapshotStageRecord.reset();
        state.lastCompletedPublishToHostsStageRecord.reset();
    });
    resetFlowUploadSpeedPresentation();
    resetFinalizePresentation();
}

void BackupEngineUploadFlowPresentation::refreshPendingSnapshotPresentation()
{
    const auto& current = needs_.liveState.get();
    // Any one of the three keeps the figures on show: with no manifests and no pending work, 3
    // remaining files are still enough to return here. Only when all are gone does the flow count
    // as over.
    if (needs_.keepsPendingWork() || current.manifestCount != 0 ||
        current.currentFlowRemainingPayloadFileCount != 0)
        return;
    lastObservedNetworkWaitLocalBytes_.reset();
    needs_.changeLiveState([](BackupEngineLiveState& state) {
        resetSharedFlowGroups(state);
        state.currentFlowSessionStartedAt.reset();
        state.currentFlowRetryCount = 0;
        state.lastCompletedPendingSnapshotStageRecord.reset();
        state.lastCompletedPublishToHostsStageRecord.reset();
    });
    resetFlowUploadSpeedPresentation();
    resetFinalizePresentation();
}

void BackupEngineUploadFlowPresentation::resetRunPresentation()
{
    lastObservedNetworkWaitLocalBytes_.reset();
    // Goes further than a stop: it also lowers the running and compacting flags and zeroes the
    // run's file and retry counts. The activity and scan outcome texts are left alone.
    needs_.changeLiveState([](BackupEngineLiveState& state) {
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

void BackupEngineUploadFlowPresentation::stopRunPresentation(const std::string& message)
{
    // Comes before the resets, so finalize figures published up to this point are overwritten
    // below.
    needs_.cancelFinalizeWatcher();
    lastObservedNetworkWaitLocalBytes_.reset();
    needs_.changeLiveState([](BackupEngineLiveState& state) {
        resetSharedFlowGroups(state);
        state.currentFlowSessionStartedAt.reset();
        state.isPublishingPendingSnapshot = false;
        state.isEvaluatingPendingSnapshotPublication = false;
        state.isInQueuedPayloadBuildStep = false;
    });
    resetFlowUploadSpeedPresentation();
    resetFinalizePresentation();
    resetCurrentUploadPresentation();
    // The resets don't touch these three fields, so the message outlasts them as both the activity
    // and the last scan outcome. The running flag isn't lowered here.
    needs_.changeLiveState([&](BackupEngineLiveState& state) {
        state.activityDescription = message;
        state.lastScanOutcomeDescription = message;
        state.lastScanOutcomeCondition = BackupEngineScanOutcomeCondition::other;
    });
}

void BackupEngineUploadFlowPresentation::updateUploadFlowSpeedPresentation(Date now)
{
    const auto& state = needs_.liveState.get();
    // A transfer with a known total counts as activity even when no stage flag is raised.
    const bool idle = !state.isRunningBackup && !state.isPublishingPendingSnapshot &&
                      !state.isPublishingCurrentBatchToHosts && !state.isFinalizingSnapshot &&
                      !state.isInQueuedPayloadBuildStep && state.currentUploadTotalBytes <= 0;
    if (idle) {
        flowUploadEffectiveStartedAt_.reset();
        // The time stamp tells whether a speed is on show, so repeated idle calls publish the zero
        // once and not on each tick.
        if (state.currentFlowUploadSpeedUpdatedAt)
            needs_.changeLiveState([](BackupEngineLiveState& live) {
                live.currentFlowUploadSpeedBytesPerSecond = 0;
                live.currentFlowUploadSpeedUpdatedAt.reset();
            });
        return;
    }
    // Finished payloads plus the part of the current transfer already sent. The signed count is
    // raised to 0 before the cast, since -1 would turn into an enormous unsigned number.
    const std::uint64_t moved =
        state.currentFlowUploadedPayloadBytesUsed +
        static_cast<std::uint64_t>(std::max<std::int64_t>(state.currentUploadBytesSent, 0));
    if (moved == 0)
        return;
    // Chosen once and kept until a reset, so the speed is an average over the flow and a new
    // transfer doesn't restart it. The current transfer's start comes first, then the flow's last
    // progress, then the session start, and now if none is known.
    if (!flowUploadEffectiveStartedAt_)
        flowUploadEffectiveStartedAt_ = samples_.currentUploadStartedAt ? samples_.currentUploadStartedAt
                                        : samples_.currentFlowUploadLastProgressAt
                                            ? samples_.currentFlowUploadLastProgressAt
                                            : state.currentFlowSessionStartedAt.value_or(now);
    const double speed = transferBytesPerSecondSince(moved, *flowUploadEffectiveStartedAt_, now);
    if (speed > 0)
        needs_.changeLiveState([&](BackupEngineLiveState& live) {
            live.currentFlowUploadSpeedBytesPerSecond = speed;
            live.currentFlowUploadSpeedUpdatedAt = now;
        });
}

void BackupEngineUploadFlowPresentation::storeUploadProgressSamples(
    const BackupEngineUploadProgressSamples& samples)
{
    // Takes over the whole set, raising a negative byte count to 0. The effective start isn't
    // touched, so storing a new transfer's start doesn't shift an average already running.
    samples_ = samples;
    samples_.currentUploadLastProgressBytesSent =
        std::max<std::int64_t>(0, samples.currentUploadLastProgressBytesSent);
}

void BackupEngineUploadFlowPresentation::forget()
{
    // A speed already published stays on show until the next idle update or reset clears it.
    lastObservedNetworkWaitLocalBytes_.reset();
    samples_ = {};
    flowUploadEffectiveStartedAt_.reset();
}

double transferBytesPerSecondSince(std::uint64_t bytes, std::chrono::system_clock::time_point start,
                                   std::chrono::system_clock::time_point now)
{
    const double seconds = std::chrono::duration<double>(now - start).count();
    // 10,485,760 bytes over 4 seconds give 2,621,440 per second. The floor of one second also
    // covers a clock set back: a span of -2 seconds counts as 1, so the result is never negative
    // or divided by zero.
    return static_cast<double>(bytes) / std::max(seconds, 1.0);
}

} // namespace tess
