// The discard of a pending snapshot that a source change made obsolete, and the deferred deletion of
// its payloads once nothing references them any more.

#include "engine/startup/BackupEnginePendingSnapshotDiscard.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumMaintenanceCoordinator.h"
#include "core/TessellariumOperationGate.h"
#include "core/runtime/Cancellation.h"
#include "engine/cache/BackupEngineManifestIndex.h"
#include "engine/publication/BackupEnginePendingSnapshot.h"
#include "engine/publication/RenterdUploadErrorClassification.h"
#include "engine/startup/BackupEngineDeferredDiscardKeys.h"
#include "engine/startup/BackupEngineStartupEnvironment.h"
#include "renterd/client/RenterdFailureClassification.h"

#include <algorithm>

namespace tess {

namespace {

// Used for the first attempt and again whenever runCleanup finds the gate busy or leaves keys in
// the list.
constexpr double kDiscardCleanupDelaySeconds = 300;
constexpr const char* kDiscardGateDetail = "Removing unfinished backup data after its source changed.";
constexpr const char* kDiscardCleanupGateDetail = "Removing unused backup upload data safely.";
constexpr const char* kDiscardCustomerDetail = "1 of 1: Removing unfinished backup data.";

// Set difference on a copy, so callers can move in a set they no longer need. Keys in `removed`
// that are absent from `keys` do no harm: {a, b, c} without {b, d} gives {a, c}.
std::set<std::string> keysWithout(std::set<std::string> keys, const std::set<std::string>& removed)
{
    for (const auto& key : removed)
        keys.erase(key);
    return keys;
}

} // namespace

void BackupEnginePendingSnapshotDiscard::loadDeferredKeys()
{
    try {
        needs_.deferredDiscardKeys.load();
    } catch (const std::exception& error) {
        // The file stays as it is (a later save refuses to replace an unreadable file); its objects
        // stay in the bucket, which loses nothing.
        needs_.log(std::string("Kept the unreadable list of detached Backup payload data for diagnosis: ") +
                   error.what());
        return;
    }
    // The empty set adds nothing to the list; the call just arms the job for the keys loaded
    // above.
    if (!needs_.deferredDiscardKeys.empty())
        scheduleCleanup({}, kDiscardCleanupDelaySeconds);
}

// Adds the keys to the saved list and arms the delayed cleanup job. The result matters to
// discardAfterSourceChange, which keeps the pending snapshot on false, because that snapshot is
// then still the record of its payloads.
bool BackupEnginePendingSnapshotDiscard::scheduleCleanup(const std::set<std::string>& keys,
                                                         double delaySeconds)
{
    // While scheduling is suspended the new keys are not recorded, so false must be returned even
    // though nothing failed.
    if (needs_.isAutomaticSchedulingSuspended()) {
        needs_.coordinator().cancel(TessellariumMaintenanceJobKind::pendingSnapshotDiscardCleanup);
        return false;
    }
    bool saved = true;
    try {
        needs_.deferredDiscardKeys.addAndSave(keys);
    } catch (const std::exception&) {
        // A failed save does not stop the scheduling: keys in the list still get their cleanup,
        // and the caller learns of the failure from the result.
        saved = false;
    }
    if (needs_.deferredDiscardKeys.empty())
        return true;
    // The job can outlive this object. The weak pointer is copied into the lambda and tested
    // before `this` is touched.
    std::weak_ptr<bool> alive = lifetime_;
    needs_.coordinator().schedule(TessellariumMaintenanceJobKind::pendingSnapshotDiscardCleanup, delaySeconds,
                                  [this, alive](std::stop_token) -> QCoro::Task<void> {
                                      if (alive.expired())
                                          co_return;
                                      // The engine owns the running cleanup, so that its end cancels it; the
                                      // job only waits for its result.
                                      cleanupTask_ = TaskHandle<void>::start(
                                          [this](std::stop_token token) -> QCoro::Task<void> {
                                              // This token belongs to the task held in
                                              // cleanupTask_; the job's own token is not passed
                                              // on.
                                              auto cleanup = runCleanup(token);
                                              co_await std::move(cleanup);
                                          });
                                      auto done = cleanupTask_.result();
                                      try {
                                          // An error of the cleanup ends here and does not become
                                          // an error of the maintenance job.
                                          co_await std::move(done);
                                      } catch (...) {
                                      }
                                  });
    return saved;
}

// Starts the discard in the background, at most one at a time. A request is ignored while
// scheduling is suspended, during an owner freeze, or when no snapshot is pending.
void BackupEnginePendingSnapshotDiscard::start(const std::string& message)
{
    if (needs_.isAutomaticSchedulingSuspended() || needs_.isOwnerFreezeActive())
        return;
    if (!needs_.pendingSnapshot.state())
        return;
    // Set before the check for a running discard, so a repeated request updates the reason while
    // the running task goes on with the message it captured.
    requestReason_ = message;
    if (needs_.discardTask.isValid() && !needs_.discardTask.isFinished())
        return;
    // Reached just when a new discard is about to start; an ignored request leaves the watcher
    // alone.
    needs_.cancelFinalizeWatcher();
    std::weak_ptr<bool> alive = lifetime_;
    needs_.discardTask =
        TaskHandle<void>::start([this, alive, message](std::stop_token token) -> QCoro::Task<void> {
            if (alive.expired())
                co_return;
            try {
                auto discard = discardAfterSourceChange(message, token);
                co_await std::move(discard);
            } catch (...) {
            }
            // The object may have gone while the discard was awaited, so the lifetime is tested
            // again before the member is written.
            if (!alive.expired())
                requestReason_.reset();
        });
}

// Takes the storage gate, removes the provisional manifest, queues the payload keys and then
// clears the pending snapshot. The payloads themselves are deleted later by runCleanup. An exit
// before the clearing leaves the pending snapshot in place.
QCoro::Task<void> BackupEnginePendingSnapshotDiscard::discardAfterSourceChange(std::string message,
                                                                               std::stop_token token)
{
    // Asked again after the awaits, because a suspension or an owner freeze can begin while this
    // coroutine waits.
    const auto mustStop = [this, &token] {
        return token.stop_requested() || needs_.isAutomaticSchedulingSuspended() ||
               needs_.isOwnerFreezeActive();
    };
    if (mustStop())
        throw CancellationError();
    auto& gate = needs_.operationGate();
    TessellariumOperationKind heldKind;
    try {
        auto begin = gate.beginOperation(TessellariumOperationKind::storageMaintenance, kDiscardGateDetail,
                                         std::string(kDiscardCustomerDetail), true, true, token);
        heldKind = co_await std::move(begin);
    } catch (...) {
        // Nothing has been changed at this point, so the pending snapshot simply stays. A
        // cancellation is not logged.
        if (!isCancellationError(std::current_exception()))
            needs_.log(
                "Deferred pending Backup discard until the shared storage-maintenance gate is available.");
        co_return;
    }
    // Gives the gate back on every exit below, exceptions included. It is built after
    // beginOperation succeeded, so a gate that was never obtained is not finished.
    struct GateRelease {
        TessellariumOperationGate& gate;
        TessellariumOperationKind kind;
        ~GateRelease() { gate.finish(kind); }
    } release{gate, heldKind};

    // The snapshot may have been completed or cleared while the gate was awaited.
    if (mustStop() || !needs_.pendingSnapshot.state())
        co_return;
    // A copy, since the state can change during the next await and is dropped by
    // clearPendingSnapshot.
    const auto state = *needs_.pendingSnapshot.state();
    const std::set<std::string> payloadKeys(state.pendingPayloadKeys.begin(), state.pendingPayloadKeys.end());
    // The manifest must go while the pending state still names it. Once that state is cleared,
    // runCleanup no longer recognises the key as provisional, and a valid manifest key left in the
    // bucket but missing from the index would make it refuse to delete anything.
    if (state.provisionalManifestKey) {
        if (mustStop())
            co_return;
        std::exception_ptr failure;
        try {
            auto remove =
                needs_.startupEnvironment().removeProvisionalManifest(*state.provisionalManifestKey, token);
            co_await std::move(remove);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // A cancellation leaves quietly; any other failure is recorded and keeps the snapshot
            // with its payload keys.
            if (isCancellationError(failure))
                co_return;
            const std::string kept =
                "Tessellarium kept the interrupted Backup because its provisional manifest could not be removed "
                "safely: " +
                localizedDescription(failure);
            needs_.recordPendingPayloadIntegrityFault(kept);
            needs_.recordAutomaticFailure(kept);
            co_return;
        }
    }
    if (mustStop())
        co_return;
    // The payloads are recorded for the deferred deletion before the journal that names them goes, so
    // a relaunch in between still finds them.
    if (!scheduleCleanup(payloadKeys, kDiscardCleanupDelaySeconds))
        co_return;
    needs_.clearPendingSnapshot();
    // Whether the clearing worked is read from the state itself. If the snapshot is still there,
    // its queued keys are not at risk: runCleanup passes them on as pending keys, which are left
    // out of the deletion.
    if (needs_.pendingSnapshot.state())
        co_return;
    // The discard is complete by now; stopping here merely skips the message.
    if (mustStop())
        co_return;
    needs_.showActivity(message);
    needs_.log(message);
}

// One attempt at the deferred deletion. It gives way to other work, checks that the local
// manifests cover the bucket's, deletes what nothing refers to, and removes the candidates from
// the list on success. Failures in the gated part are logged and leave the keys queued for another
// attempt.
QCoro::Task<void> BackupEnginePendingSnapshotDiscard::runCleanup(std::stop_token token)
{
    if (needs_.isAutomaticSchedulingSuspended())
        co_return;
    if (needs_.deferredDiscardKeys.empty()) {
        // Read before the cancel, after which the job would no longer show as pending.
        const auto jobs = needs_.coordinator().pendingJobSnapshots();
        const bool wasPending = std::any_of(jobs.begin(), jobs.end(), [](const auto& job) {
            return job.kind == TessellariumMaintenanceJobKind::pendingSnapshotDiscardCleanup;
        });
        needs_.coordinator().cancel(TessellariumMaintenanceJobKind::pendingSnapshotDiscardCleanup);
        if (wasPending && !needs_.coordinator().isExecutingJob())
            needs_.coordinator().resumeIfIdle();
        co_return;
    }
    auto& gate = needs_.operationGate();
    {
        // Looks at the gate without waiting: a running backup or restore, an active operation or a
        // waiting foreground operation postpones the cleanup.
        const auto& gateState = gate.state();
        if (needs_.isRunningBackupOrRestore() || gateState.activeKind != TessellariumOperationKind::idle ||
            gateState.pendingForegroundKind) {
            scheduleCleanup({}, kDiscardCleanupDelaySeconds);
            co_return;
        }
    }
    // Fixed for this run. Other keys queued during the awaits are not among the candidates and so
    // stay in the list.
    const auto candidates = needs_.deferredDiscardKeys.keys();
    // Stays empty when the gate is not obtained; the deletion is then skipped, but the refresh and
    // the rescheduling below still happen.
    std::optional<TessellariumOperationKind> heldKind;
    try {
        auto begin = gate.beginOperation(TessellariumOperationKind::storageMaintenance, kDiscardCleanupGateDetail,
                                         std::string(kDiscardCustomerDetail), true, true, token);
        heldKind = co_await std::move(begin);
    } catch (...) {
        needs_.log("Background cleanup for detached Backup payload data remains queued safely: " +
                   localizedDescription(std::current_exception()));
    }
    if (heldKind) {
        std::exception_ptr failure;
        try {
            needs_.reloadLocalManifestIndex();
            // The cache is the reference set; a manifest the bucket lists beyond it could still need
            // one of the candidates.
            auto list = needs_.startupEnvironment().listBackupObjectKeys(token);
            const auto listed = co_await std::move(list);
            // Read after the listing was awaited, so it reflects the current snapshot. Without one
            // it stays empty and compares unequal to every key.
            std::optional<std::string> provisionalKey;
            if (needs_.pendingSnapshot.state())
                provisionalKey = needs_.pendingSnapshot.state()->provisionalManifestKey;
            // With m1 cached and m1 and m2 listed, m2 stops the cleanup unless it is the
            // provisional manifest, whose snapshot's payload keys are held back through
            // pendingKeys.
            for (const auto& key : listed)
                if (isValidManifestKey(key) && !needs_.manifestIndex.manifestsByKey().contains(key) &&
                    key != provisionalKey)
                    throw BackupEngineError::stageFailed(
                        "Pending Backup cleanup",
                        "The manifest " + key + " is listed in the bucket but not yet in the local manifest cache.");
            std::set<std::string> manifestKeys;
            for (const auto& [key, manifest] : needs_.manifestIndex.manifestsByKey())
                manifestKeys.insert(key);
            const auto referenced = needs_.payloadKeysReferencedByManifests(manifestKeys);
            // A snapshot pending now may name a queued key again, so its payloads are excluded as
            // well.
            std::set<std::string> pendingKeys;
            if (needs_.pendingSnapshot.state())
                pendingKeys.insert(needs_.pendingSnapshot.state()->pendingPayloadKeys.begin(),
                                   needs_.pendingSnapshot.state()->pendingPayloadKeys.end());
            auto remove = deleteSupersededPayloads(candidates, pendingKeys, referenced, token);
            const bool deletedAll = co_await std::move(remove);
            auto helpers = needs_.cleanInterruptedPublicationHelpers(token);
            co_await std::move(helpers);
            auto clean = needs_.cleanLocalObjectMetadataKeepingListedObjects(token);
            co_await std::move(clean);
            // Candidates that were kept because something refers to them leave the list too. When
            // deletedAll is false, they stay for the next attempt.
            if (deletedAll) {
                needs_.deferredDiscardKeys.removeAndSave(candidates, true);
                needs_.log(
                    "Finished background cleanup for payload data detached by a source-folder change.");
            }
        } catch (...) {
            failure = std::current_exception();
        }
        // Reached after success and failure alike, because the catch above stores the error. The
        // refresh below runs without the gate.
        gate.finish(*heldKind);
        if (failure)
            needs_.log("Background cleanup for detached Backup payload data remains queued safely: " +
                       localizedDescription(failure));
    }
    {
        auto refresh = needs_.refreshLiveStateGuarded(token);
        co_await std::move(refresh);
    }
    // Covers both a failed attempt and keys that were queued while this one ran.
    if (!needs_.deferredDiscardKeys.empty())
        scheduleCleanup({}, kDiscardCleanupDelaySeconds);
}

// Subtracts each protected set from the candidates and deletes the rest. With candidates a, b, c
// and d, a pending, b referenced by a manifest and c by the warp state, just d is deleted. False
// means recovery protection could not be established; an empty remainder counts as done.
QCoro::Task<bool> BackupEnginePendingSnapshotDiscard::deleteSupersededPayloads(
    std::set<std::string> candidates, std::set<std::string> pendingKeys, std::set<std::string> referencedKeys,
    std::stop_token token)
{
    const auto work = keysWithout(keysWithout(std::move(candidates), pendingKeys), referencedKeys);
    // Returns before the state checks, so they cannot fail a cleanup that has nothing to delete.
    if (work.empty())
        co_return true;
    const std::string title = "Deleting superseded pending Backup data";
    // An exception from these two checks reaches the catch in runCleanup, before anything is
    // deleted.
    needs_.requirePersistedStateSafe(title);
    needs_.startupEnvironment().requireReconciledWarpState(title);
    const auto warpReferenced = needs_.startupEnvironment().warpReferencedBackupPayloadKeys();
    std::set<std::string> recoveryProtected;
    try {
        auto authenticate = needs_.startupEnvironment().authenticateRecoveryProtectionForCleanup(token);
        recoveryProtected = co_await std::move(authenticate);
    } catch (...) {
        // Without the recovery set no key can be ruled deletable, so nothing is removed.
        needs_.log("Deferred superseded pending-payload cleanup because recovery ownership could not be "
                   "proven safely: " +
                   localizedDescription(std::current_exception()));
        co_return false;
    }
    auto deletable = keysWithout(keysWithout(work, warpReferenced), recoveryProtected);
    // The compaction and multipart sets are fetched after the await above, so they include what
    // changed during it.
    deletable =
        keysWithout(std::move(deletable), needs_.startupEnvironment().compactionProtectedObjectKeys());
    deletable = keysWithout(std::move(deletable), needs_.multipartReferencedPayloadKeys());
    if (deletable.empty())
        co_return true;
    // One after another, stopping at the first exception. If the third of five fails, two are
    // gone, yet the whole candidate list stays queued.
    for (const auto& key : deletable) {
        auto remove = needs_.startupEnvironment().deleteBackupObject(key, token);
        co_await std::move(remove);
    }
    needs_.log("Deleted " + std::to_string(deletable.size()) +
               " superseded pending payload object(s) that were no longer referenced.");
    co_return true;
}

// Puts the keys on the deferred list before their upload, so an interrupted upload leaves objects
// that a later cleanup can find. It does not arm the cleanup job itself.
BackupEnginePayloadKeyList
BackupEnginePendingSnapshotDiscard::queueBeforeUpload(BackupEnginePayloadKeyList keys)
{
    try {
        return needs_.deferredDiscardKeys.addDurablyBeforeUse(std::move(keys));
    } catch (const std::exception& error) {
        // The error is passed on, not just logged: continuing could leave uploaded objects that no
        // list names.
        throw BackupEngineError::stageFailed("FIFO payload upload",
                                             std::string("The payloads about to be uploaded could not be recorded "
                                                         "first: ") +
                                                 error.what());
    }
}

// The counterpart of queueBeforeUpload: once the payloads are recorded elsewhere, their keys no
// longer need the deferred list.
void BackupEnginePendingSnapshotDiscard::takeBackAfterRecording(const BackupEnginePayloadKeyList& keys)
{
    needs_.deferredDiscardKeys.removeAndSave(keys);
}

} // namespace tess
