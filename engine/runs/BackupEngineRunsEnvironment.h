#pragma once

#include "engine/runs/BackupEngineRunResults.h"
#include "renterd/internet/TessellariumInternetUsageService.h"
#include "renterd/records/RenterdUploadSettingsRecords.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

class TessellariumOperationGate;
class BackupEngineProvisionalResumeEnvironment;
class BackupEnginePayloadUploadEnvironment;
class TessellariumRecoveryKeptObjectRecords;
struct BackupEnginePendingSnapshotState;
struct RenterdNetworkUsageAndSpendingSnapshot;
struct RenterdBackupBucketMetadataCleanupReport;

// What publication readiness reads of a pending snapshot's publication status.
struct BackupEnginePublicationReadiness {
    bool isReadyToPublish = false;
    std::optional<double> minimumSlabFillFraction;
    bool operator==(const BackupEnginePublicationReadiness&) const = default;
};

// The storage daemon's figures that runs and their scheduling read.
struct BackupEngineRenterdUploadFigures {
    bool isProcessRunning = false;
    bool isApiResponsive = false;
    // The daemon has reached the last stage of its upload readiness.
    bool isUploadReady = false;
    std::optional<std::string> uploadReadinessDescription;
    std::int64_t minimumRequiredUploadShardCount = 0;
    std::uint64_t backupBucketBufferedPackedBytesUsed = 0;
    std::uint64_t backupBucketUnfinishedObjectBytesUsed = 0;
    bool operator==(const BackupEngineRenterdUploadFigures&) const = default;

    // Data the daemon accepted for the backup bucket but has not put on hosts yet.
    std::uint64_t stagedBytes() const
    {
        const auto sum = backupBucketBufferedPackedBytesUsed + backupBucketUnfinishedObjectBytesUsed;
        return sum < backupBucketBufferedPackedBytesUsed ? UINT64_MAX : sum;
    }
};

// The refusal when the daemon did not become ready for uploads: "preparation pending" while its
// process runs and its API answers, else "not ready", with its readiness sentence.
class BackupEngineError;
BackupEngineError renterdUploadReadinessError(const BackupEngineRenterdUploadFigures& figures);

struct BackupEngineCommonDocumentsState {
    bool isSourceEnabled = false;
    bool isAvailable = false;
    bool isRunningBackup = false;
    bool isRestoring = false;
    std::optional<std::chrono::system_clock::time_point> lastSnapshotAt;
    bool operator==(const BackupEngineCommonDocumentsState&) const = default;
};

// What runs and their scheduling need of the storage daemon, of Common Documents, of the internet
// usage policy and of the pieces of a run that are not built yet. Each default is the safe answer: the
// daemon is not ready for uploads, Common Documents is not a source, a scan pass or a Common Documents
// backup cannot start. The composition root installs the real ones.

// One backup retention pass as a step of the recovery-and-retention job's plan (its position and the
// plan's length give its progress text). True when it left deletions that failed; its errors are thrown.
using BackupEngineRetentionStep =
    std::function<QCoro::Task<bool>(std::int64_t stepNumber, std::int64_t stepCount, std::stop_token token)>;

class BackupEngineRunsEnvironment {
public:
    virtual ~BackupEngineRunsEnvironment() = default;

    // ---- The storage daemon ----
    virtual BackupEngineRenterdUploadFigures renterdUploadFigures() { return {}; }
    virtual bool didRenterdPrepareForApplicationTermination() { return false; }
    virtual std::uint64_t completedLiveStateRefreshGeneration() { return 0; }
    virtual bool isLiveStateRefreshRunningOrQueued() { return false; }
    // Until the running refresh has moved on (a pass or the drain ended, or the daemon's side prepares
    // for the program's end), after which the caller looks again. Default: 50 ms.
    virtual QCoro::Task<void> waitForLiveStateRefreshToAdvance(std::stop_token token);
    // One live-state refresh with the daemon's launch configuration and password; throws when those
    // cannot be obtained (the caller skips the refresh then).
    virtual QCoro::Task<void> refreshRenterdLiveState(std::stop_token token);
    virtual QCoro::Task<bool> waitForUploadAccounts(double timeoutSeconds, std::stop_token token);
    virtual QCoro::Task<void> endDurableBackupUploadSession();

    // ---- The operation gate and the internet usage policy ----
    virtual TessellariumOperationGate& operationGate();
    virtual TessellariumInternetUsageState internetUsageState();

    // ---- Common Documents ----
    virtual BackupEngineCommonDocumentsState commonDocumentsState() { return {}; }
    virtual bool isCommonDocumentsScheduledRunAllowed() { return true; }
    // Returns the state actually applied.
    virtual bool setCommonDocumentsSourceEnabled(bool) { return false; }
    virtual void pauseCommonDocumentsBackup() {}
    virtual QCoro::Task<BackupEngineCommonDocumentsRunReport> createCommonDocumentsSnapshot();

    // ---- Publication ----
    // The publication status of the pending snapshot against the daemon's staged data. Default: not
    // ready, the snapshot's own fill fraction kept.
    virtual QCoro::Task<BackupEnginePublicationReadiness>
    pendingSnapshotPublicationStatus(const BackupEnginePendingSnapshotState& state, std::uint64_t deltaBytes,
                                     std::int64_t deltaPayloadCount);
    // Publishes the status into the live state; nothing while publication status is not built.
    virtual void refreshPendingSnapshotPublicationStatus(const std::optional<BackupEnginePendingSnapshotState>&,
                                                         const std::optional<BackupEnginePublicationReadiness>&,
                                                         std::uint64_t, std::int64_t)
    {
    }
    // Publishes a pending snapshot a scan pass has just saved, while its slab state is still to be
    // evaluated. Default: the figures with a readiness that is not ready and keeps the saved fill.
    virtual void showPendingSnapshotBeforeEvaluation(const BackupEnginePendingSnapshotState& pending,
                                                     std::uint64_t deltaBytes,
                                                     std::int64_t deltaPayloadCount);
    // Publishes the pending snapshot with the reason's raw value. Default: the daemon is not ready.
    virtual QCoro::Task<void> publishPendingSnapshot(std::string reason);

    // ---- Parts of a run that land later ----
    // `stop`: the stop of the task that runs the pass, when it has one.
    virtual QCoro::Task<BackupEngineScanPassResult> runScanPass(std::string trigger, bool ignoresEnginePause,
                                                                std::stop_token stop);
    virtual QCoro::Task<void> optimizeStorageInBackground();
    virtual QCoro::Task<void> runIdleZiz3OreveDatabaseMaintenance();
    // Removes from the daemon's own database the records of backup objects that are gone, keeping every
    // object the bucket lists now and every one written since. Default: not available.
    virtual QCoro::Task<RenterdBackupBucketMetadataCleanupReport> cleanLocalBackupObjectMetadata(std::stop_token token);

    // ---- The scan pass's frame, publication and the manifest cache ----
    // Defaults: the daemon is not available, Zira state cannot be confirmed as reconciled, seed-recovery
    // checkpoints are not available. A publication that meets any of them stops before it changes
    // anything remote, or keeps its provisional manifest for the next attempt.
    virtual QCoro::Task<void> ensureBackupBucket(std::stop_token token);
    // Keys of the backup bucket that begin with the prefix, every page, without leading or trailing "/".
    virtual QCoro::Task<std::vector<std::string>> listBackupObjectKeys(std::string prefix, std::stop_token token);
    // The same keys listed by a worker that the main thread never serves, so that the listing goes on
    // while the main thread is busy; none when no worker can list them (the default).
    virtual QCoro::Task<std::optional<std::vector<std::string>>>
    listBackupObjectKeysOnWorker(std::string prefix, std::stop_token token);
    // Begins listBackupObjectKeysOnWorker(prefix) now, beside what the main thread does next, for the
    // next listBackupObjectKeysTakingAhead; one begun before is dropped.
    void listBackupObjectKeysAhead(std::string prefix);
    // The keys of listBackupObjectKeys(prefix): those of the listing begun ahead for that prefix when
    // there is one and it gave them, else (and for any other prefix) listed now. A listing begun ahead
    // is used once: it is gone after this, whatever the prefix.
    QCoro::Task<std::vector<std::string>> listBackupObjectKeysTakingAhead(std::string prefix,
                                                                          std::stop_token token);
    // Stops and forgets a listing begun ahead: once what it was begun for is over, its keys would be out
    // of date for a later reader.
    void dropBackupObjectKeysListedAhead();
    // A missing object throws RenterdServiceError httpStatus 404.
    virtual QCoro::Task<std::string> downloadBackupObject(std::string key, std::stop_token token);
    virtual QCoro::Task<void> beginDurableBackupUploadSession(std::stop_token token);
    // None when the daemon's figures cannot be read.
    virtual QCoro::Task<std::optional<RenterdNetworkUsageAndSpendingSnapshot>> networkUsageAndSpendingSnapshot();
    // Queues one live-state refresh; with waiting, returns once a newer refresh has completed.
    virtual QCoro::Task<void> requestLiveStateRefresh(bool waitsForCompletion, std::stop_token token);
    // The durable manifest publication and its resume, over the daemon, for the engine. Default:
    // none, and publication refuses.
    virtual std::unique_ptr<BackupEngineProvisionalResumeEnvironment> makeManifestPublicationEnvironment();
    // The total shard count of the selected redundancy preset.
    virtual std::int64_t selectedRedundancyTotalShards() { return 20; }
    // Throws while saved Zira state is unreadable or an interrupted Zira mutation is unresolved.
    virtual void requireReconciledWarpState(const std::string& operationTitle);
    // Reads the object metadata of every payload that the retained manifests (all but the key) use.
    virtual QCoro::Task<void> exportRecoveryObjectMetadata(std::string manifestKeyToLeaveOut, std::stop_token token);
    // The seed-recovery checkpoint that covers the manifest; its generation. The checkpoint reads the
    // manifest's roots and the stored manifests, so a publication may hand it the manifest without its
    // entries. `kept`, when given: the records the publication's durable wait read, which stand in for
    // the checkpoint's reads of the same objects. `afterBundleUpload`, when given, is called once the
    // new bundle is uploaded and the sealing's buffers are gone (not for a reused checkpoint).
    virtual QCoro::Task<std::int64_t>
    createRecoveryCheckpoint(std::string manifestKey, BackupEngineSnapshotManifest manifest,
                             RenterdUploadRedundancySettings redundancy, std::stop_token token,
                             std::shared_ptr<TessellariumRecoveryKeptObjectRecords> kept,
                             std::function<void()> afterBundleUpload);
    // The recovery-and-retention maintenance job: anchors pending a broadcast are broadcast again,
    // confirmations are recorded, then the plan's steps run: the backup retention pass `backupCleanup`
    // (when installed) and the pruning of old recovery points when some are prunable. Never throws.
    // Default: only the retention pass.
    virtual QCoro::Task<void> runRecoveryAndRetentionMaintenance(BackupEngineRetentionStep backupCleanup,
                                                                 std::stop_token token = {});
    // The first-in-first-out upload's transfers and recoveries over the daemon, for the engine.
    // Default: none, and feeding a package refuses before anything is uploaded.
    virtual std::unique_ptr<BackupEnginePayloadUploadEnvironment> makePayloadUploadEnvironment();
    // What happens after the manifest sync: change baseline, source scan, upload gate, packages and
    // completion. Default: not available.
    virtual QCoro::Task<BackupEngineScanPassResult> continueScanPassAfterManifestSync(BackupEngineScanPassFrame& frame);

private:
    struct KeysListedAhead {
        std::string prefix;
        std::stop_source stop;
        std::optional<QCoro::Task<std::optional<std::vector<std::string>>>> listing;
    };
    std::optional<KeysListedAhead> keysListedAhead_;
};

// Waits up to 20 s for the daemon to be ready for uploads, refreshing its live state each round unless
// the daemon is ending or the owner freeze holds, then for its upload accounts, telling through
// `waitingForUploadAccounts` when those are not ready. False when the daemon did not get ready.
QCoro::Task<bool> waitForRenterdUploadReadiness(std::shared_ptr<BackupEngineRunsEnvironment> environment,
                                                std::function<bool()> isOwnerFreezeActive,
                                                std::function<void()> waitingForUploadAccounts,
                                                std::stop_token token);

} // namespace tess
