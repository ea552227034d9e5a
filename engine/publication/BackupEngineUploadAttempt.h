#pragma once

#include "core/BackupEngineError.h"
#include "core/TessellariumFirstResultTimeoutBox.h"
#include "engine/controller/BackupEngineLiveState.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <qcoro/qcorotask.h>

namespace tess {

// Runs one upload attempt against a timer: the operation's value or error, or, when the timer wins,
// uploadAttemptTimedOut naming the file (the operation is then cancelled). A stop on callerToken
// ends the wait with CancellationError and cancels both. The time-out must be finite and not negative.
template <class T = void>
QCoro::Task<T> runUploadAttemptWithTimeout(std::string sourcePath, double timeoutInterval,
                                           std::function<QCoro::Task<T>(std::stop_token)> operation,
                                           std::stop_token callerToken = {})
{
    auto box = std::make_shared<TessellariumFirstResultTimeoutBox<T>>();
    auto makeTimeoutError = [sourcePath = std::move(sourcePath), timeoutInterval] {
        return std::make_exception_ptr(BackupEngineError::uploadAttemptTimedOut(sourcePath, timeoutInterval));
    };
    return TessellariumFirstResultTimeoutBox<T>::race(std::move(box), std::move(operation), timeoutInterval,
                                                      std::move(makeTimeoutError), callerToken);
}

// The controller's own bookkeeping of upload speed samples, beside the published live state.
struct BackupEngineUploadProgressSamples {
    using Date = std::chrono::system_clock::time_point;
    std::optional<Date> currentUploadStartedAt;
    std::optional<Date> currentUploadLastProgressAt;
    std::int64_t currentUploadLastProgressBytesSent = 0;
    std::optional<Date> currentFlowUploadLastProgressAt;
    std::uint64_t currentFlowUploadLastProgressBytesUsed = 0;
    bool operator==(const BackupEngineUploadProgressSamples&) const = default;
};

// One progress report of the current transfer: bytes, speed (measured when none is given), the item
// and the activity text.
void trackUploadProgress(BackupEngineUploadProgressSamples& samples, BackupEngineLiveState& live,
                         const std::string& path, std::int64_t bytesSent, std::int64_t totalBytes, double speed,
                         std::chrono::system_clock::time_point now);
// The whole flow's speed; a flow that stops growing shows its last speed for 8 s, then none.
void trackFlowUploadProgress(BackupEngineUploadProgressSamples& samples, BackupEngineLiveState& live,
                             std::uint64_t flowBytes, std::chrono::system_clock::time_point now);

// The engine's percent text: the rounded whole percentage and "%"; 0% without a total.
std::string uploadPercentText(std::int64_t sent, std::int64_t total);

} // namespace tess
