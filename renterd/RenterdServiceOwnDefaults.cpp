#include "renterd/RenterdServiceOwnDefaults.h"

#include "core/TessellariumOperationGate.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/TessellariumSettingsStore.h"
#include "platform/base/Paths.h"
#include "platform/network/NetworkPathMonitor.h"
#include "renterd/RenterdActivityLog.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/account/TessellariumAccountUsageSnapshot.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/configuration/RenterdProtectedObjectHealth.h"
#include "renterd/configuration/TessellariumRedundancySettingsStore.h"
#include "renterd/internet/RenterdNetworkPolicyControl.h"
#include "renterd/internet/TessellariumInternetUsageService.h"
#include "renterd/livestate/RenterdLiveStateRefresher.h"
#include "renterd/livestate/RenterdWorthwhilePruning.h"
#include "renterd/maintenance/RenterdMaintenanceBackups.h"
#include "renterd/objects/RenterdObjectTransfer.h"
#include "renterd/protected/RenterdProtectedCheckpointReadDaemon.h"
#include "renterd/records/RenterdReportsAndJournals.h"
#include "renterd/seed/RenterdWalletSeedCustody.h"
#include "renterd/seedrecovery/RenterdSeedRecovery.h"
#include "renterd/supervisor/RenterdConnectionSnapshot.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"
#include "renterd/supervisor/RenterdProcessTable.h"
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

// The autopilot switched off while no other writer of its configuration is between its read and
// its write, so that no stale copy brings "enabled": true back.
QCoro::Task<void> disableAutopilotSerialised(RenterdServiceParts service, std::string address,
                                             std::string password, std::stop_token token)
{
    auto locking = service.liveStateRefresher().worthwhilePruning().holdAutopilotConfigurationWriters(
        "the autopilot switch-off");
    auto held = co_await std::move(locking);
    auto disabling = service.client().disableAutopilot(std::move(address), std::move(password), token);
    co_await disabling;
}

QCoro::Task<void> setContractPruningWithCurrentConfiguration(RenterdServiceParts service, bool enabled,
                                                             std::string reason, std::stop_token token)
{
    std::optional<RenterdLaunchConfiguration> configuration;
    std::string password;
    try {
        configuration = service.currentLaunchConfiguration();
        password = service.localAPIPassword(*configuration);
    } catch (...) {
        co_return;
    }
    auto switching = service.liveStateRefresher().worthwhilePruning().setContractPruningEnabled(
        enabled, *configuration, password, std::move(reason), token);
    co_await switching;
}

QCoro::Task<void> stopActiveContractPruningWithCurrentConfiguration(RenterdServiceParts service,
                                                                    std::stop_token token)
{
    const auto configuration = service.currentLaunchConfiguration();
    const auto password = service.localAPIPassword(configuration);
    auto stopping =
        service.liveStateRefresher().worthwhilePruning().stopActiveContractPruningBeforeBackupUpload(
            configuration, password, token);
    co_await stopping;
}

} // namespace

RenterdServiceCollaborators withRenterdServiceDefaults(RenterdServiceCollaborators c,
                                                       RenterdServiceParts service)
{
    // Services that exist.
    fill(c.ownerFreezeIsActive, [] { return TessellariumOwnerMutationFreezeGate::shared().isActive(); });
    fill(c.applicationSupportDirectory, [] {
        // The folder made for the last answer is handed out again while the answer stays the same.
        thread_local RenterdSharedFolder last;
        auto folder = paths::applicationSupport();
        if (!last || last->native() != folder.native())
            last = makeRenterdSharedFolder(std::move(folder));
        return last;
    });
    fill(c.renterdDataDirectory, [folder = c.applicationSupportDirectory] {
        const auto applicationSupport = folder();
        if (!applicationSupport)
            throw RenterdServiceError::plain(RenterdServiceError::Kind::missingApplicationSupportDirectory);
        // Asked for by every request to the daemon: the answer for the last absolute folder is kept
        // (a relative one is made absolute against the current folder, which may have changed).
        if (!applicationSupport->is_absolute())
            return makeRenterdSharedFolder(standardizedFilePath((*applicationSupport / "Renterd").string()));
        thread_local std::optional<std::pair<std::string, RenterdSharedFolder>> last;
        if (!last || last->first != applicationSupport->native())
            last.emplace(applicationSupport->native(), makeRenterdSharedFolder(standardizedFilePath(
                                                           (*applicationSupport / "Renterd").string())));
        return last->second;
    });
    fill(c.sharedWarpRoot, [] { return sharedWarpRootURL(); });
    fill(c.appendActivityLogEntry,
         [](const std::string& source, const std::string& kind, const std::string& message) {
             appendRenterdActivity(
                 source, kind == "error" ? RenterdActivityKind::error : RenterdActivityKind::action, message);
         });
    fill(c.operationGateState, [] { return TessellariumOperationGate::shared().state(); });
    fill(c.readActiveWalletSeedPhrase, [] { return readActiveWalletSeedPhrase(); });
    // The engine holds the owner-freeze authority and the composition root passes its check in; a
    // service composed without an engine never launches the protected daemon.
    fill(c.isProtectedLaunchAuthorizedUnderOwnerFreeze, [] { return false; });
    fill(c.isDaemonListener, [](RenterdLaunchConfiguration configuration, std::optional<std::int32_t> process,
                                std::stop_token token) {
        return tess::isDaemonListener(std::move(configuration), process, std::move(token));
    });

    // Stand-ins for subsystems not built yet: each gives the safe answer.
    fill(c.isAutomaticSchedulingSuspended, [] { return false; });
    fill(c.restartForDurableUploadRecovery, [service](std::stop_token token) {
        return service.objectTransfer().performRestartForDurableUploadRecovery(token);
    });
    fill(c.recoverForBackupObjectRead, [service](std::stop_token token) {
        return service.objectTransfer().performRecoveryForBackupObjectRead(token);
    });
    fill(c.uploadFinalizationStallRecovery,
         [service](RenterdLaunchConfiguration configuration, std::uint64_t logSize, std::stop_token token) {
             return service.watchUploadFinalizationStall(std::move(configuration), logSize, token);
         });
    fill(c.liveStateRefreshPass,
         [service](RenterdLaunchConfiguration configuration, std::string password, std::stop_token token) {
             return service.liveStateRefresher().performLiveStateRefreshPass(std::move(configuration),
                                                                             std::move(password), token);
         });
    fill(c.runDataDirectoryHousekeeping,
         [](const RenterdLaunchConfiguration& configuration, const std::function<bool()>& mayContinue) {
             return cleanApplicationSupportArtifacts(configuration, mayContinue);
         });
    fill(c.ensureAutopilotDisabled,
         [service](RenterdLaunchConfiguration configuration, std::string password, std::stop_token token) {
             return disableAutopilotSerialised(service, std::move(configuration.httpAddress),
                                               std::move(password), token);
         });
    fill(c.enforceSeedRecoveryAutopilotSuppression, [service](std::stop_token token) {
        return service.seedRecovery().enforceAutopilotSuppression(token);
    });
    fill(c.applyCurrentPolicyToRenterd, noPolicyToApply);
    fill(c.rollBackRecoveredMetadata, [service](const RenterdLaunchConfiguration& configuration) {
        return service.seedRecovery().rollBackRecoveredMetadata(configuration);
    });
    fill(c.retainedOwnerFreezeDaemonQuarantine, [service](std::stop_token token) {
        return service.protectedCheckpointReadDaemon().runRetainedOwnerFreezeDaemonQuarantine(std::nullopt,
                                                                                              token);
    });
    fill(c.quiesceLifecycleForOwnerFreeze,
         [service] { service.protectedCheckpointReadDaemon().quiesceLifecycle(); });
    fill(c.isProtectedCheckpointReadDaemonProcessRunning,
         [service] { return service.protectedCheckpointReadDaemon().isManagedProcessTheProtectedOne(); });
    fill(c.invalidateStorageUsageCaches,
         [service] { service.liveStateRefresher().invalidateStorageUsageCaches(); });
    fill(c.recoverForDurableBackupPublication,
         [service](RenterdLaunchConfiguration configuration, std::string password,
                   RenterdServiceCollaborators::Deadline deadline, std::stop_token token) {
             return service.supervisor().recoverForDurableBackupPublication(
                 std::move(configuration), std::move(password), token, deadline);
         });
    fill(c.requestWorthwhilePruning, [service](const std::string& reason) {
        service.liveStateRefresher().worthwhilePruning().requestWorthwhilePruning(reason);
    });
    fill(c.setContractPruningEnabled, [service](bool enabled, std::string reason, std::stop_token token) {
        return setContractPruningWithCurrentConfiguration(service, enabled, std::move(reason), token);
    });
    fill(c.stopActiveContractPruningBeforeBackupUpload, [service](std::stop_token token) {
        return stopActiveContractPruningWithCurrentConfiguration(service, token);
    });
    fill(c.campaignFenceState, [] { return RenterdCampaignFenceState{}; });
    fill(c.backupEngineLastErrorDescription,
         [] { return std::optional<std::string>("The backup engine is not available."); });
    fill(c.protectedObjectReferenceSelection,
         [] { return std::optional<RenterdProtectedObjectReferenceSelection>(); });
    fill(c.protectedObjectReferenceSelectionRevision,
         [] { return std::optional<RenterdProtectedObjectReferenceSelectionRevision>(); });
    fill(c.isBackupBrowserLoadingTree, [] { return false; });
    fill(c.accountUsageEngineFigures, [] { return TessellariumAccountUsageEngineFigures{}; });
    fill(c.reapplyInternetPolicy, [] {});
    fill(c.internetUsageState, [] {
        TessellariumInternetUsageState state;
        state.pathStatus = TessellariumNetworkPathStatus::unsatisfied;
        return state;
    });
    return c;
}

} // namespace tess
