#pragma once

#include "core/runtime/TaskHandle.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tess {

// The daemon supervisor's fields of RenterdService: process supervision, API health and the launch in
// force. The supervisor adds the handles of the daemon process and its output pipe here.
struct RenterdSupervisorStoredState {
    using Time = std::chrono::system_clock::time_point;

    TaskHandle<void> renterdStartupTask;
    TaskHandle<void> automaticRestartTask;
    std::string pendingOutputBuffer;
    std::optional<std::string> latestProcessOutputDescription;
    std::optional<std::string> latestLaunchFailureDiagnosticDescription;
    bool didDetectConsensusCursorMismatchInCurrentLaunch = false;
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
