#pragma once

// The one wait until the storage daemon confirms a Zira's objects durable on the network, which a warp
// and the cached-edit write-back both pass before anything local is replaced: bounded by a deadline of
// its own, and held by the controller while it runs so that pausing internet use ends it at once.

#include "core/TessellariumFirstResultTimeoutBox.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>

#include <qcoro/qcorotask.h>

namespace tess {

using TessellariumWarpDurabilityWaitBox = TessellariumFirstResultTimeoutBox<void>;

// Both the daemon's own time-out and the race's deadline.
inline constexpr double kWarpDurabilityDeadlineSeconds = 900;

struct TessellariumWarpDurabilityWait {
    // The daemon's confirmation of the objects (key to least size) and the manifest.
    std::function<QCoro::Task<void>(std::map<std::string, std::int64_t> payloadSizes, std::string manifestKey,
                                    double timeoutSeconds, std::stop_token)>
        waitUntilDurable;
    // Where the wait in progress is kept: given its box when it starts, and again when it ends (the
    // holder lets go only of the box it still holds).
    std::function<void(std::shared_ptr<TessellariumWarpDurabilityWaitBox>)> hold;
    std::function<void(const std::shared_ptr<TessellariumWarpDurabilityWaitBox>&)> release;
};

// The first of: the daemon's confirmation, its failure (unchanged), the deadline (warpDataDidNotReachNetwork
// "Zira data did not reach Ziz3 Oreve before its durability deadline."), the token's stop or the
// holder's finish of the box (both a cancellation). A late outcome of the daemon is ignored.
QCoro::Task<void> waitForWarpDataDurability(TessellariumWarpDurabilityWait wait,
                                            std::map<std::string, std::int64_t> payloadSizes,
                                            std::string manifestKey, std::stop_token token);

} // namespace tess
