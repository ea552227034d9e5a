#pragma once

#include "core/runtime/AsyncMutex.h"
#include "core/runtime/Published.h"
#include "renterd/livestate/RenterdLiveState.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

class RenterdDaemonClient;
class TessellariumSettingsProviding;
struct RenterdCampaignFenceState;
struct RenterdContractResponse;
struct TessellariumOperationGateState;
struct RenterdLaunchConfiguration;
struct RenterdPrunableContractResponse;
struct RenterdSharedContractsRecord;
enum class TessellariumRedundancyPreset;

// The one persisted record of a storage cleanup that was asked for and is not finished. It is read
// back after every write, so a cleanup never starts from a journal that is not exactly on disk.
struct RenterdWorthwhilePruningJournal {
    using Time = std::chrono::system_clock::time_point;
    static constexpr std::int64_t kVersion = 5;

    std::int64_t version = kVersion;
    Time requestedAt{};
    Time updatedAt{};
    std::string reason;
    std::string phase = "pending"; // "pending" or "running"
    std::uint64_t observedPrunableBytes = 0;
    std::uint64_t thresholdBytes = 0;
    std::optional<Time> retryNotBefore;
    std::optional<std::uint64_t> lastAttemptReclaimedBytes;
    std::optional<std::string> lastAttemptedContractID;

    // Compact JSON, dates as seconds since 2001-01-01 UTC, absent optionals left out.
    std::string encode() const;
    // Throws a sentence when the bytes are not a journal this version may resume from.
    static RenterdWorthwhilePruningJournal decode(std::string_view bytes);
    // The tests decode applies; none when the journal is safe to resume, else the sentence.
    std::optional<std::string> validationFailure() const;
    bool operator==(const RenterdWorthwhilePruningJournal&) const = default;
};

struct RenterdWorthwhilePruningCandidate {
    std::string contractID;
    std::uint64_t prunableBytes = 0;
    bool operator==(const RenterdWorthwhilePruningCandidate&) const = default;
};

struct RenterdWorthwhilePruningOutcome {
    std::optional<std::string> attemptedContractID;
    std::uint64_t prunedBytes = 0;
    std::uint64_t remainingContractBytes = 0;
    std::optional<std::string> failureDescription;
    bool operator==(const RenterdWorthwhilePruningOutcome&) const = default;
};

// Prunable data on good, active contracts, largest first (equal sizes by contract ID).
std::vector<RenterdWorthwhilePruningCandidate>
worthwhilePruningCandidates(const std::vector<RenterdContractResponse>& activeContracts,
                            const std::vector<RenterdPrunableContractResponse>& prunableContracts);
// The candidate after the previous target, wrapping; the first when there was none or it is gone.
std::optional<RenterdWorthwhilePruningCandidate>
selectWorthwhilePruningCandidate(const std::vector<RenterdWorthwhilePruningCandidate>& candidates,
                                 const std::optional<std::string>& previousContractID);
// The record after a pass that saw `newestOtherComputersGeneration`: a generation above the recorded
// one adds every contract of `contracts`, and any contract that renewed a recorded one joins, however
// long the chain of renewals. Another computer writes only into contracts a recovery checkpoint told it
// of, and each checkpoint it recovered from is older than its own next anchor; a contract that renewed
// one of them carries its sectors along.
RenterdSharedContractsRecord
withContractsAnotherComputerMayHold(RenterdSharedContractsRecord record,
                                    std::optional<std::int64_t> newestOtherComputersGeneration,
                                    const std::vector<RenterdContractResponse>& contracts);
// What the pass says when every contract with room to reclaim is one another computer may hold.
std::string sharedContractsHeldDescription(std::int64_t otherComputersGeneration);
// 5 % of the used storage, never below the preset's base and never above 1 GiB.
std::uint64_t worthwhilePruningThresholdBytes(TessellariumRedundancyPreset preset, std::uint64_t networkStorageBytesUsed);

// The daemon's own contract pruning stays off; storage no object uses is reclaimed by this job, one
// contract per maintenance pass while the program is idle, behind the journal above. Main thread only.
class RenterdWorthwhilePruning {
public:
    using Time = std::chrono::system_clock::time_point;
    static constexpr const char* kJournalSettingsKey = "TessellariumWorthwhileContractPruningJournal.v1";

    // What the storage cleanup needs of the daemon service.
    struct Needs {
        // Expires when the service goes: a scheduled or running cleanup then touches nothing more.
        std::weak_ptr<const void> serviceLifetime;
        // Where the journal is kept.
        TessellariumSettingsProviding& settings;
        RenterdDaemonClient& client;
        const Published<RenterdLiveState>& liveState;
        std::function<void(const std::function<void(RenterdLiveState&)>&)> updateLiveState;
        const Published<bool>& isNetworkSuspendedByInternetPolicy;
        std::function<bool()> isOwnerFreezeActive;
        std::function<RenterdCampaignFenceState()> campaignFenceState;
        std::function<TessellariumOperationGateState()> operationGateState;
        std::function<TessellariumRedundancyPreset()> selectedRedundancyPreset;
        std::function<RenterdLaunchConfiguration()> currentLaunchConfiguration;
        std::function<std::string(const RenterdLaunchConfiguration&)> localAPIPassword;
        // The supervisor's view of the daemon's lifecycle, and its wait for the daemon's API.
        std::function<bool()> didPrepareForApplicationTermination;
        std::function<bool()> didRequestTermination;
        std::function<bool()> isAutomaticStartSuppressed;
        std::function<bool()> isPreparingLaunch;
        std::function<bool()> isRecoveryLabSeedRecoveryMode;
        std::function<void()> markRecoveryLabSeedRecoveryMode;
        std::function<QCoro::Task<void>(RenterdLaunchConfiguration, std::string apiPassword,
                                        std::string timeoutMessage, bool isGenericWait, double timeoutSeconds,
                                        std::stop_token)>
            waitForAPIResponse;
        std::function<bool(bool resetsAutomaticStartSuppression, bool startsCleanForFreshSetup,
                           bool allowsNewSeedCreation)>
            startRenterdIfAllowed;
        std::function<QCoro::Task<void>(bool suppressesAutomaticStart)> stopRenterd;
        // A restart for a backup upload keeps that upload's durable session.
        std::function<void()> restoreDurableBackupUploadSessionAfterRestart;
        std::function<QCoro::Task<void>(std::stop_token)> enforceSeedRecoveryAutopilotSuppression;
        // The live state's refresh and its record of reclaimed storage.
        std::function<QCoro::Task<void>(bool waitForCompletion, std::stop_token)> requestLiveStateRefresh;
        std::function<void(std::uint64_t reclaimedBytes, std::uint64_t remainingBytes)> recordPrunedBytes;
        std::function<void(const std::string& source, const std::string& kind, const std::string& message)>
            appendActivity;
        std::function<void(const std::string&)> logAction;
    };

    explicit RenterdWorthwhilePruning(Needs needs);
    RenterdWorthwhilePruning(const RenterdWorthwhilePruning&) = delete;
    RenterdWorthwhilePruning& operator=(const RenterdWorthwhilePruning&) = delete;

    // ---- The journal ----
    std::optional<RenterdWorthwhilePruningJournal> loadWorthwhilePruningJournal();
    // True only when the journal was stored and read back exactly. A journal that would not load is
    // refused before anything is written, so the stored journal stays the last valid one.
    bool saveWorthwhilePruningJournal(const RenterdWorthwhilePruningJournal& journal);
    void clearWorthwhilePruningJournal();
    void publishWorthwhilePruningJournal(const RenterdWorthwhilePruningJournal& journal, const std::string& status,
                                         RenterdWorthwhilePruningPresentationCondition condition);

    // ---- The job ----
    void requestWorthwhilePruning(const std::string& reason);
    void resumeWorthwhilePruningJournal();
    void reconcileWorthwhilePruningWithAccounting();
    void scheduleWorthwhilePruningJob();
    QCoro::Task<void> runWorthwhilePruningJob(std::stop_token token = {});
    QCoro::Task<RenterdWorthwhilePruningOutcome>
    pruneOneWorthwhileContract(RenterdLaunchConfiguration configuration, std::string apiPassword,
                               std::optional<std::string> previousContractID, std::stop_token token = {});
    // The newest recovery checkpoint generation of another computer of this account that the wallet
    // shows, or none when no other computer is known. Each newer one adds every contract this computer
    // holds to the record of the contracts the pass leaves alone (renewals of recorded ones join it
    // too); the others stay prunable. It throws when it cannot tell, and the pass then prunes nothing.
    // Without one installed no other computer is known: a daemon service with no backup engine over it
    // has no anchor journal to tell its own checkpoints from another computer's.
    using SharedAccountCheck = std::function<QCoro::Task<std::optional<std::int64_t>>(std::stop_token)>;
    void installSharedAccountCheck(SharedAccountCheck check) { sharedAccountCheck_ = std::move(check); }
    // The daemon state the cleanup worked on was replaced: a queued pass is dropped, the lease, the
    // journal's resume and unreadable marks and the last outcome are forgotten, and the live state's
    // pruning figures show nothing pending ("Idle"). The stored journal is the settings' own.
    void resetWorthwhilePruningState();
    bool isLeaseActive() const { return isLeaseActive_; }
    const std::optional<RenterdWorthwhilePruningOutcome>& lastOutcome() const { return lastOutcome_; }

    // ---- The daemon's own pruning switch ----

    // Writes contracts.prune into the daemon's autopilot configuration; true only when this call
    // changed it. Never throws: failures are logged.
    QCoro::Task<bool> setContractPruningEnabled(bool enabled, RenterdLaunchConfiguration configuration,
                                                std::string apiPassword, std::string reason,
                                                std::stop_token token = {});
    // Before a backup upload: a daemon found pruning is restarted (which stops the prune) and its
    // pruning switched off again. Throws when the daemon does not come back.
    QCoro::Task<void> stopActiveContractPruningBeforeBackupUpload(RenterdLaunchConfiguration configuration,
                                                                  std::string apiPassword, std::stop_token token = {});
    // Every writer of the daemon's autopilot configuration reads, changes and writes it while holding
    // this, so that no writer's stale copy undoes another's change.
    AsyncMutex& autopilotConfigurationWriters() { return autopilotConfigurationWriters_; }
    // The writers' mutex for `writer` (its name while it holds it). Every holder awaits only requests
    // of a few seconds each, so a wait past kAutopilotWritersWaitLimit means a holder that will not let
    // go: the wait then ends with an error naming that holder instead of lasting for ever.
    static constexpr std::chrono::seconds kAutopilotWritersWaitLimit{120};
    QCoro::Task<AsyncMutex::Lock> holdAutopilotConfigurationWriters(std::string writer);

private:
    bool isBackgroundSchedulingSuspended() const;
    bool isGateBusy() const;
    std::uint64_t currentThreshold() const;
    void resetPruningFields(const std::string& status, std::uint64_t lastReclaimedBytes);
    // Save and, only when saved, publish.
    bool saveAndPublish(const RenterdWorthwhilePruningJournal& journal, const std::string& status,
                        RenterdWorthwhilePruningPresentationCondition condition);
    void failSave(const std::string& description);
    QCoro::Task<void> refreshLiveStateIfAllowed(std::stop_token token);

    Needs needs_;
    bool hasUnreadableJournal_ = false;
    bool didReportUnreadableJournal_ = false;
    bool isLeaseActive_ = false;
    bool didResumeJournal_ = false;
    std::optional<RenterdWorthwhilePruningOutcome> lastOutcome_;
    SharedAccountCheck sharedAccountCheck_;
    AsyncMutex autopilotConfigurationWriters_;
};

} // namespace tess
