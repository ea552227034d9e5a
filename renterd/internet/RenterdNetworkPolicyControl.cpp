#include "renterd/internet/RenterdNetworkPolicyControl.h"

#include "core/runtime/Cancellation.h"
#include "platform/TimeSource.h"
#include "renterd/RenterdService.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/livestate/RenterdLiveStateRefresher.h"
#include "renterd/records/RenterdTransferStatisticsRecords.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"
#include "renterd/supervisor/RenterdSupervisor.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tess {

RenterdNetworkPolicyControl::RenterdNetworkPolicyControl(RenterdService& service) : service_(service) {}

QCoro::Task<bool> RenterdNetworkPolicyControl::setNetworkActivitySuspended(bool suspended, std::string reason)
{
    if (service_.isOwnerFreezeActive())
        co_return false;
    // A Recovery Lab setup change may start its daemon only within its one start request (the
    // allowsRecoveryLabTransitionStart of startRenterdIfAllowed, which does not wait), so no suspension
    // can arrive while that permission holds and none has to wait for the change to end.
    const bool wasSuspended = service_.isNetworkSuspendedByInternetPolicy.get();
    service_.isNetworkSuspendedByInternetPolicy.set(suspended);
    auto& supervisor = service_.supervisor();
    if (suspended) {
        (void)supervisor.takeAutomaticRestartTask();
        service_.pauseAccountStatusForNetworkSuspension();
        service_.updateLiveState([](RenterdLiveState& state) { state.clearWorkerStatistics(); });
        const bool somethingRuns = service_.liveState.get().isProcessRunning ||
                                   service_.liveStateRefresher().isRefreshScheduled() ||
                                   supervisor.managedProcess() != nullptr || supervisor.isStartupTaskRunning() ||
                                   supervisor.isPreparingLaunch();
        if (somethingRuns) {
            try {
                co_await service_.stopRenterd(false);
            } catch (...) {
                // The stop records its own failure; the suspension stands either way.
            }
        }
        if (!service_.isOwnerFreezeActive()) {
            service_.updateLiveState([&](RenterdLiveState& state) {
                state.isProcessRunning = false;
                state.isApiResponsive = false;
                state.isConsensusSynced = false;
                state.currentOperationDescription = reason;
                state.lastErrorDescription.reset();
            });
            if (!wasSuspended)
                service_.appendActivity("Network", "action", "Stopped Ziz3 Oreve network activity: " + reason);
        }
        co_return false;
    }
    if (supervisor.isAutomaticStartSuppressed())
        co_return false;
    if (wasSuspended)
        service_.appendActivity("Network", "action", "Internet use is allowed again. Restarting Ziz3 Oreve.");
    service_.startRenterdIfAllowed(false, false, false);
    co_return true;
}

QCoro::Task<void> RenterdNetworkPolicyControl::applyBandwidthLimits(std::int64_t uploadBytesPerSecond,
                                                                   std::int64_t downloadBytesPerSecond, bool paused,
                                                                   std::stop_token token)
{
    if (service_.isOwnerFreezeActive())
        throw CancellationError();
    const auto generation = ++bandwidthSettingsMutationGeneration_;
    // A refresh pass that read the limits before this change must not show its older answer.
    service_.liveStateRefresher().noteBandwidthSettingsMutation();
    const auto configuration = service_.currentLaunchConfiguration();
    const auto password = service_.localAPIPassword(configuration);
    const std::int64_t upload = std::max<std::int64_t>(0, uploadBytesPerSecond);
    const std::int64_t download = std::max<std::int64_t>(0, downloadBytesPerSecond);
    const nlohmann::json body{
        {"uploadBytesPerSecond", upload}, {"downloadBytesPerSecond", download}, {"paused", paused}};
    // The client refuses during termination and a suspension, guards the owner freeze before and
    // after sending, and turns a status outside 2xx into httpStatus with the daemon's text.
    const auto answer = co_await service_.sendDaemonRequest("PUT", "/api/worker/settings/bandwidth", body.dump(),
                                                            2.0, configuration.httpAddress, password,
                                                            std::nullopt, token);
    nlohmann::json echoed;
    try {
        echoed = nlohmann::json::parse(answer.body);
    } catch (const nlohmann::json::exception&) {
        throw RenterdServiceError::plain(RenterdServiceError::Kind::invalidResponse);
    }
    const auto integer = [&](const char* key) -> std::int64_t {
        const auto found = echoed.find(key);
        return found != echoed.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
    };
    const auto counter = [&](const char* key) -> std::uint64_t {
        const auto found = echoed.find(key);
        return found != echoed.end() && found->is_number_unsigned() ? found->get<std::uint64_t>() : 0;
    };
    const auto pausedField = echoed.is_object() ? echoed.find("paused") : echoed.end();
    const bool echoedPaused = echoed.is_object() && pausedField != echoed.end() && pausedField->is_boolean() &&
                              pausedField->get<bool>();
    if (!echoed.is_object() || integer("uploadBytesPerSecond") != upload ||
        integer("downloadBytesPerSecond") != download || echoedPaused != paused ||
        generation != bandwidthSettingsMutationGeneration_ || service_.isOwnerFreezeActive())
        throw RenterdServiceError::plain(RenterdServiceError::Kind::invalidResponse);
    const auto at = tess::now();
    RenterdBandwidthSettingsResponse confirmed;
    confirmed.uploadBytesPerSecond = upload;
    confirmed.downloadBytesPerSecond = download;
    confirmed.paused = paused;
    confirmed.uploadBytesTransferred = counter("uploadBytesTransferred");
    confirmed.downloadBytesTransferred = counter("downloadBytesTransferred");
    confirmedBandwidth.set(RenterdConfirmedBandwidth{upload, download, paused, at, confirmed.uploadBytesTransferred,
                                                     confirmed.downloadBytesTransferred});
    // The live state shows the new limits at once: a speed above them is not shown until the next
    // refresh pass reads them back.
    service_.updateLiveState([&](RenterdLiveState& state) {
        state.bandwidthUploadBytesPerSecond = upload;
        state.bandwidthDownloadBytesPerSecond = download;
        state.isBandwidthPaused = paused;
        state.bandwidthSettingsUpdatedAt = at;
    });
    auto& refresher = service_.liveStateRefresher();
    refresher.recordHostTransferCounters(confirmed, at);
    refresher.capNetworkSpeedsToBandwidthLimits();
}

} // namespace tess
