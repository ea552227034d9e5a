#pragma once

#include "engine/publication/BackupEngineProvisionalManifestResume.h"

namespace tess {

class RenterdService;

// The daemon half of a publication and its resume, through the service's object transfer: uploads,
// the durable commit wait with the publication's flush prefix, metadata, rename, deletion, download
// and download. The engine half, the pending payloads' presence and the stale slab clean-up among it,
// stays with the subclass.
class RenterdManifestPublicationDaemon : public BackupEngineProvisionalResumeEnvironment {
public:
    explicit RenterdManifestPublicationDaemon(RenterdService& service) : service_(service) {}

    QCoro::Task<void> uploadBackupObject(std::string bytes, std::string key, RenterdUploadRedundancySettings redundancy,
                                         std::stop_token token) override;
    QCoro::Task<void> waitForDurableNetworkCommit(std::vector<std::string> requiredKeys, double timeout,
                                                  std::optional<RenterdUploadRedundancySettings> redundancy,
                                                  std::stop_token token, RenterdFoundObjectKeys* foundBacked,
                                                  RenterdBackedObjectRecords* kept) override;
    std::uint64_t daemonRecoveriesStarted() const override;
    QCoro::Task<bool> backupObjectExists(std::string key, std::stop_token token) override;
    QCoro::Task<void> renameBackupObject(std::string from, std::string to, std::stop_token token) override;
    QCoro::Task<void> deleteBackupObject(std::string key, std::stop_token token) override;
    QCoro::Task<std::string> downloadBackupObject(std::string key, std::stop_token token) override;

protected:
    RenterdService& service_;
};

} // namespace tess
