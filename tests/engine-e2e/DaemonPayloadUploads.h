#pragma once

// A payload upload environment over the daemon service whose failure policy records nothing, for the
// engine tests that upload real payloads to the local daemon.

#include "engine/publication/BackupEngineFIFOPayloadUpload.h"
#include "engine/publication/BackupEnginePayloadObjectUpload.h"
#include "engine/publication/BackupEnginePayloadUploadRetries.h"
#include "renterd/RenterdService.h"

#include <filesystem>
#include <functional>
#include <optional>

namespace tess::test {

// Records what the failure policy asks; the source check is the real one plus a hook.
struct QuietRetries final : BackupEnginePayloadUploadRetryEnvironment {
    std::int64_t retries = 0;
    std::function<void()> beforeSourceCheck = [] {};
    void setActivityDescription(const std::string&) override {}
    void appendActivity(const std::string&, const std::string&) override {}
    void countRetry() override { ++retries; }
    void recordOperationFailure(const std::string&) override {}
    QCoro::Task<void> recoverForBackupPayloadUpload(std::stop_token) override { co_return; }
    QCoro::Task<void> recoverUploadAccountsForRetry(std::stop_token) override { co_return; }
    QCoro::Task<void> restartForDurableUploadRecovery(std::stop_token) override { co_return; }
    QCoro::Task<void> prepareUploadRecovery(bool, std::stop_token) override { co_return; }
    QCoro::Task<void> triggerForcedAutopilotScan(std::stop_token) override { co_return; }
    void recordDaemonLastError(const std::string&) override {}
    void verifySourceUnchanged(const BackupEngineQueuedUploadTransfer& transfer) override
    {
        beforeSourceCheck();
        verifyQueuedUploadSourceUnchanged(transfer);
    }
};

struct DaemonUploads final : BackupEnginePayloadUploadEnvironment {
    explicit DaemonUploads(RenterdService& service) : service(service) {}
    RenterdService& service;
    QuietRetries quiet;
    BackupEnginePayloadUploadRetryEnvironment& retries() override { return quiet; }
    QCoro::Task<void> uploadTransfer(BackupEngineQueuedUploadTransfer transfer, BackupEngineQueuedUpload queued,
                                     std::optional<std::filesystem::path> file, std::int64_t size, std::int64_t minShards,
                                     std::int64_t totalShards, BackupEngineUploadProgressHandler progress,
                                     std::stop_token token) override
    {
        return uploadQueuedTransfer(service, std::move(transfer), std::move(queued), std::move(file), size, minShards,
                                    totalShards, std::move(progress), std::move(token));
    }
};

} // namespace tess::test
