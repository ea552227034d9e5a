/*
 * Passes the daemon steps of a publication on to the service held by reference: upload, commit
 * wait, rename and the existence check go through its object transfer, deletion and download
 * through the service itself. No result is kept between calls, and an exception from the service
 * reaches the caller unchanged. Strings and key lists come by value and are moved on, so a
 * suspended call does not depend on the caller's variables.
 */
#include "engine/publication/RenterdManifestPublicationDaemon.h"

#include "renterd/RenterdService.h"
#include "renterd/objects/RenterdObjectTransfer.h"

namespace tess {

QCoro::Task<void> RenterdManifestPublicationDaemon::uploadBackupObject(std::string bytes, std::string key,
                                                                      RenterdUploadRedundancySettings redundancy,
                                                                      std::stop_token token)
{
    co_await service_.objectTransfer().uploadBackupObject(std::move(bytes), std::move(key), redundancy, token);
}

// foundBacked and kept are handed on as plain pointers: what they point to has to outlive the
// awaited wait, since this coroutine owns neither.
QCoro::Task<void> RenterdManifestPublicationDaemon::waitForDurableNetworkCommit(
    std::vector<std::string> requiredKeys, double timeout,
    std::optional<RenterdUploadRedundancySettings> redundancy, std::stop_token token,
    RenterdFoundObjectKeys* foundBacked, RenterdBackedObjectRecords* kept)
{
    co_await service_.objectTransfer().waitForDurableNetworkCommit(
        std::move(requiredKeys), RenterdObjectTransfer::kBackupBucket, kPublicationFlushKeyPrefix, timeout,
        redundancy, token, foundBacked, kept);
}

std::uint64_t RenterdManifestPublicationDaemon::daemonRecoveriesStarted() const
{
    return service_.objectTransfer().daemonRecoveriesStarted();
}

QCoro::Task<bool> RenterdManifestPublicationDaemon::backupObjectExists(std::string key, std::stop_token token)
{
    auto& transfer = service_.objectTransfer();
    co_await transfer.ensureBackupBucket(token);
    // Read after the bucket step, which may suspend, and the password is taken for this same
    // configuration, so the two belong together.
    const auto configuration = service_.currentLaunchConfiguration();
    const auto password = service_.localAPIPassword(configuration);
    const auto metadata = co_await transfer.objectMetadataWithRecovery(std::move(key), RenterdObjectTransfer::kBackupBucket,
                                                                       configuration, password, true, token);
    // Empty metadata answers false; a read that throws leaves the coroutine instead, so a fault is
    // not reported as an absent object.
    co_return metadata.has_value();
}

QCoro::Task<void> RenterdManifestPublicationDaemon::renameBackupObject(std::string from, std::string to,
                                                                      std::stop_token token)
{
    co_await service_.objectTransfer().renameBackupObject(std::move(from), std::move(to), token);
}

QCoro::Task<void> RenterdManifestPublicationDaemon::deleteBackupObject(std::string key, std::stop_token token)
{
    co_await service_.deleteObject(std::move(key), RenterdObjectTransfer::kBackupBucket, token);
}

QCoro::Task<std::string> RenterdManifestPublicationDaemon::downloadBackupObject(std::string key, std::stop_token token)
{
    co_return co_await service_.downloadObjectData(std::move(key), RenterdObjectTransfer::kBackupBucket, std::nullopt,
                                                   token);
}

} // namespace tess
