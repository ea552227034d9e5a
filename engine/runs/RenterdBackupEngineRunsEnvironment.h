#pragma once

#include "core/runtime/TaskHandle.h"
#include "engine/controller/BackupEngineLiveState.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/publication/BackupEnginePendingSnapshotPublicationStatus.h"
#include "engine/runs/BackupEngineRunsEnvironment.h"

#include <functional>

namespace tess {

class RenterdService;
class TessellariumRedundancySettingsStore;
class BackupEngineRecoveryCheckpoints;
struct TessellariumRecoveryAnchorJournal;
struct BackupEnginePayloadUploadNeeds;
template <class T> class Published;

// What runs need of the storage daemon, over the daemon service, and the scan pass and publication of
// the engine it serves. What is not built yet keeps the safe defaults of the base: Zira state that
// cannot be confirmed refuses, and seed-recovery checkpoints refuse until the composition root hands
// over the engine's recovery checkpoints. Main thread only; lives as long as its engine holds it.
class RenterdBackupEngineRunsEnvironment : public BackupEngineRunsEnvironment {
public:
    // What the environment needs of the engine it serves.
    struct Needs {
        const Published<BackupEngineLiveState>& liveState;
        std::function<void(const std::function<void(BackupEngineLiveState&)>&)> changeLiveState;
        std::function<QCoro::Task<BackupEngineSnapshotSummary>(BackupEngineSnapshotPublicationReason reason,
                                                               bool onlyOutsideARun)>
            publishPendingSnapshot;
        std::function<QCoro::Task<BackupEngineScanPassResult>(std::string trigger, bool ignoresEnginePause,
                                                              std::stop_token stop)>
            runScanPass;
        std::function<QCoro::Task<BackupEngineScanPassResult>(BackupEngineScanPassFrame& frame)>
            runScanPassChanges;
        std::function<void(double delaySeconds)> scheduleRecoveryAndRetentionMaintenance;
        std::function<const std::optional<TessellariumRecoveryAnchorJournal>&()> loadedRecoveryAnchorJournal;
        std::function<bool()> isNewestRecoveryAnchorAwaitingConfirmation;
        std::function<bool()> isAutomaticSchedulingSuspended;
        std::function<bool()> isOwnerFreezeActive;
        // Snapshot deletions queued for their own job, which the maintenance job hands them to.
        std::function<bool()> hasQueuedSnapshotDeletions;
        std::function<void(double delaySeconds)> schedulePendingSnapshotDeletionMaintenance;
        // The engine's half of a durable manifest publication over the daemon service given, and what
        // payload uploads need of the engine: the environment serves the engine it was made for.
        std::function<std::unique_ptr<BackupEngineProvisionalResumeEnvironment>(RenterdService& service)>
            makeManifestPublication;
        std::function<BackupEnginePayloadUploadNeeds()> payloadUploadNeeds;
    };

    RenterdBackupEngineRunsEnvironment(RenterdService& service, Needs needs);
    ~RenterdBackupEngineRunsEnvironment() override;

    // The Zira controller's reconciled-state check; without one a pass is refused.
    std::function<void(const std::string& operationTitle)> reconciledWarpStateCheck;
    // The user's redundancy choice; without one the saver preset's shard count applies.
    TessellariumRedundancySettingsStore* redundancySettings = nullptr;
    // The engine's recovery checkpoints; without them the preflight and the checkpoint refuse.
    std::shared_ptr<BackupEngineRecoveryCheckpoints> recoveryCheckpoints;
    // The background storage-optimization pass after a scheduled backup; without one it does nothing.
    std::function<QCoro::Task<void>()> backgroundStorageOptimization;

    BackupEngineRenterdUploadFigures renterdUploadFigures() override;
    bool didRenterdPrepareForApplicationTermination() override;
    bool isLiveStateRefreshRunningOrQueued() override;
    QCoro::Task<void> waitForLiveStateRefreshToAdvance(std::stop_token token) override;
    QCoro::Task<void> refreshRenterdLiveState(std::stop_token token) override;
    QCoro::Task<bool> waitForUploadAccounts(double timeoutSeconds, std::stop_token token) override;
    QCoro::Task<void> endDurableBackupUploadSession() override;

    QCoro::Task<BackupEnginePublicationReadiness>
    pendingSnapshotPublicationStatus(const BackupEnginePendingSnapshotState& state, std::uint64_t deltaBytes,
                                     std::int64_t deltaPayloadCount) override;
    // Shows the status last evaluated here, with the snapshot's figures, in the engine's live state.
    void refreshPendingSnapshotPublicationStatus(const std::optional<BackupEnginePendingSnapshotState>& pending,
                                                 const std::optional<BackupEnginePublicationReadiness>& readiness,
                                                 std::uint64_t deltaBytes, std::int64_t deltaPayloadCount) override;
    // The interim status: the delta's figures and the sentences that say the slab state is being read.
    void showPendingSnapshotBeforeEvaluation(const BackupEnginePendingSnapshotState& pending,
                                             std::uint64_t deltaBytes,
                                             std::int64_t deltaPayloadCount) override;
    QCoro::Task<void> publishPendingSnapshot(std::string reason) override;
    QCoro::Task<BackupEngineScanPassResult> runScanPass(std::string trigger, bool ignoresEnginePause,
                                                        std::stop_token stop) override;

    QCoro::Task<void> ensureBackupBucket(std::stop_token token) override;
    QCoro::Task<std::vector<std::string>> listBackupObjectKeys(std::string prefix, std::stop_token token) override;
    QCoro::Task<std::optional<std::vector<std::string>>>
    listBackupObjectKeysOnWorker(std::string prefix, std::stop_token token) override;
    QCoro::Task<std::string> downloadBackupObject(std::string key, std::stop_token token) override;
    QCoro::Task<void> beginDurableBackupUploadSession(std::stop_token token) override;
    QCoro::Task<std::optional<RenterdNetworkUsageAndSpendingSnapshot>> networkUsageAndSpendingSnapshot() override;
    QCoro::Task<void> requestLiveStateRefresh(bool waitsForCompletion, std::stop_token token) override;
    std::unique_ptr<BackupEngineProvisionalResumeEnvironment> makeManifestPublicationEnvironment() override;
    std::unique_ptr<BackupEnginePayloadUploadEnvironment> makePayloadUploadEnvironment() override;
    std::int64_t selectedRedundancyTotalShards() override;
    // The daemon service's consensus database maintenance, as a background run.
    QCoro::Task<void> runIdleZiz3OreveDatabaseMaintenance() override;
    // The row watermark is read before the listing, so an object written after it is never touched.
    QCoro::Task<RenterdBackupBucketMetadataCleanupReport> cleanLocalBackupObjectMetadata(std::stop_token token) override;
    QCoro::Task<void> optimizeStorageInBackground() override;
    void requireReconciledWarpState(const std::string& operationTitle) override;
    QCoro::Task<void> exportRecoveryObjectMetadata(std::string manifestKeyToLeaveOut, std::stop_token token) override;
    QCoro::Task<std::int64_t>
    createRecoveryCheckpoint(std::string manifestKey, BackupEngineSnapshotManifest manifest,
                             RenterdUploadRedundancySettings redundancy, std::stop_token token,
                             std::shared_ptr<TessellariumRecoveryKeptObjectRecords> kept,
                             std::function<void()> afterBundleUpload) override;
    // Refreshes the recovery checkpoint status, hands anchors that rested the retry interval to one
    // background retry pass, then, once the newest checkpoint is confirmed, runs the plan: the backup
    // retention pass, then the pruning of old recovery points when some are prunable. Queued snapshot
    // deletions go first, to their own job, and nothing is pruned meanwhile. Foreground work met on the
    // way and any failure are logged and the job armed again.
    QCoro::Task<void> runRecoveryAndRetentionMaintenance(BackupEngineRetentionStep backupCleanup,
                                                         std::stop_token token = {}) override;
    QCoro::Task<BackupEngineScanPassResult> continueScanPassAfterManifestSync(BackupEngineScanPassFrame& frame) override;

protected:
    RenterdService& service_;
    Needs engine_;

private:
    // `pending` is read where it lies (null: there is none). Taken as an optional, a caller's record
    // would be copied whole into it for the call: every entry of a large tree's pending snapshot held
    // twice at the end of its scan.
    void showPendingSnapshotPublicationStatus(
        const BackupEnginePendingSnapshotState* pending,
        const std::optional<BackupEnginePendingSnapshotPublicationStatus>& status, std::uint64_t deltaBytes,
        std::int64_t deltaPayloadCount);

    TaskHandle<void> queuedRefresh_;
    // The whole status behind the readiness last handed to the engine, with its sentences.
    std::optional<BackupEnginePendingSnapshotPublicationStatus> lastPublicationStatus_;
};

} // namespace tess
