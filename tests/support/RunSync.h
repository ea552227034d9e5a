#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <qcoro/qcorotask.h>

namespace tess::test {

// Turns the main thread's event loop until done() is true.
void driveEventLoopUntil(const std::function<bool()>& done);

// Turns the main thread's event loop until condition() is true or the wall-clock guard has passed, and
// says whether the condition came true. Work in another process runs on the wall clock; the guard only
// fails a broken test instead of hanging it, nothing waits for it to pass. It is wide: one pass of the
// program against the daemon (uploads, network commits, a checkpoint proved from the seed) took more
// than two minutes on two shared cores beside other daemon tests.
bool driveEventLoopUntilWithin(const std::function<bool()>& condition,
                               std::chrono::steady_clock::duration guard = std::chrono::minutes(5));

// Turns the main thread's event loop until all work handed to it or to the worker pool has run,
// including work that work posted. Sleeps on a manual virtual clock stay pending.
void drainEventLoop();

namespace detail {
template <class T>
QCoro::Task<void>
capture(QCoro::Task<T> task,
        std::variant<std::monostate, std::conditional_t<std::is_void_v<T>, std::monostate, T>,
                     std::exception_ptr>& outcome,
        bool& done)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            outcome.template emplace<1>();
        } else {
            outcome.template emplace<1>(co_await std::move(task));
        }
    } catch (...) {
        outcome.template emplace<2>(std::current_exception());
    }
    done = true;
}
} // namespace detail

// Drives the main-thread event loop until the task ends; returns its value or rethrows its error.
template <class T> T runSync(QCoro::Task<T> task)
{
    std::variant<std::monostate, std::conditional_t<std::is_void_v<T>, std::monostate, T>, std::exception_ptr>
        outcome;
    bool done = false;
    auto runner = detail::capture<T>(std::move(task), outcome, done);
    driveEventLoopUntil([&done] { return done; });
    if (auto* error = std::get_if<std::exception_ptr>(&outcome))
        std::rethrow_exception(*error);
    if constexpr (!std::is_void_v<T>)
        return std::move(std::get<1>(outcome));
}

} // namespace tess::test
