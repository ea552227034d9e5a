#pragma once

#include "engine/retention/BackupEngineRetentionPolicy.h"

#include "engine/recovery/BackupEngineRecoveryCheckpoints.h"
#include "engine/scan/BackupEngineSourceConfiguration.h"

#include "renterd/internet/TessellariumInternetUsageService.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"

#include <functional>

namespace tess {

class RenterdService;
class TessellariumRedundancySettingsStore;

// What recovery checkpoints need, over the daemon service: the backup bucket, the wallet's anchors and
// the seed the service keeps, and the owner's settings as the engine and the shared stores hold them.
// The backup level is the retention choice by its fields; a bundle carries it only when it is one of
// the retention presets (or none, as bundles made before it was carried), and any other is refused
// rather than trusted unchecked.
class RenterdBackupEngineRecoveryCheckpointEnvironment : public BackupEngineRecoveryCheckpointEnvironment {
public:
    // `heldConfiguration`: the owner's source folders, pause, selection and confirmed dates as the engine
    // holds them now, which a bundle carries.
    RenterdBackupEngineRecoveryCheckpointEnvironment(
        RenterdService& service, std::function<BackupEngineConfiguration()> heldConfiguration);

    // The user's redundancy choice; without one the saver preset is recorded.
    TessellariumRedundancySettingsStore* redundancySettings = nullptr;
    // The internet usage policy's state; without one the shared service's.
    std::function<TessellariumInternetUsageState()> internetUsageState;
    // The user's retention choice; without one no level is carried and every manifest is.
    std::function<BackupEngineRetentionPolicy()> retentionPolicy;
    // Whether the saved retention choice could not be read: then every manifest is carried.
    std::function<bool()> retentionPolicyUnreadable;
    // Where activity-log lines go; without one they are dropped.
    std::function<void(const std::string& message, bool isError)> logLine;
    // The Recovery Lab's probe of a pending archive of the seed; none when not set.
    std::function<std::optional<std::int64_t>(const std::string& seed)> archivedRecoveryGeneration;

    QCoro::Task<std::string> walletSeedPhrase(std::stop_token token) override;
    std::optional<std::set<std::string>> retentionKeptManifestKeys(
        const std::vector<BackupEngineSnapshotSummary>& summaries, std::chrono::system_clock::time_point now,
        const std::function<BackupEngineSnapshotManifest(const std::string&)>& load) override;
    QCoro::Task<std::vector<std::string>> listBackupObjectKeys(std::string prefix, std::stop_token token) override;
    QCoro::Task<std::string> downloadBackupObject(std::string key, std::stop_token token) override;
    QCoro::Task<std::string> downloadPinnedObject(std::string pinnedObjectJSON, std::stop_token token) override;
    QCoro::Task<std::string> downloadBackupObjectToFile(std::string key, std::filesystem::path destination,
                                                        std::stop_token token) override;
    QCoro::Task<std::string> downloadPinnedObjectToFile(std::string pinnedObjectJSON, std::filesystem::path destination,
                                                        std::stop_token token) override;
    QCoro::Task<std::optional<std::string>> objectMetadataJSON(std::string key, std::string bucket,
                                                               std::stop_token token) override;
    QCoro::Task<void> ensureObjectMetadataBucket(std::string bucket, std::stop_token token) override;
    QCoro::Task<std::optional<std::string>>
    objectMetadataJSONInEnsuredBucket(std::string key, std::string bucket, std::stop_token token) override;
    QCoro::Task<std::optional<std::string>> pinnedObjectJSON(std::string key, std::stop_token token) override;
    QCoro::Task<void> uploadRecoveryBundle(std::string bytes, std::string key, std::int64_t minShards,
                                           std::int64_t totalShards, std::stop_token token) override;
    QCoro::Task<void> uploadRecoveryBundleFile(std::filesystem::path file, std::string key,
                                               std::int64_t minShards, std::int64_t totalShards,
                                               std::stop_token token) override;
    std::optional<std::string> automaticTransfersHeldBack() override;
    std::optional<std::int64_t> highestArchivedRecoveryGeneration(const std::string& seed) override;
    QCoro::Task<void> beginDurableUploadSession(std::stop_token token) override;
    QCoro::Task<void> endDurableUploadSession() override;
    QCoro::Task<void> recoverBeforeUploadRetry(TessellariumRecoveryUploadRetryKind kind, std::stop_token token) override;
    // The supervisor's recovery for durable publication, as the durable waits of publication use it.
    QCoro::Task<void> recoverBeforeDurabilityRead(std::chrono::system_clock::time_point deadline,
                                                  std::stop_token token) override;
    QCoro::Task<void> deleteBackupObject(std::string key, std::stop_token token) override;
    QCoro::Task<std::optional<TessellariumRecoveryDatabaseCopy>>
    exportRecoveryDatabaseCopy(std::stop_token token) override;
    QCoro::Task<RenterdRecoveryBootstrapDatabaseState>
    makeRecoveryBootstrapDatabaseState(std::string bundleKey, std::string objectMetadataJSON,
                                       std::int64_t totalShards, std::stop_token token) override;
    QCoro::Task<std::string> broadcastRecoveryAnchor(std::vector<std::uint8_t> payload, std::stop_token token) override;
    QCoro::Task<std::vector<std::vector<std::uint8_t>>> walletAnchorPayloads(bool includeUnconfirmed,
                                                                           std::stop_token token) override;
    TessellariumRecoveryAppConfiguration ownerRecoverySettings() override;
    bool isSupportedBackupLevel(const std::map<std::string, std::int64_t>& level) override;
    void log(const std::string& message, bool isError) override;
    bool isConsensusSynced() override;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> bufferedBackupBytes() override;

private:
    RenterdService& service_;
    std::function<BackupEngineConfiguration()> heldConfiguration_;
    // The daemon's address and password as the last bucket check read them: the reads in a bucket made
    // sure of take them from here rather than each reading them again. Dropped at a failed read, so
    // that the reads after a restart of the daemon read them afresh.
    struct EnsuredReads {
        RenterdLaunchConfiguration configuration;
        std::string apiPassword;
    };
    std::optional<EnsuredReads> ensuredReads_;
};

// The engine's recovery checkpoints over the daemon service, as the program composes them.
std::shared_ptr<BackupEngineRecoveryCheckpoints> makeRenterdRecoveryCheckpoints(
    RenterdService& service, BackupEngineRecoveryCheckpoints::Needs engine,
    std::function<BackupEngineConfiguration()> heldConfiguration,
    TessellariumRedundancySettingsStore* redundancySettings,
    std::function<BackupEngineRetentionPolicy()> retentionPolicy,
    std::function<void(const std::string& message, bool isError)> logLine,
    std::function<std::optional<std::int64_t>(const std::string& seed)> archivedRecoveryGeneration = {},
    std::function<bool()> retentionPolicyUnreadable = {});

} // namespace tess
