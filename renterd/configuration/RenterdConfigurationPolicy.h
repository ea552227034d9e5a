#pragma once

#include "core/runtime/Published.h"
#include "core/runtime/TaskHandle.h"
#include "renterd/records/RenterdContractRecords.h"
#include "renterd/records/RenterdUploadSettingsRecords.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

class RenterdDaemonClient;
class RenterdObjectTransfer;
class TessellariumRedundancySettingsStore;
struct RenterdContractCapacityCache;
struct RenterdLiveState;
struct TessellariumOperationGateState;

// The daemon's configuration policy: redundancy presets, upload packing, the autopilot, gouging and
// price ceilings, syncer peers. Owns when each automatic configuration step was last tried.
class RenterdConfigurationPolicy {
public:
    using Time = std::chrono::system_clock::time_point;

    // The upload settings' soft limit of the slab buffers: 4 GiB.
    static constexpr std::int64_t kSlabBufferMaxSizeSoft = 4294967296LL;
    static constexpr std::int64_t kMinimumShards = 10;
    // The status while the autopilot forms contracts, and the one that follows it once a pass finds
    // enough good contracts for an upload.
    static constexpr const char* kFormingContractsDescription =
        "Applying renterd contract defaults and forming contracts.";
    static constexpr const char* kContractsFormedDescription =
        "Ziz3 Oreve has its contracts and is ready for uploads.";

    // What the configuration policy needs of the daemon service.
    struct Needs {
        // Expires when the service goes: work still under way for it then touches nothing more.
        std::weak_ptr<const void> serviceLifetime;
        RenterdDaemonClient& client;
        // The upload shape a change of the upload settings waits for, and what keeps the daemon busy.
        RenterdObjectTransfer& objectTransfer;
        const Published<RenterdLiveState>& liveState;
        std::function<void(const std::function<void(RenterdLiveState&)>&)> updateLiveState;
        // Raised whenever the daemon's metadata database is replaced.
        const std::uint64_t& liveStateDatabaseGeneration;
        std::function<bool()> isOwnerFreezeActive;
        std::function<bool()> isAutomaticSchedulingSuspended;
        std::function<RenterdLaunchConfiguration()> currentLaunchConfiguration;
        std::function<std::string(const RenterdLaunchConfiguration&)> localAPIPassword;
        // The supervisor's view of the daemon's lifecycle.
        std::function<bool()> didPrepareForApplicationTermination;
        std::function<bool()> didRequestTermination;
        std::function<bool()> isAutomaticStartSuppressed;
        std::function<bool()> isPreparingLaunch;
        std::function<bool()> isStartupTaskRunning;
        std::function<bool()> isRenterdStateReplacementActive;
        std::function<std::uint64_t()> renterdStateReplacementGeneration;
        std::function<std::optional<Time>()> currentManagedLaunchDate;
        std::function<bool()> isRecoveryLabSeedRecoveryMode;
        std::function<void()> markRecoveryLabSeedRecoveryMode;
        // The live state's contract capacities, and one refresh of it with the launch in force.
        std::function<const RenterdContractCapacityCache&()> contractCapacityCache;
        std::function<QCoro::Task<void>(std::stop_token)> refreshLiveState;
        std::function<QCoro::Task<void>(std::stop_token)> enforceSeedRecoveryAutopilotSuppression;
        std::function<TessellariumOperationGateState()> operationGateState;
        std::function<void()> invalidateStorageUsageCaches;
        std::function<void(const std::string&)> logAction;
        std::function<void(const std::string&)> recordLastError;
    };

    explicit RenterdConfigurationPolicy(Needs needs);
    RenterdConfigurationPolicy(const RenterdConfigurationPolicy&) = delete;
    RenterdConfigurationPolicy& operator=(const RenterdConfigurationPolicy&) = delete;

    // The redundancy choice the policy reads: the process-wide store unless another was installed.
    TessellariumRedundancySettingsStore& redundancySettingsStore() const;
    void installRedundancySettingsStore(TessellariumRedundancySettingsStore& store) { redundancyStore_ = &store; }

    // ---- Upload settings and packing ----

    // PUT /api/bus/settings/upload with the packing flag, the 4 GiB soft limit and the redundancy.
    // Throws the request's failure.
    QCoro::Task<void> updateUploadSettings(bool packingEnabled, std::int64_t minShards, std::int64_t totalShards,
                                           RenterdLaunchConfiguration configuration, std::string apiPassword,
                                           std::stop_token token = {});
    // Brings the daemon's upload settings to the request and waits up to 5 s until it reports them;
    // a daemon already there costs one read. Throws.
    QCoro::Task<void> applyUploadPacking(bool enabled, RenterdUploadRedundancySettings redundancy,
                                         std::string reason, RenterdLaunchConfiguration configuration,
                                         std::string apiPassword, std::stop_token token = {});
    // Packing on with the selected preset's redundancy, off while a test campaign suspends automatic
    // scheduling. Throws.
    QCoro::Task<void> applyPreferredUploadPacking(std::stop_token token = {});

    // ---- Protection settings (each live-state pass) ----

    // Keeps the daemon's upload settings on the selected preset with packing on: at most one update a
    // minute, nothing while they match or a durable upload session owns them. Never throws.
    QCoro::Task<void> applyProtectionSettings(bool currentPacking, std::int64_t currentMinShards,
                                              std::int64_t currentTotalShards, RenterdLaunchConfiguration configuration,
                                              std::string apiPassword, std::stop_token token = {});

    // ---- Autopilot ----

    // Who holds the writers of the autopilot document (RenterdWorthwhilePruning's lock) for a call.
    enum class AutopilotWriters { free, heldByCaller };

    // Edits the autopilot document in place so that it carries the contract defaults and the autopilot
    // on, lets host-price safety tune the ceiling, and wakes the autopilot when anything changed. At
    // most once a minute; never throws. The Recovery Lab's suppression takes the document's writers:
    // a caller that holds them gets no defaults while it is due and runs it once they are free.
    QCoro::Task<void> applyAutopilotContractDefaults(std::string configurationBytes,
                                                     RenterdLaunchConfiguration configuration,
                                                     std::string apiPassword, std::stop_token token = {},
                                                     AutopilotWriters writers = AutopilotWriters::free);
    // Switches the autopilot off and confirms it; every failure is thrown.
    QCoro::Task<void> disableAutopilot(RenterdLaunchConfiguration configuration, std::string apiPassword,
                                       std::stop_token token = {});

    // Asks the autopilot for a pass now. Best-effort: throttled, never throws, and waits out a trigger
    // route the daemon does not serve yet.
    QCoro::Task<void> triggerAutopilot(RenterdLaunchConfiguration configuration, std::string apiPassword,
                                       bool forceScan, bool automatic, std::stop_token token = {});

    // Whether the Recovery Lab keeps contract formation off; a marker found in the daemon's folder
    // marks the mode.
    bool isRecoveryLabSuppressionDue(const RenterdLaunchConfiguration& configuration);

    // ---- Host-price safety ----

    // At most every 6 hours: lowers the storage-price ceiling to an outlier bound, or raises it within
    // its safety bound to use prepaid capacity, each only when the daemon's evaluation of the candidate
    // still finds the preset's required usable hosts. True when a new ceiling was written. Throws a
    // failed request or decoding.
    QCoro::Task<bool> evaluateHostPriceSafety(nlohmann::json autopilotConfiguration,
                                              RenterdLaunchConfiguration configuration, std::string apiPassword,
                                              std::stop_token token = {});
    // The storage prices of the hosts whose price is known, from the daemon's host records (fetched at
    // most every 300 s per host). Throws a failed host read.
    QCoro::Task<std::map<std::string, std::string>> fetchHostStoragePrices(std::vector<std::string> hostKeys,
                                                                          RenterdLaunchConfiguration configuration,
                                                                          std::string apiPassword,
                                                                          std::stop_token token = {});
    struct ContractCapacities {
        std::map<std::string, std::uint64_t> capacityByContractID;
        std::uint64_t totalCapacityBytes = 0; // saturating
        bool exact = false;                   // every contract's capacity is known
    };
    // The paid capacity of each contract: verified entries of the capacity cache, else the daemon's
    // revision (not under the owner freeze). Never throws; an unknown capacity makes the set inexact.
    QCoro::Task<ContractCapacities> contractCapacity(std::vector<RenterdContractResponse> contracts,
                                                     RenterdLaunchConfiguration configuration,
                                                     std::string apiPassword, std::stop_token token = {});
    Time lastHostPriceSafetyEvaluationDate() const { return lastHostPriceSafetyEvaluationDate_; }
    void setLastHostPriceSafetyEvaluationDate(Time date) { lastHostPriceSafetyEvaluationDate_ = date; }

    // ---- Syncer peers ----

    static const std::array<std::string_view, 8> syncerBootstrapPeerAddresses;
    // At most every 30 s, one background pass of refreshSyncerPeers; never while one runs or under the
    // owner freeze.
    void scheduleAutomaticSyncerPeerRefresh(const RenterdLaunchConfiguration& configuration,
                                            const std::string& apiPassword);
    // Connects a daemon with too few peers to up to four built-in bootstrap peers, rotating through the
    // list. Never throws.
    QCoro::Task<void> refreshSyncerPeers(RenterdLaunchConfiguration configuration, std::string apiPassword,
                                         std::stop_token token = {});
    // A pass cancelled before its body began never runs the body's own clean-up: its cancellation clears
    // the flag, and an ended task counts as not running.
    bool isAutomaticSyncerPeerRefreshRunning() const
    {
        return isAutomaticSyncerPeerRefreshRunning_ && automaticSyncerPeerRefreshTask_.isValid() &&
               !automaticSyncerPeerRefreshTask_.isFinished();
    }
    std::int64_t nextAutomaticSyncerBootstrapPeerIndex() const { return nextAutomaticSyncerBootstrapPeerIndex_; }
    void setNextAutomaticSyncerBootstrapPeerIndex(std::int64_t index) { nextAutomaticSyncerBootstrapPeerIndex_ = index; }
    // The owner freeze's quiescence: cancels the running pass. A pass whose body has not begun is over
    // at once; one under way ends at its next step.
    void cancelAutomaticSyncerPeerRefresh();

    // ---- Post-recovery restart ----

    // The restart itself belongs to seed recovery; until it is installed nothing is restarted.
    using PostRecoveryRestart = std::function<QCoro::Task<void>(std::stop_token)>;
    void installPostRecoveryResourceRestart(PostRecoveryRestart restart)
    {
        runPostRecoveryResourceRestart_ = std::move(restart);
    }
    bool isPostRecoveryResourceRestartArmed = false;
    // Starts the post-recovery restart when it is armed and nothing depends on the running daemon.
    void schedulePostRecoveryResourceRestart();
    bool isPostRecoveryResourceRestartRunning() const;
    // At application termination: a running restart stops at its next wait; it stays armed.
    void cancelPostRecoveryResourceRestart() { postRecoveryResourceRestartTask_.cancel(); }

    // ---- Attempt dates (other components set them back to allow an immediate retry) ----

    Time lastAutopilotTriggerAttemptDate() const { return lastAutopilotTriggerAttemptDate_; }
    void setLastAutopilotTriggerAttemptDate(Time date) { lastAutopilotTriggerAttemptDate_ = date; }
    Time lastAutomaticUploadSettingsAttemptDate() const { return lastAutomaticUploadSettingsAttemptDate_; }
    // A replaced daemon database gets its autopilot configuration at the next chance.
    void forgetAutomaticAutopilotConfigurationAttempt()
    {
        lastAutomaticAutopilotConfigurationAttemptDate_ = {};
    }

private:
    // A durable backup upload session owns the upload settings.
    bool isDurableBackupUploadSessionActive() const;
    QCoro::Task<void> runAutomaticSyncerPeerRefresh(RenterdLaunchConfiguration configuration, std::string apiPassword,
                                                    std::stop_token token);
    QCoro::Task<void> runPostRecoveryRestartTask(std::stop_token token);

    // The Recovery Lab keeps contract formation off: marks the mode and keeps the autopilot off.
    // True when it did so.
    QCoro::Task<bool> enforceRecoveryLabSuppressionIfNeeded(const RenterdLaunchConfiguration& configuration,
                                                            std::stop_token token);

    Needs needs_;
    TessellariumRedundancySettingsStore* redundancyStore_ = nullptr;
    Time lastAutomaticAutopilotConfigurationAttemptDate_{};
    Time lastAutomaticUploadSettingsAttemptDate_{};
    Time lastAutomaticSyncerPeerRefreshDate_{};
    Time lastAutopilotTriggerAttemptDate_{};
    Time lastHostPriceSafetyEvaluationDate_{};
    TaskHandle<void> automaticSyncerPeerRefreshTask_;
    bool isAutomaticSyncerPeerRefreshRunning_ = false;
    bool hasAutomaticSyncerPeerRefreshBegun_ = false;
    std::int64_t nextAutomaticSyncerBootstrapPeerIndex_ = 0;
    Time lastHostStoragePricingRefreshDate_{};
    std::map<std::string, std::string> cachedHostStoragePriceHastingsByPublicKey_;
    std::map<std::string, bool> cachedHostPaidCapacityRecoveryEligibilityByPublicKey_;
    PostRecoveryRestart runPostRecoveryResourceRestart_;
    TaskHandle<void> postRecoveryResourceRestartTask_;
};

} // namespace tess
