/*
 * Builds the service that owns the daemon's components and connects them to each other, to the
 * shared live state and to outside collaborators. The constructor creates the components in
 * dependency order and gives them callbacks; many later methods only forward to the supervisor,
 * the client, the object transfer or the protected daemon. Waiting work can hold a weak reference
 * and look the service up again, because the destructor withdraws that reference first. Logic kept
 * here covers the admission of network operations, error recording, Recovery Lab transitions and
 * the resets after a state replacement.
 */
#include "renterd/RenterdService.h"
#include "renterd/RenterdServiceOwnDefaults.h"
#include "renterd/internet/TessellariumInternetUsageService.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumMaintenanceCoordinator.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumSettingsStore.h"
#include "platform/Plist.h"
#include "platform/TimeSource.h"
#include "platform/base/Crypto.h"
#include "platform/base/Paths.h"
#include "platform/process/ChildProcess.h"
#include "renterd/RenterdActivityLog.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/RenterdText.h"
#include "renterd/account/RenterdAccountActivity.h"
#include "renterd/account/RenterdAccountStatus.h"
#include "renterd/account/TessellariumAccountState.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/configuration/RenterdConfigurationPolicy.h"
#include "renterd/configuration/TessellariumRedundancySettingsStore.h"
#include "renterd/internet/RenterdNetworkPolicyControl.h"
#include "renterd/livestate/RenterdLiveStateRefresher.h"
#include "renterd/maintenance/RenterdAutomaticConsensusMaintenance.h"
#include "renterd/maintenance/RenterdConsensusDatabaseMaintenance.h"
#include "renterd/objects/RenterdObjectTransfer.h"
#include "renterd/objects/RenterdTransferRequests.h"
#include "renterd/protected/RenterdProtectedCheckpointReadDaemon.h"
#include "renterd/seed/RenterdSeedCustody.h"
#include "renterd/seed/RenterdWalletSeedCustody.h"
#include "renterd/seedrecovery/RenterdSeedRecovery.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"
#include "renterd/supervisor/RenterdSupervisor.h"

#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace tess {

namespace {

// Whether the daemon's metadata database exists in its data directory (the launch configuration's test).
bool daemonMetadataDatabaseExists(const RenterdSharedFolder& applicationSupport)
{
    // Without a support folder the answer is false and the folder is not dereferenced, so such a
    // machine looks like one without a daemon database.
    return applicationSupport && hasExistingRenterdMetadataDatabase(*applicationSupport);
}

} // namespace

namespace {
// Holds the collaborators between their installation and the first use of the shared service. As a
// static inside a function it is built on the first call, so installation also works during
// another file's static initialisation.
std::optional<RenterdServiceCollaborators>& installedSharedCollaborators()
{
    static std::optional<RenterdServiceCollaborators> collaborators;
    return collaborators;
}
// Records that creation of the shared service has begun. Nothing sets it back, and from then on
// installSharedCollaborators changes nothing.
bool& didCreateSharedService()
{
    static bool created = false;
    return created;
}
} // namespace

// Stores the collaborators that the shared service will be built with. It has to run before the
// first call of shared(): a later call is ignored without an error, since the service has by then
// taken its own copy. Of two calls before that point the second one counts.
void RenterdService::installSharedCollaborators(Collaborators collaborators)
{
    if (!didCreateSharedService())
        installedSharedCollaborators() = std::move(collaborators);
}

// Returns the one process-wide service and builds it on the first call. Concurrent first callers
// wait for the building thread, as the language requires for function statics. Code that runs
// inside the construction must not call shared(), because that would re-enter the initialisation.
RenterdService& RenterdService::shared()
{
    static RenterdService& service = []() -> RenterdService& {
        // Set before the constructor runs, so collaborators that arrive during construction are
        // turned away as well and not stored where nobody would read them.
        didCreateSharedService() = true;
        // The empty second argument makes the constructor look on disk for the metadata database.
        // Default collaborators stand in when none were installed.
        static RenterdService instance(TessellariumSettingsStore::shared(), std::nullopt,
                                       installedSharedCollaborators().value_or(Collaborators{}));
        // The operation gate asks the daemon's service before a network operation begins; without the
        // check it refuses every such operation.
        TessellariumOperationGate::shared().setNetworkOperationCheck([](TessellariumOperationKind kind) {
            // The service is looked up when an operation asks, not when the check is stored. The
            // result is a task, and a refusal reaches the gate as the exception raised on awaiting
            // it.
            return RenterdService::shared().ensureNetworkOperationCanStart(kind);
        });
        return instance;
    }();
    return service;
}

// Creates the components in an order in which a direct reference such as *client_ names something
// that already exists. Where a component needs a later one, it gets a lambda that reads the member
// when called: the refresher is built before the supervisor, so it receives a function returning
// *supervisor_. Such a callback must not run during construction, as the pointer behind it is
// still null. A new dependency has to follow the same split.
RenterdService::RenterdService(TessellariumSettingsProviding& settings,
                               std::optional<bool> hasExistingMetadataDatabase, Collaborators collaborators)
    : userDefaults(settings), liveState(RenterdLiveState::initial()),
      collaborators_(withRenterdServiceDefaults(
          std::move(collaborators),
          RenterdServiceParts{
              .client = [this]() -> RenterdDaemonClient& { return *client_; },
              .supervisor = [this]() -> RenterdSupervisor& { return *supervisor_; },
              .protectedCheckpointReadDaemon = [this]() -> RenterdProtectedCheckpointReadDaemon& {
                  return *protected_;
              },
              .liveStateRefresher = [this]() -> RenterdLiveStateRefresher& { return *liveStateRefresher_; },
              .objectTransfer = [this]() -> RenterdObjectTransfer& { return *objectTransfer_; },
              .seedRecovery = [this]() -> RenterdSeedRecovery& { return *seedRecovery_; },
              .currentLaunchConfiguration = [this] { return currentLaunchConfiguration(); },
              .localAPIPassword =
                  [this](const RenterdLaunchConfiguration& configuration) {
                      return localAPIPassword(configuration);
                  },
              .watchUploadFinalizationStall =
                  [this](RenterdLaunchConfiguration configuration, std::uint64_t logSize,
                         std::stop_token token) {
                      return watchUploadFinalizationStall(std::move(configuration), logSize, token);
                  },
          })),
      self_(std::make_shared<RenterdService*>(this))
{
    // The client comes first because the refresher, the supervisor and several later components
    // take a reference to it. Its own needs therefore consist of callbacks alone, including the
    // two recovery calls that lead back through this service to the object transfer.
    client_ = std::make_unique<RenterdDaemonClient>(RenterdDaemonClient::Needs{
        .didPrepareForApplicationTermination =
            [this] { return supervisor_->didPrepareForApplicationTermination(); },
        .isNetworkSuspendedByInternetPolicy = [this] { return isNetworkSuspendedByInternetPolicy.get(); },
        .isOwnerFreezeActive = [this] { return isOwnerFreezeActive(); },
        .ensureProtectedCheckpointReadDaemonAvailable =
            [this] { ensureProtectedCheckpointReadDaemonAvailable(); },
        .isProtectedCheckpointReadDaemonInUse = [this] { return protected_->isInUse(); },
        .restartForDurableUploadRecovery =
            [this](std::stop_token token) { return restartForDurableUploadRecovery(token); },
        .recoverForBackupObjectRead =
            [this](std::stop_token token) { return recoverForBackupObjectRead(token); },
    });
    // Second in line, since the supervisor, the object transfer and the protected work below
    // depend on it. Supervisor, configuration policy and object transfer do not exist yet, so they
    // are passed as accessors that are resolved at each call.
    liveStateRefresher_ = std::make_unique<RenterdLiveStateRefresher>(RenterdLiveStateRefresher::Needs{
        .serviceLifetime = self_,
        .settings = userDefaults,
        .client = *client_,
        .liveState = liveState,
        .updateLiveState =
            [this](const std::function<void(RenterdLiveState&)>& change) { updateLiveState(change); },
        .liveStateDatabaseGeneration = liveStateDatabaseGeneration,
        .supervisor = [this]() -> RenterdLiveStateSupervision& { return *supervisor_; },
        .configurationPolicy = [this]() -> RenterdConfigurationPolicy& { return *configurationPolicy_; },
        .objectTransfer = [this]() -> RenterdObjectTransfer& { return *objectTransfer_; },
        .scheduleAccountStatusHeartbeatIfDue =
            [this] { accountStatus_->scheduleAccountStatusHeartbeatIfDue(); },
        .checkConsensusDatabaseSizeIfDue =
            [this](const RenterdLaunchConfiguration& configuration) {
                // The maintenance component is the last one the constructor creates, so the
                // refresher may begin work that leads here only once construction is complete.
                automaticConsensusMaintenance_->checkConsensusDatabaseSizeIfDue(configuration);
            },
        .isOwnerFreezeActive = [this] { return isOwnerFreezeActive(); },
        .isAutomaticSchedulingSuspended = [this] { return isAutomaticSchedulingSuspended(); },
        .currentLaunchConfiguration = [this] { return currentLaunchConfiguration(); },
        .localAPIPassword =
            [this](const RenterdLaunchConfiguration& configuration) {
                return localAPIPassword(configuration);
            },
        .persistLaunchConfiguration =
            [this](const RenterdLaunchConfiguration& configuration) {
                return persistLaunchConfiguration(configuration);
            },
        .startRenterdIfAllowed =
            [this](bool resetsSuppression, bool startsClean, bool allowsNewSeed) {
                // Only three of the four start flags are passed on. The fourth, permission for a
                // start during a Recovery Lab transition, stays at its default; seed recovery is
                // given a callback that supplies it.
                return startRenterdIfAllowed(resetsSuppression, startsClean, allowsNewSeed);
            },
        .stopRenterd =
            [this](bool suppressesAutomaticStart) { return stopRenterd(suppressesAutomaticStart); },
        .markRenterdStopped = [this] { markRenterdStopped(); },
        .campaignFenceState = collaborators_.campaignFenceState,
        .operationGateState = collaborators_.operationGateState,
        .enforceSeedRecoveryAutopilotSuppression = collaborators_.enforceSeedRecoveryAutopilotSuppression,
        .protectedObjectReferenceSelection = collaborators_.protectedObjectReferenceSelection,
        .protectedObjectReferenceSelectionRevision = collaborators_.protectedObjectReferenceSelectionRevision,
        .isBackupBrowserLoadingTree = collaborators_.isBackupBrowserLoadingTree,
        .liveStateRefreshPass = collaborators_.liveStateRefreshPass,
        .logAction = [this](const std::string& message) { logAction(message); },
        .recordLastError = [this](const std::string& text) { recordLastError(text); },
        .recordFailure = [this](const std::exception_ptr& error) { recordFailure(error); },
        .pruning =
            RenterdWorthwhilePruning::Needs{
                .serviceLifetime = self_,
                .settings = userDefaults,
                .client = *client_,
                .liveState = liveState,
                .updateLiveState =
                    [this](const std::function<void(RenterdLiveState&)>& change) { updateLiveState(change); },
                .isNetworkSuspendedByInternetPolicy = isNetworkSuspendedByInternetPolicy,
                .isOwnerFreezeActive = [this] { return isOwnerFreezeActive(); },
                .campaignFenceState = collaborators_.campaignFenceState,
                .operationGateState = collaborators_.operationGateState,
                .selectedRedundancyPreset =
                    [this] { return configurationPolicy_->redundancySettingsStore().selectedPreset.get(); },
                .currentLaunchConfiguration = [this] { return currentLaunchConfiguration(); },
                .localAPIPassword =
                    [this](const RenterdLaunchConfiguration& configuration) {
                        return localAPIPassword(configuration);
                    },
                .didPrepareForApplicationTermination =
                    [this] { return supervisor_->didPrepareForApplicationTermination(); },
                .didRequestTermination = [this] { return supervisor_->didRequestTermination(); },
                .isAutomaticStartSuppressed = [this] { return supervisor_->isAutomaticStartSuppressed(); },
                .isPreparingLaunch = [this] { return supervisor_->isPreparingLaunch(); },
                .isRecoveryLabSeedRecoveryMode =
                    [this] { return supervisor_->isRecoveryLabSeedRecoveryMode(); },
                .markRecoveryLabSeedRecoveryMode = [this] { supervisor_->markRecoveryLabSeedRecoveryMode(); },
                .waitForAPIResponse =
                    [this](RenterdLaunchConfiguration configuration, std::string apiPassword,
                           std::string timeoutMessage, bool isGenericWait, double timeoutSeconds,
                           std::stop_token token) {
                        return supervisor_->waitForAPIResponse(
                            std::move(configuration), std::move(apiPassword), std::move(timeoutMessage),
                            isGenericWait, timeoutSeconds, token);
                    },
                .startRenterdIfAllowed =
                    [this](bool resetsSuppression, bool startsClean, bool allowsNewSeed) {
                        return startRenterdIfAllowed(resetsSuppression, startsClean, allowsNewSeed);
                    },
                .stopRenterd =
                    [this](bool suppressesAutomaticStart) { return stopRenterd(suppressesAutomaticStart); },
                .restoreDurableBackupUploadSessionAfterRestart =
                    [this] { objectTransfer_->restoreDurableBackupUploadSessionAfterRestart(); },
                .enforceSeedRecoveryAutopilotSuppression =
                    collaborators_.enforceSeedRecoveryAutopilotSuppression,
                .requestLiveStateRefresh =
                    [this](bool waitForCompletion, std::stop_token token) {
                        // The pruning needs are part of the refresher's own, so this callback
                        // leads back to the refresher. It goes through the member because
                        // liveStateRefresher_ is still null while these needs are put together.
                        return liveStateRefresher_->requestLiveStateRefresh(waitForCompletion, token);
                    },
                .recordPrunedBytes =
                    [this](std::uint64_t reclaimedBytes, std::uint64_t remainingBytes) {
                        // Reclaimed bytes come first and remaining bytes second. Both have the
                        // same type, so swapping them would compile.
                        liveStateRefresher_->recordPrunedBytes(reclaimedBytes, remainingBytes);
                    },
                .appendActivity =
                    [this](const std::string& source, const std::string& kind, const std::string& message) {
                        appendActivity(source, kind, message);
                    },
                .logAction = [this](const std::string& message) { logAction(message); },
            },
    });
    // Client and refresher are taken by reference, which fixes this place in the order. Seed
    // custody, object transfer, account activity, the protected daemon and the consensus
    // maintenance are created further down and are reached through callbacks.
    supervisor_ = std::make_unique<RenterdSupervisor>(RenterdSupervisor::Needs{
        .serviceLifetime = self_,
        .collaborators = collaborators_,
        .client = *client_,
        .liveStateRefresher = *liveStateRefresher_,
        .liveState = liveState,
        .updateLiveState =
            [this](const std::function<void(RenterdLiveState&)>& change) { updateLiveState(change); },
        .isNetworkSuspendedByInternetPolicy = isNetworkSuspendedByInternetPolicy,
        .isOwnerFreezeActive = [this] { return isOwnerFreezeActive(); },
        .isAutomaticSchedulingSuspended = [this] { return isAutomaticSchedulingSuspended(); },
        .hasPendingRecoveryLabTransaction = [this] { return hasPendingRecoveryLabTransaction(); },
        .allowsRecoveryLabFreshConsensusTransitionStart =
            [this] { return allowsRecoveryLabFreshConsensusTransitionStart_; },
        .seedCustody = [this]() -> RenterdSeedCustody& { return *seedCustody_; },
        .objectTransfer = [this]() -> RenterdObjectTransfer& { return *objectTransfer_; },
        .accountActivity = [this]() -> RenterdAccountActivity& { return *accountActivity_; },
        .revokeProtectedLaunchAuthorization = [this] { protected_->revokeLaunchAuthorization(); },
        .markProtectedCheckpointReadDaemonUnavailable = [this] { protected_->markUnavailable(); },
        .startRetainedOwnerFreezeDaemonQuarantine = [this] { startRetainedOwnerFreezeDaemonQuarantine(); },
        .ensureProtectedCheckpointReadDaemon = [this] { return protected_->ensureProtectedCheckpointReadDaemon(); },
        .cancelAutomaticConsensusMaintenance =
            [this] { automaticConsensusMaintenance_->cancelAutomaticMaintenance(); },
        .appendActivity = [this](const std::string& source, const std::string& kind,
                                 const std::string& message) { appendActivity(source, kind, message); },
        .logAction = [this](const std::string& message) { logAction(message); },
        .recordLastError = [this](const std::string& text) { recordLastError(text); },
        .recordFailure = [this](const std::exception_ptr& error) { recordFailure(error); },
    });
    // This component has to quiet ordinary work for the owner freeze. It is therefore given the
    // means to take running tasks out of other components: refresh, startup, restart, maintenance,
    // capacity refresh, stall recovery and telemetry. A new kind of background task that touches
    // the daemon needs an entry here too, or quiescing would not know of it.
    protected_ =
        std::make_unique<RenterdProtectedCheckpointReadDaemon>(RenterdProtectedCheckpointReadDaemon::Needs{
            .serviceLifetime = self_,
            .client = *client_,
            .liveState = liveState,
            .isNetworkSuspendedByInternetPolicy = isNetworkSuspendedByInternetPolicy,
            .isOwnerFreezeActive = [this] { return isOwnerFreezeActive(); },
            .isProtectedLaunchAuthorizedUnderOwnerFreeze =
                collaborators_.isProtectedLaunchAuthorizedUnderOwnerFreeze,
            .isProtectedCheckpointReadDaemonProcessRunning =
                collaborators_.isProtectedCheckpointReadDaemonProcessRunning,
            .quiesceLifecycleForOwnerFreeze = collaborators_.quiesceLifecycleForOwnerFreeze,
            .retainedOwnerFreezeDaemonQuarantine = collaborators_.retainedOwnerFreezeDaemonQuarantine,
            .readActiveWalletSeedPhrase = collaborators_.readActiveWalletSeedPhrase,
            .takeRefreshTask = [this] { return liveStateRefresher_->takeRefreshTask(); },
            .cancelAutomaticSyncerPeerRefresh =
                [this] { configurationPolicy_->cancelAutomaticSyncerPeerRefresh(); },
            .takeStartupTask = [this] { return supervisor_->takeStartupTask(); },
            .takeAutomaticConsensusMaintenanceTask =
                [this] { return automaticConsensusMaintenance_->takeAutomaticMaintenanceTask(); },
            .takeContractCapacityRefreshTask =
                [this] { return liveStateRefresher_->takeContractCapacityRefreshTask(); },
            .takeConsensusSyncStallRecoveryTask =
                [this] { return liveStateRefresher_->takeConsensusSyncStallRecoveryTask(); },
            .dropResultsOfQuiescedWork =
                [this] {
                    // Work that is past cancelling can still finish and try to publish. Raising
                    // the generation makes its readings outdated: a refresh begun under 7 finds 8
                    // and drops what it read. The bandwidth settings and the account state are
                    // moved on in the same step.
                    ++liveStateDatabaseGeneration;
                    networkPolicyControl_->noteBandwidthSettingsMutation();
                    (void)accountActivity_->advanceAccountStateGeneration();
                },
            .cancelQueuedStoragePruning =
                [] {
                    // Queued pruning sits in the shared maintenance coordinator and not in a task
                    // of this service, so there is nothing to take and await; the job is cancelled
                    // by its kind.
                    TessellariumMaintenanceCoordinator::shared().cancel(
                        TessellariumMaintenanceJobKind::worthwhileStoragePruning);
                },
            .takeAccountTelemetryTask = [this] { return accountActivity_->takeAccountTelemetryTask(); },
            .isRenterdStateReplacementActive =
                [this] { return supervisor_->isRenterdStateReplacementActive(); },
            .renterdStateReplacementGeneration =
                [this] { return supervisor_->renterdStateReplacementGeneration(); },
            .didPrepareForApplicationTermination =
                [this] { return supervisor_->didPrepareForApplicationTermination(); },
            .managedProcess = [this] { return supervisor_->managedProcess(); },
            .isStartupTaskRunning = [this] { return supervisor_->isStartupTaskRunning(); },
            .takeAutomaticRestartTask = [this] { return supervisor_->takeAutomaticRestartTask(); },
            .setAutomaticStartSuppressed =
                [this](bool suppressed) { supervisor_->setAutomaticStartSuppressed(suppressed); },
            .existingLaunchConfiguration = [this] { return supervisor_->existingLaunchConfiguration(); },
            .bundledDaemonExecutableURL = [this] { return supervisor_->bundledDaemonExecutableURL(); },
            .launchRenterdProcess =
                [this](const std::filesystem::path& executable,
                       const RenterdLaunchConfiguration& configuration, const std::string& apiPassword,
                       const std::string& seedPhrase, const std::optional<std::string>& walletAddress,
                       bool usesLogFile) {
                    supervisor_->launchRenterdProcess(executable, configuration, apiPassword, seedPhrase,
                                                      walletAddress, usesLogFile);
                },
            .waitForAPIResponse =
                [this](RenterdLaunchConfiguration configuration, std::string apiPassword,
                       std::string timeoutMessage, bool isGenericWait, double timeoutSeconds,
                       std::stop_token token) {
                    return supervisor_->waitForAPIResponse(std::move(configuration), std::move(apiPassword),
                                                           std::move(timeoutMessage), isGenericWait,
                                                           timeoutSeconds, token);
                },
            .stopRenterdKeepingProtectedLaunch =
                [this](bool suppressesAutomaticStart) {
                    return supervisor_->stopRenterdKeepingProtectedLaunch(suppressesAutomaticStart);
                },
            .markRenterdStopped = [this] { supervisor_->markRenterdStopped(); },
            .isGenericRefreshOrPeerWorkRunning =
                [this] {
                    // One running activity is enough for true. The answer turns false only when
                    // live-state refresh, peer refresh, stall recovery and telemetry have all
                    // ended.
                    return liveStateRefresher_->isRefreshingLiveState() ||
                           configurationPolicy_->isAutomaticSyncerPeerRefreshRunning() ||
                           liveStateRefresher_->isRecoveringConsensusSyncStall() ||
                           accountActivity_->isSendingAccountTelemetry();
                },
            .stopCountingAccountTelemetry = [this] { accountActivity_->cancelAccountTelemetry(); },
        });
    // A value given by the caller wins, even a false one while a database lies on disk; only an
    // absent value leads to the file check. The answer is settled here because seed custody takes
    // it as a constructor argument.
    const bool databaseExists =
        hasExistingMetadataDatabase
            ? *hasExistingMetadataDatabase
            : daemonMetadataDatabaseExists(collaborators_.applicationSupportDirectory());
    seedCustody_ = std::make_unique<RenterdSeedCustody>(
        RenterdSeedCustody::Needs{
            .serviceLifetime = self_,
            .isAutomaticSchedulingSuspended = [this] { return isAutomaticSchedulingSuspended(); },
            .sharedWarpRoot = [this] { return collaborators_.sharedWarpRoot(); },
        },
        databaseExists);
    // The refresher exists and is passed by reference. The configuration policy comes later and is
    // itself given this object, so upload packing, upload settings and the autopilot trigger are
    // reached through callbacks that look the policy up at each call.
    objectTransfer_ = std::make_unique<RenterdObjectTransfer>(RenterdObjectTransfer::Needs{
        .serviceLifetime = self_,
        .client = *client_,
        .liveStateRefresher = *liveStateRefresher_,
        .liveState = liveState,
        .updateLiveState =
            [this](const std::function<void(RenterdLiveState&)>& change) { updateLiveState(change); },
        .publishUploadFinalizationState = [this] { liveStateRefresher_->publishUploadFinalizationState(); },
        .isNetworkSuspendedByInternetPolicy = isNetworkSuspendedByInternetPolicy,
        .isOwnerFreezeActive = [this] { return isOwnerFreezeActive(); },
        .ensureProtectedCheckpointReadDaemonAvailable =
            [this] { ensureProtectedCheckpointReadDaemonAvailable(); },
        .currentLaunchConfiguration = [this] { return currentLaunchConfiguration(); },
        .sharedLaunchConfiguration = [this] { return sharedLaunchConfiguration(); },
        .existingLaunchConfiguration = [this] { return existingLaunchConfiguration(); },
        .localAPIPassword =
            [this](const RenterdLaunchConfiguration& configuration) {
                return localAPIPassword(configuration);
            },
        .didPrepareForApplicationTermination =
            [this] { return supervisor_->didPrepareForApplicationTermination(); },
        .isRenterdStateReplacementActive = [this] { return supervisor_->isRenterdStateReplacementActive(); },
        .recoverDaemonForObjectRead =
            [this](std::stop_token token) { return supervisor_->recoverForBackupObjectRead(token); },
        .recoverDaemonForPayloadUpload =
            [this](std::stop_token token) { return supervisor_->recoverForBackupPayloadUpload(token); },
        .stopRenterd =
            [this](bool suppressesAutomaticStart) { return stopRenterd(suppressesAutomaticStart); },
        .startRenterdAfterRestart = [this] { startRenterdIfAllowed(true, false, false); },
        .waitForAPIResponse =
            [this](RenterdLaunchConfiguration configuration, std::string apiPassword,
                   std::string timeoutMessage, bool isGenericWait, double timeoutSeconds,
                   std::stop_token token) {
                // The argument order is repeated by hand wherever this wait is passed on. Password
                // and timeout message are neighbouring strings, so exchanging them would compile
                // and put the password where the message belongs.
                return supervisor_->waitForAPIResponse(std::move(configuration), std::move(apiPassword),
                                                       std::move(timeoutMessage), isGenericWait,
                                                       timeoutSeconds, token);
            },
        .waitForLocalDatabaseMaintenanceToFinish =
            [this](std::stop_token token) {
                return supervisor_->waitForLocalDatabaseMaintenanceToFinish(token);
            },
        .isRecoveryLabSeedRecoveryMode = [this] { return supervisor_->isRecoveryLabSeedRecoveryMode(); },
        .markRecoveryLabSeedRecoveryMode = [this] { supervisor_->markRecoveryLabSeedRecoveryMode(); },
        .ensureWarpBucket = [this](std::stop_token token) { return ensureWarpBucket(token); },
        .selectedRedundancyPreset =
            [this] { return configurationPolicy_->redundancySettingsStore().selectedPreset.get(); },
        .applyUploadPacking =
            [this](bool enabled, RenterdUploadRedundancySettings redundancy, std::string reason,
                   RenterdLaunchConfiguration configuration, std::string apiPassword, std::stop_token token) {
                return configurationPolicy_->applyUploadPacking(enabled, redundancy, std::move(reason),
                                                                std::move(configuration),
                                                                std::move(apiPassword), token);
            },
        .updateUploadSettings =
            [this](bool packingEnabled, std::int64_t minShards, std::int64_t totalShards,
                   RenterdLaunchConfiguration configuration, std::string apiPassword, std::stop_token token) {
                // The minimum goes before the total, and both are std::int64_t. With 10 and 30,
                // any ten of thirty shards are enough to rebuild the data; exchanged, the minimum
                // would be larger than the total.
                return configurationPolicy_->updateUploadSettings(packingEnabled, minShards, totalShards,
                                                                  std::move(configuration),
                                                                  std::move(apiPassword), token);
            },
        .triggerAutopilot =
            [this](RenterdLaunchConfiguration configuration, std::string apiPassword, bool forceScan,
                   bool automatic, std::stop_token token) {
                return configurationPolicy_->triggerAutopilot(
                    std::move(configuration), std::move(apiPassword), forceScan, automatic, token);
            },
        .clearLastAutopilotTriggerAttempt =
            [this] { configurationPolicy_->setLastAutopilotTriggerAttemptDate({}); },
        .scheduleAccountStatusHeartbeatIfDue =
            [this] { accountStatus_->scheduleAccountStatusHeartbeatIfDue(); },
        .operationGateState = collaborators_.operationGateState,
        .campaignFenceState = collaborators_.campaignFenceState,
        .restartForDurableUploadRecovery = collaborators_.restartForDurableUploadRecovery,
        .recoverForBackupObjectRead = collaborators_.recoverForBackupObjectRead,
        .uploadFinalizationStallRecovery = collaborators_.uploadFinalizationStallRecovery,
        .setContractPruningEnabled = collaborators_.setContractPruningEnabled,
        .stopActiveContractPruningBeforeBackupUpload =
            collaborators_.stopActiveContractPruningBeforeBackupUpload,
        .invalidateStorageUsageCaches = collaborators_.invalidateStorageUsageCaches,
        .recoverForDurableBackupPublication = collaborators_.recoverForDurableBackupPublication,
        .requestWorthwhilePruning = collaborators_.requestWorthwhilePruning,
        .logAction = [this](std::string_view message) { logAction(message); },
        .logError = [this](std::string_view message) { appendActivity("renterd", "error", message); },
        .recordLastError = [this](std::string_view text) { recordLastError(text); },
    });
    // Object transfer and configuration policy need each other: the transfer calls back for
    // settings, while the policy refers to the transfer directly. Creating them the other way
    // round would dereference an empty objectTransfer_ here.
    configurationPolicy_ = std::make_unique<RenterdConfigurationPolicy>(RenterdConfigurationPolicy::Needs{
        .serviceLifetime = self_,
        .client = *client_,
        .objectTransfer = *objectTransfer_,
        .liveState = liveState,
        .updateLiveState =
            [this](const std::function<void(RenterdLiveState&)>& change) { updateLiveState(change); },
        .liveStateDatabaseGeneration = liveStateDatabaseGeneration,
        .isOwnerFreezeActive = [this] { return isOwnerFreezeActive(); },
        .isAutomaticSchedulingSuspended = [this] { return isAutomaticSchedulingSuspended(); },
        .currentLaunchConfiguration = [this] { return currentLaunchConfiguration(); },
        .localAPIPassword =
            [this](const RenterdLaunchConfiguration& configuration) {
                return localAPIPassword(configuration);
            },
        .didPrepareForApplicationTermination =
            [this] { return supervisor_->didPrepareForApplicationTermination(); },
        .didRequestTermination = [this] { return supervisor_->didRequestTermination(); },
        .isAutomaticStartSuppressed = [this] { return supervisor_->isAutomaticStartSuppressed(); },
        .isPreparingLaunch = [this] { return supervisor_->isPreparingLaunch(); },
        .isStartupTaskRunning = [this] { return supervisor_->isStartupTaskRunning(); },
        .isRenterdStateReplacementActive = [this] { return supervisor_->isRenterdStateReplacementActive(); },
        .renterdStateReplacementGeneration =
            [this] { return supervisor_->renterdStateReplacementGeneration(); },
        .currentManagedLaunchDate = [this] { return supervisor_->currentManagedLaunchDate(); },
        .isRecoveryLabSeedRecoveryMode = [this] { return supervisor_->isRecoveryLabSeedRecoveryMode(); },
        .markRecoveryLabSeedRecoveryMode = [this] { supervisor_->markRecoveryLabSeedRecoveryMode(); },
        .contractCapacityCache = [this]() -> const RenterdContractCapacityCache& {
            // The explicit return type matters. Without it the lambda would return a copy of the
            // cache, and a reference bound to that copy would not outlive the call.
            return liveStateRefresher_->contractCapacityCache();
        },
        .refreshLiveState =
            [this](std::stop_token token) {
                // Read once and used for both arguments, so that the password belongs to the
                // configuration being refreshed. Reading it separately for each could mix two
                // configurations if it changed in between.
                const auto configuration = currentLaunchConfiguration();
                return liveStateRefresher_->refreshLiveState(configuration, localAPIPassword(configuration),
                                                             token);
            },
        .enforceSeedRecoveryAutopilotSuppression = collaborators_.enforceSeedRecoveryAutopilotSuppression,
        .operationGateState = collaborators_.operationGateState,
        .invalidateStorageUsageCaches = collaborators_.invalidateStorageUsageCaches,
        .logAction = [this](const std::string& message) { logAction(message); },
        .recordLastError = [this](const std::string& text) { recordLastError(text); },
    });
    // Has no needs of its own and comes before the account status, which is given a reference to
    // it.
    accountActivity_ = std::make_unique<RenterdAccountActivity>();
    // Uses the client's URL session and does not open its own, so the client has to exist by now.
    // Reading and applying state goes through the refresher.
    accountStatus_ = std::make_unique<RenterdAccountStatus>(RenterdAccountStatus::Needs{
        .serviceLifetime = self_,
        .settings = userDefaults,
        .session = client_->urlSession(),
        .activity = *accountActivity_,
        .liveState = liveState,
        .refreshLiveState =
            [this](std::stop_token token) {
                const auto configuration = currentLaunchConfiguration();
                return liveStateRefresher_->refreshLiveState(configuration, localAPIPassword(configuration),
                                                             token);
            },
        .applyAccountStateUpdate =
            [this](const TessellariumAccountStateUpdate& update) {
                // Takes the same way into the live state as the update that
                // forgetStateOfReplacedDatabase sends after a replacement. The call can throw when
                // the update has been superseded.
                return liveStateRefresher_->applyAccountStateUpdate(update);
            },
        .selectedRedundancyPreset =
            [this] { return configurationPolicy_->redundancySettingsStore().selectedPreset.get(); },
        .accountUsageEngineFigures = collaborators_.accountUsageEngineFigures,
        .internetUsageState = collaborators_.internetUsageState,
        .campaignFenceState = collaborators_.campaignFenceState,
        .isOwnerFreezeActive = [this] { return isOwnerFreezeActive(); },
        .isAutomaticSchedulingSuspended = [this] { return isAutomaticSchedulingSuspended(); },
        .didPrepareForApplicationTermination =
            [this] { return supervisor_->didPrepareForApplicationTermination(); },
        .isRenterdStateReplacementActive = [this] { return supervisor_->isRenterdStateReplacementActive(); },
        .readActiveWalletSeedPhrase = collaborators_.readActiveWalletSeedPhrase,
        .activeWalletSeedPhrase = [this] { return activeWalletSeedPhrase(currentLaunchConfiguration()); },
        .logAccountAction =
            [this](const std::string& message) { appendActivity("Account", "action", message); },
    });
    // Connects the internet policy to daemon stops and starts. The stop adds no suppression of
    // automatic starts and the start clears none, so a suppression set for another reason stays in
    // force across a network pause. Passing true as the first start flag, as is done after
    // maintenance, would lift it.
    networkPolicyControl_ = std::make_unique<RenterdNetworkPolicyControl>(RenterdNetworkPolicyControl::Needs{
        .client = *client_,
        .liveStateRefresher = *liveStateRefresher_,
        .liveState = liveState,
        .updateLiveState =
            [this](const std::function<void(RenterdLiveState&)>& change) { updateLiveState(change); },
        .isNetworkSuspendedByInternetPolicy = isNetworkSuspendedByInternetPolicy,
        .isOwnerFreezeActive = [this] { return isOwnerFreezeActive(); },
        .currentLaunchConfiguration = [this] { return currentLaunchConfiguration(); },
        .localAPIPassword =
            [this](const RenterdLaunchConfiguration& configuration) {
                return localAPIPassword(configuration);
            },
        .isDaemonProcessManaged = [this] { return supervisor_->managedProcess() != nullptr; },
        .isStartupTaskRunning = [this] { return supervisor_->isStartupTaskRunning(); },
        .isPreparingLaunch = [this] { return supervisor_->isPreparingLaunch(); },
        .isAutomaticStartSuppressed = [this] { return supervisor_->isAutomaticStartSuppressed(); },
        .cancelAutomaticRestart = [this] { (void)supervisor_->takeAutomaticRestartTask(); },
        .pauseAccountStatusForNetworkSuspension = [this] { pauseAccountStatusForNetworkSuspension(); },
        .stopDaemon = [this] { return stopRenterd(false); },
        .startDaemonIfAllowed = [this] { startRenterdIfAllowed(false, false, false); },
        .isRecoveryLabTransitionStartAllowed =
            [this] { return allowsRecoveryLabFreshConsensusTransitionStart_; },
        .reapplyPolicyAfterRecoveryLabTransition =
            [this] { shouldReapplyInternetPolicyAfterRecoveryLabTransition_ = true; },
        .logNetworkAction =
            [this](const std::string& message) { appendActivity("Network", "action", message); },
    });
    // Takes direct references to six components, from the client to the account status, and can be
    // built only when all of them exist. Database edits, restarts and the start of a replacement
    // go through methods of this service.
    seedRecovery_ = std::make_unique<RenterdSeedRecovery>(RenterdSeedRecovery::Needs{
        .serviceLifetime = self_,
        .client = *client_,
        .supervisor = *supervisor_,
        .liveStateRefresher = *liveStateRefresher_,
        .configurationPolicy = *configurationPolicy_,
        .accountStatus = *accountStatus_,
        .objectTransfer = *objectTransfer_,
        .liveState = liveState,
        .updateLiveState =
            [this](const std::function<void(RenterdLiveState&)>& change) { updateLiveState(change); },
        .liveStateDatabaseGeneration = liveStateDatabaseGeneration,
        .isOwnerFreezeActive = [this] { return isOwnerFreezeActive(); },
        .currentLaunchConfiguration = [this] { return currentLaunchConfiguration(); },
        .localAPIPassword =
            [this](const RenterdLaunchConfiguration& configuration) {
                return localAPIPassword(configuration);
            },
        .persistLaunchConfiguration =
            [this](const RenterdLaunchConfiguration& configuration) {
                return persistLaunchConfiguration(configuration);
            },
        // While the Recovery Lab's clean start holds its fresh-transition permission, the seed
        // recovery's starts (the entered seed installed again, the account enabled) are that setup
        // change's own starts; every other start still waits for the change to end.
        .startRenterdIfAllowed =
            [this](bool resetsSuppression, bool startsClean, bool allowsNewSeed) {
                // The fourth flag is read at the time of the start and not when the callback is
                // stored. It is set by allowRecoveryLabFreshConsensusTransitionStart and cleared
                // by finishRecoveryLabTransition.
                return startRenterdIfAllowed(resetsSuppression, startsClean, allowsNewSeed,
                                             allowsRecoveryLabFreshConsensusTransitionStart_);
            },
        .stopRenterd =
            [this](bool suppressesAutomaticStart) { return stopRenterd(suppressesAutomaticStart); },
        .beginRenterdStateReplacement = [this] { beginRenterdStateReplacement(); },
        .deleteObjectRowsInDatabase =
            [this](std::string key, std::string bucket, RenterdLaunchConfiguration configuration,
                   std::stop_token token) {
                return deleteObjectRowsInDatabase(std::move(key), std::move(bucket), std::move(configuration),
                                                  token);
            },
        .purgeObjectFromDatabase =
            [this](std::string key, std::string bucket, RenterdLaunchConfiguration configuration,
                   std::stop_token token) {
                return purgeObjectFromDatabase(std::move(key), std::move(bucket), std::move(configuration),
                                               token);
            },
        .putBusObjectRecord =
            [this](std::string record, std::string key, std::string bucket,
                   RenterdLaunchConfiguration configuration, std::string apiPassword, std::stop_token token) {
                return putBusObjectRecord(std::move(record), std::move(key), std::move(bucket),
                                          std::move(configuration), std::move(apiPassword), token);
            },
        .restartForDurableUploadRecovery =
            [this](std::stop_token token) { return restartForDurableUploadRecovery(token); },
        .recoverForBackupObjectRead =
            [this](std::stop_token token) { return recoverForBackupObjectRead(token); },
        .enforceSeedRecoveryAutopilotSuppression = collaborators_.enforceSeedRecoveryAutopilotSuppression,
        .invalidateStorageUsageCaches = collaborators_.invalidateStorageUsageCaches,
        .resetLiveStateAfterDatabaseReplacement = [this] { resetLiveStateAfterDatabaseReplacement(); },
        .appendActivity = [this](const std::string& source, const std::string& kind,
                                 const std::string& message) { appendActivity(source, kind, message); },
        .logAction = [this](const std::string& message) { logAction(message); },
        .recordLastError = [this](const std::string& text) { recordLastError(text); },
    });
    // Created after the others because a maintenance run stops the daemon, lists objects and
    // refreshes the live state, which involves several of them. In the destructor it is the first
    // component to go for the same reason.
    automaticConsensusMaintenance_ =
        std::make_unique<RenterdAutomaticConsensusMaintenance>(RenterdAutomaticConsensusMaintenance::Needs{
            .serviceLifetime = self_,
            .settings = userDefaults,
            .liveState = liveState,
            .updateLiveState =
                [this](const std::function<void(RenterdLiveState&)>& change) { updateLiveState(change); },
            .maintenance =
                [this](std::stop_token token) {
                    // Fetching the maintenance object at the time of the run creates it on first
                    // use, so a service that has had no maintenance carries none.
                    return consensusDatabaseMaintenance().performLocalDatabaseMaintenance(false, true, token);
                },
            .isOwnerFreezeActive = [this] { return isOwnerFreezeActive(); },
            .campaignFenceState = collaborators_.campaignFenceState,
            .operationGateState = collaborators_.operationGateState,
            .backupEngineLastErrorDescription = collaborators_.backupEngineLastErrorDescription,
            .didPrepareForApplicationTermination =
                [this] { return supervisor_->didPrepareForApplicationTermination(); },
            .isRenterdStateReplacementActive =
                [this] { return supervisor_->isRenterdStateReplacementActive(); },
            .logDaemonError =
                [this](const std::string& message) { appendActivity("renterd", "error", message); },
        });
}

// Dropping the service releases its components only: the daemon keeps running. Work that looks the
// service up again finds it gone from here on; the components then cancel their own tasks, in the
// reverse order of their creation.
RenterdConsensusDatabaseMaintenance& RenterdService::consensusDatabaseMaintenance() const
{
    // Created on first use and kept, so later callers get the same object. The accessor is const
    // while making the object needs a service that may be changed, hence the cast; it is valid
    // only for a service that was not itself declared const.
    if (!consensusMaintenance_)
        consensusMaintenance_ = const_cast<RenterdService&>(*this).makeConsensusDatabaseMaintenance(
            TessellariumOperationGate::shared(), RenterdConsensusDatabaseMaintenanceOptions{});
    return *consensusMaintenance_;
}

// Makes a separate maintenance object around the given gate and options, owned by the caller. It
// refers to the client and the live state, and its callbacks hold the address of this service, so
// it must not be used after the service has gone. consensusDatabaseMaintenance calls this with the
// shared gate and default options.
std::unique_ptr<RenterdConsensusDatabaseMaintenance>
RenterdService::makeConsensusDatabaseMaintenance(TessellariumOperationGate& gate,
                                                 RenterdConsensusDatabaseMaintenanceOptions options)
{
    return std::make_unique<RenterdConsensusDatabaseMaintenance>(
        RenterdConsensusDatabaseMaintenance::Needs{
            .client = *client_,
            .liveState = liveState,
            .isOwnerFreezeActive = [this] { return isOwnerFreezeActive(); },
            .renterdDataDirectory = [this] { return renterdDataDirectory(); },
            .currentLaunchConfiguration = [this] { return currentLaunchConfiguration(); },
            .localAPIPassword =
                [this](const RenterdLaunchConfiguration& configuration) {
                    return localAPIPassword(configuration);
                },
            .isLocalDatabaseMaintenanceActive =
                [this] { return supervisor_->isLocalDatabaseMaintenanceActive(); },
            .setLocalDatabaseMaintenanceActive =
                [this](bool active) { supervisor_->setLocalDatabaseMaintenanceActive(active); },
            .stopRenterd =
                [this](bool suppressesAutomaticStart) { return stopRenterd(suppressesAutomaticStart); },
            .startRenterdAfterMaintenance = [this] { startRenterdIfAllowed(true, false, false); },
            .didPrepareForApplicationTermination =
                [this] { return supervisor_->didPrepareForApplicationTermination(); },
            .isPreparingLaunch = [this] { return supervisor_->isPreparingLaunch(); },
            .isStartupTaskRunning = [this] { return supervisor_->isStartupTaskRunning(); },
            .listBackupObjects =
                [this](std::string prefix, std::stop_token token) {
                    return objectTransfer_->listBackupObjects(std::move(prefix), token);
                },
            .listAllObjects =
                [this](std::string prefix, std::string bucket, RenterdLaunchConfiguration configuration,
                       std::string apiPassword, bool yieldsToOperationGate, std::stop_token token) {
                    return objectTransfer_->listAllObjects(std::move(prefix), std::move(bucket),
                                                           std::move(configuration), std::move(apiPassword),
                                                           yieldsToOperationGate, token);
                },
            .requestLiveStateRefresh =
                [this](bool waitForCompletion, std::stop_token token) {
                    return liveStateRefresher_->requestLiveStateRefresh(waitForCompletion, token);
                },
            .logAction = [this](const std::string& message) { logAction(message); },
            .recordLastError = [this](const std::string& text) { recordLastError(text); },
        },
        gate, std::move(options));
}

RenterdService::~RenterdService()
{
    // Goes first: from here on a weak reference yields null, so a frame that wakes up during the
    // teardown does not call into a half-destroyed service.
    self_.reset();
    // Requests still waiting end now, while everything the frames waiting for them may touch exists;
    // those frames find the service gone and unwind.
    client_->endPendingRequests();
    // Its task may wait in a maintenance that still needs the other components to wind down.
    automaticConsensusMaintenance_.reset();
    // The account tasks end while the account status they run for still exists.
    accountActivity_.reset();
    accountStatus_.reset();
    // Later parts were given references to earlier ones, which fixes this order: the configuration
    // policy refers to the object transfer, the transfer to the refresher, and all three to the
    // client.
    configurationPolicy_.reset();
    objectTransfer_.reset();
    seedCustody_.reset();
    protected_.reset();
    // The supervisor outlasts the object transfer and the protected daemon, whose callbacks ask it
    // for process state and recovery.
    supervisor_.reset();
    liveStateRefresher_.reset();
    client_.reset();
}

// Hands the change over as a function, so that several fields can be set in one update. Methods of
// this class and the updateLiveState callbacks given to the components both end in this call.
void RenterdService::updateLiveState(const std::function<void(RenterdLiveState&)>& change)
{
    liveState.update(change);
}

// Gives the service while it lives and null once its destructor has begun. The result is a plain
// pointer that keeps nothing alive, so it is meant to be used at once and fetched again after a
// wait, not stored.
RenterdService* RenterdService::WeakReference::get() const
{
    // The shared pointer holds the address of the service and not the service itself. Locking it
    // shows that self_ has not been dropped yet, but it does not extend the service's life.
    const auto self = self_.lock();
    return self ? *self : nullptr;
}

RenterdService::WeakReference RenterdService::weakReference() const
{
    WeakReference reference;
    // Assigning to the weak pointer adds no owner, so references that are still around do not
    // delay the end of self_.
    reference.self_ = self_;
    return reference;
}

void RenterdService::appendActivity(std::string_view source, std::string_view kind,
                                    std::string_view message) const
{
    // The views are copied into strings here, so the entry does not depend on buffers of the
    // caller.
    collaborators_.appendActivityLogEntry(std::string(source), std::string(kind), std::string(message));
}

// Records a caught exception, except that a cancellation gives no description and is passed over.
// Text already at hand goes straight to recordLastError, and both ways meet the same filters
// there.
void RenterdService::recordFailure(const std::exception_ptr& error)
{
    if (const auto description = errorDescriptionUnlessCancelled(error))
        recordLastError(*description);
}

// Publishes an error text in the live state and the activity log unless it is noise. Blank text, a
// bare cancellation and a refused connection before the API was stable in this launch are dropped
// without a trace, so an earlier error remains the last one in those cases.
void RenterdService::recordLastError(std::string_view text)
{
    const auto trimmed = asciiTrimmed(text);
    if (trimmed.empty())
        return;
    // Lower case serves only the comparisons; the published text keeps its own spelling. The first
    // comparison takes the whole text, so Cancelled is dropped while Upload cancelled by host is
    // recorded. The second looks for its phrase anywhere in the text.
    const auto lower = asciiLowercased(trimmed);
    if (lower == "cancelled")
        return;
    // A daemon that has not answered yet in this launch is expected to refuse connections.
    if (lower.find("could not connect to the server") != std::string::npos &&
        !supervisor_->didReachStableApiStateForCurrentLaunch())
        return;
    // Both places receive the same trimmed text, so an error set here as the last one also has an
    // entry in the log.
    updateLiveState([&](RenterdLiveState& state) { state.lastErrorDescription = trimmed; });
    appendActivity("renterd", "error", trimmed);
}

// Tells whether a Recovery Lab change has left a journal behind; either of the two files is
// enough. Without a support folder the answer is no. The supervisor asks for this through its
// needs, and processStateDescription reports it.
bool RenterdService::hasPendingRecoveryLabTransaction() const
{
    const auto folder = collaborators_.applicationSupportDirectory();
    if (!folder)
        return false;
    // Existence of the entry alone counts, whatever it is; a dangling link counts too.
    const auto exists = [](const std::filesystem::path& path) {
        std::error_code error;
        return std::filesystem::exists(std::filesystem::symlink_status(path, error));
    };
    return exists(*folder / "RecoveryLabConsensusTransition.json") ||
           exists(*folder / "RecoveryLabArchiveTransaction.json");
}

// Decides whether a network operation may begin, and throws when it may not. The tests run in a
// fixed order, first state replacement, then the internet policy, then upload readiness, so the
// first obstacle found is the one reported. A pass holds for this moment only and reserves
// nothing.
QCoro::Task<void> RenterdService::ensureNetworkOperationCanStart(TessellariumOperationKind kind)
{
    using Kind = TessellariumOperationKind;
    // Read once: the answer is about this moment, and nothing below waits.
    const auto state = liveState.get();
    // Seed recovery itself is exempt, as it would otherwise be blocked by the condition it has
    // brought about. For the other kinds either sign is enough: a replacement under way, or
    // contract formation that is still protected.
    if (kind != Kind::seedRecovery &&
        (supervisor_->isRenterdStateReplacementActive() || state.isContractFormationProtected))
        throw BackupEngineError::stageFailed("Tessellarium busy",
                                             "Seed recovery is safely replacing the local account state. " +
                                                 TessellariumOperationGate::operationTitle(kind) +
                                                 " will run after recovery finishes.");
    // The internet usage policy: background work keeps off a link the policy holds back, while a
    // person-started transfer runs on the metered or Low Data link its approval covers.
    const auto internet = collaborators_.internetUsageState();
    // All three conditions have to hold together. Under another policy, or on a path that is not
    // satisfied, the approval does not count and the operation meets the same test as background
    // work.
    const bool approvedTransfer = internet.isUserApprovedTransferActive &&
                                  internet.policy == TessellariumInternetUsagePolicy::automatic &&
                                  internet.pathStatus == TessellariumNetworkPathStatus::satisfied;
    // Unlike the test above, this one makes no exception for seed recovery, so the internet policy
    // can hold that back too.
    if (!approvedTransfer)
        ensureAutomaticTransfersAllowed(
            internet, kind == Kind::backup ? "Backup" : TessellariumOperationGate::operationTitle(kind));
    // Only these five kinds wait for upload readiness; the others may run while the daemon is
    // still preparing for uploads. A new kind that uploads has to be added here, or it would start
    // too early.
    const bool uploads = kind == Kind::backup || kind == Kind::storageMaintenance ||
                         kind == Kind::storageCompaction || kind == Kind::warpUpload ||
                         kind == Kind::warpCacheMaintenance;
    if (uploads && state.isPreparingUploads()) {
        // The reason comes from the same snapshot that was just found to be preparing. The general
        // sentence is used when that state offers no description.
        auto text = state.uploadReadinessDescription().value_or("Ziz3 Oreve is not yet usable.");
        // A daemon that runs and answers is getting ready; one that does not could not become ready.
        const auto kindOfRefusal = state.isProcessRunning && state.isApiResponsive
                                       ? BackupEngineError::Kind::ziz3OrevePreparationPending
                                       : BackupEngineError::Kind::renterdNotReady;
        // A running process with a responsive API gives ziz3OrevePreparationPending. A process
        // that runs but does not answer gives renterdNotReady, and so does one that is not
        // running.
        throw BackupEngineError::withText(kindOfRefusal, std::move(text));
    }
    // Nothing is awaited above, yet this statement makes the function a coroutine. The exceptions
    // are therefore kept in the task and raised when the caller awaits it; a caller that dropped
    // the task would miss the refusal.
    co_return;
}

// Passes the request to the client, which asks back through the constructor's callbacks for
// termination, suspension and the freeze. Like most forwarders below it is not a coroutine: the
// inner task is returned as it is, and arguments are moved along.
QCoro::Task<RenterdDataResponse> RenterdService::sendDaemonRequest(
    std::string method, std::string route, std::optional<std::string> body,
    std::optional<double> timeoutInterval, std::string httpAddress, std::string apiPassword,
    std::optional<TessellariumFreshInstallationOwnerFreezeReleasePermit> permit, std::stop_token token)
{
    return client_->sendDaemonRequest(std::move(method), std::move(route), std::move(body), timeoutInterval,
                                      std::move(httpAddress), std::move(apiPassword), std::move(permit),
                                      token);
}

QCoro::Task<RenterdDataResponse>
RenterdService::performTransferRequest(http::Request request, std::string method, std::stop_token token)
{
    return client_->performTransferRequest(std::move(request), std::move(method), token);
}

QCoro::Task<void> RenterdService::ensureBucket(std::string bucket, std::string httpAddress,
                                               std::string apiPassword, std::stop_token token)
{
    return client_->ensureBucket(std::move(bucket), std::move(httpAddress), std::move(apiPassword), token);
}

QCoro::Task<void> RenterdService::ensureWarpBucket(std::stop_token token)
{
    // Configuration, password and bucket name live in this coroutine's frame until the client has
    // finished. The password is derived from the same configuration that supplies the address.
    const auto configuration = currentLaunchConfiguration();
    const auto password = localAPIPassword(configuration);
    const std::string bucket = "tessellarium-warped";
    co_await client_->ensureBucket(bucket, configuration.httpAddress, password, token);
}

std::filesystem::path RenterdService::renterdDataDirectory() const
{
    return supervisor_->renterdDataDirectory();
}

// Returns a value of its own that does not follow later changes, so code that needs several fields
// to match should call this once. sharedLaunchConfiguration gives shared ownership of a read-only
// configuration.
RenterdLaunchConfiguration RenterdService::currentLaunchConfiguration() const
{
    return supervisor_->currentLaunchConfiguration();
}

std::shared_ptr<const RenterdLaunchConfiguration> RenterdService::sharedLaunchConfiguration() const
{
    return supervisor_->sharedLaunchConfiguration();
}

RenterdLaunchConfiguration RenterdService::existingLaunchConfiguration() const
{
    return supervisor_->existingLaunchConfiguration();
}

RenterdLaunchConfiguration
RenterdService::persistLaunchConfiguration(const RenterdLaunchConfiguration& configuration) const
{
    return supervisor_->persistLaunchConfiguration(configuration);
}

// The password belongs to the configuration passed in. After a change of configuration it has to
// be asked for again.
std::string RenterdService::localAPIPassword(const RenterdLaunchConfiguration& configuration) const
{
    return supervisor_->localAPIPassword(configuration);
}

void RenterdService::persistWarpConnectionSnapshot()
{
    supervisor_->persistWarpConnectionSnapshot();
}

// The four flags answer separate questions: whether an earlier suppression is lifted, whether this
// is a clean start for a fresh setup, whether a new seed may be created, and whether a start is
// allowed during a Recovery Lab transition. The restart after maintenance passes true, false,
// false: it lifts the suppression and asks for neither a clean start nor a new seed.
bool RenterdService::startRenterdIfAllowed(bool resetsAutomaticStartSuppression,
                                           bool startsCleanForFreshSetup, bool allowsNewSeedCreation,
                                           bool allowsRecoveryLabTransitionStart)
{
    return supervisor_->startRenterdIfAllowed(resetsAutomaticStartSuppression, startsCleanForFreshSetup,
                                              allowsNewSeedCreation, allowsRecoveryLabTransitionStart);
}

// Opens the period in which a Recovery Lab transition may start the daemon;
// finishRecoveryLabTransition has to close it. A network suspension by the internet policy is
// lifted for that period and noted, so that the policy can be applied again at the end.
void RenterdService::allowRecoveryLabFreshConsensusTransitionStart()
{
    allowsRecoveryLabFreshConsensusTransitionStart_ = true;
    // Under the freeze the suspension flag is left as it is. The note is made all the same, so the
    // policy is applied at the end of the transition if the freeze has ended by then.
    if (isOwnerFreezeActive()) {
        shouldReapplyInternetPolicyAfterRecoveryLabTransition_ = true;
        return;
    }
    // With no suspension in force there is nothing to restore, and no note is made here. Lifting
    // one without the note would leave the network open after the transition, against the policy.
    if (isNetworkSuspendedByInternetPolicy.get()) {
        isNetworkSuspendedByInternetPolicy.set(false);
        shouldReapplyInternetPolicyAfterRecoveryLabTransition_ = true;
    }
}

void RenterdService::finishRecoveryLabTransition()
{
    // Cleared before the policy is applied again. The network policy control asks for this flag
    // and would otherwise still see a transition in progress.
    allowsRecoveryLabFreshConsensusTransitionStart_ = false;
    // Reads the note and clears it in one step, so a second call finds false and does nothing
    // more. The note may also have been set by the network policy control through its callback.
    if (!std::exchange(shouldReapplyInternetPolicyAfterRecoveryLabTransition_, false))
        return;
    // Under the owner freeze nothing is applied to the daemon; the policy's own start after the freeze
    // applies it.
    if (!isOwnerFreezeActive())
        collaborators_.reapplyInternetPolicy();
}

// Ends the contract-formation protection once the archived state is back. It is recorded in three
// places, the marker on disk, the live state and the supervisor's recovery mode, and these are
// cleared in turn. A marker that cannot be removed does not hold up the other two.
void RenterdService::restoreArchivedRenterdState()
{
    try {
        removeNoSpendBoundary(currentLaunchConfiguration());
    } catch (...) {
        // A marker that stays keeps the autopilot off at the next start, which is the safe way round.
    }
    updateLiveState([](RenterdLiveState& state) { state.isContractFormationProtected = false; });
    // The mode is tested first so that the message is logged only when there was a protection mode
    // to clear.
    if (supervisor().isRecoveryLabSeedRecoveryMode()) {
        supervisor().clearRecoveryLabSeedRecoveryMode();
        appendActivity(
            "renterd", "action",
            "Recovery Lab cleared contract-formation protection after restoring archived renterd state.");
    }
}

// Drops what was remembered about the replaced database; both reset methods below begin with it.
// The generation is raised before anything is cleared, so that a refresh finishing late is
// discarded and does not refill what was just emptied.
void RenterdService::forgetStateOfReplacedDatabase()
{
    // Refreshes already under way belong to the replaced state: they drop what they read.
    ++liveStateDatabaseGeneration;
    liveStateRefresher().forgetContractCapacitiesOfReplacedState();
    liveStateRefresher().worthwhilePruning().resetWorthwhilePruningState();
    accountStatus().resetAccountTelemetryState();
    try {
        (void)liveStateRefresher().applyAccountStateUpdate(
            TessellariumAccountStateUpdate::databaseReplacement());
    } catch (...) {
        // A superseded request changes nothing here: the state is replaced either way.
    }
}

// Prepares the live state for a new daemon database by clearing process, chain, wallet and speed
// readings. The published storage, contract and cost figures are not set here;
// resetServiceStateForFreshRenterdState empties those.
void RenterdService::resetLiveStateAfterDatabaseReplacement()
{
    forgetStateOfReplacedDatabase();
    // An attempt made on the old daemon says nothing about the new one, so automatic configuration
    // has to be free to try again.
    configurationPolicy().forgetAutomaticAutopilotConfigurationAttempt();
    liveStateRefresher().forgetNetworkUsageAndSpendingSnapshot();
    // The chain and wallet figures are the replaced daemon's: a wait for the new one to catch up must
    // see them again from the new daemon, never pass on the old one's "synced at the tip".
    updateLiveState([](RenterdLiveState& s) {
        s.isProcessRunning = false;
        s.isApiResponsive = false;
        s.isConsensusSynced = false;
        s.hasLoadedWalletState = false;
        // An empty optional means unknown, which a number could not express: height 0 would read
        // as a chain at its very beginning. The two speeds are plain numbers and become 0, while
        // their missing time stamp shows that no measurement stands behind them.
        s.blockHeight.reset();
        s.walletScanHeight.reset();
        s.networkWorkerSpeedUpdatedAt.reset();
        s.networkUploadSpeedMegabitsPerSecond = 0;
        s.networkDownloadSpeedMegabitsPerSecond = 0;
    });
    liveStateRefresher().resetLiveWorkerStatistics();
}

// Readies the service for an exchange of the daemon's state. Launch permission for the protected
// daemon is withdrawn first, then the supervisor marks the replacement and automatic starts are
// suppressed, and last the work that could still act on the old state is cancelled. The
// suppression is not lifted here; a later start has to do that through its first flag.
void RenterdService::beginRenterdStateReplacement()
{
    protected_->revokeLaunchAuthorization();
    accountStatus().resetAccountTelemetryState();
    supervisor_->beginRenterdStateReplacement();
    // Suppressed before the pending tasks are cancelled, so that the daemon is not started
    // automatically in the gap between the two.
    supervisor_->setAutomaticStartSuppressed(true);
    // Neither may run on the state being replaced: the maintenance would edit its consensus database,
    // the restart would start the daemon on it.
    automaticConsensusMaintenance().cancelAutomaticMaintenance();
    // Puts the next automatic size check a full day off: after a replacement begun at 15:00 it is
    // due at 15:00 on the following day. The new database is thus left alone while it is being
    // filled.
    automaticConsensusMaintenance().scheduleNextAutomaticConsensusSizeCheck(tess::now() +
                                                                            std::chrono::hours(24));
    // The cancelled run will not come, so the state must not go on announcing it as pending.
    updateLiveState([](RenterdLiveState& s) { s.isAutomaticConsensusDatabaseMaintenancePending = false; });
    (void)supervisor_->takeAutomaticRestartTask();
}

// Empties the published figures that described the old state's storage, contracts, wallet and
// costs. Caches and counters are dropped first and the live state follows in a single update.
// Process and chain flags are not touched; resetLiveStateAfterDatabaseReplacement deals with
// those.
void RenterdService::resetServiceStateForFreshRenterdState()
{
    forgetStateOfReplacedDatabase();
    objectTransfer().forgetCountersOfReplacedState();
    liveStateRefresher().invalidateStorageUsageCaches();
    liveStateRefresher().forgetNetworkUsageAndSpendingSnapshot();
    // The optional separates three cases: marker present, marker absent, and unknown because the
    // reading failed. The disk is consulted before the update, so the change function only assigns
    // values.
    std::optional<bool> contractFormationProtected;
    try {
        contractFormationProtected = hasRecoveryLabContractFormationMarker(currentLaunchConfiguration());
    } catch (...) {
        // Without a readable launch configuration the protection flag keeps its value.
    }
    updateLiveState([&](RenterdLiveState& s) {
        s.backupBucketPayloadBytesUsed = 0;
        s.backupBucketManifestBytesUsed = 0;
        s.backupBucketOtherBytesUsed = 0;
        s.backupBucketBufferedPackedBytesUsed = 0;
        s.backupBucketUploadedBytesUsed = 0;
        s.backupBucketUnfinishedObjectBytesUsed = 0;
        // Cleared and not set to zero: a health of 0 would read as an object beyond repair,
        // whereas an empty value says that nothing has been measured.
        s.backupBucketMinimumObjectHealth.reset();
        s.warpBucketUploadedBytesUsed = 0;
        s.warpBucketUnfinishedObjectBytesUsed = 0;
        s.warpBucketMinimumObjectHealth.reset();
        s.protectedObjectReferenceCount = 0;
        s.protectedObjectPresentCount = 0;
        s.protectedObjectMissingCount = 0;
        s.protectedObjectUnresolvedHealthCount = 0;
        s.protectedObjectMinimumHealth.reset();
        s.protectedObjectHealthCalculatedAt.reset();
        // With this false, zero references and zero missing objects mean not counted yet. Left at
        // true, the same zeros would claim a finished count that found nothing to protect.
        s.isProtectedObjectReferenceSetComplete = false;
        s.crossBucketUniqueSlabCount = 0;
        s.crossBucketUniqueSectorCount = 0;
        s.crossBucketUniquePhysicalBytes = 0;
        s.crossBucketLogicalCapacityBytes = 0;
        s.crossBucketLogicalObjectBytes = 0;
        s.crossBucketUnresolvedObjectCount = 0;
        s.crossBucketPhysicalFootprintCalculatedAt.reset();
        s.networkStorageBytesUsed = 0;
        s.networkPrunableBytes = 0;
        s.networkReclaimablePrunableBytes = 0;
        s.networkUnavailablePrunableBytes = 0;
        s.networkContractCapacityBytes = 0;
        s.networkFreeReservedBytes = 0;
        s.networkStrandedPaidCapacityBytes = 0;
        // The capacity of 0 set above is a placeholder until the new daemon reports, so it must
        // not pass for an exact figure.
        s.isNetworkContractCapacityExact = false;
        s.activeContractWindowStartHeights.clear();
        s.goodContractCount = 0;
        s.activeContractCount = 0;
        s.pendingContractCount = 0;
        s.confirmedActiveContractCount = 0;
        s.walletAddress.reset();
        s.hasLoadedWalletState = false;
        // Hastings amounts are held as text, so nothing is written as the digit 0 and not as an
        // empty string. A new amount field has to be added to this list, or it would keep showing
        // the old account's value.
        for (auto* hastings :
             {&s.walletConfirmedBalanceHastings, &s.walletSpendableBalanceHastings,
              &s.networkTotalSpendHastings, &s.networkMonthlyRetainedStorageCostHastings,
              &s.networkMonthlyActiveStorageCostHastings, &s.networkMonthlyPrunableStorageCostHastings,
              &s.networkMonthlyPaidCapacityStorageCostHastings,
              &s.networkMonthlyFreeReservedStorageCostHastings,
              &s.networkMonthlyStrandedPaidCapacityStorageCostHastings,
              &s.backupBucketMonthlyUploadedStorageCostHastings,
              &s.warpBucketMonthlyUploadedStorageCostHastings,
              &s.crossBucketUniqueMonthlyStorageCostHastings})
            *hastings = "0";
        // Skipped when the marker could not be read. Otherwise the flag follows the disk in both
        // directions, so false also lifts a protection that the old state had.
        if (contractFormationProtected)
            s.isContractFormationProtected = *contractFormationProtected;
        s.currentOperationDescription = "Recovery Lab fresh renterd state is starting.";
    });
}

// Puts the conditions that bear on starting the daemon into one line of text, beginning for
// example with networkSuspended=false; stateReplacementActive=true. The values are read one after
// another at the call, the last of them from disk, so the line describes a moment and changes
// nothing.
std::string RenterdService::processStateDescription() const
{
    // The name is passed with its equals sign, and the value is spelled out as a word because
    // streaming or adding a bool to a string would not give true or false.
    const auto flag = [](const char* name, bool value) {
        return std::string(name) + (value ? "true" : "false");
    };
    return flag("networkSuspended=", isNetworkSuspendedByInternetPolicy.get()) + "; " +
           flag("stateReplacementActive=", supervisor_->isRenterdStateReplacementActive()) + "; " +
           flag("automaticStartSuppressed=", supervisor_->isAutomaticStartSuppressed()) + "; " +
           flag("managedProcessAttached=", supervisor_->managedProcess() != nullptr) + "; " +
           flag("refreshTaskActive=", liveStateRefresher_->isRefreshScheduled()) + "; " +
           flag("preparingLaunch=", supervisor_->isPreparingLaunch()) + "; " +
           flag("startupTaskActive=", supervisor_->isStartupTaskRunning()) + "; " +
           flag("transitionJournalExists=", hasPendingRecoveryLabTransaction());
}

// Describes the daemon for a failure report: the process first, then the published state, the last
// output, the last launch failure and the last error. A report may begin with managed process 512
// exited with status 1; processRunning=false. Items without a value get a set phrase, so that the
// keys are present in each report.
std::string RenterdService::processDiagnosticSummary() const
{
    const auto& state = liveState.get();
    const auto& process = supervisor_->managedProcess();
    const auto& output = supervisor_->outputCapture();
    std::string text;
    // An attached process is one the supervisor still holds, even if it has ended. The exit status
    // is read only after isRunning has answered no, since a running process has none.
    if (!process)
        text = "no managed process is attached";
    else if (process->isRunning())
        text = "managed process " + std::to_string(process->processIdentifier()) + " is running";
    else
        text = "managed process " + std::to_string(process->processIdentifier()) + " exited with status " +
               std::to_string(process->terminationStatus());
    // This is what the service last published and may lag behind the process itself. An exited
    // process next to processRunning=true shows that the live state has not caught up yet.
    text += std::string("; processRunning=") + (state.isProcessRunning ? "true" : "false");
    text += std::string("; apiResponsive=") + (state.isApiResponsive ? "true" : "false");
    text += "; operation=" + state.currentOperationDescription;
    text +=
        "; lastOutput=" + output.latestProcessOutputDescription().value_or("no renterd output was captured");
    text += "; launchFailure=" + output.latestLaunchFailureDiagnosticDescription().value_or("none");
    text += "; lastError=" + state.lastErrorDescription.value_or("no renterd error was reported");
    return text;
}

// Whether the daemon may come back by itself is the caller's choice: true also suppresses
// automatic starts, while the network policy passes false so that its pause leaves no suppression
// behind.
QCoro::Task<void> RenterdService::stopRenterd(bool suppressesAutomaticStart)
{
    return supervisor_->stopRenterd(suppressesAutomaticStart);
}

// Callers that pass no argument, such as the refresher's callback, get the declared default for
// saving the contract capacity cache.
void RenterdService::markRenterdStopped(bool savesContractCapacityCache)
{
    supervisor_->markRenterdStopped(savesContractCapacityCache);
}

// Returns quietly when no lifecycle transition is active. It is a test at one moment and holds
// nothing back afterwards, so it has to be repeated after a wait.
void RenterdService::throwIfLifecycleTransitionActive() const
{
    supervisor_->throwIfLifecycleTransitionActive();
}

void RenterdService::prepareForApplicationTermination()
{
    // The supervisor is told first, because other components ask it whether termination has been
    // prepared. Only then is the policy's delayed restart cancelled, which leaves no time in which
    // a new one could be planned under the old answer.
    supervisor_->prepareForApplicationTermination();
    // The termination sequence owns the daemon from here on.
    configurationPolicy_->cancelPostRecoveryResourceRestart();
}

void RenterdService::pauseAccountStatusForNetworkSuspension()
{
    supervisor_->pauseAccountStatusForNetworkSuspension();
}

void RenterdService::startDiagnosticsStopTask()
{
    supervisor_->startDiagnosticsStopTask();
}

void RenterdService::startPolicyReapplicationTask()
{
    supervisor_->startPolicyReapplicationTask();
}

bool RenterdService::canStartRenterdManually() const
{
    return supervisor_->canStartRenterdManually();
}

bool RenterdService::canStopRenterdManually() const
{
    return supervisor_->canStopRenterdManually();
}

QCoro::Task<void> RenterdService::recoverForBackupRestore(std::stop_token token)
{
    return supervisor_->recoverForBackupRestore(token);
}

QCoro::Task<void> RenterdService::recoverForDurableBackupPublication(RenterdLaunchConfiguration configuration,
                                                                     std::string apiPassword,
                                                                     std::stop_token token)
{
    return supervisor_->recoverForDurableBackupPublication(std::move(configuration), std::move(apiPassword),
                                                           token);
}

bool RenterdService::ensureProtectedCheckpointReadDaemon()
{
    return protected_->ensureProtectedCheckpointReadDaemon();
}

// Arms the protected daemon for restoring a saved setup. One callback verifies the owner's
// authorization, the other lets the supervisor hold it for the restore.
// endFreshInstallationSavedSetupRestore releases it again, so an arming has to be followed by that
// call.
QCoro::Task<void> RenterdService::armFreshInstallationSavedSetupRestore(
    TessellariumFreshInstallationOwnerMutationAuthorization authorization, std::stop_token token)
{
    // Both lambdas carry their own copy of the authorization, so they do not refer to this
    // coroutine's parameter.
    auto arming = protected_->armSavedSetupRestore(
        [authorization] { verifyFreshInstallationOwnerMutationAuthorization(authorization); },
        [this, authorization] { supervisor_->holdFreshInstallationSavedSetupRestoreAuthorization(authorization); },
        token);
    co_await std::move(arming);
}

void RenterdService::endFreshInstallationSavedSetupRestore()
{
    supervisor_->releaseFreshInstallationSavedSetupRestoreAuthorization();
}

// Repeats the authorization check used for arming, so the launch does not rest on the earlier
// result. The start callback lifts the suppression, asks for neither a clean start nor a new seed,
// and permits the start during a Recovery Lab transition through its fourth flag.
QCoro::Task<void> RenterdService::queueProtectedLaunchForSavedSetupRestore(
    TessellariumFreshInstallationOwnerMutationAuthorization authorization, std::stop_token token)
{
    auto queueing = protected_->queueProtectedLaunchForSavedSetupRestore(
        [authorization] { verifyFreshInstallationOwnerMutationAuthorization(authorization); },
        [this] { return startRenterdIfAllowed(true, false, false, true); }, token);
    co_await std::move(queueing);
}

// Reports by exception and not by return value, which suits its use as a guard in front of a
// request: client and object transfer receive it among their callbacks.
void RenterdService::ensureProtectedCheckpointReadDaemonAvailable() const
{
    protected_->ensureProtectedCheckpointReadDaemonAvailable();
}

QCoro::Task<void> RenterdService::proveProtectedCheckpointReadDaemonAPI(std::stop_token token)
{
    return protected_->proveProtectedCheckpointReadDaemonAPI(token);
}

QCoro::Task<std::uint64_t> RenterdService::stopExactDaemon(bool cancelsPendingProtectedTasks,
                                                           RenterdLaunchConfiguration configuration,
                                                           bool provesAbsence, std::stop_token token)
{
    return protected_->stopExactDaemon(cancelsPendingProtectedTasks, std::move(configuration), provesAbsence,
                                       token);
}

void RenterdService::quiesceLifecycleForOwnerFreeze()
{
    protected_->quiesceLifecycleForOwnerFreeze();
}

void RenterdService::startRetainedOwnerFreezeDaemonQuarantine()
{
    protected_->startRetainedOwnerFreezeDaemonQuarantine();
}

// Static and given a weak reference, because an upload may get here after the service has gone. In
// that case nothing is tracked and no error is raised. The service pointer is used at once and not
// kept.
void RenterdService::beginTrackedUploadFinalization(
    const WeakReference& service, const std::shared_ptr<UploadFinalizationPhaseState>& phase,
    RenterdLaunchConfiguration configuration, std::uint64_t logSize)
{
    if (auto* current = service.get())
        current->objectTransfer().beginTrackedUploadFinalization(phase, std::move(configuration), logSize);
}

// Target of the stall-watch callback that the constructor gives to the default collaborators. The
// object transfer is looked up when the watch starts; when the callback was stored, it did not
// exist yet.
QCoro::Task<void> RenterdService::watchUploadFinalizationStall(RenterdLaunchConfiguration configuration,
                                                               std::uint64_t logSize, std::stop_token token)
{
    return objectTransfer_->watchTrackedUploadFinalization(std::move(configuration), logSize, token);
}

// Goes through the object transfer, whereas sendDaemonRequest goes straight to the client. The
// transfer therefore gets a say before the request is sent, and the optional permit travels along
// with it.
QCoro::Task<RenterdDataResponse> RenterdService::performGuardedAPIRequest(
    std::string method, std::string path, RenterdLaunchConfiguration launchConfiguration,
    std::string apiPassword, std::optional<std::string> body,
    std::optional<TessellariumFreshInstallationOwnerFreezeReleasePermit> releasePermit, std::stop_token token)
{
    return objectTransfer_->performGuardedAPIRequest(std::move(method), std::move(path),
                                                     std::move(launchConfiguration), std::move(apiPassword),
                                                     std::move(body), std::move(releasePermit), token);
}

QCoro::Task<RenterdDataResponse> RenterdService::sendRenterdTransferRequest(RenterdTransferRequest request,
                                                                            std::stop_token token)
{
    return objectTransfer_->sendRenterdTransferRequest(std::move(request), token);
}

// Taken before an operation, this offset can serve as the starting cursor for readDaemonLogSince,
// so that older log lines stay out of what is read.
std::uint64_t RenterdService::daemonLogEndOffset(const RenterdLaunchConfiguration& configuration) const
{
    return objectTransfer_->daemonLogEndOffset(configuration);
}

// The cursor is the caller's variable and is passed on by reference; this service remembers no
// position of its own. Two readers of the same log need a cursor each. An empty optional is
// distinct from an empty text.
std::optional<std::string>
RenterdService::readDaemonLogSince(std::uint64_t& cursor,
                                   const RenterdLaunchConfiguration& configuration) const
{
    return objectTransfer_->readDaemonLogSince(cursor, configuration);
}

void RenterdService::endTrackedUploadFinalization(UploadFinalizationPhaseState& phase)
{
    objectTransfer_->endTrackedUploadFinalization(phase);
}

// Client and seed recovery reach this method through their callbacks, and the object transfer does
// the work. It in turn stops, starts and awaits the daemon through the callbacks it got from the
// constructor.
QCoro::Task<void> RenterdService::restartForDurableUploadRecovery(std::stop_token token)
{
    return objectTransfer_->restartForDurableUploadRecovery(token);
}

// Goes to the object transfer, while the transfer's own recoverDaemonForObjectRead callback goes
// to the supervisor. A recovery can thus pass from the client over the transfer to the supervisor;
// pointing that callback back at this method would close a circle.
QCoro::Task<void> RenterdService::recoverForBackupObjectRead(std::stop_token token)
{
    return objectTransfer_->recoverForBackupObjectRead(token);
}

} // namespace tess
