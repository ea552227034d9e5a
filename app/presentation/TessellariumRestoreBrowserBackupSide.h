#pragma once

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <stop_token>
#include <set>
#include <string>
#include <vector>

// The backup engine's side of the restore browser as the program builds it: the browser of the
// engine's snapshots, the restore of selected items and the manual deletion of one snapshot, over
// the storage daemon and the internet usage policy.
namespace tess {

class BackupEngineController;
class BackupEngineRestoreBrowser;
class BackupEngineSnapshotDeletion;
class BackupEngineSnapshotRestore;
class RenterdService;
class TessellariumInternetUsageService;
class TessellariumOperationGate;

class TessellariumRestoreBrowserBackupSide {
public:
    // Without a daemon service nothing is listed, downloaded or deleted ("not available"); without the
    // internet usage service every download is refused.
    TessellariumRestoreBrowserBackupSide(BackupEngineController& engine, TessellariumOperationGate& gate,
                                         RenterdService* renterd, TessellariumInternetUsageService* internetUsage);
    ~TessellariumRestoreBrowserBackupSide();

    BackupEngineController& engine() { return engine_; }
    BackupEngineRestoreBrowser& browser() { return *browser_; }
    // One manual deletion: position 1 of a run of 1, not a resumption of queued deletions.
    QCoro::Task<void> deleteSnapshot(std::string manifestKey);
    // The queued deletions in the background (the pending-snapshot-deletion job's body).
    QCoro::Task<void> runQueuedDeletions(std::stop_token token);

    // The seed-recovery checkpoint steps of a deletion: what the retained recovery bundles protect, the
    // bundles' own keys, the checkpoint over what is left, and which preflight refusal only asks to wait
    // for a confirmed checkpoint (the deletion is then queued). Until the composition root installs the
    // engine's recovery checkpoints, all refuse, so no snapshot is ever removed without a checkpoint that
    // covers the rest.
    using Preflight = std::function<QCoro::Task<std::set<std::string>>()>;
    using BundleKeys = std::function<QCoro::Task<std::vector<std::string>>()>;
    using CheckpointRefresh = std::function<QCoro::Task<void>(std::string reason)>;
    using DeferrableFailure = std::function<bool(const std::exception_ptr&)>;
    void installSnapshotDeletionCheckpointSteps(Preflight preflight, BundleKeys bundleKeys, CheckpointRefresh refresh,
                                                DeferrableFailure isDeferrable = {});

private:
    void makeDeletion();

    BackupEngineController& engine_;
    TessellariumOperationGate& gate_;
    RenterdService* renterd_;
    Preflight preflight_;
    BundleKeys bundleKeys_;
    CheckpointRefresh refresh_;
    DeferrableFailure isDeferrable_;
    std::unique_ptr<BackupEngineSnapshotRestore> restore_;
    std::unique_ptr<BackupEngineRestoreBrowser> browser_;
    std::unique_ptr<BackupEngineSnapshotDeletion> deletion_;
    // The engine's queued-deletion job reaches this side only while it exists.
    std::shared_ptr<TessellariumRestoreBrowserBackupSide*> lifetime_ =
        std::make_shared<TessellariumRestoreBrowserBackupSide*>(this);
};

} // namespace tess
