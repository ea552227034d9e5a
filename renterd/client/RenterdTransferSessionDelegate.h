#pragma once

#include "platform/HttpSession.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include <qcoro/qcorotask.h>

namespace tess {

// Uploads and downloads on the transfer session: per-task state, throttled progress on the main
// thread, a signal when an upload's body has been sent, a limit on the wait for the answer after it,
// and downloads written straight to a file.
class RenterdTransferSessionDelegate {
public:
    // (bytes done, bytes total, bytes per second); always called on the main thread.
    using ProgressHandler = std::function<void(std::int64_t, std::int64_t, double)>;

    struct UploadResult {
        std::string body;
        http::Response response;
    };
    struct DownloadResult {
        std::filesystem::path temporaryFile;
        http::Response response;
        // The SHA-256 (lowercase hex) of the bytes written into the file, when the download was asked for it.
        std::optional<std::string> contentSHA256;
    };
    // Exactly one of the two is set.
    template <class T> struct Outcome {
        std::optional<T> value;
        std::exception_ptr error;
    };
    using UploadCompletion = std::function<void(Outcome<UploadResult>)>;
    using DownloadCompletion = std::function<void(Outcome<DownloadResult>)>;

    // Its throttles and time-outs run on the installed time source.
    RenterdTransferSessionDelegate();
    ~RenterdTransferSessionDelegate();

    // Starts an upload of the file, else of the bytes (an empty body without either). The completion
    // runs once, on the main thread.
    std::shared_ptr<http::Task>
    startUpload(http::Session& session, http::Request request,
                std::optional<std::filesystem::path> uploadFile, std::optional<std::string> uploadData,
                ProgressHandler progressHandler, std::function<void()> requestBodyFinishedHandler,
                std::optional<double> postBodyResponseTimeoutInterval, UploadCompletion completion);

    // The same with the body given as it goes out: bytes, a whole file or a stretch of one.
    // `beforeStart` sees the task before it is resumed (to give it a follow-up request).
    std::shared_ptr<http::Task> startUploadBody(http::Session& session, http::Request request,
                                                http::RequestBody body, ProgressHandler progressHandler,
                                                std::function<void()> requestBodyFinishedHandler,
                                                std::optional<double> postBodyResponseTimeoutInterval,
                                                UploadCompletion completion,
                                                const std::function<void(http::Task&)>& beforeStart = {});

    // Creates the temporary file empty and streams the answer's body into it. Throws
    // std::filesystem::filesystem_error when the file cannot be opened; no task is made then. With
    // `hashesContent` the bytes are hashed as they are written (on the thread that writes them), and the
    // result carries their digest.
    std::shared_ptr<http::Task> startDownload(http::Session& session, http::Request request,
                                              std::filesystem::path temporaryFile,
                                              ProgressHandler progressHandler, DownloadCompletion completion,
                                              bool hashesContent = false);

    // The suspending forms: the upload's (body, head) or the download's (file, head), else the task's
    // error. A stop on the token cancels the URL task, which then ends the call with the URL error
    // cancelled (a download then leaves no file behind). Neither checks the status of the answer.
    QCoro::Task<UploadResult> upload(std::shared_ptr<http::Session> session, http::Request request,
                                     std::optional<std::filesystem::path> uploadFile,
                                     std::optional<std::string> uploadData, ProgressHandler progressHandler,
                                     std::function<void()> requestBodyFinishedHandler,
                                     std::optional<double> postBodyResponseTimeoutInterval,
                                     std::stop_token token = {});
    QCoro::Task<UploadResult> uploadBody(std::shared_ptr<http::Session> session, http::Request request,
                                         http::RequestBody body, ProgressHandler progressHandler,
                                         std::function<void()> requestBodyFinishedHandler,
                                         std::optional<double> postBodyResponseTimeoutInterval,
                                         std::stop_token token = {},
                                         std::function<void(http::Task&)> beforeStart = {});
    QCoro::Task<DownloadResult> download(std::shared_ptr<http::Session> session, http::Request request,
                                         std::filesystem::path temporaryFile, ProgressHandler progressHandler,
                                         std::stop_token token = {}, bool hashesContent = false);

    // The session's per-task callbacks; tasks the delegate did not start have no state and are ignored.
    void didReceiveResponse(std::int64_t taskIdentifier, const http::Response& response);
    void didReceiveData(std::int64_t taskIdentifier, std::string_view bytes);
    void didSendBodyData(std::int64_t taskIdentifier, std::int64_t totalBytesSent,
                         std::int64_t totalBytesExpectedToSend);
    void didComplete(std::int64_t taskIdentifier, std::exception_ptr error);

    std::size_t activeTransferCount() const;

    struct Impl; // shared with the callbacks it hands out

private:
    std::shared_ptr<Impl> impl_;
};

// A progress handler for one part of a larger object: (min(total, offset + done), total, rate).
RenterdTransferSessionDelegate::ProgressHandler
offsetProgressHandler(RenterdTransferSessionDelegate::ProgressHandler handler, std::int64_t offset,
                      std::int64_t total);

} // namespace tess
