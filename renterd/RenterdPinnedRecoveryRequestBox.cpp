/*
 * Gives one HTTP request exactly one outcome, although completion, timeout and cancellation
 * compete to supply it. They all go through finish(), where the first to take lock_ sets
 * didFinish_ and later ones return without effect. The box may finish before its continuation,
 * transfer or timer has been handed over, so the setters check for that and deliver or cancel at
 * once. Continuations are resumed outside the lock. A monitor can push the timeout back while host
 * download bytes keep growing.
 */
#include "renterd/RenterdPinnedRecoveryRequestBox.h"

#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "renterd/RenterdServiceError.h"

#include <algorithm>

namespace tess {

namespace {

void resume(const Continuation<RenterdDataResponse>& continuation,
            RenterdService::PinnedRecoveryRequestBox::Result result)
{
    if (result.value)
        continuation.resume(std::move(*result.value));
    else
        continuation.resumeThrowing(result.error);
}

} // namespace

RenterdService::PinnedRecoveryRequestBox::PinnedRecoveryRequestBox(
    std::shared_ptr<DelayedWorkScheduler> scheduler)
    : scheduler_(std::move(scheduler))
{
}

RenterdService::PinnedRecoveryRequestBox::~PinnedRecoveryRequestBox() = default;

// If the outcome came first, it waits in pendingResult_ and is delivered here; otherwise the
// continuation is stored for finish(). Taking the result out under the lock ensures it is
// delivered once.
void RenterdService::PinnedRecoveryRequestBox::installContinuation(
    Continuation<RenterdDataResponse> continuation)
{
    std::optional<Result> pending;
    {
        std::lock_guard guard(lock_);
        if (!pendingResult_) {
            continuation_ = std::move(continuation);
            return;
        }
        pending = std::exchange(pendingResult_, std::nullopt);
    }
    resume(continuation, std::move(*pending));
}

// A transfer handed over after the box finished is cancelled, since finish() had no task to
// cancel. That happens outside the lock because a completion callback would need lock_ itself.
void RenterdService::PinnedRecoveryRequestBox::setTask(std::shared_ptr<http::Task> task)
{
    {
        std::lock_guard guard(lock_);
        if (!didFinish_) {
            task_ = std::move(task);
            return;
        }
    }
    if (task)
        task->cancel();
}

void RenterdService::PinnedRecoveryRequestBox::setProgressTask(TaskHandle<void> task)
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

// Starts a new limit that replaces the previous one; intervals below one second are raised to one,
// so 0.25 waits 1 s. Raising the generation makes older timers stale at once, even one already
// firing: with generation 2 current, finish() refuses a timeout carrying 1.
void RenterdService::PinnedRecoveryRequestBox::armTimeout(double interval)
{
    std::uint64_t generation = 0;
    {
        std::lock_guard guard(lock_);
        if (didFinish_)
            return;
        generation = ++timeoutGeneration_;
    }
    const auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(std::max(interval, 1.0)));
    // The timer holds a weak reference, so it does not keep the box alive. Scheduling happens
    // outside the lock, which is why the state is checked again below.
    auto item = scheduler_->schedule(
        delay, [weak = weak_from_this(), generation] { timeoutFired(weak, generation); });
    // Declared outside the locked scope so that the replaced item is destroyed after the lock is
    // released.
    std::unique_ptr<DelayedWork> superseded;
    {
        std::lock_guard guard(lock_);
        // Kept only while it is still the newest limit of an open box.
        if (!didFinish_ && timeoutGeneration_ == generation) {
            superseded = std::exchange(timeoutWorkItem_, std::move(item));
            if (superseded)
                superseded->cancel();
            return;
        }
    }
    item->cancel();
}

// A generation is passed by timeouts alone; completion and cancellation leave it empty and cannot
// be refused as stale.
void RenterdService::PinnedRecoveryRequestBox::finish(Result result, std::optional<std::uint64_t> generation)
{
    std::optional<Continuation<RenterdDataResponse>> continuation;
    std::shared_ptr<http::Task> task;
    std::unique_ptr<DelayedWork> workItem;
    TaskHandle<void> progressTask;
    {
        std::lock_guard guard(lock_);
        if (didFinish_)
            return;
        if (generation && *generation != timeoutGeneration_)
            return;
        didFinish_ = true;
        continuation = std::exchange(continuation_, std::nullopt);
        task = std::exchange(task_, nullptr);
        workItem = std::exchange(timeoutWorkItem_, nullptr);
        progressTask = std::exchange(progressTask_, TaskHandle<void>());
        // The result is moved away just when nobody waits for it yet; otherwise it stays intact
        // for the resume at the end.
        if (!continuation)
            pendingResult_ = std::move(result);
    }
    // Cancelling may bring back a completion for this transfer, which finds didFinish_ set and is
    // ignored.
    if (task)
        task->cancel();
    if (workItem)
        workItem->cancel();
    progressTask.cancel();
    if (continuation)
        resume(*continuation, std::move(result));
}

// An error wins over a response that had already arrived. Any response without an error counts as
// success here, whatever its HTTP status, and an absent body becomes an empty string.
void RenterdService::PinnedRecoveryRequestBox::complete(std::optional<std::string> body,
                                                        std::optional<http::Response> response,
                                                        std::exception_ptr error)
{
    if (error)
        finish(Result::failure(error));
    else if (response)
        finish(Result::success(RenterdDataResponse{body.value_or(std::string()), *response}));
    else
        finish(Result::failure(
            std::make_exception_ptr(RenterdServiceError::plain(RenterdServiceError::Kind::invalidResponse))));
}

void RenterdService::PinnedRecoveryRequestBox::timeoutFired(
    const std::weak_ptr<PinnedRecoveryRequestBox>& weak, std::uint64_t generation)
{
    if (auto box = weak.lock())
        box->finish(Result::failure(std::make_exception_ptr(http::URLError(http::URLErrorCode::timedOut))),
                    generation);
}

void RenterdService::PinnedRecoveryRequestBox::cancel()
{
    finish(Result::failure(std::make_exception_ptr(CancellationError())));
}

// Reads the counter about once a second and restarts the timeout when it has grown: from a
// baseline of 1000, a reading of 1000 changes nothing and 1500 grants a full new interval. Without
// an initial count, the first successful reading just sets the baseline.
QCoro::Task<void> RenterdService::PinnedRecoveryRequestBox::monitorHostDownloadProgress(
    std::weak_ptr<PinnedRecoveryRequestBox> weak, double interval, std::optional<std::uint64_t> initialCount,
    HostDownloadBytesReader reader, std::stop_token token)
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
            // The strong reference lasts for this block, so the box can be released during the
            // next sleep.
            const auto box = weak.lock();
            if (!box)
                co_return;
            try {
                count = co_await reader();
            } catch (...) {
                count.reset();
            }
            if (count && baseline && *count > *baseline)
                box->armTimeout(interval);
        }
        if (token.stop_requested())
            co_return;
        // A failed reading keeps the old baseline. A lower one replaces it, so growth after a
        // counter reset is still noticed.
        if (count)
            baseline = count;
    }
}

bool RenterdService::PinnedRecoveryRequestBox::didFinish() const
{
    std::lock_guard guard(lock_);
    return didFinish_;
}

std::uint64_t RenterdService::PinnedRecoveryRequestBox::timeoutGeneration() const
{
    std::lock_guard guard(lock_);
    return timeoutGeneration_;
}

bool RenterdService::PinnedRecoveryRequestBox::hasPendingResult() const
{
    std::lock_guard guard(lock_);
    return pendingResult_.has_value();
}

QCoro::Task<RenterdDataResponse> RenterdService::performBoundedSeedRecoveryDataRequest(
    http::Request request, double timeoutInterval,
    std::optional<std::uint64_t> initialHostDownloadBytesTransferred,
    HostDownloadBytesReader hostDownloadBytesTransferredReader, std::stop_token token)
{
    auto box = std::make_shared<PinnedRecoveryRequestBox>(collaborators_.scheduler);
    // If the token is already stopped, this runs cancel() at once; the result then waits in the
    // box until installContinuation delivers it.
    std::stop_callback onCancel(token, [box] { box->cancel(); });
    Continuation<RenterdDataResponse> continuation;
    box->installContinuation(continuation);

    struct Collected {
        std::string body;
        std::optional<http::Response> response;
    };
    auto collected = std::make_shared<Collected>();
    http::TaskCallbacks callbacks;
    callbacks.didReceiveResponse = [collected](const http::Response& response) {
        collected->response = response;
    };
    callbacks.didReceiveData = [collected](std::string_view bytes) { collected->body.append(bytes); };
    callbacks.didComplete = [collected,
                             weak = std::weak_ptr<PinnedRecoveryRequestBox>(box)](std::exception_ptr error) {
        if (auto box = weak.lock())
            box->complete(std::move(collected->body), collected->response, error);
    };
    auto task = transferSession->makeTask(std::move(request), {}, std::move(callbacks));
    // Task, timeout and monitor are in place before resume() starts the transfer, so an early
    // completion finds them all to cancel.
    box->setTask(task);
    box->armTimeout(timeoutInterval);
    if (hostDownloadBytesTransferredReader) {
        box->setProgressTask(TaskHandle<void>::start(
            [weak = std::weak_ptr<PinnedRecoveryRequestBox>(box), timeoutInterval,
             initialHostDownloadBytesTransferred,
             reader = std::move(hostDownloadBytesTransferredReader)](std::stop_token progressToken) {
                return PinnedRecoveryRequestBox::monitorHostDownloadProgress(
                    weak, timeoutInterval, initialHostDownloadBytesTransferred, reader, progressToken);
            }));
    }
    task->resume();
    co_return co_await continuation;
}

} // namespace tess
