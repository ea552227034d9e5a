#pragma once

#include "platform/EventLoop.h"
#include "platform/TimeSource.h"

#include <chrono>

namespace tess::test {

// Virtual time that runs ten times faster than the wall clock (or `pace` times), for tests whose waits
// run on the virtual clock while another process (a daemon) needs real time to do its part: an
// automatic clock would let a wait's deadline pass before the daemon has had a chance to act. A test
// whose requests must not time out while a busy daemon answers them picks a slower pace.
class PacedVirtualTime {
public:
    explicit PacedVirtualTime(int pace = 10)
        : clock_(VirtualClock::Mode::manual), pace_([this] { tick(); }), factor_(pace)
    {
        pace_.start(kStep);
    }
    VirtualClock& clock() { return *clock_; }

private:
    static constexpr std::chrono::milliseconds kStep{5};

    void tick()
    {
        clock_->advance(kStep * factor_);
        pace_.start(kStep);
    }

    VirtualClock::Install clock_;
    // The one wall-clock timer of these tests: it only paces the virtual clock.
    eventloop::MainThreadTimer pace_;
    int factor_;
};

} // namespace tess::test
