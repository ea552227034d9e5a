#pragma once

#include "core/runtime/RunDetached.h"
#include "core/runtime/TaskHandle.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

// Items of work that each cost a few tens of microseconds, handed to the worker pool a batch at a
// time rather than one by one: starting a worker and coming back to the main thread costs about as
// much as such an item, and a loop that hands over thousands of them spends its own thread on the
// hand-overs. Items wait on the main thread until a batch is full (or until one of them is wanted),
// then a worker runs the whole batch in the items' order. Each item keeps its own value or error.
//
// Main thread only. `work` runs on workers and must touch no main-thread state; it is copied into
// each batch. A stop of `token` ends the waits with CancellationError (a running batch finishes on
// its own and its values are dropped with the last ticket).
template <class In, class Out> class WorkerBatches {
    struct Slot {
        In input;
        std::optional<Out> value;
        std::exception_ptr error;
    };
    using Batch = std::vector<std::shared_ptr<Slot>>;

public:
    // One item handed over: its batch once that has started.
    class Ticket {
    public:
        Ticket() = default;
        bool isValid() const { return slot_ != nullptr; }

    private:
        friend class WorkerBatches;
        std::shared_ptr<Slot> slot_;
        // Empty until the item's batch starts; shared by every item of that batch.
        std::shared_ptr<std::shared_ptr<TaskHandle<void>>> batch_;
    };

    WorkerBatches(std::function<Out(In&)> work, std::size_t batchSize, std::size_t batchesRunning,
                  std::stop_token token = {})
        : work_(std::move(work)), batchSize_(std::max<std::size_t>(1, batchSize)),
          batchesRunning_(std::max<std::size_t>(1, batchesRunning)), token_(std::move(token))
    {
    }

    // Queues `input`; a full batch starts at once unless as many batches as allowed are running, in
    // which case it waits for `flush`, `take` or the next `add`.
    Ticket add(In input)
    {
        Ticket ticket;
        ticket.slot_ = std::make_shared<Slot>(Slot{std::move(input), std::nullopt, nullptr});
        if (!pendingHandle_)
            pendingHandle_ = std::make_shared<std::shared_ptr<TaskHandle<void>>>();
        ticket.batch_ = pendingHandle_;
        pending_.push_back(ticket.slot_);
        if (pending_.size() >= batchSize_ && running() < batchesRunning_)
            startPending();
        return ticket;
    }

    // Starts what waits, however few, whatever runs.
    void flush()
    {
        if (!pending_.empty())
            startPending();
    }

    // Whether the item's value or error is there: taking it then waits for nothing.
    bool isDone(const Ticket& ticket) const
    {
        const auto batch = batchOf(ticket);
        return batch && batch->isFinished();
    }

    // Whether the item still waits for its batch to start.
    bool isWaiting(const Ticket& ticket) const { return ticket.isValid() && !batchOf(ticket); }

    // The item's value, or its error; starts its batch first when it still waits.
    QCoro::Task<Out> take(Ticket ticket)
    {
        if (!batchOf(ticket))
            flush();
        auto batch = batchOf(ticket);
        auto slot = std::move(ticket.slot_);
        ticket = {};
        auto ended = batch->result();
        co_await std::move(ended);
        if (slot->error)
            std::rethrow_exception(slot->error);
        co_return std::move(*slot->value);
    }

private:
    static std::shared_ptr<TaskHandle<void>> batchOf(const Ticket& ticket)
    {
        return ticket.batch_ ? *ticket.batch_ : nullptr;
    }

    std::size_t running()
    {
        std::erase_if(runningBatches_, [](const auto& batch) { return batch->isFinished(); });
        return runningBatches_.size();
    }

    // Not a coroutine: the worker's function takes its values from plain parameters.
    static QCoro::Task<void> runOnWorker(std::function<Out(In&)> work, Batch batch, std::stop_token token)
    {
        return runDetached(
            [work = std::move(work), batch = std::move(batch)] {
                for (auto& slot : batch) {
                    try {
                        slot->value.emplace(work(slot->input));
                    } catch (...) {
                        slot->error = std::current_exception();
                    }
                }
            },
            std::move(token));
    }

    void startPending()
    {
        auto handle = std::make_shared<TaskHandle<void>>(TaskHandle<void>::startNow(
            [work = work_, batch = std::exchange(pending_, {}), token = token_](std::stop_token) mutable {
                return runOnWorker(std::move(work), std::move(batch), std::move(token));
            }));
        *pendingHandle_ = handle;
        pendingHandle_.reset();
        runningBatches_.push_back(std::move(handle));
    }

    std::function<Out(In&)> work_;
    std::size_t batchSize_;
    std::size_t batchesRunning_;
    std::stop_token token_;
    Batch pending_;
    // Filled in for every ticket of the waiting batch when that batch starts.
    std::shared_ptr<std::shared_ptr<TaskHandle<void>>> pendingHandle_;
    std::vector<std::shared_ptr<TaskHandle<void>>> runningBatches_;
};

} // namespace tess
