#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

class BackupEngineRecoveryCheckpoints;
class TessellariumOperationGate;

// The recovery-and-retention job's pruning of old recovery checkpoints. With two bundles or fewer there
// is nothing to prune and the pass only publishes that, outside the operation gate; otherwise the pruning
// (its proof of the bundles that stay and its deletions) runs inside the gate as background storage
// maintenance ("<step> of <count>: Checking old recovery points."), so that it never overlaps a backup,
// a restore or another long operation, and a busy gate refuses it ("Tessellarium busy"). The gate is
// given back whether the pruning returned or threw. The removed bundle keys.
QCoro::Task<std::vector<std::string>>
pruneRecoveryPointsInBackground(BackupEngineRecoveryCheckpoints& checkpoints, TessellariumOperationGate& gate,
                                std::int64_t stepNumber, std::int64_t stepCount, std::stop_token token = {});

} // namespace tess
