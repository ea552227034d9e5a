#pragma once

#include "engine/model/BackupEngineSnapshotManifest.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tess {

class BackupEngineController;
class RenterdService;
class TessellariumOperationGate;

struct BackupEngineSnapshotDeleteReport {
    std::string deletedManifestKey;
    std::vector<std::string> deletedPayloadKeys;
    std::vector<std::string> failedPayloadDeletes;
    std::vector<std::string> deletedOtherObjectKeys;
    std::vector<std::string> failedOtherObjectDeletes;
    std::set<std::string> remainingObjectKeys;
    bool wasAlreadyAbsent = false;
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
    // Removes the manifest object and confirms it is gone.
    std::function<QCoro::Task<void>(std::string key)> deleteBackupBucketObject;
    std::function<QCoro::Task<void>(std::string reason)> refreshSeedRecoveryCheckpoint;
};

// Keys of objects the engine itself writes; only they can be orphans.
bool isEngineManagedBackupObjectKey(std::string_view key);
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
    BackupEngineSnapshotDeletion(BackupEngineController& controller, TessellariumOperationGate& gate,
                                 BackupEngineSnapshotDeletionServices services);

    QCoro::Task<BackupEngineSnapshotDeleteReport> deleteSnapshot(std::string manifestKey);

private:
    QCoro::Task<void> removeObjects(const std::vector<std::string>& keys, std::vector<std::string>& deleted,
                                    std::vector<std::string>& failed);
    void log(const std::string& message, bool isError = false);

    BackupEngineController& controller_;
    TessellariumOperationGate& gate_;
    BackupEngineSnapshotDeletionServices services_;
};

} // namespace tess
