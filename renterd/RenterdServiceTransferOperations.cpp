// The service's Zira uploads, recovery reads and recoveries before retries, carried out by its object
// transfer.

#include "renterd/RenterdService.h"

#include "renterd/objects/RenterdDatabaseFiles.h"
#include "renterd/objects/RenterdObjectTransfer.h"

namespace tess {

QCoro::Task<RenterdObjectMetadata>
RenterdService::withTemporaryWarpUploadPacking(bool usesUploadPacking,
                                               std::optional<RenterdUploadRedundancySettings> redundancy,
                                               std::function<QCoro::Task<RenterdObjectMetadata>()> operation,
                                               std::stop_token token)
{
    return objectTransfer().withTemporaryWarpUploadPacking(usesUploadPacking, redundancy, std::move(operation), token);
}

QCoro::Task<RenterdObjectMetadata>
RenterdService::uploadWarpPayload(std::filesystem::path file, std::string key, std::int64_t size,
                                  std::function<void(std::int64_t, std::int64_t, double)> progress,
                                  std::stop_token token)
{
    return objectTransfer().uploadWarpPayload(std::move(file), std::move(key), size, std::move(progress), token);
}

QCoro::Task<RenterdObjectMetadata>
RenterdService::uploadWarpFileObject(std::filesystem::path file, std::string key, std::int64_t size,
                                     std::function<void(std::int64_t, std::int64_t, double)> progress,
                                     std::stop_token token)
{
    return objectTransfer().uploadWarpFileObject(std::move(file), std::move(key), size, std::move(progress), token);
}

QCoro::Task<RenterdObjectMetadata> RenterdService::uploadWarpDataObject(std::string data, std::string key,
                                                                        std::stop_token token)
{
    return objectTransfer().uploadWarpDataObject(std::move(data), std::move(key), token);
}

QCoro::Task<RenterdNetworkUsageAndSpendingSnapshot>
RenterdService::verifyWarpInternalFlush(std::map<std::string, std::int64_t> expectedPayloadSizes,
                                        std::string manifestKey, double timeout, std::stop_token token)
{
    return objectTransfer().verifyWarpInternalFlush(std::move(expectedPayloadSizes), std::move(manifestKey), timeout,
                                                    token);
}

QCoro::Task<std::optional<std::string>> RenterdService::fetchPinnedObject(std::string key, std::string bucket,
                                                                          std::stop_token token)
{
    return objectTransfer().fetchPinnedObject(std::move(key), std::move(bucket), token);
}

QCoro::Task<std::optional<std::string>> RenterdService::fetchObjectMetadata(std::string key, std::string bucket,
                                                                            std::stop_token token)
{
    return objectTransfer().fetchObjectMetadata(std::move(key), std::move(bucket), token);
}

QCoro::Task<void> RenterdService::putBusObjectRecord(std::string record, std::string key, std::string bucket,
                                                     RenterdLaunchConfiguration configuration,
                                                     std::string apiPassword, std::stop_token token)
{
    return objectTransfer().putBusObjectRecord(std::move(record), std::move(key), std::move(bucket),
                                               std::move(configuration), std::move(apiPassword), token);
}

QCoro::Task<void> RenterdService::purgeObjectFromDatabase(std::string key, std::string bucket,
                                                          RenterdLaunchConfiguration configuration,
                                                          std::stop_token token)
{
    return objectTransfer().purgeObjectFromDatabase(std::move(key), std::move(bucket), std::move(configuration),
                                                    token);
}

QCoro::Task<std::optional<RenterdPackedSlabBufferSnapshot>> RenterdService::backupBucketUsage(std::stop_token token)
{
    return objectTransfer().backupBucketUsage(token);
}

QCoro::Task<std::string> RenterdService::exportRecoverySQLiteBackup(
    std::optional<TessellariumFreshInstallationOwnerFreezeReleasePermit> releasePermit, std::stop_token token)
{
    return objectTransfer().exportRecoverySQLiteBackup(std::move(releasePermit), token);
}

QCoro::Task<std::vector<RenterdSlabBufferResponse>>
RenterdService::getSlabBuffers(RenterdLaunchConfiguration configuration, std::string apiPassword,
                               std::stop_token token)
{
    return objectTransfer().getSlabBuffers(std::move(configuration), std::move(apiPassword), token);
}

QCoro::Task<std::vector<std::string>>
RenterdService::loadRecoveryAnchorWalletEvidence(std::optional<std::set<std::string>> wantedDigests,
                                                  std::set<std::string> additionalWantedDigests,
                                                  std::stop_token token)
{
    return objectTransfer().loadRecoveryAnchorWalletEvidence(std::move(wantedDigests),
                                                             std::move(additionalWantedDigests), token);
}

QCoro::Task<std::int64_t> RenterdService::markEphemeralAccountsForResync(RenterdLaunchConfiguration configuration,
                                                                               std::stop_token token)
{
    return tess::markEphemeralAccountsForResync(std::move(configuration), token);
}

QCoro::Task<void> RenterdService::deleteObjectRowsInDatabase(std::string key, std::string bucket,
                                                             RenterdLaunchConfiguration configuration,
                                                             std::stop_token token)
{
    return tess::deleteObjectRowsInDatabase(std::move(key), std::move(bucket), std::move(configuration), token);
}

QCoro::Task<void> RenterdService::renameBackupObject(std::string sourceKey, std::string targetKey,
                                                     std::stop_token token)
{
    return objectTransfer().renameBackupObject(std::move(sourceKey), std::move(targetKey), token);
}

QCoro::Task<void> RenterdService::recoverForBackupPayloadUpload(std::stop_token token)
{
    return objectTransfer().recoverForBackupPayloadUpload(token);
}

QCoro::Task<void> RenterdService::restartWorkerAfterExpiredHostPrices(std::stop_token token)
{
    return objectTransfer().restartWorkerAfterExpiredHostPrices(token);
}

QCoro::Task<void> RenterdService::recoverUploadAccountsForRetry(std::stop_token token)
{
    return objectTransfer().recoverUploadAccountsForRetry(token);
}

QCoro::Task<void> RenterdService::prepareUploadRecovery(bool forceScan, std::stop_token token)
{
    return objectTransfer().prepareUploadRecovery(forceScan, token);
}

} // namespace tess
