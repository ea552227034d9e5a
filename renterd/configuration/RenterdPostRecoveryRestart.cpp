// The one restart after a seed recovery, at the first moment nothing depends on the running daemon.
#include "renterd/configuration/RenterdConfigurationPolicy.h"

#include "core/TessellariumOperationGate.h"
#include "platform/TimeSource.h"
#include "renterd/RenterdService.h"
#include "renterd/configuration/RenterdDaemonValueHelpers.h"
#include "renterd/objects/RenterdObjectTransfer.h"
#include "renterd/supervisor/RenterdSupervisor.h"

namespace tess {

namespace {

constexpr double kRecentHostActivitySeconds = 2.5;

} // namespace

bool RenterdConfigurationPolicy::isPostRecoveryResourceRestartRunning() const
{
    return postRecoveryResourceRestartTask_.isValid() && !postRecoveryResourceRestartTask_.isFinished();
}

void RenterdConfigurationPolicy::schedulePostRecoveryResourceRestart()
{
    auto& supervisor = service_.supervisor();
    const auto& state = service_.liveState.get();
    const auto reference = now();
    // In the order that decides: the first condition that fails ends the call.
    const bool mayRestart =
        !isPostRecoveryResourceRestartRunning() && !supervisor.didPrepareForApplicationTermination() &&
        !service_.isOwnerFreezeActive() && !supervisor.isRenterdStateReplacementActive() &&
        !supervisor.isPreparingLaunch() && !supervisor.isStartupTaskRunning() &&
        service_.objectTransfer().activeUploadFinalizationCount() == 0 &&
        service_.objectTransfer().durableBackupUploadSessionDepth() == 0 &&
        service_.objectTransfer().durableNetworkCommitWaitDepth() == 0 &&
        !isDurableBackupUploadSessionActive() && isPostRecoveryResourceRestartArmed &&
        service_.collaborators().operationGateState().activeKind == TessellariumOperationKind::idle &&
        state.isProcessRunning && state.isApiResponsive && state.isConsensusSynced &&
        !state.isAutopilotMigrating && !state.isAutopilotPruning && !state.isAutopilotScanning &&
        !isDateRecent(state.lastNetworkHostUploadActivityAt, reference, kRecentHostActivitySeconds) &&
        !isDateRecent(state.lastNetworkHostDownloadActivityAt, reference, kRecentHostActivitySeconds) &&
        // Figures not yet calculated are not healthy, which keeps the daemon running.
        state.protectedObjectHealthCondition() == RenterdProtectedObjectHealthCondition::healthy;
    if (!mayRestart)
        return;
    postRecoveryResourceRestartTask_ = TaskHandle<void>::start(
        [weak = service_.weakReference()](std::stop_token token) -> QCoro::Task<void> {
            auto* service = weak.get();
            if (!service)
                co_return;
            co_await service->configurationPolicy().runPostRecoveryRestartTask(token);
        });
}

QCoro::Task<void> RenterdConfigurationPolicy::runPostRecoveryRestartTask(std::stop_token token)
{
    if (runPostRecoveryResourceRestart_) {
        auto restart = runPostRecoveryResourceRestart_(token);
        co_await std::move(restart);
    }
}

} // namespace tess
