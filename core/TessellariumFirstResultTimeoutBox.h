#pragma once

#include "core/runtime/Cancellation.h"
#include "core/runtime/Continuation.h"
#include "core/runtime/TaskHandle.h"
#include "platform/EventLoop.h"
#include "platform/TimeSource.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

#include <qcoro/qcorotask.h>

namespace tess {

// Races an operation against a time-out and against cancellation: the waiter is resumed exactly
// once with whichever outcome comes first, later outcomes are dropped and the work that lost is
// cancelled. One box serves one race; an owner may keep it and finish it with a CancellationError
// to end the wait from outside. Create it with std::make_shared.
template <class T = void> class TessellariumFirstResultTimeoutBox {
public:
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    using Outcome = std::variant<Value, std::exception_ptr>;
    // (std::stop_token) -> QCoro::Task<T>; the token stops when the race is over.
    using Operation = std::function<QCoro::Task<T>(std::stop_token)>;

    // Any party, any thread; only the first finish of a box has an effect.
    void finish(Outcome outcome)
    {
        std::optional<Continuation<T>> waiter;
        TaskHandle<void> operation;
        TaskHandle<void> timeout;
        std::optional<TimeoutWake> wake;
        {
            std::lock_guard lock(lock_);
            if (didFinish_)
                return;
            didFinish_ = true;
            waiter = std::exchange(continuation_, std::nullopt);
            if (!waiter)
                pendingResult_ = std::move(outcome);
            operation = std::move(operationTask_);
            timeout = std::move(timeoutTask_);
            wake = std::exchange(timeoutWake_, std::nullopt);
        }
        // Outside the lock: a cancelled task may finish this box again on its way out.
        operation.cancel();
        timeout.cancel();
        if (wake)
            cancelTimeoutWake(*wake);
        if (waiter)
            deliver(*waiter, outcome);
    }

    void finishWithError(std::exception_ptr error)
    {
        finish(Outcome(std::in_place_index<1>, std::move(error)));
    }

    // Called once by the waiting side, after both tasks were started.
    void attach(Continuation<T> continuation, TaskHandle<void> operationTask, TaskHandle<void> timeoutTask)
    {
        std::optional<Outcome> pending;
        {
            std::lock_guard lock(lock_);
            if (!didFinish_) {
                continuation_ = std::move(continuation);
                operationTask_ = std::move(operationTask);
                timeoutTask_ = std::move(timeoutTask);
                return;
            }
            pending = std::exchange(pendingResult_, std::nullopt);
        }
        operationTask.cancel();
        timeoutTask.cancel();
        if (pending)
            deliver(continuation, *pending);
        else
            continuation.resumeThrowing(std::make_exception_ptr(CancellationError()));
    }

    bool didFinish() const
    {
        std::lock_guard lock(lock_);
        return didFinish_;
    }

    // The race every user builds around one box. timeoutSeconds must be finite, not negative, and
    // its nanoseconds must fit in 64 unsigned bits; makeTimeoutError builds the caller's own error
    // naming what timed out and the interval. A stop on callerToken ends the wait with
    // CancellationError.
    static QCoro::Task<T> race(std::shared_ptr<TessellariumFirstResultTimeoutBox> box, Operation operation,
                               double timeoutSeconds, std::function<std::exception_ptr()> makeTimeoutError,
                               std::stop_token callerToken = {})
    {
        const auto interval = timeoutInterval(timeoutSeconds);
        std::stop_callback onCancel(
            callerToken, [box] { box->finishWithError(std::make_exception_ptr(CancellationError())); });
        Continuation<T> continuation;
        auto runOperation =
            [box, operation = std::move(operation)](std::stop_token token) -> QCoro::Task<void> {
                std::optional<Outcome> outcome;
                try {
                    if constexpr (std::is_void_v<T>) {
                        co_await operation(token);
                        outcome.emplace(std::in_place_index<0>);
                    } else {
                        outcome.emplace(std::in_place_index<0>, co_await operation(token));
                    }
                } catch (...) {
                    outcome.emplace(std::in_place_index<1>, std::current_exception());
                }
                box->finish(std::move(*outcome));
            };
        // The operation and then its timer begin here, the operation up to its first wait, rather than
        // a turn of the event loop later behind every event queued meanwhile: an upload attempt a file
        // paid for that turn. A race already over (its caller stopped, or the operation ended without
        // a wait) queues the operation instead, so that the attach below cancels it before it runs,
        // and arms no timer.
        auto operationTask = box->didFinish() ? TaskHandle<void>::start(std::move(runOperation))
                                              : TaskHandle<void>::startNow(std::move(runOperation));
        armTimeout(box, interval, std::move(makeTimeoutError));
        box->attach(continuation, std::move(operationTask), TaskHandle<void>());
        co_return co_await continuation;
    }

    // Whole nanoseconds of a time-out given in seconds.
    static std::chrono::nanoseconds timeoutInterval(double seconds)
    {
        constexpr double limit = 18446744073709551616.0; // 2^64 nanoseconds
        const double scaled = seconds * 1e9;
        if (!std::isfinite(seconds) || seconds < 0 || !(scaled < limit))
            throw std::invalid_argument("A time-out must be a finite, non-negative number of seconds.");
        const auto nanoseconds = static_cast<std::uint64_t>(scaled);
        if (nanoseconds > static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count()))
            return std::chrono::nanoseconds::max();
        return std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds));
    }

private:
    // The timer of a race: a wake on the time source, as a sleep would make, but with no task of its
    // own. A task sleeping on it had to be cancelled whenever the operation won, which threw and caught
    // a cancellation through two frames for every upload attempt.
    struct TimeoutWake {
        std::weak_ptr<TimeSource> source;
        TimeSource::WakeId id = 0;
    };

    // On the main thread, as a sleep begins. The time-out's error when the time is reached; a
    // cancellation when the time source ends first (a test clock torn down), as a sleep ends then.
    static void armTimeout(const std::shared_ptr<TessellariumFirstResultTimeoutBox>& box,
                           std::chrono::nanoseconds interval,
                           std::function<std::exception_ptr()> makeTimeoutError)
    {
        if (box->didFinish())
            return;
        if (interval <= std::chrono::nanoseconds::zero()) {
            box->finishWithError(makeTimeoutError());
            return;
        }
        auto source = currentTimeSource();
        const auto id = source->scheduleAfter(
            interval, [weak = std::weak_ptr<TessellariumFirstResultTimeoutBox>(box),
                       makeTimeoutError = std::move(makeTimeoutError)](bool reached) {
                if (auto box = weak.lock())
                    box->finishWithError(reached ? makeTimeoutError()
                                                 : std::make_exception_ptr(CancellationError()));
            });
        {
            std::lock_guard lock(box->lock_);
            if (!box->didFinish_) {
                box->timeoutWake_ = TimeoutWake{source, id};
                return;
            }
        }
        // Finished while the wake was being made.
        cancelTimeoutWake(TimeoutWake{source, id});
    }

    // Scheduling belongs to the main thread; a finish from elsewhere carries the cancel there.
    static void cancelTimeoutWake(TimeoutWake wake)
    {
        const auto cancel = [wake] {
            if (auto source = wake.source.lock())
                source->cancelWake(wake.id);
        };
        if (eventloop::isMainThread())
            cancel();
        else
            eventloop::postToMainThread(cancel);
    }

    // The outcome is taken from where it lies rather than moved into a parameter: GCC's optimiser
    // otherwise reads the moved variant's error member as possibly uninitialised.
    static void deliver(const Continuation<T>& continuation, Outcome& outcome)
    {
        if (auto* error = std::get_if<1>(&outcome)) {
            continuation.resumeThrowing(std::move(*error));
            return;
        }
        if constexpr (std::is_void_v<T>)
            continuation.resume();
        else
            continuation.resume(std::move(std::get<0>(outcome)));
    }

    mutable std::mutex lock_;
    bool didFinish_ = false;
    std::optional<Outcome> pendingResult_;
    std::optional<Continuation<T>> continuation_;
    TaskHandle<void> operationTask_;
    TaskHandle<void> timeoutTask_;
    std::optional<TimeoutWake> timeoutWake_;
};

} // namespace tess
