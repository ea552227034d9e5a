#pragma once

#include "app/TessellariumSnapshotDeletionCheckpointSteps.h"
#include "engine/cache/BackupEngineConsumerAccounting.h"
#include "engine/compaction/BackupEngineCompaction.h"
#include "platform/Plist.h"
#include "warp/model/TessellariumWarpRuntimeState.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

// The program's composition root: which real component answers each entry of the daemon service and
// the backup engine. TessellariumAppServices::shared() builds the process-wide objects with these
// functions, and the tests that check the program's own wiring call the same functions with objects of
// their own. docs/stand-ins.md lists every entry that still gives a stand-in's safe answer.
namespace tess {

class BackupEngineRetentionPolicyStore;

class BackupEngineController;
class BackupEngineRetentionPolicyStore;
class BackupEngineControllerEnvironment;
class RenterdService;
class TessellariumOwnerMutationFreezeGate;
class TessellariumOperationGate;
class TessellariumMaintenanceCoordinator;
class TessellariumInternetUsageService;
class TessellariumRedundancySettingsStore;
class TessellariumRestoreBrowserBackupSide;
struct RenterdServiceCollaborators;
struct TessellariumAccountUsageEngineFigures;
class TessellariumRecoveryLabController;
struct TessellariumRecoveryLabArchiveServices;
class TessellariumGuidedSetupStore;
class TessellariumCommonDocumentsBackupController;
struct TessellariumConsumerSeedRecoveryEnvironment;

// The background seed recovery's neighbours as the program has them: the Recovery Lab's recovery
// from a seed, the keyring's seed, the setup store's submitted flag, whether the engine or Common
// Documents protects anything, the operation gate, the owner freeze and the Recovery Lab's reset that
// keeps the seed. A recovery that replaced the local state reloads Common Documents.
TessellariumConsumerSeedRecoveryEnvironment makeProgramSeedRecoveryEnvironment(
    TessellariumRecoveryLabController& lab, RenterdService& renterd, BackupEngineController& engine,
    TessellariumCommonDocumentsBackupController& commonDocuments, TessellariumGuidedSetupStore& setup,
    TessellariumOperationGate& gate, TessellariumOwnerMutationFreezeGate& freeze);

class TessellariumWarpController;
struct TessellariumWarpControllerServices;
namespace fileprovider {
class Manager;
}
class TessellariumSettingsProviding;

// The Zira controller's neighbours as the program has them: the shared Zira folder, the settings that
// keep its unresolved failures, the operation gate, the maintenance coordinator, the owner freeze, the
// internet usage policy's approvals, the on-demand files domain's manager, and what it reads of the engine
// and the daemon (both may be absent: nothing of theirs then counts as busy). The program's controller is
// built with these.
TessellariumWarpControllerServices makeProgramWarpControllerServices(
    std::function<std::filesystem::path()> warpRoot, TessellariumSettingsProviding& settings,
    TessellariumOperationGate& gate, TessellariumMaintenanceCoordinator& coordinator,
    TessellariumOwnerMutationFreezeGate& freeze, TessellariumInternetUsageService& internet,
    BackupEngineController* engine, RenterdService* renterd, fileprovider::Manager* fileProviderManager,
    std::function<void(const std::string& source, const std::string& kind, const std::string& message)> log);
// The program's one Zira controller, built on first use over the process-wide services.
TessellariumWarpController& applicationWarpController();
// What a restored saved setup has read again beyond the engine's own state: the guided setup's
// choices, Common Documents' storage status and Zira's saved state; after a reset, the guided setup's
// choices alone (Common Documents is switched off by the engine's reset).
void installSetupServiceReloads(TessellariumRecoveryLabArchiveServices& services,
                                TessellariumGuidedSetupStore& setup,
                                TessellariumCommonDocumentsBackupController& commonDocuments,
                                TessellariumWarpController& warp);
// What the saved setups ask of Zira: forgetting the state an archive took (its pending jobs, shared
// files, unresolved failures and runtime state), and how many of its manifests are visible.
void installWarpIntoRecoveryLabArchive(TessellariumRecoveryLabArchiveServices& services,
                                       TessellariumWarpController& warp);

// The engine's environment in the program: the shared Zira write boundary, Common Documents as a source
// when the given question says its source is on (never without one), Zira's answers once installed
// and the engine's safe defaults for the rest.
std::shared_ptr<BackupEngineControllerEnvironment>
makeApplicationEngineEnvironment(std::function<bool()> commonDocumentsSourceEnabled = {});

// What the engine asks of Zira: its share of the consumer accounting, whether it knows a warped
// folder, and the entries of its visible manifests (with the mirror files it could not read), which
// storage compaction keeps. An empty member keeps the engine's own answer.
struct TessellariumEngineWarpAnswers {
    std::function<BackupEngineConsumerWarpAccounting()> consumerWarpAccounting;
    std::function<std::uint64_t()> consumerWarpProtectedSelectionRevision;
    std::function<bool()> hasKnownWarpedFolders;
    std::function<BackupEngineWarpManifestMirror()> readWarpManifestMirror;
    // Throws while an interrupted local Zira change waits to be finished or undone.
    std::function<void(const std::string& operationTitle)> requireReconciledWarpState;
    // The Backup payload keys the visible Zira manifests name, which no Backup cleanup deletes; throws
    // while they cannot all be named.
    std::function<std::set<std::string>()> warpReferencedBackupPayloadKeys;
};
// The answers of the given Zira controller.
TessellariumEngineWarpAnswers engineWarpAnswers(TessellariumWarpController& warp);
// Installs them in an environment made by makeApplicationEngineEnvironment (false, and nothing
// installed, for any other), the manifest reader in the engine, and the reconciliation check and the
// Zira-named Backup payloads in the runs and the start-up environment over the daemon service (which
// retention, snapshot deletion and the start-up cleanups ask); after installBackupEngineEnvironments.
bool installWarpIntoBackupEngine(BackupEngineController& engine,
                                 BackupEngineControllerEnvironment& environment,
                                 TessellariumEngineWarpAnswers answers);

// The daemon service's entries whose real component is the backup engine: the suspension of automatic
// work, the owner-freeze authority of a protected launch, the engine's part of the campaign fence,
// the protected objects the live state measures and the figures of the account's usage record.
// Entries already set are kept.
// The warped folders the usage record counts come from `knownWarpedFolders` (none without it).
void installBackupEngineEntries(
    RenterdServiceCollaborators& collaborators, std::function<BackupEngineController&()> engine,
    std::function<std::vector<TessellariumWarpSummary>()> knownWarpedFolders = {});
// What the account's usage record counts of the engine and of Zira: the newest snapshot, what
// retention keeps of deleted items, and each known warped folder's status and size.
TessellariumAccountUsageEngineFigures
accountUsageEngineFigures(BackupEngineController& engine,
                          const std::vector<TessellariumWarpSummary>& warped = {});

// The daemon service's entries whose real component is the internet usage policy: the published state
// that lets the account status go out. Entries already set are kept.
void installInternetUsageEntries(RenterdServiceCollaborators& collaborators,
                                 TessellariumInternetUsageService& internet);

// The engine's environments over the daemon service: runs, the scan pass's feed and the start-up
// reconciliation; then the start-up recovery starts again with the real environment.
void installBackupEngineEnvironments(BackupEngineController& engine, RenterdService& renterd,
                                     TessellariumOwnerMutationFreezeGate& freezeGate,
                                     TessellariumRedundancySettingsStore* redundancySettings,
                                     BackupEngineRetentionPolicyStore* retention = nullptr);

// Retention of the user's preset over the engine's start-up environment: the snapshot summaries'
// retention reasons and the recovery-and-retention job's pass, each deletion followed by a recovery
// checkpoint of what is left. Call after installBackupEngineEnvironments.
void installBackupEngineRetention(BackupEngineController& engine, TessellariumOperationGate& gate,
                                  BackupEngineRetentionPolicyStore& policies,
                                  TessellariumOwnerMutationFreezeGate& freezeGate,
                                  TessellariumMaintenanceCoordinator& coordinator);

// Storage compaction over the daemon service, owned by the engine: the deferred-compaction job's body
// and the background pass after a scheduled backup. Call after installBackupEngineEnvironments. The
// program runs the batch bounds and thresholds as they are; a test over a small store lowers them.
void installBackupEngineCompaction(BackupEngineController& engine, RenterdService& renterd,
                                   TessellariumRedundancySettingsStore* redundancySettings,
                                   const BackupEngineCompactionLimits& limits = {});

// Common Documents as a source of the engine's runs over the environments installBackupEngineEnvironments
// made: each backup ends with a snapshot when its source is on, and switching the source reworks the
// automatic schedule.
void installCommonDocuments(BackupEngineController& engine,
                            TessellariumCommonDocumentsBackupController& documents);

// Background retention of Common Documents restore points, as the maintenance coordinator's
// `commonDocumentsRetention` job under the operation gate, pruning by the user's retention choice and
// held back while the engine's automatic work is suspended for tests. Call after installCommonDocuments.
void installCommonDocumentsRetention(TessellariumCommonDocumentsBackupController& documents,
                                     BackupEngineController& engine, TessellariumOperationGate& gate,
                                     TessellariumMaintenanceCoordinator& coordinator,
                                     BackupEngineRetentionPolicyStore* policies);

struct TessellariumFreshInstallationCapabilityFacts;
struct TessellariumFreshInstallationTransactionEnvironment;
class TessellariumSettingsProviding;
// The Fresh Installation capability of the whole program: the engine's suspension of automatic work,
// the freeze gate, the marker beside the settings file, this process's environment and the harness's
// fixed lock. Without a harness holding that lock, every guarded path is refused.
TessellariumFreshInstallationCapabilityFacts
programFreshInstallationCapabilityFacts(BackupEngineController& engine,
                                        TessellariumOwnerMutationFreezeGate& gate);
// Installs that check as the one every guarded owner mutation of the process calls.
void installFreshInstallationCapability(BackupEngineController& engine,
                                        TessellariumOwnerMutationFreezeGate& gate);
// The guarded archive's neighbours: the program's folder, the capability above, the keyring's seed read
// without migration, the saved setups' sealing key and manifests, and the copy of the engine's folder.
TessellariumFreshInstallationTransactionEnvironment
makeProgramFreshInstallationEnvironment(TessellariumRecoveryLabController& lab,
                                        TessellariumOwnerMutationFreezeGate& gate, RenterdService& renterd);

// The guarded saved-setup restore's neighbours: the transaction above, the keyring's seed read without
// migration, the daemon quiesced and proved absent, the guarded settings write, and the protected
// daemon's start, exact stop and the hand-over of the restored database under the capability.
struct TessellariumRecoveryLabGuardedRestoreServices;
class TessellariumFreshInstallationArchiveTransaction;
class TessellariumSettingsStore;
TessellariumRecoveryLabGuardedRestoreServices
makeProgramGuardedRestoreServices(TessellariumFreshInstallationArchiveTransaction& transaction,
                                  RenterdService& renterd, TessellariumSettingsStore& settings);

// Under the freeze the settings file changes only this way: one owner-only write under the store's lock
// of the values as `change` leaves them, the capability checked before, inside the commit and after it;
// the store reads the file again so that it follows what was written. `stage` names a refusal of an
// unreadable file.
struct TessellariumFreshInstallationOwnerMutationAuthorization;
void persistSettingsChangeUnderCapability(
    TessellariumSettingsStore& settings,
    const std::function<void(std::map<std::string, plist::Value>&)>& change,
    const TessellariumFreshInstallationOwnerMutationAuthorization& authorization, const char* stage);

// The internet usage service wakes the engine when the daemon is usable again after a wait.
void installConnectivityRecovery(TessellariumInternetUsageService& internetUsage,
                                 BackupEngineController& engine);
// Pausing internet use stops at once Common Documents' transfers and Zira's warp in flight, with the
// wait for the network's confirmation of a warp or of an edit's write-back.
void installStopNetworkWorkForBlockedInternet(TessellariumInternetUsageService& internetUsage,
                                              TessellariumCommonDocumentsBackupController& documents,
                                              std::function<TessellariumWarpController&()> warp);

} // namespace tess
