#pragma once

#include "platform/EventLoop.h"
#include "platform/TimeSource.h"

#include <chrono>

namespace tess::test {

// Virtual time that runs ten times faster than the wall clock, for tests whose waits run on the
// virtual clock while another process (a daemon) needs real time to do its part: an automatic clock
// would let a wait's deadline pass before the daemon has had a chance to act.
class PacedVirtualTime {
public:
    PacedVirtualTime() : clock_(VirtualClock::Mode::manual), pace_([this] { tick(); }) { pace_.start(kStep); }
    VirtualClock& clock() { return *clock_; }

private:
    static constexpr std::chrono::milliseconds kStep{5};

    void tick()
    {
        clock_->advance(kStep * 10);
        pace_.start(kStep);
    }

    VirtualClock::Install clock_;
    // The one wall-clock timer of these tests: it only paces the virtual clock.
    eventloop::MainThreadTimer pace_;
};

} // namespace tess::test
