#include "engine/recovery/RenterdBackupEngineRecoveryCheckpointEnvironment.h"

#include "core/TessellariumSeedPhraseWords.h"
#include "engine/retention/BackupEngineRetentionPlanner.h"
#include "renterd/RenterdService.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/configuration/TessellariumRedundancySettingsStore.h"
#include "renterd/livestate/RenterdLiveStateRefresher.h"
#include "renterd/livestate/RenterdWorthwhilePruning.h"
#include "renterd/objects/RenterdDurableCommitRules.h"
#include "renterd/objects/RenterdObjectTransfer.h"
#include "renterd/objects/RenterdRecoveryAnchorRequests.h"
#include "renterd/records/RenterdJSON.h"
#include "renterd/records/RenterdObjectRecords.h"
#include "renterd/seed/RenterdWalletSeedCustody.h"
#include "renterd/seedrecovery/RenterdSeedRecovery.h"

#include <stdexcept>

namespace tess {

RenterdBackupEngineRecoveryCheckpointEnvironment::RenterdBackupEngineRecoveryCheckpointEnvironment(
    RenterdService& service, std::function<BackupEngineConfiguration()> heldConfiguration)
    : service_(service), heldConfiguration_(std::move(heldConfiguration))
{
}

QCoro::Task<std::string> RenterdBackupEngineRecoveryCheckpointEnvironment::walletSeedPhrase(std::stop_token)
{
    // The keychain is read off the main thread; the legacy places are read (and migrated) only when
    // the keychain holds nothing.
    if (const auto cached = co_await loadCachedActiveWalletSeed())
        co_return normalizedSeedPhrase(*cached);
    if (auto migrated = activeWalletSeedPhrase(service_.currentLaunchConfiguration()))
        co_return normalizedSeedPhrase(*migrated);
    throw RenterdServiceError::withText(RenterdServiceError::Kind::persistedStateUnreadable,
                                        "No persisted renterd wallet seed phrase exists yet.");
}

QCoro::Task<std::vector<std::string>>
RenterdBackupEngineRecoveryCheckpointEnvironment::listBackupObjectKeys(std::string prefix, std::stop_token token)
{
    co_return co_await service_.objectTransfer().listBackupObjectKeys(std::move(prefix), false, token);
}

QCoro::Task<std::string> RenterdBackupEngineRecoveryCheckpointEnvironment::downloadBackupObject(std::string key,
                                                                                                std::stop_token token)
{
    co_return co_await service_.downloadObjectData(std::move(key), RenterdObjectTransfer::kBackupBucket, std::nullopt,
                                                   token);
}

QCoro::Task<std::string> RenterdBackupEngineRecoveryCheckpointEnvironment::downloadPinnedObject(std::string pinnedObjectJSON,
                                                                                                std::stop_token token)
{
    co_return co_await service_.seedRecovery().downloadPinnedObjectForRecovery(std::move(pinnedObjectJSON), 90, token);
}

QCoro::Task<std::string> RenterdBackupEngineRecoveryCheckpointEnvironment::downloadBackupObjectToFile(
    std::string key, std::filesystem::path destination, std::stop_token token)
{
    // A scratch copy: the read-back consumes it at once and never needs it on the disk for good.
    co_return co_await service_.objectTransfer().downloadObjectToFileWithSHA256(
        std::move(key), std::move(destination), RenterdObjectTransfer::kBackupBucket, std::nullopt, {}, token, false);
}

QCoro::Task<std::string> RenterdBackupEngineRecoveryCheckpointEnvironment::downloadPinnedObjectToFile(
    std::string pinnedObjectJSON, std::filesystem::path destination, std::stop_token token)
{
    co_return co_await service_.seedRecovery().downloadPinnedObjectForRecoveryToFile(std::move(pinnedObjectJSON), 90,
                                                                                     std::move(destination), token);
}

QCoro::Task<std::optional<std::string>>
RenterdBackupEngineRecoveryCheckpointEnvironment::objectMetadataJSON(std::string key, std::string bucket,
                                                                     std::stop_token token)
{
    co_return co_await service_.fetchObjectMetadata(std::move(key), std::move(bucket), token);
}

QCoro::Task<void>
RenterdBackupEngineRecoveryCheckpointEnvironment::ensureObjectMetadataBucket(std::string bucket,
                                                                             std::stop_token token)
{
    auto configuration = service_.currentLaunchConfiguration();
    auto password = service_.localAPIPassword(configuration);
    ensuredReads_.reset();
    co_await service_.objectTransfer().ensureBucket(std::move(bucket), configuration, password, token);
    ensuredReads_ = EnsuredReads{std::move(configuration), std::move(password)};
}

QCoro::Task<std::optional<std::string>>
RenterdBackupEngineRecoveryCheckpointEnvironment::objectMetadataJSONInEnsuredBucket(std::string key,
                                                                                    std::string bucket,
                                                                                    std::stop_token token)
{
    if (!ensuredReads_)
        co_return co_await service_.objectTransfer().fetchObjectMetadataInEnsuredBucket(
            std::move(key), std::move(bucket), token);
    std::exception_ptr failure;
    try {
        auto reading = service_.objectTransfer().fetchObjectMetadataInEnsuredBucket(
            std::move(key), std::move(bucket), ensuredReads_->configuration, ensuredReads_->apiPassword,
            token);
        co_return co_await std::move(reading);
    } catch (...) {
        failure = std::current_exception();
    }
    ensuredReads_.reset();
    std::rethrow_exception(failure);
}

QCoro::Task<RenterdRecoveryBootstrapDatabaseState>
RenterdBackupEngineRecoveryCheckpointEnvironment::makeRecoveryBootstrapDatabaseState(
    std::string bundleKey, std::string objectMetadataJSON, std::int64_t totalShards, std::stop_token token)
{
    auto metadata = decodeRenterdJSON<RenterdObjectMetadata>(objectMetadataJSON);
    const auto exported = co_await service_.seedRecovery().makeRecoveryBootstrapDatabaseState(
        std::move(bundleKey), std::move(metadata), totalShards, token);
    RenterdRecoveryBootstrapDatabaseState state;
    state.version = 4;
    state.createdAt = exported.createdAt;
    state.bundleKey = exported.bundleKey;
    state.highestMigrationID = exported.highestMigrationID;
    state.expectedContractIDHexes = exported.expectedContractIDHexes;
    state.expectedHostPublicKeyHexes = exported.expectedHostPublicKeyHexes;
    state.compressedSQLScriptBase64 = exported.scriptBase64;
    state.compressedSQLScriptSize = exported.scriptSize;
    state.sqlScriptSHA256 = exported.scriptSHA256;
    co_return state;
}

QCoro::Task<std::optional<std::string>>
RenterdBackupEngineRecoveryCheckpointEnvironment::pinnedObjectJSON(std::string key, std::stop_token token)
{
    co_return co_await service_.fetchPinnedObject(std::move(key), RenterdObjectTransfer::kBackupBucket, token);
}

QCoro::Task<void> RenterdBackupEngineRecoveryCheckpointEnvironment::uploadRecoveryBundle(std::string bytes,
                                                                                         std::string key,
                                                                                         std::int64_t minShards,
                                                                                         std::int64_t totalShards,
                                                                                         std::stop_token token)
{
    (void)co_await service_.uploadImmutableRecoveryBundleObject(std::move(bytes), std::move(key), minShards,
                                                                totalShards, token);
}

QCoro::Task<void> RenterdBackupEngineRecoveryCheckpointEnvironment::uploadRecoveryBundleFile(
    std::filesystem::path file, std::string key, std::int64_t minShards, std::int64_t totalShards,
    std::stop_token token)
{
    (void)co_await service_.objectTransfer().uploadImmutableRecoveryBundleFile(
        std::move(file), std::move(key), minShards, totalShards, token);
}

std::optional<std::int64_t>
RenterdBackupEngineRecoveryCheckpointEnvironment::highestArchivedRecoveryGeneration(const std::string& seed)
{
    return archivedRecoveryGeneration ? archivedRecoveryGeneration(seed) : std::nullopt;
}

std::optional<std::string> RenterdBackupEngineRecoveryCheckpointEnvironment::automaticTransfersHeldBack()
{
    const auto internet = internetUsageState ? internetUsageState() : TessellariumInternetUsageService::shared().state.get();
    if (!internet.blocksAutomaticTransfers())
        return std::nullopt;
    return internet.statusDescription();
}

QCoro::Task<void> RenterdBackupEngineRecoveryCheckpointEnvironment::beginDurableUploadSession(std::stop_token token)
{
    auto beginning = service_.objectTransfer().beginDurableBackupUploadSession(token);
    co_await std::move(beginning);
}

QCoro::Task<void> RenterdBackupEngineRecoveryCheckpointEnvironment::endDurableUploadSession()
{
    auto ending = service_.objectTransfer().endDurableBackupUploadSession();
    co_await std::move(ending);
}

// The same recoveries a payload upload's dedicated waits run; each records its own failure with the
// daemon service and lets the next attempt decide.
QCoro::Task<void> RenterdBackupEngineRecoveryCheckpointEnvironment::recoverBeforeUploadRetry(
    TessellariumRecoveryUploadRetryKind kind, std::stop_token token)
{
    using Kind = TessellariumRecoveryUploadRetryKind;
    try {
        switch (kind) {
        case Kind::apiRecovery: {
            auto recovery = service_.recoverForBackupObjectRead(token);
            co_await std::move(recovery);
            break;
        }
        case Kind::uploadAccounts:
        case Kind::hostHealth: {
            const auto configuration = service_.currentLaunchConfiguration();
            const auto password = service_.localAPIPassword(configuration);
            auto recovery = service_.objectTransfer().recoverWorkerAccountsForPackedRetry(
                false, RenterdCommitRecoveryCause::workerAccountResync, configuration, password, std::nullopt, token);
            co_await std::move(recovery);
            break;
        }
        case Kind::hostPricing:
        case Kind::stalledUpload: {
            auto preparation = service_.objectTransfer().prepareUploadRecovery(true, token);
            co_await std::move(preparation);
            break;
        }
        }
    } catch (...) {
        service_.recordFailure(std::current_exception());
    }
}

QCoro::Task<void> RenterdBackupEngineRecoveryCheckpointEnvironment::recoverBeforeDurabilityRead(
    std::chrono::system_clock::time_point deadline, std::stop_token token)
{
    const auto configuration = service_.currentLaunchConfiguration();
    const auto password = service_.localAPIPassword(configuration);
    auto recover = service_.collaborators().recoverForDurableBackupPublication;
    co_await recover(configuration, password, deadline, token);
}

QCoro::Task<void> RenterdBackupEngineRecoveryCheckpointEnvironment::deleteBackupObject(std::string key,
                                                                                       std::stop_token token)
{
    co_await service_.deleteObject(std::move(key), RenterdObjectTransfer::kBackupBucket, token);
}

QCoro::Task<std::optional<TessellariumRecoveryDatabaseCopy>>
RenterdBackupEngineRecoveryCheckpointEnvironment::exportRecoveryDatabaseCopy(std::stop_token token)
{
    auto exporting = service_.objectTransfer().exportRecoverySQLiteBackupDescriptor(token);
    co_return TessellariumRecoveryDatabaseCopy(co_await std::move(exporting));
}

QCoro::Task<std::string>
RenterdBackupEngineRecoveryCheckpointEnvironment::broadcastRecoveryAnchor(std::vector<std::uint8_t> payload,
                                                                          std::stop_token token)
{
    co_return co_await tess::broadcastRecoveryAnchor(service_, std::move(payload), token);
}

QCoro::Task<std::vector<std::vector<std::uint8_t>>>
RenterdBackupEngineRecoveryCheckpointEnvironment::walletAnchorPayloads(bool includeUnconfirmed, std::stop_token token)
{
    co_return co_await loadRecoveryAnchorWalletPayloads(service_, includeUnconfirmed, token);
}

TessellariumRecoveryAppConfiguration RenterdBackupEngineRecoveryCheckpointEnvironment::ownerRecoverySettings()
{
    TessellariumRecoveryAppConfiguration settings;
    settings.backupConfiguration = heldConfiguration_().normalized();
    settings.protectionLevel = redundancySettings ? redundancySettings->selectedPreset.get() : TessellariumRedundancyPreset::saver;
    const auto internet = internetUsageState ? internetUsageState() : TessellariumInternetUsageService::shared().state.get();
    settings.internetPolicyRawValue = std::string(rawValue(internet.policy));
    settings.customUploadMegabitsPerSecond = internet.customUploadMegabitsPerSecond;
    settings.customDownloadMegabitsPerSecond = internet.customDownloadMegabitsPerSecond;
    if (retentionPolicy)
        settings.backupLevel = recoveryBackupLevel(retentionPolicy());
    settings.commonDocumentsEnabled = settings.backupConfiguration.protectionSourceSelection.presets.contains(
        BackupEngineProtectionSourcePreset::commonDocuments);
    return settings;
}

bool RenterdBackupEngineRecoveryCheckpointEnvironment::isSupportedBackupLevel(
    const std::map<std::string, std::int64_t>& level)
{
    if (level.empty())
        return true;
    try {
        return matchingRetentionPreset(recoveryRetentionPolicy(level)).has_value();
    } catch (...) {
        return false;
    }
}

void RenterdBackupEngineRecoveryCheckpointEnvironment::log(const std::string& message, bool isError)
{
    if (logLine)
        logLine(message, isError);
}

bool RenterdBackupEngineRecoveryCheckpointEnvironment::isConsensusSynced()
{
    return service_.liveState.get().isConsensusSynced;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>>
RenterdBackupEngineRecoveryCheckpointEnvironment::bufferedBackupBytes()
{
    const auto& live = service_.liveState.get();
    return std::pair{live.backupBucketBufferedPackedBytesUsed, live.backupBucketUnfinishedObjectBytesUsed};
}

std::optional<std::set<std::string>>
RenterdBackupEngineRecoveryCheckpointEnvironment::retentionKeptManifestKeys(
    const std::vector<BackupEngineSnapshotSummary>& summaries, std::chrono::system_clock::time_point now,
    const std::function<BackupEngineSnapshotManifest(const std::string&)>& load)
{
    if (!retentionPolicy || (retentionPolicyUnreadable && retentionPolicyUnreadable()))
        return std::nullopt;
    return retentionKeptSnapshotKeys(summaries, now, retentionPolicy(), load);
}

std::shared_ptr<BackupEngineRecoveryCheckpoints> makeRenterdRecoveryCheckpoints(
    RenterdService& service, BackupEngineRecoveryCheckpoints::Needs engine,
    std::function<BackupEngineConfiguration()> heldConfiguration,
    TessellariumRedundancySettingsStore* redundancySettings,
    std::function<BackupEngineRetentionPolicy()> retentionPolicy,
    std::function<void(const std::string& message, bool isError)> logLine,
    std::function<std::optional<std::int64_t>(const std::string& seed)> archivedRecoveryGeneration,
    std::function<bool()> retentionPolicyUnreadable)
{
    auto environment = std::make_shared<RenterdBackupEngineRecoveryCheckpointEnvironment>(
        service, std::move(heldConfiguration));
    environment->archivedRecoveryGeneration = std::move(archivedRecoveryGeneration);
    environment->redundancySettings = redundancySettings;
    environment->retentionPolicy = std::move(retentionPolicy);
    environment->retentionPolicyUnreadable = std::move(retentionPolicyUnreadable);
    environment->logLine = std::move(logLine);
    auto checkpoints =
        std::make_shared<BackupEngineRecoveryCheckpoints>(std::move(engine), std::move(environment));
    // The storage cleanup of the same daemon tells its own account's history from another computer's
    // through these checkpoints' anchor journal; checkpoints that are gone can no longer tell.
    service.liveStateRefresher().worthwhilePruning().installSharedAccountCheck(
        [weak = std::weak_ptr<BackupEngineRecoveryCheckpoints>(checkpoints)](
            std::stop_token token) -> QCoro::Task<std::optional<std::string>> {
            const auto held = weak.lock();
            if (!held)
                throw std::runtime_error("the backup engine's recovery checkpoints are gone");
            auto checking = held->anotherComputersRecoveryGeneration(token);
            const auto generation = co_await std::move(checking);
            if (!generation)
                co_return std::nullopt;
            const std::string upTo = "recovery checkpoint generation " + std::to_string(*generation);
            co_return "another computer recovered from this account's words keeps its backups, up to " +
                upTo + ", in the storage contracts this computer holds too, so none of them is pruned";
        });
    return checkpoints;
}

} // namespace tess
