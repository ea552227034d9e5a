#pragma once

#include "engine/publication/BackupEnginePayloadUploadRetries.h"
#include "engine/scan/BackupEngineSourceScan.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace tess::test {

// Upload recoveries that succeed at once and record nothing but their count; the source check is the
// real one, after a hook a test may set.
struct QuietUploadRetries final : BackupEnginePayloadUploadRetryEnvironment {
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
        BackupEnginePayloadUploadRetryEnvironment::verifySourceUnchanged(transfer);
    }
};

// The queued upload of a whole file as it is on the disk now.
inline BackupEngineQueuedUpload queuedUploadOfFile(const std::filesystem::path& file,
                                                   const std::string& payloadKey)
{
    struct stat status {};
    EXPECT_EQ(::lstat(file.c_str(), &status), 0);
    BackupEngineQueuedUpload upload;
    upload.sourcePath = file.string();
    upload.fileURL = file.string();
    upload.payloadKey = payloadKey;
    upload.size = status.st_size;
    upload.modificationTimeNanoseconds = status.st_mtim.tv_sec * 1'000'000'000LL + status.st_mtim.tv_nsec;
    upload.statusChangeTimeNanoseconds = status.st_ctim.tv_sec * 1'000'000'000LL + status.st_ctim.tv_nsec;
    return upload;
}

} // namespace tess::test
