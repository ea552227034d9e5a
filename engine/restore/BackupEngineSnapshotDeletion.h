#pragma once

#include "core/BackupEngineError.h"
#include "core/TessellariumOperationGate.h"
#include "core/runtime/Published.h"
#include "core/runtime/TaskHandle.h"
#include "engine/controller/BackupEngineLiveState.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/runs/BackupEngineStorageCostLog.h"
#include "renterd/records/RenterdReportsAndJournals.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tess {

class BackupEngineBrowserState;
class BackupEngineCompactionJournal;
class BackupEnginePendingSnapshot;
class BackupEngineSnapshotDeletionQueue;
class BackupEngineSnapshotListing;
class RenterdService;

struct BackupEngineSnapshotDeleteReport {
    std::string deletedManifestKey;
    std::vector<std::string> deletedPayloadKeys;
    std::vector<std::string> failedPayloadDeletes;
    std::vector<std::string> deletedOtherObjectKeys;
    std::vector<std::string> failedOtherObjectDeletes;
    std::set<std::string> remainingObjectKeys;
    bool wasAlreadyAbsent = false;
    std::optional<RenterdBackupBucketMetadataCleanupReport> metadataCleanupReport;
    bool metadataCleanupDeferred = false;
    bool deletionDeferred = false;
    std::optional<std::string> deletionDeferredReason;
    bool operator==(const BackupEngineSnapshotDeleteReport&) const = default;
};

// What a deletion needs of subsystems that are not built yet. Every default refuses ("not available"),
// so nothing is ever deleted on a guess about what other parts of the program still need.
struct BackupEngineSnapshotDeletionServices {
    RenterdService* renterd = nullptr;
    // Brings the manifest cache in line with the bucket's manifests; returns the listed keys.
    std::function<QCoro::Task<std::vector<std::string>>()> loadLocalManifestIndex;
    // Read-only: the backup-bucket keys the retained recovery bundles protect.
    std::function<QCoro::Task<std::set<std::string>>()> preflightSnapshotDeletion;
    std::function<bool(const std::exception_ptr&)> isDeferrableRecoveryProtectionFailure;
    std::function<std::set<std::string>()> warpReferencedBackupPayloadKeys;
    std::function<QCoro::Task<std::vector<std::string>>()> listRecoveryBundleKeys;
    // Every object key of the backup bucket, trimmed of "/" at both ends, sorted.
    std::function<QCoro::Task<std::vector<std::string>>()> listBackupObjects;
    // Removes one payload or orphan object (an HTTP 404 counts as removed); default: the daemon
    // service's object deletion.
    std::function<QCoro::Task<void>(std::string key)> deleteObject;
    // Removes the manifest object and confirms it is gone.
    std::function<QCoro::Task<void>(std::string key)> deleteBackupBucketObject;
    std::function<QCoro::Task<void>(std::string reason)> refreshSeedRecoveryCheckpoint;
    // Reconciles Zira's state and refuses while its recovery is pending.
    std::function<void(const std::string& operationTitle)> requireReconciledWarpState;
    // The local renterd metadata clean-up while the engine is paused: the object-row watermark taken
    // before the last listing, then the clean-up keeping the listed keys and every newer row. Defaults:
    // the daemon service's own when one is given, otherwise "not available" (a failed clean-up; the
    // deletion still completes).
    std::function<QCoro::Task<std::int64_t>()> localObjectRowWatermark;
    std::function<QCoro::Task<RenterdBackupBucketMetadataCleanupReport>(std::vector<std::string> keptKeys,
                                                                       std::int64_t watermark)>
        cleanLocalObjectMetadata;
    // Asks for a live-state refresh without waiting for it; default: none.
    std::function<void()> requestLiveStateRefresh;
    // Hands the clean-up to the background until the engine is paused; default: only logged.
    std::function<void(const std::string& manifestKey)> deferSnapshotDeleteMetadataCleanup;
    // Whether the start-up recovery of a pending snapshot still runs (a deletion then waits); default:
    // it does not, since nothing starts it in this build.
    std::function<bool()> isStartupPendingSnapshotRecoveryRunning;
    // The cost lines around a deletion; default: none.
    BackupEngineStorageCostLog storageCostLog;
};

// The deleted snapshot's backup-namespace payload keys that no protection set names, ascending.
std::vector<std::string> unreferencedPayloadKeys(const BackupEngineSnapshotManifest& deleted,
                                                 const std::vector<const std::set<std::string>*>& protections);
// Engine-managed listed keys outside the keep set and not deleted already, ascending.
std::vector<std::string> orphanObjectKeys(const std::vector<std::string>& listedKeys,
                                          const std::set<std::string>& keepSet,
                                          const std::vector<std::string>& deletedPayloadKeys);
// The deletion's summary: payload failures and orphan failures are each named as what they are.
std::string snapshotDeletionSummary(const BackupEngineSnapshotDeleteReport& report, bool enginePaused);

// The performing half of a queued snapshot deletion: reference analysis, removal of the manifest,
// its unreferenced payloads and orphans, then the seed-recovery checkpoint and the queue.
class BackupEngineSnapshotDeletion {
public:
    // What a deletion needs of the engine: the queue it works through, the manifest cache and index it
    // changes, what the pending snapshot, multipart builds and compaction still name, the live state,
    // browser and listing it reports in, and the jobs it schedules.
    struct Needs {
        BackupEngineSnapshotDeletionQueue& snapshotDeletionQueue;
        const Published<BackupEngineLiveState>& liveState;
        std::function<void(const std::function<void(BackupEngineLiveState&)>& change)> changeLiveState;
        const Published<std::vector<BackupEngineSnapshotSummary>>& backupBrowserSnapshotSummaries;
        BackupEngineBrowserState& backupBrowser;
        BackupEngineSnapshotListing& listing;
        std::function<void()> refreshLastErrorPresentation;
        std::function<void(const std::string& message, bool isAutomatic)> recordOperationFailure;
        std::function<bool()> isOwnerFreezeActive;
        // Throws stageFailed while any saved state is recorded unsafe.
        std::function<void(const std::string& operationName)> requirePersistedStateSafe;
        // The cached manifest as the index holds it (shared, not copied: a deletion only reads it).
        std::function<std::shared_ptr<const BackupEngineSnapshotManifest>(const std::string& manifestKey)>
            sharedCachedManifest;
        std::function<void(const std::string& manifestKey)> removeCachedManifest;
        std::function<void()> reloadLocalManifestIndex;
        const BackupEnginePendingSnapshot& pendingSnapshot;
        std::function<std::set<std::string>()> multipartReferencedPayloadKeys;
        const BackupEngineCompactionJournal& compactionJournal;
        std::function<void(double delaySeconds, bool useJournalDelay)> scheduleDeferredCompactionResume;
        std::function<void(double delaySeconds)> schedulePendingSnapshotDeletionMaintenance;
    };

    BackupEngineSnapshotDeletion(Needs needs, TessellariumOperationGate& gate,
                                 BackupEngineSnapshotDeletionServices services);

    // Queues the key and, with performsDeletion, removes the snapshot unless a deferral rule applies.
    QCoro::Task<BackupEngineSnapshotDeleteReport> deleteSnapshot(std::string manifestKey, bool performsDeletion = true,
                                                                 std::int64_t queuePosition = 1,
                                                                 std::int64_t queueCount = 1,
                                                                 bool isBackgroundMaintenance = false);

private:
    // One deletion's facts, shared by its steps.
    struct Run;

    QCoro::Task<BackupEngineSnapshotDeleteReport> performDeletion(std::string manifestKey, std::string title,
                                                                  TessellariumOperationKind kind);
    // The steps of performDeletion, in their order.
    void presentDeletionStart(const Run& run);
    QCoro::Task<void> deleteSnapshotObjects(Run& run);
    void requireDeletionServices() const;
    QCoro::Task<void> listRemoteManifests(Run& run);
    QCoro::Task<void> finishAlreadyAbsent(Run& run);
    QCoro::Task<bool> readRecoveryProtection(Run& run);
    void collectReferences(Run& run);
    QCoro::Task<void> removeManifestAndPayloads(Run& run);
    QCoro::Task<void> removeOrphans(Run& run);
    QCoro::Task<void> reconcileLocalMetadata(Run& run);
    QCoro::Task<void> completeDeletion(Run& run);
    [[noreturn]] void failDeletion(Run& run, std::exception_ptr failure);
    // Helpers of the steps.
    void clearBrowserIfShowing(const Run& run, const std::optional<std::string>& selected,
                               const std::optional<std::string>& loaded);
    void updateActivity(const std::string& text);
    bool isLastQueued(const Run& run) const;
    BackupEngineSnapshotDeleteReport deferredOutcome(const std::string& manifestKey, const std::string& title,
                                                     const std::string& reason, const std::string& logText,
                                                     TessellariumOperationKind kind);
    void setDeleting(bool deleting);
    void setOfferedStatus(const std::string& title);
    QCoro::Task<void> removeObjects(const std::vector<std::string>& keys, std::vector<std::string>& deleted,
                                    std::vector<std::string>& failed);
    void log(const std::string& message, bool isError = false);
    // The cost line is written on a later turn, after the gate is free: the daemon's usage read must
    // not hold the next operation back. A line still pending when this deletion goes away is dropped.
    void startCostLine(const Run& run, bool failed);

    Needs engine_;
    TessellariumOperationGate& gate_;
    BackupEngineSnapshotDeletionServices services_;
    std::vector<TaskHandle<void>> costLines_;
};

} // namespace tess
