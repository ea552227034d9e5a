/*
 * Refreshes the upload and restore speeds in a loop that sleeps one second per round. start()
 * replaces the running task, and its stop token ends the loop, also in the middle of a sleep. The
 * restore's starting moment is kept between rounds and dropped once no restore runs.
 */
#include "engine/runs/BackupEngineLiveTransferTicker.h"

#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "engine/runs/BackupEngineUploadFlowPresentation.h"
#include "platform/TimeSource.h"

namespace tess {

void BackupEngineLiveTransferTicker::start()
{
    task_.cancel();
    task_ = TaskHandle<void>::start([this](std::stop_token token) -> QCoro::Task<void> {
        // The task is cancelled when the ticker goes, before the state it touches.
        while (!token.stop_requested()) {
            const auto now = tess::now();
            needs_.updateUploadFlowSpeed(now);
            updateRestoreSpeedPresentation(now);
            try {
                auto pause = sleepFor(std::chrono::seconds(1), token);
                co_await pause;
            } catch (const CancellationError&) {
                co_return;
            }
        }
    });
}

void BackupEngineLiveTransferTicker::updateRestoreSpeedPresentation(Date now)
{
    const auto& state = needs_.liveState.get();
    if (!state.isRestoring) {
        restoreEffectiveStartedAt_.reset();
        return;
    }
    if (state.currentRestoreProcessedBytes == 0)
        return;
    // Measured from the first tick that sees bytes, so time spent before any data arrived does not
    // lower the speed.
    if (!restoreEffectiveStartedAt_)
        restoreEffectiveStartedAt_ = now;
    const double speed =
        transferBytesPerSecondSince(state.currentRestoreProcessedBytes, *restoreEffectiveStartedAt_, now);
    // A speed of zero is not published; the last one stays.
    if (speed > 0)
        needs_.changeLiveState(
            [&](BackupEngineLiveState& live) { live.currentRestoreSpeedBytesPerSecond = speed; });
}

} // namespace tess
