/*
 * Runs the life of the daemon that serves one data directory: it decides whether a start is
 * allowed, adopts a daemon that already answers or launches the bundled one, and restarts or stops
 * it. Control goes from startRenterdIfAllowed through runStartupTask and
 * prepareAndLaunchManagedDaemon to waitForAPIResponse; the end of a process returns through
 * handleDaemonTermination and scheduleAutomaticRestart to a new start. These steps share the
 * process handle, the stored tasks and a set of flags, and the process's callbacks hop to the main
 * thread before touching them. Coroutines hold a weak lifetime and ask it after awaits, because
 * the service may be gone.
 */
#include "renterd/supervisor/RenterdSupervisor.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumFirstResultTimeoutBox.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/RunDetached.h"
#include "core/runtime/Sleep.h"
#include "platform/EventLoop.h"
#include "platform/TimeSource.h"
#include "platform/base/DaemonBuildIdentity.h"
#include "platform/base/Paths.h"
#include "platform/process/ChildProcess.h"
#include "platform/process/ListeningSocket.h"
#include "renterd/RenterdServiceCollaborators.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/RenterdText.h"
#include "renterd/account/RenterdAccountActivity.h"
#include "renterd/client/RenterdAPIPassword.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/livestate/RenterdLiveState.h"
#include "renterd/livestate/RenterdLiveStateRefresher.h"
#include "renterd/maintenance/RenterdAutomaticConsensusMaintenance.h"
#include "renterd/objects/RenterdObjectTransfer.h"
#include "renterd/protected/RenterdProtectedCheckpointReadDaemon.h"
#include "renterd/records/RenterdJSON.h"
#include "renterd/records/RenterdReportsAndJournals.h"
#include "renterd/seed/RenterdSeedCustody.h"
#include "renterd/seed/RenterdWalletSeedCustody.h"
#include "renterd/supervisor/RenterdCommandLine.h"
#include "renterd/supervisor/RenterdConnectionSnapshot.h"
#include "renterd/supervisor/RenterdProcessTable.h"
#include "renterd/supervisor/RenterdRuntimeIdentity.h"

#include <algorithm>
#include <limits>
#include <system_error>

namespace tess {
namespace {

using namespace std::chrono_literals;

// The pause between two reads while waiting for an API. Adoption has its own, slower step of 500
// ms.
constexpr auto kAPIPollInterval = 250ms;

// A sentence without its closing full stop, for texts that continue after it.
std::string withoutFinalStop(std::string text)
{
    // Removes a whole run of closing stops: "disk full..." becomes "disk full". A text made of
    // stops alone ends up empty, and the empty test comes first so that back() is not called on
    // it.
    while (!text.empty() && text.back() == '.')
        text.pop_back();
    return text;
}

// The API waits use this kind of error too, so catching it does not by itself mean that database
// maintenance was at work.
[[noreturn]] void throwDatabaseMaintenanceFailed(const std::string& sentence)
{
    throw RenterdServiceError::withText(RenterdServiceError::Kind::databaseMaintenanceFailed, sentence);
}

// Thrown inside the launch preparation's try block, so the general handler there takes it like
// other launch failures.
BackupEngineError ownerFreezeRefusal()
{
    return BackupEngineError::stageFailed(
        "Fresh Installation owner freeze",
        "Preparing Ziz3 Oreve is unavailable while the exact Fresh Installation "
        "transaction preserves owner state.");
}

// A task slot holds work that has started and not yet ended.
bool isStored(const TaskHandle<void>& task)
{
    // Both tests are needed: a member keeps its handle after the task has ended, and validity
    // alone would make a finished startup task block the next start.
    return task.isValid() && !task.isFinished();
}

} // namespace

RenterdSupervisor::RenterdSupervisor(Needs needs) : needs_(std::move(needs)) {}

// Dropping the supervisor releases its fields only: the daemon keeps running. Its tasks are cancelled
// first, while everything they may touch still exists, and later callbacks of the daemon's process find
// the service gone.
RenterdSupervisor::~RenterdSupervisor()
{
    // The process object is shared and can outlive this supervisor, while both of its handlers
    // capture this supervisor.
    if (renterdProcess_) {
        renterdProcess_->removeOutputHandler();
        renterdProcess_->removeTerminationHandler();
    }
    renterdStartupTask_.cancel();
    automaticRestartTask_.cancel();
    diagnosticsStopTask_.cancel();
    policyReapplicationTask_.cancel();
    for (auto& task : daemonTerminationTasks_)
        task.cancel();
}

std::filesystem::path RenterdSupervisor::renterdDataDirectory() const
{
    return *needs_.collaborators.renterdDataDirectory();
}

// Returns the cached store as long as the collaborator names the same directory, and builds
// another when the name changed. The comparison is on the path's text, so the same folder spelled
// differently gets a new store. Callers share ownership, so a store replaced during their work
// stays alive until they let go of it.
std::shared_ptr<const RenterdSupervisor::LaunchSettingsStore> RenterdSupervisor::launchSettingsStore() const
{
    // Asked by every request: the folder is looked at where the collaborator keeps it, not copied.
    const auto directory = needs_.collaborators.renterdDataDirectory();
    {
        // Held for the comparison only: the store is built after this lock is released, so other
        // callers do not wait for that.
        std::lock_guard guard(launchSettingsStoreLock_);
        if (launchSettingsStore_ && launchSettingsStore_->requestedDirectory == directory->native())
            return launchSettingsStore_;
    }
    // The store's callback captures this supervisor, so a store that a caller still holds must not
    // be asked once the supervisor is gone.
    auto made = std::make_shared<const LaunchSettingsStore>(LaunchSettingsStore{
        directory->native(),
        RenterdLaunchConfigurationStore(*directory, [this] { return needs_.isOwnerFreezeActive(); })});
    // Two threads that both found no fitting store each build one. The later one stays cached, and
    // each caller still gets the store it made.
    std::lock_guard guard(launchSettingsStoreLock_);
    launchSettingsStore_ = made;
    return made;
}

// Gives the caller a copy that it may alter or keep across awaits. What the store throws while
// reading passes through, which is why many callers here wrap this call in a try block.
RenterdLaunchConfiguration RenterdSupervisor::currentLaunchConfiguration() const
{
    return *sharedLaunchConfiguration();
}

std::shared_ptr<const RenterdLaunchConfiguration> RenterdSupervisor::sharedLaunchConfiguration() const
{
    return launchSettingsStore()->store.sharedCurrentLaunchConfiguration();
}

// Goes through a store made for this one call, so what launchSettingsStore has cached takes no
// part in it.
RenterdLaunchConfiguration RenterdSupervisor::existingLaunchConfiguration() const
{
    return RenterdLaunchConfigurationStore(renterdDataDirectory(),
                                           [this] { return needs_.isOwnerFreezeActive(); })
        .existingLaunchConfiguration();
}

// Callers go on with the returned configuration and not with the one they passed in, as the launch
// preparation does after recording the wallet address.
RenterdLaunchConfiguration
RenterdSupervisor::persistLaunchConfiguration(const RenterdLaunchConfiguration& configuration) const
{
    return RenterdLaunchConfigurationStore(renterdDataDirectory(),
                                           [this] { return needs_.isOwnerFreezeActive(); })
        .persistLaunchConfiguration(configuration);
}

std::string RenterdSupervisor::localAPIPassword(const RenterdLaunchConfiguration& configuration) const
{
    // The qualification is needed: the plain name would find this member, which takes one
    // argument.
    return tess::localAPIPassword(configuration, needs_.isOwnerFreezeActive());
}

// Either writes the snapshot or notes that it is owed. An exception from the settings, the
// password or the write passes to the caller; during a launch it counts as a launch failure.
void RenterdSupervisor::persistWarpConnectionSnapshot()
{
    // Written once nothing holds automatic work: not under the owner freeze, nor while a test campaign
    // suspends scheduling or pins its seal suspension.
    if (needs_.isOwnerFreezeActive() || needs_.isAutomaticSchedulingSuspended() ||
        needs_.collaborators.campaignFenceState().isCampaignCleanupRecoverySealSuspensionPinned) {
        hasDeferredWarpConnectionSnapshot_ = true;
        return;
    }
    const auto configuration = currentLaunchConfiguration();
    const auto password = localAPIPassword(configuration);
    writeWarpConnectionSnapshot(configuration, password, now(), needs_.collaborators.sharedWarpRoot());
    // Cleared only after the write has returned, so a deferred snapshot whose write throws is
    // still marked as owed.
    hasDeferredWarpConnectionSnapshot_ = false;
}

// A resources directory that cannot be determined and an executable that is not there give the
// same error, so callers have one case to handle.
std::filesystem::path RenterdSupervisor::bundledDaemonExecutableURL() const
{
    std::filesystem::path executable;
    try {
        executable =
            paths::resourcesDirectory() / "BundledDuv3Ozodozu" / std::string(kBundledDaemonExecutableName);
    } catch (const std::exception&) {
        throw RenterdServiceError::plain(RenterdServiceError::Kind::missingBundledBinary);
    }
    std::error_code error;
    // With the error code argument a file system failure gives false and does not throw, so a path
    // that cannot be examined counts as a missing binary.
    if (!std::filesystem::is_regular_file(executable, error))
        throw RenterdServiceError::plain(RenterdServiceError::Kind::missingBundledBinary);
    return executable;
}

// The catch takes CancellationError as well, so a stopped token also reads as false. Callers
// therefore ask the token or the lifetime themselves before they act on the answer.
QCoro::Task<bool> RenterdSupervisor::isAnyMatchingDaemonRunning(RenterdLaunchConfiguration configuration,
                                                                std::stop_token token)
{
    // Callers that only look whether a daemon is there treat an unreadable table as none; the stops and
    // the absence proof, which must not be wrong, read it themselves and fail.
    try {
        // The qualification picks the free function; without it this member would call itself.
        const bool running = co_await tess::isAnyMatchingDaemonRunning(std::move(configuration), token);
        co_return running;
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<RenterdApplicationSupportCleanupReport>
RenterdSupervisor::runDataDirectoryHousekeepingDetached(RenterdLaunchConfiguration configuration,
                                                        std::stop_token token)
{
    // Both callables are copied out before the work starts, so the worker thread holds no
    // reference to this supervisor or its needs.
    auto housekeeping = needs_.collaborators.runDataDirectoryHousekeeping;
    auto freeze = needs_.collaborators.ownerFreezeIsActive;
    // The check runs on the worker: it reads only the token and the freeze gate (under its own lock).
    const auto mayContinue = [token, freeze] {
        if (token.stop_requested())
            return false;
        return !freeze();
    };
    auto work = [housekeeping, configuration = std::move(configuration), mayContinue] {
        return housekeeping(configuration, mayContinue);
    };
    auto report = co_await runDetached(std::move(work), token);
    co_return report;
}

// True means that startup work was begun, not that a daemon runs. The gates go from the general to
// the particular: owner freeze, policy and maintenance, seed recovery, a pending setup transition,
// a stop under way, suppression, the saved account, and last a launch that already exists. A
// refusal schedules no new attempt here.
bool RenterdSupervisor::startRenterdIfAllowed(bool resetsAutomaticStartSuppression,
                                              bool startsCleanForFreshSetup, bool allowsNewSeedCreation,
                                              bool allowsRecoveryLabTransitionStart)
{
    if (needs_.isOwnerFreezeActive()) {
        // The one daemon a start may bring up under the freeze is the protected checkpoint-read daemon,
        // and only while a guarded saved-setup restore holds its capability here and it still verifies.
        // While that restore runs no start may quarantine the daemon it launches.
        if (allowsRecoveryLabTransitionStart || freshInstallationSavedSetupRestoreAuthorization_) {
            // The flag alone starts nothing: the capability must be held as well, and it must
            // still verify.
            if (!freshInstallationSavedSetupRestoreAuthorization_)
                return false;
            try {
                verifyFreshInstallationOwnerMutationAuthorization(*freshInstallationSavedSetupRestoreAuthorization_);
            } catch (...) {
                // A capability that no longer matches the freeze starts nothing.
                return false;
            }
            // The gates further down are not asked on this path; the protected start's own answer
            // is returned.
            return needs_.ensureProtectedCheckpointReadDaemon();
        }
        // A start that needs the saved account would run the frozen setup's daemon: unless the engine
        // authorised the protected launch, that exact daemon is kept stopped instead.
        if (!allowsNewSeedCreation && !needs_.collaborators.isProtectedLaunchAuthorizedUnderOwnerFreeze())
            needs_.startRetainedOwnerFreezeDaemonQuarantine();
        return false;
    }
    // The gates the start decision owns; each one means "not now", and the waits that lift them ask
    // again. An account reset here that kept its seed is first restored from that seed: only the seed
    // recovery's own explicit start runs the daemon for it. A start without an account gives way to a
    // test campaign's suspensions, whose automatic work must not create or use an account.
    const bool needsSeedRecovery = needs_.seedCustody().currentAccountNeedsSeedRecoveryAfterLocalReset();
    const bool isSeedRecoveryStart =
        resetsAutomaticStartSuppression &&
        needs_.collaborators.operationGateState().activeKind == TessellariumOperationKind::seedRecovery;
    const bool waitsForSeedRecovery = needsSeedRecovery && !isSeedRecoveryStart;
    const bool heldBack = needs_.isNetworkSuspendedByInternetPolicy.get() ||
                          isRenterdStateReplacementActive_ || isLocalDatabaseMaintenanceActive_;
    // With automatic scheduling suspended, a start for a new seed is refused, while one for the
    // saved account passes unless it has to wait for seed recovery. Without the suspension, a
    // start for a new seed is refused by the pinned seal suspension but not by a needed seed
    // recovery. What holds back both kinds is already in the first value.
    bool refused = heldBack;
    if (needs_.isAutomaticSchedulingSuspended())
        refused = refused || allowsNewSeedCreation || waitsForSeedRecovery;
    else if (allowsNewSeedCreation)
        refused = refused ||
                  needs_.collaborators.campaignFenceState().isCampaignCleanupRecoverySealSuspensionPinned;
    else
        refused = refused || waitsForSeedRecovery;
    if (refused) {
        // Depends on the need alone, not on which gate refused, so a start held back by the
        // internet policy shows this text too when the account needs recovery.
        if (needsSeedRecovery)
            needs_.updateLiveState([](RenterdLiveState& state) {
                state.currentOperationDescription = "Waiting for the current account to be recovered.";
                state.lastErrorDescription.reset();
            });
        return false;
    }
    // Asked before the suppression is lifted, so a start refused for a pending transition leaves
    // the suppression as it was.
    if (!allowsRecoveryLabTransitionStart && needs_.hasPendingRecoveryLabTransaction()) {
        needs_.updateLiveState([](RenterdLiveState& state) {
            state.currentOperationDescription = "Recovering an interrupted setup transition.";
        });
        return false;
    }
    // A start asked while a stop is under way is not now, and leaves the stop's suppression alone.
    if (stopsUnderWay_ > 0)
        return false;
    // From here the suppression is lifted even if a later check refuses the start. The mark of the
    // application's termination is not lifted, so once it is set no start passes the next test.
    if (resetsAutomaticStartSuppression)
        isAutomaticStartSuppressed_ = false;
    if (isAutomaticStartSuppressed_ || didPrepareForApplicationTermination_)
        return false;
    // A start for the saved account needs that account first: without it no daemon is launched or
    // adopted for it, and an account that cannot be read is not retried as if the launch had failed.
    if (!allowsNewSeedCreation) {
        // Only its presence counts here. The launch later obtains the seed itself through
        // walletSeedForLaunch.
        std::optional<std::string> seed;
        try {
            seed = activeWalletSeedPhrase(currentLaunchConfiguration());
        } catch (...) {
            needs_.updateLiveState([](RenterdLiveState& state) {
                state.currentOperationDescription = "The saved account could not be read safely.";
            });
            needs_.recordFailure(std::current_exception());
            return false;
        }
        // Having no account is an ordinary state, so an old error text is cleared and none is
        // recorded.
        if (!seed) {
            needs_.updateLiveState([](RenterdLiveState& state) {
                state.currentOperationDescription = "Waiting for an account choice.";
                state.lastErrorDescription.reset();
            });
            return false;
        }
    }
    // One leftover of an earlier launch is enough to refuse: a handle, a refresh loop, a
    // preparation or an unfinished task. A handle whose process has ended blocks as well, so
    // callers that want a new launch must first have it forgotten, as resetLaunchState and
    // markRenterdStopped do.
    if (renterdProcess_ || needs_.liveStateRefresher.isRefreshScheduled() || isPreparingLaunch_ ||
        isStored(renterdStartupTask_))
        return false;
    // When runAutomaticRestart asks for the start, this is the handle of that very task, which is
    // why it does nothing more after asking.
    automaticRestartTask_ = TaskHandle<void>();
    // The mark of an earlier stop would otherwise make waitForAPIResponse cancel this launch and
    // keep scheduleAutomaticRestart from doing its work.
    didRequestTermination_ = false;
    needs_.logAction("Starting renterd.");
    renterdStartupTask_ =
        TaskHandle<void>::start([this, weak = needs_.serviceLifetime, allowsNewSeedCreation,
                                 startsCleanForFreshSetup](std::stop_token token) -> QCoro::Task<void> {
            if (!weak.expired())
                co_await runStartupTask(allowsNewSeedCreation, startsCleanForFreshSetup, token);
        });
    return true;
}

// Goes through housekeeping, adoption, the removal of a daemon that could not be adopted, and the
// launch, in this order. A fresh setup leaves out the adoption, so a daemon still serving the
// directory is stopped and not reused.
QCoro::Task<void> RenterdSupervisor::runStartupTask(bool allowsNewSeedCreation, bool startsCleanForFreshSetup,
                                                    std::stop_token token)
{
    const auto weak = needs_.serviceLifetime;
    // Asked again after awaits. The lifetime comes first, because the later terms read members
    // that must not be touched once the service is gone.
    const auto mustEnd = [&] {
        return weak.expired() || token.stop_requested() || needs_.isOwnerFreezeActive() ||
               (allowsNewSeedCreation && needs_.isAutomaticSchedulingSuspended());
    };
    if (mustEnd())
        co_return;
    co_await cleanStaleRenterdArtifacts(token);
    if (mustEnd())
        co_return;

    if (startsCleanForFreshSetup) {
        needs_.logAction(
            "Starting a clean renterd process for the fresh setup without adopting the daemon being "
            "replaced.");
    } else {
        const bool adopted = co_await adoptExistingDaemon(true, token);
        // False from the adoption can also mean that the wait was cut short, so the lifetime and
        // the token are asked here before a false answer is taken as leave to replace the daemon.
        if (adopted || weak.expired() || token.stop_requested())
            co_return;
    }

    std::optional<RenterdLaunchConfiguration> configuration;
    try {
        configuration = currentLaunchConfiguration();
    } catch (...) {
        // The launch sequence reads it again and reports the failure.
    }
    if (configuration) {
        // Kept and looked at after the block, so that a start that has meanwhile become unwanted
        // ends without recording an error.
        std::exception_ptr failure;
        try {
            // Read strictly: a table that cannot be read must not pass for "no daemon", or a second
            // daemon would be launched on the same data directory.
            const bool running = co_await tess::isAnyMatchingDaemonRunning(*configuration, token);
            throwIfCancelled(token);
            if (running && !weak.expired()) {
                needs_.logAction(
                    "The existing Ziz3 Oreve process could not be safely adopted. Stopping it before a "
                    "clean replacement launch.");
                co_await tess::stopMatchingDaemons(*configuration, token);
            }
        } catch (const CancellationError&) {
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        if (mustEnd())
            co_return;
        if (failure) {
            if (const auto description = errorDescriptionUnlessCancelled(failure))
                needs_.recordLastError(
                    "Tessellarium could not replace an unresponsive renterd process safely: " + *description);
            // The launch is given up here: an error while looking for or stopping the old daemon
            // leaves open whether one still uses the directory.
            co_return;
        }
    }
    co_await prepareAndLaunchManagedDaemon(allowsNewSeedCreation, token);
}

// Best effort: the exceptions of the cleanup end in here, and the startup task goes on to adoption
// and launch whether or not something was removed.
QCoro::Task<void> RenterdSupervisor::cleanStaleRenterdArtifacts(std::stop_token token)
{
    const auto weak = needs_.serviceLifetime;
    const auto mustStop = [&] {
        return weak.expired() || token.stop_requested() || needs_.isOwnerFreezeActive();
    };
    if (mustStop())
        co_return;
    RenterdApplicationSupportCleanupReport report;
    try {
        const auto configuration = currentLaunchConfiguration();
        if (mustStop())
            co_return;
        // A failure here ends the cleanup only. The launch preparation makes the same call again,
        // and there a failure counts as a failed launch.
        ensureOwnerOnlyDirectory(standardizedFilePath(configuration.dataDirectoryPath));
        report = co_await runDataDirectoryHousekeepingDetached(configuration, token);
    } catch (const CancellationError&) {
        co_return;
    } catch (const std::exception& error) {
        // What could not be removed is told, never counted as removed; the launch goes on.
        if (!mustStop())
            needs_.logAction(std::string("Application Support cleanup stopped: ") + error.what());
        co_return;
    } catch (...) {
        co_return;
    }
    // A cleanup that found nothing to remove leaves no line in the log.
    if (mustStop() || report.deletedItemCount() == 0)
        co_return;
    needs_.logAction("Application Support cleanup removed " + std::to_string(report.deletedItemCount()) +
                     " stale renterd artifact(s) and reclaimed " +
                     renterdFileStyleByteCount(report.reclaimedBytes) + ".");
}

// True means that a daemon of this build answered and that the supervisor's state now describes
// it. False covers the owner freeze, unreadable settings, another build, a time-out and a stop
// alike, so callers that need the difference ask the token and the lifetime themselves. The limit
// shortens the polling and the final refresh.
QCoro::Task<bool>
RenterdSupervisor::adoptExistingDaemon(bool refreshesLiveState, std::stop_token token,
                                       std::optional<std::chrono::system_clock::time_point> limit)
{
    const auto weak = needs_.serviceLifetime;
    const auto gone = [&] { return weak.expired() || token.stop_requested(); };
    if (needs_.isOwnerFreezeActive())
        co_return false;
    RenterdLaunchConfiguration configuration;
    std::string password;
    try {
        configuration = currentLaunchConfiguration();
        password = localAPIPassword(configuration);
    } catch (...) {
        co_return false;
    }
    bool matchingProcess = co_await isAnyMatchingDaemonRunning(configuration, token);
    if (gone())
        co_return false;
    // Without a matching process the deadline is now, so one failed read ends the attempt. With
    // one, reads are repeated for up to 15 s; a limit 4 s away cuts that to 4 s.
    auto deadline = now() + (matchingProcess ? std::chrono::seconds(15) : std::chrono::seconds(0));
    if (limit)
        deadline = std::min(deadline, *limit);
    // A live state that already shows a responsive API is not turned back to connecting.
    if (matchingProcess && !needs_.liveState.get().isApiResponsive)
        needs_.updateLiveState([](RenterdLiveState& state) {
            state.isProcessRunning = true;
            state.isApiResponsive = false;
            state.isConsensusSynced = false;
            state.currentOperationDescription = "Connecting to the existing Ziz3 Oreve process.";
            state.lastErrorDescription.reset();
        });
    if (needs_.isOwnerFreezeActive())
        co_return false;

    while (true) {
        bool identityMatches = false;
        bool answered = false;
        // A read that throws counts as no answer yet, whether nothing listens, another program
        // holds the port or the request failed.
        try {
            identityMatches = co_await readRuntimeIdentity(configuration, password, token);
            answered = true;
        } catch (...) {
        }
        if (gone())
            co_return false;
        if (answered) {
            // An answer from another build is final. More polling would reach the same daemon, so
            // the caller is left to replace it.
            if (!identityMatches) {
                needs_.logAction(
                    "The existing Ziz3 Oreve runtime does not match this app build. Replacing it.");
                co_return false;
            }
            break;
        }
        if (!matchingProcess || now() >= deadline)
            co_return false;
        try {
            co_await sleepFor(500ms, token);
        } catch (const CancellationError&) {
            co_return false;
        }
        if (gone() || needs_.isOwnerFreezeActive())
            co_return false;
        // Looked up in each round: once the process has gone, the loop makes one more read and
        // then gives up without using the rest of its time.
        matchingProcess = co_await isAnyMatchingDaemonRunning(configuration, token);
        if (gone() || needs_.isOwnerFreezeActive())
            co_return false;
    }

    if (needs_.isOwnerFreezeActive())
        co_return false;
    // A daemon of this data folder answers on the address: no other program holds it.
    addressHeldByAnotherProgram_.reset();
    // A managed process that runs keeps its handle and counts as having answered. Otherwise the
    // daemon was not launched through the current handle, so the handle and its launch dates are
    // dropped, and a later stop finds the daemon through the process table.
    if (renterdProcess_ && renterdProcess_->isRunning()) {
        didReachStableApiStateForCurrentLaunch_ = true;
    } else {
        forgetManagedProcess(true);
        currentManagedLaunchDate_.reset();
        lastSuccessfulApiResponseDate_.reset();
        transientApiRefreshFailureStartDate_.reset();
        didReachStableApiStateForCurrentLaunch_ = false;
    }
    // An answer ends the row of failures, so the next unexpected end begins again with a delay of
    // 1 s.
    unexpectedTerminationCount_ = 0;
    lastSuccessfulApiResponseDate_ = now();
    transientApiRefreshFailureStartDate_.reset();
    isRecoveryLabSeedRecoveryMode_ = hasRecoveryLabContractFormationMarker(configuration);

    // While scheduling is suspended the daemon counts as adopted only after the call to disable
    // its autopilot has returned; if that call throws, the answer is false although the API
    // responded.
    if (needs_.isAutomaticSchedulingSuspended()) {
        try {
            auto disable = needs_.collaborators.ensureAutopilotDisabled;
            co_await disable(configuration, password, token);
        } catch (...) {
            co_return false;
        }
    } else if (isRecoveryLabSeedRecoveryMode_) {
        auto suppress = needs_.collaborators.enforceSeedRecoveryAutopilotSuppression;
        co_await suppress(token);
    }
    if (gone())
        co_return false;

    needs_.updateLiveState([](RenterdLiveState& state) {
        state.isProcessRunning = true;
        state.isApiResponsive = true;
        state.currentOperationDescription = "Connected to an existing renterd daemon.";
        state.lastErrorDescription.reset();
    });
    if (refreshesLiveState) {
        auto& refresher = needs_.liveStateRefresher;
        refresher.scheduleLiveStateRefresh(configuration, password);
        // Without a limit the caller waits for one whole refresh, however long it takes.
        if (!limit) {
            co_await refresher.refreshLiveState(configuration, password, token);
        } else {
            // A step with a deadline waits for this refresh only until then: two passes over a slow
            // daemon took it seconds past its deadline. The refresh loop started above reads the
            // daemon again, so the live state is still brought up to date.
            using Box = TessellariumFirstResultTimeoutBox<void>;
            // A limit that has already passed gives zero and not a negative time.
            const auto left = std::max(*limit - now(), std::chrono::system_clock::duration::zero());
            // Named, never a temporary inside the co_await: GCC 12 destroys such temporaries twice.
            auto race = Box::race(
                std::make_shared<Box>(),
                [&refresher, configuration, password](std::stop_token raceToken) -> QCoro::Task<void> {
                    co_await refresher.refreshLiveState(configuration, password, raceToken);
                },
                std::chrono::duration<double>(left).count(),
                [] { return std::make_exception_ptr(CancellationError()); }, token);
            // The time-out arrives as the CancellationError made above. It does not undo the
            // adoption: the answer depends only on whether the service still exists.
            try {
                co_await std::move(race);
            } catch (const CancellationError&) {
            }
        }
    }
    co_return !weak.expired();
}

// Guards the recoveries against cutting into a start, a stop, maintenance or a replacement that
// already owns the daemon. The refusal is a CancellationError, so it ends the recovery like a
// stop. The owner freeze is not among its terms and has to be asked separately.
void RenterdSupervisor::throwIfLifecycleTransitionActive() const
{
    if (isPreparingLaunch_ || isStored(renterdStartupTask_) ||
        needs_.isNetworkSuspendedByInternetPolicy.get() || isLocalDatabaseMaintenanceActive_ ||
        isRenterdStateReplacementActive_ || didRequestTermination_ || isAutomaticStartSuppressed_)
        throw CancellationError();
}

// Lets go of the handle without signalling the process, which goes on running if it was. With
// false the termination handler stays, and a later exit still reaches handleDaemonTermination,
// which ignores it as superseded. The pipe must be closed before the reset, since closing it needs
// the handle.
void RenterdSupervisor::forgetManagedProcess(bool removesTerminationHandler)
{
    if (renterdProcess_ && removesTerminationHandler)
        renterdProcess_->removeTerminationHandler();
    closeOutputPipe();
    renterdProcess_.reset();
}

// Raises isPreparingLaunch_ and has to lower it on its way out while the service lives: as long as
// it is up, startRenterdIfAllowed and the restart task refuse. A failure first tries to adopt a
// daemon that may have the address, then shows a state and schedules a restart.
QCoro::Task<void> RenterdSupervisor::prepareAndLaunchManagedDaemon(bool allowsNewSeedCreation,
                                                                   std::stop_token token)
{
    if (isPreparingLaunch_ || token.stop_requested())
        co_return;
    if (needs_.isOwnerFreezeActive())
        co_return;
    if (allowsNewSeedCreation && needs_.isAutomaticSchedulingSuspended())
        co_return;
    const auto weak = needs_.serviceLifetime;
    isPreparingLaunch_ = true;
    automaticRestartTask_ = TaskHandle<void>();
    needs_.updateLiveState([](RenterdLiveState& state) {
        state.currentOperationDescription = "Preparing renterd...";
        state.lastErrorDescription.reset();
    });

    // Asked between the steps, so that a stop or a freeze takes effect before the next one changes
    // something on disk or launches a process.
    const auto checkCancellationAndFreeze = [&] {
        throwIfCancelled(token);
        if (needs_.isOwnerFreezeActive())
            throw ownerFreezeRefusal();
    };
    std::exception_ptr failure;
    try {
        checkCancellationAndFreeze();
        // Looked up first, so a missing executable ends the launch before a directory is prepared
        // or a password is read.
        const auto executable = bundledDaemonExecutableURL();
        auto configuration = currentLaunchConfiguration();
        checkCancellationAndFreeze();
        ensureOwnerOnlyDirectory(standardizedFilePath(configuration.dataDirectoryPath));
        isRecoveryLabSeedRecoveryMode_ = hasRecoveryLabContractFormationMarker(configuration);
        const auto password = localAPIPassword(configuration);
        checkCancellationAndFreeze();
        persistWarpConnectionSnapshot();

        const auto seed = co_await needs_.seedCustody().walletSeedForLaunch(executable, configuration,
                                                                            allowsNewSeedCreation, token);
        // Obtaining the seed suspends this coroutine, so the reasons against a launch are asked
        // again. Leaving here records no error and schedules no restart.
        if (token.stop_requested() || needs_.isOwnerFreezeActive() ||
            (allowsNewSeedCreation && needs_.isAutomaticSchedulingSuspended()) ||
            isAutomaticStartSuppressed_ || needs_.isNetworkSuspendedByInternetPolicy.get()) {
            isPreparingLaunch_ = false;
            co_return;
        }
        // Reached only after the seed was obtained, so a launch that fails to get its seed leaves
        // these older entries where they are.
        deleteLegacyRenterdKeychainSecret(kLegacyRenterdAPIPasswordAccount);
        deleteLegacyRenterdKeychainSecret(kLegacyRenterdSeedAccount);
        if (seed.walletAddress) {
            checkCancellationAndFreeze();
            // Recorded before the launch, so the address is already stored if the daemon fails to
            // come up. The returned configuration is the one used from here on.
            auto recorded = configuration;
            recorded.generatedWalletAddress = seed.walletAddress;
            configuration = persistLaunchConfiguration(recorded);
        }

        launchRenterdProcess(executable, configuration, password, seed.seedPhrase, seed.walletAddress, true);
        // Names the new process, so an answer from another daemon does not count, and its early
        // end breaks off the wait with LaunchedDaemonEnded and does not use up the 120 s.
        co_await waitForAPIResponse(configuration, password,
                                    "renterd launched but did not expose its API in time.", true, 120, token,
                                    renterdProcess_);

        if (!token.stop_requested() && !isAutomaticStartSuppressed_ &&
            !needs_.isNetworkSuspendedByInternetPolicy.get()) {
            if (isRecoveryLabSeedRecoveryMode_) {
                auto suppress = needs_.collaborators.enforceSeedRecoveryAutopilotSuppression;
                co_await suppress(token);
                if (weak.expired())
                    co_return;
            }
            needs_.liveStateRefresher.scheduleLiveStateRefresh(configuration, password);
            co_await needs_.liveStateRefresher.refreshLiveState(configuration, password, token);
        } else if (auto process = renterdProcess_) {
            // The start was interrupted while the daemon came up: it is not left running unwatched.
            co_await stopManagedDaemon(process);
        }
        if (!weak.expired())
            isPreparingLaunch_ = false;
        co_return;
    } catch (const LaunchedDaemonEnded&) {
        // The daemon ended before its API answered (its address taken, for one): its termination
        // handling has said why and owns the restart, which must not find this launch still preparing.
        if (!weak.expired())
            isPreparingLaunch_ = false;
        co_return;
    } catch (...) {
        // The adoption further down has to be awaited, which C++ does not allow inside a handler,
        // so the exception is kept until after it.
        failure = std::current_exception();
    }
    if (weak.expired())
        co_return;

    // A launch that was ended on purpose is no failure: nothing is recorded and no restart is
    // scheduled.
    if (token.stop_requested() || didRequestTermination_ || didPrepareForApplicationTermination_ ||
        isAutomaticStartSuppressed_ || needs_.isNetworkSuspendedByInternetPolicy.get()) {
        isPreparingLaunch_ = false;
        co_return;
    }
    // Thrown again just to look at its type. What does not match falls through the empty handler,
    // and the stored exception is still there for the report below.
    try {
        std::rethrow_exception(failure);
    } catch (const RenterdServiceError& error) {
        // Another attempt would meet the same missing account, so the state shows that a choice is
        // needed and no restart is scheduled.
        if (error.is(RenterdServiceError::Kind::newSeedGenerationRequiresExplicitSetup)) {
            needs_.updateLiveState([](RenterdLiveState& state) {
                state.isProcessRunning = false;
                state.isApiResponsive = false;
                state.isConsensusSynced = false;
                state.currentOperationDescription = "Waiting for an account choice.";
                state.lastErrorDescription.reset();
            });
            isPreparingLaunch_ = false;
            co_return;
        }
    } catch (...) {
    }

    // The launch may have failed because another daemon of this data directory already has the
    // address. If that one answers with the right identity it is used and the failure is not
    // reported.
    const bool adopted = co_await adoptExistingDaemon(true, token);
    if (weak.expired())
        co_return;
    if (adopted || token.stop_requested()) {
        isPreparingLaunch_ = false;
        co_return;
    }
    const bool stillRunning = renterdProcess_ && renterdProcess_->isRunning();
    const bool refreshUnderWay = needs_.liveStateRefresher.isRefreshScheduled();
    needs_.updateLiveState([&](RenterdLiveState& state) {
        state.isProcessRunning = stillRunning && !refreshUnderWay;
        state.isApiResponsive = false;
        state.isConsensusSynced = false;
    });
    // Three outcomes: an owned process that still runs without a refresh loop is given more time
    // and shows no error; otherwise, outside a seed recovery and an allowed fresh consensus
    // transition, the failure is shown; during one of those two a calm reconnecting text takes its
    // place. A restart is asked for in the three cases alike, unless a stop was requested.
    const auto gateState = needs_.collaborators.operationGateState();
    if (stillRunning && !refreshUnderWay) {
        needs_.updateLiveState([](RenterdLiveState& state) {
            state.currentOperationDescription = "Ziz3 Oreve is still starting. Retrying automatically.";
            state.lastErrorDescription.reset();
        });
        needs_.logAction(
            "The owned Ziz3 Oreve process needed longer to expose its API. Tessellarium kept the account "
            "safe and scheduled automatic recovery.");
    } else if (gateState.activeKind != TessellariumOperationKind::seedRecovery &&
               !(needs_.allowsRecoveryLabFreshConsensusTransitionStart &&
                 needs_.allowsRecoveryLabFreshConsensusTransitionStart())) {
        needs_.updateLiveState(
            [](RenterdLiveState& state) { state.currentOperationDescription = "renterd failed to launch."; });
        needs_.recordFailure(failure);
    } else {
        needs_.updateLiveState([](RenterdLiveState& state) {
            state.currentOperationDescription = "Ziz3 Oreve is reconnecting in the background.";
            state.lastErrorDescription.reset();
        });
        needs_.logAction(
            "Setup or seed recovery kept its verified account state while Ziz3 Oreve retried an interrupted "
            "startup in the background.");
    }
    if (!didRequestTermination_)
        scheduleAutomaticRestart();
    // Lowered after the restart was scheduled. The restart task sleeps for at least 1 s before it
    // tests this flag, so it does not find the old value.
    isPreparingLaunch_ = false;
}

// Starts the process and installs its handle without waiting for the API. If the launch throws, no
// handle is installed and the exception goes to the caller. Without the log file the trimming is
// skipped and the argument builder is told so.
void RenterdSupervisor::launchRenterdProcess(const std::filesystem::path& executable,
                                             const RenterdLaunchConfiguration& configuration,
                                             const std::string& apiPassword, const std::string& seedPhrase,
                                             const std::optional<std::string>& walletAddress,
                                             bool usesLogFile)
{
    if (usesLogFile) {
        try {
            if (const auto reclaimed = trimDaemonLogFile(standardizedFilePath(configuration.logFilePath)))
                needs_.logAction("Trimmed the previous Ziz3 Oreve diagnostic log and reclaimed " +
                                 renterdFileStyleByteCount(*reclaimed) + ".");
        } catch (const std::exception& error) {
            // A log that cannot be trimmed does not stop the daemon. The final stop is taken off
            // the reason because the sentence adds its own: "disk full." gives "disk full. Startup
            // continued."
            needs_.appendActivity("renterd", "error",
                                  "The previous Ziz3 Oreve diagnostic log could not be trimmed safely: " +
                                      withoutFinalStop(error.what()) + ". Startup continued.");
        }
    }

    bool disablesAutopilot = false;
    // A marker in the data directory switches the mode on and keeps the autopilot off. Without
    // one, a mode that is already on, the owner freeze or suspended scheduling does the same. This
    // method does not clear the mode; adoption and launch preparation do, when they read the
    // marker again.
    if (hasRecoveryLabContractFormationMarker(configuration)) {
        isRecoveryLabSeedRecoveryMode_ = true;
        disablesAutopilot = true;
    } else {
        disablesAutopilot = isRecoveryLabSeedRecoveryMode_ || needs_.isOwnerFreezeActive() ||
                            needs_.isAutomaticSchedulingSuspended();
    }

    ChildProcessLaunch launch;
    launch.executable = executable;
    launch.arguments = buildDaemonArguments(configuration, disablesAutopilot, !usesLogFile);
    launch.workingDirectory = std::filesystem::path(standardizedFilePath(configuration.dataDirectoryPath));
    // The password and the seed phrase travel in the environment. The argument list is built from
    // the configuration without them, since a command line can be read in the process table.
    launch.environment = buildDaemonEnvironment(currentProcessEnvironment(), apiPassword, seedPhrase);

    // Both handlers run on the process's own threads; they decode or capture and then hop to the main
    // thread, where the service is looked up again (it may be gone by then).
    auto output = [this, weak = needs_.serviceLifetime](std::string_view chunk) {
        if (chunk.empty())
            return;
        // The view is not carried into the posted call: the text is decoded now and captured by
        // value, because the call runs later.
        eventloop::postToMainThread([this, weak, text = decodeUTF8Replacing(chunk)] {
            if (!weak.expired())
                handleDaemonOutputText(text);
        });
    };
    auto termination = [this, weak = needs_.serviceLifetime](const std::shared_ptr<ChildProcess>& process) {
        // The captured shared pointer keeps the process object, with its exit status, until the
        // main thread has dealt with it.
        eventloop::postToMainThread([this, weak, process] {
            if (weak.expired())
                return;
            // Finished tasks are swept out when the next one arrives, so the list does not grow
            // with the restarts. The unfinished ones stay for the destructor to cancel.
            std::erase_if(daemonTerminationTasks_,
                          [](const TaskHandle<void>& task) { return task.isFinished(); });
            daemonTerminationTasks_.push_back(
                TaskHandle<void>::start([this, weak, process](std::stop_token token) -> QCoro::Task<void> {
                    if (!weak.expired())
                        co_await handleDaemonTermination(process, token);
                }));
        });
    };
    // The end of a process is posted to the main thread, so even one that exits at once is handled
    // after its handle was installed and is not taken for superseded.
    installManagedProcess(ChildProcess::launch(launch, std::move(output), std::move(termination)));

    // An address recorded in the configuration wins; the one passed in is used when there is none.
    const auto publishedAddress =
        configuration.generatedWalletAddress ? configuration.generatedWalletAddress : walletAddress;
    needs_.updateLiveState([&](RenterdLiveState& state) {
        state.walletAddress = publishedAddress;
        state.isProcessRunning = true;
        state.isApiResponsive = false;
        state.currentOperationDescription = "Launching renterd on " + configuration.httpAddress + "...";
        state.lastErrorDescription.reset();
    });
}

// Begins the bookkeeping of a launch from scratch. The count of unexpected ends is left alone on
// purpose of the delays: a daemon that keeps ending before it answers waits longer from one
// attempt to the next, until an answer sets the count back.
void RenterdSupervisor::installManagedProcess(std::shared_ptr<ChildProcess> process)
{
    renterdProcess_ = std::move(process);
    hasOutputPipe_ = true;
    automaticRestartTask_ = TaskHandle<void>();
    resetOutputCapture();
    currentManagedLaunchDate_ = now();
    didReachStableApiStateForCurrentLaunch_ = false;
    lastSuccessfulApiResponseDate_.reset();
    transientApiRefreshFailureStartDate_.reset();
}

// Called when the API has answered. It ends a period of failed refreshes and, for the first answer
// of a managed launch, marks that launch as stable.
void RenterdSupervisor::recordAPIAnswer(bool clearsLaunchDiagnostic)
{
    addressHeldByAnotherProgram_.reset();
    lastSuccessfulApiResponseDate_ = now();
    transientApiRefreshFailureStartDate_.reset();
    // Later answers of the same launch skip this block. So does an adopted daemon without a
    // handle, whose count adoptExistingDaemon has already set back.
    if (renterdProcess_ && !didReachStableApiStateForCurrentLaunch_) {
        didReachStableApiStateForCurrentLaunch_ = true;
        unexpectedTerminationCount_ = 0;
        if (clearsLaunchDiagnostic)
            outputCapture_.clearLaunchFailureDiagnostic();
    }
}

void RenterdSupervisor::recordAPIRefreshFailure()
{
    // Keeps the time of the first failure in a row. Later failures leave it alone, so the length
    // of the outage can be measured, and the next answer clears it.
    if (!transientApiRefreshFailureStartDate_)
        transientApiRefreshFailureStartDate_ = now();
}

// Returns only after a daemon of this build has answered; the other ways out are exceptions. With
// a launched process the answer must come from that process, without one from any daemon of this
// data directory. An answer from another build counts as none and is polled until the time-out. A
// generic wait is also refused while the owner freeze holds.
QCoro::Task<void> RenterdSupervisor::waitForAPIResponse(RenterdLaunchConfiguration configuration,
                                                        std::string apiPassword, std::string timeoutMessage,
                                                        bool isGenericWait, double timeoutSeconds,
                                                        std::stop_token token,
                                                        std::shared_ptr<ChildProcess> launched)
{
    const auto weak = needs_.serviceLifetime;
    if (isGenericWait && needs_.isOwnerFreezeActive())
        throwDatabaseMaintenanceFailed(
            "Fresh Installation owner freeze rejected generic Ziz3 Oreve API recovery.");
    // The seconds may be a fraction, so they are converted to whole nanoseconds: 0.25 becomes
    // 250,000,000.
    const auto deadline = now() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::duration<double>(timeoutSeconds));
    while (now() < deadline) {
        // Asked before each read and once more after an answer, since the freeze may begin while
        // the read is under way.
        if (isGenericWait && needs_.isOwnerFreezeActive())
            throwDatabaseMaintenanceFailed(
                "Fresh Installation owner freeze began during generic Ziz3 Oreve API recovery.");
        // A wanted end of the wait is a cancellation, so it is not reported as a daemon that
        // failed to answer.
        if (token.stop_requested() || didRequestTermination_ || didPrepareForApplicationTermination_ ||
            isAutomaticStartSuppressed_ || needs_.isNetworkSuspendedByInternetPolicy.get())
            throw CancellationError();
        bool answered = false;
        try {
            // The launched daemon itself; a generic wait is for whichever daemon of this data folder
            // answers. The managed handle may be a second launch that lost the address to the first
            // one, which is this program's daemon too and no other program.
            std::optional<std::int32_t> expected;
            if (launched)
                expected = launched->processIdentifier();
            answered = co_await readRuntimeIdentity(configuration, apiPassword, token, expected);
        } catch (...) {
            // Not answering yet, or answering with the wrong password: the daemon may still be starting.
        }
        // Asked outside the try block: the read throws CancellationError for a vanished service as
        // well, but the handler above swallows it, and the next lines need members.
        if (weak.expired())
            throw CancellationError();
        throwIfCancelled(token);
        if (answered) {
            if (isGenericWait && needs_.isOwnerFreezeActive())
                throwDatabaseMaintenanceFailed(
                    "Fresh Installation owner freeze rejected a generic Ziz3 Oreve API result.");
            needs_.updateLiveState([](RenterdLiveState& state) {
                state.isProcessRunning = true;
                state.isApiResponsive = true;
            });
            // False keeps the diagnostic collected for this launch; recordAPIAnswer would
            // otherwise clear it at the first answer.
            recordAPIAnswer(false);
            needs_.updateLiveState([](RenterdLiveState& state) { state.lastErrorDescription.reset(); });
            // Starts the refresh loop only when none is scheduled. A wait that is not generic
            // leaves this to its caller.
            if (isGenericWait && !needs_.liveStateRefresher.isRefreshScheduled())
                needs_.liveStateRefresher.scheduleLiveStateRefresh(configuration, apiPassword);
            co_return;
        }
        // Comes after the read, so an answer wins over an exit seen in the same round. The handle
        // is compared too: if it was forgotten or replaced meanwhile, this wait is for a process
        // that is no longer the managed one.
        if (launched && (renterdProcess_ != launched || !launched->isRunning()))
            throw LaunchedDaemonEnded{};
        // No daemon can answer on an address another program holds: a wait for whichever daemon runs
        // ends with that reason instead of its time-out (the restarts go on meanwhile).
        if (!launched)
            if (auto reason = cannotRunReason())
                throwDatabaseMaintenanceFailed(*reason);
        co_await sleepFor(kAPIPollInterval, token);
        if (weak.expired())
            throw CancellationError();
    }
    throwDatabaseMaintenanceFailed(timeoutMessage);
}

// True and false are both answers: false means that both requests were answered by a daemon that
// is not this build's. Whatever prevents such an answer is thrown, so a polling caller can tell
// "wrong daemon" from "not yet".
QCoro::Task<bool> RenterdSupervisor::readRuntimeIdentity(RenterdLaunchConfiguration configuration,
                                                         std::string apiPassword, std::stop_token token,
                                                         std::optional<std::int32_t> process)
{
    const auto weak = needs_.serviceLifetime;
    // Whoever listens on the port gets the password with the first request: another program that took
    // the port first (the daemon then fails to listen) must never see it.
    auto listener = needs_.collaborators.isDaemonListener;
    const bool isDaemon = co_await listener(configuration, process, token);
    if (weak.expired())
        throw CancellationError();
    throwIfCancelled(token);
    if (!isDaemon) {
        // A daemon that has not bound its port yet is no other program: while nothing listens there is
        // nothing to tell, and the refusal is told once something that is not the daemon does.
        const auto port = portOfDaemonAddress(configuration.httpAddress);
        // The look at the socket tables runs on a worker thread. An address that names no port
        // gives false and ends like one on which nothing listens.
        auto looking = runDetached([port] { return port && !listeningSocketInodes(*port).empty(); }, token);
        const bool somethingListens = co_await std::move(looking);
        if (weak.expired())
            throw CancellationError();
        throwIfCancelled(token);
        if (!somethingListens)
            throw std::runtime_error("Nothing listens on the daemon's address yet.");
        // Another daemon of this data folder (one this program launched) is not the process asked
        // for, but it is no other program either: nothing is told, and the caller waits on.
        if (process) {
            // Asked again without a process, so any matching daemon counts this time.
            const bool ours = co_await listener(configuration, std::nullopt, token);
            if (weak.expired())
                throw CancellationError();
            throwIfCancelled(token);
            if (ours)
                throw std::runtime_error(
                    "Another daemon of this data folder listens on the daemon's address.");
        }
        // The callers poll several times a second, so the refusal is logged once. The flag is
        // lowered as soon as the listener is found to be the daemon, and a later refusal is logged
        // again.
        if (!listenerRefusalLogged_) {
            listenerRefusalLogged_ = true;
            needs_.logAction("Another program listens on " + configuration.httpAddress +
                             "; Tessellarium did not send it the daemon's API password.");
        }
        throw std::runtime_error("The daemon's address is held by another program.");
    }
    listenerRefusalLogged_ = false;
    // Run before each of the two requests. The client is a member of the needs, so the lifetime
    // has to be asked before it is reached.
    const auto admit = [this, &weak] {
        if (weak.expired())
            throw CancellationError();
        needs_.client.admit();
    };
    // Named strings: GCC 12 mishandles string literals inside a co_await expression.
    const std::string get = "GET";
    const std::string busState = "/api/bus/state";
    const std::string workerMemory = "/api/worker/memory";
    admit();
    const auto stateAnswer = co_await needs_.client.sendDaemonRequest(
        get, busState, std::nullopt, RenterdDaemonClient::kAPIRequestTimeout, configuration.httpAddress,
        apiPassword, std::nullopt, token);
    const auto state = decodeRenterdJSON<RenterdBusStateResponse>(stateAnswer.body);
    throwIfCancelled(token);
    admit();
    const auto memoryAnswer = co_await needs_.client.sendDaemonRequest(
        get, workerMemory, std::nullopt, RenterdDaemonClient::kAPIRequestTimeout, configuration.httpAddress,
        apiPassword, std::nullopt, token);
    const auto memory = decodeRenterdJSON<RenterdWorkerMemoryResponse>(memoryAnswer.body);
    // A total above 9223372036854775807 becomes -1, because a plain cast would give some other
    // negative number; 1024 stays 1024.
    const auto asSigned = [](std::uint64_t value) {
        return value > static_cast<std::uint64_t>(INT64_MAX) ? std::int64_t{-1}
                                                             : static_cast<std::int64_t>(value);
    };
    co_return isExpectedRuntimeIdentity(state.version, state.commit, asSigned(memory.upload.total),
                                        asSigned(memory.download.total), daemonbuild::kBuildIdentifier);
}

void RenterdSupervisor::handleDaemonOutputText(std::string_view chunk)
{
    // The capture keeps what it needs from the chunk and returns a text only when there is a new
    // status to show.
    if (const auto status =
            outputCapture_.handleDaemonOutputText(chunk, needs_.liveState.get().isApiResponsive))
        needs_.updateLiveState([&](RenterdLiveState& state) { state.currentOperationDescription = *status; });
    // The output and the end of the process reach the main thread in either order: when the end was
    // handled first, the reason the daemon gave replaces the plain exit text.
    // A daemon adopted meanwhile answers on that address: the late reason is not another program's.
    if (!renterdProcess_ && outputCapture_.consumeAddressInUse() && !needs_.liveState.get().isApiResponsive) {
        // The condition tests the handle before it consumes the mark, so while a process is still
        // held the mark stays there for handleDaemonTermination.
        recordAddressHeldByAnotherProgram();
        needs_.recordLastError(addressInUseDescription());
    }
}

// Keeps the address and not a mere flag, so that cannotRunReason can drop the reason once the
// daemon is set up for another address. An adoption or an API answer clears it.
void RenterdSupervisor::recordAddressHeldByAnotherProgram()
{
    try {
        addressHeldByAnotherProgram_ = currentLaunchConfiguration().httpAddress;
    } catch (...) {
        // Without a configuration there is no address to tell a later one apart from.
        addressHeldByAnotherProgram_ = std::string();
    }
}

// Gives waitForAPIResponse a reason to stop early. If the settings cannot be read, the comparison
// is skipped and the recorded reason stands.
std::optional<std::string> RenterdSupervisor::cannotRunReason() const
{
    if (!addressHeldByAnotherProgram_)
        return std::nullopt;
    // A daemon set up for another address since may well listen there.
    try {
        if (currentLaunchConfiguration().httpAddress != *addressHeldByAnotherProgram_)
            return std::nullopt;
    } catch (...) {
    }
    return addressInUseDescription();
}

// Unreadable settings do not make this fail: the sentence then says "its address" in place of the
// real one.
std::string RenterdSupervisor::addressInUseDescription() const
{
    std::string address = "its address";
    try {
        address = currentLaunchConfiguration().httpAddress;
    } catch (...) {
    }
    return "Ziz3 Oreve could not listen on " + address +
           ": the address is in use by another program. Quit that program, or choose a free address with "
           "TESS_DAEMON_HTTP.";
}

// Has to run before the next launch, because installManagedProcess resets the output capture from
// which the diagnostic is made.
void RenterdSupervisor::recordLaunchFailureDiagnostic(const ChildProcess& process, std::string_view context)
{
    outputCapture_.recordLaunchFailureDiagnostic(
        context, RenterdProcessExit{process.processIdentifier(), process.terminationStatus(),
                                    static_cast<int>(process.terminationReason())});
}

bool RenterdSupervisor::isCleanDaemonExit(const ChildProcess& process) const
{
    return outputCapture_.isCleanDaemonExit(process.terminationStatus());
}

// A launch without a known start passes 0 seconds together with the flag, so the zero can be told
// apart from a daemon that ended at once.
std::string RenterdSupervisor::daemonExitDescription(const ChildProcess& process, double secondsSinceLaunch,
                                                     bool hasNoLaunchTime) const
{
    return outputCapture_.daemonExitDescription(process.terminationStatus(), secondsSinceLaunch,
                                                hasNoLaunchTime, didReachStableApiStateForCurrentLaunch_);
}

// Not a coroutine itself: the authorisation is withdrawn at the moment of the call, and the task
// that does the stopping is then handed to the caller.
QCoro::Task<void> RenterdSupervisor::stopRenterd(bool suppressesAutomaticStart)
{
    // A daemon stopped under the owner freeze does not come back as the protected checkpoint-read
    // daemon on an authorisation granted before the stop.
    if (needs_.isOwnerFreezeActive())
        needs_.revokeProtectedLaunchAuthorization();
    return stopRenterdKeepingProtectedLaunch(suppressesAutomaticStart);
}

// Silences what could start or use the daemon before it stops the process: first the suppression
// and the refresh, then the startup task, then the daemon. With a handle the process is stopped by
// its identifier, without one through the process table.
QCoro::Task<void> RenterdSupervisor::stopRenterdKeepingProtectedLaunch(bool suppressesAutomaticStart)
{
    if (suppressesAutomaticStart)
        isAutomaticStartSuppressed_ = true;
    needs_.liveStateRefresher.stopRefresh();
    needs_.liveStateRefresher.dropContractCapacityRefresh();
    automaticRestartTask_ = TaskHandle<void>();
    const auto weak = needs_.serviceLifetime;
    // Counts stops that overlap; starts are refused while the count is above zero. The destructor
    // runs however this coroutine ends, by an exception too, and it touches the counter only while
    // the service lives, because the counter is one of its members.
    struct StopUnderWay {
        int& count;
        std::weak_ptr<const void> lifetime;
        ~StopUnderWay()
        {
            if (!lifetime.expired())
                --count;
        }
    } underWay{++stopsUnderWay_, weak};
    // Cancelling only asks the task to end. It is awaited so that it cannot install a new process
    // after the handle was looked at below. How it ended does not matter, so its exception is
    // dropped.
    if (isStored(renterdStartupTask_)) {
        renterdStartupTask_.cancel();
        try {
            co_await renterdStartupTask_.result();
        } catch (...) {
        }
        if (weak.expired())
            co_return;
    }
    renterdStartupTask_ = TaskHandle<void>();
    closeOutputPipe();
    requestTermination();
    needs_.logAction("Stopping renterd.");
    needs_.updateLiveState(
        [](RenterdLiveState& state) { state.currentOperationDescription = "Stopping renterd..."; });
    needs_.objectTransfer().clearUploadFinalization();

    if (auto process = renterdProcess_) {
        needs_.logAction("Stop path: managed renterd instance " +
                         std::to_string(process->processIdentifier()) + ".");
        // The exit this stop brings about would otherwise also run handleDaemonTermination, while
        // stopManagedDaemon already updates the state itself.
        process->removeTerminationHandler();
        co_await stopManagedDaemon(process);
    } else {
        needs_.logAction("Stop path: adopted renterd instance.");
        co_await stopAdoptedDaemon();
    }
}

// For a daemon without a handle, which is found by its command line in the process table. When the
// stop fails the error is recorded and the live state is not marked as stopped.
QCoro::Task<void> RenterdSupervisor::stopAdoptedDaemon(std::stop_token token)
{
    const auto weak = needs_.serviceLifetime;
    RenterdLaunchConfiguration configuration;
    try {
        configuration = currentLaunchConfiguration();
    } catch (...) {
        needs_.recordFailure(std::current_exception());
        co_return;
    }
    needs_.logAction("Stopping adopted renterd process.");
    std::exception_ptr failure;
    try {
        const auto stop = co_await tess::stopMatchingDaemons(configuration, token);
        if (weak.expired())
            co_return;
        // Nothing was listed, so the daemon had already ended, and the state is brought in line
        // without a signal.
        if (!stop.listed) {
            needs_.logAction(
                "No adopted renterd process matched the current launch configuration. Marking renterd as "
                "stopped.");
            markRenterdStopped();
            co_return;
        }
        if (stop.gone) {
            needs_.logAction("Stopped adopted renterd process.");
            markRenterdStopped();
            co_return;
        }
        // Some daemon was still there after the last wait. The error is made here without a throw
        // and is recorded below together with those that were thrown.
        failure = std::make_exception_ptr(RenterdServiceError::terminationSignalFailed(0));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!weak.expired())
        needs_.recordFailure(failure);
}

// The parameter shares ownership, so the object survives the clearing of the member. The
// identifier is checked against the process table before a signal goes out, because the system may
// give the number of an ended process to another program.
QCoro::Task<void> RenterdSupervisor::stopManagedDaemon(std::shared_ptr<ChildProcess> process,
                                                       std::stop_token token)
{
    const auto weak = needs_.serviceLifetime;
    const auto identifier = process->processIdentifier();
    const auto shown = std::to_string(identifier);
    RenterdLaunchConfiguration configuration;
    try {
        configuration = currentLaunchConfiguration();
    } catch (...) {
        needs_.recordFailure(std::current_exception());
        co_return;
    }
    bool alive = false;
    try {
        alive = co_await tess::isMatchingDaemonProcessAlive(configuration, identifier, token);
    } catch (...) {
        // The table could not be read: nothing is signalled on a guess and nothing is marked stopped.
        if (!weak.expired())
            needs_.recordFailure(std::current_exception());
        co_return;
    }
    if (weak.expired())
        co_return;
    // The identifier no longer names a daemon of this data directory, so there is nothing to
    // signal and the handle is merely forgotten.
    if (!alive) {
        needs_.logAction("Managed renterd process handle " + shown +
                         " was stale. Marking renterd as stopped.");
        markRenterdStopped();
        co_return;
    }
    needs_.logAction("Stopping managed renterd process " + shown + ".");
    try {
        co_await tess::terminateDaemonProcess(configuration, identifier, token);
    } catch (...) {
        // The handle and the live state stay as they are after a failed stop, so the process is
        // still known and a later stop can try again.
        if (!weak.expired())
            needs_.recordFailure(std::current_exception());
        co_return;
    }
    if (weak.expired())
        co_return;
    needs_.logAction("Stopped managed renterd process " + shown + ".");
    markRenterdStopped();
}

// Makes room for a new start without signalling a process. Unlike markRenterdStopped it removes
// the termination handler, so the later end of the forgotten process does not come back here. The
// restart count and the suppression are left alone.
void RenterdSupervisor::resetLaunchState(std::string_view sentence)
{
    needs_.liveStateRefresher.stopRefresh();
    forgetManagedProcess(true);
    currentManagedLaunchDate_.reset();
    didReachStableApiStateForCurrentLaunch_ = false;
    lastSuccessfulApiResponseDate_.reset();
    transientApiRefreshFailureStartDate_.reset();
    needs_.updateLiveState([&](RenterdLiveState& state) {
        state.isProcessRunning = false;
        state.isApiResponsive = false;
        state.isConsensusSynced = false;
        state.currentOperationDescription = std::string(sentence);
        state.lastErrorDescription.reset();
    });
}

// Brings the state in line with a daemon that has ended or is given up; it does not stop one. The
// suppression of automatic starts is not touched, so a stop that asked for it keeps its effect.
void RenterdSupervisor::markRenterdStopped(bool savesContractCapacityCache)
{
    if (savesContractCapacityCache)
        needs_.liveStateRefresher.cancelContractCapacityRefresh();
    else
        needs_.liveStateRefresher.dropContractCapacityRefresh();
    needs_.liveStateRefresher.stopRefresh();
    // The termination handler stays: a later exit of this process is recognised as superseded.
    forgetCurrentLaunch();
    needs_.objectTransfer().resetForStoppedDaemon();
    needs_.updateLiveState([](RenterdLiveState& state) {
        state.currentOperationDescription = "renterd was stopped.";
        state.lastErrorDescription.reset();
    });
    // Cleared because the requested stop is done. Left set, it would cancel later API waits and
    // hold back later restarts.
    didRequestTermination_ = false;
}

// The part that a wanted stop and an unexpected end have in common. The operation and error texts
// are left to the callers, which know why the daemon is gone.
void RenterdSupervisor::forgetCurrentLaunch()
{
    needs_.liveStateRefresher.endRefreshTask();
    forgetManagedProcess(false);
    currentManagedLaunchDate_.reset();
    didReachStableApiStateForCurrentLaunch_ = false;
    lastSuccessfulApiResponseDate_.reset();
    transientApiRefreshFailureStartDate_.reset();
    needs_.updateLiveState([](RenterdLiveState& state) {
        state.isProcessRunning = false;
        state.isApiResponsive = false;
        state.isConsensusSynced = false;
    });
    needs_.updateLiveState([](RenterdLiveState& state) { state.clearWorkerStatistics(); });
}

// Doubles from one failure to the next: counts 1, 2, 3 and 6 give 1, 2, 4 and 32 s, and from 7 on
// it is 60 s. The two tests before it keep the shift between 1 and 5 bits, and a count of zero or
// less gives 1 s.
std::chrono::seconds RenterdSupervisor::automaticRestartDelay(std::int64_t unexpectedTerminationCount)
{
    if (unexpectedTerminationCount <= 1)
        return 1s;
    if (unexpectedTerminationCount > 6)
        return 60s;
    return std::chrono::seconds(std::int64_t{1} << (unexpectedTerminationCount - 1));
}

// The order matters: a superseded process is ignored first, the owner freeze is handled before
// something could restart, and the exit is described before the launch is forgotten. Then come a
// consensus mismatch, a wanted stop, the attempt to adopt another daemon and, if nothing else
// applies, a restart.
QCoro::Task<void> RenterdSupervisor::handleDaemonTermination(std::shared_ptr<ChildProcess> process,
                                                             std::stop_token token)
{
    // The objects are compared and not their identifiers, since a newer process may have been
    // given the same number. Processes forgotten by markRenterdStopped keep their handler and end
    // up here.
    if (!renterdProcess_ || renterdProcess_.get() != process.get()) {
        needs_.logAction("Ignored a stale termination callback from superseded renterd process " +
                         std::to_string(process->processIdentifier()) + ".");
        co_return;
    }
    if (needs_.isOwnerFreezeActive()) {
        needs_.markProtectedCheckpointReadDaemonUnavailable();
        markRenterdStopped(false);
        // Keeps the automatic restart from bringing up an ordinary daemon in place of the
        // protected one.
        isAutomaticStartSuppressed_ = true;
        needs_.updateLiveState([](RenterdLiveState& state) {
            state.currentOperationDescription =
                "The protected Fresh Installation checkpoint-read Ziz3 Oreve daemon stopped.";
        });
        co_return;
    }
    const bool hasNoLaunchTime = !currentManagedLaunchDate_.has_value();
    const double uptime =
        hasNoLaunchTime ? 0 : std::chrono::duration<double>(now() - *currentManagedLaunchDate_).count();
    recordLaunchFailureDiagnostic(*process, "termination handler");
    // The stable flag tells the exit text whether this launch ever answered; it is read before the
    // launch state is forgotten.
    auto exitDescription = daemonExitDescription(*process, uptime, hasNoLaunchTime);
    const bool cleanExit = isCleanDaemonExit(*process);
    // Consumed, so the reason is told once. If the output with the reason arrives after this
    // handler has run, handleDaemonOutputText finds the mark and reports it.
    if (outputCapture_.consumeAddressInUse()) {
        recordAddressHeldByAnotherProgram();
        exitDescription = addressInUseDescription();
    }

    forgetCurrentLaunch();
    needs_.objectTransfer().clearUploadFinalization();

    bool rolledBack = false;
    // Only a successful rollback goes on towards a restart. When it is declined or throws,
    // automatic starts are suppressed and the handler ends, so the daemon is not launched again on
    // the state it rejected.
    if (outputCapture_.consumeConsensusCursorMismatch()) {
        std::optional<std::string> refusal;
        try {
            const auto configuration = currentLaunchConfiguration();
            rolledBack = needs_.collaborators.rollBackRecoveredMetadata(configuration);
        } catch (const std::exception& error) {
            refusal = "Tessellarium could not roll back the interrupted recovered-metadata handoff safely: " +
                      std::string(error.what());
        }
        if (rolledBack) {
            needs_.updateLiveState([](RenterdLiveState& state) {
                state.currentOperationDescription =
                    "Restored fresh Ziz3 Oreve state after a recovery mismatch.";
                state.recoveredMetadataRestoreStatus =
                    "Rolled back safely; seed recovery can retry after synchronization.";
            });
            needs_.appendActivity(
                "Recovery", "action",
                "renterd rejected a recovered SQL cursor. Tessellarium restored the journaled fresh "
                "database without deleting compact consensus or rebuilding from genesis.");
        } else {
            isAutomaticStartSuppressed_ = true;
            // Text here means that the rollback threw. Without it the rollback answered false, and
            // the error says that no journaled handoff was there to undo.
            if (refusal) {
                needs_.recordLastError(*refusal);
            } else {
                needs_.updateLiveState([](RenterdLiveState& state) {
                    state.currentOperationDescription = "Ziz3 Oreve history needs safe recovery.";
                });
                needs_.recordLastError(
                    "renterd detected a consensus cursor mismatch outside a journaled seed-recovery "
                    "handoff. Automatic restart is paused to protect local state.");
            }
            didRequestTermination_ = false;
            co_return;
        }
    }

    // Tested after the consensus mismatch, so a rollback that is due is carried out even when the
    // daemon was ending on purpose.
    if (didRequestTermination_ || isAutomaticStartSuppressed_ ||
        needs_.isNetworkSuspendedByInternetPolicy.get()) {
        const bool byPolicy = needs_.isNetworkSuspendedByInternetPolicy.get();
        needs_.updateLiveState([byPolicy](RenterdLiveState& state) {
            state.currentOperationDescription =
                byPolicy ? "Ziz3 Oreve network activity is stopped by internet policy."
                         : "renterd stopped with the app.";
            state.lastErrorDescription.reset();
        });
        didRequestTermination_ = false;
        co_return;
    }

    // Another daemon may hold the ports; the identity check decides whether it is ours to use.
    const auto weak = needs_.serviceLifetime;
    const bool adopted = co_await adoptExistingDaemon(true, token);
    if (weak.expired() || token.stop_requested())
        co_return;
    if (adopted) {
        didRequestTermination_ = false;
        co_return;
    }
    // A rollback takes precedence over the way the process exited. Of the three cases only the
    // last records an error.
    if (rolledBack) {
        needs_.updateLiveState([](RenterdLiveState& state) {
            state.currentOperationDescription =
                "Restarting fresh Ziz3 Oreve state after safe recovery rollback.";
            state.lastErrorDescription.reset();
        });
    } else if (cleanExit) {
        needs_.updateLiveState([](RenterdLiveState& state) {
            state.currentOperationDescription = "renterd stopped cleanly. Restarting it now.";
            state.lastErrorDescription.reset();
        });
        needs_.logAction("renterd stopped cleanly and will be restarted automatically.");
    } else {
        needs_.updateLiveState([](RenterdLiveState& state) {
            state.currentOperationDescription = "renterd exited unexpectedly.";
        });
        needs_.recordLastError(exitDescription);
    }
    // Clean exits come here as well and raise the same count, so a daemon that keeps ending
    // cleanly is restarted at growing intervals too.
    scheduleAutomaticRestart();
}

// Counts the failure, derives the delay and stores the one restart task. When a gate holds it back
// the count does not change, so ends that were wanted do not lengthen a later delay.
void RenterdSupervisor::scheduleAutomaticRestart()
{
    if (didRequestTermination_ || isAutomaticStartSuppressed_ ||
        needs_.isNetworkSuspendedByInternetPolicy.get() || needs_.isOwnerFreezeActive())
        return;
    // Stops at the largest value, because overflow of a signed number is undefined. The delay no
    // longer changes at that height.
    if (unexpectedTerminationCount_ < std::numeric_limits<std::int64_t>::max())
        ++unexpectedTerminationCount_;
    const auto delay = automaticRestartDelay(unexpectedTerminationCount_);
    // The earlier task is let go before the new one is made, so one pending restart at most is
    // stored.
    automaticRestartTask_ = TaskHandle<void>();
    needs_.updateLiveState([delay](RenterdLiveState& state) {
        state.currentOperationDescription =
            "Retrying renterd in " + std::to_string(delay.count()) + " seconds...";
    });
    automaticRestartTask_ = TaskHandle<void>::start(
        [this, weak = needs_.serviceLifetime, delay](std::stop_token token) -> QCoro::Task<void> {
            if (!weak.expired())
                co_await runAutomaticRestart(delay, token);
        });
}

// After the delay there are three situations: an owned process that still runs gets another chance
// to be adopted and is then stopped, one that has ended is forgotten, and without a handle the
// start is asked for directly.
QCoro::Task<void> RenterdSupervisor::runAutomaticRestart(std::chrono::seconds delay, std::stop_token token)
{
    const auto weak = needs_.serviceLifetime;
    try {
        co_await sleepFor(delay, token);
    } catch (const CancellationError&) {
        co_return;
    }
    // The sleep can last a minute, so the reasons for the restart are looked at afresh. A
    // responsive API with a refresh loop means that the daemon came back without help.
    if (token.stop_requested() || didRequestTermination_ || needs_.isNetworkSuspendedByInternetPolicy.get() ||
        needs_.isOwnerFreezeActive() || isPreparingLaunch_ || isStored(renterdStartupTask_) ||
        (needs_.liveState.get().isApiResponsive && needs_.liveStateRefresher.isRefreshScheduled()))
        co_return;
    if (renterdProcess_ && !needs_.liveStateRefresher.isRefreshScheduled() && renterdProcess_->isRunning()) {
        needs_.updateLiveState([](RenterdLiveState& state) {
            state.currentOperationDescription = "Reconnecting to Ziz3 Oreve.";
            state.lastErrorDescription.reset();
        });
        const bool adopted = co_await adoptExistingDaemon(true, token);
        if (adopted || weak.expired() || token.stop_requested())
            co_return;
        needs_.logAction(
            "The owned Ziz3 Oreve process stayed unavailable through its recovery window. Tessellarium is "
            "replacing it cleanly.");
        // The member is read again because the adoption suspended: the process seen before may
        // have been forgotten meanwhile.
        if (auto process = renterdProcess_)
            co_await stopManagedDaemon(process, token);
        if (weak.expired() || token.stop_requested())
            co_return;
    } else if (renterdProcess_ && !renterdProcess_->isRunning()) {
        // Recorded first, because marking the daemon as stopped drops the handle that holds the
        // exit status.
        recordLaunchFailureDiagnostic(*renterdProcess_, "automatic startup recovery");
        markRenterdStopped(true);
    }
    // A handle that is still here means that the stop did not succeed. Another attempt is
    // scheduled with a longer delay, and no second daemon is launched beside the first.
    if (renterdProcess_ || needs_.liveStateRefresher.isRefreshScheduled()) {
        scheduleAutomaticRestart();
        co_return;
    }
    // This task is the one stored; it ends right after asking, so the start decision sees no restart
    // pending.
    startRenterdIfAllowed(true, false, false);
}

// The flag makes repeated calls harmless: the handler is removed once for each installed process.
// It has to run while the handle is still held.
void RenterdSupervisor::closeOutputPipe()
{
    if (renterdProcess_ && hasOutputPipe_)
        renterdProcess_->removeOutputHandler();
    hasOutputPipe_ = false;
}

// Ends the supervisor's own activity without signalling the daemon. It cannot be undone: the mark
// is not cleared here or by a start, and a second call returns at once.
void RenterdSupervisor::prepareForApplicationTermination()
{
    if (didPrepareForApplicationTermination_)
        return;
    // Set before the tasks are cancelled, so that work woken by the calls below finds starts
    // already refused.
    didPrepareForApplicationTermination_ = true;
    isAutomaticStartSuppressed_ = true;
    cancelLifecycleTasks();
    needs_.liveStateRefresher.stopRefresh();
    needs_.liveStateRefresher.wakeRefreshWaiters();
    needs_.liveStateRefresher.dropContractCapacityRefresh();
    needs_.cancelAutomaticConsensusMaintenance();
    closeOutputPipe();
    needs_.objectTransfer().resetForStoppedDaemon();
}

// Shows the account as paused, then ends the requests and the telemetry that are under way. The
// generation is advanced first, so the pause carries a newer number than what was asked for before
// it.
void RenterdSupervisor::pauseAccountStatusForNetworkSuspension()
{
    auto& account = needs_.accountActivity();
    const auto generation = account.advanceAccountStateGeneration();
    try {
        needs_.liveStateRefresher.applyAccountStateUpdate(
            TessellariumAccountStateUpdate::transportInterruption(
                "Account status is paused while Tessellarium network use is disabled.", generation,
                generation));
    } catch (...) {
        // Both generations are the new one, so the update cannot be stale; the pause goes on anyway.
    }
    // An attempt date in the distant past leaves no waiting time running, so the first attempt
    // after the suspension is not held back by one made before it.
    account.setLastAccountTelemetryAttemptDate(RenterdAccountActivity::distantPast());
    needs_.client.cancelAllTasks();
    account.cancelAccountTelemetry();
}

// The task's stop token is not passed on, since stopRenterd takes none: cancelling the handle does
// not shorten the steps of the stop itself.
void RenterdSupervisor::startDiagnosticsStopTask()
{
    diagnosticsStopTask_ =
        TaskHandle<void>::start([this, weak = needs_.serviceLifetime](std::stop_token) -> QCoro::Task<void> {
            if (!weak.expired())
                co_await stopRenterd(true);
        });
}

bool RenterdSupervisor::isDiagnosticsStopTaskRunning() const
{
    return isStored(diagnosticsStopTask_);
}

// Asks part of what startRenterdIfAllowed asks, without its side effects. True is no promise that
// a start will succeed: the saved account and a pending setup transition, for example, are looked
// at only by the start itself.
bool RenterdSupervisor::canStartRenterdManually() const
{
    if (needs_.isOwnerFreezeActive() || needs_.isNetworkSuspendedByInternetPolicy.get() ||
        isRenterdStateReplacementActive_ || isLocalDatabaseMaintenanceActive_ ||
        needs_.seedCustody().currentAccountNeedsSeedRecoveryAfterLocalReset())
        return false;
    return !needs_.liveState.get().isProcessRunning && !needs_.liveStateRefresher.isRefreshScheduled() &&
           !isPreparingLaunch_ && !isStored(renterdStartupTask_) && stopsUnderWay_ == 0;
}

// A scheduled refresh is enough, so a stop is also offered while the live state does not show a
// running process.
bool RenterdSupervisor::canStopRenterdManually() const
{
    if (needs_.isOwnerFreezeActive())
        return false;
    return needs_.liveState.get().isProcessRunning || needs_.liveStateRefresher.isRefreshScheduled();
}

// The closure holds a copy of the callable and not this supervisor, so it needs no lifetime check
// of its own.
void RenterdSupervisor::startPolicyReapplicationTask()
{
    policyReapplicationTask_ = TaskHandle<void>::start(
        [apply = needs_.collaborators.applyCurrentPolicyToRenterd](
            std::stop_token token) -> QCoro::Task<void> { co_await apply(true, token); });
}

bool RenterdSupervisor::isPolicyReapplicationTaskRunning() const
{
    return isStored(policyReapplicationTask_);
}

bool RenterdSupervisor::isStartupTaskRunning() const
{
    return isStored(renterdStartupTask_);
}

bool RenterdSupervisor::isAutomaticRestartPending() const
{
    return isStored(automaticRestartTask_);
}

// Empties both members at once, so they no longer count as running. Nobody can await the tasks
// through them afterwards; the two methods below are for callers that have to.
void RenterdSupervisor::cancelLifecycleTasks()
{
    renterdStartupTask_ = TaskHandle<void>();
    automaticRestartTask_ = TaskHandle<void>();
}

// Asks the task to end and hands its handle to the caller, who can await it. The member is left
// empty, so no restart counts as pending and a new one can be stored while the old task is still
// winding down.
TaskHandle<void> RenterdSupervisor::takeAutomaticRestartTask()
{
    automaticRestartTask_.cancel();
    return std::exchange(automaticRestartTask_, TaskHandle<void>());
}

// The same for the startup task. It may be in the middle of a launch, so a caller that needs the
// daemon at rest awaits the returned handle before going on.
TaskHandle<void> RenterdSupervisor::takeStartupTask()
{
    renterdStartupTask_.cancel();
    return std::exchange(renterdStartupTask_, TaskHandle<void>());
}

} // namespace tess
