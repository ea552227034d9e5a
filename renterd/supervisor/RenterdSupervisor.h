#pragma once

#include "core/TessellariumFreshInstallationOwnerMutationAuthorization.h"
#include "core/runtime/Published.h"
#include "core/runtime/TaskHandle.h"
#include "renterd/livestate/RenterdLiveStateSupervision.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"
#include "renterd/supervisor/RenterdOutputCapture.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

class ChildProcess;
class RenterdAccountActivity;
class RenterdDaemonClient;
class RenterdLiveStateRefresher;
class RenterdObjectTransfer;
class RenterdSeedCustody;
struct RenterdApplicationSupportCleanupReport;
struct RenterdLiveState;
struct RenterdServiceCollaborators;

// The daemon supervisor: the launch inputs (data directory, launch configuration, API password,
// connection snapshot), the managed process and its output, adoption of a daemon that proves to be
// this build's, stops, the handling of an exit and the automatic restart with its back-off.
// Its coroutines ask again after every wait whether the service still exists: a service that is gone
// (or being destroyed) is never touched, and a stop on the token ends the work quietly.
class RenterdSupervisor final : public RenterdLiveStateSupervision {
public:
    using Time = std::chrono::system_clock::time_point;

    // What the supervisor needs of the daemon service.
    struct Needs {
        // Expires when the service goes: work still under way for it then touches nothing more.
        std::weak_ptr<const void> serviceLifetime;
        // The composition root's collaborators: the folders, the listener check, the housekeeping,
        // the freeze authority and the stand-ins a launch, stop or recovery calls.
        const RenterdServiceCollaborators& collaborators;
        RenterdDaemonClient& client;
        RenterdLiveStateRefresher& liveStateRefresher;
        const Published<RenterdLiveState>& liveState;
        std::function<void(const std::function<void(RenterdLiveState&)>&)> updateLiveState;
        const Published<bool>& isNetworkSuspendedByInternetPolicy;
        std::function<bool()> isOwnerFreezeActive;
        std::function<bool()> isAutomaticSchedulingSuspended;
        std::function<bool()> hasPendingRecoveryLabTransaction;
        // Whether a Recovery Lab setup change may start its fresh daemon now: a launch that fails
        // meanwhile is retried in the background, not shown as failed.
        std::function<bool()> allowsRecoveryLabFreshConsensusTransitionStart;
        // The components made after the supervisor: the seed a launch hands over, the uploads a stop ends
        // and the account work a network suspension pauses.
        std::function<RenterdSeedCustody&()> seedCustody;
        std::function<RenterdObjectTransfer&()> objectTransfer;
        std::function<RenterdAccountActivity&()> accountActivity;
        // The protected checkpoint-read daemon's launch authorisation and availability.
        std::function<void()> revokeProtectedLaunchAuthorization;
        std::function<void()> markProtectedCheckpointReadDaemonUnavailable;
        std::function<void()> startRetainedOwnerFreezeDaemonQuarantine;
        // Makes sure the protected checkpoint-read daemon runs or is being launched (false while its
        // launch is not authorised); the one daemon a start under the owner freeze may bring up.
        std::function<bool()> ensureProtectedCheckpointReadDaemon;
        std::function<void()> cancelAutomaticConsensusMaintenance;
        std::function<void(const std::string& source, const std::string& kind, const std::string& message)>
            appendActivity;
        std::function<void(const std::string&)> logAction;
        std::function<void(const std::string&)> recordLastError;
        std::function<void(const std::exception_ptr&)> recordFailure;
    };

    explicit RenterdSupervisor(Needs needs);
    ~RenterdSupervisor() override;
    RenterdSupervisor(const RenterdSupervisor&) = delete;
    RenterdSupervisor& operator=(const RenterdSupervisor&) = delete;

    // ---- Launch inputs ----

    // The launch configuration and API password in force (strict reads under the owner freeze), and
    // the data directory they belong to.
    std::filesystem::path renterdDataDirectory() const;
    RenterdLaunchConfiguration currentLaunchConfiguration() const;
    // The same answer without a copy: the one record the last read of the settings file made, shared
    // until the file changes.
    std::shared_ptr<const RenterdLaunchConfiguration> sharedLaunchConfiguration() const;
    RenterdLaunchConfiguration existingLaunchConfiguration() const;
    RenterdLaunchConfiguration
    persistLaunchConfiguration(const RenterdLaunchConfiguration& configuration) const;
    std::string localAPIPassword(const RenterdLaunchConfiguration& configuration) const;
    // Writes the extensions' connection snapshot, or defers it under the freeze or a suspended schedule.
    void persistWarpConnectionSnapshot();
    // Whether a snapshot write was deferred and is still owed.
    bool hasDeferredWarpConnectionSnapshot() const { return hasDeferredWarpConnectionSnapshot_; }
    // The daemon executable in the bundle's resources; throws missingBundledBinary.
    std::filesystem::path bundledDaemonExecutableURL() const;

    // ---- Start and adoption ----

    // Adopts a daemon that answers with this build's identity, replaces one that does not, or runs the
    // managed launch. Answers whether it created the startup task. While a Recovery Lab setup change is
    // pending (its journal is on disk) only the Recovery Lab's own start inside that change may start
    // the daemon: any other would run it on a setup that launch recovery is about to put back. Under
    // the owner freeze nothing starts, and a start that needs the saved account keeps the saved daemon
    // stopped (the quarantine) unless the protected launch is authorised; while the account waits for
    // its seed recovery only that recovery's explicit start runs, and the others say so.
    bool startRenterdIfAllowed(bool resetsAutomaticStartSuppression, bool startsCleanForFreshSetup,
                               bool allowsNewSeedCreation, bool allowsRecoveryLabTransitionStart = false);
    // A matching process that does not answer yet is given 15 s, or until `deadline` when that is sooner.
    QCoro::Task<bool>
    adoptExistingDaemon(bool refreshesLiveState, std::stop_token token = {},
                        std::optional<std::chrono::system_clock::time_point> deadline = std::nullopt);
    // Throws CancellationError while a restart must not be attempted.
    void throwIfLifecycleTransitionActive() const;

    // ---- The managed launch ----

    // Preparation, seed, process, 120 s API wait, refresh; failures end in a status text and, unless
    // stopped, an automatic restart.
    QCoro::Task<void> prepareAndLaunchManagedDaemon(bool allowsNewSeedCreation, std::stop_token token);
    // Starts the daemon as the managed process with its pipe and handlers; throws the platform's error.
    void launchRenterdProcess(const std::filesystem::path& executable,
                              const RenterdLaunchConfiguration& configuration, const std::string& apiPassword,
                              const std::string& seedPhrase, const std::optional<std::string>& walletAddress,
                              bool usesLogFile);
    // Records a started process as the managed one, with its output pipe, as of now.
    void installManagedProcess(std::shared_ptr<ChildProcess> process);
    // Polls the runtime identity every 0.25 s until it matches, the deadline passes (the caller's
    // message) or the wait must give way (CancellationError, or an owner-freeze refusal).
    // Without a launched process any daemon of this data directory may answer.
    // With a launched process, the wait also ends (with LaunchedDaemonEnded) as soon as that process is
    // no longer the running managed one: its termination handling reports and restarts it.
    QCoro::Task<void> waitForAPIResponse(RenterdLaunchConfiguration configuration, std::string apiPassword,
                                         std::string timeoutMessage, bool isGenericWait,
                                         double timeoutSeconds, std::stop_token token = {},
                                         std::shared_ptr<ChildProcess> launched = nullptr) override;
    struct LaunchedDaemonEnded {};
    // The error shown when the daemon could not listen because another program holds its address.
    std::string addressInUseDescription() const;
    // Why the daemon cannot run on the address it is set up for, in the words of its status, while the
    // last launch on that address ended because another program holds it and no daemon has answered
    // since; none otherwise. The restarts go on (the other program may let the address go), but a wait
    // for what only a running daemon brings need not sit out its bound.
    std::optional<std::string> cannotRunReason() const;
    // True when the daemon on the configured address is this build's daemon; throws when it does not
    // answer, and before any request when the address's listener is not `process` (without one, a
    // daemon of this data directory): the API password never goes to another program on the port.
    // A listener that is another daemon of this data directory is not `process` either, but it is
    // this program's own daemon and is never told as another program.
    QCoro::Task<bool> readRuntimeIdentity(RenterdLaunchConfiguration configuration, std::string apiPassword,
                                          std::stop_token token = {},
                                          std::optional<std::int32_t> process = std::nullopt);

    // ---- API health ----

    // The daemon answered: the first answer of a managed launch makes it stable and ends the back-off;
    // clearsLaunchDiagnostic also forgets the launch-failure diagnostic.
    void recordAPIAnswer(bool clearsLaunchDiagnostic) override;
    // A refresh failed for a reason other than a cancellation: the first such failure is dated.
    void recordAPIRefreshFailure() override;
    bool didReachStableApiStateForCurrentLaunch() const override
    {
        return didReachStableApiStateForCurrentLaunch_;
    }
    const std::optional<Time>& lastSuccessfulApiResponseDate() const override
    {
        return lastSuccessfulApiResponseDate_;
    }
    // The first failure of the current streak of tolerated refresh failures; none after an answer.
    const std::optional<Time>& transientApiRefreshFailureStartDate() const override
    {
        return transientApiRefreshFailureStartDate_;
    }

    // ---- Output and exit of the managed daemon ----

    void handleDaemonOutputText(std::string_view chunk);
    void recordLaunchFailureDiagnostic(const ChildProcess& process, std::string_view context);
    bool isCleanDaemonExit(const ChildProcess& process) const;
    std::string daemonExitDescription(const ChildProcess& process, double secondsSinceLaunch,
                                      bool hasNoLaunchTime) const;
    const RenterdOutputCapture& outputCapture() const override { return outputCapture_; }
    // Forgets the output and diagnostics of the launch so far.
    void resetOutputCapture() { outputCapture_.resetForLaunch(); }

    // ---- Stop ----

    // Under the owner freeze a stop also takes back the protected checkpoint-read daemon's launch
    // authorisation.
    QCoro::Task<void> stopRenterd(bool suppressesAutomaticStart);
    // The same stop without that: the exact stop of the protected launch itself, which answers the
    // authorisation it found when it began, so that the launch can tell whether another came since.
    QCoro::Task<void> stopRenterdKeepingProtectedLaunch(bool suppressesAutomaticStart);
    QCoro::Task<void> stopAdoptedDaemon(std::stop_token token = {});
    QCoro::Task<void> stopManagedDaemon(std::shared_ptr<ChildProcess> process, std::stop_token token = {});
    void resetLaunchState(std::string_view sentence);
    // savesContractCapacityCache: whether a running capacity refresh saves what it changed.
    void markRenterdStopped(bool savesContractCapacityCache = true);
    // Drops everything that belonged to the launch that just ended: its refresh, its process, its
    // times and what the live state said about it.
    void forgetCurrentLaunch();
    // Once per process: suppresses automatic starts, ends the lifecycle tasks and the output pipe and
    // refuses every later request.
    void prepareForApplicationTermination();
    // Network use was suspended by the internet policy: the account status shows the pause, the
    // account-status task ends and every request in flight on both sessions is cancelled.
    void pauseAccountStatusForNetworkSuspension();
    // The stop action of the diagnostics window: a stop with automatic starts suppressed, in a task of
    // its own that holds the service weakly.
    void startDiagnosticsStopTask();
    bool isDiagnosticsStopTaskRunning() const;
    // Whether the diagnostics window offers its start: nothing holds the daemon back (the owner freeze,
    // the internet policy, a state replacement, database maintenance, an account waiting for its seed
    // recovery) and no daemon runs or is being brought up.
    bool canStartRenterdManually() const;
    // Whether it offers its stop: never under the owner freeze; otherwise while a daemon runs or its
    // live state is being refreshed.
    bool canStopRenterdManually() const;
    // After a Recovery Lab transition: the internet policy is applied to the daemon again.
    void startPolicyReapplicationTask();
    bool isPolicyReapplicationTaskRunning() const;

    // ---- Daemon loss, noticed by the live-state refresh ----

    // The managed process is gone while its API never answered.
    void handleManagedProcessDisappearedBeforeAPI(std::int32_t processIdentifier) override;
    // The daemon being refreshed is no longer available.
    void handleRunningDaemonLost() override;
    // After a seed recovery: once consensus is synced and the wallet scan is at most 3 blocks behind,
    // removing the recovered-metadata rollback journal commits the handoff. consensusBlockHeight and
    // consensusSynced are absent when the consensus read failed, walletScanHeight when the wallet read
    // failed.
    void commitRecoveredMetadataHandoffIfSynced(std::optional<std::uint64_t> consensusBlockHeight,
                                                std::optional<bool> consensusSynced,
                                                std::optional<std::uint64_t> walletScanHeight,
                                                const RenterdLaunchConfiguration& configuration) override;

    // ---- Recovery restarts of long backup operations ----

    // Brings the daemon back for one retry of a restore download; never fails (a failure becomes the
    // last error with its prefix).
    QCoro::Task<void> recoverForBackupRestore(std::stop_token token = {});
    // Brings the daemon back for a durable upload or publication step; throws every failure. Given the
    // step's deadline, the waits for an adoption and for the API end there at the latest (after one
    // look), so a long wait that recovers on a failure still ends at its own deadline.
    QCoro::Task<void> recoverForDurableBackupPublication(
        RenterdLaunchConfiguration configuration, std::string apiPassword, std::stop_token token = {},
        std::optional<std::chrono::system_clock::time_point> deadline = std::nullopt);
    // Brings the daemon back for one retry of a backup object read (handing over to the durable
    // publication recovery while a durable upload session is open) or of a backup payload upload;
    // never fail (a failure becomes the last error with its prefix).
    QCoro::Task<void> recoverForBackupObjectRead(std::stop_token token = {});
    // Before a read the person started (the restore names itself "the backup restore"): waits up to
    // 30 s for a start under way, adopts a daemon that answers, drops a handle whose process went,
    // starts the daemon if that is allowed and waits up to 30 s for its API. Refuses during an owner
    // freeze; gives way (a cancellation) to the internet policy and every other lifecycle transition.
    QCoro::Task<void> recoverReachabilityForForegroundStorageRead(std::string operationTitle,
                                                                  std::stop_token token = {});
    QCoro::Task<void> recoverForBackupPayloadUpload(std::stop_token token = {});

    // ---- Exit and automatic restart ----

    QCoro::Task<void> handleDaemonTermination(std::shared_ptr<ChildProcess> process,
                                              std::stop_token token = {});
    void scheduleAutomaticRestart();
    // min(60, 2^(n-1)) seconds for the n-th restart since the last stable state.
    static std::chrono::seconds automaticRestartDelay(std::int64_t unexpectedTerminationCount);

    // ---- State other components and subsystems read or change ----

    const std::shared_ptr<ChildProcess>& managedProcess() const override { return renterdProcess_; }
    bool hasOutputPipe() const { return hasOutputPipe_; }
    bool didPrepareForApplicationTermination() const override { return didPrepareForApplicationTermination_; }
    bool didRequestTermination() const override { return didRequestTermination_; }
    // A stop was asked for: the next exit is expected and no restart follows it.
    void requestTermination() { didRequestTermination_ = true; }
    std::int64_t unexpectedTerminationCount() const { return unexpectedTerminationCount_; }
    bool isAutomaticStartSuppressed() const { return isAutomaticStartSuppressed_; }
    void setAutomaticStartSuppressed(bool suppressed) { isAutomaticStartSuppressed_ = suppressed; }
    // The guarded saved-setup restore's capability, held from its arming until its setup change ends:
    // while it is held, a start under the owner freeze quarantines nothing, and while it still
    // verifies the start is routed to the protected checkpoint-read daemon (and to nothing else).
    const std::optional<TessellariumFreshInstallationOwnerMutationAuthorization>&
    freshInstallationSavedSetupRestoreAuthorization() const
    {
        return freshInstallationSavedSetupRestoreAuthorization_;
    }
    void holdFreshInstallationSavedSetupRestoreAuthorization(
        TessellariumFreshInstallationOwnerMutationAuthorization authorization)
    {
        freshInstallationSavedSetupRestoreAuthorization_ = std::move(authorization);
    }
    void releaseFreshInstallationSavedSetupRestoreAuthorization()
    {
        freshInstallationSavedSetupRestoreAuthorization_.reset();
    }
    bool isRecoveryLabSeedRecoveryMode() const override { return isRecoveryLabSeedRecoveryMode_; }
    // The configuration policy found the Recovery Lab's contract-formation marker.
    void markRecoveryLabSeedRecoveryMode() override { isRecoveryLabSeedRecoveryMode_ = true; }
    // The recovered account was released from its no-spend boundary.
    void clearRecoveryLabSeedRecoveryMode() { isRecoveryLabSeedRecoveryMode_ = false; }
    // When the managed daemon of this launch started; none for an adopted daemon or none at all.
    const std::optional<Time>& currentManagedLaunchDate() const { return currentManagedLaunchDate_; }
    // The lease of a local maintenance run of the daemon's databases.
    bool isLocalDatabaseMaintenanceActive() const { return isLocalDatabaseMaintenanceActive_; }
    // Returns once no local database maintenance runs (at once when none does or the owner freeze is
    // on); polls every 0.25 s for at most 600 s, then throws databaseMaintenanceFailed.
    QCoro::Task<void> waitForLocalDatabaseMaintenanceToFinish(std::stop_token token = {});
    void setLocalDatabaseMaintenanceActive(bool active) { isLocalDatabaseMaintenanceActive_ = active; }
    // A Recovery Lab replacement of the daemon's state; its begin and its end each raise the generation,
    // so work that captured it before either drops its result.
    bool isRenterdStateReplacementActive() const override { return isRenterdStateReplacementActive_; }
    std::uint64_t renterdStateReplacementGeneration() const { return renterdStateReplacementGeneration_; }
    void beginRenterdStateReplacement()
    {
        isRenterdStateReplacementActive_ = true;
        ++renterdStateReplacementGeneration_;
    }
    void endRenterdStateReplacement()
    {
        isRenterdStateReplacementActive_ = false;
        ++renterdStateReplacementGeneration_;
    }
    bool isPreparingLaunch() const override { return isPreparingLaunch_; }
    // Whether the startup task or the automatic restart task is stored and not finished.
    bool isStartupTaskRunning() const override;
    bool isAutomaticRestartPending() const;
    // The startup and automatic-restart tasks are cancelled and let go.
    void cancelLifecycleTasks();
    // The automatic restart is cancelled and handed to the caller (the owner freeze keeps it).
    TaskHandle<void> takeAutomaticRestartTask();
    // The owner freeze keeps a start-up from going on: the task is cancelled and handed over.
    TaskHandle<void> takeStartupTask();

private:
    // The refusal of a listener that is not the daemon was logged, and no daemon has answered since.
    bool listenerRefusalLogged_ = false;
    // The address a launch could not listen on because another program holds it; none once a daemon
    // answers.
    std::optional<std::string> addressHeldByAnotherProgram_;
    // The address-in-use reason the daemon's output gave is recorded for the current address.
    void recordAddressHeldByAnotherProgram();
    QCoro::Task<void> runStartupTask(bool allowsNewSeedCreation, bool startsCleanForFreshSetup,
                                     std::stop_token token);
    QCoro::Task<void> cleanStaleRenterdArtifacts(std::stop_token token);
    QCoro::Task<RenterdApplicationSupportCleanupReport>
    runDataDirectoryHousekeepingDetached(RenterdLaunchConfiguration configuration, std::stop_token token);
    QCoro::Task<void> runAutomaticRestart(std::chrono::seconds delay, std::stop_token token);
    void forgetManagedProcess(bool removesTerminationHandler);
    // What one caller of the adopt-or-restart sequence logs and shows.
    struct AdoptOrRestartTexts {
        std::string staleHandle;      // logged when the held handle names no matching process
        std::string stoppedHandle;    // logged when the held handle's process has stopped
        std::string lostReachability; // logged when nothing matching runs and the daemon is started again
        std::string operation;        // the live state's operation while the launch state is reset
        std::string timeout;          // the failure when the API does not answer in time
    };
    // The sequence every bring-back of the daemon shares: a daemon that answers is adopted (refreshing
    // the live state when asked); a handle whose process went or stopped is forgotten; when nothing
    // matching runs the daemon is started again; then its API is awaited for 30 s, or until `deadline`
    // with at least one look. A lifecycle transition or a state replacement begun or ended meanwhile
    // cancels it.
    QCoro::Task<void> adoptOrRestartDaemon(RenterdLaunchConfiguration configuration, std::string apiPassword,
                                           AdoptOrRestartTexts texts, bool refreshesLiveState, std::stop_token token,
                                           std::optional<std::chrono::system_clock::time_point> deadline = std::nullopt);
    // What the recovery restarts share: adopt, forget a stale or stopped handle, start, wait 30 s.
    enum class RecoveryRestartPurpose { backupRestore, durablePublication, backupObjectRead, backupPayloadUpload };
    QCoro::Task<void>
    runRecoveryRestartCore(RenterdLaunchConfiguration configuration, std::string apiPassword,
                           RecoveryRestartPurpose purpose, std::stop_token token,
                           std::optional<std::chrono::system_clock::time_point> deadline = std::nullopt);
    // The recoveries that never fail their caller: restore downloads, object reads, payload uploads.
    QCoro::Task<void> recoverForRetry(RecoveryRestartPurpose purpose, std::stop_token token);
    // The managed process's output no longer reaches the service.
    void closeOutputPipe();
    // The process-table work, off the main thread. isAnyMatchingDaemonRunning answers false when the
    // table cannot be read.
    QCoro::Task<bool> isAnyMatchingDaemonRunning(RenterdLaunchConfiguration configuration,
                                                 std::stop_token token = {});

    Needs needs_;
    TaskHandle<void> renterdStartupTask_;
    TaskHandle<void> automaticRestartTask_;
    // The managed daemon process, when the service launched the one it talks to.
    std::shared_ptr<ChildProcess> renterdProcess_;
    // Whether the managed process's output still reaches the service.
    bool hasOutputPipe_ = false;
    // The handling of managed processes that ended; each runs once on the main thread.
    std::vector<TaskHandle<void>> daemonTerminationTasks_;
    TaskHandle<void> diagnosticsStopTask_;
    TaskHandle<void> policyReapplicationTask_;
    RenterdOutputCapture outputCapture_;
    bool isPreparingLaunch_ = false;
    bool didRequestTermination_ = false;
    bool isAutomaticStartSuppressed_ = false;
    // Stops under way: until the last one has ended no start may begin, or its daemon would come up
    // beside the one being stopped (or be signalled with it) on the same data folder.
    int stopsUnderWay_ = 0;
    std::optional<TessellariumFreshInstallationOwnerMutationAuthorization>
        freshInstallationSavedSetupRestoreAuthorization_;
    std::int64_t unexpectedTerminationCount_ = 0;
    std::optional<Time> currentManagedLaunchDate_;
    bool didReachStableApiStateForCurrentLaunch_ = false;
    std::optional<Time> lastSuccessfulApiResponseDate_;
    std::optional<Time> transientApiRefreshFailureStartDate_;
    bool didPrepareForApplicationTermination_ = false;
    std::uint64_t renterdStateReplacementGeneration_ = 0;
    bool isRenterdStateReplacementActive_ = false;
    bool isLocalDatabaseMaintenanceActive_ = false;
    bool isRecoveryLabSeedRecoveryMode_ = false;
    bool hasDeferredWarpConnectionSnapshot_ = false;
    // The settings store of the data directory last asked for, made again only when the directory
    // changes: every daemon request reads the settings through it.
    struct LaunchSettingsStore {
        std::string requestedDirectory;
        RenterdLaunchConfigurationStore store;
    };
    std::shared_ptr<const LaunchSettingsStore> launchSettingsStore() const;
    mutable std::mutex launchSettingsStoreLock_;
    mutable std::shared_ptr<const LaunchSettingsStore> launchSettingsStore_;
};

} // namespace tess
