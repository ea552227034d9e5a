#pragma once

#include "core/runtime/Published.h"
#include "core/runtime/TaskHandle.h"
#include "platform/DelayedWork.h"
#include "platform/HttpSession.h"
#include "renterd/RenterdContractRecords.h"
#include "renterd/RenterdLaunchConfiguration.h"
#include "renterd/RenterdLiveState.h"
#include "renterd/RenterdObjectRecords.h"
#include "renterd/RenterdOutcome.h"
#include "renterd/RenterdServiceStoredState.h"
#include "renterd/RenterdStateRecords.h"
#include "renterd/RenterdSupervisorStoredState.h"
#include "renterd/RenterdTransferSessionDelegate.h"
#include "renterd/RenterdTransferStatisticsRecords.h"
#include "renterd/RenterdUploadSettingsRecords.h"
#include "renterd/TessellariumFreshInstallationOwnerFreezeReleasePermit.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

class ChildProcess;
class TessellariumSettingsProviding;
struct TessellariumOperationGateState;

// What the data-directory housekeeping removed before a launch.
struct RenterdDataDirectoryHousekeepingReport {
    std::vector<std::string> removedMaintenanceBackups;
    std::vector<std::string> removedLogFiles;
    std::vector<std::string> removedOtherItems;
    std::uint64_t reclaimedBytes = 0;

    std::size_t removedItemCount() const
    {
        return removedMaintenanceBackups.size() + removedLogFiles.size() + removedOtherItems.size();
    }
    bool operator==(const RenterdDataDirectoryHousekeepingReport&) const = default;
};

// The seed phrase a launch passes to the daemon and the wallet address to record for it.
struct RenterdWalletSeedForLaunch {
    std::string seedPhrase;
    std::optional<std::string> walletAddress;

    bool operator==(const RenterdWalletSeedForLaunch&) const = default;
};

// The body and head of one daemon answer.
struct RenterdDataResponse {
    std::string body;
    http::Response response;
};

// The text of a daemon's error answer: the body with blanks and line ends trimmed; none when the body
// is not UTF-8. Never shortened or parsed.
std::optional<std::string> renterdResponseText(std::string_view body);

// One tracked upload's finalization phase: it begins when the request body has been sent and ends
// once, whatever the outcome of the request.
class UploadFinalizationPhaseState {
public:
    bool didBegin = false;
    TaskHandle<void> recoveryTask;
};

// The one object through which the program owns the local storage daemon: its two URL sessions, the
// transfer delegate, the published live state and the stored state of every component that acts on
// the daemon. Main thread only. The stored state lives in the records it derives from, one per
// component, so that each component's fields are read and written directly.
class RenterdService : public RenterdSupervisorStoredState,
                       public RenterdConfigurationPolicyStoredState,
                       public RenterdObjectTransferStoredState,
                       public RenterdLiveStateStoredState,
                       public RenterdLifecycleGatingStoredState,
                       public RenterdDatabaseMaintenanceStoredState,
                       public RenterdAccountStoredState,
                       public RenterdOwnerFreezeStoredState {
public:
    static constexpr const char* kNextAutomaticSizeCheckSettingsKey =
        "TessellariumRenterdConsensusNextAutomaticSizeCheckAt.v1";
    static constexpr double kAPIRequestTimeout = 2;
    static constexpr double kAPIResourceTimeout = 4;
    static constexpr double kTransferRequestTimeout = 900;
    static constexpr double kTransferResourceTimeout = 14400;
    static constexpr int kTransferMaximumConnectionsPerHost = 12;

    // What the service uses of components that are wired in beside it. Tests give their own; an absent
    // entry takes the program's default.
    struct Collaborators {
        // Timers of the two sessions and of the bounded recovery request.
        std::shared_ptr<DelayedWorkScheduler> scheduler;
        // The owner-mutation freeze; by default the process-wide gate.
        std::function<bool()> ownerFreezeIsActive;
        // The program's Application Support folder (the product folder); none when there is none.
        std::function<std::optional<std::filesystem::path>()> applicationSupportDirectory;
        // Whether the stored daemon process is the protected checkpoint-read daemon and runs; by
        // default the managed process runs with the recorded identifier.
        std::function<bool()> isProtectedCheckpointReadDaemonProcessRunning;
        // Object transfer's recoveries between read attempts.
        std::function<QCoro::Task<void>(std::stop_token)> restartForDurableUploadRecovery;
        std::function<QCoro::Task<void>(std::stop_token)> recoverForBackupObjectRead;
        // The stall recovery that runs while a tracked upload is being finalized.
        std::function<QCoro::Task<void>(std::stop_token)> uploadFinalizationStallRecovery;
        // Where the service's activity entries go (source, kind "action" or "error", message); the
        // program's activity log once it is wired in.
        std::function<void(const std::string& source, const std::string& kind, const std::string& message)>
            appendActivityLogEntry;
        // The quarantine of a daemon retained across an owner freeze.
        std::function<QCoro::Task<void>(std::stop_token)> retainedOwnerFreezeDaemonQuarantine;

        // ---- What the daemon supervisor uses of its neighbours ----
        // The backup engine's suspension of automatic scheduling; none counts as not suspended.
        std::function<bool()> isAutomaticSchedulingSuspended;
        // The operation gate's published state; by default the process-wide gate's.
        std::function<TessellariumOperationGateState()> operationGateState;
        // The daemon's data directory; by default <Application Support>/Renterd.
        std::function<std::filesystem::path()> renterdDataDirectory;
        // The shared Zira folder of the extensions; by default the app-group container's.
        std::function<std::filesystem::path()> sharedWarpRoot;
        // One pass of the live-state refresh; by default a read of the consensus state.
        std::function<QCoro::Task<void>(RenterdLaunchConfiguration, std::string, std::stop_token)>
            liveStateRefreshPass;
        // The data-directory housekeeping before a launch (runs off the main thread; the check tells
        // whether it may go on); by default nothing is removed.
        std::function<RenterdDataDirectoryHousekeepingReport(const RenterdLaunchConfiguration&,
                                                             const std::function<bool()>& mayContinue)>
            runDataDirectoryHousekeeping;
        // The autopilot switched off for a suspended schedule; by default through /api/bus/autopilot.
        std::function<QCoro::Task<void>(RenterdLaunchConfiguration, std::string, std::stop_token)>
            ensureAutopilotDisabled;
        // Seed recovery's suppression of contract formation; by default the autopilot is switched off.
        std::function<QCoro::Task<void>(std::stop_token)> enforceSeedRecoveryAutopilotSuppression;
        // Seed recovery's journaled rollback of recovered metadata: whether one was rolled back.
        std::function<bool(const RenterdLaunchConfiguration&)> rollBackRecoveredMetadata;

        // ---- What the protected checkpoint-read daemon uses of the Fresh Installation ----
        // The durable owner-freeze authority; by default the process-wide check (refusing until the
        // backup engine installs one).
        std::function<bool()> isProtectedLaunchAuthorizedUnderOwnerFreeze;
        // The quiescing of the lifecycle on entering an owner freeze; by default the service's own.
        std::function<void()> quiesceLifecycleForOwnerFreeze;
        // The stored wallet seed, read without migration; by default the keychain stand-in's.
        std::function<std::optional<std::string>()> readActiveWalletSeedPhrase;
    };

    // The process-wide instance: the shared settings store and the daemon's data directory on disk.
    static RenterdService& shared();

    // hasExistingMetadataDatabase: whether the daemon's metadata database exists; checked on disk when
    // absent.
    RenterdService(TessellariumSettingsProviding& userDefaults,
                   std::optional<bool> hasExistingMetadataDatabase = std::nullopt,
                   Collaborators collaborators = {});
    ~RenterdService();
    RenterdService(const RenterdService&) = delete;
    RenterdService& operator=(const RenterdService&) = delete;

    TessellariumSettingsProviding& userDefaults;
    // Short API calls: 2 s without data, 4 s in all (longer when a request sets a longer time-out).
    const std::shared_ptr<http::Session> urlSession;
    const std::shared_ptr<RenterdTransferSessionDelegate> transferSessionDelegate;
    // Transfers: 900 s without data, 14400 s in all; its tasks report to the delegate.
    const std::shared_ptr<http::Session> transferSession;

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

    // Starts the quarantine of a retained daemon unless one is stored already.
    void startRetainedOwnerFreezeDaemonQuarantine();

    // ---- The request layer ----

    // "http://" + httpAddress + route with the method, a 2 s time-out and Basic authorization with an
    // empty user name. Throws RenterdServiceError invalidURL (carrying the route) when that is no URL.
    // Every name inside the route must already be percent-encoded (RenterdRoutes.h).
    static http::Request makeAuthorizedDaemonRequest(std::string_view route, std::string_view method,
                                                     std::string_view httpAddress,
                                                     std::string_view apiPassword);

    // Admits, builds and sends one request on the API session and requires a 2xx answer. Refuses during
    // application termination (applicationTerminationInProgress), a network suspension
    // (CancellationError) and, for anything but "GET", the owner freeze before and after sending. A
    // permit is verified before and after sending. Never retries and records nothing.
    QCoro::Task<RenterdDataResponse> sendDaemonRequest(
        std::string method, std::string route, std::optional<std::string> body,
        std::optional<double> timeoutInterval, std::string httpAddress, std::string apiPassword,
        std::optional<TessellariumFreshInstallationOwnerFreezeReleasePermit> permit = std::nullopt,
        std::stop_token token = {});

    // One data task on the session, cancelled when the token stops (the URL error cancelled then
    // ends the call). Throws the session's error, or invalidResponse when neither error nor answer came.
    static QCoro::Task<RenterdDataResponse> performDataRequest(std::shared_ptr<http::Session> session,
                                                               http::Request request,
                                                               std::optional<std::string> body = std::nullopt,
                                                               std::stop_token token = {});

    // The typed reads. Each sends "GET" and decodes the body strictly; every failure is the outcome's.
    using Address = std::string;
    using Password = std::string;
    QCoro::Task<RenterdOutcome<RenterdBusStateResponse>> getBusState(Address, Password, std::stop_token = {});
    QCoro::Task<RenterdOutcome<RenterdConsensusStateResponse>> getConsensusState(Address, Password,
                                                                                 std::stop_token = {});
    QCoro::Task<RenterdOutcome<RenterdWalletStateResponse>> getWalletState(Address, Password,
                                                                           std::stop_token = {});
    QCoro::Task<RenterdOutcome<std::vector<RenterdContractResponse>>> getContracts(Address, Password,
                                                                                   std::stop_token = {});
    QCoro::Task<RenterdOutcome<RenterdPrunableContractsResponse>> getPrunableContracts(Address, Password,
                                                                                       std::stop_token = {});
    QCoro::Task<RenterdOutcome<RenterdContractRevisionResponse>>
    getContractRevision(std::string contractID, Address, Password, std::stop_token = {});
    QCoro::Task<RenterdOutcome<RenterdHostResponse>> getHost(std::string hostKey, Address, Password,
                                                             std::stop_token = {});
    enum class UploadSettingsRoute { settings, params };
    QCoro::Task<RenterdOutcome<RenterdUploadSettingsResponse>>
    getUploadSettings(UploadSettingsRoute route, Address, Password, std::stop_token = {});
    // A body of JSON null gives an absent value.
    QCoro::Task<RenterdOutcome<std::optional<RenterdUploadSettingsResponse>>>
        getOptionalUploadSettings(Address, Password, std::stop_token = {});
    QCoro::Task<RenterdOutcome<RenterdBackupBucketObjectStatsResponse>>
    getBucketObjectStats(std::string bucket, Address, Password, std::stop_token = {});
    QCoro::Task<RenterdOutcome<std::vector<RenterdSlabBufferResponse>>> getSlabBuffers(Address, Password,
                                                                                       std::stop_token = {});
    QCoro::Task<RenterdOutcome<RenterdAutopilotStateResponse>> getAutopilotState(Address, Password,
                                                                                 std::stop_token = {});
    QCoro::Task<RenterdOutcome<RenterdWorkerUploadStatsResponse>> getWorkerUploadStats(Address, Password,
                                                                                       std::stop_token = {});
    QCoro::Task<RenterdOutcome<RenterdWorkerDownloadStatsResponse>>
        getWorkerDownloadStats(Address, Password, std::stop_token = {});
    QCoro::Task<RenterdOutcome<RenterdBandwidthSettingsResponse>> getBandwidthSettings(Address, Password,
                                                                                       std::stop_token = {});
    QCoro::Task<RenterdOutcome<std::vector<RenterdWorkerAccountResponse>>>
        getWorkerAccounts(Address, Password, std::stop_token = {});
    // The autopilot configuration's raw body.
    QCoro::Task<RenterdOutcome<std::string>> getData(Address, Password, std::stop_token = {});

    // Reads the bucket and creates it when the daemon answers 404.
    QCoro::Task<void> ensureBucket(std::string bucket, Address, Password, std::stop_token = {});
    // The extensions' bucket "tessellarium-warped", on the daemon of the current launch configuration
    // with its API password; a failure of either read or of the bucket call is thrown unchanged.
    QCoro::Task<void> ensureWarpBucket(std::stop_token token = {});

    // Throws databaseMaintenanceFailed unless the protected checkpoint-read daemon is the one running,
    // under an owner freeze that authorised it, with its API answering.
    void ensureProtectedCheckpointReadDaemonAvailable() const;

    // ---- The protected checkpoint-read daemon ----

    // Starts the launch task when the quiescence authorisation is set, no state replacement is active
    // and the durable authority allows it; true without a new task while one runs or while the
    // available protected daemon still runs with its recorded identifier and answers.
    bool ensureProtectedCheckpointReadDaemon();
    QCoro::Task<void> runProtectedCheckpointReadDaemonTask(std::string identifier,
                                                           std::uint64_t authorizationGeneration,
                                                           std::uint64_t replacementGeneration,
                                                           std::stop_token token = {});
    // Stops the exact daemon, launches it again from the existing configuration, password and seed,
    // waits up to 120 s for its API and records its process. Any failure after the first stop stops the
    // exact daemon again before it is thrown.
    QCoro::Task<void> launchProtectedCheckpointReadDaemon(std::uint64_t authorizationGeneration,
                                                          std::uint64_t replacementGeneration,
                                                          std::stop_token token = {});
    // Proves that the recorded protected process is still the managed one and that its API answers.
    QCoro::Task<void> proveProtectedCheckpointReadDaemonAPI(std::stop_token token = {});
    // Stops a daemon retained across an owner freeze; keeps automatic starts suppressed when it cannot.
    QCoro::Task<void> runRetainedOwnerFreezeDaemonQuarantine(std::optional<std::string> identifier,
                                                             std::stop_token token = {});
    enum class ProtectedTaskSlot { protectedCheckpointReadDaemon, retainedOwnerFreezeDaemonQuarantine };
    // Empties the slot only when it still holds the task with this identifier.
    void clearTaskIfCurrent(const std::optional<std::string>& identifier, ProtectedTaskSlot slot);
    // Cancels and keeps the lifecycle tasks, drops queued refreshes and revokes the protected-launch
    // authorisation.
    void quiesceLifecycleForOwnerFreeze();
    // Quiesces, suppresses automatic starts, marks the protected daemon unavailable, stops the managed
    // or adopted daemon and every other daemon of the data directory (SIGTERM, then SIGKILL) and proves
    // them gone (with provesAbsence, an unreadable process table counts as not proved). Answers the
    // protected-launch authorisation generation found after quiescing.
    QCoro::Task<std::uint64_t> stopExactDaemon(bool cancelsPendingProtectedTasks,
                                               RenterdLaunchConfiguration configuration, bool provesAbsence,
                                               std::stop_token token = {});

    // ---- Failure recording ----

    // Publishes a daemon failure as the last error and logs it; ignores empty texts, "cancelled" and a
    // refused connection before the current launch's API first answered.
    void recordLastError(std::string_view text);
    // Whether a Recovery Lab transition left one of its journals behind.
    bool hasPendingRecoveryLabTransaction() const;

    // ---- Transfer requests ----

    // A request without a body on the transfer session with a 2xx check. "GET" (in any case) is tried
    // up to 8 times; transient failures and short bodies are retried after a recovery and a pause of
    // 2 s, 4 s, then 5 s. Every other method fails on its first error.
    QCoro::Task<RenterdDataResponse> performTransferRequest(http::Request request, std::string method,
                                                            std::stop_token token = {});
    static constexpr int kTransferReadAttempts = 8;

    // The body of a tracked upload has been sent: counts it as an upload in finalization and starts its
    // stall recovery. Does nothing when the service is gone or the phase began already.
    static void beginTrackedUploadFinalization(const WeakReference& service,
                                               const std::shared_ptr<UploadFinalizationPhaseState>& phase);
    // Ends the tracking of one request: cancels its recovery and, when it was counted, uncounts it.
    void endTrackedUploadFinalization(UploadFinalizationPhaseState& phase);

    // The live-state figures recomputed after every change of the finalization count.
    void publishUploadFinalizationState();
    void refreshLocalNetworkUploadSample();
    std::string currentOperationDescriptionText() const;

    // ---- Object transfer's recoveries ----
    QCoro::Task<void> restartForDurableUploadRecovery(std::stop_token token = {});
    QCoro::Task<void> recoverForBackupObjectRead(std::stop_token token = {});

    // ---- Bounded recovery read ----

    class PinnedRecoveryRequestBox;
    // Reads the daemon's current host download byte count; none when it cannot tell.
    using HostDownloadBytesReader = std::function<QCoro::Task<std::optional<std::uint64_t>>()>;
    // One data task on the transfer session that fails with the URL error timedOut once the hosts
    // deliver nothing new for max(timeoutInterval, 1) s. The status code is the caller's to check.
    QCoro::Task<RenterdDataResponse>
    performBoundedSeedRecoveryDataRequest(http::Request request, double timeoutInterval,
                                          std::optional<std::uint64_t> initialHostDownloadBytesTransferred,
                                          HostDownloadBytesReader hostDownloadBytesTransferredReader,
                                          std::stop_token token = {});

    // ---- The daemon supervisor ----
    // Its coroutines look the service up again after every wait: a service that is gone (or being
    // destroyed) is never touched, and a stop on the token ends the work quietly.

    // The launch configuration and API password in force (strict reads under the owner freeze), and
    // the data directory they belong to.
    std::filesystem::path renterdDataDirectory() const;
    RenterdLaunchConfiguration currentLaunchConfiguration() const;
    RenterdLaunchConfiguration existingLaunchConfiguration() const;
    RenterdLaunchConfiguration
    persistLaunchConfiguration(const RenterdLaunchConfiguration& configuration) const;
    std::string localAPIPassword(const RenterdLaunchConfiguration& configuration) const;
    // Writes the extensions' connection snapshot, or defers it under the freeze or a suspended schedule.
    void persistWarpConnectionSnapshot();
    bool isOwnerFreezeActive() const { return ownerFreezeIsActive(); }
    bool isAutomaticSchedulingSuspended() const;

    // The seed phrase and wallet address for a managed launch; may create a seed through the daemon's
    // seed command when none exists, creation is allowed and no private backup state remains.
    QCoro::Task<RenterdWalletSeedForLaunch> walletSeedForLaunch(std::filesystem::path executable,
                                                                RenterdLaunchConfiguration configuration,
                                                                bool allowsNewSeedCreation,
                                                                std::stop_token token = {});

    // The daemon executable in the bundle's resources; throws missingBundledBinary.
    std::filesystem::path bundledDaemonExecutableURL() const;
    // Starts the daemon as the managed process with its pipe and handlers; throws the platform's error.
    void launchRenterdProcess(const std::filesystem::path& executable,
                              const RenterdLaunchConfiguration& configuration, const std::string& apiPassword,
                              const std::string& seedPhrase, const std::optional<std::string>& walletAddress,
                              bool usesLogFile);
    // Polls the runtime identity every 0.25 s until it matches, the deadline passes (the caller's
    // message) or the wait must give way (CancellationError, or an owner-freeze refusal).
    QCoro::Task<void> waitForAPIResponse(RenterdLaunchConfiguration configuration, std::string apiPassword,
                                         std::string timeoutMessage, bool isGenericWait,
                                         double timeoutSeconds, std::stop_token token = {});

    // The managed daemon's output and exit.
    void handleDaemonOutputText(std::string_view chunk);
    void recordLaunchFailureDiagnostic(const ChildProcess& process, std::string_view context);
    bool isCleanDaemonExit(const ChildProcess& process) const;
    std::string daemonExitDescription(const ChildProcess& process, double secondsSinceLaunch,
                                      bool hasNoLaunchTime) const;

    // True when the daemon on the configured address is this build's daemon; throws when it does not
    // answer.
    QCoro::Task<bool> readRuntimeIdentity(RenterdLaunchConfiguration configuration, std::string apiPassword,
                                          std::stop_token token = {});

    // The process-table work, off the main thread. isAnyMatchingDaemonRunning answers false when the
    // table cannot be read; the others throw.
    QCoro::Task<bool> isAnyMatchingDaemonRunning(RenterdLaunchConfiguration configuration,
                                                 std::stop_token token = {});
    QCoro::Task<bool> signalMatchingDaemons(RenterdLaunchConfiguration configuration, bool force,
                                            std::stop_token token = {});
    QCoro::Task<bool> waitForMatchingDaemonsToExit(RenterdLaunchConfiguration configuration,
                                                   double timeoutSeconds, std::stop_token token = {});
    QCoro::Task<bool> isMatchingDaemonProcessAlive(RenterdLaunchConfiguration configuration,
                                                   std::int32_t processIdentifier,
                                                   std::stop_token token = {});
    QCoro::Task<void> terminateDaemonProcess(RenterdLaunchConfiguration configuration,
                                             std::int32_t processIdentifier, std::stop_token token = {});
    QCoro::Task<RenterdDataDirectoryHousekeepingReport>
    runDataDirectoryHousekeepingDetached(RenterdLaunchConfiguration configuration, std::stop_token token);
    // Measures the data directory's size on disk off the main thread and publishes it as
    // dataSizeOnDiskBytes, unless a measurement runs or the last one is less than 60 s old.
    void refreshDataDirectoryDiskUsageIfDue(const std::filesystem::path& dataDirectory);
    QCoro::Task<void> measureDataDirectoryDiskUsage(std::filesystem::path directory,
                                                    std::stop_token token = {});
    // Throws databaseMaintenanceFailed when a matching daemon is listed or the table cannot be read.
    void verifyDaemonAbsentForSeedlessRebind(const RenterdLaunchConfiguration& configuration) const;

    // Start: adopts a daemon that answers with this build's identity, replaces one that does not, or
    // runs the managed launch. Answers whether it created the startup task.
    bool startRenterdIfAllowed(bool resetsAutomaticStartSuppression, bool startsCleanForFreshSetup,
                               bool allowsNewSeedCreation);
    QCoro::Task<void> runStartupTask(bool allowsNewSeedCreation, bool startsCleanForFreshSetup,
                                     std::stop_token token);
    QCoro::Task<void> cleanStaleRenterdArtifacts(std::stop_token token);
    QCoro::Task<bool> adoptExistingDaemon(bool refreshesLiveState, std::stop_token token = {});
    // Throws CancellationError while a restart must not be attempted.
    void throwIfLifecycleTransitionActive() const;

    // Stop.
    QCoro::Task<void> stopRenterd(bool suppressesAutomaticStart);
    QCoro::Task<void> stopAdoptedDaemon(std::stop_token token = {});
    QCoro::Task<void> stopManagedDaemon(std::shared_ptr<ChildProcess> process, std::stop_token token = {});
    void resetLaunchState(std::string_view sentence);
    // savesContractCapacityCache: whether a running capacity refresh saves what it changed.
    void markRenterdStopped(bool savesContractCapacityCache = true);
    void pauseAccountStatusForNetworkSuspension();

    // The managed launch: preparation, seed, process, 120 s API wait, refresh; failures end in a
    // status text and, unless stopped, an automatic restart.
    QCoro::Task<void> prepareAndLaunchManagedDaemon(bool allowsNewSeedCreation, std::stop_token token);

    // The end of the managed process and the automatic restart with its back-off.
    QCoro::Task<void> handleDaemonTermination(std::shared_ptr<ChildProcess> process,
                                              std::stop_token token = {});
    void scheduleAutomaticRestart();
    QCoro::Task<void> runAutomaticRestart(std::chrono::seconds delay, std::stop_token token);
    // min(60, 2^(n-1)) seconds for the n-th restart since the last stable state.
    static std::chrono::seconds automaticRestartDelay(std::int64_t unexpectedTerminationCount);

    // The live-state refresh the supervisor drives.
    void scheduleLiveStateRefresh(const RenterdLaunchConfiguration& configuration,
                                  const std::string& apiPassword);
    QCoro::Task<void> refreshLiveState(RenterdLaunchConfiguration configuration, std::string apiPassword,
                                       std::stop_token token = {});
    QCoro::Task<void> runLiveStateRefreshLoop(RenterdLaunchConfiguration configuration,
                                              std::string apiPassword, std::stop_token token);
    // The pause after one refresh pass, from the operation gate and the live state.
    static std::chrono::milliseconds liveStateRefreshPause(const TessellariumOperationGateState& gate,
                                                           const RenterdLiveState& state,
                                                           std::chrono::system_clock::time_point now);
    void resetLiveWorkerStatistics();
    // Drops everything that belonged to the launch that just ended: its refresh, its process, its
    // times and what the live state said about it.
    void forgetCurrentLaunch();
    void cancelContractCapacityRefresh();

    // A daemon lost while the refresh watched it, and the commit of a recovered-metadata handoff.
    void handleManagedProcessDisappearedBeforeAPI(std::int32_t processIdentifier);
    void handleRunningDaemonLost();
    void
    commitRecoveredMetadataHandoffIfSynced(const RenterdOutcome<RenterdConsensusStateResponse>& consensus,
                                           const RenterdOutcome<RenterdWalletStateResponse>& wallet,
                                           const RenterdLaunchConfiguration& configuration);

    // The recoveries of long backup operations.
    QCoro::Task<void> recoverForBackupRestore(std::stop_token token = {});
    QCoro::Task<void> recoverForDurableBackupPublication(RenterdLaunchConfiguration configuration,
                                                         std::string apiPassword, std::stop_token token = {});

    const Collaborators& collaborators() const { return collaborators_; }

private:
    // A task slot holds work that has started and not yet ended.
    static bool isStored(const TaskHandle<void>& task) { return task.isValid() && !task.isFinished(); }

    void appendActivity(std::string_view source, std::string_view kind, std::string_view message) const;
    void logAction(std::string_view message) const { appendActivity("renterd", "action", message); }
    void recordFailure(const std::exception_ptr& error);
    void forgetManagedProcess(bool removesTerminationHandler);
    QCoro::Task<void> restartCore(RenterdLaunchConfiguration configuration, std::string apiPassword,
                                  bool forBackupRestore, std::stop_token token);

    template <class T>
    QCoro::Task<RenterdOutcome<T>> getDecoded(std::string route, Address address, Password password,
                                              std::stop_token token);
    bool ownerFreezeIsActive() const;
    std::string activeWalletSeedWithoutMigration() const;
    bool isProtectedLaunchAuthorizedByEngine() const;

    Collaborators collaborators_;
    std::shared_ptr<RenterdService*> self_;
};

} // namespace tess
