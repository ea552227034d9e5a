#pragma once

#include "core/runtime/Cancellation.h"
#include "core/runtime/Resumption.h"

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

namespace tess {

// A one-shot bridge from callback code to a suspended coroutine. Copies share one state: the
// coroutine co_awaits one copy, the callback resumes another. The first resume wins and later ones
// are ignored. Resuming from another thread hands the value to the main thread, where the awaiting
// coroutine continues. When bound to a stop token, a stop resumes it with CancellationError.
//
// A continuation that is awaited and never resumed (nor bound to a token that stops) leaves its
// coroutine suspended for good: every path of the code that owns it must resume it.
template <class T = void> class Continuation {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    struct State {
        std::variant<std::monostate, Stored, std::exception_ptr> outcome;
        bool settled = false;
        bool awaited = false;
        std::coroutine_handle<> waiter;
        // Holds only a weak reference back to the state: the state owns it.
        detail::StopHook onStop;

        static void settle(const std::shared_ptr<State>& state,
                           std::variant<std::monostate, Stored, std::exception_ptr> outcome)
        {
            if (state->settled)
                return;
            state->settled = true;
            state->outcome = std::move(outcome);
            if (auto waiter = std::exchange(state->waiter, {}))
                waiter.resume();
        }
    };

public:
    Continuation() : state_(std::make_shared<State>()) {}

    explicit Continuation(const std::stop_token& token) : Continuation()
    {
        if (!token.stop_possible())
            return;
        state_->onStop = std::make_shared<detail::StopCallback>(token, [weak = std::weak_ptr<State>(state_)] {
            detail::runOnMainThreadNowOrLater([weak] {
                if (auto state = weak.lock())
                    State::settle(state, std::make_exception_ptr(CancellationError()));
            });
        });
    }

    template <class U = T>
    requires(!std::is_void_v<U>) void resume(U value) const
    {
        deliver(Outcome(std::in_place_index<1>, Stored(std::move(value))));
    }

    template <class U = T>
    requires std::is_void_v<U>
    void resume() const { deliver(Outcome(std::in_place_index<1>, Stored{})); }

    void resumeThrowing(std::exception_ptr error) const
    {
        deliver(Outcome(std::in_place_index<2>, std::move(error)));
    }

    // True once resumed on the main thread (a resume from elsewhere counts when it arrives there).
    bool isResumed() const { return state_->settled; }

    class Awaiter {
    public:
        explicit Awaiter(std::shared_ptr<State> state) : state_(std::move(state)) {}

        bool await_ready() const
        {
            if (state_->awaited)
                throw std::logic_error("A continuation can be awaited only once.");
            state_->awaited = true;
            return state_->settled;
        }

        void await_suspend(std::coroutine_handle<> waiter) { state_->waiter = waiter; }

        T await_resume()
        {
            state_->onStop.reset();
            if (auto* error = std::get_if<std::exception_ptr>(&state_->outcome))
                std::rethrow_exception(*error);
            if constexpr (!std::is_void_v<T>)
                return std::move(std::get<Stored>(state_->outcome));
        }

    private:
        std::shared_ptr<State> state_;
    };

    // Only a named continuation can be awaited: GCC 12 destroys a temporary awaitable twice.
    Awaiter operator co_await() const& { return Awaiter(state_); }
    Awaiter operator co_await() const&& = delete;

private:
    using Outcome = std::variant<std::monostate, Stored, std::exception_ptr>;

    void deliver(Outcome outcome) const
    {
        // The shared value is moved into the work, so a value crossing threads is not shared.
        auto payload = std::make_shared<Outcome>(std::move(outcome));
        detail::runOnMainThreadNowOrLater(
            [state = state_, payload] { State::settle(state, std::move(*payload)); });
    }

    std::shared_ptr<State> state_;
};

} // namespace tess
