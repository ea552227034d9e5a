/*
 * Wires the program's process-wide services together. The backup engine and the Zira controller
 * are built on first use as function-local statics, and small install functions hand each service
 * the callbacks through which it reaches the others. Control enters at
 * TessellariumAppServices::shared(), which hands the daemon service its collaborators, runs the
 * one-time wiring and returns a struct of plain pointers. Order matters there: the engine's runs
 * environment has to be in place before Zira, retention, compaction and Common Documents, because
 * their install functions fetch it back from the engine. The callbacks mostly hold references or
 * raw pointers, so the objects behind them must outlive the services that keep those callbacks.
 */
#include "app/TessellariumAppComposition.h"

#include "app/TessellariumInstanceChannel.h"
#include "app/windows/TessellariumMacAccessChecklistView.h"

#include "app/TessellariumAppController.h"
#include "app/TessellariumMCPServer.h"
#include "app/TessellariumSnapshotDeletionCheckpointSteps.h"
#include "app/TessellariumUpdateService.h"
#include "app/TessellariumWarpRecoveryManifests.h"
#include "app/presentation/BackupEngineWorkflowPresentation.h"
#include "app/presentation/TessellariumRestoreBrowserBackupSide.h"
#include "app/setup/TessellariumConsumerSeedRecoveryCoordinator.h"
#include "app/setup/TessellariumGuidedSetupStore.h"
#include "app/setup/TessellariumInstallLabController.h"
#include "app/windows/TessellariumMeteredApproval.h"
#include "common-documents/TessellariumCommonDocumentsBackupController.h"
#include "core/BackupEngineError.h"
#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumFreshInstallationOwnerMutationAuthorization.h"
#include "core/TessellariumLanguageStore.h"
#include "core/TessellariumMaintenanceCoordinator.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/TessellariumSettingsStore.h"
#include "engine/cache/BackupEngineConsumerAccounting.h"
#include "engine/cache/BackupEngineWarpReuse.h"
#include "engine/compaction/BackupEngineCompaction.h"
#include "engine/compaction/BackupEngineCompactionProtectedKeys.h"
#include "engine/compaction/RenterdBackupEngineCompactionEnvironment.h"
#include "engine/controller/BackupEngineController.h"
#include "engine/controller/BackupEngineControllerPartNeeds.h"
#include "engine/recovery/BackupEngineRecoveryCheckpoints.h"
#include "engine/recovery/BackupEngineRecoveryWarpManifests.h"
#include "engine/recovery/RenterdBackupEngineRecoveryCheckpointEnvironment.h"
#include "engine/recovery/TessellariumConfirmedRecoveryCheckpointReuse.h"
#include "engine/recovery/TessellariumRecoveryAnchorJournalFile.h"
#include "engine/recovery/TessellariumRecoveryCleanupSafety.h"
#include "engine/recovery/TessellariumRecoveryStatusPresentation.h"
#include "engine/restore/BackupEngineSharedUtilities.h"
#include "engine/retention/BackupEngineRetention.h"
#include "engine/retention/BackupEngineRetentionPlanner.h"
#include "engine/retention/BackupEngineRetentionPolicy.h"
#include "engine/runs/BackupEngineScanPassFeed.h"
#include "engine/runs/RenterdBackupEngineRunsEnvironment.h"
#include "engine/startup/BackupEngineStartupEnvironment.h"
#include "platform/base/Paths.h"
#include "platform/fileprovider/FileProviderManager.h"
#include "platform/fileprovider/MountedManager.h"
#include "platform/notifications/DistributedNotificationCenter.h"
#include "recovery-lab/TessellariumFreshInstallationTransaction.h"
#include "recovery-lab/TessellariumRecoveryLabController.h"
#include "recovery-lab/TessellariumRecoveryLabSeedRecoveryServices.h"
#include "renterd/RenterdService.h"
#include "renterd/account/TessellariumAccountUsageSnapshot.h"
#include "renterd/configuration/RenterdConfigurationPolicy.h"
#include "renterd/configuration/RenterdProtectedObjectHealth.h"
#include "renterd/configuration/TessellariumRedundancyPreset.h"
#include "renterd/configuration/TessellariumRedundancySettingsStore.h"
#include "renterd/internet/TessellariumInternetUsageService.h"
#include "renterd/livestate/RenterdLiveStateRefresher.h"
#include "renterd/objects/RenterdObjectTransfer.h"
#include "renterd/objects/RenterdStagedData.h"
#include "renterd/protected/RenterdProtectedCheckpointReadDaemon.h"
#include "renterd/records/RenterdUploadSettingsRecords.h"
#include "renterd/seed/RenterdSeedCustody.h"
#include "renterd/seed/RenterdWalletSeedCustody.h"
#include "renterd/seedrecovery/RenterdSeedRecovery.h"
#include "renterd/supervisor/RenterdConnectionSnapshot.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"
#include "renterd/supervisor/RenterdSupervisor.h"
#include "warp-shared/TessellariumWarpSharedFreshMutationAdmission.h"
#include "warp-shared/TessellariumWarpSharedLocations.h"
#include "warp/TessellariumWarpController.h"

#include <algorithm>

namespace tess {

namespace {

// The engine's collaborators as this program has them. The shared Zira write boundary is the Zira
// folder's own sentinel, changed under both Zira locks; what the engine asks of Zira's folders is
// answered by the Zira controller once the composition installs it (before then nothing of Zira is
// known, so the protected set is never whole). The other entries keep the engine's safe defaults.
class TessellariumAppEngineEnvironment final : public BackupEngineControllerEnvironment {
public:
    // The predicate is kept and asked again at each question, so a switch turned after
    // construction is followed. An empty function is allowed and reads as the source being off.
    explicit TessellariumAppEngineEnvironment(std::function<bool()> commonDocumentsSourceEnabled)
        : commonDocumentsSourceEnabled_(std::move(commonDocumentsSourceEnabled))
    {
    }
    void setZiraWriteBoundaryOpen(bool open) override
    {
        setSharedWarpWriteBoundaryOpen(open, TessellariumWarpSharedFreshMutationAdmissionPaths::make());
    }
    // The harness's authority names the lock this process inherited (its environment and lock files).
    bool ownerFreezeAuthorityMatchesInheritedLock(const std::filesystem::path& marker) override
    {
        // Qualified with the namespace because the unqualified name would find this member first
        // and hide the free function. The same holds for the authorization check below.
        return tess::ownerFreezeAuthorityMatchesInheritedLock(TessellariumFreshInstallationCapabilityFacts{},
                                                              marker);
    }
    // The process's one capability check, installed by the composition root.
    void verifyFreshInstallationOwnerMutationAuthorization(
        const TessellariumFreshInstallationOwnerMutationAuthorization& authorization) override
    {
        tess::verifyFreshInstallationOwnerMutationAuthorization(authorization);
    }
    // One owner-only write of the settings file under the store's lock, the capability checked before,
    // inside the commit and after it; the store reads the file again so that it follows what was written.
    void persistSettingsUnderCapability(
        const plist::Dictionary& values,
        const TessellariumFreshInstallationOwnerMutationAuthorization& authorization) override
    {
        // The change function holds values by reference, so it has to run before this call
        // returns; it must not be kept for a later write.
        persistSettingsChangeUnderCapability(
            TessellariumSettingsStore::shared(),
            [&values](std::map<std::string, plist::Value>& replaced) {
                // Keys named in values replace what the map holds, and keys it does not name stay
                // untouched: {a: 1, b: 2} with {b: 3} becomes {a: 1, b: 3}. A key can therefore
                // not be removed by this path.
                for (const auto& [key, value] : values)
                    replaced.insert_or_assign(key, value);
            },
            authorization, "Saved backup configuration");
    }
    bool isCommonDocumentsSourceEnabled() override
    {
        // The first test guards against an empty function, which would otherwise throw
        // std::bad_function_call when called.
        return commonDocumentsSourceEnabled_ && commonDocumentsSourceEnabled_();
    }
    bool isRetentionPolicyMirror() override
    {
        // The comparison is by normalized value, not by a remembered preset name, so a hand-made
        // policy that normalizes to the same values as the mirror preset counts as mirror too.
        return BackupEngineRetentionPolicyStore::shared().policy.get().normalized() ==
               presetPolicy(BackupEngineRetentionPolicyPreset::mirror);
    }
    bool hasKnownWarpedFolders() override
    {
        // Each of the three Zira questions tests its own function, so a set of answers that fills
        // just some of them still works: the missing ones fall back to the base class.
        return warp.hasKnownWarpedFolders ? warp.hasKnownWarpedFolders()
                                          : BackupEngineControllerEnvironment::hasKnownWarpedFolders();
    }
    BackupEngineConsumerWarpAccounting consumerWarpAccounting() override
    {
        return warp.consumerWarpAccounting ? warp.consumerWarpAccounting()
                                           : BackupEngineControllerEnvironment::consumerWarpAccounting();
    }
    std::uint64_t consumerWarpProtectedSelectionRevision() override
    {
        return warp.consumerWarpProtectedSelectionRevision
                   ? warp.consumerWarpProtectedSelectionRevision()
                   : BackupEngineControllerEnvironment::consumerWarpProtectedSelectionRevision();
    }

    // Empty at first, then replaced as a whole by installWarpIntoBackupEngine. It is public so
    // that the installer can move the answers in after the engine already shares ownership of this
    // object.
    TessellariumEngineWarpAnswers warp;

private:
    std::function<bool()> commonDocumentsSourceEnabled_;
};

// The runs over the daemon service, with Common Documents as a source once a controller is installed:
// each customer and scheduled backup ends with a Common Documents snapshot when its source is on.
class TessellariumAppRunsEnvironment final : public RenterdBackupEngineRunsEnvironment {
public:
    using RenterdBackupEngineRunsEnvironment::RenterdBackupEngineRunsEnvironment;

    // Not owned. installCommonDocuments sets it, and the controller must outlive this environment.
    // Null means that no controller is installed, which the overrides that need one test for
    // before using it.
    TessellariumCommonDocumentsBackupController* commonDocuments = nullptr;

    BackupEngineCommonDocumentsState commonDocumentsState() override
    {
        // Without a controller the answer is a value-initialised state, the same shape that a
        // caller gets for a source with nothing to report, so callers need no separate case.
        if (!commonDocuments)
            return {};
        // One copy is taken, so the fields filled in below come from the same moment and cannot
        // mix two states of the controller.
        const auto documents = commonDocuments->liveState.get();
        BackupEngineCommonDocumentsState state;
        state.isSourceEnabled = documents.isSourceEnabled;
        state.isAvailable = documents.isAvailable();
        state.isRunningBackup = documents.isRunningBackup;
        state.isRestoring = documents.isRestoring;
        state.lastSnapshotAt = documents.lastSnapshotAt;
        return state;
    }
    bool isCommonDocumentsScheduledRunAllowed() override
    {
        // Asked of the class and not of the installed controller, so the answer does not depend on
        // commonDocuments being set.
        return TessellariumCommonDocumentsBackupController::canRunWithSourceRoots(std::nullopt);
    }
    bool setCommonDocumentsSourceEnabled(bool enabled) override
    {
        if (!commonDocuments)
            return false;
        (void)commonDocuments->setSourceEnabled(enabled);
        // The state is read back after the change instead of echoing the argument. If the
        // controller did not take the change, for example when asked for true while it stays off,
        // the caller gets false.
        return commonDocuments->liveState.get().isSourceEnabled;
    }
    void pauseCommonDocumentsBackup() override
    {
        if (commonDocuments)
            commonDocuments->pauseBackup();
    }
    QCoro::Task<BackupEngineCommonDocumentsRunReport> createCommonDocumentsSnapshot() override
    {
        if (!commonDocuments) {
            // The base class's task answers when no controller is installed. It is a named local
            // before the wait, for the compiler reason given at the Zira payload upload further
            // down.
            auto refused = RenterdBackupEngineRunsEnvironment::createCommonDocumentsSnapshot();
            co_return co_await std::move(refused);
        }
        // The pointer is copied before the wait, so the part after the suspension uses the
        // controller that made the snapshot even if the member has been changed meanwhile.
        auto* documents = commonDocuments;
        auto run = documents->createSnapshot();
        const auto report = co_await std::move(run);
        // The file count comes from the finished run's report, while the date is read from the
        // live state after the wait, so that it can reflect the snapshot just made and not the one
        // before it.
        co_return BackupEngineCommonDocumentsRunReport{report.snapshotFileCount,
                                                       documents->liveState.get().lastSnapshotAt};
    }
};

// The program engine's environment, kept so that the Zira controller's answers can be installed in it
// once the controller exists (the controller is built over the engine).
const std::shared_ptr<BackupEngineControllerEnvironment>& applicationEngineEnvironment()
{
    // The lambda looks up the Common Documents controller when the question is asked, not here, so
    // building the engine's environment does not build that controller as a side effect.
    static const auto environment = makeApplicationEngineEnvironment(
        [] { return TessellariumCommonDocumentsBackupController::shared().liveState.get().isSourceEnabled; });
    return environment;
}

BackupEngineController& applicationBackupEngine()
{
    // The environment is a static of its own and is complete before the engine's construction
    // starts, so it is destroyed after the engine. The engine gets the shared pointer to that same
    // object, which is why answers installed in it later are seen by the engine without rebuilding
    // it.
    static BackupEngineController engine(TessellariumSettingsStore::shared(), applicationEngineEnvironment(),
                                         TessellariumOwnerMutationFreezeGate::shared(),
                                         TessellariumMaintenanceCoordinator::shared());
    return engine;
}

// The program's Zira controller once it is built; before then the daemon service's questions of Zira
// find no warped folder.
TessellariumWarpController*& builtApplicationWarpController()
{
    // A reference to the pointer is returned so that applicationWarpController can fill it in.
    // Reading it does not build the controller, unlike a call of applicationWarpController, so it
    // can be asked while the controller is still under construction.
    static TessellariumWarpController* controller = nullptr;
    return controller;
}

// A recovery checkpoint is proved only over engine and Zira state that reads safely.
void requireApplicationEngineStateSafe(const std::string& title)
{
    applicationBackupEngine().requirePersistedStateSafe(title);
}

void requireApplicationWarpStateReadable(const std::string& title)
{
    // Asking this builds the Zira controller if nothing has built it yet, so it must not be called
    // from code that runs during that construction.
    applicationWarpController().ensureSavedWarpStateReadable(title);
}

TessellariumFreshInstallationArchiveTransaction& programFreshInstallationTransaction()
{
    // The environment is made inside the static's initializer, so it is assembled once, on the
    // first call, and the shared objects it refers to are looked up at that time.
    static TessellariumFreshInstallationArchiveTransaction transaction([] {
        auto environment = makeProgramFreshInstallationEnvironment(
            TessellariumRecoveryLabController::shared(), TessellariumOwnerMutationFreezeGate::shared(),
            RenterdService::shared());
        // The funded archive's retirement proves the owner's checkpoint from the active seed (read as the
        // transaction reads it) and the engine's own anchor journal.
        environment.proveConfirmedCheckpointReuse = [readSeed = environment.readActiveSeed,
                                                     programFolder =
                                                         environment.programFolder](std::int64_t generation) {
            // The two captured functions are copies taken from the environment before it is
            // returned, so this proof does not refer back to the local variable that held them.
            TessellariumCheckpointReuseSources sources;
            sources.requirePersistedEngineStateSafe = requireApplicationEngineStateSafe;
            sources.requireSavedWarpStateReadable = requireApplicationWarpStateReadable;
            sources.activeSeedPhrase = readSeed;
            // The folder is asked for at each proof. With a folder F the journal path is
            // F/BackupEngine/ followed by the journal's file name; with none, the path stays
            // unset.
            if (const auto folder = programFolder())
                sources.anchorJournal =
                    *folder / "BackupEngine" / std::string(kRecoveryAnchorJournalFileName);
            else
                sources.activeSeedPhrase = {}; // no program folder, no journal: the proof refuses
            (void)validateConfirmedRecoveryCheckpointReuse(sources, generation);
        };
        return environment;
    }());
    return transaction;
}

void appendToActivityLog(const std::string& source, const std::string& kind, const std::string& message)
{
    // The match is on the exact text: "error" is logged as an error, while "Error", an empty
    // string or any other word is logged as an action.
    TessellariumActivityLogStore::shared().append(source,
                                                  kind == "error" ? TessellariumActivityLogEntryKind::error
                                                                  : TessellariumActivityLogEntryKind::action,
                                                  message);
}

// The restore points shown follow the user's retention choice, and the recovery-and-retention job prunes
// by it. Retention reaches the bucket through the start-up environment installed just before, whose
// deletion confirms that each object is gone.
} // namespace

namespace {

// The deferred deletion of retired Warps' remote data over the engine's recovery checkpoints (looked up
// when asked: the engine may be handed other runs meanwhile), its manifests and compaction journal, and
// the daemon's Zira bucket.
TessellariumWarpRemoteCleanupServices programWarpRemoteCleanupServices(BackupEngineController& engine,
                                                                       RenterdService& renterd)
{
    // The lookup gives back a shared pointer by value. A caller that keeps it in a local holds
    // those checkpoints alive through its waits, even when the engine is handed another runs
    // environment in between.
    const auto checkpointsOf = [&engine]() -> std::shared_ptr<BackupEngineRecoveryCheckpoints> {
        const auto runs =
            std::dynamic_pointer_cast<RenterdBackupEngineRunsEnvironment>(engine.runsEnvironment());
        // The cast gives null both when the engine has no runs environment and when it has one of
        // another kind. Either way the cleanup step fails with an error instead of deleting remote
        // data that no checkpoint covers.
        if (!runs || !runs->recoveryCheckpoints)
            throw BackupEngineError::stageFailed("Recovery checkpoint",
                                                 "Recovery checkpoints are not available.");
        return runs->recoveryCheckpoints;
    };
    TessellariumWarpRemoteCleanupServices c;
    c.secureRecoveryCopies =
        [checkpointsOf](
            std::string label, std::chrono::system_clock::time_point at,
            RenterdUploadRedundancySettings redundancy,
            std::stop_token token) -> QCoro::Task<TessellariumRetiredWarpCleanupRecoveryGateResult> {
        // Kept in a local for the length of the coroutine, because the engine may drop its own
        // reference during the wait. The lambda's captures live in the closure and not in the
        // coroutine's frame, so the services object itself must also last until the task has
        // finished.
        const auto checkpoints = checkpointsOf();
        co_return co_await checkpoints->secureRecoveryCopiesForDeferredCleanup(
            std::move(label), at, redundancy.minShards, redundancy.totalShards, token);
    };
    // The journal is read from its file again at each request, so generations added since the last
    // question are counted.
    c.anchorJournalGenerationDates = [checkpointsOf] {
        return anchorJournalGenerationDates(
            readRecoveryAnchorJournal(checkpointsOf()->anchorJournalURL()).entries);
    };
    c.recoveryProtectedObjectKeys =
        [checkpointsOf](std::stop_token token) -> QCoro::Task<TessellariumRecoveryProtectedObjectKeys> {
        const auto checkpoints = checkpointsOf();
        co_return co_await checkpoints->authenticateRecoveryProtectionForCleanup(token);
    };
    c.backupReferencedPayloadKeys = [&engine](TessellariumPayloadNamespace wanted) {
        return engine.payloadKeysReferencedByBackups(wanted);
    };
    c.compactionProtectedObjectKeys = [&engine](TessellariumPayloadNamespace wanted) {
        // std::as_const picks the read-only overload of the journal accessor, so asking which keys
        // are protected cannot change the journal.
        return compactionProtectedObjectKeys(std::as_const(engine).compactionJournal().state(), wanted);
    };
    c.deleteObject = [&renterd](std::string key, std::string bucket, std::stop_token token) {
        return renterd.deleteObject(std::move(key), std::move(bucket), token);
    };
    // Keys as the daemon lists them, without their outer slashes, ascending.
    const auto keysOf = [](const std::vector<RenterdObjectMetadata>& objects) {
        std::vector<std::string> keys;
        keys.reserve(objects.size());
        for (const auto& object : objects)
            keys.push_back(trimmedRenterdObjectKey(object.key));
        // Plain byte order, not numeric order: "part-10" sorts before "part-2". Equal keys are
        // kept, so the result has as many keys as the listing has objects.
        std::sort(keys.begin(), keys.end());
        return keys;
    };
    c.listWarpObjectKeys = [&renterd,
                            keysOf](std::string prefix,
                                    std::stop_token token) -> QCoro::Task<std::vector<std::string>> {
        // The bucket is made sure of first, so that a daemon which has stored nothing of Zira yet
        // gives an empty list and not an error about a missing bucket.
        co_await renterd.ensureWarpBucket(token);
        // Taken after the wait above, and the password below is derived from this same value, so
        // the address and the password used for the listing belong together.
        const auto configuration = renterd.currentLaunchConfiguration();
        auto listing = renterd.objectTransfer().listAllObjects(
            trimmedRenterdObjectKey(prefix), RenterdObjectTransfer::kWarpBucket, configuration,
            renterd.localAPIPassword(configuration), false, token);
        co_return keysOf(co_await std::move(listing));
    };
    c.listBackupObjectKeys = [&renterd,
                              keysOf](std::string prefix,
                                      std::stop_token token) -> QCoro::Task<std::vector<std::string>> {
        // The prefix goes through as given here, while the Zira listing trims its slashes first.
        // The returned keys are trimmed in both cases, so the two lists can be compared key by
        // key.
        auto listing = renterd.objectTransfer().listBackupObjects(std::move(prefix), token);
        co_return keysOf(co_await std::move(listing));
    };
    c.softenDeferredRecoveryMaintenanceError = [&engine](const std::string& description) {
        engine.softenDeferredRecoveryMaintenanceError(description);
    };
    return c;
}

} // namespace

// Engine and renterd may each be null. Entries that need a missing one stay empty functions, and
// the controller has to allow for that; the scheduling and activity questions are set in any case
// and test the pointers themselves. The gate, coordinator, settings, freeze gate and internet
// service are kept by address or reference, so they must outlive the returned services.
TessellariumWarpControllerServices makeProgramWarpControllerServices(
    std::function<std::filesystem::path()> warpRoot, TessellariumSettingsProviding& settings,
    TessellariumOperationGate& gate, TessellariumMaintenanceCoordinator& coordinator,
    TessellariumOwnerMutationFreezeGate& freeze, TessellariumInternetUsageService& internet,
    BackupEngineController* engine, RenterdService* renterd, fileprovider::Manager* fileProviderManager,
    std::function<void(const std::string& source, const std::string& kind, const std::string& message)> log)
{
    TessellariumWarpControllerServices s;
    s.warpRoot = std::move(warpRoot);
    s.log = std::move(log);
    s.settings = &settings;
    s.operationGate = &gate;
    s.maintenance = &coordinator;
    s.ownerFreezeIsActive = [&freeze] { return freeze.isActive(); };
    // Zira's maintenance waits while a test hook holds the engine's scheduling or the test campaign's.
    s.isAutomaticSchedulingSuspended = [engine, renterd] {
        if (engine && engine->runScheduling().isSuspendedForTests())
            return true;
        // The collaborator may be an empty function, in which case no campaign holds anything
        // back. The engine is asked directly above, so the fence's own copy of that suspension is
        // not looked at here; either of the two campaign flags is enough.
        if (renterd && renterd->collaborators().campaignFenceState) {
            const auto fence = renterd->collaborators().campaignFenceState();
            return fence.suspendsAutomaticBackupSchedulingUntilCampaignAdmission ||
                   fence.isCampaignCleanupRecoverySealSuspensionPinned;
        }
        return false;
    };
    s.backupActivity = [engine, renterd, &gate] {
        // Filled in stages so that a missing collaborator still gives a usable answer: the gate's
        // kind first, then the daemon's flag, then the engine's figures. Without an engine the
        // remaining fields keep their defaults.
        TessellariumWarpBackupActivity activity;
        activity.gateActiveKind = gate.state().activeKind;
        // Copied, so that the finalization flag and the upload test at the end judge the same
        // daemon state. Without a daemon service a default state stands in.
        const RenterdLiveState daemon = renterd ? renterd->liveState.get() : RenterdLiveState{};
        activity.isAwaitingUploadFinalization = daemon.isAwaitingUploadFinalization;
        if (!engine)
            return activity;
        const auto& live = engine->liveState().get();
        activity.isRunningBackup = live.isRunningBackup;
        activity.isRestoring = live.isRestoring;
        activity.isFinalizingSnapshot = live.isFinalizingSnapshot;
        activity.isPublishingPendingSnapshot = live.isPublishingPendingSnapshot;
        activity.isEvaluatingPendingSnapshotPublication = live.isEvaluatingPendingSnapshotPublication;
        // Must be set before the next assignment, which passes it to the upload-flow test; the
        // pending snapshot is thus looked up once and both fields agree.
        activity.pendingSnapshotExists = engine->pendingSnapshot().state().has_value();
        activity.isUploadStillFinishing =
            workflow::hasActiveUploadFlow({live, activity.pendingSnapshotExists, daemon});
        return activity;
    };
    if (engine)
        s.requirePersistedStateSafe = [engine](const std::string& title) {
            engine->requirePersistedStateSafe(title);
        };
    s.beginUserInitiatedTransfer = [&internet](TessellariumUserInitiatedTransferKind kind, std::string name,
                                               bool skips) {
        return internet.beginUserInitiatedTransfer(kind, std::move(name), skips);
    };
    s.endUserInitiatedTransfer = [&internet](const std::optional<std::string>& approval) {
        internet.endUserInitiatedTransfer(approval);
    };
    s.internetBlocksAutomaticTransfers = [&internet] {
        return internet.state.get().blocksAutomaticTransfers();
    };
    s.fileProviderManager = fileProviderManager;
    if (renterd)
        s.downloadObjectData = [renterd](std::string key, std::string bucket) {
            return renterd->downloadObjectData(std::move(key), std::move(bucket));
        };
    s.verifyAuthorization = [](const TessellariumFreshInstallationOwnerMutationAuthorization& authorization) {
        verifyFreshInstallationOwnerMutationAuthorization(authorization);
    };
    s.ensureAutomaticTransfersAllowed = [&internet](const std::string& operation) {
        internet.ensureAutomaticTransfersAllowed(operation);
    };
    if (renterd) {
        s.transfers.ensureWarpBucket = [renterd](std::stop_token token) {
            return renterd->ensureWarpBucket(token);
        };
        s.transfers.liveState = [renterd] { return renterd->liveState.get(); };
        s.transfers.refreshLiveStateIfAllowed = [renterd](std::stop_token token) -> QCoro::Task<void> {
            // Once the supervisor has prepared for quitting, nothing more is asked of the daemon.
            // The task then ends normally, so a caller must not take its return as proof that the
            // live state is fresh.
            if (renterd->supervisor().didPrepareForApplicationTermination())
                co_return;
            co_await renterd->liveStateRefresher().requestLiveStateRefresh(false, token);
        };
        s.transfers.waitForUploadAccounts = [renterd](double timeoutSeconds, std::stop_token token) {
            return renterd->objectTransfer().waitForUploadAccounts(timeoutSeconds, token);
        };
        s.transfers.recoverUploadAccountsForRetry = [renterd](std::stop_token token) {
            return renterd->recoverUploadAccountsForRetry(token);
        };
        // Each attempt in a durable upload session of its own, with the packing it asks for held for
        // the upload; the session ends after a failed or cancelled attempt too.
        s.transfers.uploadPayload = [renterd](std::filesystem::path file, std::string key, std::int64_t size,
                                              bool usesUploadPacking, std::int64_t totalShards,
                                              TessellariumWarpSendTransfers::Progress progress,
                                              std::stop_token token) -> QCoro::Task<RenterdObjectMetadata> {
            // Outside the try on purpose: if the session cannot be begun, the exception leaves at
            // once and no end is sent for a session that was not opened.
            co_await renterd->objectTransfer().beginDurableBackupUploadSession(token);
            // C++ does not allow co_await inside a catch handler, so the exception is stored there
            // and the session is ended after the try block. The stored exception is then thrown
            // on.
            std::exception_ptr failure;
            RenterdObjectMetadata stored;
            try {
                // Made before the wait, not as a temporary of it: GCC 12 destroys a temporary of a
                // co_await expression while the awaited coroutine still holds it.
                std::function<QCoro::Task<RenterdObjectMetadata>()> upload = [renterd, file, key, size,
                                                                              progress, token]() {
                    // The closure owns copies and hands them on without moving them out, so the
                    // function may be called more than once. Moving here would leave a second call
                    // with an empty path and key.
                    return renterd->uploadWarpPayload(file, key, size, progress, token);
                };
                // The minimum is fixed at 10 shards and the caller chooses the total. With a total
                // of 20, any 10 of the 20 shards restore the payload and about twice its size is
                // stored.
                auto storing = renterd->withTemporaryWarpUploadPacking(
                    usesUploadPacking, RenterdUploadRedundancySettings{10, totalShards}, std::move(upload),
                    token);
                stored = co_await std::move(storing);
            } catch (...) {
                failure = std::current_exception();
            }
            // Awaited before the failure is thrown on, so a caller that retries after an exception
            // begins its next session when this one has already been ended.
            co_await renterd->objectTransfer().endDurableBackupUploadSession();
            if (failure)
                std::rethrow_exception(failure);
            co_return stored;
        };
        // With packing, the durable whole-object upload holds the shape it stores with; the direct
        // re-publication turns packing off for its upload inside a durable session of its own, which
        // ends after a failed or cancelled upload too.
        s.transfers.uploadData = [renterd](std::string bytes, std::string key, bool usesUploadPacking,
                                           std::int64_t totalShards,
                                           std::stop_token token) -> QCoro::Task<void> {
            const RenterdUploadRedundancySettings redundancy{10, totalShards};
            // The two branches differ in who holds the session. This one passes the redundancy
            // straight to the transfer and returns early, so it must not fall through to the
            // session handling below, which would store the object a second time.
            if (usesUploadPacking) {
                auto storing = renterd->objectTransfer().uploadWarpObject(std::move(bytes), std::move(key),
                                                                          redundancy, token);
                (void)co_await std::move(storing);
                co_return;
            }
            co_await renterd->objectTransfer().beginDurableBackupUploadSession(token);
            std::exception_ptr failure;
            try {
                std::function<QCoro::Task<RenterdObjectMetadata>()> upload =
                    [renterd, bytes = std::move(bytes), key = std::move(key), token]() {
                        // The bytes were moved into the closure but are passed from it without a
                        // further move, so a repeated call would send the same content again.
                        return renterd->uploadWarpDataObject(bytes, key, token);
                    };
                auto storing =
                    renterd->withTemporaryWarpUploadPacking(false, redundancy, std::move(upload), token);
                (void)co_await std::move(storing);
            } catch (...) {
                failure = std::current_exception();
            }
            co_await renterd->objectTransfer().endDurableBackupUploadSession();
            if (failure)
                std::rethrow_exception(failure);
        };
        // The sizes pair each expected object key with its byte count. The result is dropped: a
        // normal return means that the check passed, and a failure or timeout has to arrive as an
        // exception.
        s.transfers.waitUntilDurable = [renterd](std::map<std::string, std::int64_t> sizes,
                                                 std::string manifestKey, double timeout,
                                                 std::stop_token token) -> QCoro::Task<void> {
            (void)co_await renterd->verifyWarpInternalFlush(std::move(sizes), std::move(manifestKey), timeout,
                                                            token);
        };
        s.downloadObjectToFile = [renterd](std::string key, std::string bucket,
                                           std::filesystem::path destination, double timeoutSeconds,
                                           TessellariumWarpFileProgress progress, std::stop_token token) {
            // The service takes the destination before the bucket, the reverse of this entry's own
            // order. A path and a string can convert into each other, so swapping the two could
            // still compile; keep the order in mind when changing either signature.
            return renterd->downloadObjectToFile(std::move(key), std::move(destination), std::move(bucket),
                                                 timeoutSeconds, std::move(progress), token);
        };
        // Zira entries may name payloads that lie in the backup storage, so the caller says which
        // bucket to read. Taking the Zira bucket in each case would miss the reused backup
        // payloads.
        s.transfers.download = [renterd](std::string key, bool backupBucket, std::stop_token token) {
            return renterd->downloadObjectData(std::move(key),
                                               backupBucket ? RenterdObjectTransfer::kBackupBucket
                                                            : RenterdObjectTransfer::kWarpBucket,
                                               std::nullopt, token);
        };
    }
    if (engine) {
        // The list is built from the engine's current source folders at each question, so a folder
        // added or removed later is taken into account. With no sources the list is empty.
        s.backupSourceFolders = [engine] {
            std::vector<std::string> paths;
            for (const auto& source : engine->sourceFolders().get())
                paths.push_back(source.path);
            return paths;
        };
        s.redundancyTotalShards = [engine]() -> std::int64_t {
            // The environment may not be installed yet, and 20 is used then. Together with the
            // minimum of 10 in the uploads above, that fallback stores 10-of-20 shards.
            return engine->runsEnvironment() ? engine->runsEnvironment()->selectedRedundancyTotalShards()
                                             : 20;
        };
        s.reusableBackupEntries = [engine](std::vector<BackupEngineWarpReuseQuestion> questions,
                                           std::stop_token token) {
            return reusableBackupEntriesForWarp(warpReuseSources(*engine), std::move(questions), token);
        };
        // The checkpoint is the engine's: it is made, or the newest one reused, before any local file goes.
        s.createRecoveryCheckpoint = [engine](std::string reason, std::int64_t minShards,
                                              std::int64_t totalShards,
                                              std::stop_token token) -> QCoro::Task<void> {
            const auto runs =
                std::dynamic_pointer_cast<RenterdBackupEngineRunsEnvironment>(engine->runsEnvironment());
            // Throwing, and not returning quietly, is what stops the caller from going on to
            // remove local files that no recovery checkpoint covers.
            if (!runs || !runs->recoveryCheckpoints)
                throw BackupEngineError::stageFailed("Recovery checkpoint",
                                                     "Recovery checkpoints are not available.");
            (void)co_await runs->recoveryCheckpoints->createSeedRecoveryCheckpoint(
                std::move(reason), minShards, totalShards, token);
        };
        // The remote cleanup needs both services at once, so with an engine alone this entry keeps
        // its default value.
        if (renterd)
            s.remoteCleanup = programWarpRemoteCleanupServices(*engine, *renterd);
    }
    return s;
}

// The mount manager is declared before the controller, so it is built first and destroyed last:
// the controller, which keeps a pointer to it, is gone before the unmount. Swapping the two
// statics would leave that pointer dangling at quit.
TessellariumWarpController& applicationWarpController()
{
    // Registering the domain mounts it where the domain lives; the manager's end at quit unmounts it.
    static fileprovider::MountedManager fileProviderManager(
        fileprovider::MountOptions{fileprovider::fileProviderExtensionExecutable(),
                                   fileProviderDomainFolderURL().parent_path(),
                                   sharedWarpRootURL(),
                                   paths::caches() / "FileProvider",
                                   {},
                                   TessellariumInstanceChannel::socketPath(paths::applicationSupport())});
    // Nothing that runs inside this initializer may call applicationWarpController, because
    // entering a static's initialization again on the same thread is undefined behaviour. Code
    // that can be reached from here asks builtApplicationWarpController, which gives null until
    // the controller is complete.
    static TessellariumWarpController controller([] {
        auto services = makeProgramWarpControllerServices(
            [] { return sharedWarpRootURL(); }, TessellariumSettingsStore::shared(),
            TessellariumOperationGate::shared(), TessellariumMaintenanceCoordinator::shared(),
            TessellariumOwnerMutationFreezeGate::shared(), TessellariumInternetUsageService::shared(),
            &applicationBackupEngine(), &RenterdService::shared(), &fileProviderManager, appendToActivityLog);
        auto& store = TessellariumSettingsStore::shared();
        services.reloadSettings = [&store] { store.reload(); };
        services.guardedSettingsWrite = [&store](const plist::Dictionary& changes,
                                                 const std::set<std::string>& removals,
                                                 const std::function<void()>& checkInsideWrite) {
            // The store's lock is held over the whole write, and checkInsideWrite is passed into
            // it, so another writer that takes this lock cannot change the settings between that
            // check and the write.
            std::lock_guard guard(store.lock());
            store.applyAndPersist(changes, removals, false, checkInsideWrite);
        };
        // The preset is looked up when asked, so a new protection choice applies to the next
        // question without building the services again.
        services.redundancySettings = [] {
            return uploadRedundancy(TessellariumRedundancySettingsStore::shared().selectedPreset.get());
        };
        return services;
    }());
    // Set after construction has finished, so whoever finds the pointer non-null has a complete
    // controller. Later calls store the same address again, which changes nothing.
    builtApplicationWarpController() = &controller;
    return controller;
}

// The concrete class stays private to this file, and callers get the base type.
// installWarpIntoBackupEngine casts back to it, so an environment made anywhere else cannot take
// Zira's answers.
std::shared_ptr<BackupEngineControllerEnvironment>
makeApplicationEngineEnvironment(std::function<bool()> commonDocumentsSourceEnabled)
{
    return std::make_shared<TessellariumAppEngineEnvironment>(std::move(commonDocumentsSourceEnabled));
}

// Call this after installBackupEngineEnvironments. With no runs environment, or one of another
// kind, the cast gives null and the backups go on without the Common Documents source, with no
// error shown; the schedule refresh below is installed in either case.
void installCommonDocuments(BackupEngineController& engine,
                            TessellariumCommonDocumentsBackupController& documents)
{
    if (auto runs = std::dynamic_pointer_cast<TessellariumAppRunsEnvironment>(engine.runsEnvironment()))
        runs->commonDocuments = &documents;
    // The engine is held by reference in a callback that the documents controller keeps, so the
    // engine has to outlive the controller's use of it.
    documents.setAutomaticBackupScheduleRefresh([&engine] { engine.refreshAutomaticBackupSchedule(); });
}

// The policies pointer may be null. The question whether the saved policy is unreadable is then
// left empty, while the coordinator, the gate and the suspension question are set in any case.
void installCommonDocumentsRetention(TessellariumCommonDocumentsBackupController& documents,
                                     BackupEngineController& engine, TessellariumOperationGate& gate,
                                     TessellariumMaintenanceCoordinator& coordinator,
                                     BackupEngineRetentionPolicyStore* policies)
{
    TessellariumCommonDocumentsBackgroundRetention::ProgramNeeds program;
    program.coordinator = &coordinator;
    program.gate = &gate;
    // The test hooks' owner-data protection does not exist yet: the engine's suspension is the harness's.
    program.isSuspendedByTestHarness = [&engine] { return engine.runScheduling().isSuspendedForTests(); };
    // The flag is read at each question and not once here, so a policy that fails to load, or
    // loads again, after this call is noticed.
    if (policies)
        program.isRetentionPolicyUnreadable = [policies] {
            return policies->hasPersistedPolicyReadFailure.get();
        };
    documents.installBackgroundRetention(std::move(program));
}

TessellariumAccountUsageEngineFigures
accountUsageEngineFigures(BackupEngineController& engine, const std::vector<TessellariumWarpSummary>& warped)
{
    // Copied once, so that the manifest count and the logical bytes belong to the same state. The
    // retained deleted bytes are asked of the engine separately, because the live state does not
    // supply them here.
    const auto live = engine.liveState().get();
    TessellariumAccountUsageEngineFigures figures;
    figures.manifestCount = live.manifestCount;
    figures.latestManifestLogicalBytesUsed = live.latestManifestLogicalBytesUsed;
    figures.retainedDeletedLogicalBytes = engine.consumerRetainedDeletedLogicalBytes();
    for (const auto& folder : warped)
        figures.warpedFolders.push_back({std::string(rawValue(folder.status)), folder.logicalBytesUsed});
    // Folder statuses travel as their raw text, which keeps the account figures independent of
    // Zira's own status type. An empty folder list gives an empty list of figures.
    return figures;
}

// Copies out of a Zira entry what the engine needs to know about stored payloads, so that the
// engine can weigh Zira's references without depending on the entry type. A folder comes through
// with isFile false, and an entry without parts gives an empty list.
TessellariumWarpPayloadEntryView warpPayloadEntryView(const TessellariumWarpEntry& entry)
{
    TessellariumWarpPayloadEntryView view;
    view.isFile = entry.kind == TessellariumWarpEntryKind::file;
    view.payloadKey = entry.payloadKey;
    // Each part carries its own namespace, since the parts need not lie in the same storage as one
    // another. Dropping it could make a part kept in the backup storage look like a Zira object,
    // and so leave the real one unprotected.
    for (const auto& part : entry.payloadParts)
        view.payloadParts.push_back({part.key, part.offset, part.size, part.payloadNamespace});
    // An entry with no recorded strategy is shown as an empty string, so readers of the view need
    // one comparison and no separate test for a missing value.
    view.uploadStrategy = entry.uploadStrategy.value_or("");
    view.storedSize = entry.storedSize;
    return view;
}

// Each answer is a question put to the controller when it is called, not a value taken now. The
// functions refer to the controller by reference and are later copied into several engine
// environments, so the controller must outlive them.
TessellariumEngineWarpAnswers engineWarpAnswers(TessellariumWarpController& warp)
{
    TessellariumEngineWarpAnswers answers;
    answers.consumerWarpAccounting = [&warp] {
        auto selection = warp.protectedObjectReferencesForConsumerHealth();
        BackupEngineConsumerWarpAccounting accounting;
        accounting.revision = warp.consumerAccountingRevision();
        accounting.protectedReferences = std::move(selection.references);
        // Still valid after the move above, which took just the references member out of the local
        // selection. An incomplete selection is passed on as such, so the engine does not mistake
        // a partial list for the whole protected set.
        accounting.isProtectedSetComplete = selection.isComplete;
        accounting.activeReferences = warp.activePayloadReferencesForConsumerAccounting();
        return accounting;
    };
    answers.consumerWarpProtectedSelectionRevision = [&warp] {
        return warp.consumerHealthProtectedSelectionRevision();
    };
    answers.hasKnownWarpedFolders = [&warp] { return !warp.runtimeState.get().knownWarpedFolders.empty(); };
    // What Zira's visible manifests hold, read only while no local Zira change waits: an interrupted
    // restore or deletion leaves which payloads are still named uncertain.
    answers.readWarpManifestMirror = [&warp] {
        // Stands before any reading, so an exception from it means that no mirror at all is
        // returned, not one built from half-changed manifests.
        warp.requireReconciledWarpState("Reading Zira references to Backup storage");
        BackupEngineWarpManifestMirror mirror;
        // Files that could not be read are reported by name beside the entries. Without them, a
        // damaged manifest would look the same as one that names no payloads, and what it refers
        // to could be taken for unused.
        mirror.unreadableFileNames = warp.loadWarpManifestMirror().unreadable;
        // Entries of the different manifests end up in one flat list without removing repeats: two
        // manifests that name the same payload give two entries. Users of the mirror must
        // therefore not treat its length as a count of stored objects.
        for (const auto& manifest : warp.manifestsHoldingStorage())
            for (const auto& entry : manifest.entries)
                mirror.visibleEntries.push_back(warpPayloadEntryView(entry));
        return mirror;
    };
    answers.requireReconciledWarpState = [&warp](const std::string& title) {
        warp.requireReconciledWarpState(title);
    };
    answers.warpReferencedBackupPayloadKeys = [&warp] { return warp.warpReferencedBackupPayloadKeys(); };
    return answers;
}

bool installWarpIntoBackupEngine(BackupEngineController& engine,
                                 BackupEngineControllerEnvironment& environment,
                                 TessellariumEngineWarpAnswers answers)
{
    // Tested before anything is installed, so a false result means that nothing was changed. With
    // another kind of environment the engine would have no place to keep the answers.
    auto* program = dynamic_cast<TessellariumAppEngineEnvironment*>(&environment);
    if (!program)
        return false;
    // From here on, single answers are copied into the places that ask them. The start-up and runs
    // environments have to be set in the engine by now, since a cast that finds none just skips
    // that part.
    installWarpManifestMirrorReader(engine, answers.readWarpManifestMirror);
    if (auto startup =
            std::dynamic_pointer_cast<RenterdLaunchStartupEnvironment>(engine.startupEnvironment())) {
        startup->reconciledWarpStateCheck = answers.requireReconciledWarpState;
        startup->warpReferencedBackupPayloadKeysReader = answers.warpReferencedBackupPayloadKeys;
    }
    // A backup, retention or compaction waits while an interrupted local Zira change is unfinished.
    if (auto runs = std::dynamic_pointer_cast<RenterdBackupEngineRunsEnvironment>(engine.runsEnvironment()))
        runs->reconciledWarpStateCheck =
            answers.requireReconciledWarpState
                ? answers.requireReconciledWarpState
                : std::function<void(const std::string&)>([](const std::string&) {});
    // Last, because the move empties the answers that the steps above still copy from.
    program->warp = std::move(answers);
    return true;
}

// An entry that is already set is left alone, so a caller can put its own answer in first and
// calling this again changes nothing. The engine comes as a function and is looked up when an
// entry runs, so filling the collaborators does not build it.
void installBackupEngineEntries(RenterdServiceCollaborators& c,
                                std::function<BackupEngineController&()> engine,
                                std::function<std::vector<TessellariumWarpSummary>()> knownWarpedFolders)
{
    if (!c.isAutomaticSchedulingSuspended)
        c.isAutomaticSchedulingSuspended = [engine] {
            return engine().runScheduling().isSuspendedForTests();
        };
    if (!c.isProtectedLaunchAuthorizedUnderOwnerFreeze)
        c.isProtectedLaunchAuthorizedUnderOwnerFreeze = [engine] {
            return engine().isProtectedLaunchAuthorizedUnderOwnerFreeze();
        };
    // An error the engine shows holds the automatic consensus maintenance back.
    if (!c.backupEngineLastErrorDescription)
        c.backupEngineLastErrorDescription = [engine] {
            return engine().liveState().get().lastErrorDescription;
        };
    // The live state's protected-object health measures what the published snapshots and Zira name.
    if (!c.protectedObjectReferenceSelection)
        c.protectedObjectReferenceSelection = [engine] {
            auto chosen = engine().consumerProtectedPayloadReferences();
            RenterdProtectedObjectReferenceSelection selection;
            selection.isComplete = chosen.isComplete;
            // Each key moves over as its reference is let go: a large snapshot's keys are never held
            // twice.
            for (auto next = chosen.references.begin(); next != chosen.references.end();) {
                // The iterator is advanced before the node is taken out, because extract makes an
                // iterator to that node invalid while leaving the others usable. The node handle
                // also gives write access to the element, which a set's own iterators do not, and
                // that is what allows the key to be moved.
                auto reference = chosen.references.extract(next++);
                auto& taken = reference.value();
                // Just the Zira namespace is singled out; any other value is counted as backup
                // storage, so a new namespace would land there until it gets a case of its own.
                selection.references.insert({taken.payloadNamespace == TessellariumPayloadNamespace::warp
                                                 ? RenterdProtectedObjectNamespace::warp
                                                 : RenterdProtectedObjectNamespace::backup,
                                             std::move(taken.key)});
            }
            return std::optional<RenterdProtectedObjectReferenceSelection>(std::move(selection));
        };
    if (!c.protectedObjectReferenceSelectionRevision)
        c.protectedObjectReferenceSelectionRevision = [engine] {
            auto revision = engine().consumerProtectedPayloadReferencesRevision();
            // Designated initializers have to follow the order in which the struct declares its
            // fields, so a reordering there must be repeated here. The key list is moved out of
            // this call's own copy of the revision.
            return std::optional(RenterdProtectedObjectReferenceSelectionRevision{
                .manifestsRevision = revision.manifestsRevision,
                .publishedManifestKeys = std::move(revision.publishedManifestKeys),
                .isSavedStateSafe = revision.isSavedStateSafe,
                .warpProtectedSelectionRevision = revision.warpProtectedSelectionRevision,
            });
        };
    if (!c.isBackupBrowserLoadingTree)
        c.isBackupBrowserLoadingTree = [engine] {
            return engine().liveState().get().isBackupBrowserLoadingTree;
        };
    if (!c.accountUsageEngineFigures)
        c.accountUsageEngineFigures = [engine, knownWarpedFolders] {
            // The folder question may be an empty function; the figures are then those of the
            // engine alone, with no Zira folders listed.
            return accountUsageEngineFigures(
                engine(), knownWarpedFolders ? knownWarpedFolders() : std::vector<TessellariumWarpSummary>{});
        };
    // The engine's part of the campaign fence; the test hooks' owner-data protection does not exist
    // yet, so no campaign is ever armed and every cleanup seal is refused.
    if (!c.campaignFenceState)
        c.campaignFenceState = [engine] {
            RenterdCampaignFenceState fence;
            fence.isAutomaticSchedulingExplicitlySuspendedForMCPTests =
                engine().runScheduling().isSuspendedForTests();
            return fence;
        };
}

// Runs and the start-up reconciliation reach the daemon through the service. Until Zira's answers are
// installed (installWarpIntoBackupEngine) the runs find nothing of Zira to reconcile. Every publication
// ends with the engine's recovery checkpoint over the same service.
void installBackupEngineEnvironments(BackupEngineController& engine, RenterdService& renterd,
                                     TessellariumOwnerMutationFreezeGate& freezeGate,
                                     TessellariumRedundancySettingsStore* redundancySettings,
                                     BackupEngineRetentionPolicyStore* retention)
{
    auto runs =
        std::make_shared<TessellariumAppRunsEnvironment>(renterd, renterdRunsEnvironmentNeeds(engine));
    runs->redundancySettings = redundancySettings;
    // The daemon's upload settings follow the same protection choice as the engine's checkpoints.
    if (redundancySettings)
        renterd.configurationPolicy().installRedundancySettingsStore(*redundancySettings);
    runs->reconciledWarpStateCheck = [](const std::string&) {};
    // Both stay empty when no retention store is given. Otherwise they read the store at each
    // question, so a checkpoint follows the policy in force when it is made and not the one at
    // start-up.
    std::function<BackupEngineRetentionPolicy()> retentionPolicy;
    std::function<bool()> retentionPolicyUnreadable;
    if (retention) {
        retentionPolicy = [retention] { return retention->policy.get(); };
        retentionPolicyUnreadable = [retention] { return retention->hasPersistedPolicyReadFailure.get(); };
    }
    runs->recoveryCheckpoints = makeRenterdRecoveryCheckpoints(
        renterd, recoveryCheckpointNeeds(engine), heldBackupConfigurationReader(engine), redundancySettings,
        std::move(retentionPolicy),
        [](const std::string& message, bool isError) {
            TessellariumActivityLogStore::shared().append("Backup Engine",
                                                          isError ? TessellariumActivityLogEntryKind::error
                                                                  : TessellariumActivityLogEntryKind::action,
                                                          message);
        },
        [](const std::string& seed) {
            return TessellariumRecoveryLabController::shared().highestArchivedRecoveryGeneration(seed);
        },
        std::move(retentionPolicyUnreadable));
    // Taken before the next line moves the runs away and leaves this pointer null. It is weak so
    // that the start-up environment does not keep these checkpoints alive after the engine has
    // been given other runs.
    const std::weak_ptr<BackupEngineRecoveryCheckpoints> checkpoints = runs->recoveryCheckpoints;
    engine.setRunsEnvironment(std::move(runs));
    engine.setScanPassFeedEnvironment(makeRenterdScanPassFeedEnvironment(renterd));
    // The start-up reconciliation over the daemon, with the recovery bundle inventory of the same
    // checkpoints. The engine started its recovery task when it was built, with the refusing
    // environment that never sees the chain ready; it starts again here.
    auto startup = std::make_shared<RenterdLaunchStartupEnvironment>(renterd, freezeGate,
                                                                     launchStartupEngineNeeds(engine));
    startup->recoveryCheckpoints = checkpoints;
    // The environment has to be set before the recovery is started on the next line, or the
    // recovery would again question the one that refuses.
    engine.setStartupEnvironment(std::move(startup));
    engine.startStartupPendingSnapshotRecovery(true);
}

namespace {

// The retention's checkpoint holds the checkpoints only weakly: the engine may be handed other runs
// meanwhile.
using WeakCheckpoints = std::weak_ptr<BackupEngineRecoveryCheckpoints>;

} // namespace

void installBackupEngineRetention(BackupEngineController& engine, TessellariumOperationGate& gate,
                                  BackupEngineRetentionPolicyStore& policies,
                                  TessellariumOwnerMutationFreezeGate& freezeGate,
                                  TessellariumMaintenanceCoordinator& coordinator)
{
    // The policy is read at each annotation, so a changed retention choice shows in the list
    // without installing this again. The store is held by reference and must outlive the engine's
    // use of the callback.
    engine.setSnapshotSummaryAnnotation([&policies](const std::vector<BackupEngineSnapshotSummary>& summaries,
                                                    BackupEngineController::Date now,
                                                    const std::set<std::string>& queued) {
        return annotateSnapshotSummaries(summaries, policies.policy.get(), now, queued);
    });
    BackupEngineRetentionServices services;
    // What a pass removed is protected by a checkpoint of what is left, as after a deletion; without the
    // engine's recovery checkpoints the pass defers before it deletes anything.
    const auto runs = std::dynamic_pointer_cast<RenterdBackupEngineRunsEnvironment>(engine.runsEnvironment());
    // Decided once, here: if retention is installed before the engine has its runs environment,
    // this entry stays empty for good and a later runs environment does not fill it.
    // installBackupEngineEnvironments therefore comes first.
    if (runs && runs->recoveryCheckpoints)
        services.refreshSeedRecoveryCheckpoint = [checkpoints = WeakCheckpoints(runs->recoveryCheckpoints),
                                                  runsEnvironment =
                                                      runsEnvironmentReader(engine)](std::string reason) {
            return refreshCheckpointAfterDeletion(checkpoints, runsEnvironment, std::move(reason));
        };
    services.logStorageCostSnapshot = [engine = &engine](std::string label, bool failed) {
        return engine->logStorageCostSnapshot(std::move(label), nullptr, failed);
    };
    // The job owns the retention, so a job that outlives this call still has it.
    const auto retention = std::make_shared<BackupEngineRetention>(
        retentionNeeds(engine), gate, policies, freezeGate, coordinator, std::move(services));
    engine.setRecoveryAndRetentionJob(
        [retention](std::int64_t stepNumber, std::int64_t stepCount, std::stop_token token) {
            // The step number and count are known when the job is run, so its body is made anew
            // for each run over the same retention object.
            return makeBackupRetentionJob(*retention)(stepNumber, stepCount, std::move(token));
        });
}

namespace {

// The weak pointer is taken by value, so the coroutine's frame has a copy of its own and does not
// depend on the caller's variable after the first suspension.
QCoro::Task<void> optimizeStorageInBackground(std::weak_ptr<BackupEngineCompaction> weak)
{
    // The strong pointer keeps the compaction alive until the pass has ended. If it is already
    // gone there is nothing to optimize, and the task ends without a log entry.
    const auto compaction = weak.lock();
    if (!compaction)
        co_return;
    try {
        auto pass = compaction->optimizeStorage(true);
        (void)co_await std::move(pass);
    } catch (const std::exception& error) {
        // The failure ends here as a log entry, so a background pass that throws a standard
        // exception does not turn the work that started it into a failure.
        TessellariumActivityLogStore::shared().append(
            "Backup Engine", TessellariumActivityLogEntryKind::error,
            std::string("Background storage optimization did not finish: ") + error.what());
    }
}

} // namespace

// The engine's runs environment must already be installed: it is dereferenced below without a test
// to reach its operation gate. The store of redundancy settings is passed on as a pointer, with
// its lifetime left to the caller.
void installBackupEngineCompaction(BackupEngineController& engine, RenterdService& renterd,
                                   TessellariumRedundancySettingsStore* redundancySettings,
                                   const BackupEngineCompactionLimits& limits)
{
    // The checkpoints compaction makes for itself carry and read Zira's manifests as the runs' do.
    auto compactionEngineNeeds = renterdCompactionEnvironmentNeeds(engine);
    // Looked up at each use, so a runs environment installed later is followed. Null tells the
    // checkpoint maker that there are no Zira manifests to carry.
    compactionEngineNeeds.checkpoints.warpManifests =
        [&engine]() -> std::shared_ptr<BackupEngineRecoveryWarpManifests> {
        const auto runs =
            std::dynamic_pointer_cast<RenterdBackupEngineRunsEnvironment>(engine.runsEnvironment());
        return runs && runs->recoveryCheckpoints ? runs->recoveryCheckpoints->warpManifests() : nullptr;
    };
    // Shared by the deferred job and the engine, while the runs get a weak pointer and so do not
    // prolong its life. The pointer is moved into the engine at the end, which is why the job and
    // the weak copy are made before that.
    auto compaction = std::make_shared<BackupEngineCompaction>(
        compactionNeeds(engine), engine.runsEnvironment()->operationGate(), engine.maintenanceCoordinator(),
        makeRenterdCompactionEnvironment(renterd, std::move(compactionEngineNeeds), redundancySettings,
                                         [](const std::string& message, bool isError) {
                                             TessellariumActivityLogStore::shared().append(
                                                 "Backup Engine",
                                                 isError ? TessellariumActivityLogEntryKind::error
                                                         : TessellariumActivityLogEntryKind::action,
                                                 message);
                                         }),
        limits);
    engine.setDeferredCompactionJob(makeDeferredCompactionJob(compaction));
    if (auto runs = std::dynamic_pointer_cast<RenterdBackupEngineRunsEnvironment>(engine.runsEnvironment()))
        runs->backgroundStorageOptimization = [weak = std::weak_ptr<BackupEngineCompaction>(compaction)] {
            return optimizeStorageInBackground(weak);
        };
    engine.setCompaction(std::move(compaction));
    // The launch queued the job before its body existed; queue it again with the body.
    engine.maintenanceCoordinator().cancel(TessellariumMaintenanceJobKind::deferredCompaction);
    engine.scheduleDeferredCompactionResume(900, false);
}

// Follows the rule of installBackupEngineEntries: what the caller has already set is kept. The
// internet service is held by reference, so it must live as long as the collaborators.
void installInternetUsageEntries(RenterdServiceCollaborators& c, TessellariumInternetUsageService& internet)
{
    // The account status is sent, and feedback waits, as the internet usage policy says.
    if (!c.internetUsageState)
        c.internetUsageState = [&internet] { return internet.state.get(); };
    // A Recovery Lab change that lifted the policy's suspension has it applied again when it ends.
    if (!c.reapplyInternetPolicy)
        c.reapplyInternetPolicy = [&internet] { internet.applyCurrentPolicyToRenterdLater(); };
}

void installConnectivityRecovery(TessellariumInternetUsageService& internetUsage,
                                 BackupEngineController& engine)
{
    internetUsage.installConnectionIsUsableAgain([&engine] { engine.resumeAfterConnectivityRestored(); });
}

void installStopNetworkWorkForBlockedInternet(TessellariumInternetUsageService& internetUsage,
                                              TessellariumCommonDocumentsBackupController& documents,
                                              std::function<TessellariumWarpController&()> warp)
{
    // The controller comes as a function, so installing this does not build it; it is asked for at
    // the moment the internet is blocked. Common Documents is told to stop before Zira, and an
    // exception from the first would keep the second from being told.
    internetUsage.installStopNetworkWorkForBlockedInternet([&documents, warp = std::move(warp)] {
        documents.stopForBlockedInternet();
        warp().stopWarpForInternetPolicy();
    });
}

// The background seed recovery over the Recovery Lab's recovery, the keyring, guided setup's handoffs,
// the Install Lab's checks and barrier, and the operation gate.
void installSetupServiceReloads(TessellariumRecoveryLabArchiveServices& services,
                                TessellariumGuidedSetupStore& setup,
                                TessellariumCommonDocumentsBackupController& commonDocuments,
                                TessellariumWarpController& warp)
{
    // The combined reload serves changes that touch all three stores, and the two entries below
    // serve those that touch one. After the Recovery Lab has replaced local files, a store that is
    // not reloaded would go on answering from what it had in memory.
    services.reloadSetupServices = [&setup, &commonDocuments, &warp] {
        setup.reload();
        commonDocuments.reloadAfterLocalStateChange();
        warp.reloadSavedWarpState();
    };
    services.reloadGuidedSetup = [&setup] { setup.reload(); };
    services.reloadCommonDocuments = [&commonDocuments] { commonDocuments.reloadAfterLocalStateChange(); };
}

void installWarpIntoRecoveryLabArchive(TessellariumRecoveryLabArchiveServices& services,
                                       TessellariumWarpController& warp)
{
    services.resetLocalWarpState = [&warp] { warp.resetLocalWarpStateForRecoveryLab(); };
    // The count is converted to a signed 64-bit number to match the entry's type. It is taken from
    // the visible manifests at each question.
    services.visibleWarpManifestCount = [&warp] { return std::int64_t(warp.visibleManifests().size()); };
    // Either kind of work counts as busy, so a local reset can be held back while files are being
    // sent as well as while they are being brought back.
    services.warpIsWarpingOrRestoring = [&warp] {
        const auto& state = warp.runtimeState.get();
        return state.isWarping || state.isRestoring;
    };
}

// Turns the recovery coordinator's questions and orders into calls on the services given here. The
// environment keeps references to them, so it must not outlive them, and nearly each answer is
// looked up when asked, so the coordinator sees the state as it is at that moment.
TessellariumConsumerSeedRecoveryEnvironment makeProgramSeedRecoveryEnvironment(
    TessellariumRecoveryLabController& lab, RenterdService& renterd, BackupEngineController& engine,
    TessellariumCommonDocumentsBackupController& commonDocuments, TessellariumGuidedSetupStore& setup,
    TessellariumOperationGate& gate, TessellariumOwnerMutationFreezeGate& freeze)
{
    TessellariumConsumerSeedRecoveryEnvironment e;
    e.freezeIsActive = [&freeze] { return freeze.isActive(); };
    e.accountNeedsRecovery = [&renterd] {
        return renterd.seedCustody().currentAccountNeedsSeedRecoveryAfterLocalReset();
    };
    e.readKeptSeed = [] { return readCachedActiveWalletSeed(); };
    e.readChosenGeneration = [&setup] { return setup.chosenRecoveryGeneration(); };
    e.recordChosenGeneration = [&setup](std::optional<std::int64_t> generation) {
        setup.setChosenRecoveryGeneration(generation);
    };
    e.isSeedRecoverySubmitted = [&setup] { return setup.isSeedRecoverySubmitted.get(); };
    // Both conditions are needed: a process that has started but does not answer its API yet is
    // not ready, and a recovery begun then would meet a daemon that cannot respond.
    e.ziz3OreveIsReady = [&renterd] {
        const auto& state = renterd.liveState.get();
        return state.isProcessRunning && state.isApiResponsive;
    };
    e.recordSeedRecoveryHandoff = [&setup] { setup.recordSeedRecoveryHandoff(); };
    e.completeSeedRecoverySetup = [&setup](bool keepProgress) {
        return setup.completeSeedRecoverySetup(keepProgress);
    };
    e.returnToRecoveryAfterFailure = [&setup](bool cleanStartAvailable) {
        setup.returnToRecoveryAfterFailure(cleanStartAvailable);
    };
    e.clearStoppedRecoveryMarker = [&setup] { setup.clearStoppedRecoveryMarker(); };
    e.canStartCleanAfterSeedRecoveryFailure = [&setup] {
        return setup.canStartCleanAfterSeedRecoveryFailure.get();
    };
    e.presentActionsSection = [] {
        TessellariumConsumerWindowStateStore::shared().showActionsSection(false);
    };
    // A local name for the shared controller. The closures below capture the object it refers to,
    // not the name, so they stay valid after this function has returned.
    auto& installLab = TessellariumInstallLabController::shared();
    e.completedAccessCheckCount = [&installLab] {
        return installLab.liveState.get().completedAccessCheckCount();
    };
    e.ownerTransitionBarrierIsActive = [&installLab] {
        // Two separate barriers are kept, one for a fresh installation and one for a local reset.
        // Either of them being up counts as a transition in progress.
        return installLab.freshInstallationOwnerMutationBarrierIsActive ||
               installLab.localResetOwnerMutationBarrierIsActive;
    };
    e.beginLocalResetBarrier = [&installLab] {
        installLab.localResetOwnerMutationBarrierIsActive = true;
        // The number goes up along with the barrier, so a value noted earlier no longer matches: 4
        // becomes 5. Ending the barrier lowers the flag but does not put the number back, so work
        // that noted 4 can still be told apart afterwards.
        ++installLab.ownerMutationGeneration;
    };
    e.installLabCheckIsRunning = [&installLab] { return installLab.liveState.get().isRunning; };
    e.endLocalResetBarrierAndInspect = [&installLab] {
        // Lowered before the inspection starts, so that the inspection sees the state without the
        // barrier and does not report the reset as still under way.
        installLab.localResetOwnerMutationBarrierIsActive = false;
        installLab.inspect();
    };
    e.hasProtectedSource = [&engine, &commonDocuments] {
        // One protected folder or the Common Documents switch is enough. Both are read at the time
        // of the question, so a source chosen during setup counts at once.
        return !engine.sourceFolders().get().empty() || commonDocuments.liveState.get().isSourceEnabled;
    };
    // A recovery replaced the local state: Common Documents takes up the carried switch and, with the
    // recovered seed, finds the snapshots its storage folder holds.
    e.recoverFromSeed = [&lab, &commonDocuments](std::string phrase, bool archiveCurrentState,
                                                 bool allowPreparedRecoveryResume,
                                                 std::function<void()> afterSeedInstalled,
                                                 std::stop_token token) -> QCoro::Task<void> {
        TessellariumSeedRecoveryRequest request;
        request.seedPhrase = std::move(phrase);
        request.archivesCurrentStateFirst = archiveCurrentState;
        // A resumed recovery finds its seed installed by the run that submitted it.
        request.usesInstalledSeed = allowPreparedRecoveryResume;
        request.afterSeedInstalled = std::move(afterSeedInstalled);
        (void)co_await lab.recoverFromEnteredSeed(std::move(request), token);
        // Reached only when the recovery has ended without an exception. After a failed recovery
        // Common Documents is not reloaded by this entry and keeps what it had in memory.
        commonDocuments.reloadAfterLocalStateChange();
    };
    e.recoverGenerationWithInstalledSeed =
        [&lab, &commonDocuments](std::string phrase, std::int64_t expectedGeneration,
                                 std::stop_token token) -> QCoro::Task<void> {
        // Unlike the entry above, this one names the generation to recover, works with the seed
        // already installed and does not archive the current state first. The caller must
        // therefore be sure that nothing local still needs an archive.
        TessellariumSeedRecoveryRequest request;
        request.seedPhrase = std::move(phrase);
        request.expectedGeneration = expectedGeneration;
        request.archivesCurrentStateFirst = false;
        request.usesInstalledSeed = true;
        (void)co_await lab.recoverFromEnteredSeed(std::move(request), token);
        commonDocuments.reloadAfterLocalStateChange();
    };
    e.setRecoveryStatus = [&lab](const std::string& text) {
        // The state is copied, changed in one field and put back whole through set, so the other
        // fields keep their values. The error entry below works the same way, and giving it no
        // text clears the error.
        auto state = lab.liveState.get();
        state.statusDescription = text;
        lab.liveState.set(std::move(state));
    };
    e.setRecoveryLastError = [&lab](std::optional<std::string> text) {
        auto state = lab.liveState.get();
        state.lastErrorDescription = std::move(text);
        lab.liveState.set(std::move(state));
    };
    e.operationGateIsIdle = [&gate] {
        const auto& state = gate.state();
        // An idle kind alone is not enough: a foreground operation may already be waiting for its
        // turn. Counting that as busy keeps the recovery from slipping in ahead of it.
        return state.activeKind == TessellariumOperationKind::idle && !state.pendingForegroundKind;
    };
    e.operationGateHoldsSubmittedRecovery = [&gate] { return gate.isHoldingSubmittedSeedRecovery(); };
    e.resetLocalStateKeepingSeed = [&lab](std::stop_token token) -> QCoro::Task<void> {
        // The lab's confirmation text is supplied here by the program, so this call asks nobody.
        // The decision to reset has to be settled before the coordinator uses this entry.
        co_await lab.resetLocalStateKeepingSeed(
            TessellariumRecoveryLabController::kResetKeepingSeedConfirmation, token);
    };
    e.log = [](const std::string& kind, const std::string& message) {
        TessellariumActivityLogStore::shared().append("Setup Recovery",
                                                      kind == "error"
                                                          ? TessellariumActivityLogEntryKind::error
                                                          : TessellariumActivityLogEntryKind::action,
                                                      message);
    };
    return e;
}

// May be called repeatedly. The collaborators and the returned struct are made anew at each call,
// while the wiring in the middle runs once. The collaborators are handed over before this function
// first asks for the daemon service, so the wiring below works with a service that already knows
// them.
TessellariumAppServices TessellariumAppServices::shared()
{
    RenterdService::Collaborators collaborators;
    installBackupEngineEntries(
        collaborators, []() -> BackupEngineController& { return applicationBackupEngine(); },
        [] {
            // Uses the plain pointer, because a question from the daemon service may come while
            // the Zira controller is being built, and calling applicationWarpController then would
            // enter its initialization a second time. No controller gives an empty list.
            const auto* warp = builtApplicationWarpController();
            return warp ? warp->runtimeState.get().knownWarpedFolders
                        : std::vector<TessellariumWarpSummary>{};
        });
    // The internet usage policy is applied to the daemon by the policy's own service.
    collaborators.applyCurrentPolicyToRenterd = [](bool force, std::stop_token) {
        return TessellariumInternetUsageService::shared().applyCurrentPolicyToRenterd(force);
    };
    installInternetUsageEntries(collaborators, TessellariumInternetUsageService::shared());
    RenterdService::installSharedCollaborators(std::move(collaborators));

    // The language runs a static's initializer once and makes other threads wait for it, so two
    // first callers cannot wire the services twice. If a step throws, the static stays
    // uninitialised and the next call starts again from the first step. Nothing inside may call
    // this function, since that would enter the same initialization again.
    static const bool installed = [] {
        installFreshInstallationCapability(applicationBackupEngine(),
                                           TessellariumOwnerMutationFreezeGate::shared());
        installBackupEngineEnvironments(applicationBackupEngine(), RenterdService::shared(),
                                        TessellariumOwnerMutationFreezeGate::shared(),
                                        &TessellariumRedundancySettingsStore::shared(),
                                        &BackupEngineRetentionPolicyStore::shared());
        // The engine's questions of Zira go to the program's Zira controller from here on, before the
        // event loop lets the start-up cleanups, retention or compaction delete anything.
        installWarpIntoBackupEngine(applicationBackupEngine(), *applicationEngineEnvironment(),
                                    engineWarpAnswers(applicationWarpController()));
        // Every checkpoint from here on carries Zira's manifests, and a seed recovery installs them.
        installWarpRecoveryManifests(applicationBackupEngine(), []() -> TessellariumWarpController& {
            return applicationWarpController();
        });
        installBackupEngineRetention(applicationBackupEngine(), TessellariumOperationGate::shared(),
                                     BackupEngineRetentionPolicyStore::shared(),
                                     TessellariumOwnerMutationFreezeGate::shared(),
                                     TessellariumMaintenanceCoordinator::shared());
        installBackupEngineCompaction(applicationBackupEngine(), RenterdService::shared(),
                                      &TessellariumRedundancySettingsStore::shared());
        installConnectivityRecovery(TessellariumInternetUsageService::shared(), applicationBackupEngine());
        installCommonDocuments(applicationBackupEngine(),
                               TessellariumCommonDocumentsBackupController::shared());
        installCommonDocumentsRetention(TessellariumCommonDocumentsBackupController::shared(),
                                        applicationBackupEngine(), TessellariumOperationGate::shared(),
                                        TessellariumMaintenanceCoordinator::shared(),
                                        &BackupEngineRetentionPolicyStore::shared());
        installStopNetworkWorkForBlockedInternet(
            TessellariumInternetUsageService::shared(), TessellariumCommonDocumentsBackupController::shared(),
            []() -> TessellariumWarpController& { return applicationWarpController(); });
        auto& lab = TessellariumRecoveryLabController::shared();
        lab.installSeedRecoveryServices(makeProgramSeedRecoveryServices(
            RenterdService::shared(), applicationBackupEngine(), TessellariumOperationGate::shared(),
            TessellariumOwnerMutationFreezeGate::shared(), TessellariumInternetUsageService::shared(),
            TessellariumRedundancySettingsStore::shared(), BackupEngineRetentionPolicyStore::shared(), lab));
        // Collected in a local and completed by the two install calls below before being moved
        // into the lab. An entry added to this variable after the move would not reach the lab.
        auto archiveServices = makeProgramRecoveryLabArchiveServices(
            RenterdService::shared(), applicationBackupEngine(), TessellariumOperationGate::shared(),
            TessellariumOwnerMutationFreezeGate::shared(), TessellariumSettingsStore::shared(),
            TessellariumRedundancySettingsStore::shared(), TessellariumInternetUsageService::shared());
        installSetupServiceReloads(archiveServices, TessellariumGuidedSetupStore::shared(),
                                   TessellariumCommonDocumentsBackupController::shared(),
                                   applicationWarpController());
        installWarpIntoRecoveryLabArchive(archiveServices, applicationWarpController());
        lab.installArchiveServices(std::move(archiveServices));
        auto guarded =
            makeProgramGuardedRestoreServices(programFreshInstallationTransaction(), RenterdService::shared(),
                                              TessellariumSettingsStore::shared());
        // The same two checks that guard the fresh installation's checkpoint proof, so a guarded
        // restore is held to the same condition on saved engine and Zira state.
        guarded.requirePersistedEngineStateSafe = requireApplicationEngineStateSafe;
        guarded.requireSavedWarpStateReadable = requireApplicationWarpStateReadable;
        lab.installGuardedRestoreServices(std::move(guarded));
        auto testData = makeProgramRecoveryLabTestDataServices(
            RenterdService::shared(), applicationBackupEngine(), TessellariumOperationGate::shared(),
            TessellariumOwnerMutationFreezeGate::shared(), TessellariumInternetUsageService::shared(),
            paths::applicationSupport() / "RecoveryLabTestData");
        testData.warpFolder = [](std::filesystem::path folder) -> QCoro::Task<std::string> {
            // The task is a named local for the compiler reason given at the payload upload. Of
            // the result just the manifest key is passed on, which is enough for the test data to
            // find the folder again.
            auto warping = applicationWarpController().warpFolder(std::move(folder));
            co_return (co_await std::move(warping)).manifestKey;
        };
        lab.installTestDataServices(std::move(testData));
        installPostRecoveryResourceRestart(RenterdService::shared(), TessellariumOperationGate::shared());
        // Placed after the lab has been given its services, because the recovery and reset entries
        // of this environment run through the lab.
        TessellariumConsumerSeedRecoveryCoordinator::shared().installEnvironment(
            makeProgramSeedRecoveryEnvironment(
                lab, RenterdService::shared(), applicationBackupEngine(),
                TessellariumCommonDocumentsBackupController::shared(), TessellariumGuidedSetupStore::shared(),
                TessellariumOperationGate::shared(), TessellariumOwnerMutationFreezeGate::shared()));
        return true;
    }();
    (void)installed;

    // From here on the code runs at each call. The struct owns none of these objects; it is a set
    // of pointers to the process-wide ones, so copies of it are cheap and refer to the same
    // services.
    TessellariumAppServices s;
    s.renterd = &RenterdService::shared();
    s.internetUsage = &TessellariumInternetUsageService::shared();
    s.recoveryLab = &TessellariumRecoveryLabController::shared();
    s.freshInstallation = &programFreshInstallationTransaction();
    s.guidedSetup = &TessellariumGuidedSetupStore::shared();
    s.installLab = &TessellariumInstallLabController::shared();
    // The Install Lab registers and removes Zira's on-demand files domain through the controller.
    s.installLab->useOnDemandFilesDomain(
        [](std::optional<TessellariumFreshInstallationOwnerMutationAuthorization> authorization)
            -> QCoro::Task<void> {
            auto& warp = applicationWarpController();
            // The authorization decides the case: with one the domain is registered, without one
            // just the known registration state is refreshed and nothing is registered.
            if (authorization) {
                // The dereferenced authorization is a parameter of this coroutine and lives in its
                // frame, so it stays valid until the registration has finished.
                auto registering = warp.registerFileProviderDomainForInstallLab(*authorization);
                co_await std::move(registering);
            } else {
                auto refreshing = warp.refreshFileProviderDomainRegistrationState();
                co_await std::move(refreshing);
            }
        },
        [](std::optional<TessellariumFreshInstallationOwnerMutationAuthorization> authorization) {
            return applicationWarpController().removeFileProviderDomainForDiagnosticsUninstall(
                std::move(authorization));
        });
    // The guarded disablement is the Recovery Lab's guarded stop-after-archive: the funded setup
    // archived under the transaction's capability, then the active state taken away.
    s.installLab->useGuardedArchive([](TessellariumFreshInstallationOwnerMutationAuthorization authorization,
                                       std::stop_token token) -> QCoro::Task<std::string> {
        // The options are filled before the call because the authorization is moved in with them.
        // The confirmation text is supplied by the program, and the caller gets just the path of
        // the finished archive; a failure arrives as an exception and not as an empty path.
        TessellariumRecoveryLabArchiveOptions options;
        options.retainExactBaselineArchive = true;
        options.isHandRequest = false;
        options.authorization = std::move(authorization);
        auto archiving = TessellariumRecoveryLabController::shared().archiveLocalStateAndReset(
            TessellariumRecoveryLabResetMode::stopAfterArchive,
            TessellariumRecoveryLabController::kArchiveCurrentSeedConfirmation, token, false,
            std::move(options));
        co_return (co_await std::move(archiving)).archivePath;
    });
    // Read access is probed on the folders the user protects.
    s.installLab->useProtectedFolders([] {
        // Built again at each probe, so the check covers the folders protected at that moment.
        // With no source folder the list is empty and there is nothing to probe.
        std::vector<std::filesystem::path> folders;
        for (const auto& folder : applicationBackupEngine().sourceFolders().get())
            folders.emplace_back(folder.path);
        return folders;
    });
    s.seedRecovery = &TessellariumConsumerSeedRecoveryCoordinator::shared();
    s.warp = &applicationWarpController();
    s.commonDocuments = &TessellariumCommonDocumentsBackupController::shared();
    s.operationGate = &TessellariumOperationGate::shared();
    s.maintenance = &TessellariumMaintenanceCoordinator::shared();
    s.updates = &TessellariumUpdateService::shared();
    s.mcp = &TessellariumMCPServer::shared();
    s.language = &TessellariumLanguageStore::shared();
    s.engine = &applicationBackupEngine();
    s.redundancySettings = &TessellariumRedundancySettingsStore::shared();
    s.retentionPolicy = &BackupEngineRetentionPolicyStore::shared();
    s.notifications = &DistributedNotificationCenter::shared();
    s.log = [](const std::string& source, const std::string& kind, const std::string& message) {
        TessellariumActivityLogStore::shared().append(source,
                                                      kind == "error"
                                                          ? TessellariumActivityLogEntryKind::error
                                                          : TessellariumActivityLogEntryKind::action,
                                                      message);
    };
    s.currentAccountNeedsSeedRecoveryAfterLocalReset = [] {
        return RenterdService::shared().seedCustody().currentAccountNeedsSeedRecoveryAfterLocalReset();
    };
    s.askMeteredTransferApproval = [](TessellariumUserInitiatedTransferKind kind) {
        // The language is read when the question is put, so the prompt appears in the language
        // selected at that time and not in the one at start-up.
        return askToUseMeteredConnection(kind, TessellariumLanguageStore::shared().selection().get());
    };
    s.loadCurrentSeedPhrase = [] {
        // Qualified with the namespace because the struct has a member of the same name, which an
        // unqualified call would find first. The phrase is loaded on request, so the services
        // struct itself does not hold it.
        return tess::loadCurrentSeedPhrase(TessellariumOwnerMutationFreezeGate::shared(),
                                           RenterdService::shared());
    };
    // Built last and given s itself, so whatever it takes from there, such as the Install Lab
    // pointer, has to be set above this line.
    s.computerAccess = computerAccessOverInstallLab(s, [] {
        // There may be no application controller, and a request to relaunch then does nothing.
        if (auto* controller = TessellariumAppController::shared())
            controller->relaunchToRefreshFinderFeatures();
    });
    return s;
}

} // namespace tess
