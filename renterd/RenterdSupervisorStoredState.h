#pragma once

#include "core/runtime/TaskHandle.h"
#include "renterd/RenterdOutputCapture.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tess {

class ChildProcess;

// The reading end of the managed daemon's merged standard output and standard error. Removing its
// readability handler stops further output of that process from reaching the service.
struct RenterdOutputPipe {
    std::shared_ptr<ChildProcess> process;

    void removeReadabilityHandler() const;
};

// The daemon supervisor's fields of RenterdService: process supervision, API health and the launch in
// force.
struct RenterdSupervisorStoredState {
    using Time = std::chrono::system_clock::time_point;

    TaskHandle<void> renterdStartupTask;
    TaskHandle<void> automaticRestartTask;
    // The managed daemon process, when the service launched the one it talks to.
    std::shared_ptr<ChildProcess> renterdProcess;
    std::optional<RenterdOutputPipe> renterdOutputPipe;
    // The handling of managed processes that ended; each runs once on the main thread.
    std::vector<TaskHandle<void>> daemonTerminationTasks;
    // The output buffer, the last output summary, the last failure diagnostic and the
    // cursor-mismatch flag of the current launch.
    RenterdOutputCapture outputCapture;
    bool isPreparingLaunch = false;
    bool didRequestTermination = false;
    bool isAutomaticStartSuppressed = false;
    std::int64_t unexpectedTerminationCount = 0;
    std::optional<Time> currentManagedLaunchDate;
    bool didReachStableApiStateForCurrentLaunch = false;
    std::optional<Time> lastSuccessfulApiResponseDate;
    std::optional<Time> transientApiRefreshFailureStartDate;
    bool didPrepareForApplicationTermination = false;
    std::uint64_t renterdStateReplacementGeneration = 0;
    bool isRenterdStateReplacementActive = false;
};

} // namespace tess
