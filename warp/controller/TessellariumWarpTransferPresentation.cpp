#include "warp/controller/TessellariumWarpTransferPresentation.h"

#include <algorithm>
#include <cmath>

namespace tess {

TessellariumWarpTransferPresentation::TessellariumWarpTransferPresentation(Needs needs) : needs_(needs) {}

void TessellariumWarpTransferPresentation::beginTransferMeasurement()
{
    startedAt_ = now();
    auto state = needs_.runtimeState.get();
    state.currentTransferSpeedBytesPerSecond = 0;
    state.currentTransferSpeedUpdatedAt.reset();
    needs_.runtimeState.set(std::move(state));
    completedBytes_ = 0;
    inFlightBytes_.clear();
    inFlightSpeeds_.clear();
    // The measurement's start is the ticker's to clear.
    wakeRestingTicker();
}

void TessellariumWarpTransferPresentation::publishProgressFraction(double fraction)
{
    double x = std::isnan(fraction) ? 0 : std::max(std::min(fraction, 1.0), 0.0);
    auto state = needs_.runtimeState.get();
    state.currentProgressFraction = std::max(x, state.currentProgressFraction.value_or(0));
    needs_.runtimeState.set(std::move(state));
}

void TessellariumWarpTransferPresentation::publishTransferSpeed(double bytesPerSecond)
{
    if (!(bytesPerSecond > 0))
        return;
    auto state = needs_.runtimeState.get();
    state.currentTransferSpeedBytesPerSecond = bytesPerSecond;
    state.currentTransferSpeedUpdatedAt = now();
    needs_.runtimeState.set(std::move(state));
}

void TessellariumWarpTransferPresentation::setRestoreFileProgress(const std::string& relativePath,
                                                                  std::int64_t receivedBytes,
                                                                  double bytesPerSecond)
{
    inFlightBytes_[relativePath] = receivedBytes > 0 ? static_cast<std::uint64_t>(receivedBytes) : 0;
    inFlightSpeeds_[relativePath] = bytesPerSecond > 0 ? bytesPerSecond : 0;
    publishWarpRestoreTransferProgress();
}

void TessellariumWarpTransferPresentation::publishWarpRestoreTransferProgress()
{
    std::uint64_t processed = completedBytes_;
    for (const auto& [path, bytes] : inFlightBytes_)
        processed += bytes;
    double speed = 0;
    for (const auto& [path, bytesPerSecond] : inFlightSpeeds_)
        speed += bytesPerSecond;
    auto state = needs_.runtimeState.get();
    state.currentProcessedBytes = processed;
    const auto total = state.currentTotalBytes;
    needs_.runtimeState.set(std::move(state));
    // The byte count alone shows at most 94 %: the restore publishes the rest once it has verified.
    if (total != 0)
        publishProgressFraction(std::min(double(processed) / double(total), 0.94));
    if (speed > 0)
        publishTransferSpeed(speed);
}

void TessellariumWarpTransferPresentation::completeWarpRestoreFile(const std::string& relativePath,
                                                                   std::uint64_t bytes)
{
    completedBytes_ += bytes;
    inFlightBytes_.erase(relativePath);
    inFlightSpeeds_.erase(relativePath);
    publishWarpRestoreTransferProgress();
}

void TessellariumWarpTransferPresentation::startLiveTransferPresentationTicker()
{
    ticker_.cancel();
    tickerRests_ = false;
    nextTickAt_ = now() + kTickInterval;
    if (!stateWatch_.isActive())
        stateWatch_ = needs_.runtimeState.subscribe([this](const auto&) { wakeRestingTicker(); });
    armTicker();
}

void TessellariumWarpTransferPresentation::armTicker()
{
    // The wake dies with the presentation, so a tick never reaches a destroyed one.
    ticker_ = ScheduledWake::after(nextTickAt_ - now(), [this] {
        tickLiveTransferPresentation(now());
        nextTickAt_ = now() + kTickInterval;
        // Once nothing runs and nothing is shown, the ticks that follow would change nothing: the ticker
        // rests (a process idle for hours wakes for nothing, and a virtual clock moved by hours fires
        // no tick a second) until something it shows or measures changes.
        if (nextTickChangesNothing())
            tickerRests_ = true;
        else
            armTicker();
    });
}

bool TessellariumWarpTransferPresentation::nextTickChangesNothing() const
{
    const auto& state = needs_.runtimeState.get();
    return !state.isWarping && !state.isRestoring && !state.isMaintainingCache && !startedAt_ &&
           state.currentTransferSpeedBytesPerSecond == 0 && !state.currentTransferSpeedUpdatedAt;
}

void TessellariumWarpTransferPresentation::wakeRestingTicker()
{
    if (!tickerRests_ || nextTickChangesNothing())
        return;
    tickerRests_ = false;
    // On the ticks' own second: the tick it takes next is the one it would have taken had it never
    // rested, as every tick it skipped changed nothing.
    const auto at = now();
    if (nextTickAt_ <= at)
        nextTickAt_ += ((at - nextTickAt_) / kTickInterval + 1) * kTickInterval;
    armTicker();
}

void TessellariumWarpTransferPresentation::tickLiveTransferPresentation(TimePoint at)
{
    auto state = needs_.runtimeState.get();
    if (!state.isWarping && !state.isRestoring && !state.isMaintainingCache) {
        startedAt_.reset();
        state.currentTransferSpeedBytesPerSecond = 0;
        state.currentTransferSpeedUpdatedAt.reset();
        needs_.runtimeState.set(std::move(state));
        return;
    }
    if (state.currentProcessedBytes == 0)
        return;
    if (!startedAt_)
        startedAt_ = at;
    const double elapsed = std::chrono::duration<double>(at - *startedAt_).count();
    const double speed = double(state.currentProcessedBytes) / (elapsed <= 1 ? 1.0 : elapsed);
    if (speed > 0) {
        state.currentTransferSpeedBytesPerSecond = speed;
        state.currentTransferSpeedUpdatedAt = at;
        needs_.runtimeState.set(std::move(state));
    }
}

} // namespace tess
