// What an interrupted first backup, an aborted upload or an old installation leaves behind when the
// engine itself remembers nothing: unreferenced engine objects, slab residue of an empty bucket, flow
// flags that match nothing in flight, and completed slabs still in the daemon's buffers.

#include "core/TessellariumOperationGate.h"
#include "engine/controller/BackupEngineController.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/startup/TessellariumPayloadReferenceText.h"

#include <algorithm>
#include <set>

namespace tess {

namespace {

constexpr const char* kStartupBackupBucket = "tessellarium";
constexpr const char* kStartupBackupBucketDisplayName = "Tessellarium";
constexpr const char* kCompletedSlabFlushKeyPrefix = "__tessellarium_internal/flush_";
constexpr double kCompletedSlabFlushTimeoutSeconds = 900;

} // namespace

QCoro::Task<void> BackupEngineController::cleanOrphanedBackupStorageAtStartup(std::stop_token token)
{
    const std::string title = "Cleaning unreferenced Backup storage";
    requirePersistedStateSafe(title);
    startupEnvironment_->requireReconciledWarpState(title);
    const auto engineRemembersNothing = [this] {
        return !pendingSnapshot_.state() && multipartBuilds_.empty();
    };
    if (!engineRemembersNothing() || liveState_.get().manifestCount != 0)
        co_return;
    reloadLocalManifestIndex();
    if (!manifestIndex_.manifestsByKey().empty() || !engineRemembersNothing())
        co_return;
    {
        auto refresh = refreshRenterdLiveStateGuarded(token);
        co_await std::move(refresh);
    }
    if (!daemonShowsBackupBucketData())
        co_return;

    std::set<std::string> protectedKeys;
    {
        auto recovery = startupEnvironment_->authenticateRecoveryProtectionForCleanup(token);
        const auto keys = co_await std::move(recovery);
        protectedKeys.insert(keys.begin(), keys.end());
    }
    {
        auto bundles = startupEnvironment_->listRecoveryBundleKeys(token);
        const auto keys = co_await std::move(bundles);
        protectedKeys.insert(keys.begin(), keys.end());
    }
    {
        const auto warp = startupEnvironment_->warpReferencedBackupPayloadKeys();
        protectedKeys.insert(warp.begin(), warp.end());
        const auto compaction = startupEnvironment_->compactionProtectedObjectKeys();
        protectedKeys.insert(compaction.begin(), compaction.end());
    }

    auto list = startupEnvironment_->listBackupObjectKeys(token);
    const auto listed = co_await std::move(list);
    // The index above is the local cache; a manifest the bucket still lists (a cache lost with the
    // machine, a manifest written by another installation) would make its payloads look orphaned.
    if (std::any_of(listed.begin(), listed.end(), [](const std::string& key) { return isValidManifestKey(key); }))
        co_return;
    std::set<std::string> deletable;
    std::set<std::string> preserved;
    for (const auto& key : listed) {
        if (protectedKeys.contains(key))
            continue;
        if (isRecognizedBackupDataObjectKey(key))
            deletable.insert(key);
        else
            preserved.insert(key);
    }
    for (const auto& key : deletable) {
        auto remove = startupEnvironment_->deleteBackupObject(key, token);
        co_await std::move(remove);
    }
    std::set<std::string> kept = protectedKeys;
    kept.insert(preserved.begin(), preserved.end());
    {
        auto clean = startupEnvironment_->cleanLocalObjectMetadata(std::vector<std::string>(kept.begin(), kept.end()),
                                                                  kStartupBackupBucket, kStartupBackupBucketDisplayName,
                                                                  token);
        co_await std::move(clean);
    }
    {
        auto residue = cleanEmptyBucketSlabResidue(token);
        co_await std::move(residue);
    }
    {
        auto refresh = refreshRenterdLiveStateGuarded(token);
        co_await std::move(refresh);
    }
    if (!deletable.empty())
        log("Removed " + std::to_string(deletable.size()) +
            " orphaned backup object(s) and renterd-local residue on startup because no manifest, pending snapshot, "
            "or multipart build remained.");
    else
        log("Removed orphaned renterd-local backup residue on startup because no manifest, pending snapshot, or "
            "multipart build remained.");
    if (!preserved.empty())
        log("Preserved " + std::to_string(preserved.size()) +
            " unrecognized Ziz3 Oreve object(s) during startup cleanup for old/new-version compatibility.");
}

QCoro::Task<void> BackupEngineController::cleanEmptyBucketSlabResidue(std::stop_token token)
{
    const std::string title = "Cleaning local Ziz3 Oreve upload buffers";
    requirePersistedStateSafe(title);
    startupEnvironment_->requireReconciledWarpState(title);
    if (pendingSnapshot_.state())
        co_return;
    auto list = startupEnvironment_->listBackupObjectKeys(token);
    const auto listed = co_await std::move(list);
    if (!listed.empty())
        co_return;
    auto read = startupEnvironment_->backupBucketUsage(token);
    const auto usage = co_await std::move(read);
    if (!usage || !usage->holdsPackedSlabData())
        co_return;
    auto clean = startupEnvironment_->cleanLocalObjectMetadata({}, kStartupBackupBucket,
                                                              kStartupBackupBucketDisplayName, token);
    co_await std::move(clean);
    log("Removed stale local renterd slab residue after confirming the Tessellarium bucket was empty.");
}

QCoro::Task<void> BackupEngineController::clearStaleRecoveredFlowFlags(std::stop_token token)
{
    if (pendingSnapshot_.state() || !multipartBuilds_.empty())
        co_return;
    // The pass that runs this step holds the gate itself as start-up safety maintenance; that hold
    // counts as idle here. Any other holder, or a waiting customer request, keeps the flags.
    const auto& gateState = runsEnvironment_->operationGate().state();
    const bool gateIsIdleButForThisPass =
        gateState.activeKind == TessellariumOperationKind::idle ||
        (gateState.activeKind == TessellariumOperationKind::storageMaintenance && gateState.isStartupSafetyMaintenance);
    if (!gateIsIdleButForThisPass || gateState.pendingForegroundKind)
        co_return;
    if (runScheduling_.activeSourceScanToken())
        co_return;
    {
        const auto& live = liveState_.get();
        const bool anyFlowFlag = live.isRunningBackup || live.isPublishingPendingSnapshot ||
                                 live.isPublishingCurrentBatchToHosts || live.isFinalizingSnapshot ||
                                 live.isEvaluatingPendingSnapshotPublication || live.isCompactingStorage ||
                                 live.currentFlowSessionStartedAt.has_value();
        if (!anyFlowFlag)
            co_return;
    }
    std::optional<BackupEngineBucketUsage> usage;
    try {
        auto read = startupEnvironment_->backupBucketUsage(token);
        usage = co_await std::move(read);
    } catch (...) {
        co_return;
    }
    if (!usage || usage->holdsPackedSlabData())
        co_return;
    if (startupEnvironment_->daemonFigures().isAwaitingUploadFinalization)
        co_return;
    const auto& live = liveState_.get();
    if (live.currentQueueItemPath || live.queueDepth != 0 || live.currentFlowRemainingPayloadFileCount != 0 ||
        live.currentFlowRemainingPayloadPartCount != 0)
        co_return;
    resetRunPresentation();
    refreshPendingSnapshotPresentation();
    const bool hasManifests = liveState_.get().manifestCount > 0;
    updateLiveState([hasManifests](BackupEngineLiveState& state) {
        state.activityDescription =
            hasManifests ? "Recovered from stale in-flight backup activity." : "No payload data detected yet.";
    });
    log("Cleared stale recovered backup-flow flags because no pending snapshot, multipart build, queued file, or "
        "renterd-local backup data remained after relaunch.");
}

QCoro::Task<void> BackupEngineController::recoverCompletedSlabFlush(std::stop_token token)
{
    auto flush = startupEnvironment_->flushCompletedPackedSlabs(kStartupBackupBucket, kCompletedSlabFlushKeyPrefix,
                                                               false, kCompletedSlabFlushTimeoutSeconds, token);
    co_await std::move(flush);
}

} // namespace tess
