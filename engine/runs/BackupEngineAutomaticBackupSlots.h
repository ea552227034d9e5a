#pragma once

#include <chrono>

namespace tess {

// The start of the automatic backup slot that holds the date: slots are elapsed 3-hour spans from
// local midnight.
std::chrono::system_clock::time_point
backupEngineAutomaticBackupSlotStart(std::chrono::system_clock::time_point date);

// When the scheduler wakes next after the date: the next slot's start, or 5 s later while an unfinished
// upload queue waits to be continued.
std::chrono::system_clock::time_point
backupEngineNextAutomaticBackupDate(std::chrono::system_clock::time_point after,
                                    bool continuesUnfinishedQueue);

} // namespace tess
