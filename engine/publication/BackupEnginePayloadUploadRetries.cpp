/*
 * Sends one queued file in a loop of attempts, and turns each failure into a recovery with a wait,
 * a short plain wait, or the end of the transfer. The loop reaches the daemon, the live state and
 * the activity log through the environment interface, which the class here implements over
 * RenterdService and two callbacks. Each pass checks the source, runs the operation under a
 * time-out and then runs the caller's follow-up. Which recoveries are spent and how many plain
 * retries were made is kept per call, so one transfer's failures take nothing from the next one's
 * allowance.
 */
#include "engine/publication/BackupEnginePayloadUploadRetries.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumActivityLogStore.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "engine/publication/BackupEngineUploadAttempt.h"
#include "engine/publication/RenterdUploadErrorClassification.h"
#include "renterd/RenterdService.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/objects/RenterdObjectTransfer.h"
#include "renterd/supervisor/RenterdSupervisor.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

namespace tess {

namespace {

constexpr const char* kEngineSource = "Backup Engine";
constexpr const char* kGiveUpStage = "FIFO payload upload";
// Counts only the retries that no recovery class covers. With the five classes used once each, a
// transfer can therefore reach ten attempts: the first, five after recoveries and four plain ones.
constexpr std::int64_t kPlainRetryLimit = 4;

BackupEngineError changedSource(const BackupEngineQueuedUploadTransfer& transfer)
{
    return BackupEngineError::withText(BackupEngineError::Kind::fileChangedDuringBackup, transfer.sourcePath);
}

// The kind can only be read by throwing the stored exception again, so `error` must not be null.
bool isChangedSource(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const BackupEngineError& e) {
        return e.kind() == BackupEngineError::Kind::fileChangedDuringBackup;
    } catch (...) {
        return false;
    }
}

// A wait that a cancellation only cuts short: the attempt that follows reports the cancellation.
QCoro::Task<void> waitIgnoringCancellation(std::chrono::seconds span, std::stop_token token)
{
    try {
        co_await sleepFor(span, token);
    } catch (const CancellationError&) {
    }
}

// The recovery classes a transfer may use once each.
enum class RetryClass { daemonAPI, uploadAccounts, hostPrices, hostHealth, stalledUpload };

// `waitText` starts with the unit of `seconds` and ends with a space, because the source path
// follows it: 20 gives "Waiting 20s for renterd to refresh host prices before retrying <path>."
struct RetryRow {
    RetryClass retryClass;
    int seconds;
    const char* waitText;
};

// Keeps the service by reference, so the service must outlive this object; the two callbacks are
// owned. Where a method catches everything, the failure goes to the service's record and the retry
// loop carries on to its wait.
class RenterdRetryEnvironment final : public BackupEnginePayloadUploadRetryEnvironment {
public:
    RenterdRetryEnvironment(RenterdService& service,
                            std::function<void(const std::function<void(BackupEngineLiveState&)>&)> update,
                            std::function<void(const std::string&)> recordFailure)
        : service_(service), update_(std::move(update)), recordFailure_(std::move(recordFailure))
    {
    }

    void setActivityDescription(const std::string& text) override
    {
        // `text` is captured by reference, so `update_` has to run the change before it returns.
        update_([&](BackupEngineLiveState& live) { live.activityDescription = text; });
    }
    void appendActivity(const std::string& source, const std::string& text) override
    {
        TessellariumActivityLogStore::shared().append(source, TessellariumActivityLogEntryKind::action, text);
    }
    void countRetry() override
    {
        update_([](BackupEngineLiveState& live) {
            ++live.retryCount;
            ++live.currentFlowRetryCount;
        });
    }
    void recordOperationFailure(const std::string& message) override { recordFailure_(message); }

    // The daemon's API comes back the way an object read brings it back: restarted when it does
    // not serve. That recovery reports its own failures and never fails its caller.
    QCoro::Task<void> recoverForBackupPayloadUpload(std::stop_token token) override
    {
        try {
            co_await service_.recoverForBackupObjectRead(token);
        } catch (...) {
            service_.recordFailure(std::current_exception());
        }
    }
    QCoro::Task<void> recoverUploadAccountsForRetry(std::stop_token token) override
    {
        try {
            // Read inside the try, so that a configuration or password that cannot be read is
            // recorded like a failed recovery and the upload is still tried again.
            const auto configuration = service_.currentLaunchConfiguration();
            const auto password = service_.localAPIPassword(configuration);
            co_await service_.objectTransfer().recoverWorkerAccountsForPackedRetry(
                false, RenterdCommitRecoveryCause::workerAccountResync, configuration, password, std::nullopt, token);
        } catch (...) {
            service_.recordFailure(std::current_exception());
        }
    }
    QCoro::Task<void> restartForDurableUploadRecovery(std::stop_token token) override
    {
        co_await service_.restartForDurableUploadRecovery(token);
    }
    QCoro::Task<void> prepareUploadRecovery(bool forceScan, std::stop_token token) override
    {
        co_await service_.objectTransfer().prepareUploadRecovery(forceScan, token);
    }
    QCoro::Task<void> triggerForcedAutopilotScan(std::stop_token token) override
    {
        // Read outside the try, unlike in the account recovery: these errors go to the caller,
        // which words them as the daemon's last error, while a failed trigger is recorded here.
        const auto configuration = service_.currentLaunchConfiguration();
        const auto password = service_.localAPIPassword(configuration);
        try {
            co_await service_.triggerAutopilot(configuration, password, true, false, token);
        } catch (...) {
            service_.recordFailure(std::current_exception());
        }
    }
    void recordDaemonLastError(const std::string& text) override { service_.recordLastError(text); }
    bool isProgramStopping() override { return service_.supervisor().didPrepareForApplicationTermination(); }

private:
    RenterdService& service_;
    std::function<void(const std::function<void(BackupEngineLiveState&)>&)> update_;
    std::function<void(const std::string&)> recordFailure_;
};

} // namespace

void BackupEnginePayloadUploadRetryEnvironment::verifySourceUnchanged(const BackupEngineQueuedUploadTransfer& transfer)
{
    verifyQueuedUploadSourceUnchanged(transfer);
}

std::unique_ptr<BackupEnginePayloadUploadRetryEnvironment>
makeRenterdPayloadUploadRetryEnvironment(RenterdService& service,
                                         std::function<void(const std::function<void(BackupEngineLiveState&)>&)>
                                             updateLiveState,
                                         std::function<void(const std::string&)> recordOperationFailure)
{
    return std::make_unique<RenterdRetryEnvironment>(service, std::move(updateLiveState),
                                                     std::move(recordOperationFailure));
}

// Reports a changed source as fileChangedDuringBackup, which ends the retries, but a failed second
// look as a system_error, which the retry loop classifies like any other failure.
void verifyQueuedUploadSourceUnchanged(const BackupEngineQueuedUploadTransfer& transfer)
{
    struct stat status {};
    // A regular file seen without following links is what the test that follows them would find: it
    // exists and is no folder. Every file is checked like this two or three times on its way up, so
    // only anything else (a link, a file gone) takes the two looks.
    if (::lstat(transfer.fileURL.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        // The existence test follows links, as a queued file is always a regular file by then.
        std::error_code error;
        // A missing target may show as an error or as a status that does not exist; either one
        // counts as a changed source, and so does a folder.
        const auto followed = std::filesystem::status(transfer.fileURL, error);
        if (error || !std::filesystem::exists(followed) || std::filesystem::is_directory(followed))
            throw changedSource(transfer);
        // Looks again without following links, since the first look may have failed. For a link,
        // the size and times compared below are therefore the link's own, not its target's. The
        // EIO fallback keeps the thrown error from carrying code 0.
        if (::lstat(transfer.fileURL.c_str(), &status) != 0) {
            const int code = errno != 0 ? errno : EIO;
            throw std::system_error(code, std::generic_category());
        }
    }
    // Widened to 64 bits before the multiplication; 5 s and 20 ns become 5,000,000,020.
    const std::int64_t modified =
        static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
    const std::int64_t changed =
        static_cast<std::int64_t>(status.st_ctim.tv_sec) * 1'000'000'000 + status.st_ctim.tv_nsec;
    // A status-change time below 1 counts as none and matches only a transfer queued without one.
    // A time of 7 needs a queued 7; a transfer queued without a time then fails the check.
    const bool statusChangeMatches =
        changed >= 1 ? transfer.statusChangeTimeNanoseconds == changed : !transfer.statusChangeTimeNanoseconds;
    // The comparison is exact and looks at no content, so a file rewritten with the same bytes but
    // a new modification time is a changed source too.
    if (static_cast<std::int64_t>(status.st_size) != transfer.expectedFileSize ||
        modified != transfer.modificationTimeNanoseconds || !statusChangeMatches)
        throw changedSource(transfer);
}

double uploadAttemptTimeoutSeconds(std::int64_t storedBytes)
{
    // Parts of a MiB count as well: 512 KiB gives 242 s and 10 MiB gives 280 s. A negative size is
    // held at the 240 s base.
    return std::max(240.0, 240.0 + 4.0 * std::max(0.0, static_cast<double>(storedBytes) / 1048576.0));
}

QCoro::Task<void>
uploadTransferWithRetries(BackupEnginePayloadUploadRetryEnvironment& environment,
                          const BackupEngineQueuedUploadTransfer& transfer,
                          std::optional<TessellariumPayloadStorageCodec::PreparedPayload> prepared,
                          std::function<QCoro::Task<void>(std::stop_token)> operation, std::stop_token token,
                          std::function<QCoro::Task<void>()> afterAttempt)
{
    // Uses the stored size of a prepared payload, which may differ from the transfer's byte count.
    // It is worked out once, so a retry gets no longer than the first attempt.
    const auto timeout = uploadAttemptTimeoutSeconds(prepared ? prepared->storedSize : transfer.byteCount);
    std::set<RetryClass> used;
    std::int64_t plainRetries = 0;
    const auto cleanUp = [&prepared] {
        if (prepared)
            prepared->removeTemporaryFiles();
    };

    for (;;) {
        // The source check, the attempt and what follows it; every failure among them is classified.
        std::exception_ptr failure;
        try {
            environment.verifySourceUnchanged(transfer);
            // The race calls the operation once, as it begins (or never, when it is over before it
            // begins), so it is lent rather than copied: a copy for each attempt was one more block
            // on the way to every PUT.
            auto attempt = runUploadAttemptWithTimeout<void>(
                transfer.sourcePath, timeout,
                [&operation](std::stop_token attemptToken) { return operation(std::move(attemptToken)); },
                token);
            co_await std::move(attempt);
            // Stands in the same try as the upload: when it fails, the next pass runs `operation`
            // again although the upload itself had finished, so `operation` must bear being
            // repeated.
            if (afterAttempt) {
                auto recording = afterAttempt();
                co_await std::move(recording);
            }
            co_return;
        } catch (...) {
            // Carried out of the handler because a coroutine may not co_await inside one, and the
            // recoveries below have to.
            failure = std::current_exception();
        }

        // A stopping program cuts transfers off in whatever way the daemon reports it; that is a stop,
        // never a failed upload to retry or to show.
        if (!isCancellationError(failure) && environment.isProgramStopping())
            failure = std::make_exception_ptr(CancellationError());
        // Leaves before the retry is counted, and keeps the original exception so that callers can
        // still tell a cancellation or a changed source from a failed stage.
        if (isCancellationError(failure) || isChangedSource(failure)) {
            cleanUp();
            std::rethrow_exception(failure);
        }
        // Comes before the decision below, so the failure that ends the transfer is counted too.
        environment.countRetry();

        const RetryRow rows[] = {
            {RetryClass::daemonAPI, 2, "s for renterd API recovery before retrying "},
            {RetryClass::uploadAccounts, 5, "s for renterd to recover upload accounts before retrying "},
            {RetryClass::hostPrices, 20, "s for renterd to refresh host prices before retrying "},
            {RetryClass::hostHealth, 60, "s for Ziz3 Oreve to refresh storage-host health before retrying "},
        };
        // Matched to `rows` by index; a class added or moved in one array must be added or moved
        // in the other.
        const bool applies[] = {isRetryableRenterdError(failure), isUploadAccountSyncError(failure),
                                isExpiredHostPriceError(failure), isStalledHostUploadError(failure)};
        std::optional<RetryRow> chosen;
        // The first row that applies and is unspent wins. A failure that fits both daemonAPI and
        // hostHealth gets the 2 s recovery first, the 60 s one when it comes back, and neither
        // after that.
        for (std::size_t i = 0; i < 4 && !chosen; ++i)
            if (applies[i] && !used.contains(rows[i].retryClass))
                chosen = rows[i];
        // A renterd upload failure with no row left ends the transfer at once, even with plain
        // retries unspent.
        const bool givesUp = !chosen && isRenterdUploadFailure(failure);
        // Tried after the rows, and only for failures that do not give up. A second time-out that
        // fits no unspent row falls to the plain retries.
        if (!chosen && !givesUp && !used.contains(RetryClass::stalledUpload) && isUploadTimeoutError(failure))
            chosen = RetryRow{RetryClass::stalledUpload, 20, "s for renterd to recover a stalled upload before retrying "};

        if (givesUp || (!chosen && plainRetries == kPlainRetryLimit)) {
            const auto message = payloadUploadFailureMessage(transfer.sourcePath, failure);
            // Only running out of plain retries is recorded as an operation failure here; a
            // give-up is told by the thrown error alone.
            if (!givesUp)
                environment.recordOperationFailure(message);
            cleanUp();
            throw BackupEngineError::stageFailed(kGiveUpStage, message);
        }

        if (chosen) {
            const auto text =
                "Waiting " + std::to_string(chosen->seconds) + chosen->waitText + transfer.sourcePath + ".";
            environment.setActivityDescription(text);
            environment.appendActivity(kEngineSource, text);
            switch (chosen->retryClass) {
            case RetryClass::daemonAPI: {
                auto recovery = environment.recoverForBackupPayloadUpload(token);
                co_await std::move(recovery);
                break;
            }
            // Both classes share this recovery and differ in the wait after it, 5 s against 60 s.
            case RetryClass::uploadAccounts:
            case RetryClass::hostHealth: {
                auto recovery = environment.recoverUploadAccountsForRetry(token);
                co_await std::move(recovery);
                break;
            }
            case RetryClass::hostPrices: {
                environment.appendActivity("renterd", "Restarting the Ziz3 Oreve worker after hosts rejected "
                                                      "expired prices; databases and contracts remain intact.");
                std::exception_ptr restartFailure;
                try {
                    auto restart = environment.restartForDurableUploadRecovery(token);
                    co_await std::move(restart);
                } catch (...) {
                    restartFailure = std::current_exception();
                }
                // The upload recovery, with its forced scan, is prepared only on a daemon that did
                // restart; otherwise the restart's error is noted and the wait and retry follow
                // all the same.
                if (!restartFailure) {
                    auto preparation = environment.prepareUploadRecovery(true, token);
                    co_await std::move(preparation);
                } else if (const auto description = errorDescriptionUnlessCancelled(restartFailure)) {
                    environment.recordDaemonLastError("Failed to refresh Ziz3 Oreve host prices: " + *description);
                }
                break;
            }
            case RetryClass::stalledUpload: {
                std::exception_ptr readFailure;
                try {
                    auto wake = environment.triggerForcedAutopilotScan(token);
                    co_await std::move(wake);
                } catch (...) {
                    readFailure = std::current_exception();
                }
                // Reached with a null `readFailure` when the wake went through, unlike the
                // host-price branch, which tests for null first.
                if (const auto description = errorDescriptionUnlessCancelled(readFailure))
                    environment.recordDaemonLastError("Failed to prepare renterd upload recovery: " + *description);
                break;
            }
            }
            // The wait starts once the recovery is over, so the recovery's own time comes on top
            // of it.
            auto pause = waitIgnoringCancellation(std::chrono::seconds(chosen->seconds), token);
            co_await std::move(pause);
            // Marked as spent whether or not the recovery worked, which keeps a lasting failure
            // from repeating the same recovery forever.
            used.insert(chosen->retryClass);
        } else {
            // No recovery and no activity text here, just a pause; four of them add at most 8 s of
            // waiting to a transfer.
            auto pause = waitIgnoringCancellation(std::chrono::seconds(2), token);
            co_await std::move(pause);
            ++plainRetries;
        }
    }
}

} // namespace tess
