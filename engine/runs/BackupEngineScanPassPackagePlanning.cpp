/*
 * Takes a finished scan from its result to packages ready for upload. The gate works out how the
 * pass stands against the latest committed manifest and the running flow, then drops a result that
 * is too small or opens a durable upload session where one is needed. Planning publishes the
 * totals for the whole queue, and selection cuts one package at a time from that queue into the
 * pass. The steps share the pass and the engine's live state, and their order matters: planning
 * reads the flags and remaining totals set by the gate, and selection numbers its batches from the
 * planned count that planning published.
 */
#include "engine/runs/BackupEngineScanPassPackagePlanning.h"

#include "core/SaturatingArithmetic.h"
#include "core/TessellariumRuntimeCoordinationSnapshot.h"
#include "core/runtime/Published.h"
#include "engine/publication/BackupEngineMultipartBuilds.h"
#include "engine/publication/BackupEngineUploadPlanning.h"
#include "engine/runs/BackupEngineRunScheduling.h"
#include "engine/runs/BackupEngineScanPassChangeBaseline.h"
#include "engine/startup/BackupEngineSmallHelpers.h"
#include "platform/TimeSource.h"
#include "renterd/configuration/RenterdNetworkUsageAndSpending.h"

#include <algorithm>
#include <limits>

namespace tess {

namespace {

bool entriesReferenceAPayload(const std::vector<BackupEngineWorkingEntry>& entries)
{
    return std::any_of(entries.begin(), entries.end(), [](const BackupEngineWorkingEntry& working) {
        return !working.payloadObjectKeys().empty();
    });
}

// Signed counts use this overload; the unsigned byte totals below resolve to another one. The
// limit is tested by subtracting from the maximum, so the test itself cannot overflow: with a two
// below the maximum and b = 5, the result stays at the maximum. Only a positive b is clamped.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b)
{
    if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b)
        return std::numeric_limits<std::int64_t>::max();
    return a + b;
}

// Runs first in the gate, because everything after it reads what is set here. The live state is
// judged before a new flow is begun, so continueFlow describes the flow that was there when the
// pass arrived.
void setScanPassFlags(const BackupEngineScanPassEngineNeeds& engine, BackupEngineScanPassFeedState& pass)
{
    pass.recoveredDeferredQueueContinuation = engine.runScheduling.takeRecoveredDeferredQueueContinuation();
    // The entry-by-entry comparison with the manifest is skipped when the pass already knows its
    // entries are the latest ones.
    pass.matchesLatest =
        pass.workingEntriesAreLatest || snapshotManifestMatches(pass.currentSourceRoots, pass.workingEntries,
                                                                pass.latestCommittedManifest.get());
    // Both halves are needed: an empty queue can still go with entries that differ from the
    // manifest, for example after a deletion, and that pass still has a snapshot to publish.
    pass.noChanges = pass.scanQueue.empty() && pass.matchesLatest;

    const auto& live = engine.liveState.get();
    if (!live.currentFlowSessionStartedAt) {
        pass.continueFlow = false;
    } else {
        // A flow counts as finished when the last backup ended at or after the flow's start: start
        // 10:00 and finish 09:50 means unfinished, while finish 10:00 means finished. With no
        // finish time recorded, having a committed manifest stands in for it.
        const bool finished = live.lastBackupFinishedAt ? *live.lastBackupFinishedAt >= *live.currentFlowSessionStartedAt
                                                        : pass.latestCommittedManifest != nullptr;
        // One sign of unfinished work is enough to continue: a pending snapshot, files still
        // remaining, no finish since the flow started, or a multipart build still held. Continuing
        // is what lets planning carry the earlier totals forward.
        pass.continueFlow = pass.pendingAtStart() || live.currentFlowRemainingPayloadFileCount >= 1 ||
                            !finished || !engine.multipartBuilds.empty();
    }

    if (!pass.pendingAtStart() && !pass.continueFlow && !pass.noChanges) {
        // With an empty queue, a new flow is shown only if there is something to publish: remote
        // manifest keys, an entry that uses a payload, or entries beyond the bare source roots. A
        // queue with files in it always starts one.
        const bool worthAFlow = !pass.remoteManifestKeys.empty() || entriesReferenceAPayload(pass.workingEntries) ||
                                !workingEntriesAreSourceRoots(pass.currentSourceRoots, pass.workingEntries);
        if (worthAFlow || !pass.scanQueue.empty())
            engine.beginFlowPresentation(tess::now());
    }

    // These totals are kept on the pass for the gate's size test and for planning. They describe
    // the whole queue before any package is cut from it.
    pass.remainingPayloadBytes = pass.scanQueue.remainingBytes();
    pass.remainingPayloadPartCount = pass.scanQueue.remainingPartCount();
}

// Leaves the live state as if no flow were running, while still showing what the scan found.
// Nothing is uploaded and the pass's sources are not released here; the gate does that afterwards.
void recordDroppedScanResult(const BackupEngineScanPassEngineNeeds& engine,
                             BackupEngineScanPassFeedState& pass,
                             const BackupEngineUploadGateDecision& decision)
{
    const auto files = static_cast<std::int64_t>(pass.scanQueue.size());
    engine.changeLiveState([&](BackupEngineLiveState& live) {
        live.queueDepth = 0;
        // With the session start cleared, a later pass that finds it still unset gets continueFlow
        // false, so it does not add its figures to those of the dropped result.
        live.currentFlowSessionStartedAt.reset();
    });
    engine.endRenterdNetworkWait();
    engine.changeLiveState([&](BackupEngineLiveState& live) {
        live.isInQueuedPayloadBuildStep = false;
        live.isSelectingSourceBatch = false;
        live.isPublishingCurrentBatchToHosts = false;
        live.isPublishingPendingSnapshot = false;
        live.isFinalizingSnapshot = false;
        live.currentFinalizeSnapshotReason.reset();
    });
    engine.resetFinalizePresentation();
    engine.changeLiveState([&](BackupEngineLiveState& live) {
        live.currentQueueItemPath.reset();
        live.currentScanPlannedBatchCount = 0;
        // The detected and reused figures keep the scan's real numbers, so the drop can be
        // explained to the user, while the queued, deferred, remaining and uploaded figures go to
        // zero because none of these files is going to be sent.
        live.currentScanDetectedPayloadFileCount = files;
        live.currentScanDetectedPayloadBytesUsed = pass.remainingPayloadBytes;
        live.currentScanReusedPayloadFileCount = pass.metrics.reusedPayloadFileCount;
        live.currentScanReusedPayloadBytesUsed = pass.metrics.reusedPayloadBytesUsed;
        live.currentFlowQueuedPayloadFileCount = 0;
        live.currentFlowQueuedPayloadBytesUsed = 0;
        live.currentFlowReusedPayloadFileCount = pass.metrics.reusedPayloadFileCount;
        live.currentFlowReusedPayloadBytesUsed = pass.metrics.reusedPayloadBytesUsed;
        live.currentFlowProcessedBatchCount = 0;
        live.currentScanBatchPayloadFileCount = 0;
        live.currentScanBatchPayloadPartCount = 0;
        live.currentScanBatchPayloadBytesUsed = 0;
        live.currentBatchUploadedPayloadFileCount = 0;
        live.currentBatchUploadedPayloadPartCount = 0;
        live.currentBatchUploadedPayloadBytesUsed = 0;
        live.currentFlowDeferredPayloadFileCount = 0;
        live.currentFlowDeferredPayloadBytesUsed = 0;
        // The zero also matters to the flags of the next pass, where a remaining count of 1 or
        // more is by itself a reason to continue a flow.
        live.currentFlowRemainingPayloadFileCount = 0;
        live.currentFlowRemainingPayloadPartCount = 0;
        live.currentFlowRemainingPayloadBytesUsed = 0;
        live.currentFlowUploadedPayloadFileCount = 0;
        live.currentFlowUploadedPayloadPartCount = 0;
        live.currentFlowUploadedPayloadBytesUsed = 0;
    });
    engine.resetFlowUploadSpeedPresentation();

    const auto bytes = fileStyleByteCount(pass.remainingPayloadBytes);
    const auto threshold = fileStyleByteCount(decision.thresholdBytes);
    // The fallback deadline is optional; without one, the messages below show the word "pending"
    // in place of a time.
    const auto deadline = decision.forcedDeadline ? formatLocalTimestamp(*decision.forcedDeadline) : "pending";
    const auto fileCount = std::to_string(files);
    engine.changeLiveState([&](BackupEngineLiveState& live) {
        live.activityDescription = "Scan found " + bytes + ", below the " + threshold +
                                   " upload threshold. Dropped this scan result and will rescan later.";
        live.lastScanOutcomeDescription = "Dropped " + fileCount + " changed file(s) because " + bytes +
                                          " is below the " + threshold + " upload threshold. 24-hour fallback: " +
                                          deadline + ".";
        live.lastScanOutcomeCondition = BackupEngineScanOutcomeCondition::other;
    });
    engine.recordRunJournalPhase(BackupEngineRunJournalPhase::droppedBelowThreshold,
                                 "Dropped " + fileCount + " changed file(s); " + bytes + " is below the " +
                                     threshold + " upload threshold.");
    // This callback is optional, so it is tested before the call. It runs once the drop has been
    // recorded in the run journal.
    if (engine.resolveUnresolvedBackupFailure)
        engine.resolveUnresolvedBackupFailure();
    engine.log("Dropped the " + pass.trigger + " scan result without uploading because " + bytes +
               " is below the " + threshold + " upload threshold. 24-hour fallback deadline: " + deadline +
               ".");
}

} // namespace

// Returns true when the pass may go on to planning, and false when its result was dropped and its
// sources released. A failure to begin the session is thrown to the caller after the sources are
// released.
QCoro::Task<bool> passScanPassUploadGate(const BackupEngineScanPassEngineNeeds& engine,
                                         BackupEngineScanPassFeedEnvironment& environment,
                                         BackupEngineScanPassFeedState& pass, std::stop_token token)
{
    setScanPassFlags(engine, pass);
    // These passes skip the size threshold and begin no durable session here: one that resumes a
    // pending snapshot, one that equals the latest manifest, and one with no bytes to send. The
    // last case lets through deletions and queues of empty files, which could never reach a size
    // threshold.
    if (pass.pendingAtStart() || pass.matchesLatest || pass.remainingPayloadBytes == 0)
        co_return true;

    const auto engineTime = tess::now();
    // The change is noted before the decision because the evaluation below reads the first
    // observed time from the same scheduler. The one engineTime is used for the note, the
    // evaluation and the deadline test, so they cannot disagree about the present moment.
    engine.runScheduling.noteDroppedSmallChange(engineTime);
    const auto live = environment.renterdLiveState();
    const auto decision = engine.evaluateUploadGate(pass.remainingPayloadBytes,
                                                    engine.runScheduling.firstDroppedSmallChangeObservedAt(),
                                                    live.minimumRequiredUploadShardCount, engineTime);
    if (!decision.isReady) {
        // The drop is recorded before the sources are released, since the record takes its file
        // count from the pass's queue.
        recordDroppedScanResult(engine, pass, decision);
        auto release = releaseScanPassSources(pass);
        co_await std::move(release);
        co_return false;
    }

    // When the deadline has been reached, equality included, the pass keeps the time of the first
    // small change and the scheduler's own note stays in place. When the gate opened for another
    // reason, the note is cleared at once.
    if (decision.forcedDeadline && engineTime >= *decision.forcedDeadline)
        pass.fallbackFirstPendingChangeAt = engine.runScheduling.firstDroppedSmallChangeObservedAt();
    else
        engine.runScheduling.clearDroppedSmallChange();
    engine.log("Upload gate opened because " + decision.description + ".");
    // C++ does not allow co_await inside a catch handler, so the exception is held here, the
    // sources are released after the handler has ended, and the same exception is then rethrown.
    std::exception_ptr failure;
    try {
        auto begin = environment.beginDurableBackupUploadSession(token);
        co_await std::move(begin);
        // Set only once the await has returned, so a failed begin does not mark the session as
        // begun.
        pass.didBeginDurableSession = true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        auto release = releaseScanPassSources(pass);
        co_await std::move(release);
        std::rethrow_exception(failure);
    }
    co_return true;
}

// Sets the planned package count and publishes the opening figures of the flow. No package is cut
// here, so the queue is left whole for selection.
void planScanPassPackages(const BackupEngineScanPassEngineNeeds& engine,
                          BackupEngineScanPassFeedEnvironment& environment,
                          BackupEngineScanPassFeedState& pass)
{
    // The scan's worker threads have finished and freed their working memory; it goes back before
    // the packages are fed rather than staying with the process beside their buffers.
    relieveMemoryPressure();
    const auto daemon = environment.renterdLiveState();
    pass.plannedPackageCount = plannedUploadPackageCountOf(pass.scanQueue, daemon);
    // Only the window's figures are published here; planning the queue for them would copy it.
    const auto window = renterdFeedWindow(daemon);
    const auto queued = static_cast<std::int64_t>(pass.scanQueue.size());

    // What an earlier pass of the same flow had already reached. It stays all zero for a new flow
    // and for a recovered queue continuation, so their totals start from this scan alone.
    struct PreviousFlow {
        std::int64_t queuedFiles = 0;
        std::uint64_t queuedBytes = 0;
        std::int64_t reusedFiles = 0;
        std::uint64_t reusedBytes = 0;
        std::int64_t processedBatches = 0;
        std::int64_t uploadedFiles = 0;
        std::int64_t uploadedParts = 0;
        std::uint64_t uploadedBytes = 0;
    } previous;
    if (pass.continueFlow && !pass.recoveredDeferredQueueContinuation) {
        const auto& live = engine.liveState.get();
        // The values are filled by position, so their order must follow the fields of the struct
        // above. They are copied before the update below overwrites the same live fields.
        previous = {live.currentFlowQueuedPayloadFileCount, live.currentFlowQueuedPayloadBytesUsed,
                    live.currentFlowReusedPayloadFileCount, live.currentFlowReusedPayloadBytesUsed,
                    live.currentFlowProcessedBatchCount,    live.currentFlowUploadedPayloadFileCount,
                    live.currentFlowUploadedPayloadPartCount, live.currentFlowUploadedPayloadBytesUsed};
    }
    // Files of the whole flow are those already uploaded plus those queued now: 3 uploaded and 5
    // queued give 8. If either side is zero, the other is used alone.
    const std::int64_t flowFiles = previous.uploadedFiles < 1 ? queued
                                   : queued < 1               ? previous.uploadedFiles
                                                              : saturatingAdd(previous.uploadedFiles, queued);

    engine.changeLiveState([&](BackupEngineLiveState& live) {
        live.queueDepth = queued;
        live.isInQueuedPayloadBuildStep = false;
        live.currentFlowBatchUploadCapBytes = window.windowBytes;
        live.currentFlowBatchHardLimitBytes = window.hardLimitBytes;
        // Batches already processed count towards the total, so numbering runs on through a
        // continued flow: 3 processed and 2 planned give 5, and the next package is announced as
        // batch 4 of 5.
        live.currentScanPlannedBatchCount = saturatingAdd(pass.plannedPackageCount, previous.processedBatches);
        live.currentScanDetectedPayloadFileCount = queued;
        live.currentScanDetectedPayloadBytesUsed = pass.remainingPayloadBytes;
        live.currentScanReusedPayloadFileCount = pass.metrics.reusedPayloadFileCount;
        live.currentScanReusedPayloadBytesUsed = pass.metrics.reusedPayloadBytesUsed;

        // Taking the larger value keeps a continued flow's total from shrinking. With 10 queued
        // earlier, 4 uploaded and 5 queued now, the sum is 9 and the total stays 10; with 8 queued
        // now it rises to 12.
        live.currentFlowQueuedPayloadFileCount = std::max(previous.queuedFiles, flowFiles);
        live.currentFlowQueuedPayloadBytesUsed =
            std::max(previous.queuedBytes, saturatingAdd(previous.uploadedBytes, pass.remainingPayloadBytes));
        live.currentFlowReusedPayloadFileCount = std::max(previous.reusedFiles, pass.metrics.reusedPayloadFileCount);
        live.currentFlowReusedPayloadBytesUsed = std::max(previous.reusedBytes, pass.metrics.reusedPayloadBytesUsed);
        live.currentFlowProcessedBatchCount = previous.processedBatches;
        live.currentScanBatchPayloadFileCount = 0;
        live.currentScanBatchPayloadPartCount = 0;
        live.currentScanBatchPayloadBytesUsed = 0;
        live.currentScanBatchUsesDirectFinalTransferMode = false;
        live.currentBatchUploadedPayloadFileCount = 0;
        live.currentBatchUploadedPayloadPartCount = 0;
        live.currentBatchUploadedPayloadBytesUsed = 0;
        // No package has been chosen yet, so the whole queue counts as both deferred and
        // remaining. Selection separates the two.
        live.currentFlowDeferredPayloadFileCount = queued;
        live.currentFlowDeferredPayloadBytesUsed = pass.remainingPayloadBytes;
        live.currentFlowRemainingPayloadFileCount = queued;
        live.currentFlowRemainingPayloadPartCount = pass.remainingPayloadPartCount;
        live.currentFlowRemainingPayloadBytesUsed = pass.remainingPayloadBytes;
        live.currentFlowUploadedPayloadFileCount = previous.uploadedFiles;
        live.currentFlowUploadedPayloadPartCount = previous.uploadedParts;
        live.currentFlowUploadedPayloadBytesUsed = previous.uploadedBytes;
    });

    // The feeding phase is written to the run journal only when there are files to feed. An empty
    // queue changes just the activity text and the log.
    if (queued > 0) {
        const auto files = std::to_string(queued);
        engine.changeLiveState([&](BackupEngineLiveState& live) {
            live.activityDescription = "Scan queued " + files + " changed file(s) for batch processing.";
        });
        engine.recordRunJournalPhase(BackupEngineRunJournalPhase::feedingRenterd,
                                     "Feeding " + files +
                                         " changed file(s) to renterd within the configured staging window.");
        engine.log("Scan queued " + files + " changed file(s) across " +
                   std::to_string(pass.plannedPackageCount) + " " +
                   (pass.plannedPackageCount == 1 ? "batch" : "batches") + " for batch processing.");
    } else {
        const std::string text = "Scan finished without new payload uploads. Reevaluating the pending snapshot.";
        engine.changeLiveState([&](BackupEngineLiveState& live) { live.activityDescription = text; });
        engine.log(text);
    }
}

// Returns true with the package and its byte count stored on the pass, or false with no package
// when there is nothing to feed. Both fields are cleared first, so a false result cannot leave the
// previous package behind.
bool selectScanPassPackage(const BackupEngineScanPassEngineNeeds& engine,
                           BackupEngineScanPassFeedEnvironment& environment,
                           BackupEngineScanPassFeedState& pass, bool isFirstPackage)
{
    pass.currentPackage.reset();
    pass.currentPackageBytes = 0;
    if (isFirstPackage) {
        engine.changeLiveState([](BackupEngineLiveState& live) { live.isSelectingSourceBatch = false; });
        // Only the first call tests for an empty queue up front. Later calls find it through a
        // plan without active files or transfers.
        if (pass.scanQueue.empty())
            return false;
    }
    engine.changeLiveState([](BackupEngineLiveState& live) { live.isSelectingSourceBatch = true; });
    // Counted before planning, because planning takes the package's files out of the queue. This
    // count therefore includes the package about to be fed, while the plan's remaining counts do
    // not.
    const auto queuedFiles = static_cast<std::int64_t>(pass.scanQueue.size());
    auto plan = planQueuedUploadBatch(pass.scanQueue, environment.renterdLiveState());

    std::uint64_t packageBytes = 0;
    // Transfers with a zero or negative size add nothing, so the cast to unsigned cannot turn a
    // negative size into a huge one. Such transfers are still part of the transfer count tested
    // below.
    forEachActiveTransfer(plan, [&packageBytes](const BackupEngineQueuedUploadTransfer& transfer) {
        if (transfer.byteCount > 0)
            packageBytes = saturatingAdd(packageBytes, static_cast<std::uint64_t>(transfer.byteCount));
    });
    const std::uint64_t deferredBytes = plan.remainingBytesUsed;
    const std::int64_t deferredParts = plan.remainingPartCount;
    const auto transferCount = activeTransferCount(plan);
    // A package of empty files carries no bytes but still has objects to store: without them the
    // pending snapshot would name payloads that never arrive and publication would wait for ever.
    if (plan.activeQueue.empty() || transferCount == 0)
        return false;

    // What the package left is the pass's queue; the package keeps only its counts, so a large
    // tree's queue is not held twice for as long as the package is fed.
    const auto deferredFiles = plan.remainingFileCount;
    const auto activeFiles = static_cast<std::int64_t>(plan.activeQueue.size());
    const auto activeTransfers = static_cast<std::int64_t>(transferCount);
    // Both numbers are set inside the live-state update, from the counts held there, and are read
    // for the messages after it. The update must therefore have run by the time the call returns.
    std::int64_t n = 1;
    std::int64_t total = 1;
    engine.changeLiveState([&](BackupEngineLiveState& live) {
        live.currentFlowBatchUploadCapBytes = plan.windowBytes;
        live.currentFlowBatchHardLimitBytes = plan.hardLimitBytes;
        live.currentScanBatchPayloadFileCount = activeFiles;
        live.currentScanBatchPayloadPartCount = activeTransfers;
        live.currentScanBatchPayloadBytesUsed = packageBytes;
        live.currentScanBatchUsesDirectFinalTransferMode = false;
        live.currentBatchUploadedPayloadFileCount = 0;
        live.currentBatchUploadedPayloadPartCount = 0;
        live.currentBatchUploadedPayloadBytesUsed = 0;
        live.currentFlowDeferredPayloadFileCount = deferredFiles;
        live.currentFlowDeferredPayloadBytesUsed = deferredBytes;
        live.currentFlowRemainingPayloadFileCount = queuedFiles;
        // The package counts as remaining until it is uploaded, so its parts are added back to the
        // deferred ones: 7 deferred and 3 active give 10.
        live.currentFlowRemainingPayloadPartCount = saturatingAdd(deferredParts, activeTransfers);
        live.currentFlowRemainingPayloadBytesUsed = saturatingAdd(deferredBytes, packageBytes);
        live.queueDepth = queuedFiles;
        n = saturatingAdd(live.currentFlowProcessedBatchCount, std::int64_t{1});
        // The total is raised to the batch number when more packages are needed than were planned:
        // after 3 of 3 processed, the next is shown as 4 of 4, not 4 of 3.
        total = std::max(live.currentScanPlannedBatchCount, n);
    });
    // Nothing deferred means this package empties the queue, so it is announced as the final batch
    // without a number.
    if (deferredFiles > 0) {
        const auto text = "Prepared batch " + std::to_string(n) + " of " + std::to_string(total) + " from the scan queue";
        engine.changeLiveState([&](BackupEngineLiveState& live) { live.activityDescription = text + "."; });
        engine.log(text + " for renterd upload.");
    } else {
        engine.changeLiveState([](BackupEngineLiveState& live) {
            live.activityDescription = "Prepared the final batch from the scan queue.";
        });
        engine.log("Prepared the final batch from the scan queue for renterd upload.");
    }
    pass.currentPackageBytes = packageBytes;
    // The plan is moved as the last step, after its counts have been published; it must not be
    // read below this point.
    pass.currentPackage = std::move(plan);
    return true;
}

} // namespace tess
