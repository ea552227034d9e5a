#pragma once

#include "platform/EventLoop.h"
#include "platform/TimeSource.h"
#include "tests/support/ExchangeObservers.h"

#include <chrono>
#include <memory>
#include <utility>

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

    // For as long as it lives, the clock runs at another pace and holds while a request awaits its
    // answer, so a faster pace times out no request the daemon is still answering. For a wait in which
    // the program only waits for its own next due time: it passes in a fraction of the real time and in
    // the same order of timers as at the usual pace.
    class Hurry {
    public:
        Hurry(PacedVirtualTime& time, int pace)
            : time_(time), factor_(std::exchange(time.factor_, pace)),
              awaiting_(std::exchange(time.awaiting_, std::make_unique<ExchangesAwaitingAnswer>()))
        {
        }
        ~Hurry()
        {
            time_.factor_ = factor_;
            time_.awaiting_ = std::move(awaiting_);
        }
        Hurry(const Hurry&) = delete;
        Hurry& operator=(const Hurry&) = delete;

    private:
        PacedVirtualTime& time_;
        int factor_;
        std::unique_ptr<ExchangesAwaitingAnswer> awaiting_;
    };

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
