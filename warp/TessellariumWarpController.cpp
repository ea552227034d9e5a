#include "warp/TessellariumWarpController.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumMaintenanceCoordinator.h"
#include "core/TessellariumOperationGate.h"
#include "core/runtime/RunDetached.h"
#include "engine/startup/BackupEngineMessageClassification.h"
#include "platform/TimeSource.h"
#include "platform/base/AtomicFile.h"
#include "warp-shared/TessellariumWarpSharedLocations.h"
#include "warp-shared/TessellariumWarpSharedManifestIndexes.h"
#include "warp-shared/TessellariumWarpSharedManifestMirror.h"
#include "warp/controller/TessellariumWarpCacheMaintenance.h"
#include "warp/controller/TessellariumWarpConsumerAccounting.h"
#include "warp/controller/TessellariumWarpEntryPoints.h"
#include "warp/controller/TessellariumWarpFileProviderDomain.h"
#include "warp/controller/TessellariumWarpForegroundFailureStore.h"
#include "warp/controller/TessellariumWarpHandoffProcessing.h"
#include "warp/controller/TessellariumWarpIncompleteRemoval.h"
#include "warp/controller/TessellariumWarpItemOpening.h"
#include "warp/controller/TessellariumWarpLocalStateFiles.h"
#include "warp/controller/TessellariumWarpMaintenanceScheduling.h"
#include "warp/controller/TessellariumWarpMaterializationObservation.h"
#include "warp/controller/TessellariumWarpSupersededPayloadCleanup.h"
#include "warp/controller/TessellariumWarpTransferPresentation.h"
#include "warp/model/TessellariumWarpRecoveryRecords.h"
#include "warp/restore/TessellariumWarpItemRestore.h"
#include "warp/restore/TessellariumWarpLocalMutations.h"
#include "warp/restore/TessellariumWarpMaterializedItemCues.h"
#include "warp/restore/TessellariumWarpRestoreInPlace.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace tess {

namespace {

constexpr const char* kWarpLogSource = "Zira";
constexpr const char* kOwnerFreezeSuffix =
    " is unavailable while the exact Fresh Installation transaction preserves owner state.";

// A program without a daemon's transfers cannot warp: the folder is left as it is.
QCoro::Task<TessellariumWarpManifest> refuseWarpPipeline(std::filesystem::path folder)
{
    throw BackupEngineError::stageFailed("Zira", "Zira is not available yet: " + folder.filename().string() +
                                                     " was not warped and was left as it is.");
    co_return TessellariumWarpManifest{};
}

// The work later stages of Zira build; until then each entry refuses and leaves everything as it is.
QCoro::Task<TessellariumWarpRestoreReport> refuseRestore(std::filesystem::path markerFolder)
{
    throw BackupEngineError::stageFailed(
        "Zira restore", "Restoring from Zira is not available yet: " + markerFolder.filename().string() +
                            " was left as it is.");
    co_return TessellariumWarpRestoreReport{};
}

// The restore core in one of its two item modes: opening into a chosen folder (each item under its
// whole original path, in the gate the open holds) or materializing in place over the placeholders.
QCoro::Task<TessellariumWarpRestoreReport>
restoreItemsOrRefuse(TessellariumWarpItemRestore* items, TessellariumWarpManifest manifest,
                     std::vector<std::string> paths, std::filesystem::path destination,
                     bool opensIntoChosenFolder, std::optional<TessellariumOperationKind> heldKind)
{
    if (!items)
        throw BackupEngineError::stageFailed(
            "Zira materialize",
            "Opening warped items is not available yet: " + manifest.displayName + " was left as it is.");
    auto restoring = items->restoreWarpItems({.manifest = std::move(manifest),
                                              .selectedPaths = std::move(paths),
                                              .destination = std::move(destination),
                                              .operationKind = TessellariumOperationKind::warpMaterialize,
                                              .preservesOriginalPaths = opensIntoChosenFolder,
                                              .replacesPlaceholders = !opensIntoChosenFolder,
                                              .heldOperationKind = heldKind,
                                              .completionProgressFraction = 1.0});
    co_return co_await std::move(restoring);
}

} // namespace

TessellariumWarpController::TessellariumWarpController(TessellariumWarpControllerServices services)
    : services_(std::move(services)), alive_(std::make_shared<bool>(true))
{
    failures_ = std::make_unique<TessellariumWarpForegroundFailureStore>(
        TessellariumWarpForegroundFailureStore::Needs{
            services_.settings,
            [this](const std::string& kind, const std::string& message) { log(kind, message); },
            [this](const std::optional<std::string>& latest) { publishLatestFailure(latest); }});
    transfer_ = std::make_unique<TessellariumWarpTransferPresentation>(
        TessellariumWarpTransferPresentation::Needs{runtimeState});
    if (services_.operationGate && services_.downloadObjectToFile)
        items_ = std::make_unique<TessellariumWarpItemRestore>(TessellariumWarpItemRestore::Needs{
            .runtimeState = runtimeState,
            .operationGate = *services_.operationGate,
            .transfer = *transfer_,
            .warpRoot = [this] { return warpRoot(); },
            .domainFolder = services_.fileProviderDomainFolder ? services_.fileProviderDomainFolder
                                                               : std::function<std::filesystem::path()>([] {
                                                                     return fileProviderDomainFolderURL();
                                                                 }),
            .download = services_.downloadObjectToFile,
            .applyMaterializationState = [this] { applyFileProviderMaterializationState(); },
            .latestForegroundFailureDescription =
                [this] { return latestUnresolvedForegroundFailureDescription(); },
            .log = [this](const std::string& kind, const std::string& message) { log(kind, message); }});
    if (services_.maintenance) {
        const std::weak_ptr<bool> alive = alive_;
        // The jobs hold the controller weakly: the coordinator may outlive it.
        scheduling_ = std::make_unique<TessellariumWarpMaintenanceScheduling>(
            TessellariumWarpMaintenanceScheduling::Needs{
                *services_.maintenance, services_.isAutomaticSchedulingSuspended,
                [this] { return loadPendingRemoteDestructionRecords(); },
                [this] { return loadWarpCachedItemRecords(warpRoot()); },
                [this, alive](std::stop_token) -> QCoro::Task<void> {
                    if (alive.expired())
                        co_return;
                    auto reconciling = runLocalReconciliation();
                    co_await std::move(reconciling);
                },
                [this, alive](std::stop_token) -> QCoro::Task<void> {
                    if (alive.expired())
                        co_return;
                    auto cleaning = runRemoteDestructionJob();
                    co_await std::move(cleaning);
                }});
    }
    if (services_.operationGate && services_.transfers.uploadPayload) {
        TessellariumWarpSendPipeline::Needs send{.runtimeState = runtimeState,
                                                 .operationGate = *services_.operationGate};
        send.warpRoot = [this] { return warpRoot(); };
        send.domainFolder = services_.fileProviderDomainFolder;
        send.settings = services_.settings;
        send.ownerFreezeIsActive = services_.ownerFreezeIsActive;
        send.ensureAutomaticTransfersAllowed = services_.ensureAutomaticTransfersAllowed;
        send.requireReconciledWarpState = [this](const std::string& title) {
            requireReconciledWarpState(title);
        };
        send.requirePersistedStateSafe = services_.requirePersistedStateSafe;
        send.internetBlocksAutomaticTransfers = services_.internetBlocksAutomaticTransfers;
        send.backupActivity = services_.backupActivity;
        send.isProcessingHandoffRequests = [this] { return handoffs_ && isProcessingHandoffRequests(); };
        send.backupSourceFolders = services_.backupSourceFolders;
        send.redundancyTotalShards = services_.redundancyTotalShards;
        send.visibleManifests = [this] { return visibleManifests(); };
        send.transfers = services_.transfers;
        send.holdDurabilityWait = [this](auto box) {
            setActiveWarpDurabilityWaitCancellationBox(std::move(box));
        };
        send.releaseDurabilityWait = [this](const auto& box) { releaseActiveWarpDurabilityWait(box); };
        send.reusableBackupEntries = services_.reusableBackupEntries;
        send.createRecoveryCheckpoint = services_.createRecoveryCheckpoint;
        send.recordForegroundFailure = [this](const std::exception_ptr& error,
                                              TessellariumWarpForegroundFailureKind kind) {
            recordForegroundFailure(error, kind);
        };
        send.resolveForegroundFailure = [this](TessellariumWarpForegroundFailureKind kind) {
            resolveForegroundFailure(kind);
        };
        send.latestForegroundFailureDescription = [this] {
            return latestUnresolvedForegroundFailureDescription();
        };
        send.signalFileProviderEnumerators = [this](const std::vector<std::string>& items) {
            signalFileProviderEnumerators(items);
        };
        send.refreshKnownWarpedFolders = [this] { (void)refreshKnownWarpedFolders(); };
        send.scheduleLocalReconciliation = [this](double delay) { scheduleLocalReconciliation(delay); };
        send.log = [this](const std::string& kind, const std::string& message) { log(kind, message); };
        send_ = std::make_unique<TessellariumWarpSendPipeline>(std::move(send));
    }
    mutations_ = std::make_unique<TessellariumWarpLocalMutations>(TessellariumWarpLocalMutations::Needs{
        .runtimeState = runtimeState,
        .operationGate = services_.operationGate,
        .warpRoot = [this] { return warpRoot(); },
        .domainFolder = services_.fileProviderDomainFolder ? services_.fileProviderDomainFolder
                                                           : std::function<std::filesystem::path()>([] {
                                                                 return fileProviderDomainFolderURL();
                                                             }),
        .isAutomaticSchedulingSuspended = services_.isAutomaticSchedulingSuspended,
        .refreshPendingRemoteDestructionStatus =
            [this](std::optional<std::vector<TessellariumWarpPendingRemoteDestructionRecord>> records) {
                refreshPendingRemoteDestructionStatus(std::move(records));
            },
        .scheduleRemoteDestructionMaintenance =
            [this](std::chrono::system_clock::time_point at, double delay) {
                scheduleRemoteDestructionMaintenance(at, delay);
            },
        .scheduleLocalReconciliation = [this](double delay) { scheduleLocalReconciliation(delay); },
        .signalFileProviderEnumerators =
            [this](const std::vector<std::string>& items) { signalFileProviderEnumerators(items); },
        .refreshKnownWarpedFolders = [this] { (void)refreshKnownWarpedFolders(); },
        .notifyFileSystemChanged = services_.notifyFileSystemChanged,
        .recordForegroundFailure =
            [this](const std::exception_ptr& error, TessellariumWarpForegroundFailureKind kind) {
                recordForegroundFailure(error, kind);
            },
        .resolveForegroundFailure =
            [this](TessellariumWarpForegroundFailureKind kind) { resolveForegroundFailure(kind); },
        .latestForegroundFailureDescription =
            [this] { return latestUnresolvedForegroundFailureDescription(); },
        .log = [this](const std::string& kind, const std::string& message) { log(kind, message); },
        .passedStep = services_.localMutationStep});
    if (services_.operationGate && services_.transfers.download) {
        restore_ = std::make_unique<TessellariumWarpRestoreInPlace>(TessellariumWarpRestoreInPlace::Needs{
            .runtimeState = runtimeState,
            .operationGate = *services_.operationGate,
            .localMutations = *mutations_,
            .warpRoot = [this] { return warpRoot(); },
            .domainFolder = services_.fileProviderDomainFolder,
            .requireReconciledWarpState =
                [this](const std::string& title) { requireReconciledWarpState(title); },
            .requirePersistedStateSafe = services_.requirePersistedStateSafe,
            .visibleManifests = [this] { return visibleManifests(); },
            .redundancySettings = services_.redundancySettings,
            .download = services_.transfers.download,
            .internetBlocksAutomaticTransfers = services_.internetBlocksAutomaticTransfers,
            .recordForegroundFailure =
                [this](const std::exception_ptr& error, TessellariumWarpForegroundFailureKind kind) {
                    recordForegroundFailure(error, kind);
                },
            .resolveForegroundFailure =
                [this](TessellariumWarpForegroundFailureKind kind) { resolveForegroundFailure(kind); },
            .latestForegroundFailureDescription =
                [this] { return latestUnresolvedForegroundFailureDescription(); },
            .refreshKnownWarpedFolders = [this] { (void)refreshKnownWarpedFolders(); },
            .signalFileProviderEnumerators =
                [this](const std::vector<std::string>& items) { signalFileProviderEnumerators(items); },
            .scheduleLocalReconciliation = [this](double delay) { scheduleLocalReconciliation(delay); },
            .scheduleRemoteDestructionMaintenance =
                [this](std::chrono::system_clock::time_point at, double delay) {
                    scheduleRemoteDestructionMaintenance(at, delay);
                },
            .log = [this](const std::string& kind, const std::string& message) { log(kind, message); }});
    }
    if (services_.operationGate) {
        // Every function is set below.
        TessellariumWarpEntryPoints::Needs entries{runtimeState,
                                                   *services_.operationGate,
                                                   {},
                                                   {},
                                                   {},
                                                   {},
                                                   {},
                                                   {},
                                                   {},
                                                   {},
                                                   {},
                                                   {},
                                                   {},
                                                   {},
                                                   {},
                                                   {},
                                                   {},
                                                   {},
                                                   {}};
        entries.ownerFreezeIsActive = services_.ownerFreezeIsActive;
        entries.requireReconciledWarpState = [this](const std::string& title) {
            requireReconciledWarpState(title);
        };
        entries.requirePersistedStateSafe = [this](const std::string& title) {
            if (services_.requirePersistedStateSafe)
                services_.requirePersistedStateSafe(title);
        };
        entries.beginUserInitiatedTransfer = [this](TessellariumUserInitiatedTransferKind kind,
                                                    std::string name,
                                                    bool skips) -> QCoro::Task<std::optional<std::string>> {
            if (!services_.beginUserInitiatedTransfer)
                co_return std::nullopt;
            auto asking = services_.beginUserInitiatedTransfer(kind, std::move(name), skips);
            co_return co_await std::move(asking);
        };
        entries.endUserInitiatedTransfer = [this](const std::optional<std::string>& approval) {
            if (services_.endUserInitiatedTransfer)
                services_.endUserInitiatedTransfer(approval);
        };
        entries.internetBlocksAutomaticTransfers = services_.internetBlocksAutomaticTransfers;
        entries.backupActivity = [this] {
            return services_.backupActivity ? services_.backupActivity() : TessellariumWarpBackupActivity{};
        };
        entries.runWarpPipeline = [this](std::filesystem::path folder,
                                         std::stop_token token) -> QCoro::Task<TessellariumWarpManifest> {
            if (send_) {
                auto warping = send_->performWarp(std::move(folder), token);
                co_return co_await std::move(warping);
            }
            // What the pipeline's start checks is checked already; the rest is a later stage's.
            if (services_.ownerFreezeIsActive && services_.ownerFreezeIsActive())
                throw BackupEngineError::stageFailed("Fresh Installation owner freeze",
                                                     std::string("Zira") + kOwnerFreezeSuffix);
            ensureBackupUploadIsNotFinishing(services_.backupActivity ? services_.backupActivity()
                                                                      : TessellariumWarpBackupActivity{},
                                             "warping folder", false);
            auto refused = refuseWarpPipeline(std::move(folder));
            co_return co_await std::move(refused);
        };
        entries.restoreWarpAtOriginalLocation =
            [this](std::filesystem::path marker,
                   TessellariumOperationKind) -> QCoro::Task<TessellariumWarpRestoreReport> {
            if (!restore_) {
                auto refused = refuseRestore(std::move(marker));
                co_return co_await std::move(refused);
            }
            auto restoring = restore_->restoreWarpAtOriginalLocation(std::move(marker));
            co_return co_await std::move(restoring);
        };
        entries.readOwnedMarkerManifest =
            [this](const std::filesystem::path& marker) -> TessellariumWarpManifest {
            if (!restore_ || !items_)
                throw BackupEngineError::stageFailed("Zira materialize",
                                                     "Opening warped items is not available yet: " +
                                                         marker.filename().string() + " was left as it is.");
            // The mirror's copy is the current one: a write-back of an edit publishes its new payloads
            // there, while the marker file keeps naming the superseded ones.
            auto owned = restore_->requireOwnedMarkerManifest(marker);
            if (auto current = mirroredManifest(owned.manifestKey);
                current && current->warpID == owned.warpID)
                return std::move(*current);
            return owned;
        };
        // Each item lands at its own place inside the marker folder, replacing its placeholder.
        entries.materializeWarpItems = [this](TessellariumWarpManifest manifest,
                                              std::vector<std::string> paths,
                                              std::filesystem::path destination) {
            return restoreItemsOrRefuse(items_.get(), std::move(manifest), std::move(paths),
                                        std::move(destination), false, std::nullopt);
        };
        entries.recordMaterializedItemsAsCached = [this](std::vector<TessellariumWarpEntry> entries,
                                                         TessellariumWarpManifest manifest,
                                                         std::filesystem::path) -> QCoro::Task<void> {
            recordMaterializedWarpItemsAsCached(entries, manifest, warpRoot());
            co_return;
        };
        entries.recordForegroundFailure = [this](const std::exception_ptr& error,
                                                 TessellariumWarpForegroundFailureKind kind) {
            recordForegroundFailure(error, kind);
        };
        entries.resolveForegroundFailure = [this](TessellariumWarpForegroundFailureKind kind) {
            resolveForegroundFailure(kind);
        };
        entries.latestForegroundFailureDescription = [this] {
            return latestUnresolvedForegroundFailureDescription();
        };
        entries.presentWarpNotStarted = [this](TessellariumWarpRequestBlockReason reason,
                                               const std::string& message) {
            presentWarpNotStarted(reason, message);
        };
        entries.log = [this](const std::string& kind, const std::string& message) { log(kind, message); };
        entries_ = std::make_unique<TessellariumWarpEntryPoints>(std::move(entries));
    }
    handoffs_ = std::make_unique<TessellariumWarpHandoffProcessing>(TessellariumWarpHandoffProcessing::Needs{
        runtimeState, [this] { return warpRoot(); },
        [this](TessellariumWarpSharedHandoffAction action, std::filesystem::path path) -> QCoro::Task<void> {
            switch (action) {
            case TessellariumWarpSharedHandoffAction::warpFolder: {
                auto warping = warpFolder(std::move(path));
                (void)co_await std::move(warping);
                break;
            }
            case TessellariumWarpSharedHandoffAction::restoreMarkerFolder: {
                auto restoring = restoreMarkerFolder(std::move(path), false);
                (void)co_await std::move(restoring);
                break;
            }
            case TessellariumWarpSharedHandoffAction::materializeMarkerItem: {
                auto opening = materializeMarkerItem(std::move(path), false);
                (void)co_await std::move(opening);
                break;
            }
            }
        },
        [this](const std::exception_ptr& error, TessellariumWarpForegroundFailureKind kind) {
            recordForegroundFailure(error, kind);
        },
        [this] { return latestUnresolvedForegroundFailureDescription(); },
        [this](TessellariumWarpRequestBlockReason reason, const std::string& message) {
            presentWarpNotStarted(reason, message);
        },
        [this](const std::string& kind, const std::string& message) { log(kind, message); }});

    domain_ = std::make_unique<TessellariumWarpFileProviderDomain>(TessellariumWarpFileProviderDomain::Needs{
        runtimeState, services_.fileProviderManager, services_.settings, services_.ownerFreezeIsActive,
        services_.log, services_.verifyAuthorization, services_.guardedSettingsWrite});
    saved_ = std::make_unique<TessellariumWarpSavedManifests>(TessellariumWarpSavedManifests::Needs{
        [this] { return warpRoot(); }, services_.settings, services_.reloadSettings,
        services_.ownerFreezeIsActive,
        [this](const std::vector<std::string>& unreadable) { reportUnreadableSavedManifests(unreadable); },
        services_.downloadObjectData});
    if (services_.remoteCleanup.isComplete()) {
        const auto& cleanup = services_.remoteCleanup;
        superseded_ = std::make_unique<TessellariumWarpSupersededPayloadCleanup>(
            TessellariumWarpSupersededPayloadCleanup::Needs{
                .runtimeState = runtimeState,
                .warpRoot = [this] { return warpRoot(); },
                .deviceNamespace =
                    [this](const std::string& title) { return resolveWarpDeviceNamespace(title); },
                .visibleManifests = [this] { return manifestsHoldingStorage(); },
                .loadWarpManifest = [this](std::string key) { return loadWarpManifest(std::move(key)); },
                .listWarpObjectKeys = cleanup.listWarpObjectKeys,
                .backupReferencedWarpPayloadKeys =
                    [this] {
                        return services_.remoteCleanup.backupReferencedPayloadKeys(
                            TessellariumPayloadNamespace::warp);
                    },
                .compactionProtectedWarpObjectKeys =
                    [this] {
                        return services_.remoteCleanup.compactionProtectedObjectKeys(
                            TessellariumPayloadNamespace::warp);
                    },
                .recoveryProtectedObjectKeys = cleanup.recoveryProtectedObjectKeys,
                .deleteObject = cleanup.deleteObject,
                .log = [this](const std::string& kind, const std::string& message) { log(kind, message); }});
    }
    if (services_.operationGate && send_) {
        cache_ = std::make_unique<TessellariumWarpCacheMaintenance>(TessellariumWarpCacheMaintenance::Needs{
            .runtimeState = runtimeState,
            .operationGate = *services_.operationGate,
            .warpRoot = [this] { return warpRoot(); },
            .domainFolder = services_.fileProviderDomainFolder,
            .requireMaintenanceMayStart =
                [this](const std::string& title) { requireMaintenanceMayStart(title); },
            .backupActivity = services_.backupActivity,
            .applyMaterializationState = [this] { applyFileProviderMaterializationState(); },
            .loadWarpManifest = [this](std::string key) { return loadWarpManifest(std::move(key)); },
            .transfers = services_.transfers,
            .holdDurabilityWait =
                [this](auto box) { setActiveWarpDurabilityWaitCancellationBox(std::move(box)); },
            .releaseDurabilityWait = [this](const auto& box) { releaseActiveWarpDurabilityWait(box); },
            .persistManifestMirror =
                [this](const TessellariumWarpManifest& manifest) { send_->persistManifestMirror(manifest); },
            .createRecoveryCheckpoint = services_.createRecoveryCheckpoint,
            .redundancyTotalShards = services_.redundancyTotalShards,
            .evictCachedWarpItem = [this](std::string warpID, std::string path,
                                          std::string parent) -> QCoro::Task<void> {
                auto evicting =
                    domain_->evictCachedWarpItem(std::move(warpID), std::move(path), std::move(parent));
                co_await std::move(evicting);
            },
            .requestFileProviderContentModification = [this](std::string item) -> QCoro::Task<void> {
                auto requesting = domain_->requestFileProviderContentModification(std::move(item));
                co_await std::move(requesting);
            },
            .signalFileProviderEnumerators =
                [this](const std::vector<std::string>& items) { signalFileProviderEnumerators(items); },
            .latestForegroundFailureDescription =
                [this] { return latestUnresolvedForegroundFailureDescription(); },
            .notifyFileSystemChanged = services_.notifyFileSystemChanged,
            .log = [this](const std::string& kind, const std::string& message) { log(kind, message); },
            .removeSupersededPayloads =
                [this](std::vector<std::string> keys, std::string fileName) {
                    return removeSupersededWarpPayloads(std::move(keys), std::move(fileName));
                },
            .hasRememberedSupersededPayloads =
                [this] {
                    try {
                        return superseded_ && !superseded_->rememberedSupersededPayloadKeys().empty();
                    } catch (...) {
                        return false;
                    }
                },
            .retryRememberedSupersededPayloads =
                [this] { return superseded_->retryRememberedSupersededPayloads(); }});
    }
    accounting_ =
        std::make_unique<TessellariumWarpConsumerAccounting>(TessellariumWarpConsumerAccounting::Needs{
            [this] { return warpRoot(); },
            [this] {
                const auto unreadable = loadWarpManifestMirror().unreadable.size();
                return TessellariumWarpConsumerAccounting::VisibleManifests{manifestsHoldingStorage(),
                                                                            unreadable};
            },
            [this](const std::string& title) { requireReconciledWarpState(title); }});
    if (services_.operationGate) {
        const auto requireReconciled = [this](const std::string& title) {
            requireReconciledWarpState(title);
        };
        const auto backupActivity = [this] {
            return services_.backupActivity ? services_.backupActivity() : TessellariumWarpBackupActivity{};
        };
        const auto loadManifest = [this](std::string key) { return loadWarpManifest(std::move(key)); };
        const auto latestFailure = [this] { return latestUnresolvedForegroundFailureDescription(); };
        const auto logLine = [this](const std::string& kind, const std::string& message) {
            log(kind, message);
        };
        incompleteRemoval_ =
            std::make_unique<TessellariumWarpIncompleteRemoval>(TessellariumWarpIncompleteRemoval::Needs{
                .runtimeState = runtimeState,
                .operationGate = *services_.operationGate,
                .localMutations = *mutations_,
                .redundancySettings = services_.redundancySettings,
                .refreshPendingRemoteDestructionStatus =
                    [this](
                        std::optional<std::vector<TessellariumWarpPendingRemoteDestructionRecord>> records) {
                        refreshPendingRemoteDestructionStatus(std::move(records));
                    },
                .resolveForegroundFailure =
                    [this](TessellariumWarpForegroundFailureKind kind) { resolveForegroundFailure(kind); },
                .latestForegroundFailureDescription = latestFailure,
                .refreshKnownWarpedFolders = [this] { (void)refreshKnownWarpedFolders(); },
                .scheduleRemoteDestructionMaintenance =
                    [this](std::chrono::system_clock::time_point at, double delay) {
                        scheduleRemoteDestructionMaintenance(at, delay);
                    },
                .log = logLine});
        deletion_ = std::make_unique<TessellariumWarpDeletion>(TessellariumWarpDeletion::Needs{
            runtimeState,
            *services_.operationGate,
            services_.ownerFreezeIsActive,
            services_.testProtectionRefusesDeletion,
            requireReconciled,
            services_.requirePersistedStateSafe,
            backupActivity,
            loadManifest,
            [this](std::chrono::duration<double> timeout) {
                return acquireWarpMutationLock(timeout, warpRoot());
            },
            [this](TessellariumWarpManifest manifest, std::filesystem::path folder,
                   TessellariumWarpSharedMutationLock& lock) -> QCoro::Task<TessellariumWarpDeletionOutcome> {
                co_return incompleteRemoval_->removeIncompleteWarp(manifest, folder, lock);
            },
            [this](const TessellariumWarpManifest& manifest, const std::string& title) {
                ensureLocalWarpEditsAreDurable(manifest, title, warpRoot(),
                                               services_.fileProviderDomainFolder
                                                   ? services_.fileProviderDomainFolder()
                                                   : fileProviderDomainFolderURL());
            },
            [](const std::filesystem::path& marker) {
                return TessellariumWarpRestoreInPlace::readRestorableMarkerManifest(marker);
            },
            [this](const TessellariumWarpLocalMutationJournal& journal) {
                mutations_->persistLocalMutationJournal(journal);
            },
            [this](TessellariumWarpLocalMutationJournal journal) -> QCoro::Task<void> {
                mutations_->commitLocalMutation(journal);
                co_return;
            },
            services_.redundancySettings,
            services_.notifyFileSystemChanged,
            [this] { (void)refreshKnownWarpedFolders(); },
            [this](std::chrono::system_clock::time_point at, double delay) {
                scheduleRemoteDestructionMaintenance(at, delay);
            },
            latestFailure,
            logLine});
        opening_ = std::make_unique<TessellariumWarpItemOpening>(TessellariumWarpItemOpening::Needs{
            runtimeState, *services_.operationGate, services_.ownerFreezeIsActive, requireReconciled,
            services_.requirePersistedStateSafe, services_.beginUserInitiatedTransfer,
            services_.endUserInitiatedTransfer, services_.internetBlocksAutomaticTransfers, backupActivity,
            loadManifest,
            [this](TessellariumWarpManifest manifest, std::vector<std::string> paths,
                   std::filesystem::path destination, TessellariumOperationKind held) {
                return restoreItemsOrRefuse(items_.get(), std::move(manifest), std::move(paths),
                                            std::move(destination), true, held);
            },
            [this](const std::exception_ptr& error, TessellariumWarpForegroundFailureKind kind) {
                recordForegroundFailure(error, kind);
            },
            [this](TessellariumWarpForegroundFailureKind kind) { resolveForegroundFailure(kind); },
            latestFailure, logLine});
    }
    if (services_.operationGate)
        remoteCleanup_ = std::make_unique<TessellariumWarpRemoteCleanup>(TessellariumWarpRemoteCleanup::Needs{
            .runtimeState = runtimeState,
            .operationGate = *services_.operationGate,
            .warpRoot = [this] { return warpRoot(); },
            .loadRecords = [this] { return loadPendingRemoteDestructionRecords(); },
            .persistRecords =
                [this](const std::vector<TessellariumWarpPendingRemoteDestructionRecord>& records) {
                    mutations_->persistPendingRemoteDestructionJournal(records);
                },
            .refreshPendingStatus =
                [this](std::optional<std::vector<TessellariumWarpPendingRemoteDestructionRecord>> records) {
                    refreshPendingRemoteDestructionStatus(std::move(records));
                },
            // A saved manifest that cannot be read might name what is still in use: nothing goes then.
            .activeManifests = [this]() -> QCoro::Task<std::vector<TessellariumWarpManifest>> {
                ensureSavedWarpStateReadable("Validating Zira cleanup safety");
                auto loading = loadWarpManifestsForCleanupSafety();
                co_return co_await std::move(loading);
            },
            .downloadObjectData = services_.downloadObjectData,
            .redundancySettings = services_.redundancySettings,
            .recordForegroundFailure =
                [this](const std::exception_ptr& error, TessellariumWarpForegroundFailureKind kind) {
                    recordForegroundFailure(error, kind);
                },
            .latestForegroundFailureDescription =
                [this] { return latestUnresolvedForegroundFailureDescription(); },
            .log = [this](const std::string& kind, const std::string& message) { log(kind, message); },
            .publishProgressFraction =
                [this](double fraction) { transfer_->publishProgressFraction(fraction); },
            .services = services_.remoteCleanup});
    if (services_.operationGate) {
        materialization_ = std::make_unique<TessellariumWarpMaterializationObservation>(
            TessellariumWarpMaterializationObservation::Needs{
                runtimeState, *services_.operationGate, [this] { return warpRoot(); },
                services_.ownerFreezeIsActive,
                [this](const std::exception_ptr& error, TessellariumWarpForegroundFailureKind kind) {
                    recordForegroundFailure(error, kind);
                },
                [this] { return latestUnresolvedForegroundFailureDescription(); },
                [this] { applyCachedWarpItemCues(warpRoot(), lastAppliedCachedFinderCueSignature_); },
                [this](const TessellariumWarpSharedMaterializationState& state) {
                    applyMaterializationItemCue(state, warpRoot());
                }});
    }

    // Start: the saved failures, the folders Zira knows, the cleanup queue, the ticker and the launch's
    // reconciliation of interrupted local Zira changes.
    failures_->load();
    publishLatestFailure(failures_->latestDescription());
    (void)refreshKnownWarpedFolders();
    refreshPendingRemoteDestructionStatus();
    transfer_->startLiveTransferPresentationTicker();
    scheduleLocalReconciliation(0);
}

TessellariumWarpController::~TessellariumWarpController() = default;

void TessellariumWarpController::log(const std::string& kind, const std::string& message) const
{
    if (services_.log)
        services_.log(kWarpLogSource, kind, message);
}

void TessellariumWarpController::publishLatestFailure(const std::optional<std::string>& description)
{
    auto state = runtimeState.get();
    state.lastErrorDescription = description;
    runtimeState.set(std::move(state));
}

void TessellariumWarpController::recordForegroundFailure(const std::exception_ptr& error,
                                                         TessellariumWarpForegroundFailureKind kind)
{
    failures_->record(error, kind);
}

void TessellariumWarpController::resolveForegroundFailure(TessellariumWarpForegroundFailureKind kind)
{
    failures_->resolve(kind);
}

std::optional<std::string> TessellariumWarpController::latestUnresolvedForegroundFailureDescription() const
{
    return failures_->latestDescription();
}

void TessellariumWarpController::reportUnreadableSavedManifests(
    const std::vector<std::string>& unreadableFiles)
{
    failures_->reportUnreadableSavedManifests(unreadableFiles);
}

void TessellariumWarpController::presentWarpNotStarted(TessellariumWarpRequestBlockReason reason,
                                                       const std::string& message)
{
    auto state = runtimeState.get();
    state.isWarping = false;
    state.isRestoring = false;
    state.currentOperationTitle = "Zira not started";
    state.currentOperationDetail = message;
    state.presentationStage = TessellariumWarpPresentationStage::blocked;
    state.requestBlockReason = reason;
    state.currentProgressFraction.reset();
    state.lastErrorDescription = latestUnresolvedForegroundFailureDescription();
    runtimeState.set(std::move(state));
    std::string why;
    switch (reason) {
    case TessellariumWarpRequestBlockReason::invalidFolder:
        why = "Choose a readable folder with files.";
        break;
    case TessellariumWarpRequestBlockReason::tooManyFolders:
        why = "Choose no more than 25 folders.";
        break;
    case TessellariumWarpRequestBlockReason::currentWarp:
    case TessellariumWarpRequestBlockReason::backupSourceFolder:
        why = message;
        break;
    case TessellariumWarpRequestBlockReason::unownedWarpData:
        why = "This is not a current Zira.";
        break;
    }
    log("action", "Zira not started: " + why + " No data changed.");
}

// ---- Lifecycle

std::vector<TessellariumWarpPendingRemoteDestructionRecord>
TessellariumWarpController::loadPendingRemoteDestructionRecords()
{
    return mutations_->loadPendingRemoteDestructionRecords();
}

void TessellariumWarpController::refreshPendingRemoteDestructionStatus(
    std::optional<std::vector<TessellariumWarpPendingRemoteDestructionRecord>> records)
{
    if (!records) {
        try {
            records = loadPendingRemoteDestructionRecords();
        } catch (...) {
            failures_->record(std::current_exception(),
                              TessellariumWarpForegroundFailureKind::remoteDestructionJournal);
            auto state = runtimeState.get();
            state.pendingRemoteDestructionCount = 0;
            state.pendingRemoteDestructionStatus = "Cleanup journal needs attention";
            state.lastErrorDescription = latestUnresolvedForegroundFailureDescription();
            runtimeState.set(std::move(state));
            return;
        }
    }
    failures_->resolve(TessellariumWarpForegroundFailureKind::remoteDestructionJournal);
    auto state = runtimeState.get();
    state.pendingRemoteDestructionCount = static_cast<std::int64_t>(records->size());
    if (records->empty()) {
        state.pendingRemoteDestructionStatus = "None";
    } else {
        const auto observed = records->front().observedRecoveryGenerations.size();
        state.pendingRemoteDestructionStatus =
            observed == 0 ? std::string("Queued for recovery checkpoint")
                          : "Waiting for recovery copies (" +
                                std::to_string(std::min<std::size_t>(observed, 2)) + "/2)";
    }
    runtimeState.set(std::move(state));
}

void TessellariumWarpController::scheduleLocalReconciliation(double delaySeconds)
{
    if (scheduling_)
        scheduling_->scheduleLocalReconciliation(delaySeconds);
}

void TessellariumWarpController::requireReconciledWarpState(const std::string& operationTitle)
{
    // Which copies are still needed is only known from state that reads: a file that does not stops
    // the work with its own sentence, and so does a journal that does not load.
    ensureSavedWarpStateReadable(operationTitle);
    if (mutations_->loadLocalMutationJournal())
        throw BackupEngineError::stageFailed(
            "Zira recovery in progress",
            operationTitle + " is waiting for Tessellarium to reconcile an interrupted local Zira "
                             "transaction. Every copy remains protected.");
}

TessellariumWarpCountedManifests TessellariumWarpController::countedManifests() const
{
    const auto mirror = loadWarpManifestMirror();
    if (!mirror.unreadable.empty())
        const_cast<TessellariumWarpController*>(this)->reportUnreadableSavedManifests(mirror.unreadable);
    return countWarpManifestsKeepingIndex(mirror.manifests, warpRoot());
}

std::vector<TessellariumWarpManifest> TessellariumWarpController::visibleManifests() const
{
    return countedManifests().visible;
}

std::vector<TessellariumWarpManifest> TessellariumWarpController::manifestsHoldingStorage() const
{
    return countedManifests().holdingStorage;
}

QCoro::Task<void> TessellariumWarpController::runLocalReconciliation()
{
    // An interrupted restore or deletion is finished or undone from its journal first.
    auto recovering = mutations_->recoverInterruptedLocalMutation();
    co_await std::move(recovering);
    // Then a marker swap that a stopped process left half-way, once no journal waits: while one does,
    // the folder its change concerns is in the middle of that change, which no marker swap explains.
    bool journalWaits = true;
    try {
        journalWaits = mutations_->loadLocalMutationJournal().has_value();
    } catch (...) {
    }
    if (send_ && !journalWaits && !(services_.ownerFreezeIsActive && services_.ownerFreezeIsActive()))
        send_->recoverInterruptedLocalTransactions();
}

void TessellariumWarpController::reloadSavedWarpState()
{
    TessellariumWarpRuntimeState fresh;
    fresh.currentOperationTitle = "Zira ready";
    fresh.currentOperationDetail = "Restored saved Zira state.";
    fresh.lastErrorDescription = latestUnresolvedForegroundFailureDescription();
    runtimeState.set(std::move(fresh));
    lastAppliedCachedFinderCueSignature_.reset();
    transfer_->beginTransferMeasurement();
    (void)refreshKnownWarpedFolders();
    if (services_.ownerFreezeIsActive && services_.ownerFreezeIsActive())
        return;
    signalFileProviderEnumerators({});
    scheduleRemoteDestructionMaintenance(now(), 900);
}

void TessellariumWarpController::clearWarpTimeoutAfterRecoveryConfirmed(std::int64_t generation)
{
    scheduleRemoteDestructionMaintenance(now(), 1);
    const auto& last = runtimeState.get().lastErrorDescription;
    if (!last)
        return;
    const auto text = lowercasedText(*last);
    if (text.find("recovery anchor confirmation failed") == std::string::npos ||
        text.find("tsrec1 anchor") == std::string::npos ||
        text.find("not confirmed within") == std::string::npos)
        return;
    auto state = runtimeState.get();
    state.isWarping = false;
    state.isRestoring = false;
    state.currentOperationTitle = "Zira retry ready";
    state.currentOperationDetail =
        "Seed-recovery metadata generation " + std::to_string(generation) +
        " is now confirmed. Original files were left untouched; run Zira again to free "
        "local disk space.";
    state.presentationStage = TessellariumWarpPresentationStage::failed;
    state.currentProgressFraction.reset();
    runtimeState.set(std::move(state));
    resolveForegroundFailure(TessellariumWarpForegroundFailureKind::upload);
    (void)refreshKnownWarpedFolders();
    log("action",
        "Recovery anchor generation " + std::to_string(generation) +
            " confirmed after an earlier Zira timeout; cleared the stale Zira warning. Original local data "
            "was left untouched.");
}

// ---- Finder handoffs and entry points

QCoro::Task<void> TessellariumWarpController::processFinderHandoffRequests()
{
    auto pass = handoffs_->processFinderHandoffRequests();
    co_await std::move(pass);
}

bool TessellariumWarpController::isProcessingHandoffRequests() const
{
    return handoffs_->isProcessingHandoffRequests();
}

QCoro::Task<TessellariumWarpManifest> TessellariumWarpController::warpFolder(std::filesystem::path folder)
{
    if (!entries_)
        throw BackupEngineError::stageFailed("Zira", "Zira has no operation gate in this program.");
    auto warping = entries_->warpFolder(std::move(folder));
    co_return co_await std::move(warping);
}

QCoro::Task<TessellariumWarpRestoreReport>
TessellariumWarpController::restoreMarkerFolder(std::filesystem::path markerFolder,
                                                bool skipsMeteredNetworkPrompt)
{
    if (!entries_)
        throw BackupEngineError::stageFailed("Zira restore", "Zira has no operation gate in this program.");
    auto restoring = entries_->restoreMarkerFolder(std::move(markerFolder), skipsMeteredNetworkPrompt);
    co_return co_await std::move(restoring);
}

QCoro::Task<TessellariumWarpRestoreReport>
TessellariumWarpController::materializeMarkerItem(std::filesystem::path item, bool skipsMeteredNetworkPrompt)
{
    if (!entries_)
        throw BackupEngineError::stageFailed("Zira materialize",
                                             "Zira has no operation gate in this program.");
    auto opening = entries_->materializeMarkerItem(std::move(item), skipsMeteredNetworkPrompt);
    co_return co_await std::move(opening);
}

// ---- Maintenance

void TessellariumWarpController::scheduleRemoteDestructionMaintenance(
    std::chrono::system_clock::time_point at, double defaultDelaySeconds)
{
    if (scheduling_)
        scheduling_->scheduleRemoteDestructionMaintenance(at, defaultDelaySeconds);
}

void TessellariumWarpController::scheduleRemoteDestructionJob(double delaySeconds)
{
    if (scheduling_)
        scheduling_->scheduleRemoteDestructionJob(delaySeconds);
}

double
TessellariumWarpController::materializedCacheMaintenanceDelay(bool afterRun,
                                                              std::chrono::system_clock::time_point at) const
{
    return scheduling_ ? scheduling_->materializedCacheMaintenanceDelay(afterRun, at) : 86400;
}

std::set<std::string> TessellariumWarpController::queuedEditCopies() const
{
    std::set<std::string> copies;
    try {
        for (const auto& record : loadWarpCachedItemRecords(warpRoot()))
            if (record.pendingWritebackFilePath && !record.pendingWritebackFilePath->empty())
                copies.insert(*record.pendingWritebackFilePath);
    } catch (...) {
        // The cache job reports an unreadable journal itself.
    }
    return copies;
}

QCoro::Task<void> TessellariumWarpController::runRemoteDestructionJob()
{
    const std::weak_ptr<bool> alive = alive_;
    // Foreground work that just ended is given 30 s of quiet first.
    if (services_.operationGate)
        if (const auto finished = services_.operationGate->lastForegroundOperationFinishedAt()) {
            const double since = std::chrono::duration<double>(now() - *finished).count();
            if (since >= 0 && since < 30) {
                scheduleRemoteDestructionJob(30 - since);
                co_return;
            }
        }
    double delay = 21600;
    try {
        auto cleaning = runDeferredRemoteCleanup(25, std::nullopt, true);
        const auto report = co_await std::move(cleaning);
        // A batch that finished a record comes back soon for the next one that is due.
        if (report.didFinishRemoteDestruction && report.pendingAfterCount < report.pendingBeforeCount)
            delay = 900;
    } catch (...) {
        const auto error = std::current_exception();
        if (alive.expired())
            co_return;
        log(isExpectedRemoteCleanupDeferral(error) ? "action" : "error",
            "Deferred Zira cleanup remains queued; remote data was preserved: " +
                warpErrorDescription(error));
        refreshPendingRemoteDestructionStatus();
    }
    if (!alive.expired())
        scheduleRemoteDestructionMaintenance(now(), delay);
}

void TessellariumWarpController::requireMaintenanceMayStart(const std::string& title)
{
    if (services_.ownerFreezeIsActive && services_.ownerFreezeIsActive())
        throw BackupEngineError::stageFailed("Fresh Installation owner freeze", title + kOwnerFreezeSuffix);
    requireReconciledWarpState(title);
    if (services_.requirePersistedStateSafe)
        services_.requirePersistedStateSafe(title);
}

QCoro::Task<TessellariumWarpRemoteDestructionMaintenanceReport>
TessellariumWarpController::runDeferredRemoteCleanup(int batchLimit, std::optional<std::string> warpID,
                                                     bool isBackgroundMaintenance)
{
    constexpr const char* title = "Cleaning restored Zira storage";
    requireMaintenanceMayStart(title);
    if (!remoteCleanup_)
        throw BackupEngineError::stageFailed("Zira cleanup recovery",
                                             "Zira has no operation gate in this program. "
                                             "Remote data was preserved.");
    auto running = remoteCleanup_->runBatch(batchLimit, std::move(warpID), isBackgroundMaintenance, {});
    co_return co_await std::move(running);
}

QCoro::Task<void>
TessellariumWarpController::removeSupersededWarpPayloads(std::vector<std::string> obsoleteKeys,
                                                         std::string fileName)
{
    if (!superseded_) {
        for (const auto& key : obsoleteKeys)
            log("action", "Kept the superseded Zira payload " + key + " of " + fileName + ".");
        co_return;
    }
    auto removing = superseded_->removeSupersededWarpPayloads(std::move(obsoleteKeys), std::move(fileName));
    co_await std::move(removing);
}

QCoro::Task<std::vector<TessellariumWarpManifest>>
TessellariumWarpController::loadWarpManifestsForCleanupSafety()
{
    if (!superseded_)
        throw BackupEngineError::stageFailed("Validating Zira cleanup safety",
                                             "Stored Zira manifests cannot be listed here.");
    auto loading = superseded_->loadWarpManifestsForCleanupSafety();
    co_return co_await std::move(loading);
}

QCoro::Task<TessellariumWarpCacheMaintenanceReport>
TessellariumWarpController::maintainMaterializedCache(int limit, std::optional<std::string> warpID,
                                                      std::optional<std::string> relativePath,
                                                      bool isBackgroundMaintenance, double idleAgeSeconds)
{
    if (cache_) {
        auto maintaining = cache_->maintainMaterializedCache(
            limit, std::move(warpID), std::move(relativePath), isBackgroundMaintenance, idleAgeSeconds);
        co_return co_await std::move(maintaining);
    }
    // A controller without the daemon's transfers cannot store an edit: every cached copy and pending
    // edit stays as it is.
    requireMaintenanceMayStart("Maintaining on-demand Zira files");
    std::vector<TessellariumWarpSharedCachedItemRecord> records;
    try {
        records = loadWarpCachedItemRecords(warpRoot());
    } catch (...) {
        records.clear();
    }
    const auto cutoff = now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                    std::chrono::duration<double>(idleAgeSeconds));
    std::int64_t due = 0;
    for (const auto& record : records) {
        if ((warpID && record.warpID != *warpID) || (relativePath && record.relativePath != *relativePath))
            continue;
        const bool pendingWriteback =
            record.pendingWritebackFilePath && !record.pendingWritebackFilePath->empty();
        if (record.cachedAt <= cutoff || pendingWriteback || record.recoveryCheckpointPendingSince)
            ++due;
    }
    TessellariumWarpCacheMaintenanceReport report;
    report.scannedRecordCount = static_cast<std::int64_t>(records.size());
    if (due == 0)
        co_return report;
    throw BackupEngineError::stageFailed("Zira cache writeback",
                                         "Updating on-demand Zira files is not available "
                                         "yet. Every cached file and local edit was kept.");
}

// ---- Queries and File Provider

std::vector<TessellariumWarpSummary> TessellariumWarpController::refreshKnownWarpedFolders()
{
    auto summaries = saved_->buildKnownWarpedFolderSummaries();
    // The storage accounting's references follow the folders; while the tombstones cannot be read the
    // references last taken up stay (none of them is given up on a guess).
    try {
        accounting_->refreshActivePayloadReferences(visibleManifests());
    } catch (...) {
    }
    const auto& state = runtimeState.get();
    // A warp in flight may rewrite the mirror: a list gone empty meanwhile does not hide the folders.
    if (state.isWarping && summaries.empty() && !state.knownWarpedFolders.empty())
        return state.knownWarpedFolders;
    auto changed = state;
    changed.knownWarpedFolders = summaries;
    runtimeState.set(std::move(changed));
    return summaries;
}

QCoro::Task<std::vector<TessellariumWarpSummary>> TessellariumWarpController::knownWarpedFolders()
{
    auto summaries = refreshKnownWarpedFolders();
    if (runtimeState.get().isWarping && summaries.empty())
        co_return runtimeState.get().knownWarpedFolders;
    co_return summaries;
}

void TessellariumWarpController::applyFileProviderMaterializationState()
{
    if (materialization_)
        materialization_->applyFileProviderMaterializationState();
}

void TessellariumWarpController::ensureFileProviderDomainRegistered()
{
    domain_->ensureFileProviderDomainRegistered();
}

QCoro::Task<void> TessellariumWarpController::refreshFileProviderDomainRegistrationState()
{
    auto refreshing = domain_->refreshFileProviderDomainRegistrationState();
    co_await std::move(refreshing);
}

void TessellariumWarpController::signalFileProviderEnumerators(
    const std::vector<std::string>& itemIdentifiers)
{
    domain_->signalFileProviderEnumerators(itemIdentifiers);
}

// ---- Saved state and recovery checkpoints

void TessellariumWarpController::ensureSavedWarpStateReadable(const std::string& operationTitle)
{
    constexpr const char* kStage = "Saved Zira state";
    using Kind = TessellariumWarpForegroundFailureKind;
    const auto mirror = loadWarpManifestMirror();
    reportUnreadableSavedManifests(mirror.unreadable);
    if (!mirror.unreadable.empty())
        throw BackupEngineError::stageFailed(
            kStage, operationTitle + " was stopped because " + std::to_string(mirror.unreadable.size()) +
                        " saved Zira manifest file(s) cannot be read safely. Every local and remote object "
                        "was preserved.");
    // Each file in turn; the first that cannot be read stops the work with its own sentence.
    const auto require = [&](const std::function<void()>& load, Kind kind, const std::string& sentence,
                             bool clearsOnSuccess) {
        try {
            load();
        } catch (...) {
            recordForegroundFailure(std::current_exception(), kind);
            throw BackupEngineError::stageFailed(kStage, operationTitle + sentence);
        }
        if (clearsOnSuccess)
            resolveForegroundFailure(kind);
    };
    require([this] { (void)loadDestroyedManifestRecords(warpRoot()); }, Kind::localState,
            " was stopped because the restored-Zira tombstone index cannot be read safely. Every local and "
            "remote copy was preserved.",
            false);
    require([this] { (void)loadWarpCachedItemRecords(warpRoot()); }, Kind::localState,
            " was stopped because the on-demand edit journal cannot be read safely. Every local and remote "
            "copy was preserved.",
            false);
    require([this] { (void)mutations_->loadLocalMutationJournal(); }, Kind::localMutationJournal,
            " was stopped because the local Zira transaction journal cannot be read safely. Every local and "
            "remote copy was preserved.",
            true);
    require([this] { (void)loadPendingRemoteDestructionRecords(); }, Kind::remoteDestructionJournal,
            " was stopped because the deferred Zira cleanup journal cannot be read safely. Every remote "
            "object was preserved.",
            true);
}

std::vector<TessellariumRecoveryWarpManifestRecord>
TessellariumWarpController::makeRecoveryWarpManifestRecords(const std::string& operationTitle)
{
    ensureSavedWarpStateReadable(operationTitle);
    return tess::makeRecoveryWarpManifestRecords(manifestsHoldingStorage());
}

bool TessellariumWarpController::recoveryWarpManifestsMatchCurrentState(
    const std::vector<TessellariumRecoveryWarpManifestRecord>& records)
{
    try {
        return recoveryWarpManifestsMatch(records, manifestsHoldingStorage());
    } catch (...) {
        return false;
    }
}

std::int64_t TessellariumWarpController::installRecoveredWarpManifests(
    const std::vector<TessellariumWarpManifest>& manifests)
{
    const auto installed = saved_->installRecoveredWarpManifests(manifests);
    (void)refreshKnownWarpedFolders();
    signalFileProviderEnumerators({});
    log("action",
        "Installed " + std::to_string(installed) + " recovered Zira manifest(s) from seed recovery.");
    return installed;
}

// ---- Saved manifests

TessellariumWarpSavedManifests::Mirror TessellariumWarpController::loadWarpManifestMirror() const
{
    return saved_->loadWarpManifestMirror();
}

std::optional<TessellariumWarpManifest>
TessellariumWarpController::mirroredManifest(const std::string& manifestKey) const
{
    return saved_->mirroredManifest(manifestKey);
}

void TessellariumWarpController::ensureWarpNotAlreadyRestored(const TessellariumWarpManifest& manifest) const
{
    saved_->ensureWarpNotAlreadyRestored(manifest);
}

QCoro::Task<TessellariumWarpManifest> TessellariumWarpController::loadWarpManifest(std::string manifestKey)
{
    auto loading = saved_->loadWarpManifest(std::move(manifestKey));
    co_return co_await std::move(loading);
}

std::string TessellariumWarpController::resolveWarpDeviceNamespace(const std::string& operationTitle)
{
    return saved_->resolveWarpDeviceNamespace(operationTitle);
}

// ---- What the visible Warps hold in the storage shared with Backup

TessellariumProtectedObjectReferenceSelection
TessellariumWarpController::protectedObjectReferencesForConsumerHealth()
{
    return accounting_->protectedObjectReferencesForConsumerHealth();
}

std::uint64_t TessellariumWarpController::consumerHealthProtectedSelectionRevision()
{
    return accounting_->protectedSelectionRevision();
}

const TessellariumPayloadReferenceSet&
TessellariumWarpController::activePayloadReferencesForConsumerAccounting() const
{
    return accounting_->activePayloadReferences();
}

std::uint64_t TessellariumWarpController::consumerAccountingRevision() const
{
    return accounting_->revision();
}

std::set<std::string> TessellariumWarpController::warpReferencedBackupPayloadKeys()
{
    return accounting_->warpReferencedBackupPayloadKeys();
}

// ---- User actions on a Zira

QCoro::Task<TessellariumWarpDeletionOutcome>
TessellariumWarpController::deleteWarpedFiles(std::string manifestKey)
{
    if (!deletion_)
        throw BackupEngineError::stageFailed("Delete Warped Files",
                                             "Zira has no operation gate in this program.");
    auto deleting = deletion_->deleteWarpedFiles(std::move(manifestKey));
    co_return co_await std::move(deleting);
}

QCoro::Task<TessellariumWarpDeletionOutcome>
TessellariumWarpController::deleteWarpedFolder(std::string manifestKey)
{
    auto deleting = deleteWarpedFiles(std::move(manifestKey));
    co_return co_await std::move(deleting);
}

QCoro::Task<TessellariumWarpRestoreReport>
TessellariumWarpController::openWarpedItem(std::string manifestKey, std::string entryPath,
                                           std::filesystem::path destination, bool skipsMeteredPrompt)
{
    if (!opening_)
        throw BackupEngineError::stageFailed("Zira materialize",
                                             "Zira has no operation gate in this program.");
    auto opening = opening_->openWarpedItem(std::move(manifestKey), std::move(entryPath),
                                            std::move(destination), skipsMeteredPrompt);
    co_return co_await std::move(opening);
}

void TessellariumWarpController::resetLocalWarpStateForRecoveryLab()
{
    if (scheduling_) {
        scheduling_->withdraw(TessellariumMaintenanceJobKind::warpLocalReconciliation);
        scheduling_->withdraw(TessellariumMaintenanceJobKind::warpRemoteDestruction);
    }
    (void)clearLocalWarpStateFiles(
        [this] { return warpRoot(); },
        [this](const std::string& kind, const std::string& message) { log(kind, message); });
    failures_->clear();
    TessellariumWarpRuntimeState fresh;
    fresh.currentOperationTitle = "Recovery Lab reset";
    fresh.currentOperationDetail = "Local Zira state was archived for seed-recovery testing.";
    runtimeState.set(std::move(fresh));
    lastAppliedCachedFinderCueSignature_.reset();
    log("action",
        "Recovery Lab reset local Zira state after archiving files. Remote Zira objects were not deleted.");
}

// ---- Runtime queries and the internet-policy stop

QCoro::Task<std::map<std::string, std::vector<std::string>>>
TessellariumWarpController::warpSearchPathsByManifestKey()
{
    std::set<std::string> keys;
    for (const auto& summary : runtimeState.get().knownWarpedFolders)
        keys.insert(summary.manifestKey);
    std::filesystem::path root;
    try {
        root = warpRoot();
    } catch (...) {
        co_return std::map<std::string, std::vector<std::string>>{};
    }
    // The files are read off the main thread; nothing of the controller is touched there.
    co_return co_await runDetached([root, keys = std::move(keys)] {
        std::map<std::string, std::vector<std::string>> paths;
        for (const auto& manifest : loadSharedWarpManifests(root)) {
            if (!keys.contains(manifest.manifestKey))
                continue;
            auto& list = paths[manifest.manifestKey];
            for (const auto& entry : manifest.entries)
                list.push_back(entry.relativePath);
        }
        return paths;
    });
}

void TessellariumWarpController::setActiveWarpDurabilityWaitCancellationBox(
    std::shared_ptr<TessellariumFirstResultTimeoutBox<void>> box)
{
    activeWarpDurabilityWaitCancellationBox_ = std::move(box);
}

void TessellariumWarpController::releaseActiveWarpDurabilityWait(
    const std::shared_ptr<TessellariumFirstResultTimeoutBox<void>>& box)
{
    // A newer wait's box is never let go of by an older one.
    if (activeWarpDurabilityWaitCancellationBox_ == box)
        activeWarpDurabilityWaitCancellationBox_.reset();
}

void TessellariumWarpController::stopWarpForInternetPolicy()
{
    if (entries_)
        (void)entries_->cancelActiveWarp();
    if (const auto box = activeWarpDurabilityWaitCancellationBox_)
        box->finish(std::make_exception_ptr(CancellationError()));
    if (!runtimeState.get().isWarping)
        return;
    auto state = runtimeState.get();
    state.currentOperationDetail = "Stopping because internet use is paused.";
    runtimeState.set(std::move(state));
    if (services_.operationGate &&
        services_.operationGate->state().activeKind == TessellariumOperationKind::warpUpload)
        services_.operationGate->updateOperationDetail(TessellariumOperationKind::warpUpload,
                                                       "Stopping Zira because internet use is paused.");
}

QCoro::Task<void> TessellariumWarpController::registerFileProviderDomainForInstallLab(
    TessellariumFreshInstallationOwnerMutationAuthorization authorization)
{
    auto registering = domain_->registerFileProviderDomainForInstallLab(std::move(authorization));
    co_await std::move(registering);
}

QCoro::Task<std::string> TessellariumWarpController::removeFileProviderDomainForDiagnosticsUninstall(
    std::optional<TessellariumFreshInstallationOwnerMutationAuthorization> authorization)
{
    auto removing = domain_->removeFileProviderDomainForDiagnosticsUninstall(std::move(authorization));
    co_return co_await std::move(removing);
}

} // namespace tess
