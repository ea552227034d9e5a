#include "renterd/internet/RenterdNetworkPolicyControl.h"

#include "core/runtime/Cancellation.h"
#include "platform/TimeSource.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/livestate/RenterdLiveState.h"
#include "renterd/livestate/RenterdLiveStateRefresher.h"
#include "renterd/records/RenterdTransferStatisticsRecords.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tess {

RenterdNetworkPolicyControl::RenterdNetworkPolicyControl(Needs needs) : needs_(std::move(needs)) {}

QCoro::Task<bool> RenterdNetworkPolicyControl::setNetworkActivitySuspended(bool suspended, std::string reason)
{
    if (needs_.isOwnerFreezeActive())
        co_return false;
    // Stopping the daemon in the middle of a Recovery Lab setup change would leave that change half
    // done: the suspension waits for its end, when the whole policy is applied again.
    if (suspended && needs_.isRecoveryLabTransitionStartAllowed()) {
        needs_.reapplyPolicyAfterRecoveryLabTransition();
        needs_.updateLiveState([](RenterdLiveState& state) {
            state.currentOperationDescription =
                "Finishing the safe setup change before internet policy resumes.";
        });
        co_return false;
    }
    const bool wasSuspended = needs_.isNetworkSuspendedByInternetPolicy.get();
    needs_.isNetworkSuspendedByInternetPolicy.set(suspended);
    if (suspended) {
        needs_.cancelAutomaticRestart();
        needs_.pauseAccountStatusForNetworkSuspension();
        needs_.updateLiveState([](RenterdLiveState& state) { state.clearWorkerStatistics(); });
        const bool somethingRuns = needs_.liveState.get().isProcessRunning ||
                                   needs_.liveStateRefresher.isRefreshScheduled() ||
                                   needs_.isDaemonProcessManaged() || needs_.isStartupTaskRunning() ||
                                   needs_.isPreparingLaunch();
        if (somethingRuns) {
            try {
                co_await needs_.stopDaemon();
            } catch (...) {
                // The stop records its own failure; the suspension stands either way.
            }
        }
        if (!needs_.isOwnerFreezeActive()) {
            needs_.updateLiveState([&](RenterdLiveState& state) {
                state.isProcessRunning = false;
                state.isApiResponsive = false;
                state.isConsensusSynced = false;
                state.currentOperationDescription = reason;
                state.lastErrorDescription.reset();
            });
            if (!wasSuspended)
                needs_.logNetworkAction("Stopped Ziz3 Oreve network activity: " + reason);
        }
        co_return false;
    }
    if (needs_.isAutomaticStartSuppressed())
        co_return false;
    if (wasSuspended)
        needs_.logNetworkAction("Internet use is allowed again. Restarting Ziz3 Oreve.");
    needs_.startDaemonIfAllowed();
    co_return true;
}

void RenterdNetworkPolicyControl::noteBandwidthSettingsMutation()
{
    ++bandwidthSettingsMutationGeneration_;
    needs_.liveStateRefresher.noteBandwidthSettingsMutation();
}

QCoro::Task<void> RenterdNetworkPolicyControl::applyBandwidthLimits(std::int64_t uploadBytesPerSecond,
                                                                   std::int64_t downloadBytesPerSecond, bool paused,
                                                                   std::stop_token token)
{
    if (needs_.isOwnerFreezeActive())
        throw CancellationError();
    const auto generation = ++bandwidthSettingsMutationGeneration_;
    // A refresh pass that read the limits before this change must not show its older answer.
    needs_.liveStateRefresher.noteBandwidthSettingsMutation();
    const auto configuration = needs_.currentLaunchConfiguration();
    const auto password = needs_.localAPIPassword(configuration);
    const std::int64_t upload = std::max<std::int64_t>(0, uploadBytesPerSecond);
    const std::int64_t download = std::max<std::int64_t>(0, downloadBytesPerSecond);
    const nlohmann::json body{
        {"uploadBytesPerSecond", upload}, {"downloadBytesPerSecond", download}, {"paused", paused}};
    // The client refuses during termination and a suspension, guards the owner freeze before and
    // after sending, and turns a status outside 2xx into httpStatus with the daemon's text.
    const auto answer = co_await needs_.client.sendDaemonRequest("PUT", "/api/worker/settings/bandwidth",
                                                                 body.dump(), 2.0, configuration.httpAddress,
                                                                 password, std::nullopt, token);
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
        generation != bandwidthSettingsMutationGeneration_ || needs_.isOwnerFreezeActive())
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
    needs_.updateLiveState([&](RenterdLiveState& state) {
        state.bandwidthUploadBytesPerSecond = upload;
        state.bandwidthDownloadBytesPerSecond = download;
        state.isBandwidthPaused = paused;
        state.bandwidthSettingsUpdatedAt = at;
    });
    auto& refresher = needs_.liveStateRefresher;
    refresher.recordHostTransferCounters(confirmed, at);
    refresher.capNetworkSpeedsToBandwidthLimits();
}

} // namespace tess
