#pragma once

#include "renterd/livestate/RenterdLiveState.h"

#include <functional>
#include <stop_token>
#include <string>

#include <qcoro/qcorotask.h>

namespace tess {

class RenterdService;
class TessellariumOwnerMutationFreezeGate;
class TessellariumActivityLogStore;

// The chain is ready on one reading when the daemon runs, answers, is synced, has a block height
// above 0 and its wallet has replayed to within 3 blocks of it (a chain of at most 3 blocks needs no
// replay). An absent height counts as 0.
bool isRenterdChainReady(const RenterdLiveState& state);

// What the wait reads and asks of the daemon service.
struct RenterdChainReadinessWaitEnvironment {
    // The daemon service's published live state as it is now.
    std::function<RenterdLiveState()> currentLiveState;
    // False once the service prepared for termination or while the owner freeze is active.
    std::function<bool()> mayRequestRefresh;
    // Loads the launch configuration and the API password and runs one live-state refresh with
    // them; a failure is dropped by the wait.
    std::function<QCoro::Task<void>(std::stop_token)> refreshLiveStateOnce;
    // One activity-log line of the engine (kind action).
    std::function<void(const std::string&)> logAction;
};

// The environment of the process's daemon service, owner-freeze gate and activity log.
RenterdChainReadinessWaitEnvironment renterdChainReadinessWaitEnvironment(RenterdService& service,
                                                                          TessellariumOwnerMutationFreezeGate& gate,
                                                                          TessellariumActivityLogStore& log);

// Refreshes the live state once, then watches it until the chain is ready on two consecutive looks
// 2 s apart, for at most 30 minutes. False on time-out (logged once) or cancellation (not logged).
// Never throws.
QCoro::Task<bool> waitForRenterdChainReady(RenterdChainReadinessWaitEnvironment environment,
                                           std::stop_token token = {});

} // namespace tess
