#pragma once

#include "engine/publication/RenterdManifestPublicationDaemon.h"
#include "engine/restore/BackupEngineSnapshotRestore.h"

#include <functional>
#include <utility>

namespace tess {

class BackupEngineController;

// The engine half of a durable publication and its resume, over the controller: its pending journal,
// run journal, manifest cache, presentation, activity log and the seed-recovery checkpoint of its runs
// environment. The daemon half is the service's. Open to subclasses so that a test can stop a process
// at an exact step of a publication.
class BackupEngineControllerManifestPublication : public RenterdManifestPublicationDaemon {
public:
    // `restoreNeeds` makes what the sample read of a verified entry needs, as a restore is given it.
    BackupEngineControllerManifestPublication(
        RenterdService& service, BackupEngineController& controller,
        std::function<BackupEngineSnapshotRestore::Needs()> restoreNeeds)
        : RenterdManifestPublicationDaemon(service), controller_(controller),
          restoreNeeds_(std::move(restoreNeeds))
    {
    }

    void recordProvisionalManifestKey(const std::optional<std::string>& finalKey) override;
    void recordRunJournalPhase(BackupEngineRunJournalPhase phase, const std::string& reason,
                               const std::optional<std::string>& manifestKey) override;
    QCoro::Task<void> verifyRemoteEntry(BackupEngineSnapshotEntry entry, std::stop_token token) override;
    void writeCachedManifest(const std::string& key, const std::string& bytes) override;
    void beginRenterdNetworkWait(const std::string& text) override;
    void noteRenterdNetworkProgress() override;
    void advanceFinalizeProgress(const std::string& text, BackupEngineFinalizePresentationStage stage,
                                 double fraction) override;
    void setPublishingCurrentBatchToHosts(bool publishing) override;
    void appendActivity(const std::string& text) override;
    // The presence check and the stale slab recovery of the engine's start-up reconciliation: one copy
    // of each rule for both.
    QCoro::Task<bool> allPendingPayloadObjectsPresentRemotely(std::vector<std::string> keys,
                                                              std::stop_token token) override;
    QCoro::Task<bool> cleanStaleLocalSlabMetadata(std::vector<std::string> keys,
                                                  std::stop_token token) override;

    const std::optional<BackupEnginePendingSnapshotState>& pendingSnapshot() const override;
    void removeCachedManifest(const std::string& key) override;
    void setActivityDescription(const std::string& text) override;
    void throwIfBackgroundWorkMustStop() override;
    std::filesystem::path keepForDiagnosis(const std::string& finalKey, const std::string& manifestBytes) override;
    QCoro::Task<std::int64_t> createRecoveryCheckpoint(BackupEngineSnapshotManifest manifest, std::string key,
                                                       RenterdUploadRedundancySettings redundancy,
                                                       std::stop_token token) override;
    void recordConfirmedProtection(const std::vector<std::string>& sourceRoots) override;
    QCoro::Task<void> clearFinalizedPendingSnapshot(std::stop_token token) override;
    void scheduleRecoveryAndRetentionMaintenance(double delaySeconds) override;
    void markBackupFinished(const std::string& activityDescription) override;
    void resolveUnresolvedBackupFailure() override;
    void resetFlowUploadSpeed() override;

private:
    BackupEngineController& controller_;
    std::function<BackupEngineSnapshotRestore::Needs()> restoreNeeds_;
};

} // namespace tess
