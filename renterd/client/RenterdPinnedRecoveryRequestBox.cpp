/*
 * Settles one awaited read exactly once, whichever of completion, time-out or cancellation comes
 * first. Every ending goes through finish, which marks the box finished and takes out all it holds
 * under the lock, then cancels and resumes with the lock released. The setters test the same flag,
 * so work that arrives late is cancelled instead of stored. A generation number ties each time-out
 * to the arming that made it, and the progress monitor extends the limit by arming again.
 */
#include "renterd/client/RenterdPinnedRecoveryRequestBox.h"

#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "renterd/RenterdServiceError.h"

#include <algorithm>

namespace tess {

namespace {

// The value decides: the error is looked at only when there is none.
void resume(const Continuation<RenterdDataResponse>& continuation,
            RenterdPinnedRecoveryRequestBox::Result result)
{
    if (result.value)
        continuation.resume(std::move(*result.value));
    else
        continuation.resumeThrowing(result.error);
}

} // namespace

RenterdPinnedRecoveryRequestBox::RenterdPinnedRecoveryRequestBox() = default;

RenterdPinnedRecoveryRequestBox::~RenterdPinnedRecoveryRequestBox() = default;

void RenterdPinnedRecoveryRequestBox::installContinuation(Continuation<RenterdDataResponse> continuation)
{
    std::optional<Result> pending;
    {
        std::lock_guard guard(lock_);
        if (!pendingResult_) {
            continuation_ = std::move(continuation);
            return;
        }
        // Emptied as it is taken, so the stored result is handed over once. Resuming waits until
        // the lock is free, because the resumed code may call the box again and lock_ is not
        // recursive.
        pending = std::exchange(pendingResult_, std::nullopt);
    }
    resume(continuation, std::move(*pending));
}

void RenterdPinnedRecoveryRequestBox::setTask(std::shared_ptr<http::Task> task)
{
    {
        std::lock_guard guard(lock_);
        if (!didFinish_) {
            task_ = std::move(task);
            return;
        }
    }
    // Still holds the task, which is moved from only on the path that returns above.
    if (task)
        task->cancel();
}

void RenterdPinnedRecoveryRequestBox::setProgressTask(TaskHandle<void> task)
{
    {
        std::lock_guard guard(lock_);
        if (!didFinish_) {
            progressTask_ = std::move(task);
            return;
        }
    }
    task.cancel();
}

void RenterdPinnedRecoveryRequestBox::armTimeout(double interval)
{
    std::uint64_t generation = 0;
    {
        std::lock_guard guard(lock_);
        if (didFinish_)
            return;
        // Raising the number outdates the earlier wake at once, even before it is cancelled below.
        // If call A takes 1 and call B takes 2 before A stores its wake, A finds 2 at the second
        // check and cancels its own.
        generation = ++timeoutGeneration_;
    }
    // An interval of 0.2 becomes 1 s; 2.5 stays 2.5 s.
    const auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(std::max(interval, 1.0)));
    // The wake holds the box weakly and so does not prolong its life. This needs a box owned by a
    // shared_ptr; otherwise the weak pointer is empty and the time-out does nothing.
    auto item = ScheduledWake::after(
        delay, [weak = weak_from_this(), generation] { timeoutFired(weak, generation); });
    ScheduledWake superseded;
    {
        std::lock_guard guard(lock_);
        // Kept only while it is still the newest limit of an open box.
        if (!didFinish_ && timeoutGeneration_ == generation) {
            superseded = std::exchange(timeoutWorkItem_, std::move(item));
            superseded.cancel();
            return;
        }
    }
    item.cancel();
}

void RenterdPinnedRecoveryRequestBox::finish(Result result, std::optional<std::uint64_t> generation)
{
    std::optional<Continuation<RenterdDataResponse>> continuation;
    std::shared_ptr<http::Task> task;
    ScheduledWake workItem;
    TaskHandle<void> progressTask;
    {
        std::lock_guard guard(lock_);
        if (didFinish_)
            return;
        // A wake may already be firing when a newer one is armed: generation 1 arriving while the
        // box is at 2 is dropped and the box stays open. Completion and cancellation pass no
        // generation and skip this test.
        if (generation && *generation != timeoutGeneration_)
            return;
        // Set before the task is cancelled below, so a completion caused by that cancelling finds
        // the box finished and cannot replace the result.
        didFinish_ = true;
        continuation = std::exchange(continuation_, std::nullopt);
        task = std::exchange(task_, nullptr);
        workItem = std::exchange(timeoutWorkItem_, ScheduledWake());
        progressTask = std::exchange(progressTask_, TaskHandle<void>());
        if (!continuation)
            pendingResult_ = std::move(result);
    }
    if (task)
        task->cancel();
    workItem.cancel();
    progressTask.cancel();
    if (continuation)
        resume(*continuation, std::move(result));
}

// An error wins even when a head or body came with it. A head without a body succeeds with an
// empty body; neither head nor error is an invalidResponse failure.
void RenterdPinnedRecoveryRequestBox::complete(std::optional<std::string> body,
                                               std::optional<http::Response> response,
                                               std::exception_ptr error)
{
    if (error)
        finish(Result::failure(error));
    else if (response)
        finish(Result::success(RenterdDataResponse{std::move(body).value_or(std::string()), *response}));
    else
        finish(Result::failure(
            std::make_exception_ptr(RenterdServiceError::plain(RenterdServiceError::Kind::invalidResponse))));
}

void RenterdPinnedRecoveryRequestBox::timeoutFired(const std::weak_ptr<RenterdPinnedRecoveryRequestBox>& weak,
                                                   std::uint64_t generation)
{
    if (auto box = weak.lock())
        box->finish(Result::failure(std::make_exception_ptr(http::URLError(http::URLErrorCode::timedOut))),
                    generation);
}

void RenterdPinnedRecoveryRequestBox::cancel()
{
    finish(Result::failure(std::make_exception_ptr(CancellationError())));
}

QCoro::Task<void> RenterdPinnedRecoveryRequestBox::monitorHostDownloadProgress(
    std::weak_ptr<RenterdPinnedRecoveryRequestBox> weak, double interval,
    std::optional<std::uint64_t> initialCount, RenterdHostDownloadBytesReader reader, std::stop_token token)
{
    if (token.stop_requested())
        co_return;
    auto baseline = initialCount;
    for (;;) {
        try {
            co_await sleepFor(std::chrono::seconds(1), token);
        } catch (const CancellationError&) {
            co_return;
        }
        if (token.stop_requested())
            co_return;
        std::optional<std::uint64_t> count;
        {
            // The strong reference lasts for one reading only and is gone before the next sleep,
            // so the monitor ends once nobody else holds the box.
            const auto box = weak.lock();
            if (!box)
                co_return;
            try {
                count = co_await reader();
            } catch (...) {
                count.reset();
            }
            // With a baseline of 100, a reading of 100 changes nothing and 150 arms the limit
            // again. Without an initial count the first reading only sets the baseline.
            if (count && baseline && *count > *baseline)
                box->armTimeout(interval);
        }
        if (token.stop_requested())
            co_return;
        // A failed reading keeps the old baseline. A lower one replaces it, so growth is then
        // measured from there.
        if (count)
            baseline = count;
    }
}

bool RenterdPinnedRecoveryRequestBox::didFinish() const
{
    std::lock_guard guard(lock_);
    return didFinish_;
}

std::uint64_t RenterdPinnedRecoveryRequestBox::timeoutGeneration() const
{
    std::lock_guard guard(lock_);
    return timeoutGeneration_;
}

// True only between a finish that found no continuation and the installContinuation that collects
// its result.
bool RenterdPinnedRecoveryRequestBox::hasPendingResult() const
{
    std::lock_guard guard(lock_);
    return pendingResult_.has_value();
}

} // namespace tess
