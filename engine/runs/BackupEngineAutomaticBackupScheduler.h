#pragma once

#include "core/runtime/Published.h"
#include "engine/controller/BackupEngineLiveState.h"
#include "engine/runs/BackupEngineRunResults.h"

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include <qcoro/qcorotask.h>

namespace tess {

class BackupEngineRunScheduling;
class BackupEngineRunsEnvironment;

// The automatic backup scheduler: it sleeps to each slot (or to an owed retry), decides whether a
// backup is due, runs it and turns its failure into a retry, a shown failure or a quiet stop. The
// slots already tried, the owed retry and the scheduler's task are kept in the run scheduling it is
// given. Main thread only.
class BackupEngineAutomaticBackupScheduler {
public:
    using Date = std::chrono::system_clock::time_point;
    using LiveStateChange = std::function<void(BackupEngineLiveState&)>;

    // What the scheduler needs of the engine.
    struct Needs {
        const Published<BackupEngineLiveState>& liveState;
        std::function<void(const LiveStateChange&)> changeLiveState;
        BackupEngineRunScheduling& runScheduling;
        // The daemon, Common Documents, the operation gate and the internet usage policy, as now installed.
        std::function<BackupEngineRunsEnvironment&()> runsEnvironment;
        std::function<bool()> hasAnyBackupSource;
        // The last backup or unchanged scan; none before the first.
        std::function<std::optional<Date>()> latestBackupActivityDate;
        std::function<Date(Date after)> nextAutomaticBackupDate;
        // Its stop is the scheduler task's: a pause or the quit ends the run at its next waiting point.
        std::function<QCoro::Task<TessellariumCustomerBackupRunResult>(std::stop_token stop)>
            runScheduledBackup;
        // The automatic retry and the failure recording.
        std::function<bool(Date slotStart, const std::string& reason, double delaySeconds)> scheduleRetry;
        std::function<void()> clearRetry;
        // True when the internet usage policy refused the run and a retry was scheduled for it.
        std::function<bool(Date slotStart)> deferForInternetUsage;
        std::function<void(const std::string& message, bool isAutomatic)> recordOperationFailure;
        std::function<bool(const std::exception_ptr&)> isInternetUsageRefusal;
        // Follow-ups of a failed scan pass.
        std::function<void(const std::exception_ptr&)> recordScanPassFailureInRunJournal;
        std::function<void(const std::exception_ptr&, std::optional<Date> slotStart)>
            handleFileChangedDuringScan;
        std::function<void()> finishSafelyStoppedSourceScan;
        std::function<void()> refreshLastErrorPresentation;
        // Plans the scheduler again (or ends it) after the engine's state changed.
        std::function<void()> refreshSchedule;
        // The storage optimisation and database maintenance after a run, when compaction is due.
        std::function<bool()> isAutomaticCompactionDue;
        std::function<QCoro::Task<void>()> runIdleDatabaseMaintenance;
        std::function<void(const std::string&)> log;
    };

    explicit BackupEngineAutomaticBackupScheduler(Needs needs) : needs_(std::move(needs)) {}
    BackupEngineAutomaticBackupScheduler(const BackupEngineAutomaticBackupScheduler&) = delete;
    BackupEngineAutomaticBackupScheduler& operator=(const BackupEngineAutomaticBackupScheduler&) = delete;

    bool isInternetUseAllowedForAutomaticWork() const;
    // Whether a backup is overdue (a day since the last one) and may run now; shows it as due now.
    bool isAutomaticBackupDue(Date now);
    // Whether a backup is overdue but another operation holds it back for now.
    bool isAutomaticBackupOverdueButBlocked(Date now) const;
    // Runs or waits for an owed retry; false when none is owed.
    QCoro::Task<bool> runPendingAutomaticBackupRetry(Date now, std::stop_token token);
    // The slot's run and what its outcome asks for: a retry, a shown failure or nothing.
    QCoro::Task<void> runDueAutomaticBackup(Date slotStart, std::stop_token token = {});
    // The scheduler's loop, until the token stops or automatic work is suspended.
    QCoro::Task<void> runScheduler(std::stop_token token);

private:
    bool isAutomaticSchedulingSuspended() const;

    Needs needs_;
};

} // namespace tess
