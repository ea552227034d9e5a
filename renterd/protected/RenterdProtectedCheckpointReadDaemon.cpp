// The daemon a Fresh Installation reads from while the owner's state is frozen: launched only with
// generation-checked authority from the existing configuration, password and seed, proved to be the
// same process before each use, and stopped again whenever its guard is lost.
#include "renterd/protected/RenterdProtectedCheckpointReadDaemon.h"
#include "core/UUID.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/RunDetached.h"
#include "platform/process/ChildProcess.h"
#include "renterd/RenterdService.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdAPIPassword.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/configuration/RenterdConfigurationPolicy.h"
#include "renterd/livestate/RenterdLiveStateRefresher.h"
#include "renterd/supervisor/RenterdProcessTable.h"
#include "renterd/supervisor/RenterdSupervisor.h"

namespace tess {

namespace {

using Kind = RenterdServiceError::Kind;

[[noreturn]] void fail(std::string sentence)
{
    throw RenterdServiceError::withText(Kind::databaseMaintenanceFailed, std::move(sentence));
}

std::string newTaskIdentifier()
{
    return UUID::random().uuidString();
}

constexpr const char* kSeedUnavailable =
    "The existing active Tessellarium seed was unavailable without migration.";

} // namespace

RenterdProtectedCheckpointReadDaemon::RenterdProtectedCheckpointReadDaemon(RenterdService& service)
    : service_(service)
{
}

RenterdProtectedCheckpointReadDaemon::~RenterdProtectedCheckpointReadDaemon()
{
    launchTask_.cancel();
    quarantineTask_.cancel();
}

std::string RenterdProtectedCheckpointReadDaemon::activeWalletSeedWithoutMigration() const
{
    const auto seed = service_.collaborators().readActiveWalletSeedPhrase();
    if (!seed || seed->empty())
        throw RenterdServiceError::withText(Kind::persistedStateUnreadable, kSeedUnavailable);
    return *seed;
}

void RenterdProtectedCheckpointReadDaemon::clearTaskIfCurrent(const std::optional<std::string>& identifier,
                                                              TaskSlot slot)
{
    auto& storedIdentifier = slot == TaskSlot::launch ? launchTaskID_ : quarantineTaskID_;
    auto& storedTask = slot == TaskSlot::launch ? launchTask_ : quarantineTask_;
    if (storedIdentifier != identifier)
        return;
    storedIdentifier.reset();
    // The ending task may be the stored one: its handle is let go, never cancelled from inside.
    storedTask = TaskHandle<void>();
}

bool RenterdProtectedCheckpointReadDaemon::ensureProtectedCheckpointReadDaemon()
{
    if (!isLaunchAuthorizedAfterGuardedTaskQuiescence_ ||
        service_.supervisor().isRenterdStateReplacementActive() ||
        !service_.collaborators().isProtectedLaunchAuthorizedUnderOwnerFreeze())
        return false;
    if (launchTask_.isValid() && !launchTask_.isFinished())
        return true;
    if (isAvailable_ && service_.supervisor().managedProcess() &&
        service_.supervisor().managedProcess()->isRunning() && processIdentifier_ &&
        *processIdentifier_ == service_.supervisor().managedProcess()->processIdentifier() &&
        service_.liveState.get().isApiResponsive)
        return true;
    const auto identifier = newTaskIdentifier();
    launchTaskID_ = identifier;
    const auto authorization = launchAuthorizationGeneration_;
    const auto replacement = service_.supervisor().renterdStateReplacementGeneration();
    launchTask_ = TaskHandle<void>::start([weak = service_.weakReference(), identifier, authorization,
                                           replacement](std::stop_token token) -> QCoro::Task<void> {
        if (auto* service = weak.get())
            co_await service->protectedCheckpointReadDaemon().runLaunchTask(identifier, authorization,
                                                                            replacement, token);
    });
    return true;
}

QCoro::Task<void> RenterdProtectedCheckpointReadDaemon::runLaunchTask(std::string identifier,
                                                                      std::uint64_t authorizationGeneration,
                                                                      std::uint64_t replacementGeneration,
                                                                      std::stop_token token)
{
    const auto weak = service_.weakReference();
    std::exception_ptr failure;
    try {
        auto launching =
            launchProtectedCheckpointReadDaemon(authorizationGeneration, replacementGeneration, token);
        co_await std::move(launching);
    } catch (...) {
        failure = std::current_exception();
    }
    if (auto* service = weak.get())
        service->protectedCheckpointReadDaemon().clearTaskIfCurrent(identifier, TaskSlot::launch);
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> RenterdProtectedCheckpointReadDaemon::launchProtectedCheckpointReadDaemon(
    std::uint64_t authorizationGeneration, std::uint64_t replacementGeneration, std::stop_token token)
{
    const auto weak = service_.weakReference();
    if (!isLaunchAuthorizedAfterGuardedTaskQuiescence_ ||
        authorizationGeneration != launchAuthorizationGeneration_ ||
        replacementGeneration != service_.supervisor().renterdStateReplacementGeneration() ||
        service_.supervisor().isRenterdStateReplacementActive() ||
        !service_.collaborators().isProtectedLaunchAuthorizedUnderOwnerFreeze())
        fail("The durable Fresh Installation owner-freeze authority was unavailable before protected Ziz3 "
             "Oreve "
             "launch.");
    // Strict reads only: nothing is created, migrated or repaired under the freeze.
    const auto configuration = service_.supervisor().existingLaunchConfiguration();
    const auto password = existingAPIPassword(configuration);
    const auto seed = activeWalletSeedWithoutMigration();

    std::exception_ptr failure;
    try {
        auto stopping = stopExactDaemon(false, configuration, true, token);
        const auto foundGeneration = co_await std::move(stopping);
        auto* service = weak.get();
        if (!service)
            throw CancellationError();
        if (!service_.isOwnerFreezeActive() || foundGeneration != launchAuthorizationGeneration_ ||
            replacementGeneration != service_.supervisor().renterdStateReplacementGeneration() ||
            service_.supervisor().isRenterdStateReplacementActive() ||
            service_.isNetworkSuspendedByInternetPolicy.get() ||
            service_.supervisor().didPrepareForApplicationTermination())
            fail("The retained Fresh Installation owner freeze could not authorize its protected Ziz3 Oreve "
                 "launch.");
        isLaunchAuthorizedAfterGuardedTaskQuiescence_ = true;
        service_.supervisor().setAutomaticStartSuppressed(false);

        service_.supervisor().launchRenterdProcess(service_.supervisor().bundledDaemonExecutableURL(),
                                                   configuration, password, seed,
                                                   configuration.generatedWalletAddress, false);
        auto waiting = service_.supervisor().waitForAPIResponse(
            configuration, password,
            "The Fresh Installation protected checkpoint-read Ziz3 Oreve "
            "daemon did not become API-responsive.",
            false, 120, token);
        co_await std::move(waiting);
        if (!weak.get())
            throw CancellationError();

        if (!service_.isOwnerFreezeActive() || !isLaunchAuthorizedAfterGuardedTaskQuiescence_ ||
            foundGeneration != launchAuthorizationGeneration_ ||
            replacementGeneration != service_.supervisor().renterdStateReplacementGeneration() ||
            service_.supervisor().isRenterdStateReplacementActive() ||
            !service_.supervisor().managedProcess() || !service_.supervisor().managedProcess()->isRunning() ||
            !service_.liveState.get().isApiResponsive)
            fail("The Fresh Installation protected checkpoint-read Ziz3 Oreve daemon lost its exact launch "
                 "guard.");
        markAvailable(service_.supervisor().managedProcess()->processIdentifier());
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // No half-authorised daemon stays: whatever was touched is stopped before the failure is told.
    if (auto* service = weak.get()) {
        try {
            auto stopping =
                service->protectedCheckpointReadDaemon().stopExactDaemon(false, configuration, true);
            co_await std::move(stopping);
        } catch (...) {
        }
    }
    std::rethrow_exception(failure);
}

QCoro::Task<void>
RenterdProtectedCheckpointReadDaemon::proveProtectedCheckpointReadDaemonAPI(std::stop_token token)
{
    const auto weak = service_.weakReference();
    ensureProtectedCheckpointReadDaemonAvailable();
    if (!processIdentifier_)
        fail("The Fresh Installation protected Ziz3 Oreve process identity was unavailable.");
    const auto identity = *processIdentifier_;
    const auto configuration = service_.supervisor().existingLaunchConfiguration();
    const auto password = existingAPIPassword(configuration);
    activeWalletSeedWithoutMigration();
    service_.client().admit();

    auto request = RenterdDaemonClient::makeAuthorizedDaemonRequest("/api/bus/state", "GET",
                                                                    configuration.httpAddress, password);
    request.timeoutInterval = std::chrono::duration<double>(5);
    auto sending = RenterdDaemonClient::performDataRequest(service_.client().urlSession(), std::move(request),
                                                           std::nullopt, token);
    const auto answer = co_await std::move(sending);
    auto* service = weak.get();
    if (!service)
        throw CancellationError();
    if (answer.response.statusCode < 200 || answer.response.statusCode > 299)
        throw RenterdServiceError::httpStatus(answer.response.statusCode, renterdResponseText(answer.body));

    ensureProtectedCheckpointReadDaemonAvailable();
    if (!service_.supervisor().managedProcess() ||
        service_.supervisor().managedProcess()->processIdentifier() != identity ||
        processIdentifier_ != identity)
        fail("The Fresh Installation protected Ziz3 Oreve process changed during its current API proof.");
}

void RenterdProtectedCheckpointReadDaemon::quiesceLifecycleForOwnerFreeze()
{
    service_.collaborators().quiesceLifecycleForOwnerFreeze();
}

void RenterdProtectedCheckpointReadDaemon::quiesceLifecycle()
{
    // The protected launch must be authorised afresh after the lifecycle was quiesced.
    isLaunchAuthorizedAfterGuardedTaskQuiescence_ = false;
    captureTask(service_.supervisor().takeAutomaticRestartTask());
    captureTask(service_.liveStateRefresher().takeRefreshTask());
    captureTask(service_.liveStateRefresher().takeConsensusSyncStallRecoveryTask());
    service_.configurationPolicy().cancelAutomaticSyncerPeerRefresh();
    shouldResumeAfterOwnerFreeze_ = true;
}

void RenterdProtectedCheckpointReadDaemon::captureTask(TaskHandle<void> task)
{
    if (task.isValid() && !task.isFinished()) {
        task.cancel();
        capturedLifecycleTasks_.push_back(std::move(task));
    }
}

void RenterdProtectedCheckpointReadDaemon::revokeLaunchAuthorization()
{
    isLaunchAuthorizedAfterGuardedTaskQuiescence_ = false;
    ++launchAuthorizationGeneration_;
    markUnavailable();
}

void RenterdProtectedCheckpointReadDaemon::markAvailable(std::int32_t processIdentifier)
{
    isAvailable_ = true;
    processIdentifier_ = processIdentifier;
}

void RenterdProtectedCheckpointReadDaemon::markUnavailable()
{
    isAvailable_ = false;
    processIdentifier_.reset();
}

bool RenterdProtectedCheckpointReadDaemon::isLaunchTaskRunning() const
{
    return launchTask_.isValid() && !launchTask_.isFinished();
}

bool RenterdProtectedCheckpointReadDaemon::isQuarantineRunning() const
{
    return quarantineTask_.isValid() && !quarantineTask_.isFinished();
}

bool RenterdProtectedCheckpointReadDaemon::isManagedProcessTheProtectedOne() const
{
    const auto& process = service_.supervisor().managedProcess();
    return process && process->isRunning() &&
           (!processIdentifier_ || *processIdentifier_ == process->processIdentifier());
}

QCoro::Task<std::uint64_t>
RenterdProtectedCheckpointReadDaemon::stopExactDaemon(bool cancelsPendingProtectedTasks,
                                                      RenterdLaunchConfiguration configuration,
                                                      bool provesAbsence, std::stop_token token)
{
    const auto weak = service_.weakReference();
    quiesceLifecycleForOwnerFreeze();
    const auto generation = launchAuthorizationGeneration_;
    service_.supervisor().setAutomaticStartSuppressed(true);
    markUnavailable();
    if (cancelsPendingProtectedTasks) {
        captureTask(std::exchange(quarantineTask_, TaskHandle<void>()));
        captureTask(std::exchange(launchTask_, TaskHandle<void>()));
        quarantineTaskID_.reset();
        launchTaskID_.reset();
    }

    const char* notStopped = "The exact existing Ziz3 Oreve daemon could not be stopped before Fresh "
                             "Installation authority persistence.";
    auto stopping = service_.supervisor().stopRenterdKeepingProtectedLaunch(true);
    co_await std::move(stopping);
    if (!weak.get())
        throw CancellationError();
    // Whatever else serves this data directory goes too, politely first.
    bool remaining = true;
    try {
        auto escalating = tess::stopMatchingDaemons(configuration, token);
        co_await std::move(escalating);
        auto proving = runDetached(
            [configuration, provesAbsence] {
                return listMatchingDaemonProcessIdentifiers(configuration, provesAbsence).empty();
            },
            token);
        remaining = !co_await std::move(proving);
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        remaining = true;
    }
    auto* service = weak.get();
    if (!service)
        throw CancellationError();
    if (remaining)
        fail(notStopped);
    if (service_.supervisor().managedProcess() || service_.supervisor().isStartupTaskRunning())
        fail("A Ziz3 Oreve startup task relaunched the exact saved process during Fresh Installation "
             "shutdown.");
    service_.supervisor().markRenterdStopped();
    co_return generation;
}

QCoro::Task<void> RenterdProtectedCheckpointReadDaemon::runRetainedOwnerFreezeDaemonQuarantine(
    std::optional<std::string> identifier, std::stop_token token)
{
    const auto weak = service_.weakReference();
    quiesceLifecycleForOwnerFreeze();
    std::optional<RenterdLaunchConfiguration> configuration;
    try {
        configuration = service_.supervisor().existingLaunchConfiguration();
    } catch (...) {
        service_.supervisor().setAutomaticStartSuppressed(true);
    }
    if (configuration) {
        bool stopped = false;
        try {
            auto stopping = stopExactDaemon(false, *configuration, true, token);
            co_await std::move(stopping);
            stopped = true;
        } catch (...) {
        }
        if (!weak.get())
            co_return;
        if (!stopped)
            service_.supervisor().setAutomaticStartSuppressed(true);
    }
    clearTaskIfCurrent(identifier, TaskSlot::quarantine);
}

void RenterdProtectedCheckpointReadDaemon::startRetainedOwnerFreezeDaemonQuarantine()
{
    if (isQuarantineRunning())
        return;
    const auto identifier = newTaskIdentifier();
    quarantineTaskID_ = identifier;
    quarantineTask_ = TaskHandle<void>::start(
        [weak = service_.weakReference(), identifier](std::stop_token token) -> QCoro::Task<void> {
            if (auto* service = weak.get()) {
                auto quarantine = service->collaborators().retainedOwnerFreezeDaemonQuarantine;
                try {
                    co_await quarantine(token);
                } catch (...) {
                }
            }
            // Only the task that still owns the slot clears it; a newer one keeps its own.
            if (auto* service = weak.get())
                service->protectedCheckpointReadDaemon().clearTaskIfCurrent(identifier, TaskSlot::quarantine);
        });
}

void RenterdProtectedCheckpointReadDaemon::ensureProtectedCheckpointReadDaemonAvailable() const
{
    const auto& state = service_.liveState.get();
    // The managed process must run and, once one was recorded, be the very process the protected launch
    // proved.
    const bool processRuns = service_.collaborators().isProtectedCheckpointReadDaemonProcessRunning();
    if (service_.isOwnerFreezeActive() && isLaunchAuthorizedAfterGuardedTaskQuiescence_ && isAvailable_ &&
        processRuns && state.isProcessRunning && state.isApiResponsive &&
        !service_.supervisor().isRenterdStateReplacementActive())
        return;
    throw RenterdServiceError::withText(
        RenterdServiceError::Kind::databaseMaintenanceFailed,
        "The Fresh Installation protected checkpoint-read Ziz3 Oreve daemon is unavailable.");
}

} // namespace tess
