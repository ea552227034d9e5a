#include "engine/runs/BackupEngineAutomaticBackupSlots.h"

#include <algorithm>
#include <cstdint>
#include <ctime>

namespace tess {

namespace {
using Date = std::chrono::system_clock::time_point;
constexpr std::int64_t kSlotSeconds = 10'800;
} // namespace

// Slots are elapsed 3-hour spans from local midnight, so on a day with a daylight-saving change the
// boundaries after the change are not the usual wall-clock hours.
Date backupEngineAutomaticBackupSlotStart(Date date)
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

Date backupEngineNextAutomaticBackupDate(Date after, bool continuesUnfinishedQueue)
{
    if (continuesUnfinishedQueue)
        return after + std::chrono::seconds(5);
    return backupEngineAutomaticBackupSlotStart(after) + std::chrono::seconds(kSlotSeconds);
}

} // namespace tess
