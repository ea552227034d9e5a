#include "engine/runs/BackupEngineRunsEnvironment.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumOperationGate.h"
#include "engine/journals/BackupEnginePendingSnapshotState.h"

namespace tess {

QCoro::Task<void> BackupEngineRunsEnvironment::refreshRenterdLiveState(std::stop_token)
{
    throw BackupEngineError::withText(BackupEngineError::Kind::renterdNotReady, "Ziz3 Oreve is not running.");
    co_return;
}

QCoro::Task<bool> BackupEngineRunsEnvironment::waitForUploadAccounts(double, std::stop_token)
{
    co_return false;
}

QCoro::Task<void> BackupEngineRunsEnvironment::endDurableBackupUploadSession()
{
    co_return;
}

TessellariumOperationGate& BackupEngineRunsEnvironment::operationGate()
{
    return TessellariumOperationGate::shared();
}

TessellariumInternetUsageState BackupEngineRunsEnvironment::internetUsageState()
{
    return TessellariumInternetUsageService::shared().state.get();
}

QCoro::Task<TessellariumCommonDocumentsBackupReport> BackupEngineRunsEnvironment::createCommonDocumentsSnapshot()
{
    throw BackupEngineError::plain(BackupEngineError::Kind::commonDocumentsStorageUnavailable);
    co_return {};
}

QCoro::Task<BackupEngineScanPassResult> BackupEngineRunsEnvironment::runScanPass(std::string, bool)
{
    throw BackupEngineError::withText(BackupEngineError::Kind::renterdNotReady, "The backup scan is not available yet.");
    co_return {};
}

QCoro::Task<BackupEnginePublicationReadiness>
BackupEngineRunsEnvironment::pendingSnapshotPublicationStatus(const BackupEnginePendingSnapshotState& state,
                                                              std::uint64_t, std::int64_t)
{
    co_return BackupEnginePublicationReadiness{false, state.minimumSlabFillFraction};
}

QCoro::Task<void> BackupEngineRunsEnvironment::publishPendingSnapshot(std::string)
{
    throw BackupEngineError::withText(BackupEngineError::Kind::renterdNotReady,
                                      "Publishing the pending Backup is not available yet.");
    co_return;
}

QCoro::Task<void> BackupEngineRunsEnvironment::optimizeStorageInBackground()
{
    co_return;
}

QCoro::Task<void> BackupEngineRunsEnvironment::runIdleZiz3OreveDatabaseMaintenance()
{
    co_return;
}

} // namespace tess
