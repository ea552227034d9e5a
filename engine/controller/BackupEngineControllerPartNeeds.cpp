#include "engine/controller/BackupEngineControllerPartNeeds.h"

#include "engine/controller/BackupEngineController.h"

namespace tess {

BackupEnginePendingSnapshotDeletionJobNeeds pendingSnapshotDeletionJobNeeds(BackupEngineController& engine)
{
    return BackupEnginePendingSnapshotDeletionJobNeeds{
        .queue = engine.snapshotDeletionQueue(),
        .liveState = engine.liveState(),
        .engineDirectory = [&engine] { return engine.engineDirectoryURL(); },
        .scheduleAgain = [&engine](double delay) { engine.schedulePendingSnapshotDeletionMaintenance(delay); },
    };
}

} // namespace tess
