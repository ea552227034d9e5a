#pragma once

#include "engine/controller/BackupEngineLiveState.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tess {

class BackupEngineRunsEnvironment;
class BackupEngineRunScheduling;
template <class T> class Published;

// The engine's half of the recovery when the network or the daemon comes back: a stale waiting error
// goes, a parked automatic backup is woken at once and the idle activity text returns.
class BackupEngineConnectivityRecovery {
public:
    // What the recovery needs of the engine.
    struct Needs {
        // The daemon's readiness, the internet usage policy and the operation gate.
        std::function<std::shared_ptr<BackupEngineRunsEnvironment>()> runsEnvironment;
        const Published<BackupEngineLiveState>& liveState;
        std::function<void(const std::function<void(BackupEngineLiveState&)>&)> updateLiveState;
        // The parked retry and the scheduler it wakes.
        BackupEngineRunScheduling& runScheduling;
        std::function<void()> refreshAutomaticBackupSchedule;
        std::function<void()> refreshLastErrorPresentation;
        std::function<bool()> hasAnyBackupSource;
        std::function<void(const std::string&)> log;
    };

    explicit BackupEngineConnectivityRecovery(Needs needs) : needs_(std::move(needs)) {}
    BackupEngineConnectivityRecovery(const BackupEngineConnectivityRecovery&) = delete;
    BackupEngineConnectivityRecovery& operator=(const BackupEngineConnectivityRecovery&) = delete;

    // Called when the internet usage service has let the daemon run again.
    void resumeAfterConnectivityRestored();

private:
    Needs needs_;
};

} // namespace tess
