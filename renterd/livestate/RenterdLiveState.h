#pragma once

#include "renterd/livestate/TessellariumAccountState.h"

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
    // The chain tip and how far the wallet has replayed it; none until a refresh has read them.
    std::optional<std::int64_t> blockHeight;
    std::optional<std::int64_t> walletScanHeight;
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
    // What the backup engine sizes its feed packages by: the minimum shard count of the upload
    // redundancy, and the backup bytes the daemon still holds locally (packed slab buffers and
    // unfinished objects).
    std::int64_t minimumRequiredUploadShardCount = 10;
    std::uint64_t backupBucketBufferedPackedBytesUsed = 0;
    std::uint64_t backupBucketUnfinishedObjectBytesUsed = 0;
    std::optional<std::string> walletAddress;
    std::string currentOperationDescription = "Launching renterd...";
    std::optional<std::string> lastErrorDescription;
    std::optional<Time> nextAutomaticConsensusDatabaseSizeCheckAt;
    TessellariumAccountState accountState = TessellariumAccountState::initial();

    // What the configuration policy publishes: the autopilot, upload packing, host-price safety and
    // the syncer's peers.
    bool isAutopilotEnabled = false;
    bool isAutopilotScanning = false;
    bool isContractPruningEnabled = false;
    bool isUploadPackingEnabled = false;
    bool isPostRecoveryResourceRestartPending = false;
    std::optional<Time> hostPriceSafetyEvaluatedAt;
    std::int64_t hostPriceSafetyRequiredHostCount = 0;
    std::int64_t hostPriceSafetyUsableHostCount = 0;
    std::int64_t hostPriceSafetyRecoveredContractCount = 0;
    std::uint64_t hostPriceSafetyRecoveredCapacityBytes = 0;
    std::string hostPriceSafetyStatus;
    std::string hostPriceSafetyMaximumStoragePriceHastings;
    std::int64_t syncerPeerCount = 0;
    std::optional<Time> lastSuccessfulSyncerPeerBootstrapAt;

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
