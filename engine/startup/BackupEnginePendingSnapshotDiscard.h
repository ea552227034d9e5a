#pragma once

#include "core/runtime/TaskHandle.h"
#include "engine/model/BackupEngineSnapshotManifest.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include <qcoro/qcorotask.h>

namespace tess {

class BackupEngineDeferredDiscardKeys;
class BackupEngineManifestIndex;
class BackupEnginePendingSnapshot;
class BackupEngineStartupEnvironment;
class TessellariumMaintenanceCoordinator;
class TessellariumOperationGate;

// The discard of a pending snapshot that a source change made obsolete, and the deferred deletion of
// its payloads (and of every payload stored before a journal named it) once nothing references them.
// The keys wait in the deferred discard list, saved before anything that names them goes.
class BackupEnginePendingSnapshotDiscard {
public:
    // What the discard and its cleanup need of the engine.
    struct Needs {
        BackupEngineDeferredDiscardKeys& deferredDiscardKeys;
        const BackupEnginePendingSnapshot& pendingSnapshot;
        const BackupEngineManifestIndex& manifestIndex;
        std::function<TessellariumMaintenanceCoordinator&()> coordinator;
        // The discard's task, which a scan pass and a publication wait for and a reset cancels.
        TaskHandle<void>& discardTask;
        std::function<BackupEngineStartupEnvironment&()> startupEnvironment;
        std::function<TessellariumOperationGate&()> operationGate;
        std::function<bool()> isAutomaticSchedulingSuspended;
        std::function<bool()> isOwnerFreezeActive;
        // Whether a backup or a restore runs now.
        std::function<bool()> isRunningBackupOrRestore;
        // Throws stageFailed for the operation while any saved state is recorded unsafe.
        std::function<void(const std::string& operationName)> requirePersistedStateSafe;
        std::function<void()> cancelFinalizeWatcher;
        // Removes the pending snapshot's journal and forgets it; one that could not be removed stays.
        std::function<void()> clearPendingSnapshot;
        std::function<void()> reloadLocalManifestIndex;
        std::function<std::set<std::string>(const std::set<std::string>& manifestKeys)>
            payloadKeysReferencedByManifests;
        std::function<std::set<std::string>()> multipartReferencedPayloadKeys;
        std::function<QCoro::Task<void>(std::stop_token)> cleanInterruptedPublicationHelpers;
        std::function<QCoro::Task<void>(std::stop_token)> cleanLocalObjectMetadataKeepingListedObjects;
        std::function<QCoro::Task<void>(std::stop_token)> refreshLiveStateGuarded;
        std::function<void(const std::string&)> showActivity;
        // Records the pending snapshot's payload integrity as unsafe, with the text.
        std::function<void(const std::string&)> recordPendingPayloadIntegrityFault;
        std::function<void(const std::string&)> recordAutomaticFailure;
        std::function<void(const std::string&)> log;
    };

    explicit BackupEnginePendingSnapshotDiscard(Needs needs) : needs_(std::move(needs)) {}
    // A discard still running ends while what it touches is there.
    ~BackupEnginePendingSnapshotDiscard() { needs_.discardTask.cancel(); }
    BackupEnginePendingSnapshotDiscard(const BackupEnginePendingSnapshotDiscard&) = delete;
    BackupEnginePendingSnapshotDiscard& operator=(const BackupEnginePendingSnapshotDiscard&) = delete;

    // Set when a source change asked for the unpublished pending snapshot to be discarded.
    const std::optional<std::string>& requestReason() const { return requestReason_; }

    // Starts the discard unless one runs, automatic work is suspended or the owner freeze holds.
    void start(const std::string& message);
    QCoro::Task<void> discardAfterSourceChange(std::string message, std::stop_token token);
    QCoro::Task<void> runCleanup(std::stop_token token = {});
    // False when recovery ownership could not be proved and the keys must stay queued.
    QCoro::Task<bool> deleteSupersededPayloads(std::set<std::string> candidates,
                                               std::set<std::string> pendingKeys,
                                               std::set<std::string> referencedKeys,
                                               std::stop_token token = {});
    // Adds the keys (durably) and queues the cleanup job; false when the keys could not be saved.
    bool scheduleCleanup(const std::set<std::string>& keys, double delaySeconds);
    void loadDeferredKeys();
    // Throws stageFailed when the list could not be saved; the keys added otherwise.
    BackupEnginePayloadKeyList queueBeforeUpload(BackupEnginePayloadKeyList keys);
    void takeBackAfterRecording(const BackupEnginePayloadKeyList& keys);

private:
    Needs needs_;
    std::optional<std::string> requestReason_;
    TaskHandle<void> cleanupTask_;
    // The cleanup job and the discard hold this weakly: both may be run after the engine went.
    std::shared_ptr<bool> lifetime_ = std::make_shared<bool>(true);
};

} // namespace tess
