#include "app/presentation/TessellariumRestoreBrowserBackupSide.h"

#include "engine/controller/BackupEngineController.h"
#include "engine/controller/BackupEngineControllerPartNeeds.h"
#include "engine/restore/BackupEngineRestoreBrowser.h"
#include "engine/restore/BackupEngineSnapshotDeletion.h"
#include "engine/retention/BackupEnginePendingSnapshotDeletionJob.h"
#include "engine/restore/BackupEngineSnapshotRestore.h"
#include "engine/runs/BackupEngineStorageCostLog.h"
#include "engine/runs/BackupEngineRunsEnvironment.h"
#include "renterd/RenterdService.h"
#include "renterd/internet/TessellariumInternetUsageService.h"
#include "renterd/objects/RenterdObjectTransfer.h"

#include <algorithm>

namespace tess {

namespace {

TessellariumUserInitiatedTransferKind transferKindOf(const std::string& kind)
{
    if (kind == "warpRestore")
        return TessellariumUserInitiatedTransferKind::warpRestore;
    if (kind == "warpDownload")
        return TessellariumUserInitiatedTransferKind::warpDownload;
    if (kind == "seedRecovery")
        return TessellariumUserInitiatedTransferKind::seedRecovery;
    return TessellariumUserInitiatedTransferKind::restore;
}

} // namespace

TessellariumRestoreBrowserBackupSide::TessellariumRestoreBrowserBackupSide(BackupEngineController& engine,
                                                                           TessellariumOperationGate& gate,
                                                                           RenterdService* renterd,
                                                                           TessellariumInternetUsageService* internetUsage)
    : engine_(engine), gate_(gate), renterd_(renterd)
{
    BackupEngineRestoreServices restoreServices;
    restoreServices.renterd = renterd;
    // Paid work on the storage network is bracketed by the engine's cost lines.
    if (renterd)
        restoreServices.storageCostLog = engine.storageCostLog();
    if (internetUsage) {
        restoreServices.beginUserInitiatedTransfer = [internetUsage](std::string kind, std::string operationName,
                                                                     bool skips) {
            return internetUsage->beginUserInitiatedTransfer(transferKindOf(kind), std::move(operationName), skips);
        };
        restoreServices.endUserInitiatedTransfer = [internetUsage](const std::optional<std::string>& approval) {
            internetUsage->endUserInitiatedTransfer(approval);
        };
    }
    restore_ = std::make_unique<BackupEngineSnapshotRestore>(snapshotRestoreNeeds(engine), gate,
                                                             std::move(restoreServices));
    BackupEngineRestoreBrowserServices browserServices;
    browserServices.renterd = renterd;
    // While the internet usage policy holds transfers back, the browser shows the cached snapshots.
    if (internetUsage)
        browserServices.blocksAutomaticTransfers = [internetUsage] { return internetUsage->state.get().blocksAutomaticTransfers(); };
    browser_ = std::make_unique<BackupEngineRestoreBrowser>(restoreBrowserNeeds(engine), gate, *restore_,
                                                            std::move(browserServices));
    makeDeletion();
}

TessellariumRestoreBrowserBackupSide::~TessellariumRestoreBrowserBackupSide() = default;

namespace {

QCoro::Task<void> runQueuedDeletionsOf(std::weak_ptr<TessellariumRestoreBrowserBackupSide*> weak, std::stop_token token)
{
    const auto side = weak.lock();
    if (!side)
        co_return;
    co_await (*side)->runQueuedDeletions(std::move(token));
}

} // namespace

QCoro::Task<void> TessellariumRestoreBrowserBackupSide::runQueuedDeletions(std::stop_token token)
{
    try {
        (void)co_await runPendingSnapshotDeletionJob(pendingSnapshotDeletionJobNeeds(engine_), gate_, *deletion_,
                                                     std::move(token));
    } catch (...) {
    }
}

void TessellariumRestoreBrowserBackupSide::installSnapshotDeletionCheckpointSteps(Preflight preflight,
                                                                                BundleKeys bundleKeys,
                                                                                CheckpointRefresh refresh,
                                                                                DeferrableFailure isDeferrable)
{
    preflight_ = std::move(preflight);
    bundleKeys_ = std::move(bundleKeys);
    refresh_ = std::move(refresh);
    isDeferrable_ = std::move(isDeferrable);
    makeDeletion();
}

void TessellariumRestoreBrowserBackupSide::makeDeletion()
{
    BackupEngineSnapshotDeletionServices services;
    services.renterd = renterd_;
    if (renterd_) {
        auto* engine = &engine_;
        auto* renterd = renterd_;
        services.loadLocalManifestIndex = [engine] { return engine->loadLocalManifestIndex(); };
        // The runs environment lists the bucket for the engine already, keys without outer slashes.
        services.listBackupObjects = [engine]() -> QCoro::Task<std::vector<std::string>> {
            auto listing = engine->runsEnvironment()->listBackupObjectKeys("", {});
            auto keys = co_await std::move(listing);
            std::sort(keys.begin(), keys.end());
            co_return keys;
        };
        services.deleteBackupBucketObject = [renterd](std::string key) -> QCoro::Task<void> {
            auto removal = renterd->deleteObject(std::move(key), RenterdObjectTransfer::kBackupBucket);
            co_await std::move(removal);
        };
        // Zira's answers as the engine's start-up environment holds them: the Backup payloads its
        // visible manifests name stay, and nothing is deleted while a local Zira change waits.
        services.warpReferencedBackupPayloadKeys = [engine] {
            const auto startup = engine->startupEnvironment();
            return startup ? startup->warpReferencedBackupPayloadKeys() : std::set<std::string>{};
        };
        services.requireReconciledWarpState = [engine](const std::string& operation) {
            if (const auto startup = engine->startupEnvironment())
                startup->requireReconciledWarpState(operation);
        };
        // The daemon's local records of a deletion made while the engine runs are cleaned at a pause.
        services.deferSnapshotDeleteMetadataCleanup = [engine](const std::string& manifestKey) {
            engine->scheduleDeferredSnapshotDeleteMetadataCleanup(manifestKey);
        };
        services.storageCostLog = engine_.storageCostLog();
    }
    services.isStartupPendingSnapshotRecoveryRunning = [engine = &engine_] {
        return engine->isStartupPendingSnapshotRecoveryRunning();
    };
    if (preflight_)
        services.preflightSnapshotDeletion = preflight_;
    if (bundleKeys_)
        services.listRecoveryBundleKeys = bundleKeys_;
    if (refresh_)
        services.refreshSeedRecoveryCheckpoint = refresh_;
    if (isDeferrable_)
        services.isDeferrableRecoveryProtectionFailure = isDeferrable_;
    deletion_ = std::make_unique<BackupEngineSnapshotDeletion>(snapshotDeletionNeeds(engine_), gate_,
                                                               std::move(services));
    // Queued deletions go on in the background through this side's deletion while it exists.
    engine_.setPendingSnapshotDeletionJob([weak = std::weak_ptr<TessellariumRestoreBrowserBackupSide*>(lifetime_)](
                                              std::stop_token token) { return runQueuedDeletionsOf(weak, std::move(token)); });
}

QCoro::Task<void> TessellariumRestoreBrowserBackupSide::deleteSnapshot(std::string manifestKey)
{
    // The person's deletion runs at once rather than only queueing: the browser keeps a queued deletion
    // listed as "Deletion queued safely" until the background job, at least five minutes away, finishes
    // it, so a queue-only request would leave the backup the window just called deleted in its list.
    // Every deferral rule still applies, and a deferred or failed run leaves the key queued for that job.
    auto deleting = deletion_->deleteSnapshot(std::move(manifestKey), true, 1, 1, false);
    (void)co_await std::move(deleting);
}

} // namespace tess
