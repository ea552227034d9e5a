// The last step of a scheduled slot: the daemon's consensus database gets its maintenance when nothing
// holds the operation gate and the daemon is fully synced; the slot never fails because of it.

#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumOperationGate.h"
#include "engine/controller/BackupEngineController.h"
#include "renterd/client/RenterdFailureClassification.h"

namespace tess {

QCoro::Task<void> BackupEngineController::runIdleDatabaseMaintenance()
{
    if (runsEnvironment_->operationGate().state().activeKind != TessellariumOperationKind::idle)
        co_return;
    const auto figures = startupEnvironment_->daemonFigures();
    if (!(figures.isProcessRunning && figures.isApiResponsive && figures.isConsensusSynced)) {
        log("Ziz3 Oreve database maintenance skipped during idle maintenance because Ziz3 Oreve is not fully "
            "synced.");
        co_return;
    }
    try {
        auto maintenance = runsEnvironment_->runIdleZiz3OreveDatabaseMaintenance();
        co_await std::move(maintenance);
    } catch (...) {
        TessellariumActivityLogStore::shared().append(
            kLogSource, TessellariumActivityLogEntryKind::error,
            "Ziz3 Oreve database maintenance could not run during idle maintenance: " +
                localizedDescription(std::current_exception()));
    }
}

} // namespace tess
