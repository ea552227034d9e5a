#pragma once

#include "core/runtime/Continuation.h"
#include "core/runtime/TaskHandle.h"
#include "platform/HttpSession.h"
#include "platform/TimeSource.h"
#include "renterd/client/RenterdDataResponse.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace tess {

// The meeting point of a bounded recovery read's three finishers: the data task's completion, the
// inactivity time-out (re-armed while the hosts deliver bytes) and the caller's cancellation. The first
// finisher decides the result; the others find the box finished and change nothing.
class RenterdPinnedRecoveryRequestBox : public std::enable_shared_from_this<RenterdPinnedRecoveryRequestBox> {
public:
    struct Result {
        std::optional<RenterdDataResponse> value;
        std::exception_ptr error;
        static Result success(RenterdDataResponse value) { return {std::move(value), nullptr}; }
        static Result failure(std::exception_ptr error) { return {std::nullopt, std::move(error)}; }
    };

    // Its inactivity limit runs on the installed time source.
    RenterdPinnedRecoveryRequestBox();
    ~RenterdPinnedRecoveryRequestBox();

    // Hands over a result that came first at once; otherwise keeps the continuation for the finisher.
    void installContinuation(Continuation<RenterdDataResponse> continuation);
    // A task or progress task that arrives after the box finished is cancelled at once.
    void setTask(std::shared_ptr<http::Task> task);
    void setProgressTask(TaskHandle<void> task);
    // Starts the inactivity limit again from now: max(interval, 1) s. Does nothing once finished.
    void armTimeout(double interval);

    // Decides the result unless the box finished already or, for a time-out, a newer one was armed.
    void finish(Result result, std::optional<std::uint64_t> timeoutGeneration = std::nullopt);
    // The data task's completion.
    void complete(std::optional<std::string> body, std::optional<http::Response> response,
                  std::exception_ptr error);
    static void timeoutFired(const std::weak_ptr<RenterdPinnedRecoveryRequestBox>& box,
                             std::uint64_t generation);
    // The caller's cancellation; any thread.
    void cancel();

    // Re-arms the time-out each time the daemon's host download count grows; checks once a second.
    static QCoro::Task<void> monitorHostDownloadProgress(std::weak_ptr<RenterdPinnedRecoveryRequestBox> box,
                                                         double interval,
                                                         std::optional<std::uint64_t> initialCount,
                                                         RenterdHostDownloadBytesReader reader,
                                                         std::stop_token token);

    bool didFinish() const;
    std::uint64_t timeoutGeneration() const;
    bool hasPendingResult() const;

private:
    mutable std::mutex lock_;
    std::optional<Continuation<RenterdDataResponse>> continuation_;
    bool didFinish_ = false;
    std::optional<Result> pendingResult_;
    std::shared_ptr<http::Task> task_;
    ScheduledWake timeoutWorkItem_;
    std::uint64_t timeoutGeneration_ = 0;
    TaskHandle<void> progressTask_;
};

} // namespace tess
