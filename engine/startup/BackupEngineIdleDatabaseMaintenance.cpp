/*
 * Passes two gates in turn, an idle operation gate and a fully synced daemon, before awaiting the
 * maintenance; a busy gate returns without a log line.
 */
#include "engine/startup/BackupEngineIdleDatabaseMaintenance.h"

#include "engine/startup/BackupEngineStartupEnvironment.h"
#include "renterd/client/RenterdFailureClassification.h"

namespace tess {

QCoro::Task<void> BackupEngineIdleDatabaseMaintenance::run()
{
    if (!needs_.isOperationGateIdle())
        co_return;
    const auto figures = needs_.daemonFigures();
    if (!(figures.isProcessRunning && figures.isApiResponsive && figures.isConsensusSynced)) {
        needs_.log(
            "Ziz3 Oreve database maintenance skipped during idle maintenance because Ziz3 Oreve is not "
            "fully synced.");
        co_return;
    }
    try {
        // The task is also created inside the try, so a throw from the call itself is logged like
        // one from the await.
        auto maintenance = needs_.runDatabaseMaintenance();
        co_await std::move(maintenance);
    } catch (...) {
        needs_.logError("Ziz3 Oreve database maintenance could not run during idle maintenance: " +
                        localizedDescription(std::current_exception()));
    }
}

} // namespace tess
