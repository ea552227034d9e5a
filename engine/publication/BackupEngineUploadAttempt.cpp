/*
 * Turns byte counts of a running upload into the speeds, percentage and activity text of the live
 * state. A report on the current transfer also updates the speed of the whole flow, whose count is
 * the bytes already uploaded plus those of this transfer. The samples keep the time and count from
 * which the next speed is measured, and they must be passed again with the same live state, since
 * a restart is detected from the count left there.
 */
#include "engine/publication/BackupEngineUploadAttempt.h"

#include <algorithm>
#include <cmath>

namespace tess {

namespace {

using Seconds = std::chrono::duration<double>;
// Samples closer together than this say more about timer jitter than about speed.
constexpr double kMinimumSampleSeconds = 0.15;
constexpr double kStalledFlowSeconds = 8;

} // namespace

// The count is clamped to 0...total, so the text stays within 0% and 100%. Rounding can reach 100%
// early: 199 of 200 is 99.5, which gives "100%".
std::string uploadPercentText(std::int64_t sent, std::int64_t total)
{
    if (total < 1)
        return "0%";
    const auto clamped = std::min(std::max<std::int64_t>(sent, 0), total);
    const auto percent = std::lround(100.0 * static_cast<double>(clamped) / static_cast<double>(total));
    return std::to_string(percent) + "%";
}

void trackUploadProgress(BackupEngineUploadProgressSamples& samples, BackupEngineLiveState& live,
                         const std::string& path, std::int64_t bytesSent, std::int64_t totalBytes, double speed,
                         std::chrono::system_clock::time_point now)
{
    const auto total = std::max<std::int64_t>(totalBytes, 0);
    const auto sent = bytesSent < 0 ? 0 : std::min(bytesSent, total);
    // A count below the last one is a new attempt that started over.
    if (!samples.currentUploadStartedAt || sent < live.currentUploadBytesSent) {
        // The baseline moves to this report, so the elapsed time below is zero and no speed is
        // measured from the previous attempt's count.
        samples.currentUploadStartedAt = now;
        samples.currentUploadLastProgressAt = now;
        samples.currentUploadLastProgressBytesSent = sent;
    }
    const auto last = samples.currentUploadLastProgressAt.value_or(now);
    const auto previous = samples.currentUploadLastProgressBytesSent;
    // Overwritten only now, because the restart check above compares with the previous count.
    live.currentUploadBytesSent = sent;
    live.currentUploadTotalBytes = total;
    trackFlowUploadProgress(samples, live,
                            live.currentFlowUploadedPayloadBytesUsed + static_cast<std::uint64_t>(sent), now);
    // Without a known total both counts are 0, yet the transfer still counts as running.
    if (totalBytes < 1 || sent < total) {
        // A reported speed is taken as it is. Otherwise 3,000,000 new bytes in 1.5 s give
        // 2,000,000 bytes per second. A report that comes too soon or brings no new bytes leaves
        // speed and baseline alone, so the next measurement spans the longer interval.
        if (speed > 0) {
            live.currentUploadSpeedBytesPerSecond = speed;
            samples.currentUploadLastProgressAt = now;
            samples.currentUploadLastProgressBytesSent = sent;
        } else if (const double elapsed = std::chrono::duration_cast<Seconds>(now - last).count();
                   elapsed >= kMinimumSampleSeconds && sent > previous) {
            const double measured = static_cast<double>(sent - previous) / elapsed;
            live.currentUploadSpeedBytesPerSecond = measured > 0 ? measured : 0;
            samples.currentUploadLastProgressAt = now;
            samples.currentUploadLastProgressBytesSent = sent;
        }
        live.currentQueueItemPath = path;
        live.activityDescription = "Uploading " + path + " through renterd (" +
                                   uploadPercentText(live.currentUploadBytesSent, live.currentUploadTotalBytes) +
                                   ").";
        return;
    }
    live.currentUploadSpeedBytesPerSecond = 0;
    live.currentQueueItemPath.reset();
    live.activityDescription = "Waiting for renterd to finish processing the current upload.";
}

void trackFlowUploadProgress(BackupEngineUploadProgressSamples& samples, BackupEngineLiveState& live,
                             std::uint64_t flowBytes, std::chrono::system_clock::time_point now)
{
    // The first count, or one that fell because a transfer started over, only sets a baseline; a
    // speed needs a second sample.
    if (!samples.currentFlowUploadLastProgressAt || flowBytes < samples.currentFlowUploadLastProgressBytesUsed) {
        samples.currentFlowUploadLastProgressAt = now;
        samples.currentFlowUploadLastProgressBytesUsed = flowBytes;
        live.currentFlowUploadSpeedBytesPerSecond = 0;
        live.currentFlowUploadSpeedUpdatedAt.reset();
        return;
    }
    const double elapsed =
        std::chrono::duration_cast<Seconds>(now - *samples.currentFlowUploadLastProgressAt).count();
    // Smaller counts have returned above, so a different count is a larger one and the unsigned
    // subtraction cannot wrap.
    if (elapsed >= kMinimumSampleSeconds && flowBytes != samples.currentFlowUploadLastProgressBytesUsed) {
        live.currentFlowUploadSpeedBytesPerSecond =
            static_cast<double>(flowBytes - samples.currentFlowUploadLastProgressBytesUsed) / elapsed;
        live.currentFlowUploadSpeedUpdatedAt = now;
        samples.currentFlowUploadLastProgressAt = now;
        samples.currentFlowUploadLastProgressBytesUsed = flowBytes;
        return;
    }
    // The baseline stays where it was, so growth after a pause is averaged over the pause too:
    // 20,000,000 bytes arriving 10 s after the last sample show as 2,000,000 per second. The old
    // speed is cleared only when a report comes in, as no timer runs here.
    if (live.currentFlowUploadSpeedUpdatedAt &&
        std::chrono::duration_cast<Seconds>(now - *live.currentFlowUploadSpeedUpdatedAt).count() >
            kStalledFlowSeconds) {
        live.currentFlowUploadSpeedBytesPerSecond = 0;
        live.currentFlowUploadSpeedUpdatedAt.reset();
    }
}

} // namespace tess
