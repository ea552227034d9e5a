#pragma once

#include "core/runtime/Cancellation.h"
#include "core/runtime/Resumption.h"
#include "platform/EventLoop.h"

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

#include <qcoro/qcorotask.h>

namespace tess {

namespace detail {

template <class R> struct DetachedState {
    using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    // Written by the worker before it posts its completion; read on the main thread after.
    std::variant<std::monostate, Stored, std::exception_ptr> outcome;
    bool completed = false;
    bool cancelled = false;
    std::coroutine_handle<> waiter;

    void settle(bool byCancellation)
    {
        if (completed || cancelled)
            return;
        (byCancellation ? cancelled : completed) = true;
        if (auto w = std::exchange(waiter, {}))
            w.resume();
    }
};

template <class R> class DetachedAwaiter {
public:
    DetachedAwaiter(std::shared_ptr<DetachedState<R>> state, std::stop_token token)
        : state_(std::move(state)), token_(std::move(token))
    {
    }

    bool await_ready() const noexcept { return state_->completed; }

    bool await_suspend(std::coroutine_handle<> waiter)
    {
        if (token_.stop_possible()) {
            onStop_ = std::make_shared<StopCallback>(
                token_, [state = state_] { runOnMainThreadNowOrLater([state] { state->settle(true); }); });
            if (state_->cancelled || state_->completed)
                return false;
        }
        state_->waiter = waiter;
        return true;
    }

    R await_resume()
    {
        onStop_.reset();
        if (state_->cancelled)
            throw CancellationError();
        if (auto* error = std::get_if<std::exception_ptr>(&state_->outcome))
            std::rethrow_exception(*error);
        if constexpr (!std::is_void_v<R>)
            return std::move(std::get<1>(state_->outcome));
    }

private:
    std::shared_ptr<DetachedState<R>> state_;
    std::stop_token token_;
    StopHook onStop_;
};

template <class F>
using DetachedResult =
    typename std::conditional_t<std::is_invocable_v<F&, std::stop_token>,
                                std::invoke_result<F&, std::stop_token>, std::invoke_result<F&>>::type;

} // namespace detail

namespace detail {

// Hands fn to `start` (a queue of pool work) and continues on the main thread with its value.
template <class F, class Start>
QCoro::Task<DetachedResult<F>> runDetachedThrough(Start start, F fn, std::stop_token token)
{
    using R = DetachedResult<F>;
    throwIfCancelled(token);
    auto state = std::make_shared<DetachedState<R>>();
    auto work = std::make_shared<F>(std::move(fn));
    start([state, work, token] {
        try {
            if constexpr (std::is_invocable_v<F&, std::stop_token>) {
                if constexpr (std::is_void_v<R>) {
                    (*work)(token);
                    state->outcome.template emplace<1>();
                } else {
                    state->outcome.template emplace<1>((*work)(token));
                }
            } else {
                if constexpr (std::is_void_v<R>) {
                    (*work)();
                    state->outcome.template emplace<1>();
                } else {
                    state->outcome.template emplace<1>((*work)());
                }
            }
        } catch (...) {
            state->outcome = std::current_exception();
        }
        eventloop::postToMainThread([state] { state->settle(false); });
    });
    DetachedAwaiter<R> awaiter(std::move(state), std::move(token));
    co_return co_await awaiter;
}

} // namespace detail

// Runs fn on the worker thread pool and continues on the main thread with its value; fn's exception
// is rethrown at the co_await. fn may take a std::stop_token to notice a stop. With a token, a stop
// ends the wait at once with CancellationError while fn finishes on its own and its result is
// dropped; a stop before the start never runs fn. fn must not touch main-thread state.
template <class F> QCoro::Task<detail::DetachedResult<F>> runDetached(F fn, std::stop_token token = {})
{
    return detail::runDetachedThrough(
        [](std::function<void()> work) { eventloop::runOnWorkerThread(std::move(work)); }, std::move(fn),
        std::move(token));
}

// As runDetached, on one of the lane's threads: many small pieces handed over one after another go to
// the threads already running the lane's earlier ones instead of waking a thread each.
template <class F>
QCoro::Task<detail::DetachedResult<F>> runDetachedIn(eventloop::WorkerLane& lane, F fn,
                                                     std::stop_token token = {})
{
    return detail::runDetachedThrough([&lane](std::function<void()> work) { lane.run(std::move(work)); },
                                      std::move(fn), std::move(token));
}

} // namespace tess
