// What an interrupted first backup, an aborted upload or an old installation leaves behind when the
// engine itself remembers nothing: unreferenced engine objects, slab residue of an empty bucket, flow
// flags that match nothing in flight, and completed slabs still in the daemon's buffers.

#include "engine/startup/BackupEngineOrphanedStorageCleanup.h"

#include "core/TessellariumOperationGate.h"
#include "engine/cache/BackupEngineManifestIndex.h"
#include "engine/controller/BackupEngineLiveState.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/publication/BackupEngineMultipartBuilds.h"
#include "engine/publication/BackupEnginePendingSnapshot.h"
#include "engine/startup/BackupEngineStartupEnvironment.h"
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

// Narrows down in steps before deleting anything: no remembered work, no manifests by count, none
// in the reloaded index, bucket data shown by the daemon, and no manifest key in the bucket's own
// listing. Any of these failing ends the pass with the storage untouched. An exception from a step
// is not caught here and ends the pass too.
QCoro::Task<void> BackupEngineOrphanedStorageCleanup::cleanOrphanedBackupStorage(std::stop_token token)
{
    const std::string title = "Cleaning unreferenced Backup storage";
    needs_.requirePersistedStateSafe(title);
    needs_.startupEnvironment().requireReconciledWarpState(title);
    // A function rather than a stored value, because the answer is asked for again after the index
    // is reloaded.
    const auto engineRemembersNothing = [this] {
        return !needs_.pendingSnapshot.state() && needs_.multipartBuilds.empty();
    };
    if (!engineRemembersNothing() || needs_.liveState().manifestCount != 0)
        co_return;
    // The count in the live state is only the first test; the index is loaded afresh so that the
    // decision does not rest on that count alone.
    needs_.reloadLocalManifestIndex();
    if (!needs_.manifestIndex.manifestsByKey().empty() || !engineRemembersNothing())
        co_return;
    {
        auto refresh = needs_.refreshLiveStateGuarded(token);
        co_await std::move(refresh);
    }
    if (!needs_.daemonShowsBackupBucketData())
        co_return;

    // Collects every key that must survive from four sources: recovery protection, recovery
    // bundles, warp references and compaction. All are gathered before the first deletion, so a
    // source that throws stops the pass while nothing has been removed.
    std::set<std::string> protectedKeys;
    {
        auto recovery = needs_.startupEnvironment().authenticateRecoveryProtectionForCleanup(token);
        const auto keys = co_await std::move(recovery);
        protectedKeys.insert(keys.begin(), keys.end());
    }
    {
        auto bundles = needs_.startupEnvironment().listRecoveryBundleKeys(token);
        const auto keys = co_await std::move(bundles);
        protectedKeys.insert(keys.begin(), keys.end());
    }
    {
        const auto warp = needs_.startupEnvironment().warpReferencedBackupPayloadKeys();
        protectedKeys.insert(warp.begin(), warp.end());
        const auto compaction = needs_.startupEnvironment().compactionProtectedObjectKeys();
        protectedKeys.insert(compaction.begin(), compaction.end());
    }

    auto list = needs_.startupEnvironment().listBackupObjectKeys(token);
    const auto listed = co_await std::move(list);
    // The index above is the local cache; a manifest the bucket still lists (a cache lost with the
    // machine, a manifest written by another installation) would make its payloads look orphaned.
    if (std::any_of(listed.begin(), listed.end(), [](const std::string& key) { return isValidManifestKey(key); }))
        co_return;
    // Splits the listing three ways. With a protected key A, a recognised data key B and an
    // unknown key C, `deletable` holds B, `preserved` holds C, and A is in neither because
    // `protectedKeys` already carries it.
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
    // One object at a time: a deletion that throws leaves the later ones in place, and the
    // metadata cleaning below is not reached.
    for (const auto& key : deletable) {
        auto remove = needs_.startupEnvironment().deleteBackupObject(key, token);
        co_await std::move(remove);
    }
    // The metadata to keep covers the protected keys, whether or not the bucket listed them, and
    // the unrecognised ones; in the example above, A and C.
    std::set<std::string> kept = protectedKeys;
    kept.insert(preserved.begin(), preserved.end());
    {
        auto clean = needs_.startupEnvironment().cleanLocalObjectMetadata(
            std::vector<std::string>(kept.begin(), kept.end()), kStartupBackupBucket,
            kStartupBackupBucketDisplayName, token);
        co_await std::move(clean);
    }
    {
        // Lists the bucket again for itself, so it does nothing when protected or preserved
        // objects are still there.
        auto residue = cleanEmptyBucketSlabResidue(token);
        co_await std::move(residue);
    }
    {
        auto refresh = needs_.refreshLiveStateGuarded(token);
        co_await std::move(refresh);
    }
    if (!deletable.empty())
        needs_.log("Removed " + std::to_string(deletable.size()) +
                   " orphaned backup object(s) and renterd-local residue on startup because no manifest, "
                   "pending snapshot, "
                   "or multipart build remained.");
    else
        needs_.log("Removed orphaned renterd-local backup residue on startup because no manifest, pending "
                   "snapshot, or "
                   "multipart build remained.");
    if (!preserved.empty())
        needs_.log(
            "Preserved " + std::to_string(preserved.size()) +
            " unrecognized Ziz3 Oreve object(s) during startup cleanup for old/new-version compatibility.");
}

// Also run at the end of the orphan cleanup, after several suspensions, so it asks for its own
// guards again instead of relying on those its caller passed.
QCoro::Task<void> BackupEngineOrphanedStorageCleanup::cleanEmptyBucketSlabResidue(std::stop_token token)
{
    const std::string title = "Cleaning local Ziz3 Oreve upload buffers";
    needs_.requirePersistedStateSafe(title);
    needs_.startupEnvironment().requireReconciledWarpState(title);
    if (needs_.pendingSnapshot.state())
        co_return;
    auto list = needs_.startupEnvironment().listBackupObjectKeys(token);
    const auto listed = co_await std::move(list);
    // A single listed object is enough to stop, because the cleaning below is given no keys to
    // keep.
    if (!listed.empty())
        co_return;
    auto read = needs_.startupEnvironment().backupBucketUsage(token);
    const auto usage = co_await std::move(read);
    if (!usage || !usage->holdsPackedSlabData())
        co_return;
    // The empty list means that no object's metadata is to be kept, which is right only because
    // the listing above came back empty.
    auto clean = needs_.startupEnvironment().cleanLocalObjectMetadata({}, kStartupBackupBucket,
                                                                      kStartupBackupBucketDisplayName, token);
    co_await std::move(clean);
    needs_.log(
        "Removed stale local renterd slab residue after confirming the Tessellarium bucket was empty.");
}

// Resets the shown activity only when each sign of running work is absent: pending snapshot,
// multipart builds, gate, source scan, daemon buffers, upload finalization and queue. At least one
// flow flag must also be set, otherwise there is nothing to clear.
QCoro::Task<void> BackupEngineOrphanedStorageCleanup::clearStaleRecoveredFlowFlags(std::stop_token token)
{
    if (needs_.pendingSnapshot.state() || !needs_.multipartBuilds.empty())
        co_return;
    // The pass that runs this step holds the gate itself as start-up safety maintenance; that hold
    // counts as idle here. Any other holder, or a waiting customer request, keeps the flags.
    const auto& gateState = needs_.operationGate().state();
    // The kind alone is not enough: storage maintenance without the start-up safety mark counts as
    // a busy gate and keeps the flags.
    const bool gateIsIdleButForThisPass =
        gateState.activeKind == TessellariumOperationKind::idle ||
        (gateState.activeKind == TessellariumOperationKind::storageMaintenance && gateState.isStartupSafetyMaintenance);
    if (!gateIsIdleButForThisPass || gateState.pendingForegroundKind)
        co_return;
    if (needs_.isSourceScanActive())
        co_return;
    {
        // This reference stays inside its block, so it is not carried across the suspension below;
        // the live state is fetched again afterwards.
        const auto& live = needs_.liveState();
        const bool anyFlowFlag = live.isRunningBackup || live.isPublishingPendingSnapshot ||
                                 live.isPublishingCurrentBatchToHosts || live.isFinalizingSnapshot ||
                                 live.isEvaluatingPendingSnapshotPublication || live.isCompactingStorage ||
                                 live.currentFlowSessionStartedAt.has_value();
        if (!anyFlowFlag)
            co_return;
    }
    std::optional<BackupEngineBucketUsage> usage;
    try {
        auto read = needs_.startupEnvironment().backupBucketUsage(token);
        usage = co_await std::move(read);
    } catch (...) {
        // Usage that cannot be read is not taken as empty: the flags stay, and the failure does
        // not reach the caller.
        co_return;
    }
    if (!usage || usage->holdsPackedSlabData())
        co_return;
    if (needs_.startupEnvironment().daemonFigures().isAwaitingUploadFinalization)
        co_return;
    // Queue and remaining work are looked at after the await, since they may have moved while it
    // was suspended. Nothing from here to the end suspends, so the reset follows directly on these
    // checks.
    const auto& live = needs_.liveState();
    if (live.currentQueueItemPath || live.queueDepth != 0 || live.currentFlowRemainingPayloadFileCount != 0 ||
        live.currentFlowRemainingPayloadPartCount != 0)
        co_return;
    needs_.resetRunPresentation();
    needs_.refreshPendingSnapshotPresentation();
    // Read after the reset and the refresh, so the sentence shown goes by the manifest count as it
    // stands then.
    const bool hasManifests = needs_.liveState().manifestCount > 0;
    needs_.showActivity(hasManifests ? "Recovered from stale in-flight backup activity."
                                     : "No payload data detected yet.");
    needs_.log("Cleared stale recovered backup-flow flags because no pending snapshot, multipart build, "
               "queued file, or "
               "renterd-local backup data remained after relaunch.");
}

// Checks no engine state of its own and catches nothing: whether a flush is due is for the caller
// to decide, and a failed one reaches the caller as it is.
QCoro::Task<void> BackupEngineOrphanedStorageCleanup::recoverCompletedSlabFlush(std::stop_token token)
{
    auto flush = needs_.startupEnvironment().flushCompletedPackedSlabs(
        kStartupBackupBucket, kCompletedSlabFlushKeyPrefix, false, kCompletedSlabFlushTimeoutSeconds, token);
    co_await std::move(flush);
}

} // namespace tess
