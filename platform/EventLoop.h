#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

// The few things the async runtime needs from the event loop, kept behind std types so that the
// rest of the program never sees Qt's.
namespace tess::eventloop {

// True on the thread that owns the application's main event loop.
bool isMainThread();

// Queues work to run on the main thread's event loop, after all work already queued by this call.
// Work queued on the main thread also comes after the events already queued there; work queued on
// another thread may run with such work already on its way or running, ahead of events queued there
// meanwhile. Work posted once the application is gone is dropped unrun.
void postToMainThread(std::function<void()> work);

// Runs work on the shared pool of worker threads.
void runOnWorkerThread(std::function<void()> work);

// Work for at most `runningAtMost` of the shared pool's threads at once, taken in the order it came:
// a thread that finishes a piece takes the next one waiting without going back to the pool, and a
// piece handed over while that many threads already run it only joins the queue. Handed to the pool
// one by one instead, every piece woke a sleeping thread of its own from the thread handing it over,
// which paid for the wake-up, and the woken thread paid again to fall asleep after its one piece. A
// lane's pieces must never wait for one another: a piece queued behind one that waits for it would
// never start. The lane may go while its pieces still run; they finish all the same.
//
// With a `linger`, a thread that finds nothing waiting looks again, without sleeping, for up to that
// long before it leaves: work handed over one piece at a time by a thread that waits for each one's end
// (a restore's next file, started when one finishes) then mostly finds a thread still there, and the
// hand-over wakes nobody; woken for it, every such piece cost the thread handing it over a wake-up and
// the woken thread its way back in and out of sleep.
class WorkerLane {
public:
    explicit WorkerLane(int runningAtMost, std::chrono::nanoseconds linger = std::chrono::nanoseconds::zero());
    ~WorkerLane();
    WorkerLane(const WorkerLane&) = delete;
    WorkerLane& operator=(const WorkerLane&) = delete;

    void run(std::function<void()> work);

    // How many times the lane has asked the pool for a thread so far.
    std::size_t threadsAsked() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Held by work on a worker thread while it waits on something other than the processor (a blocking
// read from the network): when the pool has fewer places than `sideBySide` waits need, the first such
// wait gives the pool `sideBySide` more places for good, so that such waits never hold up the pool's
// other work. Outside the pool, or with enough places, it does nothing.
class WorkerThreadWait {
public:
    explicit WorkerThreadWait(int sideBySide);
    ~WorkerThreadWait();
    WorkerThreadWait(const WorkerThreadWait&) = delete;
    WorkerThreadWait& operator=(const WorkerThreadWait&) = delete;
};

// Held on the main thread while it is one end of a strictly serial exchange whose other end follows the
// processor the main thread sends from (the local daemon's connections do): once its waits are steady,
// the main thread stays on the processor it ran on, waiting and running, so that each answer wakes it
// where the answer was sent instead of waking a sleeping processor, and the load balancer does not move
// it away from its peer (see SerialExchangePlacement). Threads and processes it starts meanwhile get
// the processors it had before; its end gives them back to the main thread and to any thread a library
// started meanwhile. With an event loop that is not glib's it does nothing.
class MainThreadSerialExchange {
public:
    MainThreadSerialExchange();
    ~MainThreadSerialExchange();
    MainThreadSerialExchange(const MainThreadSerialExchange&) = delete;
    MainThreadSerialExchange& operator=(const MainThreadSerialExchange&) = delete;

private:
    bool counted_ = false;
};

// Work handed to the two calls above that has not finished yet. Tests drain the event loop by it.
std::size_t outstandingWork();

// A single-shot timer on the main thread. Its callback runs on the main thread; it never runs
// after stop() or after the timer is destroyed.
class MainThreadTimer {
public:
    explicit MainThreadTimer(std::function<void()> onTimeout);
    ~MainThreadTimer();
    MainThreadTimer(const MainThreadTimer&) = delete;
    MainThreadTimer& operator=(const MainThreadTimer&) = delete;

    // Restarts the timer; delays beyond what the event loop can hold are cut to a day, and the
    // owner re-arms when its deadline is still ahead.
    void start(std::chrono::milliseconds delay);
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tess::eventloop
