#pragma once

#include <sched.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>

namespace tess {

// Where a thread that is one end of a strictly serial exchange (a request, its answer, the next request,
// one at a time) runs. Left to itself, the scheduler keeps each end on a processor of its own, and every
// message then wakes a processor that sleeps: on a virtual machine that costs about as much as the work
// of a small upload. The end that follows its peer is held to the peer's processor, so that the peer's
// message wakes it where it was sent; it stays there between the messages, as long as the exchange keeps
// its pace, since a thread let go after each wait is moved by the load balancer and its peer must chase
// it again.
//
// The rule, given what each wait saw:
// - a thread is held beside its peer only after `kSteadyWaits` waits in a row that were alone (no other
//   exchange of the same side was under way: several at once are better spread), short (the peer's
//   pace, not an idle connection) and from one processor (a peer that moves is not chased); a long
//   wait, one with another exchange under way, or a move of the peer lets it go;
// - while held, its own delay before it runs again is looked at every `kLookEvery` waits: over
//   `kBusyDelay` a wait on average means other work holds that processor, so the thread is let go for
//   the next `kBusyPause` waits before it tries again; the delay a wait during that pause had, running
//   where the scheduler put it, is what a later hold is weighed against: a hold no worse than that
//   stays, since on a machine busy throughout the scheduler finds no free processor either.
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
    // Whether a thread held for the wait that ended may stay held until its next wait: not after a long
    // wait, nor once its processor was found busy.
    bool keepsHold() const { return lastHeld_ && steady_ >= kSteadyWaits && pausedFor_ == 0; }
    // Whether the caller should pass its run delay to `runDelayIs` now: at the first wait beside the
    // peer, after every `kLookEvery` more, and at the last wait of a pause.
    bool wantsRunDelay() const;
    // The thread's whole time spent ready to run but not running, so far.
    void runDelayIs(std::chrono::nanoseconds total);

private:
    int steady_ = 0;
    int lastPeer_ = -1;
    int pausedFor_ = 0;
    int heldWaits_ = 0;
    bool lastHeld_ = false;
    bool lastAlone_ = false;
    std::optional<std::chrono::nanoseconds> delayAtLook_;
    // The run delay when the last pause began, the waits of that pause so far, and the mean delay a
    // wait it found running free.
    std::chrono::nanoseconds delayAtPause_{0};
    int pausedWaits_ = 0;
    bool wantsFreeLook_ = false;
    std::optional<std::chrono::nanoseconds> delayRunningFree_;
};

// Whether a waiting end of a strictly serial exchange first looks for its peer's message, awake, before
// it sleeps. The placement above keeps both ends on one processor so that no message wakes a sleeping
// one, but there they can only run in turn: each end's own work beside the exchange (the engine's
// bookkeeping of the upload before, the daemon's of the one it stored) waits for the other's. With
// processors to spare, each end instead looks for the other's message for a little longer than the
// peer's turn takes: both stay awake on processors of their own, so neither wakes a sleeping processor,
// and each end's own work runs while the other works. A look that runs out spends its time for nothing,
// so the rule looks only while the messages come within it:
// - only once the exchange is steady (`kSteadyWaits` short waits in a row, each alone: several
//   exchanges at once are not strictly serial),
// - only on a thread that may run on `kMinProcessors` processors or more, where two awake ends leave
//   room for everything else,
// - after `kMissesBeforeRest` looks in a row ran out (a peer slower than the look: a remote daemon, a
//   large body), it rests before it looks again: `kFirstRestWaits` waits at first, twice as many after
//   each rest whose next looks ran out as well, up to `kRestWaits`; a message found while looking
//   makes the next rest a first one again. A local daemon slow for a moment (a few answers in a row
//   past the look, a few times in a run of 20,000 small uploads) then costs a short rest: with every
//   rest 1,024 waits long, the 1,024 uploads after it each waited about 60 µs for their answers instead
//   of about 22. A peer slow throughout still has its looks run out only once every `kRestWaits`
//   waits, after a few shorter rests at its start.
// While it looks the placement stays away; while it rests the placement's own rule holds.
class SerialExchangeLookout {
public:
    static constexpr std::chrono::microseconds kLookFor{120};
    static constexpr int kSteadyWaits = 8;
    static constexpr int kMinProcessors = 4;
    static constexpr int kMissesBeforeRest = 4;
    static constexpr int kFirstRestWaits = 32;
    static constexpr int kRestWaits = 1024;

    // `processors`: how many the waiting thread may run on.
    explicit SerialExchangeLookout(int processors) : enough_(processors >= kMinProcessors) {}

    // How long the next wait looks before it sleeps; zero when it sleeps at once.
    std::chrono::microseconds beforeWait(bool alone);
    // The wait ended after `waited`; `whileLooking` tells that the message came before the look ran out.
    void afterWait(std::chrono::nanoseconds waited, bool whileLooking);

private:
    bool enough_;
    int steady_ = 0;
    int misses_ = 0;
    int restFor_ = 0;
    // How long the next rest is.
    int nextRest_ = kFirstRestWaits;
    bool looked_ = false;
    bool alone_ = false;
};

// How many processors the calling thread may run on (1 when it cannot be told).
int callingThreadProcessorCount();

// A wait that looks for a while before it sleeps: `look` is called until it says the message came or
// `lookFor` has passed; it returns true when it came while looking.
template <typename Look> bool lookFor(std::chrono::microseconds lookFor, Look&& look)
{
    const auto until = std::chrono::steady_clock::now() + lookFor;
    do {
        if (look())
            return true;
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

// The calling thread's side of the placement: it is held to one processor between the waits the rule
// holds, and let go as soon as the rule stops holding, or when it ends. Threads and processes it starts
// while held take the processors it had before (see ThreadStartOutsideHold), never its one processor.
class WaitPlacement {
public:
    // The thread's processors as they are now (the user's own choice, say with taskset): what the
    // release gives back.
    WaitPlacement();
    ~WaitPlacement();
    WaitPlacement(const WaitPlacement&) = delete;
    WaitPlacement& operator=(const WaitPlacement&) = delete;

    // Holds the thread to `peerProcessor` for the wait that follows when the rule allows (a thread
    // already held there stays as it is), and lets it go when the rule does not.
    void beforeWait(int peerProcessor, bool alone);
    // The wait ended after `waited`: the thread stays held only while the rule keeps it.
    void afterWait(std::chrono::nanoseconds waited);
    // Lets the thread go, giving back the processors it had; a mask someone else set meanwhile (the
    // user's taskset while held) is left as it is.
    void release();
    bool held() const { return heldOn_ >= 0; }
    int heldOn() const { return heldOn_; }

    // The calling thread's total run delay (/proc/thread-self/schedstat), if the kernel keeps it.
    static std::optional<std::chrono::nanoseconds> threadRunDelay();

private:
    SerialExchangePlacement rule_;
    cpu_set_t allowed_;
    bool known_ = false;
    int heldOn_ = -1;
};

// Around the start of a thread or a child process from a thread that may be held: the kernel gives a
// new thread or process the mask of the one that starts it, so a held thread gives back its processors
// for the start and is held again after it. Elsewhere it does nothing.
class ThreadStartOutsideHold {
public:
    ThreadStartOutsideHold();
    ~ThreadStartOutsideHold();
    ThreadStartOutsideHold(const ThreadStartOutsideHold&) = delete;
    ThreadStartOutsideHold& operator=(const ThreadStartOutsideHold&) = delete;

private:
    int heldOn_ = -1;
};

// A thread started as above.
template <typename Body> std::thread startThreadOutsideHold(Body&& body)
{
    const ThreadStartOutsideHold start;
    return std::thread(std::forward<Body>(body));
}

// For a pool thread at its first work: a thread that a held thread started without the above (a pool
// grows from whatever thread hands it work) takes back the processors its starter had. Only the first
// call on a thread looks; later ones return at once.
void takeProcessorsBackIfStartedHeld();

// Gives the processors back to every other thread of the process left on the one processor a thread
// is held to (threads started by libraries while held, out of reach of the above); returns how many.
int releaseThreadsStartedHeld(int heldOn);

// The number of threads in this process (from /proc/self/stat), -1 if unknown.
int processThreadCount();

} // namespace tess
