#pragma once

#include "core/runtime/Continuation.h"

#include <deque>
#include <memory>

#include <qcoro/qcorotask.h>

namespace tess {

// Mutual exclusion between main-thread coroutines across their suspension points: a holder keeps it
// while it awaits, and the waiters get it in the order they asked. The wait is not cancellable, so
// hold it only around work that ends by itself (requests with a time-out).
class AsyncMutex {
    struct State {
        bool held = false;
        std::deque<Continuation<void>> waiters;
    };

public:
    // Releases on destruction: the next waiter, if any, holds it from then on.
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
            if (state->waiters.empty()) {
                state->held = false;
                return;
            }
            auto next = std::move(state->waiters.front());
            state->waiters.pop_front();
            next.resume();
        }

    private:
        std::shared_ptr<State> state_;
    };

    QCoro::Task<Lock> lock()
    {
        auto state = state_;
        if (!state->held) {
            state->held = true;
            co_return Lock(state);
        }
        Continuation<void> turn;
        state->waiters.push_back(turn);
        co_await turn;
        co_return Lock(state);
    }


private:
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace tess
