#pragma once

#include <algorithm>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tess {

// The daemon's picture that windows observe, published by RenterdService. The live-state component
// owns the whole record and adds its own fields here; these are the ones the service object, its
// request layer and the supervisor write and read.
struct RenterdLiveState {
    using Time = std::chrono::system_clock::time_point;

    std::uint64_t dataSizeOnDiskBytes = 0;
    bool isProcessRunning = false;
    bool isApiResponsive = false;
    bool isConsensusSynced = false;
    std::string recoveredMetadataRestoreStatus = "Not running.";
    bool isAutopilotMigrating = false;
    bool isAutopilotPruning = false;
    bool isUsingDurableBackupUploadMode = false;
    double networkUploadSpeedMegabitsPerSecond = 0;
    double networkDownloadSpeedMegabitsPerSecond = 0;
    std::optional<Time> networkWorkerSpeedUpdatedAt;
    std::optional<Time> lastNetworkHostUploadActivityAt;
    std::optional<Time> lastNetworkHostDownloadActivityAt;
    std::int64_t networkUploaderCount = 0;
    std::int64_t networkHealthyUploaderCount = 0;
    bool isUploadWorkerAccountReadinessKnown = false;
    std::int64_t uploadWorkerAccountReadyCount = 0;
    std::int64_t uploadWorkerAccountRequiresSyncCount = 0;
    std::int64_t uploadWorkerAccountTotalCount = 0;
    std::int64_t uploadWorkerAccountRequiredReadyCount = 15;
    std::int64_t networkDownloaderCount = 0;
    std::int64_t networkHealthyDownloaderCount = 0;
    bool isAwaitingUploadFinalization = false;
    std::int64_t requiredUploadShardCount = 15;
    std::optional<std::string> walletAddress;
    std::string currentOperationDescription = "Launching renterd...";
    std::optional<std::string> lastErrorDescription;
    std::optional<Time> nextAutomaticConsensusDatabaseSizeCheckAt;

    static RenterdLiveState initial() { return {}; }

    // Speeds, worker counts and account readiness describe one running daemon; they go with it.
    void clearWorkerStatistics()
    {
        networkUploadSpeedMegabitsPerSecond = 0;
        networkDownloadSpeedMegabitsPerSecond = 0;
        networkWorkerSpeedUpdatedAt.reset();
        networkUploaderCount = 0;
        networkHealthyUploaderCount = 0;
        networkDownloaderCount = 0;
        networkHealthyDownloaderCount = 0;
        isUploadWorkerAccountReadinessKnown = false;
        uploadWorkerAccountReadyCount = 0;
        uploadWorkerAccountRequiresSyncCount = 0;
        uploadWorkerAccountTotalCount = 0;
        uploadWorkerAccountRequiredReadyCount = std::max<std::int64_t>(requiredUploadShardCount, 15);
    }

    bool operator==(const RenterdLiveState&) const = default;
};

} // namespace tess
