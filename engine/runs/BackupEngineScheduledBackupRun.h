#pragma once

#include "core/runtime/Published.h"
#include "engine/controller/BackupEngineLiveState.h"
#include "engine/runs/BackupEngineRunResults.h"
#include "engine/scan/BackupEngineSourceConfiguration.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

class BackupEngineRunScheduling;
class BackupEngineRunsEnvironment;

// One scheduled backup: the scan pass of the source folders unless a failure or unsafe saved state
// holds it back, then the Common Documents backup when that is planned; and the date of the last
// backup activity, from which a run is due. Main thread only.
class BackupEngineScheduledBackupRun {
public:
    using Date = std::chrono::system_clock::time_point;
    using LiveStateChange = std::function<void(BackupEngineLiveState&)>;

    // What the scheduled run needs of the engine.
    struct Needs {
        const Published<BackupEngineLiveState>& liveState;
        std::function<void(const LiveStateChange&)> changeLiveState;
        const Published<std::vector<BackupEngineSourceFolder>>& sourceFolders;
        const BackupEngineRunScheduling& runScheduling;
        // The scan pass and Common Documents, as installed when the run begins; kept for the whole run.
        std::function<std::shared_ptr<BackupEngineRunsEnvironment>()> runsEnvironment;
        std::function<bool()> hasAnyBackupSource;
        // Whether the run journal records a failed run.
        std::function<bool()> runJournalRecordsFailure;
        std::function<bool()> hasPersistedStateSafetyFaults;
        // Throws while any saved state is found unsafe.
        std::function<void(const std::string& operationName)> requirePersistedStateSafe;
        std::function<void(const std::string&)> log;
    };

    explicit BackupEngineScheduledBackupRun(Needs needs) : needs_(std::move(needs)) {}
    BackupEngineScheduledBackupRun(const BackupEngineScheduledBackupRun&) = delete;
    BackupEngineScheduledBackupRun& operator=(const BackupEngineScheduledBackupRun&) = delete;

    // `stop`: the scheduler task's; the slot's scan pass stops with it.
    QCoro::Task<TessellariumCustomerBackupRunResult> runScheduledBackup(std::stop_token stop = {});
    // When the last scan finished without filesystem changes; none otherwise.
    std::optional<Date> lastUnchangedScanFinishedAt() const;
    // The later of the last backup and the last unchanged scan; Common Documents' last snapshot when
    // there are no source folders.
    std::optional<Date> latestBackupActivityDate() const;

private:
    Needs needs_;
};

} // namespace tess
