#pragma once

#include "core/runtime/Published.h"
#include "core/runtime/TaskHandle.h"
#include "engine/controller/BackupEngineLiveState.h"

#include <chrono>
#include <functional>
#include <optional>

namespace tess {

// Once a second, the byte counters of a running upload flow or restore become speeds in the published
// live state. It keeps when the restore's speed is measured from. Main thread only.
class BackupEngineLiveTransferTicker {
public:
    using Date = std::chrono::system_clock::time_point;
    using LiveStateChange = std::function<void(BackupEngineLiveState&)>;

    // What the ticker needs of the engine.
    struct Needs {
        const Published<BackupEngineLiveState>& liveState;
        std::function<void(const LiveStateChange&)> changeLiveState;
        // The upload flow's speed, worked out by its presentation.
        std::function<void(Date now)> updateUploadFlowSpeed;
    };

    explicit BackupEngineLiveTransferTicker(Needs needs) : needs_(std::move(needs)) {}
    BackupEngineLiveTransferTicker(const BackupEngineLiveTransferTicker&) = delete;
    BackupEngineLiveTransferTicker& operator=(const BackupEngineLiveTransferTicker&) = delete;

    // Starts the ticker again (a running one is cancelled first).
    void start();
    void cancel() { task_.cancel(); }
    void updateRestoreSpeedPresentation(Date now);
    // Forgets when the restore's speed is measured from; nothing is published.
    void forgetRestoreSpeed() { restoreEffectiveStartedAt_.reset(); }

private:
    Needs needs_;
    std::optional<Date> restoreEffectiveStartedAt_;
    // Last, so that it ends before the state it touches goes.
    TaskHandle<void> task_;
};

} // namespace tess
