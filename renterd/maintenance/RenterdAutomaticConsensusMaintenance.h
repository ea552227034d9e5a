#pragma once

#include "core/runtime/TaskHandle.h"
#include "renterd/records/RenterdReportsAndJournals.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>

namespace tess {

class RenterdService;
struct RenterdLaunchConfiguration;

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

    // One background maintenance run (not forced); default: the service's consensus database maintenance.
    using Maintenance = std::function<QCoro::Task<RenterdConsensusDatabaseMaintenanceReport>(std::stop_token)>;

    // Reads the due date the settings keep and publishes it in the live state.
    explicit RenterdAutomaticConsensusMaintenance(RenterdService& service, Maintenance maintenance = {});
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

private:
    bool holdsAutomaticWorkBack() const;
    QCoro::Task<void> runAutomaticMaintenance(std::stop_token token);

    RenterdService& service_;
    Maintenance maintenance_;
    Time nextCheckAt_{};
    bool didSampleSizeForCurrentLaunch_ = false;
    TaskHandle<void> task_;
};

} // namespace tess
