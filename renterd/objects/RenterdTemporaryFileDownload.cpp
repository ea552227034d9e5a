// Downloads streamed into a temporary file beside their destination and renamed into place.

#include "renterd/objects/RenterdObjectTransfer.h"

#include "core/UUID.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/RunDetached.h"
#include "core/runtime/Sleep.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/FileChangeWatch.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/client/RenterdRoutes.h"
#include "renterd/client/RenterdTransferSessionDelegate.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tess {

namespace {

constexpr double kDownloadDefaultTimeout = 900;
constexpr int kDownloadAttempts = 8;

void removeIgnoringFailure(const std::filesystem::path& file)
{
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
}

[[noreturn]] void throwCommitError(const char* what, const std::filesystem::path& file)
{
    throw std::filesystem::filesystem_error(what, file, std::error_code(errno, std::generic_category()));
}

} // namespace

// The complete download reaches the disk before it takes the destination's name, and the rename is
// the one step that replaces what was there: a reader sees the old file or the whole new one, never
// a part. A failure removes the temporary file and leaves the destination as it was. A scratch
// download skips both flushes: its caller consumes the file and answers for the durability of what
// it makes of it.
void RenterdObjectTransfer::commitDownloadedFile(const std::filesystem::path& temporary,
                                                 const std::filesystem::path& destination, bool flushesToDisk)
{
    try {
        if (flushesToDisk) {
            const int fd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                throwCommitError("cannot open the downloaded file", temporary);
            const int synced = ::fsync(fd);
            const int savedErrno = errno;
            ::close(fd);
            errno = savedErrno;
            if (synced != 0)
                throwCommitError("cannot flush the downloaded file", temporary);
        }
        const auto folder = destination.parent_path();
        if (!folder.empty())
            std::filesystem::create_directories(folder);
        if (::rename(temporary.c_str(), destination.c_str()) != 0)
            throwCommitError("cannot move the downloaded file into place", destination);
        if (flushesToDisk && !folder.empty())
            (void)syncFolder(folder);
        struct stat status {};
        if (::lstat(destination.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
            throw RenterdServiceError::plain(RenterdServiceError::Kind::invalidResponse);
    } catch (...) {
        removeIgnoringFailure(temporary);
        throw;
    }
}

http::Request RenterdObjectTransfer::objectFileDownloadRequest(const std::string& key,
                                                               const std::string& bucket,
                                                               std::optional<double> timeout) const
{
    const auto trimmed = trimmedRenterdObjectKey(key);
    // The settings and the secret are asked about together, with one read of the change queue.
    const FileChangeWatch::SharedRead oneRead;
    const auto configuration = needs_.sharedLaunchConfiguration();
    const auto password = needs_.localAPIPassword(*configuration);
    const std::string route = renterdWorkerObjectRoute(trimmed, bucket);
    const std::string get = "GET";
    auto request =
        RenterdDaemonClient::makeAuthorizedDaemonRequest(route, get, configuration->httpAddress, password);
    request.timeoutInterval = std::chrono::duration<double>(timeout.value_or(kDownloadDefaultTimeout));
    request.setHeader("Accept", "application/octet-stream");
    return request;
}

QCoro::Task<std::string> RenterdObjectTransfer::downloadObjectToFileAfterFirstAttempt(
    std::exception_ptr firstAttemptFailure, std::string key, std::filesystem::path destination,
    std::string bucket, std::optional<double> timeout, ProgressHandler progress, std::stop_token token,
    bool flushesToDisk, bool hashesContent)
{
    auto digest = co_await downloadObjectIntoFile(
        std::move(key), std::move(destination), std::move(bucket), timeout, std::move(progress),
        std::move(token), flushesToDisk, hashesContent, std::move(firstAttemptFailure));
    co_return std::move(digest).value_or(std::string());
}

QCoro::Task<void> RenterdObjectTransfer::downloadObjectToFile(std::string key, std::filesystem::path destination,
                                                              std::string bucket, std::optional<double> timeout,
                                                              ProgressHandler progress, std::stop_token token,
                                                              bool flushesToDisk)
{
    (void)co_await downloadObjectIntoFile(std::move(key), std::move(destination), std::move(bucket), timeout,
                                          std::move(progress), std::move(token), flushesToDisk, false);
}

QCoro::Task<std::string> RenterdObjectTransfer::downloadObjectToFileWithSHA256(
    std::string key, std::filesystem::path destination, std::string bucket, std::optional<double> timeout,
    ProgressHandler progress, std::stop_token token, bool flushesToDisk)
{
    auto digest =
        co_await downloadObjectIntoFile(std::move(key), std::move(destination), std::move(bucket), timeout,
                                        std::move(progress), std::move(token), flushesToDisk, true);
    co_return std::move(digest).value_or(std::string());
}

QCoro::Task<std::optional<std::string>> RenterdObjectTransfer::downloadObjectIntoFile(
    std::string key, std::filesystem::path destination, std::string bucket, std::optional<double> timeout,
    ProgressHandler progress, std::stop_token token, bool flushesToDisk, bool hashesContent,
    std::exception_ptr firstAttemptFailure)
{
    auto request = objectFileDownloadRequest(key, bucket, timeout);

    auto& client = needs_.client;
    auto delegate = client.transferSessionDelegate();
    for (int attempt = 1;; ++attempt) {
        std::optional<RenterdTransferSessionDelegate::DownloadResult> downloaded;
        // The first attempt may have been made elsewhere (a worker's read): its failure decides as
        // this loop's own would.
        std::exception_ptr failure = attempt == 1 ? firstAttemptFailure : nullptr;
        // Downloads follow the internet policy like every other transfer: a suspension ends the
        // download before its next request.
        if (!failure && needs_.isNetworkSuspendedByInternetPolicy.get())
            throw CancellationError();
        if (!failure) {
            try {
                const auto temporary =
                    destination.parent_path() / (".tessellarium-download-" + UUID::random().uuidString());
                auto result = co_await delegate->download(client.transferSession(), request, temporary,
                                                          progress, token, hashesContent);
                const int status = result.response.statusCode;
                if (status < 200 || status > 299) {
                    removeIgnoringFailure(result.temporaryFile);
                    throw RenterdServiceError::httpStatus(status, std::nullopt);
                }
                downloaded = std::move(result);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (downloaded) {
            if (!flushesToDisk) {
                // A rename and a status read: cheaper here than a trip to a worker thread and back.
                commitDownloadedFile(downloaded->temporaryFile, destination, flushesToDisk);
                co_return std::move(downloaded->contentSHA256);
            }
            // Flushing the file and its folder waits on the disk: off the main thread, so that the
            // event loop goes on and downloads that run side by side flush side by side.
            auto committing = runDetached(
                [temporary = downloaded->temporaryFile, destination, flushesToDisk] {
                    commitDownloadedFile(temporary, destination, flushesToDisk);
                });
            co_await std::move(committing);
            co_return std::move(downloaded->contentSHA256);
        }
        if (attempt == kDownloadAttempts)
            std::rethrow_exception(failure);
        const bool transient = isTransientRenterdFailure(failure);
        if (!transient && !isInvalidRenterdResponseFailure(failure))
            std::rethrow_exception(failure);
        if (transient) {
            // The daemon's own database maintenance explains a passing failure: the retry waits for it.
            // The wait's failure or time-out leaves the retry to decide.
            try {
                co_await needs_.waitForLocalDatabaseMaintenanceToFinish(token);
            } catch (...) {
            }
        }
        const auto pause = attempt == 1 ? std::chrono::seconds(2)
                                        : attempt == 2 ? std::chrono::seconds(4) : std::chrono::seconds(5);
        try {
            co_await sleepFor(pause, token);
        } catch (const CancellationError&) {
            // The next attempt's request sees the stop and ends the download with it.
        }
    }
}

} // namespace tess
