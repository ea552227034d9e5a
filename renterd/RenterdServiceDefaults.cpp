#include "renterd/RenterdServiceDefaults.h"

#include "core/TessellariumOperationGate.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/TessellariumProtectedLaunchAuthorizationUnderOwnerFreeze.h"
#include "platform/base/Paths.h"
#include "renterd/RenterdActivityLog.h"
#include "renterd/RenterdService.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/livestate/RenterdLiveStateRefresher.h"
#include "renterd/maintenance/RenterdMaintenanceBackups.h"
#include "renterd/objects/RenterdObjectTransfer.h"
#include "renterd/protected/RenterdProtectedCheckpointReadDaemon.h"
#include "renterd/seed/RenterdWalletSeedCustody.h"
#include "renterd/supervisor/RenterdConnectionSnapshot.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"
#include "renterd/supervisor/RenterdSupervisor.h"

namespace tess {

namespace {

template <class F, class Default> void fill(F& entry, Default&& fallback)
{
    if (!entry)
        entry = std::forward<Default>(fallback);
}

QCoro::Task<void> noPolicyToApply(bool, std::stop_token)
{
    co_return;
}

} // namespace

RenterdServiceCollaborators withRenterdServiceDefaults(RenterdServiceCollaborators c, RenterdService& service)
{
    // Services that exist.
    fill(c.ownerFreezeIsActive, [] { return TessellariumOwnerMutationFreezeGate::shared().isActive(); });
    fill(c.applicationSupportDirectory,
         [] { return std::optional<std::filesystem::path>(paths::applicationSupport()); });
    fill(c.renterdDataDirectory, [folder = c.applicationSupportDirectory] {
        const auto applicationSupport = folder();
        if (!applicationSupport)
            throw RenterdServiceError::plain(RenterdServiceError::Kind::missingApplicationSupportDirectory);
        return std::filesystem::path(standardizedFilePath((*applicationSupport / "Renterd").string()));
    });
    fill(c.sharedWarpRoot, [] { return sharedWarpRootURL(); });
    fill(c.appendActivityLogEntry,
         [](const std::string& source, const std::string& kind, const std::string& message) {
             appendRenterdActivity(
                 source, kind == "error" ? RenterdActivityKind::error : RenterdActivityKind::action, message);
         });
    fill(c.operationGateState, [] { return TessellariumOperationGate::shared().state(); });
    fill(c.readActiveWalletSeedPhrase, [] { return readActiveWalletSeedPhrase(); });
    fill(c.isProtectedLaunchAuthorizedUnderOwnerFreeze,
         [] { return isProtectedLaunchAuthorizedUnderOwnerFreeze(); });

    // Stand-ins for subsystems not built yet: each gives the safe answer.
    fill(c.isAutomaticSchedulingSuspended, [] { return false; });
    fill(c.restartForDurableUploadRecovery, [&service](std::stop_token token) {
        return service.objectTransfer().performRestartForDurableUploadRecovery(token);
    });
    fill(c.recoverForBackupObjectRead, [&service](std::stop_token token) {
        return service.objectTransfer().performRecoveryForBackupObjectRead(token);
    });
    fill(c.uploadFinalizationStallRecovery, [&service](std::stop_token token) {
        return service.objectTransfer().watchTrackedUploadFinalizationFromNow(token);
    });
    fill(c.liveStateRefreshPass,
         [&service](RenterdLaunchConfiguration configuration, std::string password, std::stop_token token) {
             return service.liveStateRefresher().readConsensusPass(std::move(configuration),
                                                                   std::move(password), token);
         });
    fill(c.runDataDirectoryHousekeeping, [](const RenterdLaunchConfiguration& configuration,
                                             const std::function<bool()>& mayContinue) {
        return runRenterdDataDirectoryHousekeeping(configuration, mayContinue);
    });
    fill(c.ensureAutopilotDisabled,
         [&service](RenterdLaunchConfiguration configuration, std::string password, std::stop_token token) {
             return service.client().disableAutopilot(configuration.httpAddress, std::move(password), token);
         });
    fill(c.enforceSeedRecoveryAutopilotSuppression, [&service](std::stop_token token) {
        const auto configuration = service.currentLaunchConfiguration();
        return service.client().disableAutopilot(configuration.httpAddress,
                                                 service.localAPIPassword(configuration), token);
    });
    fill(c.applyCurrentPolicyToRenterd, noPolicyToApply);
    fill(c.rollBackRecoveredMetadata, [](const RenterdLaunchConfiguration&) { return false; });
    fill(c.retainedOwnerFreezeDaemonQuarantine, [&service](std::stop_token token) {
        return service.protectedCheckpointReadDaemon().runRetainedOwnerFreezeDaemonQuarantine(std::nullopt,
                                                                                              token);
    });
    fill(c.quiesceLifecycleForOwnerFreeze,
         [&service] { service.protectedCheckpointReadDaemon().quiesceLifecycle(); });
    fill(c.isProtectedCheckpointReadDaemonProcessRunning,
         [&service] { return service.protectedCheckpointReadDaemon().isManagedProcessTheProtectedOne(); });
    fill(c.invalidateStorageUsageCaches, [] {});
    fill(c.recoverForDurableBackupPublication,
         [](RenterdLaunchConfiguration, std::string, std::stop_token) -> QCoro::Task<void> { co_return; });
    fill(c.requestWorthwhilePruning, [](const std::string&) {});
    fill(c.campaignFenceState, [] { return RenterdCampaignFenceState{}; });
    return c;
}

} // namespace tess
