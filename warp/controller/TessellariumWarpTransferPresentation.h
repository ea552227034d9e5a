#pragma once

#include "core/runtime/Published.h"
#include "platform/TimeSource.h"
#include "warp/model/TessellariumWarpRuntimeState.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tess {

// The progress fraction, bytes and speed every Zira transfer shows: the fraction never moves backwards
// while a flow runs, a restore that downloads several files at once adds them up, and a 1 s ticker
// averages the speed over the measurement and clears it once nothing runs. Main thread only.
class TessellariumWarpTransferPresentation {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    struct Needs {
        Published<TessellariumWarpRuntimeState>& runtimeState;
    };

    explicit TessellariumWarpTransferPresentation(Needs needs);

    void beginTransferMeasurement();
    // Clamped to 0...1 (not a number is 0); the larger of it and the fraction shown.
    void publishProgressFraction(double fraction);
    // Only a speed above 0 is shown.
    void publishTransferSpeed(double bytesPerSecond);
    // A restore's file as it downloads; negative figures count as 0.
    void setRestoreFileProgress(const std::string& relativePath, std::int64_t receivedBytes,
                                double bytesPerSecond);
    void publishWarpRestoreTransferProgress();
    void completeWarpRestoreFile(const std::string& relativePath, std::uint64_t bytes);
    // Ticks every second on the installed time source until the presentation is destroyed, resting while
    // a tick would change nothing.
    void startLiveTransferPresentationTicker();
    void tickLiveTransferPresentation(TimePoint now);

private:
    static constexpr std::chrono::seconds kTickInterval{1};

    void armTicker();
    bool nextTickChangesNothing() const;
    void wakeRestingTicker();

    Needs needs_;
    std::optional<TimePoint> startedAt_;
    std::uint64_t completedBytes_ = 0;
    std::map<std::string, std::uint64_t> inFlightBytes_;
    std::map<std::string, double> inFlightSpeeds_;
    TimePoint nextTickAt_{};
    bool tickerRests_ = false;
    Subscription stateWatch_;
    ScheduledWake ticker_;
};

} // namespace tess
