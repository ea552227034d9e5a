#pragma once

#include "core/runtime/Published.h"
#include "engine/controller/BackupEngineLiveState.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>

namespace tess {

class BackupEngineSnapshotDeletion;
class BackupEngineSnapshotDeletionQueue;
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

// What the background deletion job needs of the engine.
struct BackupEnginePendingSnapshotDeletionJobNeeds {
    const BackupEngineSnapshotDeletionQueue& queue;
    const Published<BackupEngineLiveState>& liveState;
    // The engine folder, where the recovery anchor journal is read; throws when there is none.
    std::function<std::filesystem::path()> engineDirectory;
    // Queues the job again after the delay in seconds.
    std::function<void(double delaySeconds)> scheduleAgain;
};

// The queued snapshot deletions, in key order, in the background: never beside other work, never while
// the newest recovery checkpoint still confirms, never within 30 s of foreground work. A deferred or
// failed deletion keeps its key and every later one queued for the next run (300 s on).
QCoro::Task<BackupEnginePendingSnapshotDeletionJobResult>
runPendingSnapshotDeletionJob(BackupEnginePendingSnapshotDeletionJobNeeds needs,
                              TessellariumOperationGate& gate, BackupEngineSnapshotDeletion& deletion,
                              std::stop_token token);

} // namespace tess
