#pragma once

#include "core/TessellariumFreshInstallationOwnerMutationAuthorization.h"
#include "core/runtime/Published.h"
#include "renterd/RenterdServiceCollaborators.h"
#include "renterd/TessellariumFreshInstallationOwnerFreezeReleasePermit.h"
#include "renterd/livestate/RenterdLiveState.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

namespace http {
struct Request;
}

class RenterdAccountActivity;
class RenterdAccountStatus;
class RenterdAutomaticConsensusMaintenance;
class RenterdConfigurationPolicy;
class RenterdDaemonClient;
class RenterdLiveStateRefresher;
class RenterdNetworkPolicyControl;
class RenterdConsensusDatabaseMaintenance;
struct RenterdConsensusDatabaseMaintenanceOptions;
class TessellariumOperationGate;
class RenterdObjectTransfer;
class RenterdProtectedCheckpointReadDaemon;
class RenterdSeedCustody;
class RenterdSeedRecovery;
class RenterdSupervisor;
class TessellariumSettingsProviding;
enum class TessellariumOperationKind;
struct RenterdDataResponse;
struct RenterdTransferRequest;
struct RenterdMultipartCompletedPart;
struct RenterdObjectMetadata;
struct RenterdCampaignCheckpointCreationReadinessEvidence;
struct RenterdNetworkUsageAndSpendingSnapshot;
struct RenterdPackedSlabBufferSnapshot;
struct RenterdSlabBufferResponse;
struct RenterdUploadRedundancySettings;
struct UploadFinalizationPhaseState;

// The one object through which the program owns the local storage daemon. It declares the operations
// the rest of the program calls and owns the components that carry them out, each with its own state:
//
//   client()                         sessions, admission and requests          renterd/client
//   supervisor()                     launch, adoption, stop, restart, process  renterd/supervisor
//   protectedCheckpointReadDaemon()  the daemon a Fresh Installation reads     renterd/protected
//   seedCustody()                    the wallet seed a launch hands over       renterd/seed
//   liveStateRefresher()             the refresh that keeps liveState current  renterd/livestate
//   objectTransfer()                 uploads, downloads and their recoveries   renterd/objects
//   configurationPolicy()            redundancy, autopilot and upload settings renterd/configuration
//   networkPolicyControl()           internet policy: suspension and bandwidth renterd/internet
//   consensusDatabaseMaintenance()   the consensus database's maintenance      renterd/maintenance
//   automaticConsensusMaintenance()  when that maintenance runs unasked        renterd/maintenance
//   seedRecovery()                   bootstrap import, metadata hand-over      renterd/seedrecovery
//   accountStatus()                  account status, login, feedback, reports  renterd/account
//
// Each operation below names the component that carries it out. Main thread only.
class RenterdService {
public:
    using Collaborators = RenterdServiceCollaborators;

    // The process-wide instance: the shared settings store and the daemon's data directory on disk.
    static RenterdService& shared();
    // The composition root's collaborators for the process-wide instance (absent entries keep their
    // defaults). Only before the first shared(); later calls change nothing.
    static void installSharedCollaborators(Collaborators collaborators);

    // hasExistingMetadataDatabase: whether the daemon's metadata database exists; checked on disk when
    // absent.
    RenterdService(TessellariumSettingsProviding& userDefaults,
                   std::optional<bool> hasExistingMetadataDatabase = std::nullopt,
                   Collaborators collaborators = {});
    ~RenterdService();
    RenterdService(const RenterdService&) = delete;
    RenterdService& operator=(const RenterdService&) = delete;

    TessellariumSettingsProviding& userDefaults;
    Published<RenterdLiveState> liveState;
    Published<bool> isNetworkSuspendedByInternetPolicy{false};

    // One write of the live state: the change is applied to a copy and published once.
    void updateLiveState(const std::function<void(RenterdLiveState&)>& change);

    // A handle that tells whether the service still exists, for work that must not keep it alive.
    class WeakReference {
    public:
        RenterdService* get() const;

    private:
        friend class RenterdService;
        std::weak_ptr<RenterdService*> self_;
    };
    WeakReference weakReference() const;

    // ---- The components ----
    RenterdDaemonClient& client() const { return *client_; }
    RenterdSupervisor& supervisor() const { return *supervisor_; }
    RenterdProtectedCheckpointReadDaemon& protectedCheckpointReadDaemon() const { return *protected_; }
    RenterdSeedCustody& seedCustody() const { return *seedCustody_; }
    RenterdLiveStateRefresher& liveStateRefresher() const { return *liveStateRefresher_; }
    RenterdObjectTransfer& objectTransfer() const { return *objectTransfer_; }
    RenterdConfigurationPolicy& configurationPolicy() const { return *configurationPolicy_; }
    RenterdAccountActivity& accountActivity() const { return *accountActivity_; }
    RenterdAccountStatus& accountStatus() const { return *accountStatus_; }
    RenterdNetworkPolicyControl& networkPolicyControl() const { return *networkPolicyControl_; }
    RenterdSeedRecovery& seedRecovery() const { return *seedRecovery_; }
    // Made on first use, on the process-wide operation gate.
    RenterdConsensusDatabaseMaintenance& consensusDatabaseMaintenance() const;
    // A consensus database maintenance over this service's daemon, admitted by `gate`.
    std::unique_ptr<RenterdConsensusDatabaseMaintenance>
    makeConsensusDatabaseMaintenance(TessellariumOperationGate& gate, RenterdConsensusDatabaseMaintenanceOptions options);
    RenterdAutomaticConsensusMaintenance& automaticConsensusMaintenance() const
    {
        return *automaticConsensusMaintenance_;
    }
    const Collaborators& collaborators() const { return collaborators_; }

    // ---- What every component shares ----

    bool isOwnerFreezeActive() const { return collaborators_.ownerFreezeIsActive(); }
    bool isAutomaticSchedulingSuspended() const { return collaborators_.isAutomaticSchedulingSuspended(); }
    void appendActivity(std::string_view source, std::string_view kind, std::string_view message) const;
    void logAction(std::string_view message) const { appendActivity("renterd", "action", message); }
    // Publishes a daemon failure as the last error and logs it; ignores empty texts, "cancelled" and a
    // refused connection before the current launch's API first answered.
    void recordLastError(std::string_view text);
    // recordLastError with the failure's description; a cancellation records nothing.
    void recordFailure(const std::exception_ptr& error);
    // Whether a Recovery Lab transition left one of its journals behind.
    bool hasPendingRecoveryLabTransaction() const;

    // ---- Lifecycle gating ----

    // The network gate the operation gate asks before an operation of a network kind begins: refuses
    // every kind but seedRecovery while the daemon's state is being replaced ("Tessellarium busy"),
    // and an upload kind while the running daemon still prepares for uploads. Changes nothing.
    QCoro::Task<void> ensureNetworkOperationCanStart(TessellariumOperationKind kind);

    // ---- Requests (client) ----

    // See RenterdDaemonClient::sendDaemonRequest.
    QCoro::Task<RenterdDataResponse> sendDaemonRequest(
        std::string method, std::string route, std::optional<std::string> body,
        std::optional<double> timeoutInterval, std::string httpAddress, std::string apiPassword,
        std::optional<TessellariumFreshInstallationOwnerFreezeReleasePermit> permit = std::nullopt,
        std::stop_token token = {});
    // See RenterdDaemonClient::performTransferRequest.
    QCoro::Task<RenterdDataResponse> performTransferRequest(http::Request request, std::string method,
                                                            std::stop_token token = {});
    // Reads the bucket and creates it when the daemon answers 404.
    QCoro::Task<void> ensureBucket(std::string bucket, std::string httpAddress, std::string apiPassword,
                                   std::stop_token token = {});
    // The extensions' bucket "tessellarium-warped", on the daemon of the current launch configuration
    // with its API password; a failure of either read or of the bucket call is thrown unchanged.
    QCoro::Task<void> ensureWarpBucket(std::stop_token token = {});

    // ---- Launch inputs (supervisor) ----

    std::filesystem::path renterdDataDirectory() const;
    RenterdLaunchConfiguration currentLaunchConfiguration() const;
    // The same answer without a copy, shared until the settings file changes: for the requests that
    // only read a few fields of it.
    std::shared_ptr<const RenterdLaunchConfiguration> sharedLaunchConfiguration() const;
    RenterdLaunchConfiguration existingLaunchConfiguration() const;
    RenterdLaunchConfiguration
    persistLaunchConfiguration(const RenterdLaunchConfiguration& configuration) const;
    std::string localAPIPassword(const RenterdLaunchConfiguration& configuration) const;
    // Writes the extensions' connection snapshot, or defers it under the freeze or a suspended schedule.
    void persistWarpConnectionSnapshot();

    // ---- Start, stop and recovery (supervisor) ----

    // allowsRecoveryLabTransitionStart: the Recovery Lab's own start inside a setup change; every other
    // start waits while such a change is pending (see RenterdSupervisor).
    bool startRenterdIfAllowed(bool resetsAutomaticStartSuppression, bool startsCleanForFreshSetup,
                               bool allowsNewSeedCreation, bool allowsRecoveryLabTransitionStart = false);
    QCoro::Task<void> stopRenterd(bool suppressesAutomaticStart);
    // The Recovery Lab's fresh setup: while it is allowed, the lab's own clean start of the daemon may
    // run inside the setup change (every other start waits for the change to end). A suspension of the
    // network by the internet usage policy would hold that start back, so it is lifted for the change
    // (not under the owner freeze, which starts nothing of the lab's) and the finish, which takes the
    // permission back, has the policy applied to the daemon again without waiting. Neither fails.
    void allowRecoveryLabFreshConsensusTransitionStart();
    void finishRecoveryLabTransition();
    // The Recovery Lab replaced the daemon's state by a fresh one: what the service derived from the
    // replaced daemon (its storage, contract, wallet and cost figures, the contract capacities, the
    // account's telemetry) is dropped, refreshes already under way drop their results, and the live
    // state says that a fresh daemon state is starting. Never fails.
    void resetServiceStateForFreshRenterdState();
    // An archived daemon state was put in place: the Recovery Lab's no-spend markers of the state in
    // force go (a removal that fails is passed over), contract formation is no longer shown protected,
    // and the service leaves its seed-recovery mode, saying so. Never fails.
    void restoreArchivedRenterdState();
    // The daemon's metadata database was replaced under the service (a recovered or archived one put
    // in place): refreshes under way drop their results, the contract capacities, pruning and account
    // telemetry of the replaced database go, and the process, chain, wallet and speed figures are
    // unknown until the daemon is read again. Never fails.
    void resetLiveStateAfterDatabaseReplacement();
    bool allowsRecoveryLabFreshConsensusTransitionStart() const
    {
        return allowsRecoveryLabFreshConsensusTransitionStart_;
    }
    // The service's lifecycle flags as "name=true|false" entries joined by "; ", for a refusal that says
    // why no daemon was started.
    std::string processStateDescription() const;
    // The managed process, the API, the operation and the daemon's last output, launch failure and
    // error, joined by "; ": what a time-out of a Recovery Lab wait tells about the daemon.
    std::string processDiagnosticSummary() const;
    // savesContractCapacityCache: whether a running capacity refresh saves what it changed.
    void markRenterdStopped(bool savesContractCapacityCache = true);
    // Throws CancellationError while a restart must not be attempted.
    void throwIfLifecycleTransitionActive() const;
    // Once per process: suppresses automatic starts and refuses every later request.
    void prepareForApplicationTermination();
    // See RenterdSupervisor: the clean-up when the internet policy suspends network use, the
    // diagnostics window's stop and the policy re-application after a Recovery Lab transition.
    void pauseAccountStatusForNetworkSuspension();
    void startDiagnosticsStopTask();
    void startPolicyReapplicationTask();
    // What the diagnostics window's start and stop are offered for (see RenterdSupervisor).
    bool canStartRenterdManually() const;
    bool canStopRenterdManually() const;
    // See RenterdSupervisor: the recovery restarts of long backup operations.
    QCoro::Task<void> recoverForBackupRestore(std::stop_token token = {});
    QCoro::Task<void> recoverForDurableBackupPublication(RenterdLaunchConfiguration configuration,
                                                         std::string apiPassword, std::stop_token token = {});

    // ---- The protected checkpoint-read daemon ----

    bool ensureProtectedCheckpointReadDaemon();
    void ensureProtectedCheckpointReadDaemonAvailable() const;
    // The guarded saved-setup restore's start: the capability verified around the protected launch's
    // grant after guarded-task quiescence, then held so that the start decision routes the restore's
    // own start (allowsRecoveryLabTransitionStart) to the protected daemon while it still verifies;
    // released when that setup change ends, whichever way.
    QCoro::Task<void>
    armFreshInstallationSavedSetupRestore(TessellariumFreshInstallationOwnerMutationAuthorization authorization,
                                          std::stop_token token = {});
    void endFreshInstallationSavedSetupRestore();
    // The restored setup's protected daemon: the grant renewed under the capability, the start decision
    // asked for the restore's start (its refusal is "could not queue") and the daemon proved.
    QCoro::Task<void> queueProtectedLaunchForSavedSetupRestore(
        TessellariumFreshInstallationOwnerMutationAuthorization authorization, std::stop_token token = {});
    QCoro::Task<void> proveProtectedCheckpointReadDaemonAPI(std::stop_token token = {});
    QCoro::Task<std::uint64_t> stopExactDaemon(bool cancelsPendingProtectedTasks,
                                               RenterdLaunchConfiguration configuration, bool provesAbsence,
                                               std::stop_token token = {});
    void quiesceLifecycleForOwnerFreeze();
    void startRetainedOwnerFreezeDaemonQuarantine();
    // A replacement of the daemon's local state begins: the protected launch's grant is revoked (a
    // launch already queued refuses), the replacement generation moves on, the account telemetry of
    // the replaced state is dropped, automatic starts are suppressed, the automatic consensus
    // maintenance and a pending automatic restart are cancelled and the next size check is a day
    // away. The owner of the replacement ends it. Never fails.
    void beginRenterdStateReplacement();

    // ---- Configuration policy (renterd/configuration) ----

    // Raised whenever the daemon's metadata database is replaced under the service, so that a step
    // that suspended can tell that the daemon it talked to is gone.
    std::uint64_t liveStateDatabaseGeneration = 0;
    // See RenterdConfigurationPolicy.
    QCoro::Task<void> updateUploadSettings(bool packingEnabled, std::int64_t minShards, std::int64_t totalShards,
                                           RenterdLaunchConfiguration configuration, std::string apiPassword,
                                           std::stop_token token = {});
    QCoro::Task<void> applyPreferredUploadPacking(std::stop_token token = {});
    QCoro::Task<void> triggerAutopilot(RenterdLaunchConfiguration configuration, std::string apiPassword,
                                       bool forceScan, bool automatic, std::stop_token token = {});

    // ---- Object transfer ----

    // See RenterdObjectTransfer::performGuardedAPIRequest.
    QCoro::Task<RenterdDataResponse> performGuardedAPIRequest(
        std::string method, std::string path, RenterdLaunchConfiguration launchConfiguration,
        std::string apiPassword, std::optional<std::string> body = std::nullopt,
        std::optional<TessellariumFreshInstallationOwnerFreezeReleasePermit> releasePermit = std::nullopt,
        std::stop_token token = {});
    // See RenterdObjectTransfer::sendRenterdTransferRequest (renterd/objects/RenterdTransferRequests.h).
    QCoro::Task<RenterdDataResponse> sendRenterdTransferRequest(RenterdTransferRequest request,
                                                                std::stop_token token = {});
    std::uint64_t daemonLogEndOffset(const RenterdLaunchConfiguration& configuration) const;
    std::optional<std::string> readDaemonLogSince(std::uint64_t& cursor,
                                                  const RenterdLaunchConfiguration& configuration) const;

    static void beginTrackedUploadFinalization(const WeakReference& service,
                                               const std::shared_ptr<UploadFinalizationPhaseState>& phase,
                                               RenterdLaunchConfiguration configuration, std::uint64_t logSize);
    // The stall watcher of one tracked upload (see RenterdObjectTransfer::watchTrackedUploadFinalization).
    QCoro::Task<void> watchUploadFinalizationStall(RenterdLaunchConfiguration configuration,
                                                   std::uint64_t logSize, std::stop_token token = {});
    void endTrackedUploadFinalization(UploadFinalizationPhaseState& phase);
    QCoro::Task<void> restartForDurableUploadRecovery(std::stop_token token = {});
    QCoro::Task<void> recoverForBackupObjectRead(std::stop_token token = {});

    // ---- Object operations (objectTransfer; see RenterdObjectTransfer.h) ----

    QCoro::Task<void> deleteObject(std::string key, std::string bucket, std::stop_token token = {});
    QCoro::Task<std::string> downloadObjectData(std::string key, std::string bucket,
                                                std::optional<double> timeout = std::nullopt,
                                                std::stop_token token = {});
    QCoro::Task<void> downloadObjectToFile(std::string key, std::filesystem::path destination, std::string bucket,
                                           std::optional<double> timeout = std::nullopt,
                                           std::function<void(std::int64_t, std::int64_t, double)> progress = {},
                                           std::stop_token token = {}, bool flushesToDisk = true);
    // The same, and the SHA-256 (lowercase hex) of the file's bytes, taken as they were written.
    QCoro::Task<std::string>
    downloadObjectToFileWithSHA256(std::string key, std::filesystem::path destination, std::string bucket,
                                   std::optional<double> timeout,
                                   std::function<void(std::int64_t, std::int64_t, double)> progress,
                                   std::stop_token token, bool flushesToDisk);
    QCoro::Task<bool> requiredObjectsAreNetworkBacked(std::vector<std::string> keys, std::string bucket,
                                                      std::stop_token token = {});
    QCoro::Task<std::optional<std::int64_t>>
    packedTailFillerBytesForRequiredObjects(std::vector<std::string> keys, std::string bucket,
                                            std::stop_token token = {});
    QCoro::Task<std::string> createMultipartUpload(std::string key, std::string bucket, std::stop_token token = {});
    QCoro::Task<std::string> completeMultipartUpload(std::string key, std::string uploadID,
                                                     std::vector<RenterdMultipartCompletedPart> parts,
                                                     std::string bucket, std::stop_token token = {});
    QCoro::Task<void> abortMultipartUpload(std::string key, std::string uploadID, std::string bucket,
                                           std::stop_token token = {});
    QCoro::Task<std::int64_t> listMultipartUploadedBytes(std::string key, std::string uploadID, std::string bucket,
                                                         std::stop_token token = {});
    QCoro::Task<RenterdObjectMetadata> verifyCommittedMultipartObject(std::string key, std::int64_t expectedSize,
                                                                      std::string expectedETag, std::string bucket,
                                                                      std::stop_token token = {});
    QCoro::Task<std::int64_t> promoteRequiredObjectsDirectly(std::vector<std::string> keys, std::string bucket,
                                                             std::int64_t fallbackMinShards,
                                                             std::int64_t fallbackTotalShards, bool usesPreset,
                                                             std::chrono::system_clock::time_point deadline,
                                                             std::stop_token token = {});
    QCoro::Task<RenterdObjectMetadata> uploadImmutableRecoveryBundleObject(std::string bytes, std::string key,
                                                                           std::int64_t minShards,
                                                                           std::int64_t totalShards,
                                                                           std::stop_token token = {});
    // The campaign cleanup checkpoint: the readiness check before it is made and its upload with the
    // confirmation after (objectTransfer).
    QCoro::Task<RenterdCampaignCheckpointCreationReadinessEvidence>
    verifyCampaignCheckpointCreationReadiness(std::int64_t requiredShardCount, std::stop_token token = {});
    QCoro::Task<RenterdObjectMetadata> uploadCampaignCleanupRecoveryCheckpoint(std::string key, std::string data,
                                                                               std::int64_t minShards,
                                                                               std::int64_t totalShards,
                                                                               std::stop_token token = {});
    // Zira uploads, recovery reads and the recoveries before retries (objectTransfer; see
    // RenterdObjectTransfer.h).
    QCoro::Task<RenterdObjectMetadata>
    withTemporaryWarpUploadPacking(bool usesUploadPacking, std::optional<RenterdUploadRedundancySettings> redundancy,
                                   std::function<QCoro::Task<RenterdObjectMetadata>()> operation,
                                   std::stop_token token = {});
    QCoro::Task<RenterdObjectMetadata> uploadWarpPayload(std::filesystem::path file, std::string key, std::int64_t size,
                                                         std::function<void(std::int64_t, std::int64_t, double)> progress = {},
                                                         std::stop_token token = {});
    QCoro::Task<RenterdObjectMetadata> uploadWarpFileObject(std::filesystem::path file, std::string key, std::int64_t size,
                                                            std::function<void(std::int64_t, std::int64_t, double)> progress = {},
                                                            std::stop_token token = {});
    QCoro::Task<RenterdObjectMetadata> uploadWarpDataObject(std::string data, std::string key, std::stop_token token = {});
    QCoro::Task<RenterdNetworkUsageAndSpendingSnapshot>
    verifyWarpInternalFlush(std::map<std::string, std::int64_t> expectedPayloadSizes, std::string manifestKey,
                            double timeout, std::stop_token token = {});
    QCoro::Task<std::optional<std::string>> fetchPinnedObject(std::string key, std::string bucket,
                                                              std::stop_token token = {});
    QCoro::Task<std::optional<std::string>> fetchObjectMetadata(std::string key, std::string bucket,
                                                                std::stop_token token = {});
    QCoro::Task<void> putBusObjectRecord(std::string record, std::string key, std::string bucket,
                                         RenterdLaunchConfiguration configuration, std::string apiPassword,
                                         std::stop_token token = {});
    QCoro::Task<void> purgeObjectFromDatabase(std::string key, std::string bucket,
                                              RenterdLaunchConfiguration configuration, std::stop_token token = {});
    QCoro::Task<std::optional<RenterdPackedSlabBufferSnapshot>> backupBucketUsage(std::stop_token token = {});
    QCoro::Task<std::string> exportRecoverySQLiteBackup(
        std::optional<TessellariumFreshInstallationOwnerFreezeReleasePermit> releasePermit = std::nullopt,
        std::stop_token token = {});
    QCoro::Task<std::vector<RenterdSlabBufferResponse>> getSlabBuffers(RenterdLaunchConfiguration configuration,
                                                                       std::string apiPassword,
                                                                       std::stop_token token = {});
    QCoro::Task<std::vector<std::string>>
    loadRecoveryAnchorWalletEvidence(std::optional<std::set<std::string>> wantedDigests,
                                     std::set<std::string> additionalWantedDigests, std::stop_token token = {});
    QCoro::Task<std::int64_t> markEphemeralAccountsForResync(RenterdLaunchConfiguration configuration,
                                                                   std::stop_token token = {});
    QCoro::Task<void> deleteObjectRowsInDatabase(std::string key, std::string bucket,
                                                 RenterdLaunchConfiguration configuration, std::stop_token token = {});
    QCoro::Task<void> renameBackupObject(std::string sourceKey, std::string targetKey, std::stop_token token = {});
    QCoro::Task<void> recoverForBackupPayloadUpload(std::stop_token token = {});
    QCoro::Task<void> restartWorkerAfterExpiredHostPrices(std::stop_token token = {});
    QCoro::Task<void> recoverUploadAccountsForRetry(std::stop_token token = {});
    QCoro::Task<void> prepareUploadRecovery(bool forceScan, std::stop_token token = {});

private:
    // What both a fresh daemon state and a replaced database leave behind: the live-state database
    // generation moved on, the contract capacities, pruning state and account telemetry forgotten.
    void forgetStateOfReplacedDatabase();

    Collaborators collaborators_;
    std::shared_ptr<RenterdService*> self_;
    std::unique_ptr<RenterdDaemonClient> client_;
    std::unique_ptr<RenterdLiveStateRefresher> liveStateRefresher_;
    std::unique_ptr<RenterdSupervisor> supervisor_;
    std::unique_ptr<RenterdProtectedCheckpointReadDaemon> protected_;
    std::unique_ptr<RenterdSeedCustody> seedCustody_;
    std::unique_ptr<RenterdObjectTransfer> objectTransfer_;
    std::unique_ptr<RenterdConfigurationPolicy> configurationPolicy_;
    std::unique_ptr<RenterdAccountActivity> accountActivity_;
    std::unique_ptr<RenterdAccountStatus> accountStatus_;
    std::unique_ptr<RenterdNetworkPolicyControl> networkPolicyControl_;
    mutable std::unique_ptr<RenterdConsensusDatabaseMaintenance> consensusMaintenance_;
    std::unique_ptr<RenterdSeedRecovery> seedRecovery_;
    std::unique_ptr<RenterdAutomaticConsensusMaintenance> automaticConsensusMaintenance_;
    bool allowsRecoveryLabFreshConsensusTransitionStart_ = false;
    // The policy's suspension was lifted for a Recovery Lab change: its finish applies the policy again.
    bool shouldReapplyInternetPolicyAfterRecoveryLabTransition_ = false;
};

// Installs the one daemon restart that follows a committed seed recovery (see
// RenterdSeedRecovery::postRecoveryResourceRestart) into the service's configuration policy, holding
// `gate` while it runs.
void installPostRecoveryResourceRestart(RenterdService& service, TessellariumOperationGate& gate);

} // namespace tess
