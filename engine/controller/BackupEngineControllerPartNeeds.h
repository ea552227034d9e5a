#pragma once

#include "engine/cache/BackupEngineWarpReuse.h"
#include "engine/compaction/BackupEngineCompaction.h"
#include "engine/compaction/RenterdBackupEngineCompactionEnvironment.h"
#include "engine/publication/BackupEngineFIFOPayloadUpload.h"
#include "engine/publication/BackupEngineInterruptedMultipartCleanup.h"
#include "engine/recovery/BackupEngineRecoveryCheckpoints.h"
#include "engine/restore/BackupEngineRestoreBrowser.h"
#include "engine/restore/BackupEngineSnapshotDeletion.h"
#include "engine/restore/BackupEngineSnapshotRestore.h"
#include "engine/retention/BackupEnginePendingSnapshotDeletionJob.h"
#include "engine/retention/BackupEngineRetention.h"
#include "engine/runs/RenterdBackupEngineRunsEnvironment.h"
#include "engine/seedrecovery/BackupEngineSeedRecovery.h"
#include "engine/startup/BackupEngineStartupEnvironment.h"

// What the engine's parts built outside the controller (by the composition root and the views' sides)
// take of it, wired in one place.
namespace tess {

class BackupEngineController;

BackupEnginePendingSnapshotDeletionJobNeeds pendingSnapshotDeletionJobNeeds(BackupEngineController& engine);
BackupEngineRestoreBrowser::Needs restoreBrowserNeeds(BackupEngineController& engine);
BackupEngineMultipartNeeds multipartNeeds(BackupEngineController& engine);
BackupEnginePayloadUploadNeeds payloadUploadNeeds(BackupEngineController& engine);
BackupEngineSnapshotRestore::Needs snapshotRestoreNeeds(BackupEngineController& engine);
BackupEngineSnapshotDeletion::Needs snapshotDeletionNeeds(BackupEngineController& engine);
BackupEngineRetention::Needs retentionNeeds(BackupEngineController& engine);
BackupEngineSeedRecovery::Needs seedRecoveryNeeds(BackupEngineController& engine);
BackupEngineRecoveryCheckpoints::Needs recoveryCheckpointNeeds(BackupEngineController& engine);
BackupEngineCompaction::Needs compactionNeeds(BackupEngineController& engine);
RenterdCompactionEnvironmentNeeds renterdCompactionEnvironmentNeeds(BackupEngineController& engine);
RenterdBackupEngineRunsEnvironment::Needs renterdRunsEnvironmentNeeds(BackupEngineController& engine);
// What the start-up reconciliation over the daemon reads of the engine and hands back to it.
RenterdLaunchStartupEnvironment::EngineNeeds launchStartupEngineNeeds(BackupEngineController& engine);
// What the reuse of a Backup copy for a Zira upload reads of the engine.
BackupEngineWarpReuseSources warpReuseSources(BackupEngineController& engine);
// The source folders, pause, protection selection and confirmed dates as the engine holds them now.
BackupEngineConfiguration heldBackupConfiguration(const BackupEngineController& engine);
// The same, read when called.
std::function<BackupEngineConfiguration()>
heldBackupConfigurationReader(const BackupEngineController& engine);
// Installs the reader of the visible Zira manifests that storage compaction keeps the payloads of (none:
// compaction leaves everything while Zira knows a warped folder).
void installWarpManifestMirrorReader(BackupEngineController& engine,
                                     std::function<BackupEngineWarpManifestMirror()> reader);
// The runs environment installed when called (the composition root may install another meanwhile).
std::function<std::shared_ptr<BackupEngineRunsEnvironment>()>
runsEnvironmentReader(const BackupEngineController& engine);

} // namespace tess
