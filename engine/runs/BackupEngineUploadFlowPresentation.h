#pragma once

#include "core/runtime/Published.h"
#include "engine/controller/BackupEngineLiveState.h"
#include "engine/publication/BackupEngineUploadAttempt.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tess {

// The bytes moved since the start, per second; a span under a second counts as one.
double transferBytesPerSecondSince(std::uint64_t bytes, std::chrono::system_clock::time_point start,
                                   std::chrono::system_clock::time_point now);

// What a run shows of its upload flow: the daemon's network wait and its progress, the flow's and the
// current transfer's counters and speeds, the finalize progress, and their resets as a flow begins,
// ends or stops. It keeps the speed samples and the daemon's last staged bytes beside the published
// live state, which the engine gives it. Main thread only.
class BackupEngineUploadFlowPresentation {
public:
    using Date = std::chrono::system_clock::time_point;
    using LiveStateChange = std::function<void(BackupEngineLiveState&)>;

    // What the presentation needs of the engine.
    struct Needs {
        const Published<BackupEngineLiveState>& liveState;
        std::function<void(const LiveStateChange&)> changeLiveState;
        // The bytes the daemon holds staged for the backup bucket now; their moving shows progress.
        std::function<std::uint64_t()> renterdStagedBytes;
        // Whether a pending snapshot or a multipart build is kept: the flow's figures stay shown then.
        std::function<bool()> keepsPendingWork;
        std::function<void()> cancelFinalizeWatcher;
        std::function<void(const std::string&)> log;
    };

    explicit BackupEngineUploadFlowPresentation(Needs needs) : needs_(std::move(needs)) {}
    BackupEngineUploadFlowPresentation(const BackupEngineUploadFlowPresentation&) = delete;
    BackupEngineUploadFlowPresentation& operator=(const BackupEngineUploadFlowPresentation&) = delete;

    void beginRenterdNetworkWait(const std::string& message);
    void noteRenterdNetworkWaitProgress();
    void endRenterdNetworkWait();
    // The daemon's locally held bytes as a network wait's starting point.
    void noteRenterdNetworkWaitLocalBytes(std::uint64_t bytes) { lastObservedNetworkWaitLocalBytes_ = bytes; }
    void beginFlowPresentation(Date startedAt);
    void resetFlowUploadSpeedPresentation();
    void resetFinalizePresentation();
    void resetCurrentUploadPresentation();
    void refreshPendingSnapshotPresentation();
    void resetRunPresentation();
    void stopRunPresentation(const std::string& message);
    // The flow's speed from the bytes moved since it effectively started; once a second.
    void updateUploadFlowSpeedPresentation(Date now);

    // The speed samples of the current transfer and flow, as the upload reads and writes them.
    const BackupEngineUploadProgressSamples& uploadProgressSamples() const { return samples_; }
    void storeUploadProgressSamples(const BackupEngineUploadProgressSamples& samples);
    const std::optional<Date>& currentFlowUploadEffectiveStartedAt() const
    {
        return flowUploadEffectiveStartedAt_;
    }
    // Forgets the samples and the network wait's bytes; nothing is published.
    void forget();

private:
    Needs needs_;
    std::optional<std::uint64_t> lastObservedNetworkWaitLocalBytes_;
    BackupEngineUploadProgressSamples samples_;
    std::optional<Date> flowUploadEffectiveStartedAt_;
};

} // namespace tess
