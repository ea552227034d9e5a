// The controller's operations of the scan pass and its neighbours, forwarded to the parts that own
// them, and the wiring of what each part needs of the engine.
#include "engine/controller/BackupEngineController.h"

#include "engine/runs/BackupEngineStorageCostLog.h"

namespace tess {

QCoro::Task<void> BackupEngineController::logStorageCostSnapshot(
    std::string label, std::shared_ptr<const RenterdNetworkUsageAndSpendingSnapshot> baseline, bool failed)
{
    return tess::logStorageCostSnapshot(runsEnvironment_, std::move(label), std::move(baseline), failed);
}

BackupEngineStorageCostLog BackupEngineController::storageCostLog()
{
    return engineStorageCostLog([this] { return runsEnvironment_; });
}

void BackupEngineController::resumeAfterConnectivityRestored()
{
    connectivityRecovery_.resumeAfterConnectivityRestored();
}

BackupEngineConnectivityRecovery::Needs BackupEngineController::connectivityRecoveryNeeds()
{
    return {
        .runsEnvironment = [this] { return runsEnvironment_; },
        .liveState = liveState_,
        .updateLiveState = [this](const auto& change) { updateLiveState(change); },
        .runScheduling = runScheduling_,
        .refreshAutomaticBackupSchedule = [this] { refreshAutomaticBackupSchedule(); },
        .refreshLastErrorPresentation = [this] { refreshLastErrorPresentation(); },
        .hasAnyBackupSource = [this] { return hasAnyBackupSource(); },
        .log = [this](const std::string& message) { log(message); },
    };
}

} // namespace tess
