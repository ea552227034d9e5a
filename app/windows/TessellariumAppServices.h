#pragma once

#include "app/setup/TessellariumComputerAccess.h"
#include "core/TessellariumUserInitiatedTransferKind.h"

#include <filesystem>
#include <functional>
#include <string>

class QUrl;

namespace tess {

class BackupEngineController;
class DistributedNotificationCenter;
class NotificationObservation;
class RenterdService;
class TessellariumCommonDocumentsBackupController;
class TessellariumConsumerSeedRecoveryCoordinator;
class TessellariumGuidedSetupStore;
class TessellariumInstallLabController;
class TessellariumInternetUsageService;
class TessellariumLanguageStore;
class TessellariumMaintenanceCoordinator;
class TessellariumMCPServer;
class TessellariumOperationGate;
class TessellariumRecoveryLabController;
class TessellariumFreshInstallationArchiveTransaction;
class TessellariumRestoreBrowserBackupSide;
class TessellariumUpdateService;
class TessellariumWarpController;
class TessellariumFinderServiceProvider;
class TessellariumRedundancySettingsStore;
class BackupEngineRetentionPolicyStore;

// Everything the application controller reaches. shared() gives the process-wide instances; tests give
// their own. The backup engine may be absent (a test of the shell alone).
struct TessellariumAppServices {
    RenterdService* renterd = nullptr;
    TessellariumInternetUsageService* internetUsage = nullptr;
    TessellariumRecoveryLabController* recoveryLab = nullptr;
    // The Fresh Installation archive transaction; every step refuses unless a harness froze the owner's
    // state and the caller presents its capability.
    TessellariumFreshInstallationArchiveTransaction* freshInstallation = nullptr;
    TessellariumGuidedSetupStore* guidedSetup = nullptr;
    TessellariumInstallLabController* installLab = nullptr;
    TessellariumConsumerSeedRecoveryCoordinator* seedRecovery = nullptr;
    TessellariumWarpController* warp = nullptr;
    TessellariumCommonDocumentsBackupController* commonDocuments = nullptr;
    TessellariumOperationGate* operationGate = nullptr;
    TessellariumMaintenanceCoordinator* maintenance = nullptr;
    TessellariumUpdateService* updates = nullptr;
    TessellariumMCPServer* mcp = nullptr;
    TessellariumLanguageStore* language = nullptr;
    BackupEngineController* engine = nullptr;
    // The chosen redundancy, which the cost details name; absent in tests of the shell alone.
    TessellariumRedundancySettingsStore* redundancySettings = nullptr;
    // The retention choice the backup level card changes; absent in tests of the shell alone.
    BackupEngineRetentionPolicyStore* retentionPolicy = nullptr;
    DistributedNotificationCenter* notifications = nullptr;
    // The activity log: source, kind ("action" or "error"), message.
    std::function<void(const std::string&, const std::string&, const std::string&)> log;
    // Whether the current account must be recovered from its seed after a local reset.
    std::function<bool()> currentAccountNeedsSeedRecoveryAfterLocalReset;
    // The checks of this computer that guided setup's access step shows and waits for.
    TessellariumComputerAccess computerAccess;
    // Asks the person to approve a transfer on a metered link (the program shows a dialog).
    std::function<bool(TessellariumUserInitiatedTransferKind)> askMeteredTransferApproval;
    // Starts the given program after a delay, as a new instance; throws when the child cannot be started.
    std::function<void(const std::filesystem::path&)> relaunchAfterDelay;
    // The current account's seed words; throws while there are none. Unset, no seed is ever found.
    std::function<std::string()> loadCurrentSeedPhrase;
    // Opens a folder or a link with the desktop; unset, the desktop services' opener.
    std::function<void(const QUrl&)> openUrl;
    // Whether the desktop has a system tray host; unset, Qt is asked.
    std::function<bool()> isSystemTrayAvailable;

    static TessellariumAppServices shared();
};

} // namespace tess
