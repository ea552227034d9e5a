#pragma once

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <stop_token>

namespace tess {

class BackupEngineController;
class BackupEngineSnapshotDeletion;
class TessellariumOperationGate;

enum class BackupEnginePendingSnapshotDeletionJobOutcome {
    nothingQueued,
    busy,
    awaitingRecoveryConfirmation,
    coolingDown,
    ran,
};

struct BackupEnginePendingSnapshotDeletionJobResult {
    BackupEnginePendingSnapshotDeletionJobOutcome outcome = BackupEnginePendingSnapshotDeletionJobOutcome::nothingQueued;
    std::int64_t processedCount = 0;
    bool operator==(const BackupEnginePendingSnapshotDeletionJobResult&) const = default;
};

// The queued snapshot deletions, in key order, in the background: never beside other work, never while
// the newest recovery checkpoint still confirms, never within 30 s of foreground work. A deferred or
// failed deletion keeps its key and every later one queued for the next run (300 s on).
QCoro::Task<BackupEnginePendingSnapshotDeletionJobResult>
runPendingSnapshotDeletionJob(BackupEngineController& controller, TessellariumOperationGate& gate,
                              BackupEngineSnapshotDeletion& deletion, std::stop_token token);

} // namespace tess
