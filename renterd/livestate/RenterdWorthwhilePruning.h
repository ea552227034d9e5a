#pragma once

#include "core/runtime/AsyncMutex.h"
#include "renterd/livestate/RenterdLiveState.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

class RenterdService;
struct RenterdContractResponse;
struct RenterdLaunchConfiguration;
struct RenterdPrunableContractResponse;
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
// 5 % of the used storage, never below the preset's base and never above 1 GiB.
std::uint64_t worthwhilePruningThresholdBytes(TessellariumRedundancyPreset preset, std::uint64_t networkStorageBytesUsed);

// The daemon's own contract pruning stays off; storage no object uses is reclaimed by this job, one
// contract per maintenance pass while the program is idle, behind the journal above. Main thread only.
class RenterdWorthwhilePruning {
public:
    using Time = std::chrono::system_clock::time_point;
    static constexpr const char* kJournalSettingsKey = "TessellariumWorthwhileContractPruningJournal.v1";

    explicit RenterdWorthwhilePruning(RenterdService& service);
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

    RenterdService& service_;
    bool hasUnreadableJournal_ = false;
    bool didReportUnreadableJournal_ = false;
    bool isLeaseActive_ = false;
    bool didResumeJournal_ = false;
    std::optional<RenterdWorthwhilePruningOutcome> lastOutcome_;
    AsyncMutex autopilotConfigurationWriters_;
};

} // namespace tess
