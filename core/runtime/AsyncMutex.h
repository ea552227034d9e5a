#pragma once

#include "core/runtime/Continuation.h"
#include "platform/TimeSource.h"

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

namespace tess {

// Mutual exclusion between main-thread coroutines across their suspension points: a holder keeps it
// while it awaits, and the waiters get it in the order they asked. The wait is not cancellable, so
// hold it only around work that ends by itself (requests with a time-out). Each holder says who it
// is, so that a waiter that gives up (lockWithin) can say who kept it.
class AsyncMutex {
    struct Waiter {
        Continuation<void> turn;
        std::string holder;
        bool gaveUp = false;
    };
    struct State {
        bool held = false;
        std::string holder;
        std::deque<std::shared_ptr<Waiter>> waiters;
    };

public:
    // Releases on destruction: the next waiter that still waits, if any, holds it from then on.
    class Lock {
    public:
        Lock() = default;
        explicit Lock(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Lock(Lock&& other) noexcept = default;
        Lock& operator=(Lock&& other) noexcept
        {
            if (this != &other) {
                release();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        ~Lock() { release(); }

        void release()
        {
            const auto state = std::exchange(state_, nullptr);
            if (!state)
                return;
            while (!state->waiters.empty()) {
                auto next = std::move(state->waiters.front());
                state->waiters.pop_front();
                if (next->gaveUp)
                    continue;
                state->holder = next->holder;
                next->turn.resume();
                return;
            }
            state->held = false;
            state->holder.clear();
        }

    private:
        std::shared_ptr<State> state_;
    };

    // The mutex, once every holder before this one let go; `holder` names this one while it holds.
    QCoro::Task<Lock> lock(std::string holder = {}) { return acquire(std::move(holder), std::nullopt, {}); }

    // The same, but a wait longer than `limit` (on the installed time source) ends with the error that
    // `timedOut` makes from the name of the holder that kept it: a holder that never lets go is then
    // said, not waited for in silence. A waiter that gave up is skipped when the mutex is let go.
    QCoro::Task<Lock> lockWithin(std::chrono::nanoseconds limit, std::string holder,
                                 std::function<std::exception_ptr(const std::string& heldBy)> timedOut)
    {
        return acquire(std::move(holder), limit, std::move(timedOut));
    }

private:
    QCoro::Task<Lock> acquire(std::string holder, std::optional<std::chrono::nanoseconds> limit,
                              std::function<std::exception_ptr(const std::string& heldBy)> timedOut)
    {
        auto state = state_;
        if (!state->held) {
            state->held = true;
            state->holder = std::move(holder);
            co_return Lock(state);
        }
        auto waiter = std::make_shared<Waiter>(Waiter{Continuation<void>(), std::move(holder)});
        state->waiters.push_back(waiter);
        ScheduledWake giveUp;
        if (limit)
            giveUp = ScheduledWake::after(*limit, [weakWaiter = std::weak_ptr<Waiter>(waiter),
                                                   weakState = std::weak_ptr<State>(state),
                                                   timedOut = std::move(timedOut)] {
                const auto waiting = weakWaiter.lock();
                const auto mutex = weakState.lock();
                if (!waiting || !mutex || waiting->gaveUp || waiting->turn.isResumed())
                    return;
                waiting->gaveUp = true;
                waiting->turn.resumeThrowing(timedOut(mutex->holder));
            });
        co_await waiter->turn;
        giveUp.cancel();
        co_return Lock(state);
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace tess
