/*
 * Connects the daemon service with the internet usage service and the redundancy settings store,
 * and builds the process-wide instance of each. The wiring is made of callbacks that hold a getter
 * for the RenterdService, not the service itself, so the getter runs only when a callback is
 * called. Policy changes flow from the internet usage service into the network policy control,
 * while the daemon's view flows back from the live state and the confirmed bandwidth. The special
 * members of the collaborators record are compiled here too.
 */
#include "renterd/RenterdServiceDefaults.h"

#include "core/TessellariumOperationGate.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/TessellariumSettingsStore.h"
#include "platform/base/Paths.h"
#include "platform/network/NetworkPathMonitor.h"
#include "renterd/RenterdActivityLog.h"
#include "renterd/RenterdService.h"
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

// Leaves every entry empty. Calling an empty std::function throws std::bad_function_call, so the
// defaults have to be filled in before an entry is used.
RenterdServiceCollaborators::RenterdServiceCollaborators() = default;
// Copies each callback with its captures; what a callback captured by pointer or reference is then
// shared by both records.
RenterdServiceCollaborators::RenterdServiceCollaborators(const RenterdServiceCollaborators&) = default;
RenterdServiceCollaborators::RenterdServiceCollaborators(RenterdServiceCollaborators&&) noexcept = default;
RenterdServiceCollaborators&
RenterdServiceCollaborators::operator=(const RenterdServiceCollaborators&) = default;
RenterdServiceCollaborators&
RenterdServiceCollaborators::operator=(RenterdServiceCollaborators&&) noexcept = default;
RenterdServiceCollaborators::~RenterdServiceCollaborators() = default;

// The internet usage service acts on the daemon service through these defaults: the policy's
// suspension and limits go to its network policy control, and the daemon's view comes from its live
// state.
TessellariumInternetUsageCollaborators withInternetUsageDefaults(TessellariumInternetUsageCollaborators c,
                                                                 std::function<RenterdService&()> renterd)
{
    // Here and below, only an empty entry is filled, so one the caller has set, such as a test's
    // own, stays in force.
    if (!c.ownerFreezeIsActive)
        c.ownerFreezeIsActive = [] { return TessellariumOwnerMutationFreezeGate::shared().isActive(); };
    // The getter is captured by value because the callbacks outlive this call and its parameter.
    if (!c.appendActivity)
        c.appendActivity = [renterd](const std::string& source, const std::string& kind, const std::string& message) {
            renterd().appendActivity(source, kind, message);
        };
    if (!c.setNetworkActivitySuspended)
        c.setNetworkActivitySuspended = [renterd](bool suspended, std::string reason) {
            return renterd().networkPolicyControl().setNetworkActivitySuspended(suspended, std::move(reason));
        };
    // Upload comes before download in both signatures; as the types are equal, a swap would go
    // unnoticed by the compiler.
    if (!c.applyBandwidthLimits)
        c.applyBandwidthLimits = [renterd](std::int64_t upload, std::int64_t download, bool paused,
                                           std::stop_token token) {
            return renterd().networkPolicyControl().applyBandwidthLimits(upload, download, paused, token);
        };
    // Reads the current state afresh on each call and returns a view filled from it.
    if (!c.daemonView)
        c.daemonView = [renterd] {
            auto& service = renterd();
            const auto& live = service.liveState.get();
            const auto& bandwidth = service.networkPolicyControl().confirmedBandwidth.get();
            TessellariumDaemonNetworkView view;
            view.isApiResponsive = live.isApiResponsive;
            view.uploadSpeedMegabitsPerSecond = live.networkUploadSpeedMegabitsPerSecond;
            view.downloadSpeedMegabitsPerSecond = live.networkDownloadSpeedMegabitsPerSecond;
            view.uploaderCount = live.networkUploaderCount;
            view.healthyUploaderCount = live.networkHealthyUploaderCount;
            view.downloaderCount = live.networkDownloaderCount;
            view.healthyDownloaderCount = live.networkHealthyDownloaderCount;
            // Only the presence of an error is passed on; its text stays in the live state.
            view.hasError = live.lastErrorDescription.has_value();
            // The limits are in bytes per second but the speeds above in megabits, with no
            // conversion here: 8 megabits per second equal 1,000,000 bytes per second.
            view.confirmedUploadBytesPerSecond = bandwidth.uploadBytesPerSecond;
            view.confirmedDownloadBytesPerSecond = bandwidth.downloadBytesPerSecond;
            view.isBandwidthPaused = bandwidth.isPaused;
            return view;
        };
    // An empty action rather than an empty entry, so that the call does nothing instead of
    // throwing.
    if (!c.stopNetworkWorkForBlockedInternet)
        c.stopNetworkWorkForBlockedInternet = [] {};
    if (!c.connectionIsUsableAgain)
        c.connectionIsUsableAgain = [] {};
    return c;
}

TessellariumInternetUsageService& TessellariumInternetUsageService::shared()
{
    // Built on the first call, once even if several threads arrive together. Passing a lambda
    // keeps RenterdService::shared() from being called while the arguments are made.
    static TessellariumInternetUsageService service(
        TessellariumSettingsStore::shared(), NetworkPathMonitor::system(),
        withInternetUsageDefaults({}, []() -> RenterdService& { return RenterdService::shared(); }));
    return service;
}

TessellariumRedundancySettingsNeeds redundancySettingsNeeds(std::function<RenterdService&()> renterd)
{
    // Designated initializers must follow the order in which the struct declares its members. The
    // gate state is read through the service's collaborators at each call, so an entry installed
    // there counts here as well.
    return TessellariumRedundancySettingsNeeds{
        .operationGateState = [renterd] { return renterd().collaborators().operationGateState(); },
        .applyPreferredUploadPacking = [renterd] { return renterd().applyPreferredUploadPacking(); },
        .appendActivity =
            [renterd](const std::string& source, const std::string& kind, const std::string& message) {
                renterd().appendActivity(source, kind, message);
            },
    };
}

TessellariumRedundancySettingsStore& TessellariumRedundancySettingsStore::shared()
{
    // The same pattern as the internet usage service: one lazily built instance that looks up the
    // daemon service only through its callbacks.
    static TessellariumRedundancySettingsStore store(
        TessellariumSettingsStore::shared(), {},
        redundancySettingsNeeds([]() -> RenterdService& { return RenterdService::shared(); }));
    return store;
}

} // namespace tess
