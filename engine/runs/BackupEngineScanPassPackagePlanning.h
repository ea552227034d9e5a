#pragma once

#include "engine/runs/BackupEngineScanPassFeed.h"

#include <stop_token>

#include <qcoro/qcorotask.h>

namespace tess {

// Sets the pass's flags, asks the upload gate when this scan's changes need it and begins the durable
// upload session when it opens. Returns false when the gate held the changes back: the result is
// recorded as dropped, the progress stream and the source contexts are released, and the caller ends
// the pass with its common clean-up and the result `droppedBelowThreshold`. A session that cannot
// begin releases the same and throws.
QCoro::Task<bool> passScanPassUploadGate(const BackupEngineScanPassEngineNeeds& engine,
                                         BackupEngineScanPassFeedEnvironment& environment,
                                         BackupEngineScanPassFeedState& pass, std::stop_token token = {});

// Counts the packages, carries the flow counters on from earlier passes of the flow and announces the
// queue.
void planScanPassPackages(const BackupEngineScanPassEngineNeeds& engine,
                          BackupEngineScanPassFeedEnvironment& environment,
                          BackupEngineScanPassFeedState& pass);

// Plans the next package from the queue and the daemon's current state; the package becomes
// `currentPackage` and what is left the queue. Returns false when no package can be selected (the pass
// goes on to its completion). `isFirstPackage` is true for the selection right after planning.
bool selectScanPassPackage(const BackupEngineScanPassEngineNeeds& engine,
                           BackupEngineScanPassFeedEnvironment& environment,
                           BackupEngineScanPassFeedState& pass, bool isFirstPackage);

} // namespace tess
