/*
 * Binds a restore's service callbacks to one daemon service, with the reachability and maintenance
 * waits forwarded to its supervisor at call time.
 */
#include "engine/restore/RenterdBackupEngineRestoreServices.h"

#include "engine/publication/RenterdUploadErrorClassification.h"
#include "renterd/RenterdService.h"
#include "renterd/supervisor/RenterdSupervisor.h"

namespace tess {

BackupEngineRestoreServices makeRenterdRestoreServices(RenterdService& service)
{
    BackupEngineRestoreServices services;
    // Neither this pointer nor the references captured below own the service, so it must outlive
    // the returned struct and every copy of its callbacks.
    services.renterd = &service;
    services.isRetryableRenterdError = [](const std::exception_ptr& error) {
        return isRetryableRenterdError(error);
    };
    services.recoverReachabilityForForegroundStorageRead = [&service](std::string title, std::stop_token token) {
        return service.supervisor().recoverReachabilityForForegroundStorageRead(std::move(title), token);
    };
    services.waitForLocalDatabaseMaintenanceToFinish = [&service](std::stop_token token) {
        return service.supervisor().waitForLocalDatabaseMaintenanceToFinish(token);
    };
    return services;
}

} // namespace tess
