#pragma once

#include "core/runtime/Published.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include <qcoro/qcorotask.h>

namespace tess {

class RenterdDaemonClient;
class RenterdLiveStateRefresher;
struct RenterdLaunchConfiguration;
struct RenterdLiveState;

// What the daemon's worker last confirmed of its bandwidth settings.
struct RenterdConfirmedBandwidth {
    std::int64_t uploadBytesPerSecond = 0;
    std::int64_t downloadBytesPerSecond = 0;
    bool isPaused = false;
    std::optional<std::chrono::system_clock::time_point> updatedAt;
    // The worker's byte counters towards hosts with that answer.
    std::uint64_t uploadBytesTransferred = 0;
    std::uint64_t downloadBytesTransferred = 0;
    bool operator==(const RenterdConfirmedBandwidth&) const = default;
};

// How the internet usage policy acts on the daemon: it stops the daemon and marks it as held back by
// the policy, or releases it and asks for a start; and it sets the worker's bandwidth limits and keeps
// what the daemon confirmed. Main thread only.
class RenterdNetworkPolicyControl {
public:
    // What the policy's control needs of the daemon service.
    struct Needs {
        // The requests go through the client, whose admission rules hold for them too.
        RenterdDaemonClient& client;
        // The refresh pass, which keeps the speeds and host counters the limits bound.
        RenterdLiveStateRefresher& liveStateRefresher;
        const Published<RenterdLiveState>& liveState;
        std::function<void(const std::function<void(RenterdLiveState&)>&)> updateLiveState;
        // Whether the internet policy holds network use back, as every daemon request reads it.
        Published<bool>& isNetworkSuspendedByInternetPolicy;
        std::function<bool()> isOwnerFreezeActive;
        std::function<RenterdLaunchConfiguration()> currentLaunchConfiguration;
        std::function<std::string(const RenterdLaunchConfiguration&)> localAPIPassword;
        // The supervisor's side: what runs of the daemon, and its stop and start.
        std::function<bool()> isDaemonProcessManaged;
        std::function<bool()> isStartupTaskRunning;
        std::function<bool()> isPreparingLaunch;
        std::function<bool()> isAutomaticStartSuppressed;
        std::function<void()> cancelAutomaticRestart;
        std::function<void()> pauseAccountStatusForNetworkSuspension;
        std::function<QCoro::Task<void>()> stopDaemon;
        std::function<void()> startDaemonIfAllowed;
        // A Recovery Lab setup change that may start a fresh daemon holds that permission across its
        // waits; a suspension meanwhile is kept for the change's end, which applies the policy again.
        std::function<bool()> isRecoveryLabTransitionStartAllowed;
        std::function<void()> reapplyPolicyAfterRecoveryLabTransition;
        // A network action for the activity log.
        std::function<void(const std::string&)> logNetworkAction;
    };

    explicit RenterdNetworkPolicyControl(Needs needs);

    Published<RenterdConfirmedBandwidth> confirmedBandwidth;

    // Never throws. True only when the call asked the daemon to start.
    QCoro::Task<bool> setNetworkActivitySuspended(bool suspended, std::string reason);
    // Sends PUT /api/worker/settings/bandwidth and records the answer when it echoes what was sent and
    // no later request started; throws the request's failure otherwise.
    QCoro::Task<void> applyBandwidthLimits(std::int64_t uploadBytesPerSecond, std::int64_t downloadBytesPerSecond,
                                           bool paused, std::stop_token token = {});
    std::int64_t bandwidthSettingsMutationGeneration() const { return bandwidthSettingsMutationGeneration_; }
    // The daemon's bandwidth settings are no longer this state's: an answer to a request sent before,
    // or a refresh pass's reading of them, is not recorded.
    void noteBandwidthSettingsMutation();

private:
    Needs needs_;
    std::int64_t bandwidthSettingsMutationGeneration_ = 0;
};

} // namespace tess
