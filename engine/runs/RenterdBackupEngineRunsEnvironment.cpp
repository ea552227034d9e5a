/*
 * Connects the engine's runs to the daemon's service: most methods pass a call on to the object
 * transfer, the live-state refresher or the engine's callbacks and await the result. Some keep
 * state between calls, namely the last evaluated publication status and the handle of a queued
 * refresh. Where an optional collaborator such as recoveryCheckpoints isn't set, the base class's
 * behavior applies. The longest path is the maintenance pass, which refreshes the checkpoint
 * status, retries an anchor, then runs retention and pruning, and arms its own next pass on many
 * of its ways out.
 */
#include "engine/runs/RenterdBackupEngineRunsEnvironment.h"
#include "engine/recovery/BackupEngineRecoveryPointPruning.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumOperationGate.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Published.h"
#include "engine/journals/RecoveryJournalRecords.h"
#include "engine/recovery/BackupEngineRecoveryCheckpoints.h"
#include "engine/recovery/TessellariumRecoveryAnchorJournalFile.h"
#include "engine/recovery/TessellariumRecoveryStatusPresentation.h"

#include "engine/publication/BackupEngineFIFOPayloadUpload.h"
#include "engine/publication/BackupEnginePendingSnapshotPublicationStatus.h"
#include "engine/publication/BackupEngineProvisionalManifestResume.h"
#include "platform/TimeSource.h"
#include "renterd/RenterdService.h"
#include "renterd/configuration/TessellariumRedundancySettingsStore.h"
#include "renterd/livestate/RenterdLiveStateRefresher.h"
#include "renterd/maintenance/RenterdConsensusDatabaseMaintenance.h"
#include "renterd/objects/RenterdLocalObjectMetadataCleanup.h"
#include "renterd/objects/RenterdObjectTransfer.h"
#include "renterd/records/RenterdObjectRecords.h"
#include "renterd/records/RenterdReportsAndJournals.h"
#include "renterd/supervisor/RenterdSupervisor.h"

#include <algorithm>
#include <utility>

namespace tess {

RenterdBackupEngineRunsEnvironment::RenterdBackupEngineRunsEnvironment(RenterdService& service, Needs needs)
    : service_(service), engine_(std::move(needs))
{
}

RenterdBackupEngineRunsEnvironment::~RenterdBackupEngineRunsEnvironment() = default;

BackupEngineRenterdUploadFigures RenterdBackupEngineRunsEnvironment::renterdUploadFigures()
{
    // Copies what the live state holds now and asks the daemon nothing, so the figures are as old
    // as the last refresh.
    const auto& live = service_.liveState.get();
    BackupEngineRenterdUploadFigures figures;
    figures.isProcessRunning = live.isProcessRunning;
    figures.isApiResponsive = live.isApiResponsive;
    figures.isUploadReady = live.acceptsBackupStorageWork();
    // The first obstacle that applies gives the sentence: a stopped process also can't answer, but
    // only the first is named. Readiness comes from its own check above, so the description can
    // stay at its default while isUploadReady is false.
    if (!live.isProcessRunning)
        figures.uploadReadinessDescription = "Ziz3 Oreve is not running.";
    else if (!live.isApiResponsive)
        figures.uploadReadinessDescription = "Ziz3 Oreve is starting and does not answer yet.";
    else if (!live.isConsensusSynced)
        figures.uploadReadinessDescription = "Ziz3 Oreve is still syncing with the network.";
    figures.minimumRequiredUploadShardCount = live.minimumRequiredUploadShardCount;
    figures.backupBucketBufferedPackedBytesUsed = live.backupBucketBufferedPackedBytesUsed;
    figures.backupBucketUnfinishedObjectBytesUsed = live.backupBucketUnfinishedObjectBytesUsed;
    return figures;
}

bool RenterdBackupEngineRunsEnvironment::didRenterdPrepareForApplicationTermination()
{
    return service_.supervisor().didPrepareForApplicationTermination();
}

bool RenterdBackupEngineRunsEnvironment::isLiveStateRefreshRunningOrQueued()
{
    return service_.liveStateRefresher().isRefreshingLiveState();
}

QCoro::Task<void> RenterdBackupEngineRunsEnvironment::waitForLiveStateRefreshToAdvance(std::stop_token token)
{
    auto advanced = service_.liveStateRefresher().waitForRefreshToAdvance(std::move(token));
    co_await advanced;
}

QCoro::Task<void> RenterdBackupEngineRunsEnvironment::refreshRenterdLiveState(std::stop_token token)
{
    // Configuration and password are read anew for each refresh, so a changed configuration takes
    // effect on the next one. A failure reaches the caller here, while requestLiveStateRefresh
    // swallows it.
    const auto configuration = service_.currentLaunchConfiguration();
    const auto password = service_.localAPIPassword(configuration);
    auto refresh = service_.liveStateRefresher().refreshLiveState(configuration, password, token);
    co_await refresh;
}

QCoro::Task<bool> RenterdBackupEngineRunsEnvironment::waitForUploadAccounts(double timeoutSeconds, std::stop_token token)
{
    auto waiting = service_.objectTransfer().waitForUploadAccounts(timeoutSeconds, token);
    co_return co_await waiting;
}

QCoro::Task<void> RenterdBackupEngineRunsEnvironment::endDurableBackupUploadSession()
{
    auto ending = service_.objectTransfer().endDurableBackupUploadSession();
    co_await ending;
}

QCoro::Task<BackupEnginePublicationReadiness>
RenterdBackupEngineRunsEnvironment::pendingSnapshotPublicationStatus(const BackupEnginePendingSnapshotState& state,
                                                                     std::uint64_t deltaBytes,
                                                                     std::int64_t deltaPayloadCount)
{
    // Copied before the first suspension: the parameter is a reference, and the caller's snapshot
    // may change or go away while the bucket usage is awaited.
    const auto pending = state;
    auto usage = service_.backupBucketUsage();
    const auto slabBuffers = co_await usage;
    // The shard count and the time are read after the await, so they match the moment the usage
    // arrived and not the moment of the call.
    const auto status =
        makePendingSnapshotPublicationStatus(pending, slabBuffers, deltaBytes, deltaPayloadCount,
                                             service_.liveState.get().minimumRequiredUploadShardCount, tess::now());
    // The caller gets back only two figures. The full status is kept for the
    // refreshPendingSnapshotPublicationStatus call that follows, which takes it and leaves the
    // slot empty.
    lastPublicationStatus_ = status;
    co_return BackupEnginePublicationReadiness{status.isReadyToPublish, status.minimumSlabFillFraction};
}

void RenterdBackupEngineRunsEnvironment::refreshPendingSnapshotPublicationStatus(
    const std::optional<BackupEnginePendingSnapshotState>& pending,
    const std::optional<BackupEnginePublicationReadiness>& readiness, std::uint64_t deltaBytes,
    std::int64_t deltaPayloadCount)
{
    // The evaluation hands its readiness over right after computing it; any other caller (a cleared
    // snapshot, the launch load) shows the figures without an earlier sentence, which would describe
    // another state.
    auto evaluated = std::exchange(lastPublicationStatus_, std::nullopt);
    std::optional<BackupEnginePendingSnapshotPublicationStatus> status;
    // The kept status is shown only when its ready flag agrees with the readiness passed in. If it
    // was evaluated as not ready and the caller says ready, the two don't belong together and the
    // figures appear without a status.
    if (readiness && evaluated && evaluated->isReadyToPublish == readiness->isReadyToPublish)
        status = std::move(evaluated);
    showPendingSnapshotPublicationStatus(pending ? &*pending : nullptr, status, deltaBytes,
                                         deltaPayloadCount);
}

void RenterdBackupEngineRunsEnvironment::showPendingSnapshotBeforeEvaluation(
    const BackupEnginePendingSnapshotState& pending, std::uint64_t deltaBytes, std::int64_t deltaPayloadCount)
{
    // A status evaluated earlier describes the snapshot this one replaces.
    lastPublicationStatus_.reset();
    // The interim status needs no bucket usage, so the new snapshot can be shown at once, before
    // the awaited evaluation has run.
    showPendingSnapshotPublicationStatus(
        &pending, interimPendingSnapshotPublicationStatus(pending, deltaBytes, deltaPayloadCount), deltaBytes,
        deltaPayloadCount);
}

// The shared last step of both callers. A null snapshot means none is pending; an empty status
// means there is one but nothing has been evaluated for it.
void RenterdBackupEngineRunsEnvironment::showPendingSnapshotPublicationStatus(
    const BackupEnginePendingSnapshotState* pending,
    const std::optional<BackupEnginePendingSnapshotPublicationStatus>& status, std::uint64_t deltaBytes,
    std::int64_t deltaPayloadCount)
{
    auto shown = pendingSnapshotPresentation(pending, status, deltaBytes, deltaPayloadCount);
    engine_.changeLiveState([&](BackupEngineLiveState& state) {
        // A pending snapshot without a status keeps the reason already published. The reason has
        // to be copied before the next statement moves the presentation away.
        if (status || !pending)
            state.pendingSnapshotPublishReason = shown.pendingSnapshotPublishReason;
        state.pendingSnapshot = std::move(shown);
        // Without a pending snapshot the last stage's record stays as it was.
        if (pending)
            state.lastCompletedPendingSnapshotStageRecord = lastPendingSnapshotStageRecord(state, *pending);
    });
}

QCoro::Task<void> RenterdBackupEngineRunsEnvironment::publishPendingSnapshot(std::string reason)
{
    // The text is turned into a typed reason first, so an unknown one throws before any
    // publication is started.
    const auto parsed = backupEngineSnapshotPublicationReason(reason);
    if (!parsed)
        throw BackupEngineError::stageFailed("Pending snapshot publication",
                                             "The publication reason \"" + reason + "\" is not known.");
    // Only the finalize watcher publishes through here: it never joins a run that started meanwhile.
    auto publishing = engine_.publishPendingSnapshot(*parsed, true);
    (void)co_await publishing;
}

QCoro::Task<BackupEngineScanPassResult>
RenterdBackupEngineRunsEnvironment::runScanPass(std::string trigger, bool ignoresEnginePause,
                                                std::stop_token stop)
{
    auto pass = engine_.runScanPass(std::move(trigger), ignoresEnginePause, std::move(stop));
    co_return co_await pass;
}

QCoro::Task<void> RenterdBackupEngineRunsEnvironment::ensureBackupBucket(std::stop_token token)
{
    auto ensuring = service_.objectTransfer().ensureBackupBucket(token);
    co_await ensuring;
}

QCoro::Task<std::vector<std::string>> RenterdBackupEngineRunsEnvironment::listBackupObjectKeys(std::string prefix,
                                                                                              std::stop_token token)
{
    co_return co_await service_.objectTransfer().listBackupObjectKeys(std::move(prefix), true, token);
}

QCoro::Task<std::optional<std::vector<std::string>>>
RenterdBackupEngineRunsEnvironment::listBackupObjectKeysOnWorker(std::string prefix, std::stop_token token)
{
    co_return co_await service_.objectTransfer().listBackupObjectKeysOnWorker(std::move(prefix), true, token);
}

QCoro::Task<std::string> RenterdBackupEngineRunsEnvironment::downloadBackupObject(std::string key, std::stop_token token)
{
    auto download = service_.downloadObjectData(std::move(key), RenterdObjectTransfer::kBackupBucket, std::nullopt, token);
    co_return co_await download;
}

QCoro::Task<void> RenterdBackupEngineRunsEnvironment::beginDurableBackupUploadSession(std::stop_token token)
{
    auto beginning = service_.objectTransfer().beginDurableBackupUploadSession(token);
    co_await beginning;
}

QCoro::Task<std::optional<RenterdNetworkUsageAndSpendingSnapshot>>
RenterdBackupEngineRunsEnvironment::networkUsageAndSpendingSnapshot()
{
    // The figures of the last live-state pass; reading them never reaches the daemon.
    co_return service_.liveStateRefresher().lastNetworkUsageAndSpendingSnapshot();
}

QCoro::Task<void> RenterdBackupEngineRunsEnvironment::requestLiveStateRefresh(bool waitsForCompletion,
                                                                             std::stop_token token)
{
    // Under an owner freeze, after the daemon has prepared for termination or once the caller has
    // asked to stop, the request is dropped without an error, even for a caller that waits.
    if (service_.isOwnerFreezeActive() || didRenterdPrepareForApplicationTermination() || token.stop_requested())
        co_return;
    if (waitsForCompletion) {
        // Even for a waiting caller the refresh is a best effort: any exception ends here,
        // cancellation included, and the caller goes on with the live state as it stands.
        try {
            auto refresh = refreshRenterdLiveState(token);
            co_await refresh;
        } catch (...) {
        }
        co_return;
    }
    // At most one queued refresh runs at a time: ten requests during a running one add nothing. A
    // finished handle is replaced below.
    if (queuedRefresh_.isValid() && !queuedRefresh_.isFinished())
        co_return;
    // The queued refresh gets the stop token of its own handle, so the requester's token no longer
    // stops it. It uses this object through the captured pointer, so the environment has to
    // outlive the task.
    queuedRefresh_ = TaskHandle<void>::start([this](std::stop_token stop) -> QCoro::Task<void> {
        try {
            auto refresh = refreshRenterdLiveState(stop);
            co_await refresh;
        } catch (...) {
        }
    });
}

std::unique_ptr<BackupEngineProvisionalResumeEnvironment>
RenterdBackupEngineRunsEnvironment::makeManifestPublicationEnvironment()
{
    return engine_.makeManifestPublication(service_);
}

std::int64_t RenterdBackupEngineRunsEnvironment::selectedRedundancyTotalShards()
{
    // Without a settings store the saver preset supplies the shard count, so callers get a usable
    // number in either case.
    const auto preset = redundancySettings ? redundancySettings->selectedPreset.get() : TessellariumRedundancyPreset::saver;
    return traitsOf(preset).totalShards;
}

QCoro::Task<BackupEngineScanPassResult>
RenterdBackupEngineRunsEnvironment::continueScanPassAfterManifestSync(BackupEngineScanPassFrame& frame)
{
    // Hands the engine's task straight back. The frame travels by reference, so it has to stay
    // alive until that task has finished.
    return engine_.runScanPassChanges(frame);
}

void RenterdBackupEngineRunsEnvironment::requireReconciledWarpState(const std::string& operationTitle)
{
    // An installed check replaces the base class's check; the two are not combined.
    if (!reconciledWarpStateCheck) {
        BackupEngineRunsEnvironment::requireReconciledWarpState(operationTitle);
        return;
    }
    reconciledWarpStateCheck(operationTitle);
}

std::unique_ptr<BackupEnginePayloadUploadEnvironment>
RenterdBackupEngineRunsEnvironment::makePayloadUploadEnvironment()
{
    return makeRenterdPayloadUploadEnvironment(service_, engine_.payloadUploadNeeds());
}

QCoro::Task<void> RenterdBackupEngineRunsEnvironment::runIdleZiz3OreveDatabaseMaintenance()
{
    auto maintenance = service_.consensusDatabaseMaintenance().performLocalDatabaseMaintenance(false, true);
    co_await maintenance;
}

QCoro::Task<RenterdBackupBucketMetadataCleanupReport>
RenterdBackupEngineRunsEnvironment::cleanLocalBackupObjectMetadata(std::stop_token token)
{
    // The watermark is taken before the keys are listed, so a row that appears during the listing
    // lies above it. In the reverse order a new row could fall below the watermark and still be
    // absent from the kept keys. If either read throws, the cleanup doesn't start.
    auto reading = renterdLocalObjectRowWatermark(service_, token);
    const auto watermark = co_await std::move(reading);
    auto listing = listBackupObjectKeys("", token);
    auto kept = normalizedCleanupObjectKeys(co_await std::move(listing));
    auto cleaning = cleanLocalObjectMetadata(service_, std::move(kept), RenterdObjectTransfer::kBackupBucket,
                                             "Tessellarium", watermark, token);
    co_return co_await std::move(cleaning);
}

QCoro::Task<void> RenterdBackupEngineRunsEnvironment::exportRecoveryObjectMetadata(std::string manifestKeyToLeaveOut,
                                                                                    std::stop_token token)
{
    // Without checkpoints the base class answers, and the await makes its failure reach the caller
    // just like one from the checkpoints.
    if (!recoveryCheckpoints) {
        co_await BackupEngineRunsEnvironment::exportRecoveryObjectMetadata(std::move(manifestKeyToLeaveOut), token);
        co_return;
    }
    co_await recoveryCheckpoints->exportRecoveryObjectMetadata(std::move(manifestKeyToLeaveOut), token);
}

QCoro::Task<std::int64_t> RenterdBackupEngineRunsEnvironment::createRecoveryCheckpoint(
    std::string manifestKey, BackupEngineSnapshotManifest manifest,
    RenterdUploadRedundancySettings redundancy, std::stop_token token,
    std::shared_ptr<TessellariumRecoveryKeptObjectRecords> kept, std::function<void()> afterBundleUpload)
{
    if (!recoveryCheckpoints)
        co_return co_await BackupEngineRunsEnvironment::createRecoveryCheckpoint(
            std::move(manifestKey), std::move(manifest), redundancy, token, std::move(kept),
            std::move(afterBundleUpload));
    // The result keeps more than the generation returned below: its anchor status decides whether
    // a maintenance pass is scheduled, here after 1800 seconds, which is half an hour. A pending
    // broadcast is therefore no failure for the caller; an exception is.
    const auto result = co_await recoveryCheckpoints->createRecoveryCheckpoint(
        std::move(manifest), std::move(manifestKey), redundancy.minShards, redundancy.totalShards, false,
        token, std::move(kept), false, std::move(afterBundleUpload));
    // A checkpoint whose anchor could not be broadcast is durable but not yet findable from the seed:
    // the maintenance job broadcasts it again once the retry interval has passed.
    if (result.anchorStatus == "pendingBroadcastRetry")
        engine_.scheduleRecoveryAndRetentionMaintenance(1800);
    co_return result.generation;
}

namespace {

// The five-minute wait used when a pass gives way, fails or has to look again and no more exact
// delay is known.
constexpr double kRecoveryMaintenanceRearmSeconds = 300;

// The gate's refusal and a backup or restore already under way are foreground work the job gives way
// to, not failures.
bool isForegroundYield(const BackupEngineError& error)
{
    using Kind = BackupEngineError::Kind;
    // The answer only picks the wording of the log line; a pass that yielded and one that failed
    // are armed again after the same delay.
    return error.isStageFailed("Tessellarium busy") || error.kind() == Kind::backupAlreadyRunning ||
           error.kind() == Kind::restoreAlreadyRunning;
}

} // namespace

// Works through a chain of conditions, each of which can end the pass early. Before adding a
// return, decide whether it must arm the next pass first: the waiting exits do, while
// cancellation, a freeze and suspended scheduling don't. Exceptions derived from std::exception
// don't leave the part inside the try; they end in a log line and a new pass.
QCoro::Task<void>
RenterdBackupEngineRunsEnvironment::runRecoveryAndRetentionMaintenance(BackupEngineRetentionStep backupCleanup,
                                                                       std::stop_token token)
{
    // Held for the whole pass: the environment may be handed another one meanwhile.
    const auto checkpoints = recoveryCheckpoints;
    if (!checkpoints) {
        co_await BackupEngineRunsEnvironment::runRecoveryAndRetentionMaintenance(std::move(backupCleanup), token);
        co_return;
    }
    const auto rearm = [this](double delay) { engine_.scheduleRecoveryAndRetentionMaintenance(delay); };
    // Set by the catch blocks and read after them. The text is copied because the exception object
    // is gone by the time it is logged.
    std::optional<std::string> failure;
    bool yielded = false;
    try {
        auto refreshing = checkpoints->refreshRecoveryCheckpointStatus(false, token);
        co_await std::move(refreshing);
        // Anchors that rested the retry interval go out again, one per pass, yielding to the owner. The
        // refresh has just published the journal it read; the first entry that rested long enough decides.
        const auto now = tess::now();
        // The journal is read through a reference, and the due test finishes before the next
        // await, so nothing here depends on the journal staying unchanged across a suspension.
        const auto& journal = engine_.loadedRecoveryAnchorJournal();
        const bool due =
            journal && std::any_of(journal->entries.begin(), journal->entries.end(), [now](const auto& entry) {
                return isRecoveryAnchorDueForRebroadcast(entry, now, kRecoveryAnchorRebroadcastIntervalSeconds);
            });
        // Both must hold: an entry that has rested long enough isn't sent again while the
        // published retry count is 0.
        if (due && engine_.liveState.get().pendingRecoveryAnchorRetryCount >= 1) {
            BackupEngineRecoveryAnchorRetryOptions options;
            options.maximumBroadcastCount = 1;
            options.recordsFailures = false;
            options.isBackgroundMaintenance = true;
            options.rebroadcastInterval = kRecoveryAnchorRebroadcastIntervalSeconds;
            auto retrying = checkpoints->retryJournaledRecoveryProtection(operationGate(), options, token);
            const auto report = co_await std::move(retrying);
            // A failed retry is only logged and the pass goes on; it doesn't count toward
            // leftFailures and so doesn't by itself arm another pass.
            if (!report.failureDescriptions.empty())
                checkpoints->log("Recovery protection remains safely journaled after a background retry failed; "
                                 "Tessellarium will try again later.",
                                 false);
        }
        // Old snapshots and checkpoints stay while the newest checkpoint still confirms: until then they
        // are the ones a recovery from the seed finds. The job looks again in a few minutes.
        if (engine_.isNewestRecoveryAnchorAwaitingConfirmation()) {
            rearm(kRecoveryMaintenanceRearmSeconds);
            co_return;
        }
        // Snapshots queued for deletion are the deletion job's: retention and pruning wait until they
        // are gone and the checkpoint after them is made.
        if (engine_.hasQueuedSnapshotDeletions && engine_.hasQueuedSnapshotDeletions()) {
            // The deletion job is asked for after 1 second and this one after 300, which gives the
            // deletions a head start.
            engine_.schedulePendingSnapshotDeletionMaintenance(1);
            rearm(kRecoveryMaintenanceRearmSeconds);
            co_return;
        }
        auto listing = checkpoints->listRecoveryBundleKeys(token);
        const auto bundleKeys = co_await std::move(listing);
        // Asked again because the owner may have frozen the engine or suspended scheduling while
        // the bundles were listed. This exit arms nothing.
        if (engine_.isAutomaticSchedulingSuspended() || engine_.isOwnerFreezeActive())
            co_return;
        const auto evaluation = checkpoints->evaluateRecoveryPointCleanup(bundleKeys, tess::now());
        // A known delay is used exactly. Without one, 3 or more bundles with nothing due are
        // looked at again in 300 seconds, while 2 bundles arm no pass at this point.
        if (evaluation.nextCheckDelay)
            rearm(*evaluation.nextCheckDelay);
        else if (!evaluation.isDue && bundleKeys.size() >= 3)
            rearm(kRecoveryMaintenanceRearmSeconds);

        // The plan: the backup retention pass, then the pruning of old recovery points when some are
        // prunable; each step shows its place in the plan.
        enum class Step { backupCleanup, recoveryPointCleanup };
        std::vector<Step> plan;
        // A deletion queued while the bundles were listed holds the plan back as well.
        const bool deletionsQueued =
            engine_.hasQueuedSnapshotDeletions && engine_.hasQueuedSnapshotDeletions();
        if (backupCleanup && !deletionsQueued)
            plan.push_back(Step::backupCleanup);
        if (evaluation.isDue && !deletionsQueued)
            plan.push_back(Step::recoveryPointCleanup);
        // Nothing to do ends the pass here, and a next pass armed just above stays armed.
        if (plan.empty())
            co_return;
        const auto& gate = operationGate().state();
        // Looked at before the first step, so the plan doesn't start while an operation is active
        // or a foreground one is waiting for its turn.
        if (gate.activeKind != TessellariumOperationKind::idle || gate.pendingForegroundKind) {
            rearm(kRecoveryMaintenanceRearmSeconds);
            co_return;
        }
        bool leftFailures = false;
        // The count is fixed before the loop so the steps can show their place: with both planned
        // they are 1 of 2 and 2 of 2, and pruning alone is 1 of 1.
        const auto count = static_cast<std::int64_t>(plan.size());
        for (std::int64_t index = 0; index < count; ++index) {
            if (plan[static_cast<std::size_t>(index)] == Step::backupCleanup) {
                auto retention = backupCleanup(index + 1, count, token);
                // The await stands on the left of the || on purpose: on the right, an earlier
                // failure would short-circuit the expression and the retention task wouldn't be
                // awaited.
                leftFailures = co_await std::move(retention) || leftFailures;
                // Retention can leave a new anchor that still waits for confirmation. Pruning then
                // has to wait for a later pass, even if it was planned in this one.
                if (engine_.isNewestRecoveryAnchorAwaitingConfirmation()) {
                    rearm(kRecoveryMaintenanceRearmSeconds);
                    co_return;
                }
                continue;
            }
            BackupEngineRecoveryPointPruningStep step;
            step.requireReconciledWarpState = [this](const std::string& title) { requireReconciledWarpState(title); };
            // The pruning step gets the same rearm function, so it can arm the next pass itself.
            step.rearmMaintenance = rearm;
            step.stepNumber = index + 1;
            step.stepCount = count;
            step.isBackgroundMaintenance = true;
            auto pruning = pruneRecoveryPointsInBackground(*checkpoints, operationGate(), std::move(step), token);
            const auto pruned = co_await std::move(pruning);
            // Failures are carried as descriptions in the result and not thrown, so they are
            // gathered here and lead to one new pass after the loop.
            leftFailures = leftFailures || !pruned.failureDescriptions.empty();
        }
        if (leftFailures || engine_.isNewestRecoveryAnchorAwaitingConfirmation())
            rearm(kRecoveryMaintenanceRearmSeconds);
        co_return;
    } catch (const CancellationError&) {
        // Stopped with its coordinator: whoever stopped it decides what runs next.
        co_return;
    } catch (const BackupEngineError& error) {
        yielded = isForegroundYield(error);
        failure = error.what();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    // Reached only from the two catch blocks that set failure, since the try body and the
    // cancellation catch both return. That is why failure can be dereferenced without a test.
    if (yielded)
        checkpoints->log("Deferred retention yielded to foreground work and will retry later.", false);
    else
        checkpoints->log("Deferred retention remains safely pending and will retry later: " + *failure, false);
    rearm(kRecoveryMaintenanceRearmSeconds);
}

QCoro::Task<void> RenterdBackupEngineRunsEnvironment::optimizeStorageInBackground()
{
    // With no callback installed the task simply completes; an exception from an installed one
    // reaches whoever awaits this.
    if (backgroundStorageOptimization)
        co_await backgroundStorageOptimization();
}

} // namespace tess
