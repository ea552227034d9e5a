#include "engine/compaction/RenterdBackupEngineCompactionEnvironment.h"

#include "core/BackupEngineError.h"
#include "core/UUID.h"
#include "engine/cache/BackupEngineManifestCache.h"
#include "engine/controller/BackupEngineController.h"
#include "engine/publication/BackupEngineInterruptedMultipartCleanup.h"
#include "engine/publication/BackupEnginePayloadObjectUpload.h"
#include "engine/recovery/RenterdBackupEngineRecoveryCheckpointEnvironment.h"
#include "engine/recovery/TessellariumRecoveryAnchorJournalFile.h"
#include "engine/startup/BackupEngineStartupEnvironment.h"
#include "platform/base/AtomicFile.h"
#include "renterd/RenterdService.h"
#include "renterd/configuration/TessellariumRedundancyPreset.h"
#include "renterd/configuration/TessellariumRedundancySettingsStore.h"
#include "renterd/objects/RenterdObjectTransfer.h"
#include "renterd/records/RenterdJSON.h"

#include <algorithm>
#include <fstream>

namespace tess {

namespace {

constexpr const char* kBucket = RenterdObjectTransfer::kBackupBucket;

// The checkpoint environment with some stored manifests read from memory instead: the candidate layout
// that is not active yet.
class CandidateLayoutCheckpointEnvironment final : public RenterdBackupEngineRecoveryCheckpointEnvironment {
public:
    CandidateLayoutCheckpointEnvironment(RenterdService& service, BackupEngineController& controller,
                                         std::map<std::string, std::string> manifests)
        : RenterdBackupEngineRecoveryCheckpointEnvironment(service, controller), manifests_(std::move(manifests))
    {
    }

    QCoro::Task<std::string> downloadBackupObject(std::string key, std::stop_token token) override
    {
        if (const auto found = manifests_.find(key); found != manifests_.end())
            co_return std::string(found->second); // a copy: the candidate may be read again
        co_return co_await RenterdBackupEngineRecoveryCheckpointEnvironment::downloadBackupObject(key, token);
    }

private:
    std::map<std::string, std::string> manifests_;
};

class RenterdCompactionEnvironment final : public BackupEngineCompactionEnvironment {
public:
    RenterdCompactionEnvironment(RenterdService& service, BackupEngineController& controller,
                                 TessellariumRedundancySettingsStore* redundancySettings,
                                 std::function<void(const std::string&, bool)> logLine)
        : service_(service), controller_(controller), redundancySettings_(redundancySettings),
          logLine_(std::move(logLine))
    {
    }

    QCoro::Task<std::vector<std::string>> listBackupObjectKeys(std::string prefix, std::stop_token token) override
    {
        auto environment = checkpointEnvironment({});
        co_return co_await environment->listBackupObjectKeys(std::move(prefix), token);
    }

    QCoro::Task<std::optional<RenterdObjectMetadata>> objectMetadata(std::string key, std::stop_token token) override
    {
        const auto json = co_await service_.fetchObjectMetadata(key, kBucket, token);
        if (!json)
            co_return std::nullopt;
        co_return decodeRenterdJSON<RenterdObjectMetadata>(*json);
    }

    QCoro::Task<std::string> downloadObject(std::string key, std::stop_token token) override
    {
        co_return co_await service_.downloadObjectData(key, kBucket, std::nullopt, token);
    }

    // The bytes go through a staging file so the upload takes the payload path with its stored-size check.
    QCoro::Task<void> uploadObject(std::string key, std::string bytes, RenterdUploadRedundancySettings shape,
                                   std::stop_token token) override
    {
        const auto folder = controller_.engineDirectoryURL() / "CompactionStaging";
        std::filesystem::create_directories(folder);
        const auto file = folder / (UUID::random().lowercaseUUIDString() + ".payload");
        const auto size = static_cast<std::int64_t>(bytes.size());
        writeFileAtomically(file, bytes);
        std::exception_ptr failure;
        try {
            co_await uploadPayloadFile(service_, file, TessellariumPayloadNamespace::backup, key, size,
                                       shape.minShards, shape.totalShards, {}, token);
        } catch (...) {
            failure = std::current_exception();
        }
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        if (failure)
            std::rethrow_exception(failure);
    }

    QCoro::Task<void> deleteObject(std::string key, std::stop_token token) override
    {
        co_await deleteBackupBucketObjectTreatingAbsentAsDeleted(service_, key, token);
        if (co_await service_.fetchObjectMetadata(key, kBucket, token))
            throw BackupEngineError::stageFailed(BackupEngineCompaction::kCleanupStage,
                                                 "The staged object backup|" + key +
                                                     " still exists after deletion. Its ownership journal was "
                                                     "preserved for retry.");
    }

    QCoro::Task<BackupEngineCompactionFootprint> footprint(std::stop_token) override
    {
        const auto& live = service_.liveState.get();
        BackupEngineCompactionFootprint result;
        result.isExact = live.isCrossBucketFootprintExact();
        result.logicalObjectBytes = live.crossBucketLogicalObjectBytes;
        result.uniquePhysicalBytes = live.crossBucketUniquePhysicalBytes;
        result.retainedPhysicalBytes = static_cast<std::int64_t>(live.retainedPhysicalBytes());
        co_return result;
    }

    std::int64_t checkpointTotalShards() override
    {
        const auto preset =
            redundancySettings_ ? redundancySettings_->selectedPreset.get() : TessellariumRedundancyPreset::saver;
        return traitsOf(preset).totalShards;
    }

    QCoro::Task<std::int64_t> createRecoveryCheckpoint(std::map<std::string, std::string> manifestBytesByKey,
                                                       std::int64_t minShards, std::int64_t totalShards,
                                                       std::stop_token token) override
    {
        auto environment = checkpointEnvironment(manifestBytesByKey);
        BackupEngineRecoveryCheckpoints checkpoints(controller_, environment);
        auto keys = co_await environment->listBackupObjectKeys("manifest_", token);
        std::erase_if(keys, [](const std::string& key) { return !isValidManifestKey(key); });
        if (keys.empty())
            co_return 0;
        const auto latest = *std::max_element(keys.begin(), keys.end());
        const auto stored = co_await environment->downloadBackupObject(latest, token);
        const auto manifest = decodeManifestFromStorage(std::vector<std::uint8_t>(stored.begin(), stored.end()));
        const auto result =
            co_await checkpoints.createRecoveryCheckpoint(manifest, latest, minShards, totalShards, true, token);
        co_return result.generation;
    }

    QCoro::Task<bool> isRecoveryCheckpointConfirmed(std::int64_t generation, std::stop_token token) override
    {
        BackupEngineRecoveryCheckpoints checkpoints(controller_, checkpointEnvironment({}));
        (void)co_await checkpoints.refreshRecoveryAnchorStatus(token);
        const auto journal = readRecoveryAnchorJournal(checkpoints.anchorJournalURL());
        bool any = false;
        for (const auto& entry : journal.entries) {
            if (entry.generation != generation)
                continue;
            if (entry.status != "confirmed")
                co_return false;
            any = true;
        }
        co_return any;
    }

    QCoro::Task<std::set<std::string>> recoveryProtectedObjectKeys(std::stop_token token) override
    {
        co_return co_await controller_.startupEnvironment()->authenticateRecoveryProtectionForCleanup(token);
    }

    void log(const std::string& message) override
    {
        if (logLine_)
            logLine_(message, false);
        else
            BackupEngineCompactionEnvironment::log(message);
    }

private:
    std::shared_ptr<CandidateLayoutCheckpointEnvironment>
    checkpointEnvironment(std::map<std::string, std::string> manifests)
    {
        auto environment =
            std::make_shared<CandidateLayoutCheckpointEnvironment>(service_, controller_, std::move(manifests));
        environment->redundancySettings = redundancySettings_;
        environment->logLine = logLine_;
        return environment;
    }

    RenterdService& service_;
    BackupEngineController& controller_;
    TessellariumRedundancySettingsStore* redundancySettings_;
    std::function<void(const std::string&, bool)> logLine_;
};

} // namespace

std::shared_ptr<BackupEngineCompactionEnvironment>
makeRenterdCompactionEnvironment(RenterdService& service, BackupEngineController& controller,
                                 TessellariumRedundancySettingsStore* redundancySettings,
                                 std::function<void(const std::string& message, bool isError)> logLine)
{
    return std::make_shared<RenterdCompactionEnvironment>(service, controller, redundancySettings, std::move(logLine));
}

} // namespace tess
