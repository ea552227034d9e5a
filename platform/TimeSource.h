#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace tess {

// Every "now" and every sleep of the program goes through one replaceable time source, so tests can
// run hours of waiting in milliseconds. Scheduling calls are made on the main thread; now() may be
// read from any thread.
class TimeSource {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    using WakeId = std::uint64_t;
    // Called once on the main thread: with true when the deadline is reached, with false when the
    // source ends first (a test clock being torn down), so no sleeper is left suspended for ever.
    using Wake = std::function<void(bool reached)>;

    virtual ~TimeSource() = default;

    virtual TimePoint now() const = 0;
    // Wakes after a span that wall-clock changes do not stretch or shorten.
    virtual WakeId scheduleAfter(std::chrono::nanoseconds delay, Wake wake) = 0;
    // Wakes once now() has reached the deadline.
    virtual WakeId scheduleAt(TimePoint deadline, Wake wake) = 0;
    // A time-out that guards other work (a request that may hang): it wakes like scheduleAfter, but a
    // test clock never moves time to it on its own; it fires when a sleep or the test moves time past
    // it.
    virtual WakeId scheduleTimeoutAfter(std::chrono::nanoseconds delay, Wake wake)
    {
        return scheduleAfter(delay, std::move(wake));
    }
    // A cancelled wake is never called. Unknown or spent ids are ignored.
    virtual void cancelWake(WakeId id) = 0;
};

// The installed time source (the real clock unless a test installed another).
std::shared_ptr<TimeSource> currentTimeSource();
// The installed source's now().
std::chrono::system_clock::time_point now();

// The real clock: the system's wall clock, with sleeps on main-thread timers.
std::shared_ptr<TimeSource> systemTimeSource();

// A time-out on the installed time source (scheduleTimeoutAfter): work that runs once on the main
// thread after a delay, such as the time-outs of the network layers. Dropping or cancelling the handle, from
// any thread, means the work never runs. Scheduled from the main thread it is armed at once; from another
// thread it is armed on the main thread. The work never runs inside the call that schedules it.
class ScheduledWake {
public:
    ScheduledWake() = default;
    static ScheduledWake after(std::chrono::nanoseconds delay, std::function<void()> work);
    ~ScheduledWake();
    ScheduledWake(ScheduledWake&& other) noexcept = default;
    ScheduledWake& operator=(ScheduledWake&& other) noexcept;
    ScheduledWake(const ScheduledWake&) = delete;
    ScheduledWake& operator=(const ScheduledWake&) = delete;

    // Cancelling twice, after the work ran or on an empty handle does nothing.
    void cancel();

    struct State; // shared with the wake on the time source

private:
    std::shared_ptr<State> state_;
};

// Installs a time source for its lifetime and puts back the one it replaced.
class ScopedTimeSource {
public:
    explicit ScopedTimeSource(std::shared_ptr<TimeSource> source);
    ~ScopedTimeSource();
    ScopedTimeSource(const ScopedTimeSource&) = delete;
    ScopedTimeSource& operator=(const ScopedTimeSource&) = delete;

private:
    std::shared_ptr<TimeSource> previous_;
};

// A clock for tests. In automatic mode every sleep completes at once on the next turn of the event
// loop, one sleeper at a time in order of due time (ties in the order they began), and now() moves
// forward by exactly the time slept; time-outs fire only when a sleep moves time past them. In manual
// mode time moves only when the test calls advance().
// Destroying the clock ends the sleeps still pending (they throw CancellationError).
class VirtualClock : public TimeSource {
public:
    enum class Mode { automatic, manual };

    // 2025-01-01 00:00:00 UTC: a fixed start keeps tests repeatable.
    static TimePoint defaultStart();

    explicit VirtualClock(TimePoint start = defaultStart(), Mode mode = Mode::automatic);
    ~VirtualClock() override;
    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;

    TimePoint now() const override;
    WakeId scheduleAfter(std::chrono::nanoseconds delay, Wake wake) override;
    WakeId scheduleAt(TimePoint deadline, Wake wake) override;
    WakeId scheduleTimeoutAfter(std::chrono::nanoseconds delay, Wake wake) override;
    void cancelWake(WakeId id) override;

    // Moves time forward by `by`, waking the sleepers that fall due on the way in due order, each at
    // its own due time. Wakes scheduled by a woken sleeper within the span are run too.
    void advance(std::chrono::nanoseconds by);
    // What a suspended machine sees when it wakes: now() jumps forward by `by`, while every wait on a
    // span (scheduleAfter, time-outs) is carried along and does not fall due, as a monotonic timer does
    // not run during a suspend. Waits for a wall-clock deadline (scheduleAt) keep theirs; in automatic
    // mode those now due wake on the next turns.
    void jumpWallClock(std::chrono::nanoseconds by);
    // Moves time to the earliest pending deadline and wakes that sleeper; false when none is pending.
    bool wakeNext();
    std::size_t pendingWakes() const;

    // Creates a clock and installs it for the guard's lifetime.
    class Install;

private:
    struct State;
    static void queueAutomaticStep(const std::shared_ptr<State>& state);
    static void runAutomaticStep(const std::weak_ptr<State>& weak);

    std::shared_ptr<State> state_;
};

class VirtualClock::Install {
public:
    explicit Install(TimePoint start = VirtualClock::defaultStart(), Mode mode = Mode::automatic);
    explicit Install(Mode mode) : Install(VirtualClock::defaultStart(), mode) {}

    VirtualClock& operator*() const { return *clock_; }
    VirtualClock* operator->() const { return clock_.get(); }
    const std::shared_ptr<VirtualClock>& clock() const { return clock_; }

private:
    std::shared_ptr<VirtualClock> clock_;
    ScopedTimeSource guard_;
};

} // namespace tess
