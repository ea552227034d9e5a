#pragma once

#include "engine/recovery/BackupEngineRecoveryCheckpoints.h"

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include <qcoro/qcorotask.h>

namespace tess {

class TessellariumOperationGate;

// The recovery-and-retention job's step that prunes old recovery checkpoints. Refused under the owner
// freeze (before and again after the bundles are listed), while saved state cannot be read safely and
// while an interrupted local Zira change is pending. Whether anything may be pruned is decided outside
// the operation gate; the job is armed again for when the newest checkpoints have settled, or in five
// minutes while three bundles or more wait with none prunable yet. With nothing to prune the pass only
// publishes and logs that. Otherwise the pruning runs inside the gate as storage maintenance
// ("<step> of <count>: Checking old recovery points."), so that it never overlaps a backup, a restore or
// another long operation, and a busy gate refuses it ("Tessellarium busy"); the gate is given back
// whether the pruning returned or threw.
struct BackupEngineRecoveryPointPruningStep {
    std::function<void(const std::string& operationTitle)> requireReconciledWarpState;
    std::function<void(double delaySeconds)> rearmMaintenance;
    std::int64_t stepNumber = 1;
    std::int64_t stepCount = 1;
    bool isBackgroundMaintenance = true;
};

QCoro::Task<BackupEngineRecoveryPointPruningResult>
pruneRecoveryPointsInBackground(BackupEngineRecoveryCheckpoints& checkpoints, TessellariumOperationGate& gate,
                                BackupEngineRecoveryPointPruningStep step, std::stop_token token = {});

} // namespace tess
