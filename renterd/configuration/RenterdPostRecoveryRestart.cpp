// The one restart after a seed recovery, at the first moment nothing depends on the running daemon.
#include "renterd/configuration/RenterdConfigurationPolicy.h"

#include "core/TessellariumOperationGate.h"
#include "platform/TimeSource.h"
#include "renterd/configuration/RenterdDaemonValueHelpers.h"
#include "renterd/livestate/RenterdLiveState.h"
#include "renterd/objects/RenterdObjectTransfer.h"

namespace tess {

namespace {

// Both host-activity checks use this one window: host traffic less than about 2.5 seconds old
// keeps the daemon running.
constexpr double kRecentHostActivitySeconds = 2.5;

} // namespace

// A finished task stays in its handle, so validity alone would report a restart as running long
// after it had ended. Both tests are needed to let a later call start another.
bool RenterdConfigurationPolicy::isPostRecoveryResourceRestartRunning() const
{
    return postRecoveryResourceRestartTask_.isValid() && !postRecoveryResourceRestartTask_.isFinished();
}

void RenterdConfigurationPolicy::schedulePostRecoveryResourceRestart()
{
    const auto& state = needs_.liveState.get();
    // One clock reading serves both host-activity checks, so upload and download are judged at the
    // same instant.
    const auto reference = now();
    // In the order that decides: the first condition that fails ends the call.
    const bool mayRestart =
        !isPostRecoveryResourceRestartRunning() && !needs_.didPrepareForApplicationTermination() &&
        !needs_.isOwnerFreezeActive() && !needs_.isRenterdStateReplacementActive() &&
        !needs_.isPreparingLaunch() && !needs_.isStartupTaskRunning() &&
        needs_.objectTransfer.activeUploadFinalizationCount() == 0 &&
        needs_.objectTransfer.durableBackupUploadSessionDepth() == 0 &&
        needs_.objectTransfer.durableNetworkCommitWaitDepth() == 0 && !isDurableBackupUploadSessionActive() &&
        isPostRecoveryResourceRestartArmed &&
        needs_.operationGateState().activeKind == TessellariumOperationKind::idle && state.isProcessRunning &&
        state.isApiResponsive && state.isConsensusSynced && !state.isAutopilotMigrating &&
        !state.isAutopilotPruning && !state.isAutopilotScanning &&
        !isDateRecent(state.lastNetworkHostUploadActivityAt, reference, kRecentHostActivitySeconds) &&
        !isDateRecent(state.lastNetworkHostDownloadActivityAt, reference, kRecentHostActivitySeconds) &&
        // Figures not yet calculated are not healthy, which keeps the daemon running.
        state.protectedObjectHealthCondition() == RenterdProtectedObjectHealthCondition::healthy;
    // Giving up changes nothing: the armed flag and the task handle stay as they were, and a later
    // call weighs all the conditions afresh.
    if (!mayRestart)
        return;
    // Storing the handle is what makes isPostRecoveryResourceRestartRunning() true and so turns
    // away further calls until this task has finished. The lambda holds a bare `this`, so the
    // lifetime token travels with it.
    postRecoveryResourceRestartTask_ = TaskHandle<void>::start(
        [this, lifetime = needs_.serviceLifetime](std::stop_token token) -> QCoro::Task<void> {
            // This has to come before the first use of a member, because the service may be gone
            // by the time the body runs.
            if (lifetime.expired())
                co_return;
            co_await runPostRecoveryRestartTask(token);
        });
}

QCoro::Task<void> RenterdConfigurationPolicy::runPostRecoveryRestartTask(std::stop_token token)
{
    // The restart itself is a function held by the policy. When none is set, the task ends at once
    // without an error.
    if (runPostRecoveryResourceRestart_) {
        auto restart = runPostRecoveryResourceRestart_(token);
        co_await std::move(restart);
    }
}

} // namespace tess
