#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace tess {

// One piece of work scheduled to run later. Destroying the handle cancels the work.
class DelayedWork {
public:
    virtual ~DelayedWork() = default;
    // After cancel() the work never runs; cancelling twice or after it ran does nothing.
    virtual void cancel() = 0;
};

// The timers of the network layers (time-outs, throttles). They are real timers in the program; tests
// install a manual scheduler and move its time forward themselves, so no test waits on the wall clock.
// Work always runs on the main thread, never inside schedule().
class DelayedWorkScheduler {
public:
    virtual ~DelayedWorkScheduler() = default;
    virtual std::chrono::steady_clock::time_point now() const = 0;
    [[nodiscard]] virtual std::unique_ptr<DelayedWork> schedule(std::chrono::nanoseconds delay,
                                                                std::function<void()> work) = 0;
};

// Runs work on the main thread's event loop soon, never inside this call. Any thread.
void postToMainThread(std::function<void()> work);

// The program's scheduler: Qt timers on the main thread's event loop.
std::shared_ptr<DelayedWorkScheduler> systemDelayedWorkScheduler();

// A scheduler whose time moves only when advance() is called. Due work runs in due-time order (ties in
// scheduling order), with now() set to each item's due time while it runs; work scheduled while advancing
// runs in the same call when it falls due before the target.
class ManualDelayedWorkScheduler : public DelayedWorkScheduler {
public:
    ManualDelayedWorkScheduler();
    ~ManualDelayedWorkScheduler() override;

    std::chrono::steady_clock::time_point now() const override;
    std::unique_ptr<DelayedWork> schedule(std::chrono::nanoseconds delay,
                                          std::function<void()> work) override;

    void advance(std::chrono::nanoseconds duration);
    // Work that is scheduled and neither ran nor was cancelled.
    std::size_t pendingCount() const;

    struct State; // shared with the handles it gives out

private:
    std::shared_ptr<State> state_;
};

} // namespace tess
