#include "platform/EventLoop.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include "platform/base/SerialExchangePlacement.h"

#include <dlfcn.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace tess::eventloop {

namespace {

// Whether the calling thread is running work of the shared pool.
thread_local bool onPoolThread = false;

std::atomic<std::size_t>& outstanding()
{
    static std::atomic<std::size_t> count{0};
    return count;
}

// Counts a piece of work from its hand-over until it has run; work that is dropped unrun (the
// application gone) stays counted, which matters to nobody once the loop is gone.
std::function<void()> counted(std::function<void()> work)
{
    outstanding().fetch_add(1);
    return [work = std::move(work)] {
        work();
        outstanding().fetch_sub(1);
    };
}

// Work for the main thread, in the order it was handed over. Work handed over on the main thread keeps
// the place among Qt's own events that a queued call of its own gives it. Work from other threads
// has no such place to keep (when it arrives against the main thread's events is chance): it runs at
// the first turn that reaches it, so that completions arriving while the main thread is busy run on
// that same turn instead of each waiting for an event, a wake-up and a turn of their own. Work from
// either side never runs before what was handed over ahead of it.
class MainThreadQueue {
public:
    void post(QCoreApplication* app, std::function<void()> work, bool fromMainThread)
    {
        std::uint64_t number = 0;
        {
            std::lock_guard lock(mutex_);
            if (app_ != app) {
                // Work left from an application that is gone goes with it, as its queued events did.
                items_.clear();
                drainQueued_ = false;
                app_ = app;
            }
            number = ++lastNumber_;
            items_.push_back(Item{std::move(work), number, fromMainThread});
            if (!fromMainThread) {
                queueDrainLocked();
                return;
            }
        }
        QMetaObject::invokeMethod(app, [this, number] { drain(number); }, Qt::QueuedConnection);
    }

private:
    // At most this much work from other threads runs on one turn before Qt's own events get theirs.
    static constexpr int kLongestRun = 64;

    struct Item {
        std::function<void()> work;
        std::uint64_t number = 0;
        bool fromMainThread = false;
    };

    // One event that drains others' work is queued at a time; once it starts, the next arrival queues
    // another, so that work that comes while the main thread runs an event loop of its own inside
    // drained work still finds an event that the inner loop runs.
    void queueDrainLocked()
    {
        if (drainQueued_)
            return;
        drainQueued_ = true;
        QMetaObject::invokeMethod(app_, [this] { drain(0); }, Qt::QueuedConnection);
    }

    // Runs the work at the head of the queue: others' work, and the main thread's work numbered `own`
    // (0 for none), whose event this is. Stops at main-thread work whose event is still ahead, since
    // that keeps its place among Qt's events.
    void drain(std::uint64_t own)
    {
        if (own == 0) {
            std::lock_guard lock(mutex_);
            drainQueued_ = false;
        }
        int othersRun = 0;
        try {
            for (;;) {
                std::function<void()> work;
                {
                    std::lock_guard lock(mutex_);
                    // Work numbered below the head's is gone already (its application ended).
                    if (own != 0 && (items_.empty() || items_.front().number > own))
                        own = 0;
                    const bool ownNext = own != 0 && items_.front().number == own;
                    const bool othersNext = !items_.empty() && !items_.front().fromMainThread;
                    // The event's own work is reached whatever runs ahead of it; past it, others' work
                    // runs for a bounded stretch.
                    if (!ownNext && !(othersNext && (own != 0 || othersRun < kLongestRun))) {
                        if (othersNext)
                            queueDrainLocked();
                        return;
                    }
                    if (ownNext)
                        own = 0;
                    else if (own == 0)
                        ++othersRun;
                    work = std::move(items_.front().work);
                    items_.pop_front();
                }
                work();
            }
        } catch (...) {
            // What waits behind the failed work still gets its turn.
            std::lock_guard lock(mutex_);
            if (!items_.empty() && !items_.front().fromMainThread)
                queueDrainLocked();
            throw;
        }
    }

    std::mutex mutex_;
    QCoreApplication* app_ = nullptr;
    std::deque<Item> items_;
    std::uint64_t lastNumber_ = 0;
    // Whether an event that drains others' work is queued and has not started.
    bool drainQueued_ = false;
};

MainThreadQueue& mainThreadQueue()
{
    // Never destroyed: a worker may hand over work while the process ends.
    static auto* queue = new MainThreadQueue();
    return *queue;
}

} // namespace

std::size_t outstandingWork()
{
    return outstanding().load();
}

bool isMainThread()
{
    const QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

void postToMainThread(std::function<void()> work)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || !work)
        return;
    mainThreadQueue().post(app, counted(std::move(work)), QThread::currentThread() == app->thread());
}

namespace {

// Runs one piece of pool work, which was counted when it was handed over; the work and everything it
// holds end before it returns.
void runOnPoolThread(std::function<void()>& work)
{
    // A pool thread that the held main thread started (the pool grows from the thread handing it work)
    // has the main thread's one processor: it takes the main thread's own processors back first.
    takeProcessorsBackIfStartedHeld();
    auto job = std::move(work);
    onPoolThread = true;
    job();
    onPoolThread = false;
}

// Counts one piece of pool work done.
void countPoolWorkDone()
{
    // Someone on the main thread may be waiting for the count to reach zero; let its loop look again
    // then. A wake for any other count only made the main thread turn its loop once more for
    // nothing, in the middle of the completions it was resuming.
    if (outstanding().fetch_sub(1) != 1)
        return;
    if (QCoreApplication* app = QCoreApplication::instance()) {
        if (QAbstractEventDispatcher* dispatcher = app->thread()->eventDispatcher())
            dispatcher->wakeUp();
    }
}

} // namespace

void runOnWorkerThread(std::function<void()> work)
{
    if (!work)
        return;
    outstanding().fetch_add(1);
    QThreadPool::globalInstance()->start([work = std::move(work)]() mutable {
        runOnPoolThread(work);
        countPoolWorkDone();
    });
}

struct WorkerLane::State {
    const int runningAtMost;
    const std::chrono::nanoseconds linger;
    std::mutex mutex;
    std::deque<std::function<void()>> waiting;
    // Pool threads taking the lane's work now, the lingering ones among them.
    int running = 0;
    // Threads that found nothing waiting and look again for a while before they leave.
    std::size_t lingering = 0;
    // Read without the lock by the lingering threads: how many pieces wait, and whether the lane went.
    std::atomic<std::size_t> waitingCount{0};
    std::atomic<bool> closed{false};
    std::atomic<std::size_t> threadsAsked{0};

    State(int limit, std::chrono::nanoseconds lingerFor)
        : runningAtMost(std::max(1, limit)), linger(std::max(lingerFor, std::chrono::nanoseconds::zero()))
    {
    }

    // The next waiting piece, under the lock; none when none waits.
    std::function<void()> takeNext()
    {
        if (waiting.empty())
            return {};
        auto work = std::move(waiting.front());
        waiting.pop_front();
        waitingCount.fetch_sub(1, std::memory_order_relaxed);
        return work;
    }

    // A lingering thread's look for the next piece: it keeps looking (it never sleeps, so handing it a
    // piece wakes nobody; it yields its processor to any thread that waits for one) until one waits,
    // the lane goes or the linger is over; then it leaves the lane unless it took a piece.
    std::function<void()> lingerForNext()
    {
        const auto until = std::chrono::steady_clock::now() + linger;
        for (;;) {
            const bool seen = waitingCount.load(std::memory_order_relaxed) > 0;
            const bool over =
                !seen && (closed.load(std::memory_order_relaxed) || std::chrono::steady_clock::now() >= until);
            if (seen || over) {
                std::lock_guard lock(mutex);
                auto work = takeNext();
                if (work || over) {
                    lingering -= 1;
                    if (!work)
                        running -= 1;
                    return work;
                }
            }
            // On a processor that others wait for, they go first.
            std::this_thread::yield();
        }
    }

    // One pool thread's share: piece after piece until none waits (and, with a linger, none came
    // during it). The last piece counts as done only once its thread has left the lane or begun to
    // linger, so that a lane whose work has all been counted done takes no piece without being handed
    // one.
    static void drain(const std::shared_ptr<State>& state)
    {
        bool ranOne = false;
        for (;;) {
            std::function<void()> work;
            bool lingers = false;
            {
                std::lock_guard lock(state->mutex);
                work = state->takeNext();
                if (!work) {
                    lingers = state->linger.count() > 0 && !state->closed.load(std::memory_order_relaxed);
                    if (lingers)
                        state->lingering += 1;
                    else
                        state->running -= 1;
                }
            }
            if (std::exchange(ranOne, false))
                countPoolWorkDone();
            if (lingers)
                work = state->lingerForNext();
            if (!work)
                return;
            runOnPoolThread(work);
            ranOne = true;
        }
    }
};

WorkerLane::WorkerLane(int runningAtMost, std::chrono::nanoseconds linger)
    : state_(std::make_shared<State>(runningAtMost, linger))
{
}

WorkerLane::~WorkerLane()
{
    state_->closed.store(true);
}

void WorkerLane::run(std::function<void()> work)
{
    if (!work)
        return;
    // Counted from here, as pool work is: what waits in the lane has not run yet.
    outstanding().fetch_add(1);
    {
        std::lock_guard lock(state_->mutex);
        state_->waiting.push_back(std::move(work));
        state_->waitingCount.fetch_add(1, std::memory_order_relaxed);
        // A lingering thread takes it; so does one that is still running when the lane is full.
        if (state_->running >= state_->runningAtMost || state_->lingering >= state_->waiting.size())
            return;
        state_->running += 1;
    }
    state_->threadsAsked.fetch_add(1);
    QThreadPool::globalInstance()->start([state = state_] { State::drain(state); });
}

std::size_t WorkerLane::threadsAsked() const
{
    return state_->threadsAsked.load();
}

WorkerThreadWait::WorkerThreadWait(int sideBySide)
{
    if (!onPoolThread)
        return;
    // Once for the process, the pool gets places for that many waits beside the ones it had. A place lent
    // for each wait and taken back at its end made the pool start a thread for the lent place and, as the
    // wait ended with one thread too many, end one: a thread born and gone for each small file a restore
    // read, and each new one without the buffers its predecessor kept. With the added places at most as
    // many threads run as with lending (every place busy and every wait under way), and none is ended.
    static std::once_flag placesAdded;
    std::call_once(placesAdded, [sideBySide] {
        QThreadPool* pool = QThreadPool::globalInstance();
        if (pool->maxThreadCount() < sideBySide)
            pool->setMaxThreadCount(pool->maxThreadCount() + sideBySide);
    });
}

WorkerThreadWait::~WorkerThreadWait() = default;

namespace {

// glib's poll record and poll function, as its main context calls them (GPollFD, GPollFunc).
struct GlibPollRecord {
    int fd;
    unsigned short events;
    unsigned short revents;
};
using GlibPoll = int (*)(GlibPollRecord*, unsigned, int);

struct MainThreadWaits {
    // Exchanges held now; read by the poll function, which runs on the main thread as they do.
    int held = 0;
    bool installed = false;
    GlibPoll previous = nullptr;
    // Made as the first exchange is held, with the processors the main thread may use then.
    std::optional<tess::WaitPlacement> placement;
    std::optional<tess::SerialExchangeLookout> lookout;
    // Held waits since threads started meanwhile were last looked for, and how many threads there were.
    int waitsSinceLook = 0;
    int threadsAtLook = -1;
};

MainThreadWaits& mainThreadWaits()
{
    static MainThreadWaits waits;
    return waits;
}

// Threads that libraries start from the held main thread (Qt's own) come with its one processor: every
// so many waits, when the process has more threads than at the last look, they get theirs back.
constexpr int kLookForStartedThreadsEvery = 64;

void lookForThreadsStartedHeld(MainThreadWaits& waits)
{
    if (!waits.placement || !waits.placement->held() || ++waits.waitsSinceLook < kLookForStartedThreadsEvery)
        return;
    waits.waitsSinceLook = 0;
    const int threads = tess::processThreadCount();
    if (threads > waits.threadsAtLook)
        tess::releaseThreadsStartedHeld(waits.placement->heldOn());
    waits.threadsAtLook = threads;
}

// The main context's poll: a wait that may block first looks for the peer's answer while the lookout's
// rule says so, else it is placed by the placement's rule; the others pass through. The main thread
// stays held between the waits while the placement keeps it.
int pollBesideThePeer(GlibPollRecord* records, unsigned count, int timeout)
{
    MainThreadWaits& waits = mainThreadWaits();
    if (waits.held == 0 || timeout == 0 || !waits.placement)
        return waits.previous(records, count, timeout);
    if (const auto look = waits.lookout->beforeWait(true); look.count() > 0) {
        // Awake on a processor of its own: the placement's hold, if any, goes with what it started.
        if (const int heldOn = waits.placement->heldOn(); heldOn >= 0) {
            waits.placement->release();
            tess::releaseThreadsStartedHeld(heldOn);
            waits.threadsAtLook = -1;
        }
        const auto waitFrom = std::chrono::steady_clock::now();
        int ready = 0;
        const bool came = tess::lookFor(look, [&] {
            ready = waits.previous(records, count, 0);
            return ready != 0;
        });
        if (!came)
            ready = waits.previous(records, count, timeout);
        waits.lookout->afterWait(std::chrono::steady_clock::now() - waitFrom, came);
        return ready;
    }
    const int heldBefore = waits.placement->heldOn();
    waits.placement->beforeWait(::sched_getcpu(), true);
    const auto waitFrom = std::chrono::steady_clock::now();
    const int ready = waits.previous(records, count, timeout);
    const auto waited = std::chrono::steady_clock::now() - waitFrom;
    waits.placement->afterWait(waited);
    waits.lookout->afterWait(waited, false);
    if (heldBefore >= 0 && waits.placement->heldOn() != heldBefore) {
        // Let go (or moved) before the exchange's end: what was started there meanwhile goes too.
        tess::releaseThreadsStartedHeld(heldBefore);
        waits.threadsAtLook = -1;
    }
    lookForThreadsStartedHeld(waits);
    return ready;
}

// Puts pollBesideThePeer in front of the main context's poll, once, when the main thread runs glib's
// main context (Qt's default event loop on Linux). glib is found among the process's libraries, as Qt
// loaded it: without it (another event loop) the waits stay as they are.
void installMainThreadPoll(MainThreadWaits& waits)
{
    if (waits.installed)
        return;
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    if (dispatcher == nullptr || !dispatcher->inherits("QEventDispatcherGlib"))
        return;
    using DefaultContext = void* (*)();
    using IsOwner = int (*)(void*);
    using GetPoll = GlibPoll (*)(void*);
    using SetPoll = void (*)(void*, GlibPoll);
    const auto defaultContext =
        reinterpret_cast<DefaultContext>(::dlsym(RTLD_DEFAULT, "g_main_context_default"));
    const auto isOwner = reinterpret_cast<IsOwner>(::dlsym(RTLD_DEFAULT, "g_main_context_is_owner"));
    const auto getPoll = reinterpret_cast<GetPoll>(::dlsym(RTLD_DEFAULT, "g_main_context_get_poll_func"));
    const auto setPoll = reinterpret_cast<SetPoll>(::dlsym(RTLD_DEFAULT, "g_main_context_set_poll_func"));
    if (!defaultContext || !isOwner || !getPoll || !setPoll)
        return;
    // The main thread's loop iterates the default context, and owns it while it runs what the loop
    // dispatched (this call among them); a context of its own would not be the default one.
    void* context = defaultContext();
    if (context == nullptr || isOwner(context) == 0)
        return;
    waits.previous = getPoll(context);
    if (waits.previous == nullptr)
        return;
    setPoll(context, pollBesideThePeer);
    waits.installed = true;
}

} // namespace

MainThreadSerialExchange::MainThreadSerialExchange()
{
    if (!isMainThread())
        return;
    MainThreadWaits& waits = mainThreadWaits();
    installMainThreadPoll(waits);
    if (waits.held++ == 0) {
        waits.placement.emplace();
        waits.lookout.emplace(tess::callingThreadProcessorCount());
    }
    counted_ = true;
}

MainThreadSerialExchange::~MainThreadSerialExchange()
{
    if (!counted_)
        return;
    MainThreadWaits& waits = mainThreadWaits();
    if (--waits.held > 0 || !waits.placement)
        return;
    // The exchange is over (done, cancelled or failed): the main thread gets its processors back, and
    // so does any thread started while it was held that still has its one processor.
    const int heldOn = waits.placement->heldOn();
    waits.placement.reset();
    waits.lookout.reset();
    tess::releaseThreadsStartedHeld(heldOn);
    waits.waitsSinceLook = 0;
    waits.threadsAtLook = -1;
}

struct MainThreadTimer::Impl {
    // Parented to the application so that the application's end deletes it; the guarded pointer
    // then reads null and the owner never touches a deleted timer.
    QPointer<QTimer> timer;
};

MainThreadTimer::MainThreadTimer(std::function<void()> onTimeout) : impl_(std::make_unique<Impl>())
{
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr)
        return;
    auto* timer = new QTimer(app); // owned by the application object, see Impl
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, timer, std::move(onTimeout));
    impl_->timer = timer;
}

MainThreadTimer::~MainThreadTimer()
{
    if (impl_->timer)
        delete impl_->timer.data();
}

void MainThreadTimer::start(std::chrono::milliseconds delay)
{
    if (!impl_->timer)
        return;
    constexpr std::chrono::milliseconds longest = std::chrono::hours(24);
    impl_->timer->start(std::clamp(delay, std::chrono::milliseconds(0), longest));
}

void MainThreadTimer::stop()
{
    if (impl_->timer)
        impl_->timer->stop();
}

} // namespace tess::eventloop
