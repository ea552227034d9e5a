#pragma once

#include <sched.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace tess {

// Where a thread waits for the other end of a strictly serial exchange (a request, its answer, the next
// request, one at a time). Left to itself, the scheduler keeps each end on a processor of its own, and
// every message then wakes a processor that sleeps: on a virtual machine that costs about as much as
// the work of a small upload. The waiting end that follows its peer waits on the peer's processor, so
// that the peer's message wakes it where it was sent, and the thread runs again wherever the scheduler
// wants as soon as it is awake: only a sleeping thread is ever held to one processor.
//
// The rule, given what each wait saw:
// - a thread waits beside its peer only after `kSteadyWaits` waits in a row that were alone (no other
//   exchange of the same side was under way: several at once are better spread) and short (the peer's
//   pace, not an idle connection);
// - while it waits beside its peer, its own delay before it runs again is looked at every
//   `kLookEvery` such waits: over `kBusyDelay` a wait on average means other work holds that processor,
//   where the scheduler would have found a free one, so the thread waits anywhere for the next
//   `kBusyPause` waits before it tries again.
class SerialExchangePlacement {
public:
    static constexpr int kSteadyWaits = 8;
    static constexpr int kLookEvery = 64;
    static constexpr int kBusyPause = 4096;
    // A thread woken beside its peer waits for the peer to finish its own turn after sending (about
    // 40-55 µs of the many tree's uploads): only a delay well past that tells of other work there.
    static constexpr std::chrono::microseconds kBusyDelay{200};
    static constexpr std::chrono::milliseconds kShortWait{5};

    // The processor to wait on for the next wait (`peerProcessor`, when the rule allows and it is one
    // of `allowed`), or nullopt to wait anywhere. `alone` tells whether no other exchange of this side
    // is under way.
    std::optional<int> beforeWait(int peerProcessor, bool alone, const cpu_set_t& allowed);
    // The wait ended after `waited`.
    void afterWait(std::chrono::nanoseconds waited);
    // Whether the caller should pass its run delay to `runDelayIs` now: at the first wait beside the
    // peer, and after every `kLookEvery` more.
    bool wantsRunDelay() const;
    // The thread's whole time spent ready to run but not running, so far.
    void runDelayIs(std::chrono::nanoseconds total);

private:
    int steady_ = 0;
    int pausedFor_ = 0;
    int heldWaits_ = 0;
    bool lastHeld_ = false;
    bool lastAlone_ = false;
    std::optional<std::chrono::nanoseconds> delayAtLook_;
};

// The calling thread's side of the placement: it waits on one processor and is let go again.
class WaitPlacement {
public:
    // The thread's processors as they are now: what every release gives back.
    WaitPlacement();

    // Holds the thread to `peerProcessor` for the wait that follows, when the rule allows.
    void beforeWait(int peerProcessor, bool alone);
    // The wait ended after `waited`: the thread may run anywhere it could before.
    void afterWait(std::chrono::nanoseconds waited);
    // Lets the thread go if a wait left it held (as afterWait does).
    void release();
    bool held() const { return held_; }

    // The calling thread's total run delay (/proc/thread-self/schedstat), if the kernel keeps it.
    static std::optional<std::chrono::nanoseconds> threadRunDelay();

private:
    SerialExchangePlacement rule_;
    cpu_set_t allowed_;
    bool known_ = false;
    bool held_ = false;
};

} // namespace tess
