/*
 * Turns the raw fields of a live state into the conditions, fractions and short texts that a
 * display needs. The methods are const and only read fields, so an answer is as fresh as the last
 * update of the state, and the time-dependent ones take the current time from the caller. Upload
 * readiness is the largest group: a stage comes from an ordered chain of checks, and its
 * description builds on it, while a coarser code feeds the progress fraction and the expected
 * minutes. The rest judges daemon connection, protected object health, upload speed, storage use,
 * pruning and spending.
 */
#include "renterd/livestate/RenterdLiveState.h"

#include "core/HastingsAmounts.h"
#include "renterd/configuration/RenterdNetworkUsageAndSpending.h"

#include <cmath>
#include <cstdio>

namespace tess {

using namespace std::chrono_literals;

namespace {

bool isPositive(const std::string& hastings)
{
    // An amount that yields no comparison result counts as not positive, the same as zero.
    return compareHastings(hastings, "0").value_or(0) > 0;
}

// The date lies 0 to 2.5 s before now, both ends included; a date in the future does not count.
bool isRecent(const std::optional<RenterdLiveState::Time>& date, RenterdLiveState::Time now)
{
    if (!date)
        return false;
    const auto since = now - *date;
    // Without the lower bound a date ahead of now would give a negative age and pass as recent.
    return since >= 0ms && since <= 2500ms;
}

double clampedFraction(double value)
{
    // The negated test also catches NaN, which a plain value <= 0 would let through.
    if (!(value > 0))
        return 0;
    return value > 1 ? 1 : value;
}

// A speed as the diagnostics window shows it: kilobytes below a megabyte, megabytes with one
// decimal above.
std::string kilobyteOrMegabyteText(std::uint64_t bytes)
{
    char text[48];
    // The switch lies at 999,500 because that value would already round to "1000 KB"; 999,499
    // still prints "999 KB", and 999,500 prints "1.0 MB".
    if (bytes < 999500)
        std::snprintf(text, sizeof text, "%.0f KB", static_cast<double>(bytes) / 1000.0);
    else
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1000000.0);
    return text;
}

} // namespace

bool RenterdLiveState::hasPositiveWalletBalance() const
{
    // Either balance is enough, the same rule by which the configuration policy pass counts the
    // wallet as funded.
    return isPositive(walletConfirmedBalanceHastings) || isPositive(walletSpendableBalanceHastings);
}

// The first unmet condition wins, so the order is part of the result: a stage implies that every
// check above it has passed. A new check must go where its message should take precedence over
// those below it.
RenterdUploadReadinessStage RenterdLiveState::uploadReadinessStage() const
{
    using Stage = RenterdUploadReadinessStage;
    if (!isProcessRunning)
        return Stage::offline;
    if (!isApiResponsive)
        return Stage::starting;
    if (!isConsensusSynced)
        return Stage::syncing;
    if (!hasPositiveWalletBalance())
        return Stage::awaitingCredits;
    if (isCampaignCleanupRecoverySealSuspended)
        return Stage::cleanupRecoveryHold;
    if (isContractFormationProtected)
        return Stage::recoveryTestingHold;
    // Packing that is switched off holds uploads back only outside the durable backup upload mode.
    if (!isUploadPackingEnabled && !isUsingDurableBackupUploadMode)
        return Stage::enablingUploadSettings;
    // A required count of 0 is raised to 1, so with no good contract this stage stays even before
    // a requirement is known.
    if (goodContractCount < std::max<std::int64_t>(requiredUploadShardCount, 1))
        return Stage::preparingUploadCapacity;
    // Unknown readiness or an empty account list is told apart from too few ready accounts, which
    // the next check handles.
    if (!isUploadWorkerAccountReadinessKnown || uploadWorkerAccountTotalCount < 1)
        return Stage::checkingUploadSetup;
    if (uploadWorkerAccountReadyCount < std::max<std::int64_t>(uploadWorkerAccountRequiredReadyCount, 1))
        return Stage::finishingUploadSetup;
    return Stage::ready;
}

bool RenterdLiveState::isPreparingUploads() const
{
    return isProcessRunning && isApiResponsive && hasPositiveWalletBalance() && !isUploadReady();
}

// Contracts and worker accounts are looked at before the overall readiness, so with a positive
// balance a shortage is reported here even while the stage is still an earlier one, such as
// syncing.
std::string RenterdLiveState::uploadReadinessCode() const
{
    if (hasPositiveWalletBalance()) {
        if (goodContractCount < std::max<std::int64_t>(requiredUploadShardCount, 1))
            return "uploadCapacity";
        if (!isUploadWorkerAccountReadinessKnown || uploadWorkerAccountTotalCount < 1 ||
            uploadWorkerAccountReadyCount < std::max<std::int64_t>(uploadWorkerAccountRequiredReadyCount, 1))
            return "uploadPaths";
    }
    return isUploadReady() ? "ready" : "starting";
}

std::optional<double> RenterdLiveState::uploadReadinessProgressFraction() const
{
    const auto code = uploadReadinessCode();
    if (code == "uploadCapacity") {
        // The code can be "uploadCapacity" with a requirement of 0, since at least one contract is
        // needed; there is no fraction then, which also avoids dividing by zero. With 15 good
        // contracts of 30 the result is 0.5.
        if (requiredUploadShardCount <= 0)
            return std::nullopt;
        return clampedFraction(static_cast<double>(goodContractCount) / static_cast<double>(requiredUploadShardCount));
    }
    if (code == "uploadPaths") {
        if (!isUploadWorkerAccountReadinessKnown || uploadWorkerAccountRequiredReadyCount <= 0)
            return std::nullopt;
        return clampedFraction(static_cast<double>(uploadWorkerAccountReadyCount) /
                               static_cast<double>(uploadWorkerAccountRequiredReadyCount));
    }
    return std::nullopt;
}

// The 60 and 2 minutes also stand as words in the description texts, so both places must change
// together.
std::optional<std::int64_t> RenterdLiveState::uploadReadinessExpectedMinutes() const
{
    const auto code = uploadReadinessCode();
    if (code == "uploadCapacity")
        return 60;
    if (code == "uploadPaths")
        return 2;
    return std::nullopt;
}

std::optional<std::string> RenterdLiveState::uploadReadinessDescription() const
{
    using Stage = RenterdUploadReadinessStage;
    switch (uploadReadinessStage()) {
    case Stage::offline:
        return "Ziz3 Oreve is offline.";
    case Stage::starting:
        return "Ziz3 Oreve is still starting.";
    case Stage::syncing:
        return "Ziz3 Oreve is still syncing its network history.";
    case Stage::awaitingCredits:
        return "Tessellarium Credits are still being added before uploads can start.";
    case Stage::cleanupRecoveryHold:
        return "Tessellarium is finishing a cleanup recovery checkpoint and is holding automatic actions.";
    case Stage::recoveryTestingHold:
        return "Recovery testing is preserving this restored state before new storage setup begins.";
    case Stage::enablingUploadSettings:
        return "Ziz3 Oreve is enabling efficient upload settings.";
    case Stage::preparingUploadCapacity:
        return "Ziz3 Oreve is preparing upload capacity (" + std::to_string(goodContractCount) + "/" +
               std::to_string(requiredUploadShardCount) + " ready). Usually within 60 minutes.";
    case Stage::checkingUploadSetup:
        return std::string("Ziz3 Oreve is checking upload setup. Usually under 2 minutes.");
    case Stage::finishingUploadSetup:
        return "Ziz3 Oreve is finishing upload setup (" + std::to_string(uploadWorkerAccountReadyCount) + "/" +
               std::to_string(uploadWorkerAccountRequiredReadyCount) + " ready). Usually under 2 minutes.";
    case Stage::ready:
        break;
    }
    return std::nullopt;
}

RenterdDaemonConnectionCondition RenterdLiveState::daemonConnectionCondition() const
{
    // A recorded error matters only once the daemon is not both running and responsive; while
    // connected it is ignored.
    if (isProcessRunning && isApiResponsive)
        return RenterdDaemonConnectionCondition::connected;
    return lastErrorDescription ? RenterdDaemonConnectionCondition::failed
                                : RenterdDaemonConnectionCondition::unavailable;
}

// The order ranks the findings: a known loss is reported even when the measurement is incomplete,
// and a good health value counts only after the counts add up.
RenterdProtectedObjectHealthCondition RenterdLiveState::protectedObjectHealthCondition() const
{
    using Condition = RenterdProtectedObjectHealthCondition;
    if (!protectedObjectHealthCalculatedAt)
        return Condition::notCalculated;
    if (protectedObjectMissingCount >= 1)
        return Condition::missing;
    // A negative minimum health is treated as a loss even when the missing count is 0.
    if (protectedObjectMinimumHealth && *protectedObjectMinimumHealth < 0)
        return Condition::missing;
    // Every reference must be accounted for: with 10 references, 8 present and 0 missing, two are
    // unexplained and the result is incomplete.
    if (!isProtectedObjectReferenceSetComplete ||
        protectedObjectPresentCount + protectedObjectMissingCount != protectedObjectReferenceCount ||
        protectedObjectUnresolvedHealthCount != 0)
        return Condition::incomplete;
    // With the counts adding up and none missing, no present object means there are no references,
    // so nothing can be in poor health.
    if (protectedObjectPresentCount < 1)
        return Condition::healthy;
    // Exactly 0.75 is already degraded, matching the limit at which the policy pass sees upload
    // work due. An absent, zero or non-finite minimum falls through to incomplete.
    if (protectedObjectMinimumHealth && std::isfinite(*protectedObjectMinimumHealth) &&
        *protectedObjectMinimumHealth > 0)
        return *protectedObjectMinimumHealth <= 0.75 ? Condition::degraded : Condition::healthy;
    return Condition::incomplete;
}

bool RenterdLiveState::hasRecentHostUploadActivity(Time now) const
{
    return isRecent(lastNetworkHostUploadActivityAt, now);
}

bool RenterdLiveState::hasRecentHostDownloadActivity(Time now) const
{
    return isRecent(lastNetworkHostDownloadActivityAt, now);
}

std::string RenterdLiveState::uploadSpeedText(Time now) const
{
    if ((backupBucketBufferedPackedBytesUsed != 0 || backupBucketUnfinishedObjectBytesUsed != 0) &&
        !isAwaitingUploadFinalization)
        return "Buffered Local";
    if (!isAwaitingUploadFinalization)
        return "Idle";
    // A speed older than 8 s is not shown, and the negated comparison keeps NaN away from the
    // rounding below. A fresh 2,345,678 bytes per second reads "2.3 MB/s".
    if (!observedNetworkUploadSpeedAt || now - *observedNetworkUploadSpeedAt > 8s ||
        !(observedNetworkUploadBytesPerSecond > 0))
        return "Measuring...";
    return kilobyteOrMegabyteText(static_cast<std::uint64_t>(std::llround(observedNetworkUploadBytesPerSecond))) +
           "/s";
}

// A footprint with even one unresolved object is not exact, and the byte figures then fall back to
// the per-bucket counts.
bool RenterdLiveState::isCrossBucketFootprintExact() const
{
    return crossBucketPhysicalFootprintCalculatedAt.has_value() && crossBucketUnresolvedObjectCount == 0;
}

std::uint64_t RenterdLiveState::retainedPhysicalBytes() const
{
    if (isCrossBucketFootprintExact())
        return crossBucketUniquePhysicalBytes;
    return backupBucketUploadedBytesUsed + warpBucketUploadedBytesUsed;
}

// The share of stored bytes that is actual content. With an exact footprint it covers all buckets'
// figures; otherwise only the backup bucket, so 30 MB of payload and manifests in 40 MB uploaded
// gives 0.75. The zero checks come before each division.
double RenterdLiveState::storageUtilizationFraction() const
{
    if (isCrossBucketFootprintExact()) {
        if (crossBucketUniquePhysicalBytes == 0)
            return 0;
        return clampedFraction(static_cast<double>(crossBucketLogicalObjectBytes) /
                               static_cast<double>(crossBucketUniquePhysicalBytes));
    }
    if (backupBucketUploadedBytesUsed == 0)
        return 0;
    return clampedFraction(static_cast<double>(backupBucketPayloadBytesUsed + backupBucketManifestBytesUsed) /
                           static_cast<double>(backupBucketUploadedBytesUsed));
}

std::string RenterdLiveState::storageUtilizationText() const
{
    if (backupBucketUploadedBytesUsed == 0)
        return "Zero %";
    const double percent = 100.0 * storageUtilizationFraction();
    char text[32];
    // Without this, 0.0007 would be rounded up to "0.001%". Above it the decimals shrink as the
    // value grows: "0.050%", "0.50%", "42.0%".
    if (percent < 0.001)
        return "0.000%";
    if (percent < 0.1)
        std::snprintf(text, sizeof text, "%.3f%%", percent);
    else if (percent < 1)
        std::snprintf(text, sizeof text, "%.2f%%", percent);
    else
        std::snprintf(text, sizeof text, "%.1f%%", percent);
    return text;
}

std::string RenterdLiveState::nextPruneText() const
{
    if (isWorthwhilePruningPending && !isContractPruningEnabled)
        return "Waiting for idle threshold";
    if (!isWorthwhilePruningPending && !isContractPruningEnabled)
        return "Nothing queued";
    // Past the two checks above pruning is enabled, so only the amount and the current activity
    // still decide.
    if (networkReclaimablePrunableBytes == 0)
        return "Nothing queued";
    if (isAutopilotPruning)
        return "Now";
    return "~30 min cycle";
}

std::string RenterdLiveState::spendAuditText() const
{
    // Before the first spending event the text tells whether an accounting snapshot exists to
    // compare with.
    if (spendActivityCountSinceLaunch < 1)
        return lastAccountingSnapshotDate ? "Baseline" : "Waiting";
    return std::to_string(spendActivityCountSinceLaunch) + (spendActivityCountSinceLaunch == 1 ? " event" : " events");
}

std::string RenterdLiveState::pruneAuditText() const
{
    // Until a prune has been observed, the text depends on whether reclaimable bytes are waiting.
    if (!lastObservedPruneDate)
        return networkReclaimablePrunableBytes == 0 ? "No prune" : "Queued";
    return fileStyleByteCount(networkPrunedBytesSinceLaunch);
}

std::string formatBlockCount(std::int64_t blocks)
{
    if (blocks < 1)
        return "0 blk";
    const std::string plain = std::to_string(blocks) + " blk";
    // The largest unit that divides evenly is used, with 6 blocks to the hour, 144 to the day and
    // 1008 to the week. Weeks must be tried first, as 1008 is also a multiple of 144 and 6. So
    // 2016 gives "2 wk / 2016 blk" and 150 gives "25 hr / 150 blk".
    std::string text;
    if (blocks % 1008 == 0)
        text = std::to_string(blocks / 1008) + " wk";
    else if (blocks % 144 == 0)
        text = std::to_string(blocks / 144) + " d";
    else if (blocks % 6 != 0)
        text = plain;
    else
        text = std::to_string(blocks / 6) + " hr";
    // A count that is not whole hours, such as 100, stays "100 blk" instead of being repeated on
    // both sides of the slash.
    return text == plain ? plain : text + " / " + plain;
}

} // namespace tess
