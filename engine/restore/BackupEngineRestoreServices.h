#pragma once

#include "engine/runs/BackupEngineStorageCostLog.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace tess {

class RenterdService;
struct RenterdNetworkUsageAndSpendingSnapshot;

// What a restore needs of the daemon service and of subsystems that are not built yet. Each default is
// the safe answer: without a daemon service nothing is downloaded ("not available"), the internet usage
// policy refuses the transfer, no daemon failure counts as passing, and there is no cost line. The
// composition root installs the real ones as they land.
struct BackupEngineRestoreServices {
    RenterdService* renterd = nullptr;
    // The internet usage policy's approval of a user-initiated transfer: an identifier, or none when no
    // approval was needed. Default: refused, as "Restore was cancelled before using the metered
    // connection." under the stage "Internet usage".
    std::function<QCoro::Task<std::optional<std::string>>(std::string kind, std::string operationName,
                                                          bool skipsApprovalQuestion)>
        beginUserInitiatedTransfer;
    std::function<void(const std::optional<std::string>& approval)> endUserInitiatedTransfer;
    // Whether a daemon failure is one that may pass; default: none does.
    std::function<bool(const std::exception_ptr&)> isRetryableRenterdError;
    // Waits while the daemon's local database maintenance runs; default: returns at once.
    std::function<QCoro::Task<void>(std::stop_token)> waitForLocalDatabaseMaintenanceToFinish;
    // Makes the daemon able to serve reads for the named operation; default: returns at once.
    std::function<QCoro::Task<void>(std::string operationTitle, std::stop_token)>
        recoverReachabilityForForegroundStorageRead;
    // The cost lines around a restore; default: none.
    BackupEngineStorageCostLog storageCostLog;
};

} // namespace tess
