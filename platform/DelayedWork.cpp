/*
 * Runs work once after a delay, either on Qt timers or on a clock moved by hand. Both schedulers
 * hand back a handle whose destructor cancels, and the handle and the pending work meet in a
 * mutex-guarded state object. The Qt path goes from schedule() through a queued call that creates
 * the timer on the main thread to the timeout that runs the work. The manual path keeps work in a
 * map sorted by due time, which advance() empties up to its target. Both release their lock before
 * calling the work, so the work may itself schedule or cancel.
 */
#include "platform/DelayedWork.h"

#include "platform/EventLoop.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <map>
#include <mutex>

namespace tess {

namespace {

class QtDelayedWork : public DelayedWork {
public:
    ~QtDelayedWork() override { cancel(); }

    void cancel() override
    {
        std::lock_guard lock(shared_->mutex);
        shared_->cancelled = true;
        // The timer belongs to the main thread; it is stopped and deleted there.
        if (auto timer = shared_->timer; timer) {
            // The timer is also the call's context object: if it is deleted before the event
            // arrives, Qt drops the call.
            QMetaObject::invokeMethod(
                timer,
                [timer] {
                    timer->stop();
                    timer->deleteLater();
                },
                Qt::QueuedConnection);
            shared_->timer = nullptr;
        }
    }

    // Held by the handle, the queued start and the timeout lambda, so each can still read the flag
    // after the handle is gone.
    struct Shared {
        std::mutex mutex;
        bool cancelled = false;
        QPointer<QTimer> timer;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

class QtDelayedWorkScheduler : public DelayedWorkScheduler {
public:
    std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }

    std::unique_ptr<DelayedWork> schedule(std::chrono::nanoseconds delay, std::function<void()> work) override
    {
        auto handle = std::make_unique<QtDelayedWork>();
        auto shared = handle->shared_;
        // Rounds up so that the timer is not set shorter than asked: 1,500,000 ns becomes 2 ms.
        // Negative delays become 0.
        auto milliseconds =
            std::chrono::ceil<std::chrono::milliseconds>(std::max(delay, decltype(delay)::zero()));
        auto start = [shared, milliseconds, work = std::move(work)]() mutable {
            // Held until the timer is started, so a cancel() from another thread either comes
            // first and is seen here, or finds the timer to stop.
            std::lock_guard lock(shared->mutex);
            if (shared->cancelled)
                return;
            auto* timer = new QTimer(QCoreApplication::instance());
            timer->setSingleShot(true);
            timer->setTimerType(Qt::PreciseTimer);
            QObject::connect(timer, &QTimer::timeout, timer, [shared, timer, work = std::move(work)] {
                {
                    std::lock_guard lock(shared->mutex);
                    if (shared->cancelled)
                        return;
                    // Marks the work as used up; with the pointer cleared too, a later cancel()
                    // has no timer to stop.
                    shared->cancelled = true;
                    shared->timer = nullptr;
                }
                // Deletion waits for the event loop, because this lambda and its work belong to
                // the timer's connection and are still running.
                timer->deleteLater();
                work();
            });
            shared->timer = timer;
            // QTimer takes an int, so longer delays are cut to 2,147,483,647 ms, about 24.8 days.
            timer->start(static_cast<int>(std::min<std::int64_t>(milliseconds.count(), INT32_MAX)));
        };
        // Started through the event loop even on the main thread, so work never runs inside schedule().
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(start), Qt::QueuedConnection);
        return handle;
    }
};

} // namespace

void postToMainThread(std::function<void()> work)
{
    // Through the runtime's own queue, so that work posted here (progress reports of transfers) counts
    // as outstanding until it has run.
    eventloop::postToMainThread(std::move(work));
}

std::shared_ptr<DelayedWorkScheduler> systemDelayedWorkScheduler()
{
    static const auto scheduler = std::make_shared<QtDelayedWorkScheduler>();
    return scheduler;
}

struct ManualDelayedWorkScheduler::State {
    mutable std::mutex mutex;
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    std::uint64_t nextSequence = 0;
    // (due time, sequence) -> work; cancelled items are erased.
    std::map<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>, std::function<void()>> queue;
};

namespace {
class ManualWork : public DelayedWork {
public:
    using Key = std::pair<std::chrono::steady_clock::time_point, std::uint64_t>;
    ManualWork(std::weak_ptr<ManualDelayedWorkScheduler::State> state, Key key)
        : state_(std::move(state)), key_(key)
    {
    }
    ~ManualWork() override { cancel(); }
    void cancel() override
    {
        if (auto state = state_.lock()) {
            std::lock_guard lock(state->mutex);
            // Does nothing once the work has run: advance() took the key out, and sequence numbers
            // keep it from being reused.
            state->queue.erase(key_);
        }
    }

private:
    std::weak_ptr<ManualDelayedWorkScheduler::State> state_;
    Key key_;
};
} // namespace

ManualDelayedWorkScheduler::ManualDelayedWorkScheduler() : state_(std::make_shared<State>()) {}
ManualDelayedWorkScheduler::~ManualDelayedWorkScheduler() = default;

std::chrono::steady_clock::time_point ManualDelayedWorkScheduler::now() const
{
    std::lock_guard lock(state_->mutex);
    return state_->now;
}

std::unique_ptr<DelayedWork> ManualDelayedWorkScheduler::schedule(std::chrono::nanoseconds delay,
                                                                  std::function<void()> work)
{
    std::lock_guard lock(state_->mutex);
    auto key = std::make_pair(state_->now + std::max(delay, std::chrono::nanoseconds::zero()),
                              state_->nextSequence++);
    state_->queue.emplace(key, std::move(work));
    return std::make_unique<ManualWork>(state_, key);
}

// With items due 10 and 30 ms from now, advance(20 ms) runs the first at +10, leaves the second
// queued and ends at +20. A zero duration still runs work that is already due.
void ManualDelayedWorkScheduler::advance(std::chrono::nanoseconds duration)
{
    std::unique_lock lock(state_->mutex);
    const auto target = state_->now + duration;
    while (!state_->queue.empty() && state_->queue.begin()->first.first <= target) {
        // Taken out before it runs, so pendingCount() no longer includes it and cancelling its
        // handle from inside the work is harmless.
        auto node = state_->queue.extract(state_->queue.begin());
        state_->now = std::max(state_->now, node.key().first);
        lock.unlock();
        node.mapped()();
        lock.lock();
    }
    // The maximum keeps time from going back if the work called advance() itself or the duration
    // is negative.
    state_->now = std::max(state_->now, target);
}

std::size_t ManualDelayedWorkScheduler::pendingCount() const
{
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
}

} // namespace tess
