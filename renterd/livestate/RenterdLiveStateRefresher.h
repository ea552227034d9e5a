#pragma once

#include "core/runtime/Continuation.h"
#include "core/runtime/Published.h"
#include "core/runtime/TaskHandle.h"
#include "renterd/configuration/RenterdNetworkUsageAndSpending.h"
#include "renterd/livestate/RenterdContractCapacityCache.h"
#include "renterd/livestate/RenterdLiveState.h"
#include "renterd/livestate/RenterdWorthwhilePruning.h"
#include "renterd/records/RenterdReportsAndJournals.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>
#include <optional>
#include <stop_token>
#include <string>

#include <qcoro/qcorotask.h>

namespace tess {

class RenterdConfigurationPolicy;
class RenterdDaemonClient;
class RenterdObjectTransfer;
class RenterdLiveStateSupervision;
class RenterdWorthwhilePruning;
class TessellariumSettingsProviding;
struct RenterdCampaignFenceState;
struct RenterdProtectedObjectReferenceSelection;
struct RenterdProtectedObjectReferenceSelectionRevision;
struct RenterdBandwidthSettingsResponse;
struct RenterdContractResponse;
struct RenterdLaunchConfiguration;
struct RenterdUploadSettingsResponse;
struct RenterdWorkerAccountResponse;
struct TessellariumOperationGateState;

// How many upload worker accounts are ready, and how many must be before uploads run.
struct RenterdWorkerAccountReadiness {
    std::int64_t readyCount = 0;
    std::int64_t requiresSyncCount = 0;
    std::int64_t totalCount = 0;
    std::int64_t requiredReadyCount = 1;
    bool isReady = false;
    bool operator==(const RenterdWorkerAccountReadiness&) const = default;
};

// The contract counts and window starts of the daemon's active-contract list.
struct RenterdContractUsabilitySummary {
    std::int64_t totalCount = 0;
    std::int64_t goodCount = 0;
    std::int64_t pendingCount = 0;
    std::int64_t activeStateCount = 0;
    std::vector<std::uint64_t> windowStartHeights;
    bool operator==(const RenterdContractUsabilitySummary&) const = default;
};
RenterdContractUsabilitySummary summarizeContractUsability(const std::vector<RenterdContractResponse>& contracts);

// The five spend categories between an earlier and a later snapshot, each at least "0".
RenterdNetworkSpendDelta spendDeltaBetween(const RenterdNetworkUsageAndSpendingSnapshot& earlier,
                                           const RenterdNetworkUsageAndSpendingSnapshot& later);
// The sum of the five; none when any category is not an amount (an unreadable operand is never
// counted as zero).
std::optional<std::string> spendDeltaTotalHastings(const RenterdNetworkSpendDelta& delta);
// The 4 MiB sectors n bytes fill, rounded up.
std::uint64_t sectorCountForBytes(std::uint64_t bytes);

// The refresh that keeps the service's live state current while a daemon runs: one loop per launch
// with a pause that follows the operation gate and the daemon, the measurement of the data
// directory's size on disk, and the contract capacity cache.
class RenterdLiveStateRefresher {
public:
    using Time = std::chrono::system_clock::time_point;

    // What the live state's refresh needs of the daemon service.
    struct Needs {
        // Expires when the service goes: a pass or task still under way then touches nothing more.
        std::weak_ptr<const void> serviceLifetime;
        // Where the contract capacity cache is kept.
        TessellariumSettingsProviding& settings;
        RenterdDaemonClient& client;
        // The record the refresh keeps current, written whole after a pass or through its one write.
        Published<RenterdLiveState>& liveState;
        std::function<void(const std::function<void(RenterdLiveState&)>&)> updateLiveState;
        // Raised whenever the daemon's metadata database is replaced: a pass begun before is stale.
        const std::uint64_t& liveStateDatabaseGeneration;
        // The components a pass reports to and drives, made after the live state: the supervisor (the API's
        // answers, a lost daemon, the recovered-metadata hand-over), the configuration policy's steps
        // and the object transfer's upload sessions.
        std::function<RenterdLiveStateSupervision&()> supervisor;
        std::function<RenterdConfigurationPolicy&()> configurationPolicy;
        std::function<RenterdObjectTransfer&()> objectTransfer;
        // The follow-up work at the end of a synced pass.
        std::function<void()> scheduleAccountStatusHeartbeatIfDue;
        std::function<void(const RenterdLaunchConfiguration&)> checkConsensusDatabaseSizeIfDue;
        std::function<bool()> isOwnerFreezeActive;
        std::function<bool()> isAutomaticSchedulingSuspended;
        std::function<RenterdLaunchConfiguration()> currentLaunchConfiguration;
        std::function<std::string(const RenterdLaunchConfiguration&)> localAPIPassword;
        std::function<RenterdLaunchConfiguration(const RenterdLaunchConfiguration&)>
            persistLaunchConfiguration;
        std::function<bool(bool resetsAutomaticStartSuppression, bool startsCleanForFreshSetup,
                           bool allowsNewSeedCreation)>
            startRenterdIfAllowed;
        std::function<QCoro::Task<void>(bool suppressesAutomaticStart)> stopRenterd;
        std::function<void()> markRenterdStopped;
        std::function<RenterdCampaignFenceState()> campaignFenceState;
        std::function<TessellariumOperationGateState()> operationGateState;
        std::function<QCoro::Task<void>(std::stop_token)> enforceSeedRecoveryAutopilotSuppression;
        std::function<std::optional<RenterdProtectedObjectReferenceSelection>()>
            protectedObjectReferenceSelection;
        // Asked first: an unchanged revision keeps a health measured for it without the selection.
        std::function<std::optional<RenterdProtectedObjectReferenceSelectionRevision>()>
            protectedObjectReferenceSelectionRevision;
        // Whether the restore browser is building the tree of a snapshot just now.
        std::function<bool()> isBackupBrowserLoadingTree;
        // One pass of the refresh (the service's collaborators may replace the whole pass).
        std::function<QCoro::Task<void>(RenterdLaunchConfiguration, std::string, std::stop_token)>
            liveStateRefreshPass;
        std::function<void(const std::string&)> logAction;
        std::function<void(const std::string&)> recordLastError;
        std::function<void(const std::exception_ptr&)> recordFailure;
        // What the storage cleanup needs.
        RenterdWorthwhilePruning::Needs pruning;
    };

    explicit RenterdLiveStateRefresher(Needs needs);
    ~RenterdLiveStateRefresher();
    RenterdLiveStateRefresher(const RenterdLiveStateRefresher&) = delete;
    RenterdLiveStateRefresher& operator=(const RenterdLiveStateRefresher&) = delete;

    // Starts the refresh loop for the daemon on the configuration's address, unless the application
    // is terminating or the owner freeze is active.
    void scheduleLiveStateRefresh(const RenterdLaunchConfiguration& configuration,
                                  const std::string& apiPassword);
    // Stores the request in the one slot and, unless a drain runs already, drains it: at most two
    // passes, each with the newest request in the slot; what arrives during the second is dropped.
    // Never throws.
    QCoro::Task<void> refreshLiveState(RenterdLaunchConfiguration configuration, std::string apiPassword,
                                       std::stop_token token = {});
    // Returns once a pass that began after this call has ended (sooner only when refreshing is refused
    // or the token stops): a pass already running when a change was made may have read the daemon
    // before it, so only a later one shows the change. Never throws.
    QCoro::Task<void> refreshLiveStateBegunNow(RenterdLaunchConfiguration configuration,
                                               std::string apiPassword, std::stop_token token = {});
    // refreshLiveState with the launch configuration and password in force (nothing when either
    // cannot be read); with waitForCompletion, returns once a pass completed after the call began.
    QCoro::Task<void> requestLiveStateRefresh(bool waitForCompletion, std::stop_token token = {});
    // Passes completed since the service was made, whatever each pass did.
    std::uint64_t completedLiveStateRefreshGeneration() const { return completedLiveStateRefreshGeneration_; }
    // When the last refresh pass ended; the distant past before the first.
    std::chrono::system_clock::time_point lastLiveStateRefreshEndedAt() const
    {
        return lastLiveStateRefreshEndedAt_;
    }
    // One whole pass: reachability, consensus and wallet, then for a synced daemon its figures, the
    // storage accounting and the follow-up work. Never throws.
    QCoro::Task<void> performLiveStateRefreshPass(RenterdLaunchConfiguration configuration,
                                                  std::string apiPassword, std::stop_token token = {});
    // The consensus part of a pass alone, for the tests of the policy steps (the program runs the full
    // pass above, which ends the same way): reads the consensus state and keeps
    // the API health and the launch's stable state; hands a daemon that is gone to the supervisor's
    // loss handling, and commits a recovered-metadata handoff that has caught up. A synced daemon then
    // gets the configuration policy's steps; every pass ends with the post-recovery restart check and
    // the syncer-peer refresh.
    QCoro::Task<void> readConsensusPass(RenterdLaunchConfiguration configuration, std::string apiPassword,
                                        std::stop_token token);
    // The configuration policy's steps at the end of a pass that found the consensus synced: with the
    // wallet funded and upload work due, the protection settings, the autopilot contract defaults and,
    // when contracts or object health fall short, the autopilot wake. Never throws; a read that fails
    // skips the steps that need it.
    QCoro::Task<void> runConfigurationPolicySteps(RenterdLaunchConfiguration configuration, std::string apiPassword,
                                                  std::stop_token token);
    // The pass's policy steps and its end-of-pass restart check and syncer-peer refresh; on unless a
    // test of what a pass reads switches them off.
    void setConfigurationPolicyStepsEnabled(bool enabled) { configurationPolicyStepsEnabled_ = enabled; }
    // Whether upload work is due, from what the pass read: a durable backup upload session, a Zira
    // upload or seed recovery holding the gate, fewer good contracts than the required upload shards
    // (at least one), or a known protected minimum health of at most 0.75.
    static bool isUploadWorkDue(bool durableSessionActive, const TessellariumOperationGateState& gate,
                                std::int64_t goodContractCount, std::int64_t requiredUploadShardCount,
                                std::optional<double> protectedMinimumHealth);

    // ---- Readouts and small writers of the record ----

    // The one-line description of what the daemon is doing, from the record.
    std::string operationDescription() const;
    void refreshUploadFinalizationState();
    void sampleObservedUploadDrain();
    // After the count of finalizing uploads changed: the waiting flag first, then the drain sample and
    // last the description that depends on both.
    void publishUploadFinalizationState();
    void resetLiveWorkerStatistics();
    // Counter movement becomes an activity date; a smaller counter (a restarted daemon) clears it.
    void recordHostTransferCounters(const RenterdBandwidthSettingsResponse& settings, Time at);
    void capNetworkSpeedsToBandwidthLimits();
    // The bandwidth settings changed: an answer read before the change must not overwrite them.
    void noteBandwidthSettingsMutation() { ++bandwidthSettingsMutationGeneration_; }
    RenterdWorkerAccountReadiness workerAccountReadiness(const std::vector<RenterdWorkerAccountResponse>& accounts) const;
    // Records progress of the chain (or of the wallet's scan) and dates it; a chain that has not moved
    // for 60 s while it syncs gets one catch-up restart per stalled height, when nothing else needs the
    // daemon.
    void trackConsensusSyncProgress(const RenterdLaunchConfiguration& configuration, const std::string& apiPassword);
    // The catch-up restart: the daemon is stopped and started again from its committed database state,
    // then given 60 s to answer. Never throws.
    QCoro::Task<void> recoverStalledConsensusSync(std::uint64_t stalledHeight, RenterdLaunchConfiguration configuration,
                                                  std::string apiPassword, std::stop_token token);
    bool isRecoveringConsensusSyncStall() const { return isRecoveringConsensusSyncStall_; }
    // The owner freeze keeps the restart from going on: the task is cancelled and handed over.
    TaskHandle<void> takeConsensusSyncStallRecoveryTask();

    // ---- Spending and prune bookkeeping ----

    void recordStorageAccounting(const RenterdNetworkUsageAndSpendingSnapshot& snapshot);
    void recordSpendActivity(const RenterdNetworkSpendDelta& delta, const RenterdNetworkUsageAndSpendingSnapshot& snapshot);
    bool recordSpendCategory(const std::string& amountHastings, const std::string& category, const std::string& detail);
    void recordPrunedBytes(std::uint64_t reclaimedBytes, std::uint64_t remainingBytes);
    std::uint64_t observedNetworkPrunedBytesSinceLaunch() const { return observedNetworkPrunedBytesSinceLaunch_; }

    // The cached storage figures are stale: the next accounting pass measures them again.
    void invalidateStorageUsageCaches();

    // The journaled cleanup of storage that no object uses.
    RenterdWorthwhilePruning& worthwhilePruning() const { return *worthwhilePruning_; }

    // ---- Storage accounting ----

    // Reads the contracts (unless the pass hands its own list in), the prunable contracts, both buckets'
    // statistics, the capacities, the host prices and the backup bucket's summary, and builds the usage
    // and spending snapshot. On-demand callers keep it as the last snapshot; the refresh pass records it
    // (recordStorageAccounting). Throws the first failed read.
    QCoro::Task<RenterdNetworkUsageAndSpendingSnapshot>
    refreshStorageAccounting(RenterdLaunchConfiguration configuration, std::string apiPassword, std::stop_token token = {});
    QCoro::Task<RenterdNetworkUsageAndSpendingSnapshot>
    buildStorageAccountingSnapshot(RenterdLaunchConfiguration configuration, std::string apiPassword,
                                   std::optional<std::vector<RenterdContractResponse>> activeContracts,
                                   std::stop_token token);
    // Measures the health of the protected objects the engine names against both buckets' listings,
    // while no operation holds or waits for the gate, and keeps it for 300 s and for as long as the
    // engine names the same objects. Throws a failed listing (a gate taken meanwhile included); the
    // cache then stays as it was.
    QCoro::Task<void> refreshProtectedObjectHealth(RenterdLaunchConfiguration configuration, std::string apiPassword,
                                                   std::stop_token token = {});
    const RenterdProtectedObjectHealthSnapshot& cachedProtectedObjectHealthSnapshot() const
    {
        return cachedProtectedObjectHealthSnapshot_;
    }
    const std::optional<RenterdNetworkUsageAndSpendingSnapshot>& lastNetworkUsageAndSpendingSnapshot() const
    {
        return lastNetworkUsageAndSpendingSnapshot_;
    }
    // The protected objects' minimum health as the last snapshot knows it.
    std::optional<double> protectedObjectMinimumHealth() const;

    // The pause after one refresh pass, from the operation gate and the live state.
    static std::chrono::milliseconds liveStateRefreshPause(const TessellariumOperationGateState& gate,
                                                           const RenterdLiveState& state,
                                                           std::chrono::system_clock::time_point now);

    // Whether a refresh loop is stored and not finished.
    bool isRefreshScheduled() const;
    // Whether a pass runs now.
    bool isRefreshingLiveState() const { return isRefreshingLiveState_; }
    // Until a pass or the drain ends, or the program prepares to end (see wakeRefreshWaiters); throws
    // CancellationError on a stop. The caller looks again at what it waits for.
    QCoro::Task<void> waitForRefreshToAdvance(std::stop_token token);
    // The waiters look again at once: the program prepares to end, and a pass under way may outlast it.
    void wakeRefreshWaiters() { notifyRefreshWaiters(); }
    // The loop ends; stopRefresh also drops a queued request.
    void endRefreshTask();
    void stopRefresh();
    // The loop is cancelled and handed to the caller (the owner freeze keeps it); a queued request goes.
    TaskHandle<void> takeRefreshTask();
    // The owner freeze keeps a capacity refresh from going on: the task is cancelled and handed over,
    // and what it verified is not written (the owner's settings stay as they are under the freeze).
    TaskHandle<void> takeContractCapacityRefreshTask();

    // Measures the data directory's size on disk off the main thread and publishes it as
    // dataSizeOnDiskBytes, unless a measurement runs or the last one is less than 60 s old.
    void refreshDataDirectoryDiskUsageIfDue(const std::filesystem::path& dataDirectory);
    bool isRefreshingDiskUsage() const { return isRefreshingDiskUsage_; }

    // The paid capacity verified per contract, as loaded at start.
    const RenterdContractCapacityCache& contractCapacityCache() const { return contractCapacityCache_; }
    // Cancels the capacity refresh; when one was running and the cache changed since it began, the
    // cache is saved under "TessellariumRenterdContractCapacityCache.v1".
    void cancelContractCapacityRefresh();
    // Cancels the capacity refresh without saving what it changed.
    void dropContractCapacityRefresh();
    // The daemon's state was replaced by a fresh one: the capacity refresh is cancelled, and the cache,
    // which described the replaced setup's contracts, is emptied and saved empty.
    void forgetContractCapacitiesOfReplacedState();
    // The cost and usage snapshot of the replaced daemon state is forgotten.
    void forgetNetworkUsageAndSpendingSnapshot() { lastNetworkUsageAndSpendingSnapshot_.reset(); }
    // Starts a capacity refresh (the body verifies contracts and records what it found); a running
    // one is cancelled first.
    void startContractCapacityRefresh(std::function<QCoro::Task<void>(std::stop_token)> body);
    bool isContractCapacityRefreshRunning() const;
    // The paid capacity of the active contracts from the cache, brought in line with them first (and
    // saved when that changed it); contracts without a verified capacity get a background verification
    // from their revisions. Performs no request; under the owner freeze it only reads the cache.
    RenterdContractPaidCapacity contractCapacity(const std::vector<RenterdContractResponse>& contracts,
                                                 const RenterdLaunchConfiguration& configuration,
                                                 const std::string& apiPassword);
    // The background verification: each contract's revision read (three tries), its capacity raised
    // and dated, one contract every 0.25 s; stops when the daemon's state changes (generation), under
    // the owner freeze or when cancelled.
    QCoro::Task<void> verifyContractCapacities(std::vector<std::string> contractIDs,
                                               RenterdLaunchConfiguration configuration, std::string apiPassword,
                                               std::uint64_t generation, std::stop_token token);
    // Records the verified capacity of one contract in the cache held in memory.
    void recordContractCapacity(const std::string& contractID,
                                const RenterdContractCapacityCacheEntry& entry);

    // Applies one update to the live state's account state and publishes it when it changed; answers
    // whether it changed. Throws what the update's transition throws (a superseded request).
    bool applyAccountStateUpdate(const TessellariumAccountStateUpdate& update);

private:
    // The pass's parts: the figures of a synced daemon and the follow-up that keeps it configured.
    QCoro::Task<void> readDaemonFigures(RenterdLaunchConfiguration configuration, std::string apiPassword,
                                        std::uint64_t generation, std::stop_token token);
    QCoro::Task<void> runLiveStateFollowUp(RenterdLaunchConfiguration configuration, std::string apiPassword,
                                           std::uint64_t generation,
                                           std::optional<RenterdUploadSettingsResponse> uploadSettings,
                                           std::optional<std::string> autopilotDocument, std::stop_token token);
    QCoro::Task<void> describeUnreachableDaemon(RenterdLaunchConfiguration configuration, std::exception_ptr failure,
                                                std::uint64_t generation, std::stop_token token);
    bool isPassCurrent(std::uint64_t generation) const;
    // The consensus read of a pass; true when it found the consensus synced and the pass still counts.
    QCoro::Task<bool> readConsensusState(RenterdLaunchConfiguration configuration, std::string apiPassword,
                                         std::stop_token token);
    // A failed read: when the daemon is gone, the supervisor forgets it and restarts it.
    QCoro::Task<void> handleUnreachableDaemon(RenterdLaunchConfiguration configuration,
                                              std::stop_token token);
    QCoro::Task<void> runLiveStateRefreshLoop(RenterdLaunchConfiguration configuration,
                                              std::string apiPassword, std::stop_token token);
    QCoro::Task<void> measureDataDirectoryDiskUsage(std::filesystem::path directory, std::stop_token token);

    Needs needs_;
    TaskHandle<void> liveStateRefreshTask_;
    bool isRefreshingLiveState_ = false;
    // The arguments of one live-state refresh that arrived while another was running.
    struct QueuedLiveStateRefreshRequest {
        RenterdLaunchConfiguration launchConfiguration;
        std::string apiPassword;
    };
    std::optional<QueuedLiveStateRefreshRequest> queuedLiveStateRefreshRequest_;
    std::uint64_t completedLiveStateRefreshGeneration_ = 0;
    // Callers waiting for a pass or the drain to end. They are told when it happens rather than looking
    // every few milliseconds, which on a clock moved on by hours would be a look for every step of it.
    std::vector<Continuation<void>> refreshEndWaiters_;
    void notifyRefreshWaiters();
    // Passes begun since the service was made, and the number of the last one that ended.
    std::uint64_t begunLiveStateRefreshPassCount_ = 0;
    std::uint64_t lastEndedLiveStateRefreshPassNumber_ = 0;
    std::chrono::system_clock::time_point lastLiveStateRefreshEndedAt_{};
    std::uint64_t bandwidthSettingsMutationGeneration_ = 0;
    std::optional<std::uint64_t> lastObservedNetworkHostUploadBytesTransferred_;
    std::optional<std::uint64_t> lastObservedNetworkHostDownloadBytesTransferred_;
    std::optional<std::uint64_t> lastObservedNetworkUploadLocalBytes_;
    std::optional<Time> lastObservedNetworkUploadSampleDate_;
    std::uint64_t observedNetworkPrunedBytesSinceLaunch_ = 0;
    std::optional<Time> lastObservedNetworkPruneDate_;
    std::optional<std::uint64_t> lastConsensusSyncProgressHeight_;
    Time lastConsensusSyncProgressDate_{};
    std::optional<std::uint64_t> lastConsensusSyncStallRecoveryHeight_;
    bool isRecoveringConsensusSyncStall_ = false;
    TaskHandle<void> consensusSyncStallRecoveryTask_;
    std::unique_ptr<RenterdWorthwhilePruning> worthwhilePruning_;
    // The snapshot the last refresh pass recorded: the baseline its spend and cleanup lines compare to.
    std::optional<RenterdNetworkUsageAndSpendingSnapshot> lastRecordedAccountingSnapshot_;
    std::optional<RenterdBackupBucketObjectSummary> cachedBackupBucketSummary_;
    Time lastBackupBucketUsageRefreshDate_{};
    // The last listing taken while uploads were in flight, and how long it took: uploads end every
    // cache, so without this each pass of a large backup would list the whole bucket again.
    struct InFlightBucketListing {
        RenterdBackupBucketObjectSummary summary;
        Time takenAt{};
        std::chrono::system_clock::duration took{};
    };
    std::optional<InFlightBucketListing> inFlightBucketListing_;
    bool storageUsageCachesInvalidated_ = false;
    // Raised by every invalidation: a measurement that began under an older value read the daemon
    // before its stored objects changed, so nothing it read is kept for later passes.
    std::uint64_t storageUsageGeneration_ = 0;
    RenterdProtectedObjectHealthSnapshot cachedProtectedObjectHealthSnapshot_ = RenterdProtectedObjectHealthSnapshot::empty();
    // The digest of the objects the cached health was measured for (the empty, complete selection's
    // before any): a large snapshot's selection is compared with it, not with a copy of itself.
    RenterdProtectedObjectReferenceSelectionDigest cachedProtectedObjectReferenceSelectionDigest_ =
        digestOfEmptyCompleteProtectedObjectReferenceSelection();
    // What that selection was made of, when its maker said: the same revision needs no new selection.
    std::optional<RenterdProtectedObjectReferenceSelectionRevision>
        cachedProtectedObjectReferenceSelectionRevision_;
    // The entries of a selection whose measurement gave way to an operation, with what that selection
    // was made of: held only from such a pass to the next one.
    struct HeldProtectedObjectHealthTally {
        RenterdProtectedObjectReferenceSelectionRevision revision;
        RenterdProtectedObjectReferenceSelectionDigest selectionDigest;
        RenterdProtectedObjectHealthTally tally;
    };
    std::optional<HeldProtectedObjectHealthTally> heldProtectedObjectHealthTally_;
    Time lastDiskUsageRefreshDate_{};
    bool isRefreshingDiskUsage_ = false;
    TaskHandle<void> diskUsageRefreshTask_;
    RenterdContractCapacityCache contractCapacityCache_;
    TaskHandle<void> contractCapacityRefreshTask_;
    std::optional<RenterdNetworkUsageAndSpendingSnapshot> lastNetworkUsageAndSpendingSnapshot_;
    bool configurationPolicyStepsEnabled_ = true;
    // The cache as it was when the running capacity refresh began.
    RenterdContractCapacityCache contractCapacityCacheAtRefreshStart_;
};

} // namespace tess
