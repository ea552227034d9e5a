#pragma once

#include "core/runtime/TaskHandle.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

class ChildProcess;
class RenterdDaemonClient;
template <class T> class Published;
struct RenterdConsensusStateResponse;
struct RenterdLaunchConfiguration;
struct RenterdLiveState;
struct RenterdWalletStateResponse;

// The daemon a Fresh Installation reads from while the owner's state is frozen: launched only with
// generation-checked authority from the existing configuration, password and seed, proved to be the
// same process before each use, and stopped again whenever its guard is lost. Also the quarantine of
// a daemon retained across an owner freeze.
class RenterdProtectedCheckpointReadDaemon {
public:
    // What the protected daemon needs of the daemon service.
    struct Needs {
        // Expires when the service goes: its launch and quarantine tasks then end untouched.
        std::weak_ptr<const void> serviceLifetime;
        // The API proof goes through the client's admission and its short-call session.
        RenterdDaemonClient& client;
        const Published<RenterdLiveState>& liveState;
        const Published<bool>& isNetworkSuspendedByInternetPolicy;
        std::function<bool()> isOwnerFreezeActive;
        // The owner freeze's side: the durable launch authority, the process check, the quiescing and
        // the quarantine of a retained daemon.
        std::function<bool()> isProtectedLaunchAuthorizedUnderOwnerFreeze;
        std::function<bool()> isProtectedCheckpointReadDaemonProcessRunning;
        std::function<void()> quiesceLifecycleForOwnerFreeze;
        std::function<QCoro::Task<void>(std::stop_token)> retainedOwnerFreezeDaemonQuarantine;
        // The active seed phrase as the keychain holds it, never migrated.
        std::function<std::optional<std::string>()> readActiveWalletSeedPhrase;
        // The lifecycle tasks the quiescing cancels and keeps, in the order they are kept: the refresh
        // (its queued request dropped with it), the automatic syncer peer refresh (cancelled; its
        // running flag is what the quiescence waits on), the start-up, the automatic restart, the
        // automatic consensus maintenance, the contract capacity refresh and the consensus stall
        // recovery.
        std::function<TaskHandle<void>()> takeRefreshTask;
        std::function<void()> cancelAutomaticSyncerPeerRefresh;
        std::function<TaskHandle<void>()> takeStartupTask;
        std::function<TaskHandle<void>()> takeAutomaticConsensusMaintenanceTask;
        std::function<TaskHandle<void>()> takeContractCapacityRefreshTask;
        std::function<TaskHandle<void>()> takeConsensusSyncStallRecoveryTask;
        // Live-state, bandwidth and account work that suspended before the quiescing drops what it
        // then reads.
        std::function<void()> dropResultsOfQuiescedWork;
        // A storage pruning queued for the coordinator is not run against the state that follows.
        std::function<void()> cancelQueuedStoragePruning;
        // The account telemetry task, cancelled and handed over to be awaited with the others.
        std::function<TaskHandle<void>()> takeAccountTelemetryTask;
        // The supervisor's side: the state replacement, the managed process, its launch and its stop.
        std::function<bool()> isRenterdStateReplacementActive;
        std::function<std::uint64_t()> renterdStateReplacementGeneration;
        std::function<bool()> didPrepareForApplicationTermination;
        std::function<std::shared_ptr<ChildProcess>()> managedProcess;
        std::function<bool()> isStartupTaskRunning;
        std::function<TaskHandle<void>()> takeAutomaticRestartTask;
        std::function<void(bool)> setAutomaticStartSuppressed;
        std::function<RenterdLaunchConfiguration()> existingLaunchConfiguration;
        std::function<std::filesystem::path()> bundledDaemonExecutableURL;
        std::function<void(const std::filesystem::path& executable, const RenterdLaunchConfiguration&,
                           const std::string& apiPassword, const std::string& seedPhrase,
                           const std::optional<std::string>& walletAddress, bool usesLogFile)>
            launchRenterdProcess;
        std::function<QCoro::Task<void>(RenterdLaunchConfiguration, std::string apiPassword,
                                        std::string timeoutMessage, bool isGenericWait, double timeoutSeconds,
                                        std::stop_token)>
            waitForAPIResponse;
        std::function<QCoro::Task<void>(bool suppressesAutomaticStart)> stopRenterdKeepingProtectedLaunch;
        std::function<void()> markRenterdStopped;
        // The service's generic refresh and peer work: a live-state pass, an automatic syncer peer
        // refresh, a consensus stall recovery or an account telemetry send still runs. None: idle.
        std::function<bool()> isGenericRefreshOrPeerWorkRunning;
        // Stops counting a telemetry send that its cancellation may have left marked as running.
        std::function<void()> stopCountingAccountTelemetry;
    };

    explicit RenterdProtectedCheckpointReadDaemon(Needs needs);
    ~RenterdProtectedCheckpointReadDaemon();
    RenterdProtectedCheckpointReadDaemon(const RenterdProtectedCheckpointReadDaemon&) = delete;
    RenterdProtectedCheckpointReadDaemon& operator=(const RenterdProtectedCheckpointReadDaemon&) = delete;

    // Starts the launch task when the quiescence authorisation is set, no state replacement is active
    // and the durable authority allows it; true without a new task while one runs or while the
    // available protected daemon still runs with its recorded identifier and answers.
    bool ensureProtectedCheckpointReadDaemon();
    // Throws databaseMaintenanceFailed unless the protected checkpoint-read daemon is the one running,
    // under an owner freeze that authorised it, with its API answering.
    void ensureProtectedCheckpointReadDaemonAvailable() const;
    // Stops the exact daemon, launches it again from the existing configuration, password and seed,
    // waits up to 120 s for its API and records its process. Any failure after the first stop stops the
    // exact daemon again before it is thrown.
    QCoro::Task<void> launchProtectedCheckpointReadDaemon(std::uint64_t authorizationGeneration,
                                                          std::uint64_t replacementGeneration,
                                                          std::stop_token token = {});
    // Proves that the recorded protected process is still the managed one and that its API answers.
    QCoro::Task<void> proveProtectedCheckpointReadDaemonAPI(std::stop_token token = {});
    // A proven, answering protected daemon: the available one proved again, or the launch task started
    // (or joined, when one runs) and then proved. databaseMaintenanceFailed while the launch is not
    // authorised after guarded-task quiescence or a state replacement runs.
    QCoro::Task<void> startProtectedCheckpointReadDaemon(std::stop_token token = {});
    // The daemon's chain and wallet position as a Fresh Installation may read it: `verify` (the
    // transaction's capability check) first, a proven protected daemon, both answers of that daemon
    // taken without migrating anything, then `verify`, the proof that the same process answered, and
    // `verify` once more before the answers are decoded. The first failure is thrown unchanged.
    QCoro::Task<std::pair<RenterdConsensusStateResponse, RenterdWalletStateResponse>>
    fetchConsensusAndWalletStateUnderAuthorization(std::function<void()> verify, std::stop_token token = {});
    // The protected daemon of a restored saved setup inside a guarded Fresh Installation: `verify` (the
    // transaction's capability check) around the grant after guarded-task quiescence, then the start
    // decision asked (`queueStart`, false when it queued nothing) and the daemon proved.
    QCoro::Task<void> queueProtectedLaunchForSavedSetupRestore(std::function<void()> verify,
                                                               std::function<bool()> queueStart,
                                                               std::stop_token token = {});
    // The arming of that restore: `verify` around the grant after guarded-task quiescence, and only
    // once the last check passed is the capability handed to `hold` (the start decision's), so that a
    // failed arming leaves nothing that could route a start.
    QCoro::Task<void> armSavedSetupRestore(std::function<void()> verify, std::function<void()> hold,
                                           std::stop_token token = {});

    // Quiesces (through the collaborator), suppresses automatic starts, marks the protected daemon
    // unavailable, stops the managed or adopted daemon and every other daemon of the data directory
    // (SIGTERM, then SIGKILL) and proves them gone (with provesAbsence, an unreadable process table
    // counts as not proved). Answers the launch authorisation generation found after quiescing.
    QCoro::Task<std::uint64_t> stopExactDaemon(bool cancelsPendingProtectedTasks,
                                               RenterdLaunchConfiguration configuration, bool provesAbsence,
                                               std::stop_token token = {});
    // The quiescing the owner freeze asks for (the collaborator's).
    void quiesceLifecycleForOwnerFreeze();
    // The service's own quiescing: cancels and keeps the lifecycle tasks, drops queued refreshes and
    // revokes the launch authorisation (its generation moves on).
    void quiesceLifecycle();

    // Starts the quarantine of a retained daemon unless one is stored already.
    void startRetainedOwnerFreezeDaemonQuarantine();
    // Stops a daemon retained across an owner freeze; keeps automatic starts suppressed when it cannot.
    QCoro::Task<void> runRetainedOwnerFreezeDaemonQuarantine(std::optional<std::string> identifier,
                                                             std::stop_token token = {});

    // Waits for every lifecycle task the quiescing cancelled and kept (their errors dropped, tasks kept
    // while it waits included), then for the generic refresh and peer work to end: at most 120 s, then
    // databaseMaintenanceFailed. A cancelled wait throws CancellationError.
    QCoro::Task<void> awaitGuardedTaskQuiescence(std::stop_token token = {});
    // The grant of the protected launch: the guarded tasks quiescent, the freeze and its durable
    // authority standing for this process, and no daemon of the saved configuration left after half a
    // second. Nothing but success grants it.
    QCoro::Task<void> authorizeProtectedLaunchAfterGuardedTaskQuiescence(std::stop_token token = {});
    // The grant alone, for a caller that proved the conditions itself; raises the generation, as every
    // revocation does, so a launch captured before either cannot complete.
    void authorizeLaunchAfterGuardedTaskQuiescence()
    {
        ++launchAuthorizationGeneration_;
        isLaunchAuthorizedAfterGuardedTaskQuiescence_ = true;
    }
    void revokeLaunchAuthorization();
    bool isLaunchAuthorizedAfterGuardedTaskQuiescence() const
    {
        return isLaunchAuthorizedAfterGuardedTaskQuiescence_;
    }
    std::uint64_t launchAuthorizationGeneration() const { return launchAuthorizationGeneration_; }

    // The launch proved this process and its API: the daemon is available for the freeze.
    void markAvailable(std::int32_t processIdentifier);
    // The protected daemon stopped or is being stopped.
    void markUnavailable();
    bool isAvailableForFreshInstallationOwnerFreeze() const { return isAvailable_; }
    std::optional<std::int32_t> processIdentifier() const { return processIdentifier_; }
    // Whether a protected daemon is available or recorded: it must not change what the daemon holds.
    bool isInUse() const { return isAvailable_ || processIdentifier_.has_value(); }
    // Whether the launch task or the quarantine task is stored and not finished.
    bool isLaunchTaskRunning() const;
    bool isQuarantineRunning() const;
    // The identifiers of the stored launch and quarantine tasks; none once a task cleared its slot.
    const std::optional<std::string>& launchTaskID() const { return launchTaskID_; }
    const std::optional<std::string>& quarantineTaskID() const { return quarantineTaskID_; }
    // The launch task handed to a caller that waits for its end; the slot is left empty.
    TaskHandle<void> takeLaunchTask() { return std::exchange(launchTask_, TaskHandle<void>()); }
    // Whether the lifecycle was quiesced for the freeze, so the daemon is owed a start after it.
    bool shouldResumeAfterOwnerFreeze() const { return shouldResumeAfterOwnerFreeze_; }
    // The default process check: the managed process runs and is the one the launch recorded.
    bool isManagedProcessTheProtectedOne() const;

private:
    enum class TaskSlot { launch, quarantine };
    QCoro::Task<void> runLaunchTask(std::string identifier, std::uint64_t authorizationGeneration,
                                    std::uint64_t replacementGeneration, std::stop_token token);
    // Empties the slot only when it still holds the task with this identifier.
    void clearTaskIfCurrent(const std::optional<std::string>& identifier, TaskSlot slot);
    std::string activeWalletSeedWithoutMigration() const;
    // Cancels a stored task and keeps its handle until the freeze ends.
    void captureTask(TaskHandle<void> task);

    Needs needs_;
    TaskHandle<void> launchTask_;
    std::optional<std::string> launchTaskID_;
    TaskHandle<void> quarantineTask_;
    std::optional<std::string> quarantineTaskID_;
    std::optional<std::int32_t> processIdentifier_;
    bool isAvailable_ = false;
    bool isLaunchAuthorizedAfterGuardedTaskQuiescence_ = false;
    std::uint64_t launchAuthorizationGeneration_ = 0;
    std::vector<TaskHandle<void>> capturedLifecycleTasks_;
    bool shouldResumeAfterOwnerFreeze_ = false;
};

} // namespace tess
