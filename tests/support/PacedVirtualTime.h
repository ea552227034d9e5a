#pragma once

#include "platform/EventLoop.h"
#include "platform/TimeSource.h"
#include "tests/support/ExchangeObservers.h"

#include <chrono>
#include <memory>

namespace tess::test {

// Virtual time that runs ten times faster than the wall clock (or `pace` times), for tests whose waits
// run on the virtual clock while another process (a daemon) needs real time to do its part: an
// automatic clock would let a wait's deadline pass before the daemon has had a chance to act.
//
// A test whose requests must not time out however long a busy daemon takes to answer holds the clock
// while any request of this process awaits its answer: a request's time-out then never passes while
// the daemon still works on it, on a machine loaded however much.
class PacedVirtualTime {
public:
    enum class Hold { never, whileRequestsAwaitAnswers };

    explicit PacedVirtualTime(int pace = 10, Hold hold = Hold::never)
        : clock_(VirtualClock::Mode::manual), pace_([this] { tick(); }), factor_(pace),
          awaiting_(hold == Hold::whileRequestsAwaitAnswers ? std::make_unique<ExchangesAwaitingAnswer>() : nullptr)
    {
        pace_.start(kStep);
    }
    VirtualClock& clock() { return *clock_; }
    // Whether a request of this process is with the daemon (always false when the clock does not hold).
    bool requestsAwaitAnswers() const { return awaiting_ && awaiting_->any(); }

private:
    static constexpr std::chrono::milliseconds kStep{5};

    void tick()
    {
        if (!requestsAwaitAnswers())
            clock_->advance(kStep * factor_);
        pace_.start(kStep);
    }

    VirtualClock::Install clock_;
    // The one wall-clock timer of these tests: it only paces the virtual clock.
    eventloop::MainThreadTimer pace_;
    int factor_;
    std::unique_ptr<ExchangesAwaitingAnswer> awaiting_;
};

} // namespace tess::test
