/*
 * Deletes one backup snapshot from remote storage: its manifest first, then the payloads nothing
 * else needs, then recognised leftovers, and last the daemon's local metadata. deleteSnapshot
 * checks preconditions, takes the operation gate and queues the key, then either returns a
 * deferred report or hands over to performDeletion. From there a single Run object carries the
 * listings, protected key sets and report through the steps in order, each relying on what earlier
 * ones stored. The key leaves the deletion queue only at a successful end, so a run that fails
 * midway stays queued. Each way out of an admitted run must release the gate once.
 */
#include "engine/restore/BackupEngineSnapshotDeletion.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumOperationGate.h"
#include "core/runtime/Sleep.h"
#include "engine/compaction/BackupEngineCompactionJournal.h"
#include "engine/model/BackupEngineLogSource.h"
#include "engine/publication/BackupEnginePendingSnapshot.h"
#include "engine/restore/BackupEngineBrowserTree.h"
#include "engine/restore/BackupEngineSharedUtilities.h"
#include "engine/restore/BackupEngineSnapshotDeletionQueue.h"
#include "engine/restore/BackupEngineSnapshotListing.h"
#include "engine/startup/BackupEngineSmallHelpers.h"
#include "engine/startup/TessellariumPayloadReferenceText.h"
#include "renterd/RenterdService.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/objects/RenterdLocalObjectMetadataCleanup.h"

#include <algorithm>

namespace tess {

namespace {

// Names the bucket for both the direct object deletes and the local metadata cleanup, which have
// to agree: the cleanup is given the keys still listed after those deletes.
constexpr const char* kBackupBucket = "tessellarium";

BackupEngineError deletionServiceUnavailable(const std::string& what)
{
    return BackupEngineError::stageFailed("Delete Backup", what + " is not available, so no backup data was deleted.");
}

} // namespace

// Gathers the deleted manifest's payload keys into a set, so a payload shared by several of its
// entries is considered once, and returns those that no protection set contains. With parts a, b,
// b and protections {a} and {c}, the result is just b. The pointers must not be null and are only
// read during the call. An empty protection list protects nothing, so every candidate would come
// back.
std::vector<std::string> unreferencedPayloadKeys(const BackupEngineSnapshotManifest& deleted,
                                                 const std::vector<const std::set<std::string>*>& protections)
{
    std::set<std::string> candidates;
    // Parts in the warp namespace are not candidates, so being listed in the deleted manifest is
    // not enough to have them removed by this step.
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

// Picks the listed keys that are neither kept nor already deleted and that
// isRecognizedBackupDataObjectKey accepts, in sorted order without duplicates. With listed keys
// m2, p1 and p3, keep set {m2} and deleted list {p1}, only p3 can be an orphan. Anything that must
// survive has to be in the keep set or fail the recognition test.
std::vector<std::string> orphanObjectKeys(const std::vector<std::string>& listedKeys,
                                          const std::set<std::string>& keepSet,
                                          const std::vector<std::string>& deletedPayloadKeys)
{
    // A listing may still show a key that was just removed; leaving those out avoids a second
    // delete and a second count in the report. A payload whose delete failed is not in this list,
    // so the orphan sweep can try it again.
    const std::set<std::string> deleted(deletedPayloadKeys.begin(), deletedPayloadKeys.end());
    std::set<std::string> orphans;
    for (const auto& key : listedKeys)
        if (!keepSet.contains(key) && !deleted.contains(key) && isRecognizedBackupDataObjectKey(key))
            orphans.insert(key);
    return {orphans.begin(), orphans.end()};
}

// Builds the sentence shown as the activity and written to the log. With 3 payloads and 1 orphan
// removed, one failure of each kind and the engine running, it reads "Deleted K, removed 3
// payload(s) and 1 other orphaned object(s), but 2 orphan delete(s) failed." followed by the
// background cleanup notice. A paused engine drops that notice because the cleanup was attempted
// during the run.
std::string snapshotDeletionSummary(const BackupEngineSnapshotDeleteReport& report, bool enginePaused)
{
    std::string summary = "Deleted " + report.deletedManifestKey + ", removed " +
                          std::to_string(report.deletedPayloadKeys.size()) + " payload(s) and " +
                          std::to_string(report.deletedOtherObjectKeys.size()) + " other orphaned object(s)";
    // Every object left behind counts, a payload as much as an orphan: the sentence has always named
    // them together as orphan deletes, and the failure records and logs people search keep that text.
    const auto failures = report.failedPayloadDeletes.size() + report.failedOtherObjectDeletes.size();
    if (failures > 0)
        summary += ", but " + std::to_string(failures) + " orphan delete(s) failed";
    summary += ".";
    if (!enginePaused)
        summary += " Local renterd metadata cleanup will continue in the background.";
    return summary;
}

BackupEngineSnapshotDeletion::BackupEngineSnapshotDeletion(Needs needs, TessellariumOperationGate& gate,
                                                           BackupEngineSnapshotDeletionServices services)
    : engine_(std::move(needs)), gate_(gate), services_(std::move(services))
{
}

void BackupEngineSnapshotDeletion::log(const std::string& message, bool isError)
{
    TessellariumActivityLogStore::shared().append(
        kBackupEngineLogSource,
        isError ? TessellariumActivityLogEntryKind::error : TessellariumActivityLogEntryKind::action, message);
}

// Deletes the keys one after another and sorts each into one of the two lists, so a failing key
// does not stop the ones after it and the caller learns of failures only from the failed list. All
// three vectors are held by reference across suspensions, so the caller has to keep them alive
// until the task is done.
QCoro::Task<void> BackupEngineSnapshotDeletion::removeObjects(const std::vector<std::string>& keys,
                                                              std::vector<std::string>& deleted,
                                                              std::vector<std::string>& failed)
{
    for (const auto& key : keys) {
        std::exception_ptr failure;
        try {
            // A supplied deleteObject takes precedence over the daemon service;
            // requireDeletionServices has already turned down a run that has neither.
            if (services_.deleteObject) {
                auto removal = services_.deleteObject(key);
                co_await removal;
            } else {
                if (services_.renterd == nullptr)
                    throw deletionServiceUnavailable("The storage daemon");
                auto removal = services_.renterd->deleteObject(key, kBackupBucket);
                co_await removal;
            }
        } catch (const RenterdServiceError& error) {
            // A 404 means the object is already gone, which is the wanted result, so the key is
            // counted as deleted. That also lets a repeated run pass over objects removed earlier.
            if (!(error.is(RenterdServiceError::Kind::httpStatus) && error.statusCode() == 404))
                failure = std::current_exception();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure)
            failed.push_back(key + ": " + engineErrorText(failure));
        else
            deleted.push_back(key);
    }
}

void BackupEngineSnapshotDeletion::setDeleting(bool deleting)
{
    engine_.changeLiveState(
        [&](BackupEngineLiveState& state) { state.isBackupBrowserDeletingSnapshot = deleting; });
}

// Picks the closing status from the summaries as they stand at the call, so callers reload the
// manifest index first. An empty list reports that no backups are left instead of inviting the
// user to choose another.
void BackupEngineSnapshotDeletion::setOfferedStatus(const std::string& title)
{
    using Case = BackupEngineBrowserPresentationState::Case;
    if (!engine_.backupBrowserSnapshotSummaries.get().empty())
        engine_.listing.setBrowserStatus("Deleted " + title + ". Select another backup to browse.",
                                         Case::deletionComplete, BackupEngineBrowserStatusCondition::other);
    else
        engine_.listing.setBrowserStatus("No backups available.", Case::noBackups,
                                         BackupEngineBrowserStatusCondition::other);
}

// Ends a run that stays queued: it updates the browser texts, releases the gate and builds a
// report marked as deferred. Callers must already have queued the key and scheduled maintenance,
// since nothing here does so, and must not finish the gate again afterwards.
BackupEngineSnapshotDeleteReport BackupEngineSnapshotDeletion::deferredOutcome(const std::string& manifestKey,
                                                                               const std::string& title,
                                                                               const std::string& reason,
                                                                               const std::string& logText,
                                                                               TessellariumOperationKind kind)
{
    setOfferedStatus(title);
    engine_.changeLiveState([&](BackupEngineLiveState& state) {
        state.activityDescription =
            "Deleted " + title + " from Restore; protected storage cleanup will finish in the background.";
    });
    engine_.refreshLastErrorPresentation();
    engine_.changeLiveState(
        [](BackupEngineLiveState& state) { state.backupBrowserErrorDescription.reset(); });
    log(logText);
    gate_.finish(kind);
    BackupEngineSnapshotDeleteReport report;
    report.deletedManifestKey = manifestKey;
    report.metadataCleanupDeferred = true;
    report.deletionDeferred = true;
    report.deletionDeferredReason = reason;
    return report;
}

// Entry point for both a user's request and queued maintenance. The checks before the gate can
// simply throw, while a refusal after it has to release the gate first. With performsDeletion
// false the request is only accepted and queued; otherwise the work runs now unless startup
// recovery or an unfinished compaction stands in the way. The strings are taken by value because
// the coroutine outlives the caller's expression.
QCoro::Task<BackupEngineSnapshotDeleteReport>
BackupEngineSnapshotDeletion::deleteSnapshot(std::string manifestKey, bool performsDeletion, std::int64_t queuePosition,
                                             std::int64_t queueCount, bool isBackgroundMaintenance)
{
    const std::string operation = "Deleting a Backup";
    if (engine_.isOwnerFreezeActive())
        throw BackupEngineError::stageFailed(
            "Fresh Installation owner freeze",
            operation + " is unavailable while the exact Fresh Installation transaction preserves owner state.");
    engine_.requirePersistedStateSafe(operation);
    // Reconciliation is mandatory, so a missing check is refused instead of being taken as passed.
    // The optional startup recovery query further down is different: when absent, it counts as not
    // running.
    if (!services_.requireReconciledWarpState)
        throw deletionServiceUnavailable("The Zira reconciliation check");
    services_.requireReconciledWarpState(operation);
    const std::string customerDetail =
        isBackgroundMaintenance ? progressCountText(queuePosition, queueCount, "Finishing a removed backup.")
                                : "Deleting the selected backup safely.";
    auto begin = gate_.beginOperation(TessellariumOperationKind::dataDeletion,
                                      "Preparing to delete the selected backup safely.", customerDetail,
                                      isBackgroundMaintenance, true);
    const auto kind = co_await begin;

    // The wording used when no summary carries this key, giving texts such as "Deleted selected
    // backup. Select another backup to browse." The first matching summary replaces it with its
    // local creation time.
    std::string title = "selected backup";
    for (const auto& summary : engine_.backupBrowserSnapshotSummaries.get())
        if (summary.manifestKey == manifestKey) {
            title = formatCompactLocalTimestamp(summary.createdAt);
            break;
        }
    // Tested after the gate has been awaited, because a backup or restore may have started while
    // this coroutine was suspended. Both refusals come before the key is queued, so a rejected
    // request leaves no pending deletion behind.
    if (engine_.liveState.get().isRunningBackup) {
        gate_.finish(kind);
        throw BackupEngineError::plain(BackupEngineError::Kind::backupAlreadyRunning);
    }
    if (engine_.liveState.get().isRestoring) {
        gate_.finish(kind);
        throw BackupEngineError::plain(BackupEngineError::Kind::restoreAlreadyRunning);
    }

    // The request is queued before any remote object is touched, so whichever way the run is put
    // off or fails from here on, maintenance still has the key to work from. Only completeDeletion
    // and finishAlreadyAbsent take it out again.
    engine_.snapshotDeletionQueue.enqueue(manifestKey);
    engine_.reloadLocalManifestIndex();
    engine_.schedulePendingSnapshotDeletionMaintenance(300);
    const std::string accepted = "Accepted deletion of " + manifestKey +
                                 " without waiting for Ziz3 Oreve preparation or recovery confirmation; protected "
                                 "cleanup remains durable in the background.";
    if (!performsDeletion)
        co_return deferredOutcome(manifestKey, title, "Protected storage cleanup continues in the background.", accepted,
                                  kind);
    if (services_.isStartupPendingSnapshotRecoveryRunning && services_.isStartupPendingSnapshotRecoveryRunning())
        co_return deferredOutcome(manifestKey, title,
                                  "Waiting for background Ziz3 Oreve preparation before protected storage cleanup.",
                                  accepted, kind);
    // A compaction journal with state protects data the snapshot may share, so no object is
    // removed now. The compaction is asked to resume and the queued deletion waits for it.
    if (engine_.compactionJournal.state()) {
        engine_.scheduleDeferredCompactionResume(0, true);
        co_return deferredOutcome(
            manifestKey, title,
            "Waiting for background storage optimization recovery before deleting shared Ziz3 Oreve data.",
            "Queued snapshot deletion for " + manifestKey +
                "; an unfinished compaction transaction currently protects its shared data.",
            kind);
    }
    auto run = performDeletion(manifestKey, title, kind);
    co_return co_await run;
}

// The working state of one deletion, owned by performDeletion's coroutine frame. The steps receive
// it by reference and may suspend while holding it, so it has to outlive all of them. It is filled
// in step order, and the protection sets must be complete before anything is removed.
struct BackupEngineSnapshotDeletion::Run {
    std::string manifestKey;
    std::string title;
    TessellariumOperationKind kind;
    std::string costLabel;
    BackupEngineStorageCostBaseline costBaseline;
    // What the browser showed when the deletion began.
    std::optional<std::string> rememberedSelected;
    // Kept because the selection in the live state can change during the awaits. The successful
    // and already-absent endings compare against these two values, while the failure ending reads
    // the current ones.
    std::optional<std::string> rememberedLoaded;
    BackupEngineSnapshotDeleteReport report;
    // Set when the deletion ended before removing anything (already absent, or deferred): its report
    // is the outcome as it stands, and the gate is already released.
    bool endedEarly = false;
    std::vector<std::string> listedManifests;
    // The listed manifests without the one being deleted. Their entries supply the references to
    // preserve, and their own keys go into the orphan sweep's keep set.
    std::set<std::string> otherManifests;
    // The index's own manifest while it holds the cached file's bytes: a large tree's is not copied.
    std::shared_ptr<const BackupEngineSnapshotManifest> manifest;
    // What must stay: every other snapshot's payloads, Zira's, the recovery bundles' and the
    // unfinished upload's.
    std::set<std::string> recoveryProtected;
    std::set<std::string> referenced;
    std::set<std::string> warpReferenced;
    std::set<std::string> unfinished;
    // Read once at the start of the metadata step and reused for the report and the summary, so
    // all of them describe the same choice even if the engine is paused or resumed during an
    // await.
    bool enginePaused = false;
    // Text of a failed local metadata cleanup. It changes the final sentence and records an
    // operation failure, but does not turn the finished remote deletion into an exception.
    std::optional<std::string> cleanupFailure;
};

// Runs the admitted deletion and settles its ending. An exception goes to failDeletion, which
// releases the gate and rethrows; an early end has released the gate already, so it returns at
// once without a cost line; only a full run continues to the last lines and releases the gate
// there.
QCoro::Task<BackupEngineSnapshotDeleteReport>
BackupEngineSnapshotDeletion::performDeletion(std::string manifestKey, std::string title, TessellariumOperationKind kind)
{
    Run run;
    run.manifestKey = std::move(manifestKey);
    run.title = std::move(title);
    run.kind = kind;
    run.costLabel = "the manual snapshot deletion of " + run.manifestKey;
    // The baseline has to be taken before the first removal, otherwise the cost line would compare
    // against a state already changed by this deletion.
    if (services_.storageCostLog) {
        auto baseline = services_.storageCostLog.takeBaseline();
        run.costBaseline = co_await std::move(baseline);
    }
    run.report.deletedManifestKey = run.manifestKey;
    presentDeletionStart(run);
    run.rememberedSelected = engine_.liveState.get().backupBrowserSelectedManifestKey;
    run.rememberedLoaded = engine_.liveState.get().backupBrowserLoadedManifestKey;

    std::exception_ptr failure;
    try {
        co_await deleteSnapshotObjects(run);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        failDeletion(run, failure);
    if (run.endedEarly)
        co_return run.report;
    startCostLine(run, false);
    setDeleting(false);
    gate_.finish(kind);
    co_return run.report;
}

// Starts the cost line as a separate task so that neither ending waits for it. Label and baseline
// are copied into the task because the Run is gone once performDeletion finishes. Finished handles
// are dropped before the new one is added, which keeps the list from growing with every deletion.
void BackupEngineSnapshotDeletion::startCostLine(const Run& run, bool failed)
{
    if (!services_.storageCostLog)
        return;
    std::erase_if(costLines_, [](const TaskHandle<void>& line) { return line.isFinished(); });
    costLines_.push_back(TaskHandle<void>::start(
        [write = services_.storageCostLog.write, label = run.costLabel, baseline = run.costBaseline,
         failed](std::stop_token) -> QCoro::Task<void> { co_await write(label, baseline, failed); }));
}

// Moves the browser into its deleting state. Raising the load generation before the loading flag
// is cleared means a tree load begun under the earlier number no longer matches the current one.
void BackupEngineSnapshotDeletion::presentDeletionStart(const Run& run)
{
    using Case = BackupEngineBrowserPresentationState::Case;
    using Condition = BackupEngineBrowserStatusCondition;
    {
        auto& generation = engine_.backupBrowser.backupBrowserLoadGeneration;
        generation.set(generation.get() + 1);
        engine_.changeLiveState([&](BackupEngineLiveState& state) {
            state.isBackupBrowserLoadingTree = false;
            state.isBackupBrowserDeletingSnapshot = true;
            state.backupBrowserErrorDescription.reset();
        });
    }
    engine_.listing.setBrowserStatus("Deleting " + run.title + "...", Case::deletingSource, Condition::other);
    // The detail is changed only while a data deletion is the active operation. The customer text
    // is passed back as it was, so the progress count of background maintenance is not
    // overwritten.
    if (gate_.state().activeKind == TessellariumOperationKind::dataDeletion)
        gate_.updateOperationDetail(TessellariumOperationKind::dataDeletion,
                                    "Deleting " + run.title + " while preserving shared data.",
                                    gate_.state().customerDetail);
    log("Deleting snapshot " + run.manifestKey + " from the restore browser.");
}

// Fixes the order that protects shared data: list the manifests, read the recovery protection,
// collect all references, and only then remove. An exception from any step before
// removeManifestAndPayloads therefore ends the run with the remote objects untouched.
QCoro::Task<void> BackupEngineSnapshotDeletion::deleteSnapshotObjects(Run& run)
{
    requireDeletionServices();
    co_await listRemoteManifests(run);
    const auto& listed = run.listedManifests;
    if (std::find(listed.begin(), listed.end(), run.manifestKey) == listed.end()) {
        co_await finishAlreadyAbsent(run);
        co_return;
    }
    // Fetched before the removal because removeManifestAndPayloads drops the cached copy and
    // afterwards still reads the entries through this pointer to find the payloads.
    run.manifest = engine_.sharedCachedManifest(run.manifestKey);
    run.otherManifests = std::set<std::string>(listed.begin(), listed.end());
    run.otherManifests.erase(run.manifestKey);
    // False means the run was deferred and its gate released, so no later step may run.
    if (!co_await readRecoveryProtection(run))
        co_return;
    collectReferences(run);
    co_await removeManifestAndPayloads(run);
    co_await removeOrphans(run);
    co_await reconcileLocalMetadata(run);
    co_await completeDeletion(run);
}

void BackupEngineSnapshotDeletion::requireDeletionServices() const
{
    // Every step the run may reach must be there before anything is removed, so that a missing one
    // never leaves a half-done deletion behind.
    if (!services_.loadLocalManifestIndex)
        throw deletionServiceUnavailable("The remote manifest listing");
    if (!services_.preflightSnapshotDeletion)
        throw deletionServiceUnavailable("The recovery-bundle preflight");
    if (!services_.warpReferencedBackupPayloadKeys)
        throw deletionServiceUnavailable("The Zira reference list");
    if (!services_.deleteBackupBucketObject)
        throw deletionServiceUnavailable("The confirmed manifest removal");
    if (!services_.listRecoveryBundleKeys || !services_.listBackupObjects)
        throw deletionServiceUnavailable("The bucket listing");
    if (!services_.refreshSeedRecoveryCheckpoint)
        throw deletionServiceUnavailable("The seed-recovery checkpoint");
    if (!services_.deleteObject && services_.renterd == nullptr)
        throw deletionServiceUnavailable("The storage daemon");
}

// Fills listedManifests, with one more attempt after a second's pause when the failure is
// transient. Other failures, and a failure of the second attempt, pass to the caller. Repeating is
// harmless since the step only reads. The exception is stored and handled after the try block
// because C++ does not allow co_await inside a catch handler.
QCoro::Task<void> BackupEngineSnapshotDeletion::listRemoteManifests(Run& run)
{
    std::exception_ptr listingFailure;
    try {
        auto listing = services_.loadLocalManifestIndex();
        run.listedManifests = co_await listing;
    } catch (...) {
        listingFailure = std::current_exception();
    }
    if (!listingFailure)
        co_return;
    if (!isTransientRenterdFailure(listingFailure))
        std::rethrow_exception(listingFailure);
    log("Retrying the read-only snapshot deletion preflight after Ziz3 Oreve's local API was temporarily "
        "unavailable.");
    auto pause = sleepFor(std::chrono::seconds(1));
    co_await pause;
    auto again = services_.loadLocalManifestIndex();
    run.listedManifests = co_await again;
}

// Ends a run whose manifest is no longer in the remote listing, for example when an earlier run
// removed it but failed to refresh the checkpoint. It drops local traces, catches up on that
// refresh if this is the last queued key, and reports success without removing any remote object.
QCoro::Task<void> BackupEngineSnapshotDeletion::finishAlreadyAbsent(Run& run)
{
    using Case = BackupEngineBrowserPresentationState::Case;
    using Condition = BackupEngineBrowserStatusCondition;
    const auto& manifestKey = run.manifestKey;
    engine_.removeCachedManifest(manifestKey);
    engine_.reloadLocalManifestIndex();
    clearBrowserIfShowing(run, run.rememberedSelected, run.rememberedLoaded);
    engine_.refreshLastErrorPresentation();
    engine_.changeLiveState(
        [&](BackupEngineLiveState& state) { state.backupBrowserErrorDescription.reset(); });
    if (!engine_.backupBrowserSnapshotSummaries.get().empty())
        engine_.listing.setBrowserStatus("The selected backup was already absent.", Case::sourceAlreadyAbsent,
                                         Condition::other);
    else
        engine_.listing.setBrowserStatus("No backups available.", Case::noBackups, Condition::other);
    updateActivity("Snapshot " + manifestKey + " was already absent, so deletion completed as a no-op.");
    log("Snapshot " + manifestKey +
        " was already absent when delete was requested, so Tessellarium treated the delete as a no-op.");
    // The refresh may throw, so it comes before the key is taken from the queue: on failure the
    // key stays and a later run tries again. The gate too is released only after this await,
    // because failDeletion would otherwise release it a second time.
    if (engine_.snapshotDeletionQueue.contains(manifestKey) && isLastQueued(run)) {
        auto refresh = services_.refreshSeedRecoveryCheckpoint("finishing queued snapshot deletions after " +
                                                               manifestKey + " was already absent");
        co_await refresh;
    }
    engine_.snapshotDeletionQueue.remove(manifestKey);
    run.report.wasAlreadyAbsent = true;
    run.endedEarly = true;
    setDeleting(false);
    gate_.finish(run.kind);
}

// Reads the keys the recovery bundles protect. True lets the deletion go on; false means the
// protection is not available yet and the run has become a deferred one. A failure that is not
// known to be deferrable, or for which no test was supplied, is rethrown, so the deletion does not
// proceed with an incomplete protection set.
QCoro::Task<bool> BackupEngineSnapshotDeletion::readRecoveryProtection(Run& run)
{
    std::exception_ptr preflightFailure;
    try {
        auto preflight = services_.preflightSnapshotDeletion();
        run.recoveryProtected = co_await preflight;
    } catch (...) {
        preflightFailure = std::current_exception();
    }
    if (!preflightFailure)
        co_return true;
    if (!(services_.isDeferrableRecoveryProtectionFailure &&
          services_.isDeferrableRecoveryProtectionFailure(preflightFailure)))
        std::rethrow_exception(preflightFailure);
    // Without mined recovery protection the deletion waits in the queue for background maintenance.
    engine_.snapshotDeletionQueue.enqueue(run.manifestKey);
    engine_.reloadLocalManifestIndex();
    engine_.schedulePendingSnapshotDeletionMaintenance(300);
    // Cleared here because presentDeletionStart has set the flag and deferredOutcome, which also
    // serves requests that never got that far, does not touch it.
    setDeleting(false);
    run.report = deferredOutcome(run.manifestKey, run.title,
                                 "Waiting for a mined recovery checkpoint before deleting shared Ziz3 Oreve data.",
                                 "Queued snapshot deletion for " + run.manifestKey +
                                     "; background maintenance will retry after mined recovery protection is "
                                     "available.",
                                 run.kind);
    run.endedEarly = true;
    co_return false;
}

// Builds the sets of payload keys still in use by the other manifests, by Zira and by uploads in
// progress. It must run before the first removal and cover every other listed manifest: a payload
// missing from all the sets looks unreferenced and would be deleted.
void BackupEngineSnapshotDeletion::collectReferences(Run& run)
{
    for (const auto& other : run.otherManifests)
        for (const auto& entry : engine_.sharedCachedManifest(other)->entries)
            for (auto& key : entry.payloadObjectKeys())
                run.referenced.insert(std::move(key));
    run.warpReferenced = services_.warpReferencedBackupPayloadKeys();
    run.unfinished = engine_.multipartReferencedPayloadKeys();
    // Payloads of a pending snapshot may not be named by any listed manifest yet, so they are
    // added here to keep them out of both removal passes.
    if (engine_.pendingSnapshot.state())
        run.unfinished.insert(engine_.pendingSnapshot.state()->pendingPayloadKeys.begin(),
                              engine_.pendingSnapshot.state()->pendingPayloadKeys.end());
}

QCoro::Task<void> BackupEngineSnapshotDeletion::removeManifestAndPayloads(Run& run)
{
    using Case = BackupEngineBrowserPresentationState::Case;
    // The manifest goes first and is confirmed gone before any payload is touched.
    auto manifestRemoval = services_.deleteBackupBucketObject(run.manifestKey);
    co_await manifestRemoval;
    engine_.removeCachedManifest(run.manifestKey);
    engine_.listing.setBrowserStatus("Deleting " + run.title + " and cleaning unreferenced backup data...",
                                     Case::deletingSource, BackupEngineBrowserStatusCondition::other);
    // All four protection sets are passed because one reference in any of them is enough to keep a
    // shared payload. Individual failures end up in the report and do not stop the run.
    const auto payloads = unreferencedPayloadKeys(
        *run.manifest, {&run.referenced, &run.warpReferenced, &run.recoveryProtected, &run.unfinished});
    co_await removeObjects(payloads, run.report.deletedPayloadKeys, run.report.failedPayloadDeletes);
}

// Sweeps the bucket for backup objects that nothing claims, beyond the payloads of this snapshot.
// The keep set joins the other manifests, the four protection sets, the pending snapshot's
// provisional manifest and the recovery bundles; leaving one out would expose its objects to
// deletion. A failed listing throws before the sweep removes anything.
QCoro::Task<void> BackupEngineSnapshotDeletion::removeOrphans(Run& run)
{
    std::set<std::string> keep = run.otherManifests;
    for (const std::set<std::string>* set : std::initializer_list<const std::set<std::string>*>{
             &run.referenced, &run.warpReferenced, &run.recoveryProtected, &run.unfinished})
        keep.insert(set->begin(), set->end());
    if (engine_.pendingSnapshot.state() && engine_.pendingSnapshot.state()->provisionalManifestKey)
        keep.insert(*engine_.pendingSnapshot.state()->provisionalManifestKey);
    auto bundles = services_.listRecoveryBundleKeys();
    for (auto& key : co_await bundles)
        keep.insert(std::move(key));
    auto firstListing = services_.listBackupObjects();
    const auto listedObjects = co_await firstListing;
    const auto orphans = orphanObjectKeys(listedObjects, keep, run.report.deletedPayloadKeys);
    co_await removeObjects(orphans, run.report.deletedOtherObjectKeys, run.report.failedOtherObjectDeletes);
}

// Brings the daemon's local metadata in line with what is left in the bucket. Errors from the
// watermark or the cleaning become cleanupFailure, since the remote deletion stands regardless,
// but an error from the listing between them ends the run as failed.
QCoro::Task<void> BackupEngineSnapshotDeletion::reconcileLocalMetadata(Run& run)
{
    using Case = BackupEngineBrowserPresentationState::Case;
    // Local metadata: reconciled now while the engine is paused, otherwise in the background. The row
    // watermark is taken before the last listing, so whatever the daemon stores after the listing
    // keeps its metadata.
    run.enginePaused = engine_.liveState.get().isEnginePaused;
    std::optional<std::int64_t> watermark;
    std::optional<std::string> watermarkFailure;
    if (run.enginePaused) {
        try {
            if (services_.localObjectRowWatermark) {
                auto read = services_.localObjectRowWatermark();
                watermark = co_await read;
            } else if (services_.renterd != nullptr) {
                auto read = renterdLocalObjectRowWatermark(*services_.renterd);
                watermark = co_await read;
            } else {
                throw deletionServiceUnavailable("The local renterd metadata cleanup");
            }
        } catch (...) {
            watermarkFailure = engineErrorText(std::current_exception());
        }
    }
    // Listed again after both removal passes, so the result holds what is really left, including
    // objects whose delete failed. These are the keys whose metadata the cleaner is told to keep.
    auto secondListing = services_.listBackupObjects();
    for (auto& key : co_await secondListing)
        run.report.remainingObjectKeys.insert(std::move(key));

    run.cleanupFailure = watermarkFailure;
    if (run.enginePaused) {
        engine_.listing.setBrowserStatus("Deleting " + run.title +
                                             " and reconciling local Ziz3 Oreve metadata...",
                                         Case::deletingSource, BackupEngineBrowserStatusCondition::other);
        // Without a watermark no cleaning is attempted, because newer rows could not be told apart
        // from stale ones. The reason is already in cleanupFailure at this point.
        if (watermark) {
            try {
                const std::vector<std::string> kept(run.report.remainingObjectKeys.begin(),
                                                    run.report.remainingObjectKeys.end());
                if (services_.cleanLocalObjectMetadata) {
                    auto clean = services_.cleanLocalObjectMetadata(kept, *watermark);
                    run.report.metadataCleanupReport = co_await clean;
                } else if (services_.renterd != nullptr) {
                    auto clean =
                        cleanLocalObjectMetadata(*services_.renterd, kept, kBackupBucket, "Tessellarium", *watermark);
                    run.report.metadataCleanupReport = co_await clean;
                } else {
                    throw deletionServiceUnavailable("The local renterd metadata cleanup");
                }
                if (services_.requestLiveStateRefresh)
                    services_.requestLiveStateRefresh();
            } catch (...) {
                run.cleanupFailure = engineErrorText(std::current_exception());
            }
        }
    } else {
        if (services_.requestLiveStateRefresh)
            services_.requestLiveStateRefresh();
        if (services_.deferSnapshotDeleteMetadataCleanup)
            services_.deferSnapshotDeleteMetadataCleanup(run.manifestKey);
        else
            log("Deferred local renterd metadata cleanup after deleting " + run.manifestKey +
                " until the engine is paused.");
    }
    run.report.metadataCleanupDeferred = !run.enginePaused;
}

// Settles the local state after the remote work, refreshes the recovery checkpoint at the end of a
// batch, removes the key from the queue and reports the outcome. Failed object deletes or cleanup
// are recorded as an operation failure, yet the run still returns normally; only a failed
// checkpoint refresh is thrown on.
QCoro::Task<void> BackupEngineSnapshotDeletion::completeDeletion(Run& run)
{
    const auto& manifestKey = run.manifestKey;
    auto& report = run.report;
    // The checkpoint is refreshed whether or not some removals failed: the manifest is gone either
    // way, and the checkpoint must never describe it.
    engine_.reloadLocalManifestIndex();
    clearBrowserIfShowing(run, run.rememberedSelected, run.rememberedLoaded);
    // A batch refreshes the checkpoint once. With A and B queued, deleting A skips it because B
    // remains; A then leaves the queue, so deleting B finds itself last and refreshes for both.
    if (isLastQueued(run)) {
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
                                         engineErrorText(checkpointFailure);
            updateActivity(sentence);
            engine_.recordOperationFailure(sentence, true);
            // Rethrown before the key leaves the queue, so the next run finds the manifest absent
            // and makes up the refresh in finishAlreadyAbsent. failDeletion handles the exception
            // on the way out and releases the gate.
            std::rethrow_exception(checkpointFailure);
        }
    } else {
        log("Coalesced the recovery checkpoint for deleted snapshot " + manifestKey +
            " with the remaining queued deletion batch.");
    }
    setOfferedStatus(run.title);
    engine_.refreshLastErrorPresentation();
    {
        engine_.changeLiveState(
            [&](BackupEngineLiveState& state) { state.backupBrowserErrorDescription.reset(); });
    }
    engine_.snapshotDeletionQueue.remove(manifestKey);
    std::string summary = snapshotDeletionSummary(report, run.enginePaused);
    if (run.cleanupFailure) {
        summary = "Deleted " + manifestKey + ", removed " + std::to_string(report.deletedPayloadKeys.size()) +
                  " payload(s) and " + std::to_string(report.deletedOtherObjectKeys.size()) +
                  " other orphaned object(s), but local renterd metadata cleanup failed: " + *run.cleanupFailure;
    }
    updateActivity(summary);
    const bool anyFailed =
        run.cleanupFailure || !report.failedPayloadDeletes.empty() || !report.failedOtherObjectDeletes.empty();
    if (anyFailed)
        engine_.recordOperationFailure(summary, true);
    else
        log(summary);
}

// Common ending for every exception out of the deletion steps. It records a cost line marked as
// failed, since objects may have been removed by then, shows the error in the browser, clears the
// deleting flag and releases the gate before rethrowing. The key is left in the queue.
[[noreturn]] void BackupEngineSnapshotDeletion::failDeletion(Run& run, std::exception_ptr failure)
{
    startCostLine(run, true);
    engine_.reloadLocalManifestIndex();
    clearBrowserIfShowing(run, engine_.liveState.get().backupBrowserSelectedManifestKey,
                          engine_.liveState.get().backupBrowserLoadedManifestKey);
    const std::string text = engineErrorText(failure);
    engine_.changeLiveState(
        [&](BackupEngineLiveState& state) { state.backupBrowserErrorDescription = text; });
    engine_.listing.setBrowserStatus("Backup deletion failed.",
                                     BackupEngineBrowserPresentationState::Case::diagnosticOnly,
                                     BackupEngineBrowserStatusCondition::deletionFailed);
    engine_.recordOperationFailure(text, true);
    setDeleting(false);
    gate_.finish(run.kind);
    std::rethrow_exception(failure);
}

// Clears the browser only if the deleted snapshot was selected or loaded, so a user looking at
// another backup keeps that view. An empty optional never equals the key.
void BackupEngineSnapshotDeletion::clearBrowserIfShowing(const Run& run, const std::optional<std::string>& selected,
                                                         const std::optional<std::string>& loaded)
{
    if (selected == run.manifestKey || loaded == run.manifestKey)
        engine_.listing.clearBrowserSnapshot();
}

void BackupEngineSnapshotDeletion::updateActivity(const std::string& text)
{
    engine_.changeLiveState([&](BackupEngineLiveState& state) { state.activityDescription = text; });
}

// True when the queue holds no key other than this one, which includes an empty queue. Ask before
// removing the key: the answer decides whether this run has to refresh the checkpoint for the
// whole batch.
bool BackupEngineSnapshotDeletion::isLastQueued(const Run& run) const
{
    const auto& queued = engine_.snapshotDeletionQueue.keys();
    return std::all_of(queued.begin(), queued.end(), [&](const std::string& key) { return key == run.manifestKey; });
}

} // namespace tess
