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

} // namespace tess
