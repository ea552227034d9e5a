#pragma once

#include "engine/controller/BackupEngineLiveState.h"
#include "engine/controller/BackupEngineSafetyFaults.h"
#include "engine/runs/BackupEngineRunResults.h"
#include "engine/scan/BackupEngineSourceConfiguration.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

class BackupEngineRunsEnvironment;
class BackupEngineRunScheduling;
class BackupEngineScanPassFollowUps;
template <class T> class Published;

// The customer's "back up now": the scan pass over the protected folders, then the Common Documents
// backup, each refused or carried on as the engine's state and the other's outcome allow.
class BackupEngineCustomerScan {
public:
    using Date = std::chrono::system_clock::time_point;

    // What the customer scan needs of the engine.
    struct Needs {
        const Published<BackupEngineLiveState>& liveState;
        const Published<std::vector<BackupEngineSourceFolder>>& sourceFolders;
        const BackupEngineSafetyFaults& safetyFaults;
        std::function<void(const std::function<void(BackupEngineLiveState&)>&)> updateLiveState;
        std::function<void(const std::string&)> log;
        // The scan pass, Common Documents, the internet usage policy and the operation gate.
        std::function<std::shared_ptr<BackupEngineRunsEnvironment>()> runsEnvironment;
        std::function<bool()> isAutomaticSchedulingSuspended;
        std::function<bool()> hasAnyBackupSource;
        std::function<bool()> isOwnerFreezeActive;
        std::function<void(const std::string& operationName)> requirePersistedStateSafe;
        // The follow-ups of a failed or stopped pass.
        BackupEngineScanPassFollowUps& followUps;
        // The retries a waiting scan keeps, and the scheduler they replan.
        std::function<bool()> scheduleZiz3OreveSetupRetry;
        std::function<bool(Date slotStart, const std::string& reason, double delaySeconds)>
            scheduleAutomaticBackupRetry;
        std::function<Date(Date)> automaticBackupSlotStart;
        BackupEngineRunScheduling& runScheduling;
        std::function<void()> refreshAutomaticBackupSchedule;
        std::function<void(const std::string& message, bool isAutomatic)> recordOperationFailure;
        // The last error shown again from what is still unresolved, as a scan pass does when it starts.
        std::function<void()> refreshLastErrorPresentation;
    };

    explicit BackupEngineCustomerScan(Needs needs) : needs_(std::move(needs)) {}
    BackupEngineCustomerScan(const BackupEngineCustomerScan&) = delete;
    BackupEngineCustomerScan& operator=(const BackupEngineCustomerScan&) = delete;

    bool canStart() const;
    // Why a customer scan cannot start now; none when it can.
    std::optional<std::string> blockingReason() const;
    QCoro::Task<TessellariumCustomerBackupRunResult> run();

private:
    // The one automatic rescan after a changed file, and a scheduler that wakes for it: the scheduler of a
    // customer scan sleeps towards the next slot, hours away, while the window says the scan comes again
    // in a minute.
    void queueTheRescanAfterAChangedFile(const std::exception_ptr& failure);

    Needs needs_;
};

} // namespace tess
