#pragma once

#include "core/runtime/Published.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include <qcoro/qcorotask.h>

namespace tess {

class RenterdService;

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
    explicit RenterdNetworkPolicyControl(RenterdService& service);

    Published<RenterdConfirmedBandwidth> confirmedBandwidth;

    // Never throws. True only when the call asked the daemon to start.
    QCoro::Task<bool> setNetworkActivitySuspended(bool suspended, std::string reason);
    // Sends PUT /api/worker/settings/bandwidth and records the answer when it echoes what was sent and
    // no later request started; throws the request's failure otherwise.
    QCoro::Task<void> applyBandwidthLimits(std::int64_t uploadBytesPerSecond, std::int64_t downloadBytesPerSecond,
                                           bool paused, std::stop_token token = {});
    std::int64_t bandwidthSettingsMutationGeneration() const { return bandwidthSettingsMutationGeneration_; }

private:
    RenterdService& service_;
    std::int64_t bandwidthSettingsMutationGeneration_ = 0;
};

} // namespace tess
