// The service's object operations, carried out by its object transfer.

#include "renterd/RenterdService.h"

#include "renterd/objects/RenterdLocalObjectMetadataCleanup.h"
#include "renterd/objects/RenterdObjectTransfer.h"
#include "renterd/objects/RenterdRecoveryAnchorRequests.h"
#include "renterd/objects/RenterdWorkerObjectRead.h"
#include "renterd/supervisor/RenterdSupervisor.h"

namespace tess {

QCoro::Task<void> RenterdService::deleteObject(std::string key, std::string bucket, std::stop_token token)
{
    return objectTransfer().deleteObject(std::move(key), std::move(bucket), token);
}

QCoro::Task<std::string> RenterdService::downloadObjectData(std::string key, std::string bucket,
                                                            std::optional<double> timeout, std::stop_token token)
{
    return objectTransfer().downloadObjectData(std::move(key), std::move(bucket), timeout, token);
}

QCoro::Task<void> RenterdService::downloadObjectToFile(std::string key, std::filesystem::path destination,
                                                       std::string bucket, std::optional<double> timeout,
                                                       std::function<void(std::int64_t, std::int64_t, double)> progress,
                                                       std::stop_token token, bool flushesToDisk)
{
    return objectTransfer().downloadObjectToFile(std::move(key), std::move(destination), std::move(bucket), timeout,
                                                 std::move(progress), token, flushesToDisk);
}

QCoro::Task<std::string> RenterdService::downloadObjectToFileWithSHA256(
    std::string key, std::filesystem::path destination, std::string bucket, std::optional<double> timeout,
    std::function<void(std::int64_t, std::int64_t, double)> progress, std::stop_token token,
    bool flushesToDisk)
{
    return objectTransfer().downloadObjectToFileWithSHA256(std::move(key), std::move(destination),
                                                           std::move(bucket), timeout, std::move(progress),
                                                           token, flushesToDisk);
}

QCoro::Task<bool> RenterdService::requiredObjectsAreNetworkBacked(std::vector<std::string> keys, std::string bucket,
                                                                  std::stop_token token)
{
    return objectTransfer().requiredObjectsAreNetworkBacked(std::move(keys), std::move(bucket), token);
}

QCoro::Task<std::optional<std::int64_t>>
RenterdService::packedTailFillerBytesForRequiredObjects(std::vector<std::string> keys, std::string bucket,
                                                        std::stop_token token)
{
    return objectTransfer().packedTailFillerBytesForRequiredObjects(std::move(keys), std::move(bucket), token);
}

QCoro::Task<std::string> RenterdService::createMultipartUpload(std::string key, std::string bucket,
                                                               std::stop_token token)
{
    return objectTransfer().createMultipartUpload(std::move(key), std::move(bucket), token);
}

QCoro::Task<std::string> RenterdService::completeMultipartUpload(std::string key, std::string uploadID,
                                                                 std::vector<RenterdMultipartCompletedPart> parts,
                                                                 std::string bucket, std::stop_token token)
{
    return objectTransfer().completeMultipartUpload(std::move(key), std::move(uploadID), std::move(parts),
                                                    std::move(bucket), token);
}

QCoro::Task<void> RenterdService::abortMultipartUpload(std::string key, std::string uploadID, std::string bucket,
                                                       std::stop_token token)
{
    return objectTransfer().abortMultipartUpload(std::move(key), std::move(uploadID), std::move(bucket), token);
}

QCoro::Task<std::int64_t> RenterdService::listMultipartUploadedBytes(std::string key, std::string uploadID,
                                                                     std::string bucket, std::stop_token token)
{
    return objectTransfer().listMultipartUploadedBytes(std::move(key), std::move(uploadID), std::move(bucket), token);
}

QCoro::Task<RenterdObjectMetadata> RenterdService::verifyCommittedMultipartObject(std::string key,
                                                                                  std::int64_t expectedSize,
                                                                                  std::string expectedETag,
                                                                                  std::string bucket,
                                                                                  std::stop_token token)
{
    return objectTransfer().verifyCommittedMultipartObject(std::move(key), expectedSize, std::move(expectedETag),
                                                           std::move(bucket), token);
}

QCoro::Task<std::int64_t> RenterdService::promoteRequiredObjectsDirectly(
    std::vector<std::string> keys, std::string bucket, std::int64_t fallbackMinShards,
    std::int64_t fallbackTotalShards, bool usesPreset, std::chrono::system_clock::time_point deadline,
    std::stop_token token)
{
    return objectTransfer().promoteRequiredObjectsDirectly(std::move(keys), std::move(bucket), fallbackMinShards,
                                                           fallbackTotalShards, usesPreset, deadline, token);
}

QCoro::Task<RenterdObjectMetadata> RenterdService::uploadImmutableRecoveryBundleObject(std::string bytes,
                                                                                       std::string key,
                                                                                       std::int64_t minShards,
                                                                                       std::int64_t totalShards,
                                                                                       std::stop_token token)
{
    return objectTransfer().uploadImmutableRecoveryBundleObject(std::move(bytes), std::move(key), minShards,
                                                                totalShards, token);
}

QCoro::Task<RenterdCampaignCheckpointCreationReadinessEvidence>
RenterdService::verifyCampaignCheckpointCreationReadiness(std::int64_t requiredShardCount, std::stop_token token)
{
    return objectTransfer().verifyCampaignCheckpointCreationReadiness(requiredShardCount, token);
}

QCoro::Task<RenterdObjectMetadata> RenterdService::uploadCampaignCleanupRecoveryCheckpoint(std::string key,
                                                                                           std::string data,
                                                                                           std::int64_t minShards,
                                                                                           std::int64_t totalShards,
                                                                                           std::stop_token token)
{
    return objectTransfer().uploadCampaignCleanupRecoveryCheckpoint(std::move(key), std::move(data), minShards,
                                                                    totalShards, token);
}

namespace {

RenterdRecoveryAnchorNeeds recoveryAnchorNeeds(RenterdService& service)
{
    return RenterdRecoveryAnchorNeeds{
        .currentLaunchConfiguration = [&service] { return service.currentLaunchConfiguration(); },
        .localAPIPassword =
            [&service](const RenterdLaunchConfiguration& configuration) {
                return service.localAPIPassword(configuration);
            },
        .transfer = service.objectTransfer(),
        .logAction = [&service](std::string_view message) { service.logAction(message); },
    };
}

RenterdLocalObjectMetadataCleanupNeeds localObjectMetadataCleanupNeeds(RenterdService& service)
{
    return RenterdLocalObjectMetadataCleanupNeeds{
        .currentLaunchConfiguration = [&service] { return service.currentLaunchConfiguration(); },
        .localAPIPassword =
            [&service](const RenterdLaunchConfiguration& configuration) {
                return service.localAPIPassword(configuration);
            },
        .isLocalDatabaseMaintenanceActive =
            [&service] { return service.supervisor().isLocalDatabaseMaintenanceActive(); },
        .setLocalDatabaseMaintenanceActive =
            [&service](bool active) { service.supervisor().setLocalDatabaseMaintenanceActive(active); },
        .stopRenterd =
            [&service](bool suppressesAutomaticStart) {
                return service.stopRenterd(suppressesAutomaticStart);
            },
        .startRenterdAfterMaintenance = [&service] { service.startRenterdIfAllowed(true, false, false); },
        .waitForAPIResponse =
            [&service](RenterdLaunchConfiguration configuration, std::string apiPassword,
                       std::string timeoutMessage, bool isGenericWait, double timeoutSeconds,
                       std::stop_token token) {
                return service.supervisor().waitForAPIResponse(
                    std::move(configuration), std::move(apiPassword), std::move(timeoutMessage),
                    isGenericWait, timeoutSeconds, token);
            },
        .invalidateStorageUsageCaches =
            [&service] { service.collaborators().invalidateStorageUsageCaches(); },
        .logAction = [&service](std::string_view message) { service.logAction(message); },
    };
}

RenterdWorkerObjectRead::Needs workerObjectReadNeeds(RenterdService& service)
{
    return RenterdWorkerObjectRead::Needs{
        .transfer = service.objectTransfer(),
        .client = service.client(),
        .isNetworkSuspendedByInternetPolicy = service.isNetworkSuspendedByInternetPolicy,
    };
}

} // namespace

std::optional<RenterdWorkerObjectRead> RenterdWorkerObjectRead::prepare(RenterdService& service,
                                                                        const std::string& key,
                                                                        const std::string& bucket,
                                                                        std::optional<double> timeout)
{
    return prepareRead(workerObjectReadNeeds(service), key, bucket, timeout);
}

std::optional<RenterdWorkerObjectRead> RenterdWorkerObjectRead::prepareIntoFile(RenterdService& service,
                                                                                const std::string& key,
                                                                                const std::string& bucket,
                                                                                std::optional<double> timeout)
{
    return prepareReadIntoFile(workerObjectReadNeeds(service), key, bucket, timeout);
}

QCoro::Task<std::string> RenterdWorkerObjectRead::retryAfter(RenterdService& service,
                                                             std::exception_ptr failure,
                                                             std::stop_token token) const
{
    return retryReadAfter(workerObjectReadNeeds(service), std::move(failure), std::move(token));
}

QCoro::Task<std::string> RenterdWorkerObjectRead::retryIntoFileAfter(RenterdService& service,
                                                                     std::exception_ptr failure,
                                                                     std::filesystem::path destination,
                                                                     bool hashes, Progress progress,
                                                                     std::stop_token token) const
{
    return retryReadIntoFileAfter(workerObjectReadNeeds(service), std::move(failure), std::move(destination),
                                  hashes, std::move(progress), std::move(token));
}

QCoro::Task<std::int64_t> renterdLocalObjectRowWatermark(RenterdService& service, std::stop_token token)
{
    return renterdLocalObjectRowWatermark(localObjectMetadataCleanupNeeds(service), token);
}

QCoro::Task<RenterdBackupBucketMetadataCleanupReport>
cleanLocalObjectMetadata(RenterdService& service, std::vector<std::string> keptObjectKeys, std::string bucket,
                         std::string label, std::int64_t objectRowWatermark, std::stop_token token)
{
    return cleanLocalObjectMetadata(localObjectMetadataCleanupNeeds(service), std::move(keptObjectKeys),
                                    std::move(bucket), std::move(label), objectRowWatermark, token);
}

QCoro::Task<RenterdBackupBucketMetadataCleanupReport>
cleanAllLocalObjectMetadata(RenterdService& service, std::string bucket, std::string label,
                            std::int64_t objectRowWatermark, std::stop_token token)
{
    return cleanAllLocalObjectMetadata(localObjectMetadataCleanupNeeds(service), std::move(bucket),
                                       std::move(label), objectRowWatermark, token);
}

QCoro::Task<std::string> broadcastRecoveryAnchor(RenterdService& service, std::vector<std::uint8_t> payload,
                                                 std::stop_token token)
{
    return broadcastRecoveryAnchor(recoveryAnchorNeeds(service), std::move(payload), token);
}

QCoro::Task<std::vector<std::vector<std::uint8_t>>>
loadRecoveryAnchorWalletPayloads(RenterdService& service, bool includeUnconfirmed, std::stop_token token)
{
    return loadRecoveryAnchorWalletPayloads(recoveryAnchorNeeds(service), includeUnconfirmed, token);
}

QCoro::Task<std::vector<std::vector<std::uint8_t>>> loadPendingRecoveryAnchorPayloads(RenterdService& service,
                                                                                      std::stop_token token)
{
    return loadPendingRecoveryAnchorPayloads(recoveryAnchorNeeds(service), token);
}

} // namespace tess
