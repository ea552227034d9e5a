#pragma once

#include "core/runtime/Cancellation.h"
#include "core/runtime/Continuation.h"
#include "platform/EventLoop.h"

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

// Work started on the worker pool now whose value the main thread takes later, when it needs it. A
// worker that ends while nobody waits for its value leaves it where `take` finds it: it tells the main
// thread nothing, so the main thread is neither woken nor handed a completion for it. `runDetached`
// hands every end to the main thread as it comes, which for work taken only later costs the worker a
// wake of the main thread and the main thread a turn of its loop each time.
//
// Main thread only, apart from `work`, which runs on a worker and must touch no main-thread state. A
// stop of `token` before the start never runs `work`; a stop while `take` waits ends that wait with
// CancellationError (the work finishes on its own and its value is dropped). A value nobody takes is
// dropped by whichever side lets it go last, which may be the worker.
template <class T> class WorkerResult {
    struct State {
        std::mutex lock;
        bool ended = false;
        std::optional<T> value;
        std::exception_ptr error;
        // Set while `take` waits for the worker's end.
        std::optional<Continuation<void>> waiting;
    };

public:
    WorkerResult() = default;

    static WorkerResult start(std::function<T()> work, const std::stop_token& token = {})
    {
        std::vector<std::function<T()>> works;
        works.push_back(std::move(work));
        return std::move(startInOrder(std::move(works), token).front());
    }

    // The works one after another on one worker, each result there as its work ends: handing over
    // small pieces one by one wakes a worker for each, which costs the main thread about as much as
    // such a piece costs the worker.
    static std::vector<WorkerResult> startInOrder(std::vector<std::function<T()>> works,
                                                  const std::stop_token& token = {})
    {
        std::vector<WorkerResult> results(works.size());
        std::vector<std::shared_ptr<State>> states;
        states.reserve(works.size());
        for (auto& result : results) {
            result.state_ = std::make_shared<State>();
            states.push_back(result.state_);
        }
        if (token.stop_requested()) {
            for (const auto& state : states) {
                state->ended = true;
                state->error = std::make_exception_ptr(CancellationError());
            }
            return results;
        }
        if (works.empty())
            return results;
        eventloop::runOnWorkerThread([states = std::move(states), works = std::move(works)] {
            for (std::size_t index = 0; index < works.size(); ++index)
                runInto(*states[index], works[index]);
        });
        return results;
    }

    bool isValid() const { return state_ != nullptr; }

    // Whether the work has ended: taking its value then waits for nothing.
    bool isReady() const
    {
        if (!state_)
            return false;
        std::lock_guard guard(state_->lock);
        return state_->ended;
    }

    // The work's value, or its error, once; waits for the work's end when it has not ended.
    QCoro::Task<T> take(std::stop_token token = {})
    {
        auto state = std::exchange(state_, nullptr);
        if (!state)
            throw std::logic_error("A worker's result can be taken only once.");
        std::optional<Continuation<void>> ended;
        {
            std::lock_guard guard(state->lock);
            if (!state->ended) {
                ended.emplace(token);
                state->waiting = *ended;
            }
        }
        if (ended) {
            const auto& waited = *ended;
            co_await waited;
        }
        std::lock_guard guard(state->lock);
        if (state->error)
            std::rethrow_exception(state->error);
        co_return std::move(*state->value);
    }

private:
    static void runInto(State& state, const std::function<T()>& work)
    {
        std::optional<T> value;
        std::exception_ptr error;
        try {
            value.emplace(work());
        } catch (...) {
            error = std::current_exception();
        }
        std::optional<Continuation<void>> waiting;
        {
            std::lock_guard guard(state.lock);
            state.value = std::move(value);
            state.error = std::move(error);
            state.ended = true;
            waiting = std::exchange(state.waiting, std::nullopt);
        }
        if (waiting)
            waiting->resume();
    }

    std::shared_ptr<State> state_;
};

} // namespace tess
