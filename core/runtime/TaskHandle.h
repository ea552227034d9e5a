#pragma once

#include "core/runtime/Cancellation.h"

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

namespace detail {
// Queues the start of a task on the main thread's event loop.
void queueTaskStart(std::function<void()> start);
} // namespace detail

// A task started on the main thread with its own stop source. Like a detached task in other
// runtimes, its body begins on a later turn of the event loop, after the code that started it has
// carried on. Cancelling only requests a stop: the body sees it at its next wait (which throws
// CancellationError) or through its token. A task cancelled before its body began never runs the
// body and ends with CancellationError. Destroying the handle cancels the task; when that happens on
// the main thread, a body waiting in one of the runtime's awaitables unwinds before the destructor
// returns, so an owner that cancels its tasks in its destructor is never touched after it.
template <class T = void> class TaskHandle {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    struct State {
        std::stop_source source;
        bool started = false;
        bool finished = false;
        std::variant<std::monostate, Stored, std::exception_ptr> outcome;
        // Set once the value was moved out (takeResult, or an await of a value that cannot be copied).
        bool taken = false;
        std::vector<std::coroutine_handle<>> waiters;

        void finish(std::variant<std::monostate, Stored, std::exception_ptr> value)
        {
            outcome = std::move(value);
            finished = true;
            // A woken waiter may start or drop handles; take the list first.
            for (auto waiter : std::exchange(waiters, {}))
                waiter.resume();
        }
    };

public:
    TaskHandle() = default;

    // body: (std::stop_token) -> QCoro::Task<T>. It is kept alive until the task ends.
    template <class Body> static TaskHandle start(Body body)
    {
        TaskHandle handle;
        handle.state_ = std::make_shared<State>();
        auto payload = std::make_shared<Body>(std::move(body));
        detail::queueTaskStart(
            [state = handle.state_, payload]() mutable { run(std::move(state), std::move(*payload)); });
        return handle;
    }

    // The same, but the body begins at once on the calling (main) thread and runs up to its first wait
    // before this returns: for a caller that hands out work one slot at a time, where a turn of the
    // event loop between freeing a slot and filling it again held each slot idle behind every other
    // queued event. A body that ends without waiting leaves a finished handle.
    template <class Body> static TaskHandle startNow(Body body)
    {
        TaskHandle handle;
        handle.state_ = std::make_shared<State>();
        run(handle.state_, std::move(body));
        return handle;
    }

    TaskHandle(TaskHandle&&) noexcept = default;
    TaskHandle& operator=(TaskHandle&& other) noexcept
    {
        if (this != &other) {
            cancel();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    TaskHandle(const TaskHandle&) = delete;
    TaskHandle& operator=(const TaskHandle&) = delete;

    ~TaskHandle() { cancel(); }

    void cancel()
    {
        if (!state_)
            return;
        // The stop source and the state are held here while the stop callbacks run: a callback
        // may resume code that drops the last other reference to them.
        auto keep = state_;
        std::stop_source source = keep->source;
        source.request_stop();
    }

    bool isCancelled() const { return state_ && state_->source.stop_requested(); }
    std::stop_token stopToken() const { return state_ ? state_->source.get_token() : std::stop_token(); }
    bool isFinished() const { return state_ && state_->finished; }
    bool isValid() const { return state_ != nullptr; }

    // Waits for the task to end and returns its value, or rethrows its error. Safe to await from
    // several coroutines; the value is copied to each (moved when T cannot be copied, so then only
    // the first await gets it).
    QCoro::Task<T> result() const
    {
        if (!state_)
            throw std::logic_error("An empty task handle has no result.");
        return awaitResult(state_, false);
    }

    // The same for the value's one consumer, which takes it without a copy: a large value (a prepared
    // payload, a downloaded text) is awaited once. An await after the value was taken throws rather
    // than give an emptied value.
    QCoro::Task<T> takeResult() const
    {
        if (!state_)
            throw std::logic_error("An empty task handle has no result.");
        return awaitResult(state_, true);
    }

private:
    static QCoro::Task<void> run(std::shared_ptr<State> state, auto body)
    {
        state->started = true;
        if (state->source.stop_requested()) {
            state->finish(std::make_exception_ptr(CancellationError()));
            co_return;
        }
        std::variant<std::monostate, Stored, std::exception_ptr> outcome;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await body(state->source.get_token());
                outcome.template emplace<1>();
            } else {
                outcome.template emplace<1>(co_await body(state->source.get_token()));
            }
        } catch (...) {
            outcome = std::current_exception();
        }
        state->finish(std::move(outcome));
    }

    struct FinishedAwaiter {
        std::shared_ptr<State> state;
        bool await_ready() const noexcept { return state->finished; }
        void await_suspend(std::coroutine_handle<> waiter) { state->waiters.push_back(waiter); }
        void await_resume() const noexcept {}
    };

    static QCoro::Task<T> awaitResult(std::shared_ptr<State> state, bool take)
    {
        // Named, never a temporary: GCC 12 destroys a temporary awaitable twice on this path.
        FinishedAwaiter finished{state};
        co_await finished;
        if (auto* error = std::get_if<std::exception_ptr>(&state->outcome))
            std::rethrow_exception(*error);
        if constexpr (!std::is_void_v<T>) {
            if (state->taken)
                throw std::logic_error("The task's result was already taken.");
            if constexpr (std::is_copy_constructible_v<T>) {
                if (!take) {
                    // A const value: QCoro's promise moves from any other lvalue it is handed, which
                    // would leave the next await an emptied value.
                    const Stored& kept = std::get<Stored>(state->outcome);
                    co_return kept;
                }
            }
            state->taken = true;
            co_return std::move(std::get<Stored>(state->outcome));
        }
    }

    std::shared_ptr<State> state_;
};

// Starts a task and deduces its value type from the body.
template <class Body> auto startTask(Body body)
{
    using Result = typename std::invoke_result_t<Body&, std::stop_token>::value_type;
    return TaskHandle<Result>::start(std::move(body));
}

} // namespace tess
