// The discard of a pending snapshot that a source change made obsolete, and the deferred deletion of
// its payloads once nothing references them any more.

#include "core/TessellariumMaintenanceCoordinator.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/runtime/Cancellation.h"
#include "engine/controller/BackupEngineController.h"
#include "engine/journals/PersistAuthoritativeFile.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/publication/RenterdUploadErrorClassification.h"
#include "engine/startup/BackupEnginePendingDiscardKeysJournal.h"
#include "platform/base/AtomicFile.h"
#include "renterd/client/RenterdFailureClassification.h"

#include <algorithm>

namespace tess {

namespace {

constexpr double kDiscardCleanupDelaySeconds = 300;
constexpr const char* kDiscardGateDetail = "Removing unfinished backup data after its source changed.";
constexpr const char* kDiscardCleanupGateDetail = "Removing unused backup upload data safely.";
constexpr const char* kDiscardCustomerDetail = "1 of 1: Removing unfinished backup data.";

std::set<std::string> keysWithout(std::set<std::string> keys, const std::set<std::string>& removed)
{
    for (const auto& key : removed)
        keys.erase(key);
    return keys;
}

} // namespace

void BackupEngineController::loadDeferredPendingSnapshotDiscardKeys()
{
    try {
        deferredDiscardKeys_.load();
    } catch (const std::exception& error) {
        // The file stays as it is (a later save refuses to replace an unreadable file); its objects
        // stay in the bucket, which loses nothing.
        log(std::string("Kept the unreadable list of detached Backup payload data for diagnosis: ") + error.what());
        return;
    }
    if (!deferredDiscardKeys_.empty())
        schedulePendingSnapshotDiscardCleanup({}, kDiscardCleanupDelaySeconds);
}

bool BackupEngineController::schedulePendingSnapshotDiscardCleanup(const std::set<std::string>& keys,
                                                                   double delaySeconds)
{
    if (isAutomaticSchedulingSuspended()) {
        coordinator_.cancel(TessellariumMaintenanceJobKind::pendingSnapshotDiscardCleanup);
        return false;
    }
    bool saved = true;
    try {
        deferredDiscardKeys_.addAndSave(keys);
    } catch (const std::exception&) {
        saved = false;
    }
    if (deferredDiscardKeys_.empty())
        return true;
    std::weak_ptr<bool> alive = startupWorkLifetime;
    coordinator_.schedule(TessellariumMaintenanceJobKind::pendingSnapshotDiscardCleanup, delaySeconds,
                          [this, alive](std::stop_token) -> QCoro::Task<void> {
                              if (alive.expired())
                                  co_return;
                              // The engine owns the running cleanup, so that its end cancels it; the job
                              // only waits for its result.
                              pendingSnapshotDiscardCleanupTask =
                                  TaskHandle<void>::start([this](std::stop_token token) -> QCoro::Task<void> {
                                      auto cleanup = runPendingSnapshotDiscardCleanup(token);
                                      co_await std::move(cleanup);
                                  });
                              auto done = pendingSnapshotDiscardCleanupTask.result();
                              try {
                                  co_await std::move(done);
                              } catch (...) {
                              }
                          });
    return saved;
}

void BackupEngineController::startPendingSnapshotDiscard(const std::string& message)
{
    if (isAutomaticSchedulingSuspended() || freezeGate_.isActive())
        return;
    if (!pendingSnapshot_.state())
        return;
    pendingSnapshotDiscardRequestReason_ = message;
    if (pendingSnapshotDiscardTask.isValid() && !pendingSnapshotDiscardTask.isFinished())
        return;
    cancelPendingSnapshotFinalizeWatcher();
    std::weak_ptr<bool> alive = startupWorkLifetime;
    pendingSnapshotDiscardTask =
        TaskHandle<void>::start([this, alive, message](std::stop_token token) -> QCoro::Task<void> {
            if (alive.expired())
                co_return;
            try {
                auto discard = discardPendingSnapshotAfterSourceChange(message, token);
                co_await std::move(discard);
            } catch (...) {
            }
            if (!alive.expired())
                pendingSnapshotDiscardRequestReason_.reset();
        });
}

QCoro::Task<void> BackupEngineController::discardPendingSnapshotAfterSourceChange(std::string message,
                                                                                  std::stop_token token)
{
    const auto mustStop = [this, &token] {
        return token.stop_requested() || isAutomaticSchedulingSuspended() || freezeGate_.isActive();
    };
    if (mustStop())
        throw CancellationError();
    auto& gate = runsEnvironment_->operationGate();
    TessellariumOperationKind heldKind;
    try {
        auto begin = gate.beginOperation(TessellariumOperationKind::storageMaintenance, kDiscardGateDetail,
                                         std::string(kDiscardCustomerDetail), true, true, token);
        heldKind = co_await std::move(begin);
    } catch (...) {
        if (!isCancellationError(std::current_exception()))
            log("Deferred pending Backup discard until the shared storage-maintenance gate is available.");
        co_return;
    }
    struct GateRelease {
        TessellariumOperationGate& gate;
        TessellariumOperationKind kind;
        ~GateRelease() { gate.finish(kind); }
    } release{gate, heldKind};

    if (mustStop() || !pendingSnapshot_.state())
        co_return;
    const auto state = *pendingSnapshot_.state();
    const std::set<std::string> payloadKeys(state.pendingPayloadKeys.begin(), state.pendingPayloadKeys.end());
    if (state.provisionalManifestKey) {
        if (mustStop())
            co_return;
        std::exception_ptr failure;
        try {
            auto remove = startupEnvironment_->removeProvisionalManifest(*state.provisionalManifestKey, token);
            co_await std::move(remove);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (isCancellationError(failure))
                co_return;
            const std::string kept =
                "Tessellarium kept the interrupted Backup because its provisional manifest could not be removed "
                "safely: " +
                localizedDescription(failure);
            recordPersistedStateSafetyFault(BackupEnginePersistedStateSafetyFaultKind::pendingPayloadIntegrity, kept);
            recordOperationFailure(kept, true);
            co_return;
        }
    }
    if (mustStop())
        co_return;
    // The payloads are recorded for the deferred deletion before the journal that names them goes, so
    // a relaunch in between still finds them.
    if (!schedulePendingSnapshotDiscardCleanup(payloadKeys, kDiscardCleanupDelaySeconds))
        co_return;
    clearPendingSnapshotState(false);
    if (pendingSnapshot_.state())
        co_return;
    if (mustStop())
        co_return;
    updateLiveState([&message](BackupEngineLiveState& live) { live.activityDescription = message; });
    log(message);
}

QCoro::Task<void> BackupEngineController::runPendingSnapshotDiscardCleanup(std::stop_token token)
{
    if (isAutomaticSchedulingSuspended())
        co_return;
    if (deferredDiscardKeys_.empty()) {
        const auto jobs = coordinator_.pendingJobSnapshots();
        const bool wasPending = std::any_of(jobs.begin(), jobs.end(), [](const auto& job) {
            return job.kind == TessellariumMaintenanceJobKind::pendingSnapshotDiscardCleanup;
        });
        coordinator_.cancel(TessellariumMaintenanceJobKind::pendingSnapshotDiscardCleanup);
        if (wasPending && !coordinator_.isExecutingJob())
            coordinator_.resumeIfIdle();
        co_return;
    }
    auto& gate = runsEnvironment_->operationGate();
    {
        const auto& live = liveState_.get();
        const auto& gateState = gate.state();
        if (live.isRunningBackup || live.isRestoring || gateState.activeKind != TessellariumOperationKind::idle ||
            gateState.pendingForegroundKind) {
            schedulePendingSnapshotDiscardCleanup({}, kDiscardCleanupDelaySeconds);
            co_return;
        }
    }
    const auto candidates = deferredDiscardKeys_.keys();
    std::optional<TessellariumOperationKind> heldKind;
    try {
        auto begin = gate.beginOperation(TessellariumOperationKind::storageMaintenance, kDiscardCleanupGateDetail,
                                         std::string(kDiscardCustomerDetail), true, true, token);
        heldKind = co_await std::move(begin);
    } catch (...) {
        log("Background cleanup for detached Backup payload data remains queued safely: " +
            localizedDescription(std::current_exception()));
    }
    if (heldKind) {
        std::exception_ptr failure;
        try {
            reloadLocalManifestIndex();
            // The cache is the reference set; a manifest the bucket lists beyond it could still need
            // one of the candidates.
            auto list = startupEnvironment_->listBackupObjectKeys(token);
            const auto listed = co_await std::move(list);
            std::optional<std::string> provisionalKey;
            if (pendingSnapshot_.state())
                provisionalKey = pendingSnapshot_.state()->provisionalManifestKey;
            for (const auto& key : listed)
                if (isValidManifestKey(key) && !manifestIndex_.manifestsByKey().contains(key) &&
                    key != provisionalKey)
                    throw BackupEngineError::stageFailed(
                        "Pending Backup cleanup",
                        "The manifest " + key + " is listed in the bucket but not yet in the local manifest cache.");
            std::set<std::string> manifestKeys;
            for (const auto& [key, manifest] : manifestIndex_.manifestsByKey())
                manifestKeys.insert(key);
            const auto referenced = payloadKeysReferencedByManifests(manifestKeys);
            std::set<std::string> pendingKeys;
            if (pendingSnapshot_.state())
                pendingKeys.insert(pendingSnapshot_.state()->pendingPayloadKeys.begin(),
                                   pendingSnapshot_.state()->pendingPayloadKeys.end());
            auto remove = deleteSupersededPendingPayloads(candidates, pendingKeys, referenced, token);
            const bool deletedAll = co_await std::move(remove);
            auto helpers = cleanInterruptedPublicationHelpers(token);
            co_await std::move(helpers);
            auto clean = cleanLocalObjectMetadataKeepingListedBackupObjects(token);
            co_await std::move(clean);
            if (deletedAll) {
                deferredDiscardKeys_.removeAndSave(candidates, true);
                log("Finished background cleanup for payload data detached by a source-folder change.");
            }
        } catch (...) {
            failure = std::current_exception();
        }
        gate.finish(*heldKind);
        if (failure)
            log("Background cleanup for detached Backup payload data remains queued safely: " +
                localizedDescription(failure));
    }
    {
        auto refresh = refreshRenterdLiveStateGuarded(token);
        co_await std::move(refresh);
    }
    if (!deferredDiscardKeys_.empty())
        schedulePendingSnapshotDiscardCleanup({}, kDiscardCleanupDelaySeconds);
}

QCoro::Task<bool> BackupEngineController::deleteSupersededPendingPayloads(std::set<std::string> candidates,
                                                                          std::set<std::string> pendingKeys,
                                                                          std::set<std::string> referencedKeys,
                                                                          std::stop_token token)
{
    const auto work = keysWithout(keysWithout(std::move(candidates), pendingKeys), referencedKeys);
    if (work.empty())
        co_return true;
    const std::string title = "Deleting superseded pending Backup data";
    requirePersistedStateSafe(title);
    startupEnvironment_->requireReconciledWarpState(title);
    const auto warpReferenced = startupEnvironment_->warpReferencedBackupPayloadKeys();
    std::set<std::string> recoveryProtected;
    try {
        auto authenticate = startupEnvironment_->authenticateRecoveryProtectionForCleanup(token);
        recoveryProtected = co_await std::move(authenticate);
    } catch (...) {
        log("Deferred superseded pending-payload cleanup because recovery ownership could not be proven safely: " +
            localizedDescription(std::current_exception()));
        co_return false;
    }
    auto deletable = keysWithout(keysWithout(work, warpReferenced), recoveryProtected);
    deletable = keysWithout(std::move(deletable), startupEnvironment_->compactionProtectedObjectKeys());
    deletable = keysWithout(std::move(deletable), multipartReferencedPayloadKeys());
    if (deletable.empty())
        co_return true;
    for (const auto& key : deletable) {
        auto remove = startupEnvironment_->deleteBackupObject(key, token);
        co_await std::move(remove);
    }
    log("Deleted " + std::to_string(deletable.size()) +
        " superseded pending payload object(s) that were no longer referenced.");
    co_return true;
}

BackupEnginePayloadKeyList BackupEngineController::queuePayloadKeysBeforeUpload(std::set<std::string> keys)
{
    try {
        return deferredDiscardKeys_.addDurablyBeforeUse(std::move(keys));
    } catch (const std::exception& error) {
        throw BackupEngineError::stageFailed("FIFO payload upload",
                                             std::string("The payloads about to be uploaded could not be recorded "
                                                         "first: ") +
                                                 error.what());
    }
}

void BackupEngineController::takeBackPayloadKeysAfterRecording(const BackupEnginePayloadKeyList& keys)
{
    deferredDiscardKeys_.removeAndSave(keys);
}

} // namespace tess
