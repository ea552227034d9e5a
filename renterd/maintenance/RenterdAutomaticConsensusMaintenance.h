#pragma once

#include "core/runtime/TaskHandle.h"
#include "renterd/records/RenterdReportsAndJournals.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace tess {

class TessellariumSettingsProviding;
template <class T>
class Published;
struct RenterdCampaignFenceState;
struct RenterdLaunchConfiguration;
struct RenterdLiveState;
struct TessellariumOperationGateState;

// Decides, at the end of each live-state refresh, when the consensus database is large enough for the
// daemon's maintenance to run without the user asking, and runs it while the daemon is ready and the
// system idle. The due date of the next check survives relaunches (never more than a day ahead).
class RenterdAutomaticConsensusMaintenance {
public:
    using Time = std::chrono::system_clock::time_point;

    // Decimal 1.2 GB, the size the local database is kept under.
    static constexpr std::uint64_t kLocalSizeTargetBytes = 1'200'000'000;
    static constexpr std::chrono::seconds kCheckAfterSmallDatabase{86400};
    static constexpr std::chrono::seconds kCheckAfterMaintenance{900};
    static constexpr std::chrono::seconds kCheckAfterBlockedMaintenance{60};
    // Where the settings keep the due date of the next check.
    static constexpr const char* kNextAutomaticSizeCheckSettingsKey =
        "TessellariumRenterdConsensusNextAutomaticSizeCheckAt.v1";

    // One background maintenance run (not forced).
    using Maintenance = std::function<QCoro::Task<RenterdConsensusDatabaseMaintenanceReport>(std::stop_token)>;

    // What the automatic maintenance needs of the daemon service.
    struct Needs {
        // Expires when the service goes: a maintenance that ends after it touches nothing.
        std::weak_ptr<const void> serviceLifetime;
        TessellariumSettingsProviding& settings;
        const Published<RenterdLiveState>& liveState;
        std::function<void(const std::function<void(RenterdLiveState&)>&)> updateLiveState;
        // The service's consensus database maintenance.
        Maintenance maintenance;
        // What holds automatic work back or keeps the daemon from being ready for it.
        std::function<bool()> isOwnerFreezeActive;
        std::function<RenterdCampaignFenceState()> campaignFenceState;
        std::function<TessellariumOperationGateState()> operationGateState;
        std::function<std::optional<std::string>()> backupEngineLastErrorDescription;
        std::function<bool()> didPrepareForApplicationTermination;
        std::function<bool()> isRenterdStateReplacementActive;
        // A daemon error for the activity log.
        std::function<void(const std::string&)> logDaemonError;
    };

    // Reads the due date the settings keep and publishes it in the live state.
    explicit RenterdAutomaticConsensusMaintenance(Needs needs);
    ~RenterdAutomaticConsensusMaintenance();
    RenterdAutomaticConsensusMaintenance(const RenterdAutomaticConsensusMaintenance&) = delete;
    RenterdAutomaticConsensusMaintenance& operator=(const RenterdAutomaticConsensusMaintenance&) = delete;

    // Moves the next check to `due`: in the service, the live state and the settings. Nothing moves
    // under the owner-mutation freeze.
    void scheduleNextAutomaticConsensusSizeCheck(Time due);
    Time nextAutomaticConsensusDatabaseSizeCheckAt() const { return nextCheckAt_; }

    // Measures consensus.db when the check is due (and once per launch in any case), publishes the
    // size and whether maintenance is pending, and starts the automatic maintenance when the database
    // is at or above the target, the check is due and the daemon and the system are ready. Never fails.
    void checkConsensusDatabaseSizeIfDue(const RenterdLaunchConfiguration& configuration);

    bool isAutomaticMaintenanceRunning() const { return task_.isValid() && !task_.isFinished(); }
    // The preparation for termination ends a running maintenance as an interruption.
    void cancelAutomaticMaintenance() { task_.cancel(); }
    // The owner freeze keeps a maintenance from going on: the task is cancelled and handed over.
    TaskHandle<void> takeAutomaticMaintenanceTask()
    {
        task_.cancel();
        return std::exchange(task_, TaskHandle<void>());
    }

private:
    bool holdsAutomaticWorkBack() const;
    QCoro::Task<void> runAutomaticMaintenance(std::stop_token token);

    Needs needs_;
    Time nextCheckAt_{};
    bool didSampleSizeForCurrentLaunch_ = false;
    TaskHandle<void> task_;
};

} // namespace tess
