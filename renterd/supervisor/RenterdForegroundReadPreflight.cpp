#include "renterd/supervisor/RenterdSupervisor.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumActivityLogStore.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "platform/TimeSource.h"
#include "platform/process/ChildProcess.h"
#include "renterd/RenterdServiceCollaborators.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/livestate/RenterdLiveState.h"
#include "renterd/supervisor/RenterdProcessTable.h"

// Before a read the person started (a restore), the daemon is made to run and answer: a start under way
// is awaited, a daemon that answers is adopted, a handle on a process that went is dropped, and the
// daemon is started and its API awaited for a bounded time.
namespace tess {

namespace {

using namespace std::chrono_literals;

constexpr auto kStartInProgressWait = 30s;
constexpr auto kStartInProgressPoll = 250ms;

[[noreturn]] void refuseDuringOwnerFreeze(const char* sentence)
{
    throw RenterdServiceError::withText(RenterdServiceError::Kind::databaseMaintenanceFailed, sentence);
}

} // namespace

QCoro::Task<void> RenterdSupervisor::recoverReachabilityForForegroundStorageRead(std::string operationTitle,
                                                                                 std::stop_token token)
{
    const auto weak = needs_.serviceLifetime;
    const auto ensureStillWanted = [&] {
        if (weak.expired())
            throw CancellationError();
        throwIfCancelled(token);
    };
    if (needs_.isOwnerFreezeActive())
        refuseDuringOwnerFreeze("Fresh Installation owner freeze rejected generic Ziz3 Oreve reachability recovery.");
    if (needs_.isNetworkSuspendedByInternetPolicy.get())
        throw CancellationError();

    const auto startDeadline = now() + kStartInProgressWait;
    // A start-up task that has begun and not yet ended, or a launch being prepared.
    while ((renterdStartupTask_.isValid() && !renterdStartupTask_.isFinished()) || isPreparingLaunch_) {
        if (needs_.isNetworkSuspendedByInternetPolicy.get())
            throw CancellationError();
        throwIfCancelled(token);
        if (now() >= startDeadline)
            throw BackupEngineError::stageFailed(
                "Ziz3 Oreve", "Ziz3 Oreve did not finish starting before the restore readiness deadline.");
        co_await sleepFor(kStartInProgressPoll, token);
        ensureStillWanted();
    }
    if (needs_.isOwnerFreezeActive())
        refuseDuringOwnerFreeze("Fresh Installation owner freeze began during generic Ziz3 Oreve reachability recovery.");

    const auto configuration = currentLaunchConfiguration();
    const auto password = localAPIPassword(configuration);
    std::string title = trimmedActivityLogMessage(operationTitle);
    if (title.empty())
        title = "a storage read";
    const std::string recovering = "Recovering Ziz3 Oreve for " + title;
    if (!needs_.liveState.get().isApiResponsive) {
        needs_.updateLiveState([&](RenterdLiveState& state) {
            state.currentOperationDescription = "Starting Ziz3 Oreve for " + title;
        });
        needs_.logAction("Starting Ziz3 Oreve before " + title);
    }

    // Named, never a temporary in the call (GCC 12 destroys a braced temporary argument of a coroutine
    // call twice).
    AdoptOrRestartTexts restartTexts{
        "Foreground storage-read preflight detected a stale managed renterd handle. "
        "Resetting launch state before restarting renterd.",
        "Foreground storage-read preflight detected a stopped managed renterd handle. "
        "Resetting launch state before restarting renterd.",
        "Foreground storage-read preflight is restarting renterd before " + title, recovering,
        "Ziz3 Oreve did not become responsive before " + title};
    co_await adoptOrRestartDaemon(configuration, password, std::move(restartTexts), false, token);
}

} // namespace tess
