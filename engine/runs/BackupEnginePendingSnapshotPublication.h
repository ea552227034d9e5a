#pragma once

#include "engine/controller/BackupEngineLiveState.h"
#include "engine/journals/BackupEngineRunJournalState.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/runs/BackupEngineRunsEnvironment.h"
#include "engine/startup/BackupEngineManifestCacheIndex.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

class BackupEnginePendingSnapshot;
class BackupEngineProvisionalResumeEnvironment;
class BackupEngineRunScheduling;
struct RenterdNetworkUsageAndSpendingSnapshot;
template <class T> class Published;

// The publication of the pending snapshot as a manifest: its admission under the operation gate, the
// manifest made from the pending entries, its durable commit with retries, the seed-recovery
// checkpoint and the engine's state once it is published; and the check, before an admission, that
// the pending payloads are still in the bucket.
class BackupEnginePendingSnapshotPublication {
public:
    using Date = std::chrono::system_clock::time_point;

    // What the publication needs of the engine.
    struct Needs {
        const Published<BackupEngineLiveState>& liveState;
        std::function<void(const std::function<void(BackupEngineLiveState&)>&)> changeLiveState;
        // The daemon's side: the gate, readiness figures, listings, durable sessions and checkpoints.
        std::function<std::shared_ptr<BackupEngineRunsEnvironment>()> runsEnvironment;
        // The durable publication and its resume over the daemon, made for this engine.
        std::function<std::unique_ptr<BackupEngineProvisionalResumeEnvironment>()>
            makeManifestPublicationEnvironment;
        BackupEnginePendingSnapshot& pendingSnapshot;
        // The dropped small change a publication settles.
        BackupEngineRunScheduling& runScheduling;
        std::function<void(const std::string& operationName)> requirePersistedStateSafe;
        std::function<QCoro::Task<void>()> waitForPendingSnapshotStartupTasks;
        std::function<QCoro::Task<bool>()> waitForRenterdUploadReadiness;
        // The incomplete-queue decision on a listing of the bucket's payload objects.
        std::function<bool(std::vector<std::string> listedPayloadKeys)>
            recoverIncompleteBackupQueueFromListing;
        std::function<void()> resetCurrentUploadPresentation;
        std::function<void()> resetFlowUploadSpeedPresentation;
        std::function<void(const std::string& text, BackupEngineFinalizePresentationStage stage,
                           double fraction)>
            advanceFinalizeProgress;
        std::function<void(bool runEnds)> endSnapshotPublicationPresentation;
        std::function<void(BackupEngineRunJournalPhase phase, const std::string& reason,
                           const std::optional<std::string>& manifestKey)>
            recordRunJournalPhase;
        std::function<QCoro::Task<void>(
            std::string label, std::shared_ptr<const RenterdNetworkUsageAndSpendingSnapshot> baseline,
            bool failed)>
            logStorageCostSnapshot;
        // The engine's index read again from the cache; a manifest decoded ahead, when given, stands in
        // for its file's decode while that file is unchanged.
        std::function<void(BackupEngineManifestDecodedAhead* decodedAhead)> reloadLocalManifestIndex;
        // The cached manifest of the key decoded on a worker.
        std::function<QCoro::Task<BackupEngineManifestDecodedAhead>(std::string manifestKey)>
            decodeCachedManifestAhead;
        std::function<QCoro::Task<std::optional<BackupEnginePublicationReadiness>>()>
            evaluatePendingSnapshotPublication;
        std::function<void(const std::vector<std::string>& sourceRoots, Date time)> recordConfirmedProtection;
        std::function<void(bool skipsPresentationRefresh)> clearPendingSnapshotState;
        std::function<void(double delaySeconds)> scheduleRecoveryAndRetentionMaintenance;
        std::function<void()> resolveUnresolvedBackupFailure;
    };

    explicit BackupEnginePendingSnapshotPublication(Needs needs) : needs_(std::move(needs)) {}
    BackupEnginePendingSnapshotPublication(const BackupEnginePendingSnapshotPublication&) = delete;
    BackupEnginePendingSnapshotPublication& operator=(const BackupEnginePendingSnapshotPublication&) = delete;

    // The summary of the published snapshot. With `onlyOutsideARun`, a run presented as running at the
    // admission refuses the publication with `backupAlreadyRunning`.
    QCoro::Task<BackupEngineSnapshotSummary> publish(BackupEngineSnapshotPublicationReason reason,
                                                     bool onlyOutsideARun);
    // True when payloads of the pending snapshot are missing remotely and a rescan was arranged.
    QCoro::Task<bool> recoverIncompletePendingQueue();

private:
    Needs needs_;
};

} // namespace tess
