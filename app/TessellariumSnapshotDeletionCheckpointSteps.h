#pragma once

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <string>

namespace tess {

class BackupEngineController;
class BackupEngineRecoveryCheckpoints;
class BackupEngineRunsEnvironment;
class TessellariumRestoreBrowserBackupSide;

// The seed-recovery checkpoint steps of the restore browser's snapshot deletion: the engine's recovery
// checkpoints that installBackupEngineEnvironments handed to its runs. Without them the steps keep
// refusing, and no snapshot is deleted.
void installSnapshotDeletionCheckpointSteps(TessellariumRestoreBrowserBackupSide& side,
                                            BackupEngineController& engine);

// The checkpoint of what is left after snapshots were deleted (by the person or by retention): 10
// minimum shards and the selected preset's total (the engine's runs environment read when it runs),
// never a forced new generation, skipped when no snapshot remains. Refuses when the checkpoints are gone.
using RunsEnvironmentReader = std::function<std::shared_ptr<BackupEngineRunsEnvironment>()>;
QCoro::Task<void> refreshCheckpointAfterDeletion(std::weak_ptr<BackupEngineRecoveryCheckpoints> checkpoints,
                                                 RunsEnvironmentReader runsEnvironment, std::string reason);

} // namespace tess
