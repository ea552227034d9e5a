#pragma once

#include "core/runtime/Published.h"
#include "renterd/records/RenterdReportsAndJournals.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

class RenterdConsensusMaintenanceProcessBox;
class RenterdDaemonClient;
class TessellariumOperationGate;
struct RenterdConsensusStateResponse;
struct RenterdLaunchConfiguration;
struct RenterdLiveState;
struct RenterdObjectMetadata;

// The helper program in the bundle's daemon folder; databaseMaintenanceFailed when it is missing.
std::filesystem::path consensusMaintenanceHelperExecutable();

// Runs the helper on the database and blocks until it ends or the time-out passes (then it is stopped
// through the box). Both output streams are read while it runs. An index check runs when a block ID is
// given. Never on the main thread.
RenterdConsensusMaintenanceHelperReport
runConsensusMaintenanceHelper(const std::filesystem::path& helper, const std::filesystem::path& database,
                              std::uint64_t retainedBlocks, std::uint64_t indexCheckHeight,
                              const std::optional<std::string>& indexCheckBlockID,
                              RenterdConsensusMaintenanceProcessBox& box, double timeoutSeconds);

struct RenterdConsensusDatabaseMaintenanceOptions {
    std::uint64_t retainedBlocks = 20000;
    double helperTimeoutSeconds = 600;
    std::chrono::seconds responsiveWait{120};
    // The helper; default: the bundle's.
    std::function<std::filesystem::path()> helperExecutable;
    // Checks the restarted daemon beyond the built-in ones (tests). Throws to fail the run.
    std::function<QCoro::Task<void>(std::stop_token)> additionalVerification;
};

// The five-step maintenance of the daemon's consensus database: check, stop, prune and compact with the
// helper, restart, verify through the daemon's API. The database from before the run is kept beside it
// until the daemon has passed every check on the compacted one, and put back when it fails them.
class RenterdConsensusDatabaseMaintenance {
public:
    static constexpr std::uint64_t kSizeThresholdBytes = 943718400;
    static constexpr std::uint64_t kCompactionHeadroomBytes = 268435456;

    using Options = RenterdConsensusDatabaseMaintenanceOptions;

    // What the maintenance needs of the daemon service.
    struct Needs {
        // The checks before and after read the daemon through the client.
        RenterdDaemonClient& client;
        Published<RenterdLiveState>& liveState;
        std::function<bool()> isOwnerFreezeActive;
        std::function<std::filesystem::path()> renterdDataDirectory;
        std::function<RenterdLaunchConfiguration()> currentLaunchConfiguration;
        std::function<std::string(const RenterdLaunchConfiguration&)> localAPIPassword;
        // The supervisor's side: the maintenance flag that holds launches back, the stop and the start
        // around the helper, and whether a launch or the application's end is under way.
        std::function<bool()> isLocalDatabaseMaintenanceActive;
        std::function<void(bool)> setLocalDatabaseMaintenanceActive;
        std::function<QCoro::Task<void>(bool suppressesAutomaticStart)> stopRenterd;
        std::function<void()> startRenterdAfterMaintenance;
        std::function<bool()> didPrepareForApplicationTermination;
        std::function<bool()> isPreparingLaunch;
        std::function<bool()> isStartupTaskRunning;
        // The restarted daemon's object listings: the backup bucket and any other bucket.
        std::function<QCoro::Task<std::vector<RenterdObjectMetadata>>(std::string prefix, std::stop_token)>
            listBackupObjects;
        std::function<QCoro::Task<std::vector<RenterdObjectMetadata>>(
            std::string prefix, std::string bucket, RenterdLaunchConfiguration, std::string apiPassword,
            bool yieldsToOperationGate, std::stop_token)>
            listAllObjects;
        // A live-state refresh once the restarted daemon passed its checks.
        std::function<QCoro::Task<void>(bool waitForCompletion, std::stop_token)> requestLiveStateRefresh;
        // The activity log and the live state's last error.
        std::function<void(const std::string&)> logAction;
        std::function<void(const std::string&)> recordLastError;
    };

    RenterdConsensusDatabaseMaintenance(Needs needs, TessellariumOperationGate& gate, Options options);
    RenterdConsensusDatabaseMaintenance(Needs needs, TessellariumOperationGate& gate);

    Published<std::optional<RenterdConsensusDatabaseMaintenanceReport>> lastReport;
    Published<std::string> status;

    QCoro::Task<RenterdConsensusDatabaseMaintenanceReport> performLocalDatabaseMaintenance(
        bool force, bool isBackgroundMaintenance, std::stop_token token = {});

private:
    QCoro::Task<RenterdConsensusDatabaseMaintenanceReport> runAdmitted(RenterdConsensusDatabaseMaintenanceReport report,
                                                                       std::stop_token token);
    // The consensus state of the restarted daemon once it answers and reports synced.
    QCoro::Task<RenterdConsensusStateResponse> waitForSyncedDaemon(std::stop_token token);
    QCoro::Task<void> restorePreviousDatabase(std::filesystem::path database, std::filesystem::path previous,
                                              std::stop_token token);
    void setStage(const std::string& statusText, const std::string& detail, const std::string& customerDetail);

    Needs needs_;
    TessellariumOperationGate& gate_;
    Options options_;
};

} // namespace tess
