#include "engine/restore/BackupEngineSnapshotDeletion.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumOperationGate.h"
#include "engine/controller/BackupEngineController.h"
#include "renterd/RenterdService.h"
#include "renterd/RenterdServiceError.h"

#include <algorithm>

namespace tess {

namespace {

constexpr const char* kBackupBucket = "tessellarium";

BackupEngineError deletionServiceUnavailable(const std::string& what)
{
    return BackupEngineError::stageFailed("Delete Backup", what + " is not available, so no backup data was deleted.");
}

std::string deletionErrorText(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error.";
    }
}

} // namespace

bool isEngineManagedBackupObjectKey(std::string_view key)
{
    return key.starts_with("payload_") || key.starts_with("__tessellarium_internal/staging_manifest_") ||
           key.starts_with("__tessellarium_internal/flush_") || key.starts_with("_tessellarium/compaction/");
}

std::vector<std::string> unreferencedPayloadKeys(const BackupEngineSnapshotManifest& deleted,
                                                 const std::vector<const std::set<std::string>*>& protections)
{
    std::set<std::string> candidates;
    for (const auto& entry : deleted.entries)
        for (const auto& part : entry.sortedPayloadParts())
            if (part.payloadNamespace != TessellariumPayloadNamespace::warp)
                candidates.insert(part.key);
    std::vector<std::string> unreferenced;
    for (const auto& key : candidates)
        if (std::none_of(protections.begin(), protections.end(),
                         [&](const std::set<std::string>* set) { return set->contains(key); }))
            unreferenced.push_back(key);
    return unreferenced;
}

std::vector<std::string> orphanObjectKeys(const std::vector<std::string>& listedKeys,
                                          const std::set<std::string>& keepSet,
                                          const std::vector<std::string>& deletedPayloadKeys)
{
    const std::set<std::string> deleted(deletedPayloadKeys.begin(), deletedPayloadKeys.end());
    std::set<std::string> orphans;
    for (const auto& key : listedKeys)
        if (!keepSet.contains(key) && !deleted.contains(key) && isEngineManagedBackupObjectKey(key))
            orphans.insert(key);
    return {orphans.begin(), orphans.end()};
}

std::string snapshotDeletionSummary(const BackupEngineSnapshotDeleteReport& report, bool enginePaused)
{
    std::string summary = "Deleted " + report.deletedManifestKey + ", removed " +
                          std::to_string(report.deletedPayloadKeys.size()) + " payload(s) and " +
                          std::to_string(report.deletedOtherObjectKeys.size()) + " other orphaned object(s)";
    const auto payloadFailures = report.failedPayloadDeletes.size();
    const auto orphanFailures = report.failedOtherObjectDeletes.size();
    if (payloadFailures > 0 && orphanFailures > 0)
        summary += ", but " + std::to_string(payloadFailures) + " payload delete(s) and " +
                   std::to_string(orphanFailures) + " orphan delete(s) failed";
    else if (payloadFailures > 0)
        summary += ", but " + std::to_string(payloadFailures) + " payload delete(s) failed";
    else if (orphanFailures > 0)
        summary += ", but " + std::to_string(orphanFailures) + " orphan delete(s) failed";
    summary += ".";
    if (!enginePaused)
        summary += " Local renterd metadata cleanup will continue in the background.";
    return summary;
}

BackupEngineSnapshotDeletion::BackupEngineSnapshotDeletion(BackupEngineController& controller,
                                                           TessellariumOperationGate& gate,
                                                           BackupEngineSnapshotDeletionServices services)
    : controller_(controller), gate_(gate), services_(std::move(services))
{
}

void BackupEngineSnapshotDeletion::log(const std::string& message, bool isError)
{
    TessellariumActivityLogStore::shared().append(
        BackupEngineController::kLogSource,
        isError ? TessellariumActivityLogEntryKind::error : TessellariumActivityLogEntryKind::action, message);
}

QCoro::Task<void> BackupEngineSnapshotDeletion::removeObjects(const std::vector<std::string>& keys,
                                                              std::vector<std::string>& deleted,
                                                              std::vector<std::string>& failed)
{
    for (const auto& key : keys) {
        std::exception_ptr failure;
        try {
            if (services_.renterd == nullptr)
                throw deletionServiceUnavailable("The storage daemon");
            auto removal = services_.renterd->deleteObject(key, kBackupBucket);
            co_await removal;
        } catch (const RenterdServiceError& error) {
            if (!(error.is(RenterdServiceError::Kind::httpStatus) && error.statusCode() == 404))
                failure = std::current_exception();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure)
            failed.push_back(key + ": " + deletionErrorText(failure));
        else
            deleted.push_back(key);
    }
}

QCoro::Task<BackupEngineSnapshotDeleteReport> BackupEngineSnapshotDeletion::deleteSnapshot(std::string manifestKey)
{
    auto begin = gate_.beginOperation(TessellariumOperationKind::dataDeletion,
                                      "Deleting a backup snapshot and the data nothing else uses.");
    const auto kind = co_await begin;
    BackupEngineSnapshotDeleteReport report;
    report.deletedManifestKey = manifestKey;
    std::exception_ptr failure;
    const auto updateActivity = [&](const std::string& text) {
        auto state = controller_.liveState.get();
        state.activityDescription = text;
        controller_.liveState.set(std::move(state));
    };
    const auto isLastQueued = [&] {
        return std::all_of(controller_.pendingSnapshotDeleteManifestKeys.begin(),
                           controller_.pendingSnapshotDeleteManifestKeys.end(),
                           [&](const std::string& key) { return key == manifestKey; });
    };
    const auto leaveQueue = [&] {
        if (controller_.pendingSnapshotDeleteManifestKeys.erase(manifestKey) > 0)
            controller_.persistPendingSnapshotDeletions();
    };
    try {
        if (!services_.loadLocalManifestIndex)
            throw deletionServiceUnavailable("The remote manifest listing");
        auto listing = services_.loadLocalManifestIndex();
        const auto listed = co_await listing;
        if (std::find(listed.begin(), listed.end(), manifestKey) == listed.end()) {
            controller_.removeCachedManifest(manifestKey);
            controller_.reloadLocalManifestIndex();
            updateActivity("Snapshot " + manifestKey + " was already absent, so deletion completed as a no-op.");
            log("Snapshot " + manifestKey +
                " was already absent when delete was requested, so Tessellarium treated the delete as a no-op.");
            if (controller_.pendingSnapshotDeleteManifestKeys.contains(manifestKey) && isLastQueued()) {
                if (!services_.refreshSeedRecoveryCheckpoint)
                    throw deletionServiceUnavailable("The seed-recovery checkpoint");
                auto refresh = services_.refreshSeedRecoveryCheckpoint("finishing queued snapshot deletions after " +
                                                                       manifestKey + " was already absent");
                co_await refresh;
            }
            leaveQueue();
            report.wasAlreadyAbsent = true;
            gate_.finish(kind);
            co_return report;
        }
        const auto manifest = controller_.loadCachedManifest(manifestKey);
        std::set<std::string> otherManifests(listed.begin(), listed.end());
        otherManifests.erase(manifestKey);

        std::set<std::string> recoveryProtected;
        {
            std::exception_ptr preflightFailure;
            try {
                if (!services_.preflightSnapshotDeletion)
                    throw deletionServiceUnavailable("The recovery-bundle preflight");
                auto preflight = services_.preflightSnapshotDeletion();
                recoveryProtected = co_await preflight;
            } catch (...) {
                preflightFailure = std::current_exception();
            }
            if (preflightFailure) {
                if (!(services_.isDeferrableRecoveryProtectionFailure &&
                      services_.isDeferrableRecoveryProtectionFailure(preflightFailure)))
                    std::rethrow_exception(preflightFailure);
                controller_.pendingSnapshotDeleteManifestKeys.insert(manifestKey);
                controller_.persistPendingSnapshotDeletions();
                controller_.reloadLocalManifestIndex();
                controller_.schedulePendingSnapshotDeletionMaintenance(300);
                report.deletionDeferred = true;
                report.deletionDeferredReason = deletionErrorText(preflightFailure);
                gate_.finish(kind);
                co_return report;
            }
        }

        // What must stay: every other snapshot's payloads, Zira's, the recovery bundles' and the
        // unfinished upload's.
        std::set<std::string> referenced;
        for (const auto& other : otherManifests)
            for (const auto& entry : controller_.loadCachedManifest(other).entries)
                for (auto& key : entry.payloadObjectKeys())
                    referenced.insert(std::move(key));
        if (!services_.warpReferencedBackupPayloadKeys)
            throw deletionServiceUnavailable("The Zira reference list");
        const std::set<std::string> warpReferenced = services_.warpReferencedBackupPayloadKeys();
        std::set<std::string> unfinished = controller_.multipartReferencedPayloadKeys();
        if (controller_.pendingSnapshotState)
            unfinished.insert(controller_.pendingSnapshotState->pendingPayloadKeys.begin(),
                              controller_.pendingSnapshotState->pendingPayloadKeys.end());

        // The manifest goes first and is confirmed gone before any payload is touched.
        if (!services_.deleteBackupBucketObject)
            throw deletionServiceUnavailable("The confirmed manifest removal");
        auto manifestRemoval = services_.deleteBackupBucketObject(manifestKey);
        co_await manifestRemoval;
        controller_.removeCachedManifest(manifestKey);

        const auto payloads =
            unreferencedPayloadKeys(manifest, {&referenced, &warpReferenced, &recoveryProtected, &unfinished});
        co_await removeObjects(payloads, report.deletedPayloadKeys, report.failedPayloadDeletes);

        std::set<std::string> keep = otherManifests;
        for (const std::set<std::string>* set :
             std::initializer_list<const std::set<std::string>*>{&referenced, &warpReferenced, &recoveryProtected, &unfinished})
            keep.insert(set->begin(), set->end());
        if (controller_.pendingSnapshotState && controller_.pendingSnapshotState->provisionalManifestKey)
            keep.insert(*controller_.pendingSnapshotState->provisionalManifestKey);
        if (!services_.listRecoveryBundleKeys || !services_.listBackupObjects)
            throw deletionServiceUnavailable("The bucket listing");
        auto bundles = services_.listRecoveryBundleKeys();
        for (auto& key : co_await bundles)
            keep.insert(std::move(key));
        auto firstListing = services_.listBackupObjects();
        const auto listedObjects = co_await firstListing;
        const auto orphans = orphanObjectKeys(listedObjects, keep, report.deletedPayloadKeys);
        co_await removeObjects(orphans, report.deletedOtherObjectKeys, report.failedOtherObjectDeletes);
        auto secondListing = services_.listBackupObjects();
        for (auto& key : co_await secondListing)
            report.remainingObjectKeys.insert(std::move(key));

        // Completion. The checkpoint is refreshed whether or not some removals failed: the manifest
        // is gone either way, and the checkpoint must never describe it.
        controller_.reloadLocalManifestIndex();
        if (isLastQueued()) {
            if (!services_.refreshSeedRecoveryCheckpoint)
                throw deletionServiceUnavailable("The seed-recovery checkpoint");
            std::exception_ptr checkpointFailure;
            try {
                auto refresh = services_.refreshSeedRecoveryCheckpoint("manual snapshot deletion of " + manifestKey);
                co_await refresh;
            } catch (...) {
                checkpointFailure = std::current_exception();
            }
            if (checkpointFailure) {
                const std::string sentence = "Deleted " + manifestKey +
                                             ", but seed-recovery metadata could not be refreshed afterward: " +
                                             deletionErrorText(checkpointFailure);
                updateActivity(sentence);
                std::rethrow_exception(checkpointFailure);
            }
        } else {
            log("Coalesced the recovery checkpoint for deleted snapshot " + manifestKey +
                " with the remaining queued deletion batch.");
        }
        leaveQueue();
        const std::string summary = snapshotDeletionSummary(report, controller_.liveState.get().isEnginePaused);
        updateActivity(summary);
        const bool anyFailed = !report.failedPayloadDeletes.empty() || !report.failedOtherObjectDeletes.empty();
        if (anyFailed) {
            auto state = controller_.liveState.get();
            state.lastErrorDescription = summary;
            state.lastErrorCondition = BackupEngineErrorCondition::other;
            controller_.liveState.set(std::move(state));
        }
        log(summary, anyFailed);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        auto state = controller_.liveState.get();
        state.lastErrorDescription = deletionErrorText(failure);
        state.lastErrorCondition = BackupEngineErrorCondition::other;
        controller_.liveState.set(std::move(state));
        log(deletionErrorText(failure), true);
        gate_.finish(kind);
        std::rethrow_exception(failure);
    }
    gate_.finish(kind);
    co_return report;
}

} // namespace tess
