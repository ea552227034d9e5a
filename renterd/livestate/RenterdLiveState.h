#pragma once

#include "renterd/livestate/TessellariumAccountState.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tess {

// How the worthwhile-pruning work presents itself, in declaration order.
enum class RenterdWorthwhilePruningPresentationCondition {
    idle,
    waitingForEfficientBatch,
    cleaning,
    cleaningInBackground,
    waitingForIdle,
    needsAttention,
};

// How far the daemon is from taking uploads; an earlier stage blocks them for a more basic reason.
enum class RenterdUploadReadinessStage {
    offline,
    starting,
    syncing,
    awaitingCredits,
    cleanupRecoveryHold,
    recoveryTestingHold,
    enablingUploadSettings,
    preparingUploadCapacity,
    checkingUploadSetup,
    finishingUploadSetup,
    ready,
};

enum class RenterdDaemonConnectionCondition { connected, unavailable, failed };

enum class RenterdProtectedObjectHealthCondition { notCalculated, healthy, degraded, incomplete, missing };

// The daemon's picture that windows observe, published by RenterdService. The live-state component
// owns the whole record and adds its own fields here; these are the ones the service object, its
// request layer and the supervisor write and read.
struct RenterdLiveState {
    using Time = std::chrono::system_clock::time_point;

    // Disk and bucket usage (copied from each accounting snapshot).
    std::uint64_t dataSizeOnDiskBytes = 0;
    std::uint64_t backupBucketPayloadBytesUsed = 0;
    std::uint64_t backupBucketManifestBytesUsed = 0;
    std::uint64_t backupBucketOtherBytesUsed = 0;
    // What the backup engine sizes its feed packages by: the backup bytes the daemon still holds
    // locally (packed slab buffers and unfinished objects).
    std::uint64_t backupBucketBufferedPackedBytesUsed = 0;
    std::uint64_t backupBucketUploadedBytesUsed = 0;
    std::uint64_t backupBucketUnfinishedObjectBytesUsed = 0;
    std::optional<double> backupBucketMinimumObjectHealth;
    std::uint64_t warpBucketUploadedBytesUsed = 0;
    std::uint64_t warpBucketUnfinishedObjectBytesUsed = 0;
    std::optional<double> warpBucketMinimumObjectHealth;

    // Health of the objects the retained manifests reference.
    std::int64_t protectedObjectReferenceCount = 0;
    std::int64_t protectedObjectPresentCount = 0;
    std::int64_t protectedObjectMissingCount = 0;
    std::int64_t protectedObjectUnresolvedHealthCount = 0;
    std::optional<double> protectedObjectMinimumHealth;
    bool isProtectedObjectReferenceSetComplete = false;
    std::optional<Time> protectedObjectHealthCalculatedAt;

    // The distinct host storage behind both buckets.
    std::int64_t crossBucketUniqueSlabCount = 0;
    std::uint64_t crossBucketUniqueSectorCount = 0;
    std::uint64_t crossBucketUniquePhysicalBytes = 0;
    std::uint64_t crossBucketLogicalCapacityBytes = 0;
    std::uint64_t crossBucketLogicalObjectBytes = 0;
    std::int64_t crossBucketUnresolvedObjectCount = 0;
    std::optional<Time> crossBucketPhysicalFootprintCalculatedAt;

    // Network storage and paid contract capacity.
    std::uint64_t networkStorageBytesUsed = 0;
    std::uint64_t networkPrunableBytes = 0;
    std::uint64_t networkReclaimablePrunableBytes = 0;
    std::uint64_t networkUnavailablePrunableBytes = 0;
    std::uint64_t networkContractCapacityBytes = 0;
    std::uint64_t networkFreeReservedBytes = 0;
    std::uint64_t networkStrandedPaidCapacityBytes = 0;
    bool isNetworkContractCapacityExact = false;

    // Worthwhile contract pruning.
    bool isWorthwhilePruningPending = false;
    std::uint64_t worthwhilePruningThresholdBytes = 0;
    std::uint64_t worthwhilePruningObservedBytes = 0;
    std::string worthwhilePruningStatus = "Idle";
    RenterdWorthwhilePruningPresentationCondition worthwhilePruningPresentationCondition =
        RenterdWorthwhilePruningPresentationCondition::idle;
    std::optional<Time> worthwhilePruningRequestedAt;
    std::optional<Time> worthwhilePruningRetryNotBefore;
    std::uint64_t worthwhilePruningLastReclaimedBytes = 0;

    // Process, API and consensus.
    bool isProcessRunning = false;
    bool isApiResponsive = false;
    bool isConsensusSynced = false;

    // Recovered-metadata preparation.
    bool isPreparingConsensusForRecoveredMetadata = false;
    std::optional<Time> recoveredMetadataPreparationStartedAt;
    bool canCancelRecoveredMetadataPreparation = false;
    std::optional<std::uint64_t> recoveredMetadataStartConsensusHeight;
    std::optional<std::uint64_t> recoveredMetadataTargetConsensusHeight;
    std::string recoveredMetadataRestoreStatus = "Not running.";

    // Consensus sync progress and syncer peers.
    std::optional<Time> consensusSyncLastProgressAt;
    std::int64_t consensusSyncStallRecoveryCount = 0;
    std::optional<Time> lastConsensusSyncStallRecoveryAt;
    std::optional<std::uint64_t> lastConsensusSyncStallRecoveryHeight;
    std::int64_t syncerPeerCount = 0;
    std::optional<Time> lastSuccessfulSyncerPeerBootstrapAt;

    // Autopilot, contract formation, upload mode and contract terms.
    bool isAutopilotEnabled = false;
    bool isContractFormationProtected = false;
    bool isAutopilotMigrating = false;
    bool isAutopilotPruning = false;
    bool isContractPruningEnabled = false;
    bool isAutopilotScanning = false;
    bool isUploadPackingEnabled = true;
    bool isPostRecoveryResourceRestartPending = false;
    std::int64_t postRecoveryResourceRestartCount = 0;
    std::optional<Time> lastPostRecoveryResourceRestartAt;
    bool isUsingDurableBackupUploadMode = false;
    bool isCampaignCleanupRecoverySealSuspended = false;
    std::int64_t contractPeriodBlocks = 13104;
    std::int64_t renewWindowBlocks = 4032;

    // Speeds, transfer counters and bandwidth.
    double networkUploadSpeedMegabitsPerSecond = 0;
    double networkDownloadSpeedMegabitsPerSecond = 0;
    double networkReportedUploadSpeedMegabitsPerSecond = 0;
    double networkReportedDownloadSpeedMegabitsPerSecond = 0;
    std::optional<Time> networkWorkerSpeedUpdatedAt;
    std::uint64_t networkHostUploadBytesTransferred = 0;
    std::uint64_t networkHostDownloadBytesTransferred = 0;
    std::optional<Time> lastNetworkHostUploadActivityAt;
    std::optional<Time> lastNetworkHostDownloadActivityAt;
    std::int64_t bandwidthUploadBytesPerSecond = 0;
    std::int64_t bandwidthDownloadBytesPerSecond = 0;
    bool isBandwidthPaused = false;
    std::optional<Time> bandwidthSettingsUpdatedAt;
    double observedNetworkUploadBytesPerSecond = 0;
    std::optional<Time> observedNetworkUploadSpeedAt;

    // Workers and worker accounts.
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

    // Contracts and redundancy.
    std::int64_t goodContractCount = 0;
    std::int64_t activeContractCount = 0;
    std::int64_t pendingContractCount = 0;
    std::int64_t confirmedActiveContractCount = 0;
    std::int64_t requiredUploadShardCount = 15;
    std::int64_t minimumRequiredUploadShardCount = 10;

    // Wallet and account.
    std::optional<std::string> walletAddress;
    bool hasLoadedWalletState = false;
    std::string walletConfirmedBalanceHastings = "0";
    std::string walletSpendableBalanceHastings = "0";
    TessellariumAccountState accountState = TessellariumAccountState::initial();

    // Spend and prune activity.
    std::string networkTotalSpendHastings = "0";
    std::optional<Time> lastAccountingSnapshotDate;
    std::optional<Time> lastSpendActivityDate;
    std::int64_t spendActivityCountSinceLaunch = 0;
    std::optional<std::string> lastSpendActivityDescription;
    std::uint64_t networkPrunedBytesSinceLaunch = 0;
    std::optional<Time> lastObservedPruneDate;
    std::optional<std::string> lastPruneActivityDescription;

    // Monthly storage costs, decimal hastings per month (the effective price per terabyte-month).
    std::string networkMonthlyRetainedStorageCostHastings = "0";
    std::string backupBucketMonthlyUploadedStorageCostHastings = "0";
    std::string warpBucketMonthlyUploadedStorageCostHastings = "0";
    std::string crossBucketUniqueMonthlyStorageCostHastings = "0";
    std::string networkMonthlyPrunableStorageCostHastings = "0";
    std::string networkMonthlyActiveStorageCostHastings = "0";
    std::string networkMonthlyPaidCapacityStorageCostHastings = "0";
    std::string networkMonthlyFreeReservedStorageCostHastings = "0";
    std::string networkMonthlyStrandedPaidCapacityStorageCostHastings = "0";
    std::string networkEffectivePricePerTerabyteMonthHastings = "0";

    // Host-price safety, as the configuration policy evaluated it.
    std::string hostPriceSafetyStatus = "Not evaluated";
    std::int64_t hostPriceSafetyUsableHostCount = 0;
    std::int64_t hostPriceSafetyRequiredHostCount = 0;
    std::string hostPriceSafetyMaximumStoragePriceHastings;
    std::int64_t hostPriceSafetyRecoveredContractCount = 0;
    std::uint64_t hostPriceSafetyRecoveredCapacityBytes = 0;
    std::optional<Time> hostPriceSafetyEvaluatedAt;

    // Heights: the chain tip, the contracts' window starts (ascending) and the wallet's scan.
    std::optional<std::int64_t> blockHeight;
    std::vector<std::uint64_t> activeContractWindowStartHeights;
    std::optional<std::int64_t> walletScanHeight;

    std::string currentOperationDescription = "Launching renterd...";
    std::optional<std::string> lastErrorDescription;

    // Consensus-database maintenance.
    bool isConsensusDatabaseMaintenanceRunning = false;
    bool isAutomaticConsensusDatabaseMaintenancePending = false;
    std::uint64_t currentConsensusDatabaseSizeBytes = 0;
    std::optional<Time> nextAutomaticConsensusDatabaseSizeCheckAt;
    std::string consensusDatabaseMaintenanceStatus = "Not run yet.";
    std::optional<Time> lastConsensusDatabaseMaintenanceStartedAt;
    std::optional<Time> lastConsensusDatabaseMaintenanceFinishedAt;
    std::uint64_t lastConsensusDatabaseMaintenanceSizeBeforeBytes = 0;
    std::uint64_t lastConsensusDatabaseMaintenanceSizeAfterBytes = 0;
    std::uint64_t lastConsensusDatabaseMaintenanceReclaimedBytes = 0;
    std::optional<std::uint64_t> lastConsensusDatabaseMaintenanceTipHeight;
    std::optional<std::uint64_t> lastConsensusDatabaseMaintenanceSQLChainHeight;
    std::optional<std::uint64_t> lastConsensusDatabaseMaintenancePruneBelowHeight;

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

    // ---- Readouts. A caller evaluates all it needs on one copy of the record. ----

    RenterdUploadReadinessStage uploadReadinessStage() const;
    bool isUploadReady() const { return uploadReadinessStage() == RenterdUploadReadinessStage::ready; }
    // The backup engine's rule for starting storage work: the daemon runs, answers and follows the
    // chain's tip. Credits, contracts and upload accounts are the uploads' own later waits, and a
    // start-up cleanup of the daemon's metadata needs none of them.
    bool acceptsBackupStorageWork() const { return isProcessRunning && isApiResponsive && isConsensusSynced; }
    bool hasPositiveWalletBalance() const;
    bool isPreparingUploads() const;
    // "uploadCapacity", "uploadPaths", "ready" or "starting".
    std::string uploadReadinessCode() const;
    std::optional<double> uploadReadinessProgressFraction() const;
    std::optional<std::int64_t> uploadReadinessExpectedMinutes() const;
    // The stage's sentence; none when ready.
    std::optional<std::string> uploadReadinessDescription() const;
    RenterdDaemonConnectionCondition daemonConnectionCondition() const;
    RenterdProtectedObjectHealthCondition protectedObjectHealthCondition() const;
    bool hasRecentHostUploadActivity(Time now) const;
    bool hasRecentHostDownloadActivity(Time now) const;
    std::string uploadSpeedText(Time now) const;
    bool isCrossBucketFootprintExact() const;
    std::uint64_t retainedPhysicalBytes() const;
    double storageUtilizationFraction() const;
    std::string storageUtilizationText() const;
    std::string nextPruneText() const;
    std::string spendAuditText() const;
    std::string pruneAuditText() const;

    // Defined out of line: one compiled copy, not one in every unit that copies the record.
    RenterdLiveState();
    RenterdLiveState(const RenterdLiveState&);
    RenterdLiveState(RenterdLiveState&&) noexcept;
    RenterdLiveState& operator=(const RenterdLiveState&);
    RenterdLiveState& operator=(RenterdLiveState&&) noexcept;
    ~RenterdLiveState();

    bool operator==(const RenterdLiveState&) const;
};

// A contract term in blocks as weeks, days or hours when it divides evenly ("4 wk / 4032 blk").
std::string formatBlockCount(std::int64_t blocks);

} // namespace tess
