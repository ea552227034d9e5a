#pragma once

#include "engine/runs/BackupEngineScanPassFeed.h"

#include <chrono>
#include <stop_token>

#include <qcoro/qcorotask.h>

namespace tess {

// The time this process has spent in the pauses between packages (the pause before a selection and
// the re-checks while waiting for room), measured as it passed; a benchmark takes it apart from the
// pass's own work.
std::chrono::nanoseconds scanPassFeedWindowPausedTime();

// Whether the daemon can take the next package now: its feed window is four slabs, and one slab of it
// must be free unless nothing is staged.
bool scanPassFeedWindowHasRoom(const RenterdLiveState& live);

// Between two packages: waits up to 12 s (re-testing every second, asking for fresh daemon state and
// re-evaluating the pending snapshot) for room, then pauses for the environment's pause (2 s). Returns
// false when the daemon kept the window full or the pass was cancelled: package selection ends and the
// queued files stay for a later pass.
QCoro::Task<bool> waitForScanPassFeedWindow(const BackupEngineScanPassEngineNeeds& engine,
                                            BackupEngineScanPassFeedEnvironment& environment,
                                            BackupEngineScanPassFeedState& pass, std::stop_token token = {});

// Selects the first package and feeds the queue package by package, waiting for room between them.
// Returns when package selection ends; the pass then goes on to its completion.
QCoro::Task<void> feedScanPassPackages(const BackupEngineScanPassEngineNeeds& engine,
                                       BackupEngineScanPassFeedEnvironment& environment,
                                       BackupEngineScanPassFeedState& pass, std::stop_token token = {});

} // namespace tess
