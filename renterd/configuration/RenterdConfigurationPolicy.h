#pragma once

#include "core/runtime/TaskHandle.h"

#include <chrono>
#include <cstdint>

namespace tess {

class RenterdService;

// The daemon's configuration policy: redundancy presets, upload packing, the autopilot, gouging and
// price ceilings, syncer peers. Owns when each automatic configuration step was last tried.
class RenterdConfigurationPolicy {
public:
    using Time = std::chrono::system_clock::time_point;

    explicit RenterdConfigurationPolicy(RenterdService& service);
    RenterdConfigurationPolicy(const RenterdConfigurationPolicy&) = delete;
    RenterdConfigurationPolicy& operator=(const RenterdConfigurationPolicy&) = delete;

private:
    RenterdService& service_;
    Time lastAutomaticAutopilotConfigurationAttemptDate_{};
    Time lastAutomaticUploadSettingsAttemptDate_{};
    Time lastAutomaticSyncerPeerRefreshDate_{};
    Time lastAutopilotTriggerAttemptDate_{};
    Time lastHostPriceSafetyEvaluationDate_{};
    TaskHandle<void> automaticSyncerPeerRefreshTask_;
    bool isAutomaticSyncerPeerRefreshRunning_ = false;
    std::int64_t nextAutomaticSyncerBootstrapPeerIndex_ = 0;
};

} // namespace tess
