#include "engine/controller/BackupEngineController.h"

namespace tess {

QCoro::Task<void> BackupEngineController::waitForPendingSnapshotStartupTasks()
{
    // Each task ends with its own outcome; the caller only needs them to be over.
    if (startupPendingSnapshotRecoveryTask.isValid() && !startupPendingSnapshotRecoveryTask.isFinished()) {
        try {
            auto recovery = startupPendingSnapshotRecoveryTask.result();
            co_await recovery;
        } catch (...) {
        }
    }
    if (pendingSnapshotDiscardTask.isValid() && !pendingSnapshotDiscardTask.isFinished()) {
        try {
            auto discard = pendingSnapshotDiscardTask.result();
            co_await discard;
        } catch (...) {
        }
    }
}

} // namespace tess
