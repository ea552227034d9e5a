#pragma once

#include "core/TessellariumFirstResultTimeoutBox.h"
#include "core/TessellariumFreshInstallationOwnerMutationAuthorization.h"
#include "core/TessellariumPayloadReference.h"
#include "core/TessellariumUserInitiatedTransferKind.h"
#include "core/runtime/Published.h"
#include "engine/recovery/TessellariumRecoveryBundle.h"
#include "platform/Plist.h"
#include "renterd/records/RenterdUploadSettingsRecords.h"
#include "warp-shared/TessellariumWarpSharedHandoff.h"
#include "warp/controller/TessellariumWarpCountedManifests.h"
#include "warp/controller/TessellariumWarpDeletion.h"
#include "warp/controller/TessellariumWarpRemoteCleanup.h"
#include "warp/controller/TessellariumWarpSavedManifests.h"
#include "warp/model/TessellariumWarpJournalRecords.h"
#include "warp/model/TessellariumWarpManifest.h"
#include "warp/model/TessellariumWarpRuntimeState.h"
#include "warp/model/TessellariumWarpTryLaterErrors.h"
#include "warp/restore/TessellariumWarpFileInstallation.h"
#include "warp/send/TessellariumWarpSendPipeline.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

namespace fileprovider {
class Manager;
}
class TessellariumMaintenanceCoordinator;
class TessellariumOperationGate;
class TessellariumSettingsProviding;
class TessellariumWarpCacheMaintenance;
class TessellariumWarpConsumerAccounting;
class TessellariumWarpEntryPoints;
class TessellariumWarpFileProviderDomain;
class TessellariumWarpMaterializationObservation;
class TessellariumWarpForegroundFailureStore;
class TessellariumWarpHandoffProcessing;
class TessellariumWarpIncompleteRemoval;
class TessellariumWarpItemOpening;
class TessellariumWarpItemRestore;
class TessellariumWarpLocalMutations;
class TessellariumWarpRestoreInPlace;
class TessellariumWarpSupersededPayloadCleanup;
class TessellariumWarpMaintenanceScheduling;
class TessellariumWarpTransferPresentation;

// What the Zira controller reaches outside Zira, wired by the program's composition root. Every
// function may be left empty: its question then answers "no" (not frozen, not suspended, nothing
// active, internet not blocking) and its check passes.
struct TessellariumWarpControllerServices {
    using Log =
        std::function<void(const std::string& source, const std::string& kind, const std::string& message)>;

    std::function<std::filesystem::path()> warpRoot;
    Log log;
    // None keeps the unresolved failures in memory only.
    TessellariumSettingsProviding* settings = nullptr;
    TessellariumOperationGate* operationGate = nullptr;
    TessellariumMaintenanceCoordinator* maintenance = nullptr;
    std::function<bool()> ownerFreezeIsActive;
    // A test hook holds automatic scheduling (the engine's or the test campaign's).
    std::function<bool()> isAutomaticSchedulingSuspended;
    std::function<TessellariumWarpBackupActivity()> backupActivity;
    // Throws the engine's refusal while a persisted state fault is recorded.
    std::function<void(const std::string& operationTitle)> requirePersistedStateSafe;
    std::function<QCoro::Task<std::optional<std::string>>(TessellariumUserInitiatedTransferKind,
                                                          std::string operationName, bool skipsPrompt)>
        beginUserInitiatedTransfer;
    std::function<void(const std::optional<std::string>&)> endUserInitiatedTransfer;
    std::function<bool()> internetBlocksAutomaticTransfers;
    // The on-demand files domain's manager; none fails every domain call as "unavailable".
    fileprovider::Manager* fileProviderManager = nullptr;
    // Makes the settings read their file again (a written value is then checked against the file).
    std::function<void()> reloadSettings;
    // The bytes of one stored object of a bucket; none: every download fails.
    std::function<QCoro::Task<std::string>(std::string key, std::string bucket)> downloadObjectData;
    // The Fresh Installation capability check (throws unless it matches the active transaction) and
    // one capability-checked settings write under the settings' lock; none refuses.
    std::function<void(const TessellariumFreshInstallationOwnerMutationAuthorization&)> verifyAuthorization;
    std::function<void(const plist::Dictionary& changes, const std::set<std::string>& removals,
                       const std::function<void()>& checkInsideWrite)>
        guardedSettingsWrite;
    // The redundancy of the user's preset, recorded in a deletion's journal; none: 10 of 15.
    std::function<RenterdUploadRedundancySettings()> redundancySettings;
    // A test hook: true when it protects the Zira of the key (or every owner item) from deletion.
    std::function<bool(const std::string& manifestKey)> testProtectionRefusesDeletion;
    // Tells the desktop that a folder's contents changed.
    std::function<void(const std::filesystem::path&)> notifyFileSystemChanged;

    // What a warp needs beyond the above; without transfers every warp is refused before the gate.
    TessellariumWarpSendTransfers transfers;
    std::function<void(const std::string& operationName)> ensureAutomaticTransfersAllowed;
    std::function<std::vector<std::string>()> backupSourceFolders;
    std::function<std::int64_t()> redundancyTotalShards;
    std::function<QCoro::Task<std::vector<std::optional<BackupEngineSnapshotEntry>>>(
        std::vector<BackupEngineWarpReuseQuestion>, std::stop_token)>
        reusableBackupEntries;
    std::function<QCoro::Task<void>(std::string reason, std::int64_t minShards, std::int64_t totalShards,
                                    std::stop_token)>
        createRecoveryCheckpoint;
    // Where the on-demand files domain shows warped items (the data root's CloudStorage folder by default).
    std::function<std::filesystem::path()> fileProviderDomainFolder;
    // A test hook: told each durable step of a local change of a warped folder by name.
    std::function<void(const std::string& step)> localMutationStep;
    // The deferred deletion of retired Warps' remote data; without it every remote object is kept.
    TessellariumWarpRemoteCleanupServices remoteCleanup;
    // One stored object streamed into a file, for bringing warped items back; without it opening and
    // materializing items refuse.
    TessellariumWarpObjectFileDownload downloadObjectToFile;
};

// The single Zira controller of the main program: its published runtime state, the unresolved failures
// that keep a Zira warning visible across launches, Finder handoff processing, the warp, restore and
// materialize entry points and the scheduling of Zira's maintenance jobs. A façade over its parts
// (warp/controller/), which it builds and wires. Main thread only.
class TessellariumWarpController {
public:
    explicit TessellariumWarpController(TessellariumWarpControllerServices services);
    ~TessellariumWarpController();
    TessellariumWarpController(const TessellariumWarpController&) = delete;
    TessellariumWarpController& operator=(const TessellariumWarpController&) = delete;

    Published<TessellariumWarpRuntimeState> runtimeState;

    // ---- Failures the user has not seen resolved
    void recordForegroundFailure(const std::exception_ptr& error, TessellariumWarpForegroundFailureKind kind);
    void resolveForegroundFailure(TessellariumWarpForegroundFailureKind kind);
    std::optional<std::string> latestUnresolvedForegroundFailureDescription() const;
    void reportUnreadableSavedManifests(const std::vector<std::string>& unreadableFiles);

    // ---- Presentation
    // A refused Zira request: "Zira not started", stage blocked, with its reason; never fails.
    void presentWarpNotStarted(TessellariumWarpRequestBlockReason reason, const std::string& message);

    // ---- Lifecycle
    void refreshPendingRemoteDestructionStatus(
        std::optional<std::vector<TessellariumWarpPendingRemoteDestructionRecord>> records = std::nullopt);
    void scheduleLocalReconciliation(double delaySeconds);
    // After the Recovery Lab or a seed recovery installed other saved Zira state.
    void reloadSavedWarpState();
    void clearWarpTimeoutAfterRecoveryConfirmed(std::int64_t generation);
    // Throws while saved Zira state cannot be read safely (the saved-state guard's refusal, or the
    // journal loader's own error) or an interrupted local mutation waits.
    void requireReconciledWarpState(const std::string& operationTitle);
    // The validated records of the pending remote-destruction journal (none without a journal).
    std::vector<TessellariumWarpPendingRemoteDestructionRecord> loadPendingRemoteDestructionRecords();

    // ---- Finder handoffs and entry points
    QCoro::Task<void> processFinderHandoffRequests();
    bool isProcessingHandoffRequests() const;
    QCoro::Task<TessellariumWarpManifest> warpFolder(std::filesystem::path folder);
    QCoro::Task<TessellariumWarpRestoreReport> restoreMarkerFolder(std::filesystem::path markerFolder,
                                                                   bool skipsMeteredNetworkPrompt);
    QCoro::Task<TessellariumWarpRestoreReport> materializeMarkerItem(std::filesystem::path item,
                                                                     bool skipsMeteredNetworkPrompt);

    // ---- Maintenance
    void scheduleRemoteDestructionMaintenance(std::chrono::system_clock::time_point now,
                                              double defaultDelaySeconds);
    void scheduleRemoteDestructionJob(double delaySeconds);
    double materializedCacheMaintenanceDelay(bool afterRun, std::chrono::system_clock::time_point now) const;
    // The copies of edits saved through the on-demand files that wait for the cache job to store them
    // (each save leaves a copy of its own); none when the journal cannot be read.
    std::set<std::string> queuedEditCopies() const;
    QCoro::Task<TessellariumWarpCacheMaintenanceReport>
    maintainMaterializedCache(int limit, std::optional<std::string> warpID,
                              std::optional<std::string> relativePath, bool isBackgroundMaintenance,
                              double idleAgeSeconds);
    QCoro::Task<TessellariumWarpRemoteDestructionMaintenanceReport>
    runDeferredRemoteCleanup(int batchLimit, std::optional<std::string> warpID, bool isBackgroundMaintenance);
    // Deletes the payloads an edited file's new generation replaced once nothing names them; those
    // still named are remembered for a later cache pass. Without the daemon's cleanup services they stay.
    QCoro::Task<void> removeSupersededWarpPayloads(std::vector<std::string> obsoleteKeys,
                                                   std::string fileName);
    // The manifests destructive cleanup must respect: every stored, undestroyed manifest of this
    // device's namespace and every Zira still shown, ascending by key.
    QCoro::Task<std::vector<TessellariumWarpManifest>> loadWarpManifestsForCleanupSafety();

    // ---- Saved state and recovery checkpoints
    // Throws stageFailed "Saved Zira state", naming the file, while the mirror, the tombstone index, the
    // on-demand edit journal, the local mutation journal or the deferred cleanup journal cannot be read
    // safely; each failure is recorded as unresolved (and a journal that reads again clears its own).
    void ensureSavedWarpStateReadable(const std::string& operationTitle);
    // The records a new recovery bundle carries: one per manifest still shown, after the saved state
    // proved readable under the title.
    std::vector<TessellariumRecoveryWarpManifestRecord>
    makeRecoveryWarpManifestRecords(const std::string& operationTitle);
    // Whether a bundle's records are the manifests still shown, progress aside. Never throws.
    bool recoveryWarpManifestsMatchCurrentState(
        const std::vector<TessellariumRecoveryWarpManifestRecord>& records);
    // On a new computer: a recovered bundle's manifests become the mirror, the known warped folders and
    // this computer's device namespace. Returns the number installed.
    std::int64_t installRecoveredWarpManifests(const std::vector<TessellariumWarpManifest>& manifests);

    // ---- Saved manifests
    TessellariumWarpSavedManifests::Mirror loadWarpManifestMirror() const;
    std::optional<TessellariumWarpManifest> mirroredManifest(const std::string& manifestKey) const;
    void ensureWarpNotAlreadyRestored(const TessellariumWarpManifest& manifest) const;
    QCoro::Task<TessellariumWarpManifest> loadWarpManifest(std::string manifestKey);
    std::string resolveWarpDeviceNamespace(const std::string& operationTitle);

    // ---- What the visible Warps hold in the storage shared with Backup
    // The Warps that still exist for the customer, newest first; unreadable mirror files are reported
    // and left out, and the shared visibility index is made to name exactly these. A tombstone index
    // that cannot be read counts as empty. Throws only when the shared Zira folder cannot be found.
    std::vector<TessellariumWarpManifest> visibleManifests() const;
    // The visible Warps and those not shown only because the marker in their place does not name them
    // (their folder may have moved away with its placeholders) or they hold no file, newest first: what
    // decides which remote objects are kept, and what goes into the recovery copy, reads these.
    std::vector<TessellariumWarpManifest> manifestsHoldingStorage() const;
    // Every object of both namespaces the visible Warps hold, for the storage accounting; cached for
    // 300 s while the mirror folder and the tombstone index are unchanged. Never throws.
    TessellariumProtectedObjectReferenceSelection protectedObjectReferencesForConsumerHealth();
    // Changes whenever that selection does; never throws.
    std::uint64_t consumerHealthProtectedSelectionRevision();
    // The visible Warps' payload references, taken up each time the known folders are rebuilt, and the
    // revision that changes with them.
    const TessellariumPayloadReferenceSet& activePayloadReferencesForConsumerAccounting() const;
    std::uint64_t consumerAccountingRevision() const;
    // The Backup payload keys the visible Warps name, which no Backup cleanup may delete. Throws while a
    // local Zira change waits or a mirror file cannot be read.
    std::set<std::string> warpReferencedBackupPayloadKeys();

    // ---- User actions on a Zira
    QCoro::Task<TessellariumWarpDeletionOutcome> deleteWarpedFiles(std::string manifestKey);
    // The restore browser's deletion of a warped folder: the same operation.
    QCoro::Task<TessellariumWarpDeletionOutcome> deleteWarpedFolder(std::string manifestKey);
    QCoro::Task<TessellariumWarpRestoreReport> openWarpedItem(std::string manifestKey, std::string entryPath,
                                                              std::filesystem::path destination,
                                                              bool skipsMeteredPrompt);
    // After the Recovery Lab archived Zira's local state: its pending jobs, shared files and failures go
    // and the runtime state starts over. Remote objects are never touched.
    void resetLocalWarpStateForRecoveryLab();

    // ---- Queries and File Provider
    std::vector<TessellariumWarpSummary> refreshKnownWarpedFolders();
    QCoro::Task<std::vector<TessellariumWarpSummary>> knownWarpedFolders();
    // Each known Zira's key with the paths of its entries, read off the main thread.
    QCoro::Task<std::map<std::string, std::vector<std::string>>> warpSearchPathsByManifestKey();
    // The internet usage policy stopped automatic transfers: the warp in flight and its wait for the
    // network to confirm its upload are cancelled, and what it shows says why.
    void stopWarpForInternetPolicy();
    // The warp in flight registers its durability wait here (none when it ends), so that the stop
    // above ends the wait at once.
    void
    setActiveWarpDurabilityWaitCancellationBox(std::shared_ptr<TessellariumFirstResultTimeoutBox<void>> box);
    // The wait of that box ended: it is let go of, unless a newer wait's box replaced it.
    void releaseActiveWarpDurabilityWait(const std::shared_ptr<TessellariumFirstResultTimeoutBox<void>>& box);
    // Mirrors the extension's open or save in progress into the runtime state and the gate.
    void applyFileProviderMaterializationState();
    // Registers the on-demand files domain once per process (reset when an older build left it).
    void ensureFileProviderDomainRegistered();
    QCoro::Task<void> refreshFileProviderDomainRegistrationState();
    // Asks the domain to read its root, its working set and the given items again.
    void signalFileProviderEnumerators(const std::vector<std::string>& itemIdentifiers);
    // The Install Lab's registration under a Fresh Installation capability, and its removal of the
    // domain for a diagnostics uninstall ("Removed" or "Remove reported: ..."), with or without one.
    QCoro::Task<void> registerFileProviderDomainForInstallLab(
        TessellariumFreshInstallationOwnerMutationAuthorization authorization);
    QCoro::Task<std::string> removeFileProviderDomainForDiagnosticsUninstall(
        std::optional<TessellariumFreshInstallationOwnerMutationAuthorization> authorization);

    std::filesystem::path warpRoot() const { return services_.warpRoot(); }
    TessellariumWarpCountedManifests countedManifests() const;

private:
    void log(const std::string& kind, const std::string& message) const;
    void publishLatestFailure(const std::optional<std::string>& description);
    QCoro::Task<void> runLocalReconciliation();
    QCoro::Task<void> runRemoteDestructionJob();
    // Throws while the owner freeze, an unreconciled local change or the engine's persisted state
    // forbids the maintenance of the title.
    void requireMaintenanceMayStart(const std::string& title);

    TessellariumWarpControllerServices services_;
    std::optional<std::string> lastAppliedCachedFinderCueSignature_;
    std::shared_ptr<bool> alive_;
    std::unique_ptr<TessellariumWarpForegroundFailureStore> failures_;
    std::unique_ptr<TessellariumWarpTransferPresentation> transfer_;
    std::unique_ptr<TessellariumWarpMaintenanceScheduling> scheduling_;
    std::unique_ptr<TessellariumWarpEntryPoints> entries_;
    std::unique_ptr<TessellariumWarpHandoffProcessing> handoffs_;
    std::unique_ptr<TessellariumWarpFileProviderDomain> domain_;
    std::unique_ptr<TessellariumWarpMaterializationObservation> materialization_;
    std::unique_ptr<TessellariumWarpSavedManifests> saved_;
    std::unique_ptr<TessellariumWarpConsumerAccounting> accounting_;
    std::unique_ptr<TessellariumWarpDeletion> deletion_;
    std::unique_ptr<TessellariumWarpIncompleteRemoval> incompleteRemoval_;
    std::unique_ptr<TessellariumWarpItemOpening> opening_;
    std::unique_ptr<TessellariumWarpItemRestore> items_;
    std::shared_ptr<TessellariumFirstResultTimeoutBox<void>> activeWarpDurabilityWaitCancellationBox_;
    std::unique_ptr<TessellariumWarpSendPipeline> send_;
    std::unique_ptr<TessellariumWarpLocalMutations> mutations_;
    std::unique_ptr<TessellariumWarpRestoreInPlace> restore_;
    std::unique_ptr<TessellariumWarpCacheMaintenance> cache_;
    std::unique_ptr<TessellariumWarpRemoteCleanup> remoteCleanup_;
    std::unique_ptr<TessellariumWarpSupersededPayloadCleanup> superseded_;
};

} // namespace tess
