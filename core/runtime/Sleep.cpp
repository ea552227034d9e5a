#include "core/runtime/Sleep.h"

#include "core/runtime/Cancellation.h"
#include "core/runtime/Resumption.h"
#include "platform/EventLoop.h"
#include "platform/TimeSource.h"

#include <coroutine>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace tess {

namespace {

using Deadline = std::variant<std::chrono::nanoseconds, std::chrono::system_clock::time_point>;

// Shared by the suspended sleeper, its wake and its stop callback; the wake and the callback hold
// it, it holds neither, so no cycle keeps it alive after the sleep ends.
struct SleepState {
    enum class Outcome { pending, reached, cancelled, sourceEnded };

    std::coroutine_handle<> sleeper;
    Outcome outcome = Outcome::pending;
    bool suspended = false;
    std::weak_ptr<TimeSource> source;
    TimeSource::WakeId wakeId = 0;
    bool wakeScheduled = false;

    // Runs on the main thread. The first outcome wins; resuming is the last thing done, because the
    // sleeper may finish and free everything on its way.
    static void settle(const std::shared_ptr<SleepState>& state, Outcome outcome)
    {
        if (state->outcome != Outcome::pending)
            return;
        state->outcome = outcome;
        if (outcome == Outcome::cancelled && state->wakeScheduled) {
            if (auto source = state->source.lock())
                source->cancelWake(state->wakeId);
        }
        if (!state->suspended)
            return;
        auto sleeper = std::exchange(state->sleeper, {});
        sleeper.resume();
    }
};

class SleepAwaiter {
public:
    // The source is held weakly: a test clock that ends must be free to go and end its sleepers.
    SleepAwaiter(std::weak_ptr<TimeSource> source, Deadline deadline, std::stop_token token)
        : source_(std::move(source)), deadline_(deadline), token_(std::move(token)),
          state_(std::make_shared<SleepState>())
    {
    }

    bool await_ready() const noexcept { return false; }

    bool await_suspend(std::coroutine_handle<> sleeper)
    {
        state_->sleeper = sleeper;
        state_->source = source_;
        if (token_.stop_possible()) {
            // A stop requested before this point runs the callback right here; it then only records
            // the outcome, since nothing is suspended yet.
            onStop_ = std::make_shared<detail::StopCallback>(token_, [state = state_] {
                detail::runOnMainThreadNowOrLater(
                    [state] { SleepState::settle(state, SleepState::Outcome::cancelled); });
            });
            if (state_->outcome != SleepState::Outcome::pending)
                return false;
        }
        auto source = source_.lock();
        if (!source) {
            state_->outcome = SleepState::Outcome::sourceEnded;
            return false;
        }
        auto wake = [state = state_](bool reached) {
            SleepState::settle(state,
                               reached ? SleepState::Outcome::reached : SleepState::Outcome::sourceEnded);
        };
        if (const auto* span = std::get_if<std::chrono::nanoseconds>(&deadline_))
            state_->wakeId = source->scheduleAfter(*span, std::move(wake));
        else
            state_->wakeId = source->scheduleAt(std::get<std::chrono::system_clock::time_point>(deadline_),
                                                std::move(wake));
        state_->wakeScheduled = true;
        state_->suspended = true;
        return true;
    }

    void await_resume()
    {
        onStop_.reset();
        if (state_->outcome != SleepState::Outcome::reached)
            throw CancellationError();
    }

private:
    std::weak_ptr<TimeSource> source_;
    Deadline deadline_;
    std::stop_token token_;
    std::shared_ptr<SleepState> state_;
    detail::StopHook onStop_;
};

// Resumes its coroutine from the event loop, behind the work queued by then.
class EventLoopTurnAwaiter {
public:
    bool await_ready() const noexcept { return !eventloop::isMainThread(); }
    void await_suspend(std::coroutine_handle<> waiter)
    {
        eventloop::postToMainThread([waiter] { waiter.resume(); });
    }
    void await_resume() const noexcept {}
};

} // namespace

QCoro::Task<void> yieldToEventLoop()
{
    EventLoopTurnAwaiter turn;
    co_await turn;
}

QCoro::Task<void> sleepFor(std::chrono::nanoseconds duration, std::stop_token token)
{
    throwIfCancelled(token);
    if (duration <= std::chrono::nanoseconds::zero())
        co_return;
    SleepAwaiter awaiter(currentTimeSource(), duration, std::move(token));
    co_await awaiter;
}

QCoro::Task<void> sleepUntil(std::chrono::system_clock::time_point deadline, std::stop_token token)
{
    throwIfCancelled(token);
    if (deadline <= currentTimeSource()->now())
        co_return;
    SleepAwaiter awaiter(currentTimeSource(), deadline, std::move(token));
    co_await awaiter;
}

} // namespace tess
