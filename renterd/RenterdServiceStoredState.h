#pragma once

#include "core/TessellariumFreshInstallationOwnerMutationAuthorization.h"
#include "core/runtime/TaskHandle.h"
#include "renterd/RenterdContractCapacityCache.h"
#include "renterd/RenterdReportsAndJournals.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The stored state of RenterdService, one record per component that acts on the daemon. Each
// component reads and writes its own fields directly on the main thread and adds the fields it needs
// to its own record.
namespace tess {

// A far-past date for "never". The system clock counts nanoseconds in 64 bits, so the platform's
// year-1 distant past cannot be held; the epoch is as far back as any comparison here needs.
inline constexpr std::chrono::system_clock::time_point kRenterdDistantPast{};

struct RenterdConfigurationPolicyStoredState {
    using Time = std::chrono::system_clock::time_point;
    Time lastAutomaticAutopilotConfigurationAttemptDate = kRenterdDistantPast;
    Time lastAutomaticUploadSettingsAttemptDate = kRenterdDistantPast;
    Time lastAutomaticSyncerPeerRefreshDate = kRenterdDistantPast;
    Time lastAutopilotTriggerAttemptDate = kRenterdDistantPast;
    Time lastHostPriceSafetyEvaluationDate = kRenterdDistantPast;
    TaskHandle<void> automaticSyncerPeerRefreshTask;
    bool isAutomaticSyncerPeerRefreshRunning = false;
    std::int64_t nextAutomaticSyncerBootstrapPeerIndex = 0;
};

struct RenterdObjectTransferStoredState {
    // Tracked uploads in their finalization phase; never negative.
    std::int64_t activeUploadFinalizationCount = 0;
    std::int64_t durableBackupUploadSessionDepth = 0;
    bool isDurableBackupUploadSessionActive = false;
    std::optional<bool> temporaryWarpUploadPackingOverride;
    std::int64_t durableNetworkCommitWaitDepth = 0;
};

struct RenterdLiveStateStoredState {
    using Time = std::chrono::system_clock::time_point;
    TaskHandle<void> liveStateRefreshTask;
    bool isRefreshingLiveState = false;
    std::uint64_t liveStateDatabaseGeneration = 0;
    // The arguments of one live-state refresh that arrived while another was running.
    struct QueuedLiveStateRefreshRequest {
        std::string httpAddress;
        std::string apiPassword;
        bool operator==(const QueuedLiveStateRefreshRequest&) const = default;
    };
    std::optional<QueuedLiveStateRefreshRequest> queuedLiveStateRefreshRequest;
    std::uint64_t completedLiveStateRefreshGeneration = 0;
    std::optional<std::uint64_t> lastObservedNetworkHostUploadBytesTransferred;
    std::optional<std::uint64_t> lastObservedNetworkHostDownloadBytesTransferred;
    std::optional<std::uint64_t> lastObservedNetworkUploadLocalBytes;
    std::optional<Time> lastObservedNetworkUploadSampleDate;
    Time lastDiskUsageRefreshDate = kRenterdDistantPast;
    bool isRefreshingDiskUsage = false;
    TaskHandle<void> diskUsageRefreshTask;
    // Decimal hastings per host key.
    std::map<std::string, std::string> cachedHostStoragePriceHastingsByPublicKey;
    std::map<std::string, bool> cachedHostPaidCapacityRecoveryEligibilityByPublicKey;
    Time lastHostStoragePricingRefreshDate = kRenterdDistantPast;
    RenterdContractCapacityCache contractCapacityCache;
    TaskHandle<void> contractCapacityRefreshTask;
    RenterdBackupBucketUsageSnapshot cachedBackupBucketUsageSnapshot;
    Time lastBackupBucketUsageRefreshDate = kRenterdDistantPast;
    RenterdCrossBucketPhysicalFootprintSnapshot cachedCrossBucketPhysicalFootprintSnapshot =
        RenterdCrossBucketPhysicalFootprintSnapshot::empty();
    Time lastCrossBucketPhysicalFootprintRefreshDate = kRenterdDistantPast;
    RenterdProtectedObjectHealthSnapshot cachedProtectedObjectHealthSnapshot =
        RenterdProtectedObjectHealthSnapshot::empty();
    std::optional<RenterdNetworkUsageAndSpendingSnapshot> lastNetworkUsageAndSpendingSnapshot;
    std::uint64_t observedNetworkPrunedBytesSinceLaunch = 0;
    std::optional<Time> lastObservedNetworkPruneDate;
    bool isWorthwhilePruningLeaseActive = false;
    bool didResumeWorthwhilePruningJournal = false;
    bool hasUnreadableWorthwhilePruningJournal = false;
    bool didReportUnreadableWorthwhilePruningJournal = false;
    std::optional<std::uint64_t> lastConsensusSyncProgressHeight;
    std::optional<std::uint64_t> lastConsensusSyncStallRecoveryHeight;
    Time lastConsensusSyncProgressDate = kRenterdDistantPast;
    bool isRecoveringConsensusSyncStall = false;
    TaskHandle<void> consensusSyncStallRecoveryTask;
};

struct RenterdLifecycleGatingStoredState {
    std::uint64_t bandwidthSettingsMutationGeneration = 0;
    // True while a local maintenance run of the daemon's databases holds its lease.
    bool isLocalDatabaseMaintenanceActive = false;
    bool shouldReapplyInternetPolicyAfterRecoveryLabTransition = false;
};

struct RenterdDatabaseMaintenanceStoredState {
    TaskHandle<void> automaticConsensusDatabaseMaintenanceTask;
    // Set at construction; never later than a day after it unless maintenance schedules a later check.
    std::chrono::system_clock::time_point nextAutomaticConsensusDatabaseSizeCheckAt = kRenterdDistantPast;
    bool didSampleConsensusDatabaseSizeForCurrentLaunch = false;
};

struct RenterdAccountStoredState {
    std::uint64_t accountStateGeneration = 0;
    std::chrono::system_clock::time_point lastAccountTelemetryAttemptDate = kRenterdDistantPast;
    bool isSendingAccountTelemetry = false;
    std::optional<std::string> activeAccountTelemetryTaskID;
    std::optional<std::string> activeAccountTelemetryHeartbeatID;
    bool currentAccountNeedsSeedRecoveryAfterLocalReset = false;
};

struct RenterdOwnerFreezeStoredState {
    std::vector<TaskHandle<void>> ownerFreezeCapturedGenericLifecycleTasks;
    std::vector<TaskHandle<void>> ownerFreezeCapturedThrowingLifecycleTasks;
    bool isRecoveryLabSeedRecoveryMode = false;
    bool isPostRecoveryResourceRestartArmed = false;
    TaskHandle<void> postRecoveryResourceRestartTask;
    bool shouldResumeRenterdAfterFreshInstallationOwnerFreeze = false;
    bool shouldResumeRenterdAfterMCPAutomaticOwnerMutationFreezeRelease = false;
    TaskHandle<void> protectedCheckpointReadDaemonTask;
    std::optional<std::string> protectedCheckpointReadDaemonTaskID;
    TaskHandle<void> retainedOwnerFreezeDaemonQuarantineTask;
    std::optional<std::string> retainedOwnerFreezeDaemonQuarantineTaskID;
    std::optional<std::int32_t> protectedCheckpointReadDaemonProcessIdentifier;
    bool protectedCheckpointReadDaemonIsAvailableForFreshInstallationOwnerFreeze = false;
    bool protectedCheckpointReadDaemonLaunchIsAuthorizedAfterGuardedTaskQuiescence = false;
    std::uint64_t protectedCheckpointReadDaemonLaunchAuthorizationGeneration = 0;
    std::optional<TessellariumFreshInstallationOwnerMutationAuthorization>
        freshInstallationSavedSetupRestoreAuthorization;
    bool hasDeferredWarpConnectionSnapshotPersistenceForFreshInstallationOwnerFreeze = false;
    bool allowsRecoveryLabFreshConsensusTransitionStart = false;
    bool isRecoveredMetadataPreparationCancellationRequested = false;
};

} // namespace tess
