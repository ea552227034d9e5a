/*
 * Exercises the race between one upload operation and its time limit, and the sums that turn byte
 * counts into live progress and speed. The race tests install a virtual clock and run the
 * coroutine to its end with runSync, so elapsed time can be compared exactly. The progress tests
 * pass time points in by hand and keep one samples object and one live state across calls, because
 * each result depends on the samples that earlier calls left behind.
 */
#include "engine/publication/BackupEngineUploadAttempt.h"

#include "core/runtime/Sleep.h"
#include "platform/TimeSource.h"
#include "tests/support/RunSync.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace tess {
namespace {

using Clock = std::chrono::system_clock;

TEST(UploadAttempt, AQuickOperationWinsAndLeavesNoTimer)
{
    VirtualClock::Install clock;
    const auto start = tess::now();
    std::function<QCoro::Task<int>(std::stop_token)> operation = [](std::stop_token token) -> QCoro::Task<int> {
        co_await sleepFor(1s, token);
        co_return 42;
    };
    EXPECT_EQ(test::runSync(runUploadAttemptWithTimeout<int>("/src/a", 240, operation)), 42);
    EXPECT_EQ(tess::now() - start, 1s);
    // A wake still pending here would be the 240-second timer outliving the race it lost.
    EXPECT_EQ(clock->pendingWakes(), 0u);
}

TEST(UploadAttempt, AStalledOperationTimesOutNamingTheFile)
{
    VirtualClock::Install clock;
    bool operationCancelled = false;
    std::function<QCoro::Task<void>(std::stop_token)> operation =
        [&operationCancelled](std::stop_token token) -> QCoro::Task<void> {
        try {
            co_await sleepFor(24h, token);
        } catch (const CancellationError&) {
            operationCancelled = true;
            throw;
        }
    };
    try {
        // The fraction is dropped rather than rounded: 240.9 is reported as 240 seconds in the
        // message below.
        test::runSync(runUploadAttemptWithTimeout<void>("/src/stalled.bin", 240.9, operation));
        FAIL() << "no time-out";
    } catch (const BackupEngineError& error) {
        EXPECT_EQ(error.kind(), BackupEngineError::Kind::uploadAttemptTimedOut);
        EXPECT_STREQ(error.what(), "The renterd upload for /src/stalled.bin stalled for 240 seconds.");
    }
    // The flag is set inside the operation's own handler, so the time-out must have stopped the
    // 24-hour sleep and let the operation unwind before runSync returned.
    EXPECT_TRUE(operationCancelled);
}

TEST(UploadAttempt, CancellingTheCallerEndsTheRace)
{
    VirtualClock::Install clock;
    std::stop_source caller;
    bool operationCancelled = false;
    std::function<QCoro::Task<void>(std::stop_token)> operation =
        [&operationCancelled](std::stop_token token) -> QCoro::Task<void> {
        try {
            co_await sleepFor(1h, token);
        } catch (const CancellationError&) {
            operationCancelled = true;
            throw;
        }
    };
    auto cancelTask = TaskHandle<void>::start([&caller](std::stop_token token) -> QCoro::Task<void> {
        co_await sleepFor(1s, token);
        caller.request_stop();
    });
    const auto start = tess::now();
    EXPECT_THROW(test::runSync(runUploadAttemptWithTimeout<void>("/src/a", 240, operation, caller.get_token())),
                 CancellationError);
    // One second is the moment of the caller's stop, so neither the 240-second limit nor the
    // one-hour sleep ended the race.
    EXPECT_EQ(tess::now() - start, 1s);
    EXPECT_TRUE(operationCancelled);
}

TEST(UploadAttempt, ProgressRestartsOnASmallerCountAndClampsToTheTotal)
{
    BackupEngineUploadProgressSamples samples;
    BackupEngineLiveState live;
    const auto t0 = Clock::time_point{} + 1000s;
    trackUploadProgress(samples, live, "/src/a", 50, 100, 0, t0);
    EXPECT_EQ(live.currentUploadBytesSent, 50);
    EXPECT_EQ(live.activityDescription, "Uploading /src/a through renterd (50%).");
    EXPECT_EQ(live.currentQueueItemPath, "/src/a");
    // A count falling from 50 to 10 for the same path is taken as a fresh start, so the start time
    // and the last count are replaced.
    trackUploadProgress(samples, live, "/src/a", 10, 100, 0, t0 + 5s);
    EXPECT_EQ(samples.currentUploadStartedAt, t0 + 5s);
    EXPECT_EQ(samples.currentUploadLastProgressBytesSent, 10);

    trackUploadProgress(samples, live, "/src/a", 120, 100, 0, t0 + 6s);
    EXPECT_EQ(live.currentUploadBytesSent, 100);
    EXPECT_EQ(live.activityDescription, "Waiting for renterd to finish processing the current upload.");
    EXPECT_FALSE(live.currentQueueItemPath);
    EXPECT_EQ(live.currentUploadSpeedBytesPerSecond, 0);

    BackupEngineUploadProgressSamples fresh;
    BackupEngineLiveState empty;
    // With a total of zero there is nothing to divide by: the share is 0%, and the file still
    // reads as uploading, not as waiting for the daemon.
    trackUploadProgress(fresh, empty, "/src/e", 0, 0, 0, t0);
    EXPECT_EQ(empty.activityDescription, "Uploading /src/e through renterd (0%).");
}

TEST(UploadAttempt, SpeedIsMeasuredOnlyFromSamplesFarEnoughApart)
{
    BackupEngineUploadProgressSamples samples;
    BackupEngineLiveState live;
    const auto t0 = Clock::time_point{} + 1000s;
    trackUploadProgress(samples, live, "/a", 0, 10'000'000, 0, t0);
    trackUploadProgress(samples, live, "/a", 1'000'000, 10'000'000, 0, t0 + 100ms);
    EXPECT_EQ(live.currentUploadSpeedBytesPerSecond, 0);
    // The sample at 100 ms came too soon to become the new base, so this one is measured from t0:
    // 1,000,000 bytes in 0.2 s is 5,000,000 a second.
    trackUploadProgress(samples, live, "/a", 1'000'000, 10'000'000, 0, t0 + 200ms);
    EXPECT_DOUBLE_EQ(live.currentUploadSpeedBytesPerSecond, 5'000'000);
    // Ten milliseconds after the last measurement is too close to measure again, so the speed
    // handed in, 123, is shown instead.
    trackUploadProgress(samples, live, "/a", 2'000'000, 10'000'000, 123, t0 + 210ms);
    EXPECT_DOUBLE_EQ(live.currentUploadSpeedBytesPerSecond, 123);
}

TEST(UploadAttempt, AStalledFlowDropsItsSpeedAfterEightSeconds)
{
    BackupEngineUploadProgressSamples samples;
    BackupEngineLiveState live;
    const auto t0 = Clock::time_point{} + 1000s;
    trackFlowUploadProgress(samples, live, 0, t0);
    trackFlowUploadProgress(samples, live, 1'000'000, t0 + 1s);
    EXPECT_DOUBLE_EQ(live.currentFlowUploadSpeedBytesPerSecond, 1'000'000);
    // The count last grew at t0 + 1s. Exactly eight seconds later the speed still stands; one
    // millisecond more clears both it and its update time.
    trackFlowUploadProgress(samples, live, 1'000'000, t0 + 9s);
    EXPECT_DOUBLE_EQ(live.currentFlowUploadSpeedBytesPerSecond, 1'000'000);
    trackFlowUploadProgress(samples, live, 1'000'000, t0 + 9s + 1ms);
    EXPECT_EQ(live.currentFlowUploadSpeedBytesPerSecond, 0);
    EXPECT_FALSE(live.currentFlowUploadSpeedUpdatedAt);
}

} // namespace
} // namespace tess
