#pragma once

#include "core/TessellariumActivityLogStore.h"
#include "platform/TimeSource.h"

#include <algorithm>
#include <chrono>

namespace tess::test {

// The activity log is the process's one channel: it keeps what the tests run before in the same process
// logged, each entry stamped by that test's clock (a virtual one of any date, or the wall clock). A test
// that picks out what it logged by time, or logs a message some earlier test may have logged, starts its
// clock an hour past the newest entry held: then nothing held is dated after what it logs, and nothing
// held keeps its message back as a recent duplicate.
inline void startPastTheActivityLog(VirtualClock& clock)
{
    auto newest = clock.now();
    for (const auto& entry : TessellariumActivityLogStore::shared().entries())
        newest = std::max(newest, entry.recordedAt);
    clock.advance(newest - clock.now() + std::chrono::hours(1));
}

} // namespace tess::test
