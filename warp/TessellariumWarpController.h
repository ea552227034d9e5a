#pragma once

#include "core/TessellariumUserInitiatedTransferKind.h"
#include "core/runtime/Published.h"
#include "warp/send/TessellariumWarpSendPipeline.h"
#include "warp-shared/TessellariumWarpSharedHandoff.h"
#include "warp/model/TessellariumWarpJournalRecords.h"
#include "warp/model/TessellariumWarpManifest.h"
#include "warp/model/TessellariumWarpRuntimeState.h"
#include "warp/model/TessellariumWarpTryLaterErrors.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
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
class TessellariumWarpEntryPoints;
class TessellariumWarpFileProviderDomain;
class TessellariumWarpMaterializationObservation;
class TessellariumWarpForegroundFailureStore;
class TessellariumWarpHandoffProcessing;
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

    // What a warp needs beyond the above; without transfers every warp is refused before the gate.
    TessellariumWarpSendTransfers transfers;
    std::function<void(const std::string& operationName)> ensureAutomaticTransfersAllowed;
    std::function<std::vector<std::string>()> backupSourceFolders;
    std::function<std::int64_t()> redundancyTotalShards;
    std::function<QCoro::Task<std::optional<BackupEngineSnapshotEntry>>(BackupEngineWarpFileEntry, std::string,
                                                                        std::stop_token)>
        reusableBackupEntry;
    std::function<QCoro::Task<void>(std::string reason, std::int64_t minShards, std::int64_t totalShards,
                                    std::stop_token)>
        createRecoveryCheckpoint;
    // Where the on-demand files domain shows warped items (the data root's CloudStorage folder by default).
    std::function<std::filesystem::path()> fileProviderDomainFolder;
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
    TessellariumWarpTransferPresentation& transferPresentation() { return *transfer_; }

    // ---- Lifecycle
    void refreshPendingRemoteDestructionStatus(
        std::optional<std::vector<TessellariumWarpPendingRemoteDestructionRecord>> records = std::nullopt);
    void scheduleLocalReconciliation(double delaySeconds);
    // After the Recovery Lab or a seed recovery installed other saved Zira state.
    void reloadSavedWarpState();
    void clearWarpTimeoutAfterRecoveryConfirmed(std::int64_t generation);
    // Throws while saved Zira state cannot be acted on safely (an interrupted local mutation waits).
    void requireReconciledWarpState(const std::string& operationTitle) const;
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
    QCoro::Task<TessellariumWarpCacheMaintenanceReport>
    maintainMaterializedCache(int limit, std::optional<std::string> warpID,
                              std::optional<std::string> relativePath, bool isBackgroundMaintenance,
                              double idleAgeSeconds);
    QCoro::Task<TessellariumWarpRemoteDestructionMaintenanceReport>
    runDeferredRemoteCleanup(int batchLimit, std::optional<std::string> warpID, bool isBackgroundMaintenance);

    // ---- Queries and File Provider
    std::vector<TessellariumWarpSummary> refreshKnownWarpedFolders();
    QCoro::Task<std::vector<TessellariumWarpSummary>> knownWarpedFolders();
    // Mirrors the extension's open or save in progress into the runtime state and the gate.
    void applyFileProviderMaterializationState();
    // Registers the on-demand files domain once per process (reset when an older build left it).
    void ensureFileProviderDomainRegistered();
    QCoro::Task<void> refreshFileProviderDomainRegistrationState();
    // Asks the domain to read its root, its working set and the given items again.
    void signalFileProviderEnumerators(const std::vector<std::string>& itemIdentifiers);

    std::filesystem::path warpRoot() const { return services_.warpRoot(); }

private:
    void log(const std::string& kind, const std::string& message) const;
    void publishLatestFailure(const std::optional<std::string>& description);
    QCoro::Task<void> runLocalReconciliation();
    QCoro::Task<void> runRemoteDestructionJob();
    // Throws while the owner freeze, an unreconciled local change or the engine's persisted state
    // forbids the maintenance of the title.
    void requireMaintenanceMayStart(const std::string& title) const;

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
    std::unique_ptr<TessellariumWarpSendPipeline> send_;
};

} // namespace tess
