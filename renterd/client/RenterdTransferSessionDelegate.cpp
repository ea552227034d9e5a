#include "renterd/client/RenterdTransferSessionDelegate.h"

#include "core/SerialFileWriter.h"
#include "core/runtime/Continuation.h"
#include "platform/EventLoop.h"
#include "platform/TimeSource.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Crypto.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace tess {

namespace {

constexpr double kProgressInterval = 0.25;

// A body from this size on is written by a worker while the main thread reads the next pieces: a restore
// receives many such bodies side by side, and writing them on the main thread made it the bottleneck. A
// smaller body gets one or two writes, cheaper done at once than handed to another thread. The size is
// known from the head when the answer announces it; a body without one moves to the worker once this
// much of it has arrived.
constexpr std::int64_t kBackgroundWriteThreshold = 1024 * 1024;
// What one download may hold in memory waiting for its writes before its pieces wait for the disk. The
// transfer session runs up to twelve downloads at a time, so this bounds them all to under 100 MiB.
constexpr std::size_t kBackgroundWriteQueueLimit = 8 * 1024 * 1024;

double uptimeSeconds()
{
    return std::chrono::duration<double>(tess::now().time_since_epoch()).count();
}

struct UploadState {
    double startedAtUptime = 0;
    RenterdTransferSessionDelegate::ProgressHandler progressHandler;
    std::function<void()> requestBodyFinishedHandler;
    std::optional<double> postBodyResponseTimeoutInterval;
    RenterdTransferSessionDelegate::UploadCompletion continuation;
    std::string responseData;
    std::optional<http::Response> response;
    bool didNotifyRequestBodyFinished = false;
    std::optional<double> lastProgressPublishedAtUptime;
    bool didTimeoutAfterRequestBodyFinished = false;
    std::shared_ptr<ScheduledWake> postBodyResponseTimeoutWorkItem;
    std::shared_ptr<http::Task> task; // released at completion
};

struct DownloadState {
    double startedAtUptime = 0;
    std::filesystem::path temporaryFileURL;
    int fileHandle = -1; // until the writer takes it over
    // Writes a large body off the main thread; from its start it alone touches the file.
    std::unique_ptr<SerialFileWriter> writer;
    std::int64_t bytesWrittenDirectly = 0;
    RenterdTransferSessionDelegate::ProgressHandler progressHandler;
    RenterdTransferSessionDelegate::DownloadCompletion continuation;
    std::optional<http::Response> response;
    // Bytes in the file: progress and the completeness check count only what was written.
    std::int64_t bytesReceived = 0;
    std::int64_t bytesReported = 0;
    std::optional<double> lastProgressPublishedAtUptime;
    std::int64_t totalBytesExpected = 0;
    std::exception_ptr writeError;
    // The digest of the bytes in the file, fed by whoever writes them (the main thread, then the writer),
    // when the caller asked for one.
    std::shared_ptr<crypto::Sha256> digest;
    std::shared_ptr<http::Task> task; // released at completion
};

std::exception_ptr downloadWriteError(const DownloadState& state, std::error_code failure)
{
    return std::make_exception_ptr(std::filesystem::filesystem_error("The downloaded data could not be written",
                                                                     state.temporaryFileURL, failure));
}

bool isSuccessStatus(int status)
{
    return status >= 200 && status <= 299;
}

// An answer without an announced length (a chunked one) was checked for its last chunk by the session.
bool bodyMatchesAnnouncedLength(const http::Response& response, std::uint64_t received)
{
    return response.expectedContentLength < 0 ||
           static_cast<std::uint64_t>(response.expectedContentLength) == received;
}

bool isCancellation(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const http::URLError& e) {
        return e.code() == http::URLErrorCode::cancelled;
    } catch (...) {
        return false;
    }
}

} // namespace

struct RenterdTransferSessionDelegate::Impl : std::enable_shared_from_this<Impl> {
    mutable std::mutex lock;
    std::map<std::int64_t, UploadState> uploadStates;
    std::map<std::int64_t, DownloadState> downloadStates;

    double uptime() const { return uptimeSeconds(); }

    http::TaskCallbacks callbacksFor(const std::shared_ptr<std::int64_t>& identifier)
    {
        std::weak_ptr<Impl> weak = weak_from_this();
        http::TaskCallbacks callbacks;
        // The head is kept by moving it: the task has no more use of it.
        callbacks.didReceiveResponse = [weak, identifier](http::Response& response) {
            if (auto self = weak.lock())
                self->didReceiveResponse(*identifier, std::move(response));
        };
        callbacks.didReceiveData = [weak, identifier](std::string_view bytes) {
            if (auto self = weak.lock())
                self->didReceiveData(*identifier, bytes);
        };
        callbacks.didSendBodyData = [weak, identifier](std::int64_t, std::int64_t sent,
                                                       std::int64_t expected) {
            if (auto self = weak.lock())
                self->didSendBodyData(*identifier, sent, expected);
        };
        callbacks.didComplete = [weak, identifier](std::exception_ptr error) {
            if (auto self = weak.lock())
                self->didComplete(*identifier, error);
        };
        return callbacks;
    }

    static void report(const ProgressHandler& handler, std::int64_t done, std::int64_t total, double elapsed)
    {
        if (!handler)
            return;
        const double rate = static_cast<double>(done) / std::max(elapsed, 0.001);
        eventloop::postToMainThread([handler, done, total, rate] { handler(done, total, rate); });
    }

    void didReceiveResponse(std::int64_t id, http::Response response)
    {
        std::lock_guard guard(lock);
        if (auto upload = uploadStates.find(id); upload != uploadStates.end()) {
            upload->second.response = std::move(response);
        } else if (auto download = downloadStates.find(id); download != downloadStates.end()) {
            download->second.totalBytesExpected = std::max<std::int64_t>(response.expectedContentLength, 0);
            download->second.response = std::move(response);
        }
    }

    void didReceiveData(std::int64_t id, std::string_view bytes)
    {
        std::unique_lock guard(lock);
        if (auto upload = uploadStates.find(id); upload != uploadStates.end()) {
            upload->second.responseData.append(bytes);
            return;
        }
        auto found = downloadStates.find(id);
        if (found == downloadStates.end())
            return;
        auto& state = found->second;
        if (state.writeError)
            return; // the task is being cancelled; nothing more is written or counted
        if (!state.writer && (state.totalBytesExpected >= kBackgroundWriteThreshold ||
                              state.bytesWrittenDirectly + static_cast<std::int64_t>(bytes.size()) >=
                                  kBackgroundWriteThreshold)) {
            std::function<void(std::string_view)> hashing;
            if (state.digest)
                hashing = [digest = state.digest](std::string_view piece) { digest->update(piece); };
            state.writer = std::make_unique<SerialFileWriter>(state.fileHandle, kBackgroundWriteQueueLimit,
                                                              writtenNotice(id), std::move(hashing));
            state.fileHandle = -1;
        }
        std::error_code writeFailure;
        if (state.writer) {
            // Waits only while this download already holds its limit of unwritten bytes.
            state.writer->write(bytes);
        } else {
            // A body that piled up while the main thread was busy can arrive as one piece of many
            // megabytes; writeFully hands the kernel bounded pieces of it.
            writeFailure = writeFully(state.fileHandle, bytes);
            if (!writeFailure) {
                state.bytesWrittenDirectly += static_cast<std::int64_t>(bytes.size());
                if (state.digest)
                    state.digest->update(bytes);
            }
        }
        const auto step = stepAfterWriting(state, writeFailure);
        guard.unlock();
        step.act();
    }

    // What a step of a download's writing leads to, done once the lock is released.
    struct DownloadStep {
        bool failedNow = false;
        std::shared_ptr<http::Task> task;
        bool reporting = false;
        ProgressHandler handler;
        std::int64_t done = 0;
        std::int64_t total = 0;
        double elapsed = 0;

        void act() const
        {
            if (failedNow && task)
                task->cancel();
            if (reporting)
                report(handler, done, total, elapsed);
        }
    };

    // Takes in what reached the file (and a failure to write) and decides on a report. Only bytes in the
    // file are progress: a piece still waiting for the worker reports once it is written.
    static DownloadStep stepAfterWriting(DownloadState& state, std::error_code writeFailure)
    {
        DownloadStep step;
        state.bytesReceived = state.bytesWrittenDirectly;
        if (state.writer) {
            if (!writeFailure)
                writeFailure = state.writer->failure();
            state.bytesReceived += state.writer->bytesWritten();
        }
        if (writeFailure) {
            if (!state.writeError) {
                state.writeError = downloadWriteError(state, writeFailure);
                step.failedNow = true;
                step.task = state.task;
            }
            return step;
        }
        const double now = uptimeSeconds();
        if (state.bytesReceived > state.bytesReported) {
            if (state.totalBytesExpected >= 1 && state.bytesReceived >= state.totalBytesExpected)
                step.reporting = true;
            else if (!state.lastProgressPublishedAtUptime ||
                     now - *state.lastProgressPublishedAtUptime >= kProgressInterval)
                step.reporting = true;
        }
        if (!step.reporting)
            return step;
        state.lastProgressPublishedAtUptime = now;
        state.bytesReported = state.bytesReceived;
        step.handler = state.progressHandler;
        step.done = state.bytesReceived;
        step.total = std::max(state.totalBytesExpected, state.bytesReceived);
        step.elapsed = now - state.startedAtUptime;
        return step;
    }

    // Runs on the thread that wrote. At most one notice per download waits on the main thread; it reads
    // the writer's count when it runs, so one notice covers every write before it.
    std::function<void()> writtenNotice(std::int64_t id)
    {
        auto pending = std::make_shared<std::atomic<bool>>(false);
        std::weak_ptr<Impl> weak = weak_from_this();
        return [weak, id, pending] {
            if (pending->exchange(true))
                return;
            eventloop::postToMainThread([weak, id, pending] {
                pending->store(false);
                if (auto self = weak.lock())
                    self->didWriteData(id);
            });
        };
    }

    // A worker wrote pieces of a download: its progress, or its failure, which ends the transfer as a
    // failed write on the main thread does.
    void didWriteData(std::int64_t id)
    {
        std::unique_lock guard(lock);
        auto found = downloadStates.find(id);
        if (found == downloadStates.end() || found->second.writeError)
            return;
        const auto step = stepAfterWriting(found->second, {});
        guard.unlock();
        step.act();
    }

    void didSendBodyData(std::int64_t id, std::int64_t sent, std::int64_t expected)
    {
        std::unique_lock guard(lock);
        auto found = uploadStates.find(id);
        if (found == uploadStates.end())
            return;
        auto& state = found->second;
        const bool finished = expected >= 1 && sent >= expected;
        bool finishingCall = false;
        std::shared_ptr<ScheduledWake> armed;
        if (finished && !state.didNotifyRequestBodyFinished) {
            state.didNotifyRequestBodyFinished = true;
            finishingCall = true;
            if (state.postBodyResponseTimeoutInterval && *state.postBodyResponseTimeoutInterval > 0) {
                if (state.postBodyResponseTimeoutWorkItem)
                    state.postBodyResponseTimeoutWorkItem->cancel();
                armed = std::make_shared<ScheduledWake>();
                state.postBodyResponseTimeoutWorkItem = armed;
            }
        }
        const double now = uptime();
        bool reporting = false;
        if (state.progressHandler) {
            if (finishingCall || !state.lastProgressPublishedAtUptime)
                reporting = true;
            else if (now - *state.lastProgressPublishedAtUptime >= kProgressInterval)
                reporting = true;
            if (reporting)
                state.lastProgressPublishedAtUptime = now;
        }
        const auto interval = state.postBodyResponseTimeoutInterval.value_or(0);
        // Copied once each, then moved into the posted work (a copy of a handler is a copy of its
        // closure, and this runs for every upload).
        auto bodyFinished = finishingCall ? state.requestBodyFinishedHandler : std::function<void()>{};
        auto handler = reporting ? state.progressHandler : ProgressHandler{};
        const auto elapsed = now - state.startedAtUptime;
        const std::weak_ptr<http::Task> task = state.task;
        guard.unlock();

        if (armed) {
            std::weak_ptr<Impl> weak = weak_from_this();
            *armed = ScheduledWake::after(
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(interval)),
                [weak, task, id] {
                    if (auto self = weak.lock()) {
                        std::lock_guard guard(self->lock);
                        if (auto state = self->uploadStates.find(id); state != self->uploadStates.end()) {
                            state->second.didTimeoutAfterRequestBodyFinished = true;
                            state->second.postBodyResponseTimeoutWorkItem.reset();
                        }
                    }
                    if (auto urlTask = task.lock())
                        urlTask->cancel();
                });
        }
        // With no one to call, nothing is posted: each post is a wake of the main thread and an event.
        if (bodyFinished || handler) {
            const auto total = std::max(expected, sent);
            const double rate = static_cast<double>(sent) / std::max(elapsed, 0.001);
            eventloop::postToMainThread(
                [bodyFinished = std::move(bodyFinished), handler = std::move(handler), sent, total, rate] {
                    if (bodyFinished)
                        bodyFinished();
                    if (handler)
                        handler(sent, total, rate);
                });
        }
    }

    void didComplete(std::int64_t id, std::exception_ptr error)
    {
        std::optional<UploadState> upload;
        std::optional<DownloadState> download;
        {
            std::lock_guard guard(lock);
            if (auto found = uploadStates.find(id); found != uploadStates.end()) {
                upload = std::move(found->second);
                uploadStates.erase(found);
            }
            if (auto found = downloadStates.find(id); found != downloadStates.end()) {
                download = std::move(found->second);
                downloadStates.erase(found);
            }
        }
        if (upload)
            completeUpload(std::move(*upload), error);
        else if (download)
            completeDownload(std::move(*download), error);
    }

    static void completeUpload(UploadState state, std::exception_ptr error)
    {
        if (state.postBodyResponseTimeoutWorkItem)
            state.postBodyResponseTimeoutWorkItem->cancel();
        Outcome<UploadResult> outcome;
        // A cancellation that our own post-body limit caused is a time-out, whether or not a head came.
        if (error && state.didTimeoutAfterRequestBodyFinished && isCancellation(error))
            error = std::make_exception_ptr(http::URLError(http::URLErrorCode::timedOut));
        if (state.response && !error &&
            !bodyMatchesAnnouncedLength(*state.response, state.responseData.size())) {
            // The session only ends a task cleanly on a whole answer; a short body is still never one.
            outcome.error =
                std::make_exception_ptr(http::URLError(http::URLErrorCode::networkConnectionLost));
        } else if (state.response && !error) {
            outcome.value = UploadResult{std::move(state.responseData), std::move(*state.response)};
        } else if (state.response) {
            // After a successful head a broken transfer still counts when the whole announced body
            // arrived; a body that is short, or whose length was never announced, is a failure.
            const auto expected = state.response->expectedContentLength;
            const bool complete =
                expected >= 0 && static_cast<std::int64_t>(state.responseData.size()) == expected;
            if (isSuccessStatus(state.response->statusCode) && complete)
                outcome.value = UploadResult{std::move(state.responseData), std::move(*state.response)};
            else
                outcome.error = error;
        } else if (state.didTimeoutAfterRequestBodyFinished) {
            outcome.error = std::make_exception_ptr(http::URLError(http::URLErrorCode::timedOut));
        } else if (error) {
            outcome.error = error;
        } else {
            outcome.error = std::make_exception_ptr(http::URLError(http::URLErrorCode::badServerResponse));
        }
        if (state.continuation)
            state.continuation(std::move(outcome));
    }

    static void completeDownload(DownloadState state, std::exception_ptr error)
    {
        if (state.writer) {
            // Nothing is handed over, renamed or removed before the last queued byte is written (or, for a
            // download that failed, dropped) and the file is closed. A write that failed behind the last
            // piece's back still wins over the transfer's own end, as a failed direct write does.
            const auto failure = state.writer->finish(error || state.writeError);
            // The report the last pieces could not give while they were still queued.
            const auto step = stepAfterWriting(state, failure);
            if (!error && step.reporting)
                step.act();
            state.writer.reset();
        } else if (state.fileHandle >= 0) {
            ::close(state.fileHandle); // every write was already checked; a close failure adds nothing
        }
        std::error_code ignored;
        Outcome<DownloadResult> outcome;
        if (state.writeError) {
            std::filesystem::remove(state.temporaryFileURL, ignored);
            outcome.error = state.writeError;
        } else if (error) {
            std::filesystem::remove(state.temporaryFileURL, ignored);
            outcome.error = error;
        } else if (state.response && !bodyMatchesAnnouncedLength(
                                         *state.response, static_cast<std::uint64_t>(state.bytesReceived))) {
            // The file holds fewer (or more) bytes than the answer announced: it is not the object.
            std::filesystem::remove(state.temporaryFileURL, ignored);
            outcome.error =
                std::make_exception_ptr(http::URLError(http::URLErrorCode::networkConnectionLost));
        } else if (state.response) {
            outcome.value = DownloadResult{state.temporaryFileURL, *state.response, std::nullopt};
            // Every write is over (the writer finished above): the digest covers the whole file.
            if (state.digest)
                outcome.value->contentSHA256 = crypto::lowerHex(state.digest->finish());
        } else {
            std::filesystem::remove(state.temporaryFileURL, ignored);
            outcome.error = std::make_exception_ptr(http::URLError(http::URLErrorCode::badServerResponse));
        }
        if (state.continuation)
            state.continuation(std::move(outcome));
    }
};

RenterdTransferSessionDelegate::RenterdTransferSessionDelegate() : impl_(std::make_shared<Impl>()) {}

RenterdTransferSessionDelegate::~RenterdTransferSessionDelegate() = default;

std::shared_ptr<http::Task> RenterdTransferSessionDelegate::startUpload(
    http::Session& session, http::Request request, std::optional<std::filesystem::path> uploadFile,
    std::optional<std::string> uploadData, ProgressHandler progressHandler,
    std::function<void()> requestBodyFinishedHandler, std::optional<double> postBodyResponseTimeoutInterval,
    UploadCompletion completion)
{
    http::RequestBody body;
    if (uploadFile)
        body = *uploadFile;
    else
        body = std::move(uploadData).value_or(std::string());
    return startUploadBody(session, std::move(request), std::move(body), std::move(progressHandler),
                           std::move(requestBodyFinishedHandler), postBodyResponseTimeoutInterval,
                           std::move(completion));
}

std::shared_ptr<http::Task> RenterdTransferSessionDelegate::startUploadBody(
    http::Session& session, http::Request request, http::RequestBody body, ProgressHandler progressHandler,
    std::function<void()> requestBodyFinishedHandler, std::optional<double> postBodyResponseTimeoutInterval,
    UploadCompletion completion, const std::function<void(http::Task&)>& beforeStart)
{
    auto identifier = std::make_shared<std::int64_t>(0);
    auto task = session.makeTask(std::move(request), std::move(body), impl_->callbacksFor(identifier));
    *identifier = task->taskIdentifier();
    {
        std::lock_guard guard(impl_->lock);
        UploadState state;
        state.startedAtUptime = impl_->uptime();
        state.progressHandler = std::move(progressHandler);
        state.requestBodyFinishedHandler = std::move(requestBodyFinishedHandler);
        state.postBodyResponseTimeoutInterval = postBodyResponseTimeoutInterval;
        state.continuation = std::move(completion);
        state.task = task;
        impl_->uploadStates.emplace(*identifier, std::move(state));
    }
    if (beforeStart)
        beforeStart(*task);
    task->resume();
    return task;
}

std::shared_ptr<http::Task> RenterdTransferSessionDelegate::startDownload(
    http::Session& session, http::Request request, std::filesystem::path temporaryFile,
    ProgressHandler progressHandler, DownloadCompletion completion, bool hashesContent)
{
    const int handle = ::open(temporaryFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (handle < 0)
        throw std::filesystem::filesystem_error("The download file could not be opened", temporaryFile,
                                                std::error_code(errno, std::generic_category()));
    auto identifier = std::make_shared<std::int64_t>(0);
    auto task = session.makeTask(std::move(request), {}, impl_->callbacksFor(identifier));
    *identifier = task->taskIdentifier();
    {
        std::lock_guard guard(impl_->lock);
        DownloadState state;
        state.startedAtUptime = impl_->uptime();
        state.temporaryFileURL = std::move(temporaryFile);
        state.fileHandle = handle;
        state.progressHandler = std::move(progressHandler);
        state.continuation = std::move(completion);
        if (hashesContent)
            state.digest = std::make_shared<crypto::Sha256>();
        state.task = task;
        impl_->downloadStates.emplace(*identifier, std::move(state));
    }
    task->resume();
    return task;
}

namespace {

template <class T>
std::function<void(RenterdTransferSessionDelegate::Outcome<T>)> resuming(const Continuation<T>& continuation)
{
    return [continuation](RenterdTransferSessionDelegate::Outcome<T> outcome) {
        if (outcome.value)
            continuation.resume(std::move(*outcome.value));
        else
            continuation.resumeThrowing(outcome.error);
    };
}

// Cancels the URL task when the caller's token stops, also when it had stopped before the task began.
class TaskCancellation {
public:
    TaskCancellation(const std::stop_token& token, const std::shared_ptr<http::Task>& task)
        : callback_(token, [weak = std::weak_ptr<http::Task>(task)] {
              if (auto running = weak.lock())
                  running->cancel();
          })
    {
    }

private:
    std::stop_callback<std::function<void()>> callback_;
};

} // namespace

QCoro::Task<RenterdTransferSessionDelegate::UploadResult> RenterdTransferSessionDelegate::upload(
    std::shared_ptr<http::Session> session, http::Request request,
    std::optional<std::filesystem::path> uploadFile, std::optional<std::string> uploadData,
    ProgressHandler progressHandler, std::function<void()> requestBodyFinishedHandler,
    std::optional<double> postBodyResponseTimeoutInterval, std::stop_token token)
{
    Continuation<UploadResult> continuation;
    const auto task = startUpload(*session, std::move(request), std::move(uploadFile), std::move(uploadData),
                                  std::move(progressHandler), std::move(requestBodyFinishedHandler),
                                  postBodyResponseTimeoutInterval, resuming(continuation));
    TaskCancellation cancellation(token, task);
    co_return co_await continuation;
}

QCoro::Task<RenterdTransferSessionDelegate::UploadResult> RenterdTransferSessionDelegate::uploadBody(
    std::shared_ptr<http::Session> session, http::Request request, http::RequestBody body,
    ProgressHandler progressHandler, std::function<void()> requestBodyFinishedHandler,
    std::optional<double> postBodyResponseTimeoutInterval, std::stop_token token,
    std::function<void(http::Task&)> beforeStart)
{
    Continuation<UploadResult> continuation;
    const auto task = startUploadBody(*session, std::move(request), std::move(body),
                                      std::move(progressHandler), std::move(requestBodyFinishedHandler),
                                      postBodyResponseTimeoutInterval, resuming(continuation), beforeStart);
    TaskCancellation cancellation(token, task);
    co_return co_await continuation;
}

QCoro::Task<RenterdTransferSessionDelegate::DownloadResult>
RenterdTransferSessionDelegate::download(std::shared_ptr<http::Session> session, http::Request request,
                                         std::filesystem::path temporaryFile, ProgressHandler progressHandler,
                                         std::stop_token token, bool hashesContent)
{
    Continuation<DownloadResult> continuation;
    const auto task = startDownload(*session, std::move(request), std::move(temporaryFile),
                                    std::move(progressHandler), resuming(continuation), hashesContent);
    TaskCancellation cancellation(token, task);
    co_return co_await continuation;
}

void RenterdTransferSessionDelegate::didReceiveResponse(std::int64_t id, const http::Response& response)
{
    impl_->didReceiveResponse(id, response);
}
void RenterdTransferSessionDelegate::didReceiveData(std::int64_t id, std::string_view bytes)
{
    impl_->didReceiveData(id, bytes);
}
void RenterdTransferSessionDelegate::didSendBodyData(std::int64_t id, std::int64_t sent,
                                                     std::int64_t expected)
{
    impl_->didSendBodyData(id, sent, expected);
}
void RenterdTransferSessionDelegate::didComplete(std::int64_t id, std::exception_ptr error)
{
    impl_->didComplete(id, error);
}

std::size_t RenterdTransferSessionDelegate::activeTransferCount() const
{
    std::lock_guard guard(impl_->lock);
    return impl_->uploadStates.size() + impl_->downloadStates.size();
}

RenterdTransferSessionDelegate::ProgressHandler
offsetProgressHandler(RenterdTransferSessionDelegate::ProgressHandler handler, std::int64_t offset,
                      std::int64_t total)
{
    return [handler = std::move(handler), offset, total](std::int64_t done, std::int64_t, double rate) {
        if (handler)
            handler(std::min(total, offset + done), total, rate);
    };
}

} // namespace tess
