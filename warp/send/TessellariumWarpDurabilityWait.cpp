/*
 * Races the daemon's confirmation against a deadline and the caller's stop token, lending the box
 * that settles the race to a holder while it runs. The outcome is kept as an exception pointer
 * instead of leaving the handler at once, so the box is given back before the caller sees either
 * success or failure.
 */
#include "warp/send/TessellariumWarpDurabilityWait.h"

#include "renterd/RenterdServiceError.h"

#include <exception>
#include <utility>

namespace tess {

QCoro::Task<void> waitForWarpDataDurability(TessellariumWarpDurabilityWait wait,
                                            std::map<std::string, std::int64_t> payloadSizes,
                                            std::string manifestKey, std::stop_token token)
{
    auto box = std::make_shared<TessellariumWarpDurabilityWaitBox>();
    std::function<QCoro::Task<void>(std::stop_token)> confirming =
        [confirm = wait.waitUntilDurable, sizes = std::move(payloadSizes),
         key = std::move(manifestKey)](std::stop_token raceToken) mutable -> QCoro::Task<void> {
        // The confirmation gets the race's own token, not the caller's. The sizes and the key are
        // moved out here, so this callable can serve one run only.
        auto waiting = confirm(std::move(sizes), key, kWarpDurabilityDeadlineSeconds, raceToken);
        co_await std::move(waiting);
    };
    auto deadline = [] {
        return std::make_exception_ptr(RenterdServiceError::withText(
            RenterdServiceError::Kind::warpDataDidNotReachNetwork,
            "Zira data did not reach Ziz3 Oreve before its durability deadline."));
    };
    if (wait.hold)
        wait.hold(box);
    std::exception_ptr failure;
    try {
        auto racing = TessellariumWarpDurabilityWaitBox::race(box, std::move(confirming),
                                                              kWarpDurabilityDeadlineSeconds,
                                                              std::move(deadline), std::move(token));
        co_await std::move(racing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (wait.release)
        wait.release(box);
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace tess
