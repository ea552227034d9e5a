/*
 * Drives uploadTransferWithRetries through scripted failures and checks what each one costs in
 * attempts, recoveries, counted retries and virtual waiting time. A ScriptedOperation stands for
 * the upload and throws its queued errors in order, while a RecordingEnvironment notes the calls
 * the loop makes on it. runRetryLoop joins the two and hands back the error that ended the loop,
 * or null on success, and giveUpMessage checks and unpacks a final stage failure. Tests that
 * measure time install the virtual clock before reading the start time, so the differences are
 * exactly the loop's pauses. The last two tests leave the loop aside and check the attempt
 * time-out and the source check directly, the latter on real files.
 */
#include "engine/publication/BackupEnginePayloadUploadRetries.h"

#include "core/BackupEngineError.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "platform/TimeSource.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <deque>
#include <fstream>
#include <stdexcept>

using namespace std::chrono_literals;

namespace tess {
namespace {

// Records what the retry loop asks of the daemon and the live state.
class RecordingEnvironment final : public BackupEnginePayloadUploadRetryEnvironment {
public:
    std::vector<std::string> activityTexts;
    std::vector<std::string> logLines;
    // One list for all recovery calls, so comparing it checks their order as well as their number.
    std::vector<std::string> recoveries;
    std::vector<std::string> recordedFailures;
    std::vector<std::string> daemonErrors;
    // Failures counted by the loop. The one that makes it give up counts too, so this can equal
    // the number of attempts instead of being one less.
    std::int64_t retries = 0;
    bool restartFails = false;
    // Starts as a check that passes. Left empty, the std::function would throw
    // std::bad_function_call when verifySourceUnchanged calls it.
    std::function<void()> sourceCheck = [] {};

    void setActivityDescription(const std::string& text) override { activityTexts.push_back(text); }
    void appendActivity(const std::string& source, const std::string& text) override
    {
        logLines.push_back(source + ": " + text);
    }
    void countRetry() override { ++retries; }
    void recordOperationFailure(const std::string& message) override { recordedFailures.push_back(message); }
    // The recoveries here finish without sleeping, so they add nothing to the virtual time and the
    // measured pauses belong to the loop alone.
    QCoro::Task<void> recoverForBackupPayloadUpload(std::stop_token) override
    {
        recoveries.push_back("daemon");
        co_return;
    }
    QCoro::Task<void> recoverUploadAccountsForRetry(std::stop_token) override
    {
        recoveries.push_back("accounts");
        co_return;
    }
    QCoro::Task<void> restartForDurableUploadRecovery(std::stop_token) override
    {
        // Noted before the possible throw, so a refused restart still shows up in the list.
        recoveries.push_back("restart");
        if (restartFails)
            throw std::runtime_error("restart refused");
        co_return;
    }
    QCoro::Task<void> prepareUploadRecovery(bool forceScan, std::stop_token) override
    {
        // The flag is kept in the recorded name, which lets a test tell a forced scan from an
        // ordinary one.
        recoveries.push_back(forceScan ? "prepare-forced" : "prepare");
        co_return;
    }
    QCoro::Task<void> triggerForcedAutopilotScan(std::stop_token) override
    {
        recoveries.push_back("autopilot");
        co_return;
    }
    void recordDaemonLastError(const std::string& text) override { daemonErrors.push_back(text); }
    void verifySourceUnchanged(const BackupEngineQueuedUploadTransfer&) override { sourceCheck(); }
    bool stopping = false;
    bool isProgramStopping() override { return stopping; }
};

// No file needs to exist at this path: the loop's source check goes to the environment, which
// replaces it with sourceCheck. The two sizes are kept equal.
BackupEngineQueuedUploadTransfer retryTransfer(std::int64_t bytes = 1000)
{
    BackupEngineQueuedUploadTransfer transfer;
    transfer.sourcePath = "/src/report.pdf";
    transfer.fileURL = transfer.sourcePath;
    transfer.payloadKey = "payload_x";
    transfer.byteCount = bytes;
    transfer.expectedFileSize = bytes;
    return transfer;
}

// An operation that fails with the given errors in turn, then succeeds.
struct ScriptedOperation {
    // Consumed from the front, one for each attempt. An empty queue means that the attempt
    // succeeds.
    std::deque<std::exception_ptr> failures;
    int attempts = 0;
    std::function<QCoro::Task<void>(std::stop_token)> operation()
    {
        // Captures this, so the script must outlive the loop and stay where it is. runRetryLoop
        // meets this by taking it by reference and blocking until the loop has ended.
        return [this](std::stop_token) -> QCoro::Task<void> {
            // Counted before any throw, so failed attempts are included: two queued failures
            // followed by a success give 3.
            ++attempts;
            if (!failures.empty()) {
                auto failure = failures.front();
                // Removed before the throw, otherwise the next attempt would meet the same failure
                // again.
                failures.pop_front();
                std::rethrow_exception(failure);
            }
            co_return;
        };
    }
};

// A plain runtime_error carries nothing but its text, so the loop has only the words to classify
// it by.
std::exception_ptr retryFailureText(const std::string& text)
{
    return std::make_exception_ptr(std::runtime_error(text));
}

// Turns the loop's ending into a value: null for success, otherwise the very exception that came
// out, with its type kept for the caller to rethrow.
std::exception_ptr runRetryLoop(RecordingEnvironment& environment, ScriptedOperation& script,
                           std::optional<TessellariumPayloadStorageCodec::PreparedPayload> prepared = std::nullopt,
                           std::int64_t bytes = 1000)
{
    try {
        test::runSync(uploadTransferWithRetries(environment, retryTransfer(bytes), std::move(prepared),
                                                script.operation()));
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// The error must not be null, since std::rethrow_exception requires an exception to throw. An
// error of another type fails the test and yields an empty text, so callers that expect a
// non-empty message fail as well.
std::string giveUpMessage(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const BackupEngineError& e) {
        EXPECT_EQ(e.kind(), BackupEngineError::Kind::stageFailed);
        EXPECT_EQ(e.stageTitle(), "FIFO payload upload");
        return e.message();
    } catch (...) {
        ADD_FAILURE() << "not a stage failure";
        return {};
    }
}

TEST(PayloadUploadRetries, RefusedConnectionGetsOneDaemonRecoveryThenPlainRetries)
{
    VirtualClock::Install clock;
    const auto start = tess::now();
    RecordingEnvironment environment;
    ScriptedOperation script{{retryFailureText("connection refused"), retryFailureText("connection refused")}};
    EXPECT_EQ(runRetryLoop(environment, script), nullptr);
    EXPECT_EQ(script.attempts, 3);
    // Two failures but one text: only the wait tied to a recovery is announced, the plain retry is
    // silent.
    ASSERT_EQ(environment.activityTexts.size(), 1u);
    EXPECT_EQ(environment.activityTexts[0], "Waiting 2s for renterd API recovery before retrying /src/report.pdf.");
    EXPECT_EQ(environment.logLines, std::vector<std::string>{"Backup Engine: " + environment.activityTexts[0]});
    EXPECT_EQ(environment.recoveries, std::vector<std::string>{"daemon"});
    EXPECT_EQ(environment.retries, 2);
    // 2s for the announced daemon recovery and 2s for the plain retry after it.
    EXPECT_EQ(tess::now() - start, 4s);
}

TEST(PayloadUploadRetries, SecondHostHealthFailureGivesUpWithoutRecording)
{
    VirtualClock::Install clock;
    const auto start = tess::now();
    RecordingEnvironment environment;
    ScriptedOperation script{{retryFailureText("failed to upload slab: i/o timeout"),
                              retryFailureText("failed to upload slab: i/o timeout")}};
    const auto error = runRetryLoop(environment, script);
    // The give-up text replaces the failure's own and names the file without its folder, whereas
    // the waiting text shows the full path.
    EXPECT_EQ(giveUpMessage(error), "Ziz3 Oreve could not upload report.pdf to enough storage hosts before the retry "
                                   "limit. The source data remains local, and Tessellarium did not finalize a "
                                   "snapshot.");
    EXPECT_EQ(environment.activityTexts,
              std::vector<std::string>{
                  "Waiting 60s for Ziz3 Oreve to refresh storage-host health before retrying /src/report.pdf."});
    // The first failure earns the account recovery. The second of the same kind ends the loop
    // instead of falling back to plain retries, as a second refused connection would.
    EXPECT_EQ(environment.recoveries, std::vector<std::string>{"accounts"});
    EXPECT_TRUE(environment.recordedFailures.empty());
    EXPECT_EQ(environment.retries, 2);
    // Only the wait after the first failure. Giving up adds no pause.
    EXPECT_EQ(tess::now() - start, 60s);
}

TEST(PayloadUploadRetries, SlabFailureWithoutCauseGivesUpAtOnce)
{
    VirtualClock::Install clock;
    RecordingEnvironment environment;
    // The same opening words as a host health failure, but with no connection or time-out cause
    // after them, so there is no wait and no recovery.
    ScriptedOperation script{{retryFailureText("failed to upload slab: not enough shards")}};
    EXPECT_FALSE(giveUpMessage(runRetryLoop(environment, script)).empty());
    EXPECT_EQ(script.attempts, 1);
    EXPECT_TRUE(environment.recoveries.empty());
    EXPECT_EQ(environment.retries, 1);
}

TEST(PayloadUploadRetries, FivePlainFailuresGiveUpAndRecord)
{
    VirtualClock::Install clock;
    const auto start = tess::now();
    RecordingEnvironment environment;
    ScriptedOperation script;
    for (int i = 0; i < 5; ++i)
        script.failures.push_back(retryFailureText("something odd"));
    const auto message = giveUpMessage(runRetryLoop(environment, script));
    // For a plain failure the last error's own text leads the message, followed by the fixed
    // assurance about the source data.
    EXPECT_EQ(message, "something odd The source data remains local, and Tessellarium did not finalize a snapshot.");
    EXPECT_EQ(environment.recordedFailures, std::vector<std::string>{message});
    EXPECT_EQ(environment.retries, 5);
    EXPECT_TRUE(environment.activityTexts.empty());
    // Five failures have four pauses between them, 4 × 2s = 8s. The fifth ends the loop without a
    // wait.
    EXPECT_EQ(tess::now() - start, 8s);
}

TEST(PayloadUploadRetries, TimeOutGetsTheAutopilotWakeOnceThenPlainRetries)
{
    VirtualClock::Install clock;
    RecordingEnvironment environment;
    // A typed error, not one known by its text. The table below covers time-outs recognised by
    // their words.
    const auto timedOut = std::make_exception_ptr(BackupEngineError::uploadAttemptTimedOut("/src/report.pdf", 240));
    ScriptedOperation script{{timedOut, timedOut}};
    EXPECT_EQ(runRetryLoop(environment, script), nullptr);
    EXPECT_EQ(environment.activityTexts,
              std::vector<std::string>{
                  "Waiting 20s for renterd to recover a stalled upload before retrying /src/report.pdf."});
    EXPECT_EQ(environment.recoveries, std::vector<std::string>{"autopilot"});
}

TEST(PayloadUploadRetries, ExpiredPricesRestartTheWorker)
{
    VirtualClock::Install clock;
    RecordingEnvironment environment;
    ScriptedOperation script{{retryFailureText("hosts said: prices expired")}};
    EXPECT_EQ(runRetryLoop(environment, script), nullptr);
    // The forced preparation comes after the restart and depends on it: in the second half of this
    // test the restart fails and no preparation follows.
    EXPECT_EQ(environment.recoveries, (std::vector<std::string>{"restart", "prepare-forced"}));
    EXPECT_EQ(environment.logLines.back(), "renterd: Restarting the Ziz3 Oreve worker after hosts rejected expired "
                                           "prices; databases and contracts remain intact.");

    RecordingEnvironment failing;
    failing.restartFails = true;
    ScriptedOperation again{{retryFailureText("prices are invalid")}};
    // A refused restart does not end the upload. It is reported as a daemon error and the next
    // attempt still runs, here with success.
    EXPECT_EQ(runRetryLoop(failing, again), nullptr);
    EXPECT_EQ(failing.recoveries, std::vector<std::string>{"restart"});
    EXPECT_EQ(failing.daemonErrors,
              std::vector<std::string>{"Failed to refresh Ziz3 Oreve host prices: restart refused"});
}

TEST(PayloadUploadRetries, ChangedSourceAndCancellationEndAtOnce)
{
    VirtualClock::Install clock;
    RecordingEnvironment environment;
    int checks = 0;
    // The check before the first attempt passes, the one before the retry finds the file changed.
    environment.sourceCheck = [&checks] {
        // Counts calls: the first belongs to the first attempt, the second to the retry after the
        // refused connection.
        if (++checks == 2)
            throw BackupEngineError::withText(BackupEngineError::Kind::fileChangedDuringBackup, "/src/report.pdf");
    };
    ScriptedOperation script{{retryFailureText("connection refused")}};
    const auto error = runRetryLoop(environment, script);
    try {
        std::rethrow_exception(error);
    } catch (const BackupEngineError& e) {
        // The changed file keeps its own kind. It is neither wrapped as a stage failure nor
        // retried.
        EXPECT_EQ(e.kind(), BackupEngineError::Kind::fileChangedDuringBackup);
    }
    EXPECT_EQ(script.attempts, 1);
    // The refused connection was already counted when the check before the retry stopped the loop,
    // although no second attempt was made.
    EXPECT_EQ(environment.retries, 1);

    RecordingEnvironment quiet;
    ScriptedOperation cancelled{{std::make_exception_ptr(CancellationError())}};
    // A cancellation comes out with its own type and is not counted as a failure.
    EXPECT_THROW(std::rethrow_exception(runRetryLoop(quiet, cancelled)), CancellationError);
    EXPECT_EQ(quiet.retries, 0);
}

// The failure policy as a table: what each kind of failure, met once or twice in a row, costs.
TEST(PayloadUploadRetries, FailurePolicyTable)
{
    struct Row {
        const char* name;
        std::vector<std::string> failures; // "" stands for a time-out of the attempt
        bool stopping;
        // In call order. Expired prices add two entries, the restart and the forced preparation.
        std::vector<std::string> recoveries;
        int attempts;
        std::int64_t retries;
        // The sum of all waits: 2s for a daemon recovery or a plain retry, 5s for accounts, 20s
        // for prices or a time-out, 60s for host health.
        std::chrono::seconds paused;
        // Unscoped, so the rows can write Row::succeeds. givesUp and givesUpRecorded differ in
        // whether the message also reaches recordOperationFailure.
        enum { succeeds, givesUp, givesUpRecorded, cancels } outcome;
    };
    // Each kind of recovery is granted once and does not use up the limit of five plain failures.
    // The last row shows it: refused, sync, prices, host health and time-out wait 2 + 5 + 20 + 60
    // + 20 = 107s, then four plain failures add 4 × 2 = 8s, giving 115s and a tenth attempt that
    // succeeds. Accounts appear twice there because the sync and host health kinds are granted
    // separately though they share a recovery.
    const std::vector<Row> rows = {
        {"refused twice", {"connection refused", "connection refused"}, false, {"daemon"}, 3, 2, 4s, Row::succeeds},
        {"http 503", {"http status 503"}, false, {"daemon"}, 2, 1, 2s, Row::succeeds},
        {"funds twice", {"not enough funds (5)", "not enough funds (5)"}, false, {"accounts"}, 3, 2, 7s,
         Row::succeeds},
        {"prices", {"prices expired"}, false, {"restart", "prepare-forced"}, 2, 1, 20s, Row::succeeds},
        {"host health then again", {"failed to upload slab: i/o timeout", "failed to upload slab: i/o timeout"},
         false, {"accounts"}, 2, 2, 60s, Row::givesUp},
        {"upload failure", {"couldn't upload object"}, false, {}, 1, 1, 0s, Row::givesUp},
        {"time-out twice", {"", ""}, false, {"autopilot"}, 3, 2, 22s, Row::succeeds},
        {"five odd failures", {"odd", "odd", "odd", "odd", "odd"}, false, {}, 5, 5, 8s, Row::givesUpRecorded},
        {"stopping program", {"connection refused"}, true, {}, 1, 0, 0s, Row::cancels},
        {"four odd failures", {"odd", "odd", "odd", "odd"}, false, {}, 5, 4, 8s, Row::succeeds},
        // A failed slab upload is never a passing daemon fault, whatever else it names...
        {"failed slab, refused connection", {"failed to upload slab: connection refused"}, false, {}, 1, 1, 0s,
         Row::givesUp},
        {"failed slab, a word holding timeout", {"failed to upload slab: readtimeout"}, false, {}, 1, 1, 0s,
         Row::givesUp},
        // ...but the account and price classes come before the give-up.
        {"failed slab, accounts syncing", {"failed to upload slab: account requires resync"}, false, {"accounts"}, 2,
         1, 5s, Row::succeeds},
        {"failed object, prices expired", {"couldn't upload object: prices expired"}, false,
         {"restart", "prepare-forced"}, 2, 1, 20s, Row::succeeds},
        {"daemon address in a refused connection", {"dial tcp localhost:9980: connection refused"}, false,
         {"daemon"}, 2, 1, 2s, Row::succeeds},
        {"timed out by text twice", {"the operation timed out", "the operation timed out"}, false, {"autopilot"}, 3,
         2, 22s, Row::succeeds},
        {"time-out then host health", {"", "failed to upload sector: failed to dial"}, false,
         {"autopilot", "accounts"}, 3, 2, 80s, Row::succeeds},
        {"every recovery then plain retries",
         {"connection refused", "requires sync", "prices are invalid", "failed to upload sector: stream reset", "",
          "odd", "odd", "odd", "odd"},
         false, {"daemon", "accounts", "restart", "prepare-forced", "accounts", "autopilot"}, 10, 9, 115s,
         Row::succeeds},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new clock, environment and script for each row, so no time, count or granted recovery
        // carries over.
        VirtualClock::Install clock;
        const auto start = tess::now();
        RecordingEnvironment environment;
        // With the program stopping, even a recoverable failure ends as a cancellation: one
        // attempt, no recovery and nothing counted.
        environment.stopping = row.stopping;
        ScriptedOperation script;
        for (const auto& text : row.failures)
            script.failures.push_back(
                text.empty() ? std::make_exception_ptr(BackupEngineError::uploadAttemptTimedOut("/src/report.pdf", 240))
                             : retryFailureText(text));
        const auto error = runRetryLoop(environment, script);
        EXPECT_EQ(script.attempts, row.attempts);
        EXPECT_EQ(environment.recoveries, row.recoveries);
        EXPECT_EQ(environment.retries, row.retries);
        EXPECT_EQ(tess::now() - start, row.paused);
        switch (row.outcome) {
        case Row::succeeds:
            EXPECT_EQ(error, nullptr);
            break;
        case Row::givesUp:
            EXPECT_FALSE(giveUpMessage(error).empty());
            EXPECT_TRUE(environment.recordedFailures.empty());
            break;
        case Row::givesUpRecorded:
            // Recorded exactly once, and with the same text that the thrown error carries.
            EXPECT_EQ(environment.recordedFailures, std::vector<std::string>{giveUpMessage(error)});
            break;
        case Row::cancels:
            EXPECT_THROW(std::rethrow_exception(error), CancellationError);
            break;
        }
    }
}

// A failure after the stored upload (the journal save, the working-entry record) is classified like
// the attempt's own, and the retry sends the transfer again.
TEST(PayloadUploadRetries, FailuresAfterTheAttemptAreRetriedToo)
{
    VirtualClock::Install clock;
    RecordingEnvironment environment;
    ScriptedOperation script;
    int recordings = 0;
    auto recording = [&recordings]() -> QCoro::Task<void> {
        // Fails the first time only. The upload itself succeeded, so the second attempt is caused
        // by this throw alone.
        if (++recordings == 1)
            throw BackupEngineError::stageFailed("Multipart upload journal", "disk full");
        co_return;
    };
    test::runSync(uploadTransferWithRetries(environment, retryTransfer(), std::nullopt, script.operation(), {},
                                            recording));
    EXPECT_EQ(script.attempts, 2);
    EXPECT_EQ(recordings, 2);
    EXPECT_EQ(environment.retries, 1);
}

TEST(PayloadUploadRetries, GivingUpRemovesThePreparedPayload)
{
    VirtualClock::Install clock;
    test::TemporaryDirectory folder;
    const auto scratch = folder.path() / "scratch";
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before the loop runs.
    std::ofstream(scratch) << "x";
    TessellariumPayloadStorageCodec::PreparedPayload prepared;
    prepared.uploadURL = scratch;
    // A stated size that nothing compares with the one byte in the file. What matters here is that
    // the file is listed in temporaryURLs.
    prepared.storedSize = 100 * 1048576;
    prepared.temporaryURLs = {scratch};
    RecordingEnvironment environment;
    // No cause is named after the sector failure, so the loop gives up at the first attempt and
    // the clean-up follows at once.
    ScriptedOperation script{{retryFailureText("failed to upload sector")}};
    // Passes a copy of the prepared payload. The check below looks at the file itself, which both
    // copies name.
    EXPECT_NE(runRetryLoop(environment, script, prepared), nullptr);
    EXPECT_FALSE(std::filesystem::exists(scratch));
}

TEST(PayloadUploadRetries, TimeOutsGrowWithStoredSize)
{
    EXPECT_EQ(uploadAttemptTimeoutSeconds(0), 240);
    // 400s above the base of 240s for 100 MiB, which is 4s for each MiB.
    EXPECT_EQ(uploadAttemptTimeoutSeconds(100 * 1048576), 640);
    // A negative size is treated like zero and does not shorten the time below the base.
    EXPECT_EQ(uploadAttemptTimeoutSeconds(-5), 240);
}

TEST(PayloadUploadRetries, SourceCheckComparesSizeAndTimes)
{
    test::TemporaryDirectory folder;
    const auto file = folder.path() / "a.bin";
    std::ofstream(file) << "hello";
    struct stat status {};
    // lstat describes the entry itself and does not follow links, so these are the file's own
    // values.
    ASSERT_EQ(::lstat(file.c_str(), &status), 0);
    BackupEngineQueuedUploadTransfer transfer;
    transfer.sourcePath = file.string();
    transfer.fileURL = file;
    transfer.expectedFileSize = 5;
    // Seconds and nanoseconds joined into one count: 5s and 20ns become 5000000020. The LL suffix
    // keeps the product at 64 bits or more.
    transfer.modificationTimeNanoseconds = status.st_mtim.tv_sec * 1'000'000'000LL + status.st_mtim.tv_nsec;
    transfer.statusChangeTimeNanoseconds = status.st_ctim.tv_sec * 1'000'000'000LL + status.st_ctim.tv_nsec;
    EXPECT_NO_THROW(verifyQueuedUploadSourceUnchanged(transfer));

    auto noChangeTime = transfer;
    // Without a recorded change time the file cannot be shown to be unchanged, so it is refused
    // although size and modification time still match.
    noChangeTime.statusChangeTimeNanoseconds.reset();
    EXPECT_THROW(verifyQueuedUploadSourceUnchanged(noChangeTime), BackupEngineError);
    // A file that no longer matches its scan is refused as changed, naming the file.
    auto grown = transfer;
    // One byte more than "hello" holds, with both times still right, so the size alone must cause
    // the refusal.
    grown.expectedFileSize = 6;
    try {
        verifyQueuedUploadSourceUnchanged(grown);
        ADD_FAILURE() << "the change was not noticed";
    } catch (const BackupEngineError& error) {
        EXPECT_EQ(error.kind(), BackupEngineError::Kind::fileChangedDuringBackup);
        EXPECT_EQ(error.text(), file.string());
    }
    auto folderTransfer = transfer;
    // Only the location to check moves. sourcePath and the expected values remain those of the
    // file.
    folderTransfer.fileURL = folder.path();
    EXPECT_THROW(verifyQueuedUploadSourceUnchanged(folderTransfer), BackupEngineError);
    auto missing = transfer;
    missing.fileURL = folder.path() / "gone";
    // The failed lookup must come out as a BackupEngineError, not as a raw file-system error.
    EXPECT_THROW(verifyQueuedUploadSourceUnchanged(missing), BackupEngineError);

    // A link in the file's place is judged by its target's kind and by its own size and times, so
    // none of these passes for the file it names.
    std::filesystem::create_symlink(file, folder.path() / "to-file");
    std::filesystem::create_directory_symlink(folder.path(), folder.path() / "to-folder");
    std::filesystem::create_symlink(folder.path() / "gone", folder.path() / "dangling");
    for (const char* link : {"to-file", "to-folder", "dangling"}) {
        SCOPED_TRACE(link);
        auto linked = transfer;
        // The expected values are still the file's. The link to it has its own size, the length of
        // the path it holds, which is more than the 5 bytes expected.
        linked.fileURL = folder.path() / link;
        try {
            verifyQueuedUploadSourceUnchanged(linked);
            ADD_FAILURE() << "the link passed for the file";
        } catch (const BackupEngineError& error) {
            // All three links, the dangling one included, are reported as a changed file.
            EXPECT_EQ(error.kind(), BackupEngineError::Kind::fileChangedDuringBackup);
        }
    }
}

} // namespace
} // namespace tess
