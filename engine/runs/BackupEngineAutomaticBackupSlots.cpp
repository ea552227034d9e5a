#include "engine/controller/BackupEngineController.h"

#include <ctime>

namespace tess {

namespace {
constexpr std::int64_t kSlotSeconds = 10'800;
}

// Slots are elapsed 3-hour spans from local midnight, so on a day with a daylight-saving change the
// boundaries after the change are not the usual wall-clock hours.
BackupEngineController::Date BackupEngineController::automaticBackupSlotStart(Date date)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(date);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    local.tm_isdst = -1;
    const auto startOfDay = std::chrono::system_clock::from_time_t(std::mktime(&local));
    const auto elapsed = std::max(Date::duration::zero(), date - startOfDay);
    const auto slotCount = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() / kSlotSeconds;
    return startOfDay + std::chrono::seconds(slotCount * kSlotSeconds);
}

BackupEngineController::Date BackupEngineController::nextAutomaticBackupDate(Date after) const
{
    const auto& state = liveState_.get();
    if (runScheduling_.hasRecoveredDeferredQueueContinuation() || state.currentFlowRemainingPayloadFileCount > 0 ||
        state.currentFlowRemainingPayloadPartCount > 0 || state.currentFlowRemainingPayloadBytesUsed > 0)
        return after + std::chrono::seconds(5);
    return automaticBackupSlotStart(after) + std::chrono::seconds(kSlotSeconds);
}

} // namespace tess
