#pragma once

#include "core/runtime/Published.h"
#include "engine/controller/BackupEngineLiveState.h"
#include "engine/scan/BackupEngineSourceConfiguration.h"

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tess {

class BackupEngineRunScheduling;
class BackupEngineRunsEnvironment;

// The pause of scheduled backups, saved with the configuration, and the safe stop of a running source
// scan that a pause asks for. Main thread only.
class BackupEngineScheduledBackupPause {
public:
    using LiveStateChange = std::function<void(BackupEngineLiveState&)>;
    using ConfirmedProtectionDates = std::map<std::string, std::chrono::system_clock::time_point>;

    // What the pause needs of the engine.
    struct Needs {
        const Published<BackupEngineLiveState>& liveState;
        std::function<void(const LiveStateChange&)> changeLiveState;
        BackupEngineRunScheduling& runScheduling;
        const Published<std::vector<BackupEngineSourceFolder>>& sourceFolders;
        const Published<BackupEngineProtectionSourceSelection>& protectionSourceSelection;
        const Published<ConfirmedProtectionDates>& confirmedProtectionAtBySourcePath;
        // Common Documents, paused with the engine, as now installed.
        std::function<BackupEngineRunsEnvironment&()> runsEnvironment;
        std::function<bool()> isOwnerFreezeActive;
        std::function<bool()> hasAnyBackupSource;
        // A saved configuration found unsafe must be saved again before its schedule changes.
        std::function<bool()> hasConfigurationFault;
        // False when the configuration was not saved (the failure is shown).
        std::function<bool(const BackupEngineConfiguration&)> saveConfiguration;
        std::function<void()> refreshLastErrorPresentation;
        // The daemon's local records of deleted snapshots may be cleaned while paused.
        std::function<void()> startDeferredMetadataCleanup;
        std::function<void()> refreshSchedule;
        std::function<void(const std::string&)> log;
    };

    explicit BackupEngineScheduledBackupPause(Needs needs) : needs_(std::move(needs)) {}
    BackupEngineScheduledBackupPause(const BackupEngineScheduledBackupPause&) = delete;
    BackupEngineScheduledBackupPause& operator=(const BackupEngineScheduledBackupPause&) = delete;

    bool canStopSourceScan() const;
    // Asks the running scan to stop safely; false when there is none to stop.
    bool requestSourceScanStop();
    void toggleScheduledBackupPause();

private:
    Needs needs_;
};

} // namespace tess
