#pragma once

#include "core/BackupEngineError.h"
#include "core/TessellariumOperationGate.h"
#include "core/runtime/Published.h"
#include "core/runtime/TaskHandle.h"
#include "engine/cache/BackupEngineConsumerAccounting.h"
#include "engine/cache/BackupEngineManifestIndex.h"
#include "engine/compaction/BackupEngineCompactionJournal.h"
#include "engine/controller/BackupEngineBrowserPresentation.h"
#include "engine/controller/BackupEngineLiveState.h"
#include "engine/controller/BackupEnginePublishedState.h"
#include "engine/controller/BackupEngineSafetyFaults.h"
#include "engine/journals/BackupEngineCompactionJournalState.h"
#include "engine/journals/BackupEngineMultipartBuildJournal.h"
#include "engine/journals/BackupEnginePendingSnapshotState.h"
#include "engine/journals/BackupEngineRunJournalState.h"
#include "engine/journals/RecoveryJournalRecords.h"
#include "engine/model/BackupEngineLogSource.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/publication/BackupEngineMultipartBuilds.h"
#include "engine/publication/BackupEnginePayloadReferenceInventory.h"
#include "engine/publication/BackupEnginePendingSnapshot.h"
#include "engine/publication/BackupEnginePublicationHelpers.h"
#include "engine/publication/BackupEngineUploadAttempt.h"
#include "engine/restore/BackupEngineBrowserTree.h"
#include "engine/restore/BackupEngineLoadedBrowserSnapshot.h"
#include "engine/restore/BackupEngineSnapshotDeletionQueue.h"
#include "engine/restore/BackupEngineSnapshotListing.h"
#include "engine/runs/BackupEngineAutomaticBackupRetry.h"
#include "engine/runs/BackupEngineAutomaticBackupScheduler.h"
#include "engine/runs/BackupEngineAutomaticBackupSlots.h"
#include "engine/runs/BackupEngineConnectivityRecovery.h"
#include "engine/runs/BackupEngineCustomerScan.h"
#include "engine/runs/BackupEngineDeferredMetadataCleanup.h"
#include "engine/runs/BackupEngineLiveTransferTicker.h"
#include "engine/runs/BackupEngineManifestCacheSync.h"
#include "engine/runs/BackupEnginePendingSnapshotFinalizeWatcher.h"
#include "engine/runs/BackupEnginePendingSnapshotPublication.h"
#include "engine/runs/BackupEngineProtectionSelection.h"
#include "engine/runs/BackupEngineRunJournal.h"
#include "engine/runs/BackupEngineRunJournalPhases.h"
#include "engine/runs/BackupEngineRunScheduling.h"
#include "engine/runs/BackupEngineRunsEnvironment.h"
#include "engine/runs/BackupEngineScanPass.h"
#include "engine/runs/BackupEngineScanPassChangeStages.h"
#include "engine/runs/BackupEngineScanPassCompletion.h"
#include "engine/runs/BackupEngineScanPassFeed.h"
#include "engine/runs/BackupEngineScanPassFollowUps.h"
#include "engine/runs/BackupEngineScanPassPackageFeed.h"
#include "engine/runs/BackupEngineScheduledBackupPause.h"
#include "engine/runs/BackupEngineScheduledBackupRun.h"
#include "engine/runs/BackupEngineSourceFolderEditor.h"
#include "engine/runs/BackupEngineStorageCostLog.h"
#include "engine/runs/BackupEngineUploadFlowPresentation.h"
#include "engine/runs/BackupEngineUploadGate.h"
#include "engine/scan/BackupEngineSourceConfiguration.h"
#include "engine/scan/BackupEngineSourceExclusions.h"
#include "engine/scan/BackupEngineSourceScan.h"
#include "engine/startup/BackupEngineDeferredDiscardKeys.h"
#include "engine/startup/BackupEngineIdleDatabaseMaintenance.h"
#include "engine/startup/BackupEngineInterruptedPublicationCleanup.h"
#include "engine/startup/BackupEngineManifestCacheIndex.h"
#include "engine/startup/BackupEngineObjectPresence.h"
#include "engine/startup/BackupEngineOrphanedStorageCleanup.h"
#include "engine/startup/BackupEnginePendingSnapshotDiscard.h"
#include "engine/startup/BackupEnginePendingSnapshotSanity.h"
#include "engine/startup/BackupEngineStartupEnvironment.h"
#include "engine/startup/BackupEngineStartupReconciliation.h"
#include "engine/startup/BackupEngineStorageMutationReadiness.h"
#include "platform/Plist.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tess {

class TessellariumSettingsProviding;
struct RenterdNetworkUsageAndSpendingSnapshot;
class TessellariumOwnerMutationFreezeGate;
class TessellariumMaintenanceCoordinator;
class BackupEngineCompaction;
class BackupEngineManualPublication;
struct TessellariumFreshInstallationOwnerMutationAuthorization;
struct BackupEngineQueuedUploadBatchPlan;
struct BackupEngineManifestDecodedAhead;

// What the engine core needs of subsystems that are not built yet. Each default is the safe answer:
// a boundary that cannot be opened, a capability that is refused, a source or permission that is not
// there. The composition root installs the real ones as they land.
class BackupEngineControllerEnvironment {
public:
    virtual ~BackupEngineControllerEnvironment() = default;

    // The program's own folder in Application Support; none when there is none.
    virtual std::optional<std::filesystem::path> programFolder();
    // Opens (true) or closes (false) the shared Zira write boundary under the Zira mutation locks.
    // Default: throws "The shared Zira write boundary is unavailable."
    virtual void setZiraWriteBoundaryOpen(bool open);
    virtual bool isCommonDocumentsSourceEnabled() { return false; }
    // Whether Zira knows any warped folder (background maintenance has something to keep then, even
    // without a Backup manifest). Default: none, as Zira in its least form keeps no folders.
    virtual bool hasKnownWarpedFolders() { return false; }
    // Whether the persisted owner-freeze authority at the marker names this process's inherited lock.
    virtual bool ownerFreezeAuthorityMatchesInheritedLock(const std::filesystem::path&) { return false; }
    // Throws unless the capability matches the active Fresh Installation owner freeze. Default: refuses.
    virtual void verifyFreshInstallationOwnerMutationAuthorization(
        const TessellariumFreshInstallationOwnerMutationAuthorization& authorization);
    // Under a Fresh Installation freeze the settings file changes only under the capability: the values
    // set in one owner-only write, the capability verified before, inside the commit and after it.
    // Default: refuses.
    virtual void persistSettingsUnderCapability(
        const plist::Dictionary& values,
        const TessellariumFreshInstallationOwnerMutationAuthorization& authorization);
    // The daemon's locally held backup bytes (buffered packed plus unfinished objects).
    virtual std::uint64_t renterdLocallyHeldBackupBytes() { return 0; }
    virtual bool isRetentionPolicyMirror() { return false; }
    // Zira's share of the consumer accounting. Default: nothing known, so the protected set is never
    // reported complete.
    virtual BackupEngineConsumerWarpAccounting consumerWarpAccounting();
    // Changes whenever consumerWarpAccounting's protected references or their completeness change.
    virtual std::uint64_t consumerWarpProtectedSelectionRevision();
};

struct BackupEngineStaleArtifactCleanupReport {
    std::vector<std::string> removedStagingItemPaths;
    std::vector<std::string> removedManifestCacheItemPaths;
    std::vector<std::string> removedRecoveryLabDatabaseFilePaths;
    std::vector<std::string> removedEmptyDirectoryPaths;
    std::uint64_t reclaimedBytes = 0;
    bool operator==(const BackupEngineStaleArtifactCleanupReport&) const = default;
    std::size_t pathCount() const
    {
        return removedStagingItemPaths.size() + removedManifestCacheItemPaths.size() +
               removedRecoveryLabDatabaseFilePaths.size() + removedEmptyDirectoryPaths.size();
    }
};

// The one backup engine of the process: its in-memory state, its published state (the base, which is
// all a window that only reads sees), its engine directory and the launch load of everything an
// earlier run left behind. Main thread only.
class BackupEngineController : public BackupEnginePublishedState {
public:
    static constexpr const char* kLogSource = kBackupEngineLogSource;
    static constexpr const char* kSourceExclusionDefaultsVersionKey =
        "TessellariumSourceExclusionDefaultsVersion";
    static constexpr const char* kPendingSnapshotDeletionKey = BackupEngineSnapshotDeletionQueue::kSettingsKey;
    static constexpr const char* kAutomaticRetryJournalKey = BackupEngineAutomaticBackupRetry::kJournalKey;
    static constexpr const char* kSavedConfigurationKey = "SavedBackupConfigurationData";
    static constexpr const char* kSavedSourcePathsKey = "SavedSourceDirectoryPaths";
    // When the latest scan pass found nothing changed since the latest backup; absent after any other
    // outcome. The window's "Last" counts such a scan as a confirmation, after a restart as before it.
    static constexpr const char* kLastUnchangedScanFinishedAtKey = "LastUnchangedScanFinishedAt";
    using Date = std::chrono::system_clock::time_point;
    using SnapshotSummaryAnnotation = BackupEngineSnapshotListing::Annotation;
    using ManifestDownload = BackupEngineManifestCacheIndex::ManifestDownload;

    // Runs the launch sequence. `startsSuspended` is true in a process run by a unit-test host.
    BackupEngineController(TessellariumSettingsProviding& settings,
                           std::shared_ptr<BackupEngineControllerEnvironment> environment,
                           TessellariumOwnerMutationFreezeGate& freezeGate,
                           TessellariumMaintenanceCoordinator& coordinator, bool startsSuspended = false);
    ~BackupEngineController();
    BackupEngineController(const BackupEngineController&) = delete;
    BackupEngineController& operator=(const BackupEngineController&) = delete;

    // ---- What the composition root installs ----
    // What runs need of the daemon, Common Documents and the pieces of a run that land later.
    const std::shared_ptr<BackupEngineRunsEnvironment>& runsEnvironment() const { return runsEnvironment_; }
    void setRunsEnvironment(std::shared_ptr<BackupEngineRunsEnvironment> environment)
    {
        runsEnvironment_ = std::move(environment);
    }
    // What the middle of a scan pass needs of the daemon, of Zira and of the feeding step.
    void setScanPassFeedEnvironment(std::shared_ptr<BackupEngineScanPassFeedEnvironment> environment)
    {
        scanPassChangeStages_.setFeedEnvironment(std::move(environment));
    }
    // What the start-up work needs of the daemon and of subsystems that land apart; safe defaults.
    const std::shared_ptr<BackupEngineStartupEnvironment>& startupEnvironment() const
    {
        return startupEnvironment_;
    }
    void setStartupEnvironment(std::shared_ptr<BackupEngineStartupEnvironment> environment)
    {
        startupEnvironment_ = std::move(environment);
    }
    // The work of the recovery-and-retention maintenance job, installed once retention exists; without
    // it the job does nothing.
    void setRecoveryAndRetentionJob(BackupEngineRetentionStep job)
    {
        recoveryAndRetentionJob_ = std::move(job);
    }
    // The work of the deferred-compaction maintenance job, installed with compaction; without it the job
    // does nothing.
    void setDeferredCompactionJob(std::function<QCoro::Task<void>(std::stop_token)> job)
    {
        deferredCompactionJob_ = std::move(job);
    }
    // Storage compaction over the daemon; none until installed. The engine owns it, so it lives exactly
    // as long as the state it works on.
    void setCompaction(std::shared_ptr<BackupEngineCompaction> compaction)
    {
        compaction_ = std::move(compaction);
    }
    const std::shared_ptr<BackupEngineCompaction>& compaction() const { return compaction_; }
    // The work of the pending-snapshot-deletion maintenance job, installed with the snapshot deletion;
    // without it the job does nothing. A job already queued is queued again with the new body.
    void setPendingSnapshotDeletionJob(std::function<QCoro::Task<void>(std::stop_token)> job);
    // The annotation of the snapshots offered for browsing, kept by the snapshot listing.
    void setSnapshotSummaryAnnotation(SnapshotSummaryAnnotation annotate)
    {
        snapshotListing_->setAnnotation(std::move(annotate));
    }

    // ---- State the program's other parts read and share ----
    BackupEnginePendingSnapshot& pendingSnapshot() { return pendingSnapshot_; }
    const BackupEnginePendingSnapshot& pendingSnapshot() const { return pendingSnapshot_; }
    // The run flags, slots, scan token and the scheduler and finalize watcher tasks.
    BackupEngineRunScheduling& runScheduling() { return runScheduling_; }
    const BackupEngineRunScheduling& runScheduling() const { return runScheduling_; }
    // The settings the engine keeps its configuration in.
    TessellariumSettingsProviding& settings() const { return settings_; }
    TessellariumMaintenanceCoordinator& maintenanceCoordinator() { return coordinator_; }
    // Whether background maintenance (compaction, recovery and retention work) may run now: nothing
    // else runs or waits, nothing unsafe or pending is recorded, there is something to maintain and the
    // internet usage policy lets background transfers go. Changes nothing.
    bool canRunBackgroundMaintenance() const;
    bool isProtectedLaunchAuthorizedUnderOwnerFreeze() const;
    bool isOwnerFreezeActive() const;
    // Throws stageFailed "Saved backup state" while any fault is recorded.
    void requirePersistedStateSafe(const std::string& operationName) const;
    // Background work that only postponed itself until recovery maintenance is ready (the deferred Zira
    // cleanup) does not leave its error standing: when the shown error is that message (either holds the
    // other), the shown error is worked out again from what is still unresolved, and the log says so.
    void softenDeferredRecoveryMaintenanceError(const std::string& message);
    // Whether the start-up recovery of the pending snapshot has begun and not yet ended.
    bool isStartupPendingSnapshotRecoveryRunning() const
    {
        return startupPendingSnapshotRecoveryTask.isValid() &&
               !startupPendingSnapshotRecoveryTask.isFinished();
    }
    // Consumer accounting from the manifest index: the stored objects the published snapshots and Zira
    // protect, with whether that set is known to be complete, and the logical bytes older snapshots
    // keep only for deleted or replaced files, cached per index and Zira accounting revision.
    BackupEngineConsumerProtectedPayloadReferences consumerProtectedPayloadReferences()
    {
        return consumerAccounting_.protectedPayloadReferences();
    }
    // Changes whenever consumerProtectedPayloadReferences may give another set.
    BackupEngineConsumerProtectedPayloadReferencesRevision consumerProtectedPayloadReferencesRevision() const
    {
        return consumerAccounting_.protectedPayloadReferencesRevision();
    }
    std::uint64_t consumerRetainedDeletedLogicalBytes()
    {
        return consumerAccounting_.retainedDeletedLogicalBytes();
    }
    // The cost lines around paid work, over the runs environment installed at the time.
    BackupEngineStorageCostLog storageCostLog();
    QCoro::Task<void>
    logStorageCostSnapshot(std::string label,
                           std::shared_ptr<const RenterdNetworkUsageAndSpendingSnapshot> baseline,
                           bool failed);

    // ---- Launch, reload and the end of the process ----
    void startStartupPendingSnapshotRecovery(bool schedulesDeletionAfterRecovery);
    // Reads the engine's configuration, journals and manifest index again after its folder was replaced
    // (a saved setup restored, a setup archived and reset), and plans the schedule anew.
    void reloadRestoredBackupState();
    // Clears the run state held in memory (tasks, queued engine jobs, journals, the live state) and
    // shows the text; no file changes.
    void resetRunState(const std::string& activityDescription);
    // After the Recovery Lab archived the engine's folder and cleared it: the run state held in memory
    // goes (resetRunState), Common Documents is switched off, an empty configuration is saved in place of
    // any other (even one kept as unreadable) and read back, and the schedule is planned anew. Throws
    // stageFailed "Recovery Lab reset" when the empty configuration did not persist exactly, so that the
    // archive puts the setup back. A Fresh Installation's guarded archive gives its capability, under
    // which the empty configuration is saved (refused, and so not persisted, when it no longer holds).
    void resetLocalBackupStateAfterArchive(
        const TessellariumFreshInstallationOwnerMutationAuthorization* authorization = nullptr);
    void prepareForApplicationTermination();
    // A restore the program's end cut short: its folders given their modes, and its word kept.
    void settleRestoreStoppedAtLastRun();

    // ---- Recovery ----
    // A saved setup's anchor journal over this engine's, decoded and checked first and committed by the
    // atomic replace, which checks the installed file against the archived journal and puts the
    // previous one back when it differs; the engine's own file is only read again. Throws on any read,
    // decode, check or write failure, the active journal unchanged.
    void importRecoveryAnchorJournalFromArchive(const std::filesystem::path& journalFile);
    // Makes every recovery status refresh begun before this call publish nothing.
    void advanceRecoveryLiveStateRefreshGeneration() { recoveryLiveStateRefreshGeneration += 1; }

    // ---- The schedule and maintenance ----
    void refreshAutomaticBackupSchedule();
    // After the machine slept: the scheduler's wait for the next slot is a span that did not run during
    // the suspend, so the scheduler is ended and planned again from the wall clock's time. A running
    // backup or restore is left alone; its scheduler plans again when it ends.
    void replanAutomaticBackupScheduleAfterWake();
    void scheduleDeferredCompactionResume(double delaySeconds, bool useJournalDelay);
    // Records that the daemon's local records of the deleted snapshot are owed a cleanup, and starts it
    // now or once the engine is paused and idle.
    void scheduleDeferredSnapshotDeleteMetadataCleanup(const std::string& manifestKey);
    // Called when the internet usage service has let the daemon run again: clears a stale waiting
    // error, wakes a parked automatic backup at once and puts back the idle activity text.
    void resumeAfterConnectivityRestored();
    void toggleScheduledBackupPause() { scheduledBackupPause_->toggleScheduledBackupPause(); }

    // ---- What to protect: the protection selection, the source folders and their exclusions ----
    bool applyProtectionSourceSelection(BackupEngineProtectionSourcePreset preset, bool isSelected,
                                        const std::optional<std::filesystem::path>& homeFolder = std::nullopt)
    {
        return protectionSelection_->applyProtectionSourceSelection(preset, isSelected, homeFolder);
    }
    void setOptionalSourceExclusion(BackupEngineOptionalSourceExclusion exclusion, bool isEnabled)
    {
        protectionSelection_->setOptionalSourceExclusion(exclusion, isEnabled);
    }
    void setSourceExclusionPreset(BackupEngineSourceExclusionPreset preset, bool isEnabled)
    {
        protectionSelection_->setSourceExclusionPreset(preset, isEnabled);
    }
    void updateSourceFolders() { protectionSelection_->updateSourceFolders(); }
    // Clears what to protect (folders, presets, exclusions) and un-pauses the engine, without touching
    // the seed or any stored Backup or Zira data. Throws stageFailed under the owner freeze ("Owner
    // configuration") or while any operation runs or waits ("Reset setup choices").
    void resetConsumerSetupChoices() { protectionSelection_->resetConsumerSetupChoices(); }
    // The source-folder and custom-exclusion editor.
    void addSourceFoldersInEditor(const std::vector<std::filesystem::path>& urls)
    {
        sourceFolderEditor_->addSourceFoldersInEditor(urls);
    }
    void removeSourceFolderInEditor(const UUID& id) { sourceFolderEditor_->removeSourceFolderInEditor(id); }
    void saveSourceFoldersFromEditor() { sourceFolderEditor_->saveSourceFoldersFromEditor(); }
    void addCustomExclusions(const std::vector<std::filesystem::path>& urls)
    {
        sourceFolderEditor_->addCustomExclusions(urls);
    }
    void removeCustomExclusionPath(const std::string& path)
    {
        sourceFolderEditor_->removeCustomExclusionPath(path);
    }
    void addExcludedFileExtensions(const std::vector<std::string>& entries)
    {
        sourceFolderEditor_->addExcludedFileExtensions(entries);
    }
    void removeExcludedFileExtension(const std::string& entry)
    {
        sourceFolderEditor_->removeExcludedFileExtension(entry);
    }
    // Whether the source folders' "Save" is offered: nothing else runs or waits.
    bool canSaveSourceConfiguration() const;

    // ---- Runs, publication and the snapshots ----
    // The customer's "back up now": the scan pass, then the Common Documents backup.
    bool canStartCustomerScan() const;
    // Why a customer scan cannot start now; none when it can.
    std::optional<std::string> customerScanBlockingReason() const;
    QCoro::Task<TessellariumCustomerBackupRunResult> runCustomerScan();
    // The customer's "Stop scan": whether the running scan can still be stopped safely, and the request
    // (refused, with nothing changed, when it cannot).
    bool canStopSourceScan() const { return scheduledBackupPause_->canStopSourceScan(); }
    bool requestSourceScanStop() { return scheduledBackupPause_->requestSourceScanStop(); }
    // One backup run: admission, readiness, live state and run journal, an interrupted publication
    // completed, the manifest sync, then the change stages; the clean-up runs on every exit.
    // `stop`: the stop of the task that runs the pass, when it has one (a scheduled run).
    QCoro::Task<BackupEngineScanPassResult> runScanPass(std::string trigger, bool ignoresEnginePause,
                                                        std::stop_token stop = {});
    // The engineering window's "Publish Pending Snapshot Now": the pending snapshot published at once,
    // refused under the owner freeze or a persisted-state fault; a failure is recorded, then thrown.
    QCoro::Task<BackupEngineSnapshotSummary> publishPendingSnapshotNow();
    // Whether that action is offered: nothing else runs or waits.
    bool canPublishPendingSnapshotNow() const;
    // The manifest cache kept in step with the backup bucket, and the background reload of its index.
    QCoro::Task<std::vector<std::string>> loadLocalManifestIndex();
    QCoro::Task<void> reloadSnapshotSummaries(std::stop_token token = {})
    {
        return manifestCacheIndex_.reloadSnapshotSummaries(std::move(token));
    }

    // What Zira's deferred remote cleanup keeps of one namespace: the payloads the file entries of every
    // synced snapshot and of the pending snapshot name (a part without a namespace is Backup's), and in
    // Backup's namespace those an unfinished multipart build holds. Refused while saved state cannot be
    // read safely; a manifest that cannot be read fails the whole set, so that nothing is deleted.
    QCoro::Task<std::set<std::string>>
    payloadKeysReferencedByBackups(TessellariumPayloadNamespace payloadNamespace);
    // A cached snapshot, and the storage compaction in progress whose objects are kept too.
    BackupEngineSnapshotManifest loadCachedManifest(const std::string& manifestKey) const
    {
        return manifestIndex_.loadCachedManifest(manifestKey);
    }
    // The same for a reader that only looks: the index's own manifest when the file still holds its bytes.
    std::shared_ptr<const BackupEngineSnapshotManifest>
    sharedCachedManifest(const std::string& manifestKey) const
    {
        return manifestIndex_.sharedCachedManifest(manifestKey);
    }
    const BackupEngineCompactionJournal& compactionJournal() const { return compactionJournal_; }

    // ---- Only the engine itself calls what follows: its parts reach it through the needs wired in
    // the controller and in the component wiring (BackupEngineControllerPartNeeds) ----
private:
    // The engine's parts; each owns its state.
    BackupEngineManifestIndex& manifestIndex() { return manifestIndex_; }
    const BackupEngineManifestIndex& manifestIndex() const { return manifestIndex_; }
    BackupEngineSnapshotDeletionQueue& snapshotDeletionQueue() { return deletionQueue_; }
    const BackupEngineSnapshotDeletionQueue& snapshotDeletionQueue() const { return deletionQueue_; }
    BackupEngineLoadedBrowserSnapshot& loadedBrowserSnapshot() { return loadedBrowserSnapshot_; }
    const BackupEngineLoadedBrowserSnapshot& loadedBrowserSnapshot() const { return loadedBrowserSnapshot_; }
    BackupEngineCompactionJournal& compactionJournal() { return compactionJournal_; }
    BackupEngineMultipartBuilds& multipartBuilds() { return multipartBuilds_; }
    const BackupEngineMultipartBuilds& multipartBuilds() const { return multipartBuilds_; }
    // The saved state found unsafe since launch; recordPersistedStateSafetyFault records and shows one.
    BackupEngineSafetyFaults& persistedStateSafetyFaults() { return safetyFaults_; }
    const BackupEngineSafetyFaults& persistedStateSafetyFaults() const { return safetyFaults_; }
    // The anchor journal as the engine last loaded it; none before the first load.
    const std::optional<TessellariumRecoveryAnchorJournal>& loadedRecoveryAnchorJournal() const
    {
        return recoveryAnchorJournalState;
    }
    // Throws stageFailed when there is no Application Support folder.
    std::filesystem::path engineDirectoryURL() const;

    // The local manifest cache (engine/cache): one owner-only LZFSE file per manifest key.
    std::filesystem::path manifestCacheDirectoryURL() const { return manifestIndex_.cacheFolder(); }
    void writeCachedManifest(std::span<const std::uint8_t> encodedManifest, const std::string& manifestKey)
    {
        manifestIndex_.writeCachedManifest(encodedManifest, manifestKey);
    }
    void removeCachedManifest(const std::string& manifestKey) noexcept
    {
        manifestIndex_.removeCachedManifest(manifestKey);
    }

    std::set<std::string> multipartReferencedPayloadKeys() const;
    bool isAutomaticCompactionDue() const;

    // The launch sequence's steps.
    void loadSourceConfiguration();
    void loadRecoveryAnchorJournal();
    // A journal read elsewhere (the recovery status refresh's) as the engine's copy, its status published.
    void publishRecoveryAnchorJournal(TessellariumRecoveryAnchorJournal journal);
    // Clears a run that failed because its new checkpoint read back as another bundle, once a newer
    // generation is durable and every live anchor entry of it was journaled after that failure. Decides
    // by the failure's recorded kind; never fails.
    void clearSupersededRecoveryReadbackFailure();
    // Records the manifest cache's fault when the cache cannot be read, and answers the read's error
    // (none when the index was installed) for a caller that fails with it. `decodedAhead`, when given,
    // stands in for the decode of its manifest's file while that file is the one it was decoded from.
    std::exception_ptr reloadLocalManifestIndex(BackupEngineManifestDecodedAhead* decodedAhead = nullptr);
    // The cached manifest of the key decoded on a worker, for a reload to come.
    QCoro::Task<BackupEngineManifestDecodedAhead> decodeCachedManifestAhead(std::string manifestKey);
    void scheduleRecoveryAndRetentionMaintenance(double delaySeconds);
    // The last successful storage assessment, as CompactionCompletionState.json holds it.
    const std::optional<BackupEngineCompactionCompletionState>& compactionCompletion() const
    {
        return compactionCompletionState;
    }

    // Configuration.
    std::optional<BackupEngineConfiguration> loadSavedConfiguration();
    bool
    saveConfiguration(const BackupEngineConfiguration& configuration, bool overridesConfigurationFault,
                      const TessellariumFreshInstallationOwnerMutationAuthorization* authorization = nullptr);

    // Faults and errors.
    void recordPersistedStateSafetyFault(BackupEnginePersistedStateSafetyFaultKind kind,
                                         const std::string& text);
    void clearPersistedStateSafetyFault(BackupEnginePersistedStateSafetyFaultKind kind);
    // Clears a fault whose cause is gone, and the failure it showed while that is still what is shown:
    // a launch that found the fault showed its sentence as the last failure.
    void resolvePersistedStateSafetyFault(BackupEnginePersistedStateSafetyFaultKind kind);

    // The multipart journal's writer, through the replacement protocol. The pending snapshot's and the
    // run journal's are their owners' (`pendingSnapshot().save`, `recordRunJournalPhase`).
    void saveMultipartBuildJournal();
    const std::optional<Date>& currentFlowUploadEffectiveStartedAt() const
    {
        return uploadFlowPresentation_->currentFlowUploadEffectiveStartedAt();
    }

    bool isAutomaticSchedulingSuspended() const { return runScheduling_.isSuspendedForTests(); }

    // Slots.
    static Date automaticBackupSlotStart(Date date) { return backupEngineAutomaticBackupSlotStart(date); }
    Date nextAutomaticBackupDate(Date after) const
    {
        const auto& state = liveState_.get();
        return backupEngineNextAutomaticBackupDate(after,
                                                   runScheduling_.hasRecoveredDeferredQueueContinuation() ||
                                                       state.currentFlowRemainingPayloadFileCount > 0 ||
                                                       state.currentFlowRemainingPayloadPartCount > 0 ||
                                                       state.currentFlowRemainingPayloadBytesUsed > 0);
    }

    // The upload gate; reads nothing of the controller.
    static BackupEngineUploadGateDecision
    evaluateUploadGate(std::uint64_t changedPayloadBytes, std::optional<Date> firstDroppedSmallChangeObservedAt,
                       std::int64_t minimumRequiredUploadShardCount, Date engineTime)
    {
        return evaluateBackupEngineUploadGate(changedPayloadBytes, firstDroppedSmallChangeObservedAt,
                                              minimumRequiredUploadShardCount, engineTime);
    }

    // Upload-flow presentation.
    void beginRenterdNetworkWait(const std::string& message)
    {
        uploadFlowPresentation_->beginRenterdNetworkWait(message);
    }
    void noteRenterdNetworkWaitProgress() { uploadFlowPresentation_->noteRenterdNetworkWaitProgress(); }
    void endRenterdNetworkWait() { uploadFlowPresentation_->endRenterdNetworkWait(); }
    void beginFlowPresentation(Date startedAt) { uploadFlowPresentation_->beginFlowPresentation(startedAt); }
    void refreshPendingSnapshotPresentation()
    {
        uploadFlowPresentation_->refreshPendingSnapshotPresentation();
    }
    void resetRunPresentation() { uploadFlowPresentation_->resetRunPresentation(); }
    void stopRunPresentation(const std::string& message)
    {
        uploadFlowPresentation_->stopRunPresentation(message);
    }

    // Run journal phases, the readiness wait and the end of a scan pass.
    void recordRunJournalPhase(BackupEngineRunJournalPhase phase, const std::string& reason,
                               const std::optional<std::string>& manifestKey,
                               const std::optional<std::string>& failureKind = std::nullopt)
    {
        runJournalPhases_->recordRunJournalPhase(phase, reason, manifestKey, failureKind);
    }
    // A package's record, written beside the steps after it until the settling waits for it.
    void recordRunJournalPhaseBeside(BackupEngineRunJournalPhase phase, const std::string& reason)
    {
        runJournalPhases_->recordRunJournalPhaseBeside(phase, reason);
    }
    void stageRunJournalPhaseBeside(BackupEngineRunJournalPhase phase, const std::string& reason,
                                    std::int64_t queuedFileCount, std::uint64_t queuedBytesUsed)
    {
        runJournalPhases_->stageRunJournalPhaseBeside(phase, reason, queuedFileCount, queuedBytesUsed);
    }
    void dropStagedRunJournalPhase() { runJournalPhases_->dropStagedRunJournalPhase(); }
    void settleRunJournalPhase() { runJournalPhases_->settleRunJournalPhase(); }
    QCoro::Task<bool> waitForRenterdUploadReadiness(std::stop_token token = {});
    // Stopped once the program prepares to end, and as the engine goes: a run that still waits for the
    // daemon to be ready for uploads gives up at once. Its daemon is stopping, and the wait would
    // otherwise hold the operation gate past the quit, or resume into an engine already gone when the
    // daemon service ends its unanswered requests after the engine.
    std::stop_source readinessWaitsStop_;
    void endDurableBackupUploadSessionIfBegun(bool didBeginSession);
    void finishSourceScanPass(const std::shared_ptr<BackupEngineSourceScanCancellationToken>& token);

    // Publication readiness and the finalize watcher.
    QCoro::Task<std::optional<BackupEnginePublicationReadiness>> evaluatePendingSnapshotPublication()
    {
        return finalizeWatcher_->evaluatePendingSnapshotPublication();
    }
    QCoro::Task<bool> isPendingSnapshotReadyForAutomaticFinalize()
    {
        return finalizeWatcher_->isPendingSnapshotReadyForAutomaticFinalize();
    }
    const std::vector<std::string>& pendingSnapshotSaveFailures() const
    {
        return finalizeWatcher_->pendingSnapshotSaveFailures();
    }
    void startPendingSnapshotFinalizeWatcher() { finalizeWatcher_->startPendingSnapshotFinalizeWatcher(); }
    void cancelPendingSnapshotFinalizeWatcher() { finalizeWatcher_->cancelPendingSnapshotFinalizeWatcher(); }

    // The automatic retry, its journal and failure recording.
    bool scheduleAutomaticBackupRetry(Date slotStart, const std::string& reason, double delaySeconds)
    {
        return automaticBackupRetry_->scheduleAutomaticBackupRetry(slotStart, reason, delaySeconds);
    }
    void clearAutomaticBackupRetry() { automaticBackupRetry_->clearAutomaticBackupRetry(); }
    bool deferAutomaticBackupForInternetUsage(Date slotStart)
    {
        return automaticBackupRetry_->deferAutomaticBackupForInternetUsage(slotStart);
    }
    void recordOperationFailure(const std::string& message, bool isAutomatic)
    {
        automaticBackupRetry_->recordOperationFailure(message, isAutomatic);
    }

    // Follow-ups of a failed scan pass.
    void finishSafelyStoppedSourceScan();

    // The scheduled run and the scheduler.
    // `stop`: the scheduler task's, which a pause or the quit cancels.
    QCoro::Task<TessellariumCustomerBackupRunResult> runScheduledBackup(std::stop_token stop = {})
    {
        return scheduledBackupRun_->runScheduledBackup(std::move(stop));
    }

    bool isAutomaticBackupDue(Date now) { return automaticBackupScheduler_->isAutomaticBackupDue(now); }
    bool isAutomaticBackupOverdueButBlocked(Date now) const
    {
        return automaticBackupScheduler_->isAutomaticBackupOverdueButBlocked(now);
    }
    QCoro::Task<void> runDueAutomaticBackup(Date slotStart, std::stop_token stop = {})
    {
        return automaticBackupScheduler_->runDueAutomaticBackup(slotStart, std::move(stop));
    }
    // The engine's own progress samples of the current transfer and flow, as the upload reads them.
    BackupEngineUploadProgressSamples uploadProgressSamples() const
    {
        return uploadFlowPresentation_->uploadProgressSamples();
    }
    void storeUploadProgressSamples(const BackupEngineUploadProgressSamples& samples)
    {
        uploadFlowPresentation_->storeUploadProgressSamples(samples);
    }

    // ---- Publication helpers, journal clean-up, the restore browser (engine/publication, engine/restore) ----
    // Forwarded to the publication helpers.
    void advanceFinalizeProgress(const std::string& text, BackupEngineFinalizePresentationStage stage,
                                 double fraction)
    {
        publicationHelpers_->advanceFinalizeProgress(text, stage, fraction);
    }
    void throwIfBackgroundWorkMustStop(const std::stop_token& token = {}) const
    {
        publicationHelpers_->throwIfBackgroundWorkMustStop(token);
    }
    void endSnapshotPublicationPresentation(bool runEnds)
    {
        publicationHelpers_->endSnapshotPublicationPresentation(runEnds);
    }
    void resolveUnresolvedBackupFailure() { publicationHelpers_->resolveUnresolvedBackupFailure(); }
    void clearPendingSnapshotState(bool skipsPresentationRefresh)
    {
        publicationHelpers_->clearPendingSnapshotState(skipsPresentationRefresh);
    }
    bool removePersistedStateFile(const std::filesystem::path& url, BackupEnginePersistedStateSafetyFaultKind kind,
                                  const std::string& label)
    {
        return publicationHelpers_->removePersistedStateFile(url, kind, label);
    }
    void resumeInterruptedBackupQueue(const BackupEnginePendingSnapshotState& state)
    {
        publicationHelpers_->resumeInterruptedBackupQueue(state);
    }

    const TaskHandle<void>& schedulerTask() const { return runScheduling_.schedulerTask(); }

    void updateUploadFlowSpeedPresentation(Date now)
    {
        uploadFlowPresentation_->updateUploadFlowSpeedPresentation(now);
    }
    void updateRestoreSpeedPresentation(Date now)
    {
        liveTransferTicker_->updateRestoreSpeedPresentation(now);
    }

    // Publishes the pending snapshot as a version-6 manifest; the summary of the published snapshot.
    // A caller outside every run (the finalize watcher) asks for `onlyOutsideARun`: when a run is
    // presented as running at admission the publication is refused with `backupAlreadyRunning`
    // instead of joining that run without the gate, where it would race the run's own publication.
    QCoro::Task<BackupEngineSnapshotSummary> publishPendingSnapshot(BackupEngineSnapshotPublicationReason reason,
                                                                    bool onlyOutsideARun = false)
    {
        return pendingSnapshotPublication_.publish(reason, onlyOutsideARun);
    }

    // The manifest cache kept in step with the backup bucket.
    std::vector<std::string> cachedManifestFileURLs() const;
    std::vector<BackupEngineSnapshotSummary> currentSnapshotSummaries();

    // ---- Feeding a scan pass's packages and ending the pass (engine/runs) ----
    // Moves one planned package into the daemon; true while files remain queued for another package.
    QCoro::Task<bool> feedScanPassPackage(BackupEngineScanPassFrame& frame, BackupEngineScanPassChanges& changes,
                                          BackupEngineQueuedUploadBatchPlan plan);

    // ---- Start-up reconciliation and the pending-snapshot discard (engine/startup) ----
    // Advanced by every flow that replaces recovery state; a recovery status refresh that started under
    // an older value publishes and saves nothing.
    std::uint64_t currentRecoveryLiveStateRefreshGeneration() const
    {
        return recoveryLiveStateRefreshGeneration;
    }
    // Adds the keys (durably) and queues the cleanup job; false when the keys could not be saved.
    bool schedulePendingSnapshotDiscardCleanup(const std::set<std::string>& keys, double delaySeconds)
    {
        return pendingSnapshotDiscard_.scheduleCleanup(keys, delaySeconds);
    }
    // Payload keys about to be stored are queued for the discard cleanup before they are, so that a
    // process that dies between storing a payload and recording it in a journal leaves the object
    // queued for removal rather than unknown. Returns the keys that were added (keys already queued
    // stay as they are); throws stageFailed when the list could not be saved, and nothing may be
    // stored then. Once a saved journal references the stored keys, they are taken back.
    BackupEnginePayloadKeyList queuePayloadKeysBeforeUpload(BackupEnginePayloadKeyList keys)
    {
        return pendingSnapshotDiscard_.queueBeforeUpload(std::move(keys));
    }
    void takeBackPayloadKeysAfterRecording(const BackupEnginePayloadKeyList& keys)
    {
        pendingSnapshotDiscard_.takeBackAfterRecording(keys);
    }
    // The same queueing for the keys of the package expected next, made during the pause before it so
    // that the package's upload does not wait for the list's save. Never throws: a list that could not
    // be saved adds nothing, and the package's own queueing then meets (and reports) that failure.
    BackupEnginePayloadKeyList queuePayloadKeysAheadOfUpload(BackupEnginePayloadKeyList keys);
    QCoro::Task<BackupEngineSnapshotManifest> ensureManifestCached(std::string manifestKey,
                                                                   std::stop_token token = {})
    {
        return manifestCacheIndex_.ensureManifestCached(std::move(manifestKey), std::move(token));
    }
    QCoro::Task<BackupEngineSnapshotManifest> ensureManifestCached(std::string manifestKey, std::stop_token token,
                                                                   ManifestDownload download)
    {
        return manifestCacheIndex_.ensureManifestCached(std::move(manifestKey), std::move(token),
                                                        std::move(download));
    }
    std::set<std::string> payloadKeysReferencedByManifests(const std::set<std::string>& manifestKeys) const
    {
        return manifestCacheIndex_.payloadKeysReferencedByManifests(manifestKeys);
    }
    // The end of a scheduled slot: the daemon's database maintenance while the gate is idle and the
    // daemon fully synced; never fails.
    QCoro::Task<void> runIdleDatabaseMaintenance() { return idleDatabaseMaintenance_.run(); }

    const BackupEngineDeferredDiscardKeys& deferredDiscardKeys() const { return deferredDiscardKeys_; }
    const std::optional<BackupEngineRunJournalState>& runJournalState() const { return runJournal_.state(); }

    BackupEngineManifestIndex manifestIndex_;
    BackupEngineSnapshotDeletionQueue deletionQueue_;
    BackupEngineLoadedBrowserSnapshot loadedBrowserSnapshot_;
    BackupEngineDeferredDiscardKeys deferredDiscardKeys_;
    BackupEngineRunJournal runJournal_;
    BackupEnginePendingSnapshot pendingSnapshot_;
    BackupEngineCompactionJournal compactionJournal_;
    BackupEngineMultipartBuilds multipartBuilds_;
    BackupEngineSafetyFaults safetyFaults_;
    BackupEngineConsumerAccounting consumerAccounting_{{
        .manifestIndex = manifestIndex_,
        .publishedSnapshotSummaries = [this]() -> const std::vector<BackupEngineSnapshotSummary>& {
            return backupBrowserSnapshotSummaries_.get();
        },
        .isSavedStateSafe = [this] { return safetyFaults_.empty(); },
        .warpAccounting = [this] { return environment_->consumerWarpAccounting(); },
        .warpProtectedSelectionRevision =
            [this] { return environment_->consumerWarpProtectedSelectionRevision(); },
    }};

    // Plain state.
    std::optional<BackupEngineCompactionCompletionState> compactionCompletionState;
    std::optional<TessellariumRecoveryAnchorJournal> recoveryAnchorJournalState;
    bool hasDeferredPendingSnapshotRunJournalReplay = false;
    std::uint64_t startupPendingSnapshotRecoveryGeneration = 0;
    const BackupEngineStaleArtifactCleanupReport& launchCleanupReport() const { return launchCleanupReport_; }

    BackupEngineStaleArtifactCleanupReport launchCleanupReport_;

    // Folders and names.
    std::optional<std::filesystem::path> programFolderURL() const;
    // The roots a scan walks: each source folder once, none inside another.
    std::vector<std::string> effectiveSourceRootURLs() const;
    // Whether Zira knows any warped folder.
    bool hasKnownWarpedFolders() const { return environment_->hasKnownWarpedFolders(); }
    void loadRunJournalState();
    void restoreAutomaticBackupRetry();
    BackupEngineSourceExclusionContext makeSourceExclusionContext() const;

    BackupEngineConnectivityRecovery::Needs connectivityRecoveryNeeds();
    BackupEngineConnectivityRecovery connectivityRecovery_{connectivityRecoveryNeeds()};

    std::shared_ptr<BackupEngineRunsEnvironment> runsEnvironment_ =
        std::make_shared<BackupEngineRunsEnvironment>();

    const std::optional<Date>& pendingAutomaticBackupRetrySlotStartAt() const
    {
        return runScheduling_.pendingRetrySlotStartAt();
    }

    std::unique_ptr<BackupEngineUploadFlowPresentation> uploadFlowPresentation_;

    // Run journal saves that failed since launch; a failed save leaves the state on disk in memory too.
    const std::vector<std::string>& runJournalSaveFailures() const { return runJournal_.saveFailures(); }

    std::unique_ptr<BackupEnginePendingSnapshotFinalizeWatcher> finalizeWatcher_;
    std::unique_ptr<BackupEngineRunJournalPhases> runJournalPhases_;

    std::unique_ptr<BackupEngineAutomaticBackupRetry> automaticBackupRetry_;

    BackupEngineScanPassFollowUps::Needs scanPassFollowUpsNeeds();
    BackupEngineScanPassFollowUps scanPassFollowUps_{scanPassFollowUpsNeeds()};

    std::unique_ptr<BackupEngineProtectionSelection> protectionSelection_;
    // Set when a source change asked for the unpublished pending snapshot to be discarded.
    const std::optional<std::string>& pendingSnapshotDiscardRequestReason() const
    {
        return pendingSnapshotDiscard_.requestReason();
    }

    std::unique_ptr<BackupEngineSourceFolderEditor> sourceFolderEditor_;

    std::unique_ptr<BackupEngineScheduledBackupPause> scheduledBackupPause_;

    std::unique_ptr<BackupEngineScheduledBackupRun> scheduledBackupRun_;

    // Before the run scheduling, whose scheduler task it runs: that task ends first.
    std::unique_ptr<BackupEngineAutomaticBackupScheduler> automaticBackupScheduler_;

    // Multipart journal saves that failed since launch; after each the builds were read back from disk.
    const std::vector<std::string>& multipartJournalSaveFailures() const
    {
        return multipartBuilds_.saveFailures();
    }

    std::unique_ptr<BackupEnginePublicationHelpers> publicationHelpers_ = makePublicationHelpers();
    std::unique_ptr<BackupEnginePublicationHelpers> makePublicationHelpers();

    std::unique_ptr<BackupEngineSnapshotListing> snapshotListing_ = makeSnapshotListing();
    std::unique_ptr<BackupEngineSnapshotListing> makeSnapshotListing();

    // ---- The middle of a scan pass: change baseline, upload gate, packages, feed window (engine/runs) ----
    // What those steps need of the daemon, of Zira and of the feeding step; the composition root
    // installs the daemon's.
    const std::shared_ptr<BackupEngineScanPassFeedEnvironment>& scanPassFeedEnvironment() const
    {
        return scanPassChangeStages_.feedEnvironment();
    }
    // What those steps are given of the engine; a step run on its own takes it.
    const BackupEngineScanPassEngineNeeds& scanPassEngineNeeds() const
    {
        return scanPassChangeStages_.engine();
    }
    const TaskHandle<void>& pendingSnapshotFinalizeWatcherTask() const
    {
        return runScheduling_.finalizeWatcherTask();
    }

    std::vector<TaskHandle<void>> durableSessionEndTasks;
    // ---- The scan pass frame, pending snapshot publication and the manifest sync (engine/runs) ----
    // Start-up work on the pending snapshot; a pass and a publication wait for both to end.
    TaskHandle<void> startupPendingSnapshotRecoveryTask;
    TaskHandle<void> pendingSnapshotDiscardTask;
    const std::optional<std::string>& deferredSnapshotDeleteMetadataCleanupReason() const
    {
        return deferredMetadataCleanup_.reason();
    }
    bool isDeferredSnapshotDeleteMetadataCleanupRunning() const
    {
        return deferredMetadataCleanup_.isRunning();
    }
    bool isDeferredSnapshotDeleteMetadataCleanupWaiting() const
    {
        return deferredMetadataCleanup_.isWaiting();
    }

    BackupEngineDeferredMetadataCleanup::Needs deferredMetadataCleanupNeeds();
    BackupEngineDeferredMetadataCleanup deferredMetadataCleanup_{deferredMetadataCleanupNeeds()};

    // Once a second, the byte counters of a running upload flow or restore become speeds.
    std::unique_ptr<BackupEngineLiveTransferTicker> liveTransferTicker_;
    // A progress report of the running source scan; reports of another scan's token change nothing.
    void applySourceScanProgress(const BackupEngineSourceScanProgress& progress,
                                 const std::shared_ptr<BackupEngineSourceScanCancellationToken>& token);

    BackupEngineScanPass::Needs scanPassNeeds();
    BackupEngineScanPass scanPass_{scanPassNeeds()};
    // The engineering actions above. Made in the constructor, where the component's type is complete: a default
    // member initializer would have every file that includes this header instantiate its deleter.
    std::unique_ptr<BackupEngineManualPublication> manualPublication_;
    std::unique_ptr<BackupEngineManualPublication> makeManualPublication();
    BackupEnginePendingSnapshotPublication::Needs pendingSnapshotPublicationNeeds();
    BackupEnginePendingSnapshotPublication pendingSnapshotPublication_{pendingSnapshotPublicationNeeds()};

    BackupEngineManifestCacheSync::Needs manifestCacheSyncNeeds();
    BackupEngineManifestCacheSync manifestCacheSync_{manifestCacheSyncNeeds()};
    // Jobs that may outlive the controller hold this weakly.
    std::shared_ptr<BackupEngineController*> lifetimeReference =
        std::make_shared<BackupEngineController*>(this);

    // Keeps the later of the stored and the given time for each root, then saves the configuration.
    void recordConfirmedProtection(const std::vector<std::string>& sourceRoots, Date time)
    {
        protectionSelection_->recordConfirmedProtection(sourceRoots, time);
    }

    BackupEngineScanPassPackageFeed::Needs scanPassPackageFeedNeeds();
    BackupEngineScanPassPackageFeed scanPassPackageFeed_{scanPassPackageFeedNeeds()};

    // Ends the pass once package selection ends: no changes, a staged pending snapshot or a publication.
    QCoro::Task<BackupEngineScanPassResult> completeScanPass(BackupEngineScanPassFrame& frame,
                                                             BackupEngineScanPassChanges& changes);

    BackupEngineScanPassCompletion::Needs scanPassCompletionNeeds();
    BackupEngineScanPassCompletion scanPassCompletion_{scanPassCompletionNeeds()};
    BackupEngineScanPassChangeStages::Needs scanPassChangeStagesNeeds();
    BackupEngineScanPassChangeStages scanPassChangeStages_{scanPassChangeStagesNeeds()};

    BackupEngineCustomerScan::Needs customerScanNeeds();
    BackupEngineCustomerScan customerScan_{customerScanNeeds()};

    std::shared_ptr<BackupEngineStartupEnvironment> startupEnvironment_ =
        std::make_shared<BackupEngineStartupEnvironment>();
    BackupEngineStorageMutationReadiness::Needs storageMutationReadinessNeeds();
    BackupEngineStorageMutationReadiness storageMutationReadiness_{storageMutationReadinessNeeds()};
    BackupEngineObjectPresence::Needs objectPresenceNeeds();
    BackupEngineObjectPresence objectPresence_{objectPresenceNeeds()};
    BackupEngineIdleDatabaseMaintenance::Needs idleDatabaseMaintenanceNeeds();
    BackupEngineIdleDatabaseMaintenance idleDatabaseMaintenance_{idleDatabaseMaintenanceNeeds()};
    BackupEngineInterruptedPublicationCleanup::Needs interruptedPublicationCleanupNeeds();
    BackupEngineInterruptedPublicationCleanup interruptedPublicationCleanup_{
        interruptedPublicationCleanupNeeds()};
    BackupEngineOrphanedStorageCleanup::Needs orphanedStorageCleanupNeeds();
    BackupEngineOrphanedStorageCleanup orphanedStorageCleanup_{orphanedStorageCleanupNeeds()};
    BackupEnginePendingSnapshotSanity::Needs pendingSnapshotSanityNeeds();
    BackupEnginePendingSnapshotSanity pendingSnapshotSanity_{pendingSnapshotSanityNeeds()};
    BackupEngineStartupReconciliation::Needs startupReconciliationNeeds();
    BackupEngineStartupReconciliation startupReconciliation_{startupReconciliationNeeds()};
    BackupEngineManifestCacheIndex::Needs manifestCacheIndexNeeds();
    BackupEngineManifestCacheIndex manifestCacheIndex_{manifestCacheIndexNeeds()};

    std::uint64_t recoveryLiveStateRefreshGeneration = 0;

    // The pass after every launch and its guards.
    QCoro::Task<void> reconcileInterruptedStorageAfterLaunch(std::stop_token token = {})
    {
        return startupReconciliation_.run(std::move(token));
    }
    QCoro::Task<void>
    awaitStorageMutationReadiness(std::string label, std::string failureTitle,
                                  std::function<QCoro::Task<void>(std::stop_token)> operation,
                                  std::stop_token token = {})
    {
        return storageMutationReadiness_.run(std::move(label), std::move(failureTitle), std::move(operation),
                                             std::move(token));
    }
    // The discard of a pending snapshot after a source change and its deferred cleanup.
    QCoro::Task<void> discardPendingSnapshotAfterSourceChange(std::string message, std::stop_token token)
    {
        return pendingSnapshotDiscard_.discardAfterSourceChange(std::move(message), std::move(token));
    }
    QCoro::Task<void> runPendingSnapshotDiscardCleanup(std::stop_token token = {})
    {
        return pendingSnapshotDiscard_.runCleanup(std::move(token));
    }
    // Jobs and tasks of this block hold the engine through this token, weakly.
    std::shared_ptr<bool> startupWorkLifetime = std::make_shared<bool>(true);
    BackupEnginePendingSnapshotDiscard::Needs pendingSnapshotDiscardNeeds();
    // After the state its tasks touch, so that they end first.
    BackupEnginePendingSnapshotDiscard pendingSnapshotDiscard_{pendingSnapshotDiscardNeeds()};
    void log(const std::string& message);
    std::optional<std::filesystem::path> journalURL(const char* name) const;
    void updateLiveState(const std::function<void(BackupEngineLiveState&)>& change);
    void applyLoadedRunJournal(const BackupEngineRunJournalState& journal);
    void clearRunJournalState(bool clearsFailure);

    BackupEngineRetentionStep recoveryAndRetentionJob_;
    std::function<QCoro::Task<void>(std::stop_token)> deferredCompactionJob_;
    std::function<QCoro::Task<void>(std::stop_token)> pendingSnapshotDeletionJob_;
    TessellariumSettingsProviding& settings_;
    std::shared_ptr<BackupEngineControllerEnvironment> environment_;
    TessellariumOwnerMutationFreezeGate& freezeGate_;
    TessellariumMaintenanceCoordinator& coordinator_;
    // Last, so that its tasks end before the state they touch goes.
    BackupEngineRunScheduling runScheduling_;
    // After the scheduling, so that it goes first: nothing of it outlives the engine.
    std::shared_ptr<BackupEngineCompaction> compaction_;

    // The launch sequence's steps.
    void loadOwnerFreezeAuthorityAtLaunch();
    void resolveInterruptedJournalReplacementsAtLaunch();
    std::set<std::string> loadPendingSnapshotDeletionManifestKeys();
    void loadCompactionCompletionState();
    void loadCompactionJournalState();
    void loadSeedRecoveryLocalInstallJournal();
    void restorePendingSnapshotStateAtLaunch();
    void loadMultipartBuildJournal();
    void loadDeferredPendingSnapshotDiscardKeys() { pendingSnapshotDiscard_.loadDeferredKeys(); }
    void loadUnchangedScanConfirmation();
    void saveUnchangedScanConfirmation();
    // The configuration and every journal, read from the engine's folder (launch and reload).
    void loadPersistedEngineState();
    BackupEngineStaleArtifactCleanupReport removeStaleEngineArtifacts();
    std::filesystem::path ownerFreezeMarkerURL() const;
    QCoro::Task<void> waitForPendingSnapshotStartupTasks();

    // Configuration, faults and errors.
    bool hasAnyBackupSource() const;
    void rebuildSourceFoldersFromProtectionSelection();
    void recordPersistedStateLoadFailure(BackupEnginePersistedStateSafetyFaultKind kind,
                                         const std::exception& error);
    void refreshLastErrorPresentation();

    // Maintenance jobs.
    // When the recovery-and-retention job must step back now, the delay after which it runs again: 300 s
    // while a backup, restore or snapshot finalisation runs, while the operation gate holds another
    // operation or a foreground request waits for it; what is left of 30 s after a foreground operation
    // ended. None when the job may run.
    std::optional<double> recoveryAndRetentionMaintenanceDeferral();
    // Whether the anchors of the newest recovery checkpoint the engine's journal holds still wait for
    // their confirmation: retention and checkpoint pruning wait for it.
    bool isNewestRecoveryAnchorAwaitingConfirmation() const;
    const BackupEngineRetentionStep& recoveryAndRetentionJob() const { return recoveryAndRetentionJob_; }
    // The maintenance job's body and its retention step, holding the engine weakly.
    static QCoro::Task<bool> runInstalledRetentionStep(std::weak_ptr<BackupEngineController*> weak,
                                                       std::int64_t stepNumber, std::int64_t stepCount,
                                                       std::stop_token token);
    static QCoro::Task<void> runRecoveryAndRetentionMaintenanceJob(std::weak_ptr<BackupEngineController*> weak,
                                                                   std::stop_token token);
    // Holds a completion that is already saved and shows its time.
    void holdCompactionCompletion(const BackupEngineCompactionCompletionState& completion);
    void schedulePendingSnapshotDeletionMaintenance(double delaySeconds);
    // Starts the owed cleanup when the engine is paused and idle; otherwise a wake task checks again.
    void startDeferredSnapshotDeleteMetadataCleanup();

    // Runs: the gate, presentation, the automatic retry and the follow-ups of a failed scan pass.
    void finishSharedGateReservation(const TessellariumOperationReservation& reservation)
    {
        runsEnvironment_->operationGate().finishReservation(reservation);
    }
    void finishSharedGateOperation(TessellariumOperationKind kind)
    {
        runsEnvironment_->operationGate().finish(kind);
    }
    void resetFlowUploadSpeedPresentation() { uploadFlowPresentation_->resetFlowUploadSpeedPresentation(); }
    void resetFinalizePresentation() { uploadFlowPresentation_->resetFinalizePresentation(); }
    void resetCurrentUploadPresentation() { uploadFlowPresentation_->resetCurrentUploadPresentation(); }
    void startLiveTransferPresentationTicker() { liveTransferTicker_->start(); }
    void saveAutomaticRetryJournal() { automaticBackupRetry_->saveAutomaticRetryJournal(); }
    bool scheduleZiz3OreveSetupRetry() { return automaticBackupRetry_->scheduleZiz3OreveSetupRetry(); }
    // A stageFailed error of the stage "Internet usage": a refusal of the internet usage policy.
    static bool isInternetUsageRefusal(const std::exception_ptr& error);
    void handleFileChangedDuringScan(const std::exception_ptr& error, std::optional<Date> slotStart);
    void recordScanPassFailureInRunJournal(const std::exception_ptr& error);
    // Everything a scan pass does after its manifest sync: change baseline, source scan, upload gate,
    // packages fed through the feed window, completion.
    QCoro::Task<BackupEngineScanPassResult> runScanPassChanges(BackupEngineScanPassFrame& frame);

    // The pending snapshot: its discard, the check that its payloads are still stored, stale slab residue.
    void startPendingSnapshotDiscard(const std::string& message) { pendingSnapshotDiscard_.start(message); }
    // True when payloads of the pending snapshot are missing remotely and a rescan was arranged.
    QCoro::Task<bool> recoverIncompletePendingQueue()
    {
        return pendingSnapshotPublication_.recoverIncompletePendingQueue();
    }
    // The decision of the incomplete-queue recovery on a listing of the bucket's payload objects, however
    // listed (in any order, a key any number of times).
    bool recoverIncompleteBackupQueueFromListing(std::vector<std::string> listedPayloadKeys)
    {
        return pendingSnapshotSanity_.recoverIncompleteBackupQueueFromListing(std::move(listedPayloadKeys));
    }
    QCoro::Task<bool> backupObjectsAllPresent(std::vector<std::string> keys, std::stop_token token = {})
    {
        return objectPresence_.allPresent(std::move(keys), std::move(token));
    }
    QCoro::Task<bool> recoverStaleBufferedSlabData(std::vector<std::string> keys, std::stop_token token = {})
    {
        return objectPresence_.recoverStaleBufferedSlabData(std::move(keys), std::move(token));
    }

    // The snapshots offered for browsing and the Zira manifests publication reads.
    void installSnapshotSummaries(BackupEngineManifestsByKey manifestsByKey,
                                  std::vector<BackupEngineSnapshotSummary> summaries,
                                  BackupEnginePayloadKeySet referencedPayloadKeys,
                                  std::map<std::string, crypto::Sha256Digest> cachedFileDigests = {})
    {
        snapshotListing_->installSnapshotSummaries(std::move(manifestsByKey), std::move(summaries),
                                                   std::move(referencedPayloadKeys),
                                                   std::move(cachedFileDigests));
    }
    // The browser's status and offered summaries, for the components beside the restore browser.
    BackupEngineSnapshotListing& snapshotListing() { return *snapshotListing_; }
    // Installs the reader of the visible Zira manifests once Zira's mirror can be read.
    void setWarpManifestMirrorReader(std::function<BackupEngineWarpManifestMirror()> reader)
    {
        publicationHelpers_->setWarpManifestMirrorReader(std::move(reader));
    }

    // The wiring of the components built outside the controller, and the engine's half of a durable
    // publication, reach the operations above.
    friend struct BackupEngineControllerPartWiring;
    friend class BackupEngineControllerManifestPublication;
    // Tests reach the engine-only operations through one accessor of their own.
    friend struct BackupEngineControllerTestAccess;
};

} // namespace tess
