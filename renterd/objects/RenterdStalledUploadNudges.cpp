// The watcher beside a tracked upload that waits for the daemon's answer: it reads what the daemon
// logs meanwhile and wakes the autopilot when the upload stalls.

#include "renterd/objects/RenterdObjectTransfer.h"

#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "platform/TimeSource.h"
#include "renterd/RenterdText.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"

namespace tess {

namespace {

struct StallNudge {
    const char* reason;
    bool forcesScan;
    std::chrono::seconds wait;
};

StallNudge nudgeFor(std::optional<RenterdUploadStallCause> cause)
{
    if (!cause)
        return {"a stalled in-flight upload", false, std::chrono::seconds(90)};
    switch (*cause) {
    case RenterdUploadStallCause::workerAccountResync:
        return {"worker account resync recovery", true, std::chrono::seconds(6)};
    case RenterdUploadStallCause::hostPrices:
        return {"expired host prices", true, std::chrono::seconds(6)};
    case RenterdUploadStallCause::packedSlabUpload:
        return {"packed-slab upload failures", false, std::chrono::seconds(6)};
    }
    return {"a stalled in-flight upload", false, std::chrono::seconds(90)};
}

} // namespace

QCoro::Task<void> RenterdObjectTransfer::watchTrackedUploadFinalization(RenterdLaunchConfiguration configuration,
                                                                        std::uint64_t logOffset,
                                                                        std::stop_token token)
{
    constexpr auto kPass = std::chrono::milliseconds(250);
    auto reference = tess::now();
    try {
        for (;;) {
            if (token.stop_requested())
                co_return;
            const auto text = readDaemonLogSince(logOffset, configuration).value_or(std::string());
            const auto nudge = nudgeFor(uploadStallCause(text));
            // A cause counts only in text read once its waiting time has passed.
            if (tess::now() - reference < nudge.wait) {
                co_await sleepFor(kPass, token);
                continue;
            }
            needs_.logAction(std::string("Nudging renterd while one tracked upload is waiting after ") +
                             nudge.reason + ".");
            co_await prepareUploadRecovery(nudge.forcesScan, token);
            co_await refreshLiveStateIfAllowed(token);
            reference = tess::now();
            co_await sleepFor(kPass, token);
        }
    } catch (const CancellationError&) {
        // The upload ended.
    }
}

} // namespace tess
