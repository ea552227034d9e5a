// Completed slab buffers pushed out to the network, with the nudges and the bounded recoveries that
// get a stuck packed-slab worker moving again; and the long account repair those recoveries share.

#include "renterd/objects/RenterdObjectTransfer.h"

#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "platform/TimeSource.h"
#include "platform/base/Crypto.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/livestate/RenterdLiveStateRefresher.h"
#include "renterd/objects/RenterdDurableCommitRules.h"
#include "renterd/objects/RenterdStagedData.h"

#include <algorithm>
#include <set>

namespace tess {

namespace {

using Clock = std::chrono::system_clock;

// Supplies the flush's own wording for a stall and leaves the other causes to the shared text. The
// result completes the log sentences below that end in "after ...".
const char* flushRecoveryReason(RenterdCommitRecoveryCause cause)
{
    return cause == RenterdCommitRecoveryCause::stalledUpload ? "stalled completed-slab upload"
                                                              : renterdCommitRecoveryReason(cause);
}

} // namespace

// Every buffer adds to bufferedBytes, but only those above 4096 bytes are classified. A buffer of
// 4096 bytes and an incomplete one of 1,000,000 out of 4,000,000 give 1,004,096 buffered bytes,
// one incomplete buffer and a minimum fill of 0.25.
RenterdPackedSlabBufferSnapshot summarizePackedSlabBuffers(const RenterdBackupBucketObjectStatsResponse& stats,
                                                          const std::vector<RenterdSlabBufferResponse>& buffers)
{
    RenterdPackedSlabBufferSnapshot s;
    s.totalSectorsSize = stats.totalSectorsSize;
    s.totalUnfinishedObjectsSize = stats.totalUnfinishedObjectsSize;
    for (const auto& b : buffers) {
        s.bufferedBytes += std::max<std::int64_t>(0, b.size);
        if (b.size <= 4096)
            continue;
        s.hasBufferedSlabs = true;
        if (b.complete) {
            ++s.completeSlabBufferCount;
            if (!b.locked)
                ++s.unlockedCompleteSlabBufferCount;
            continue;
        }
        s.hasIncompleteSlabBuffers = true;
        ++s.incompleteSlabBufferCount;
        // A buffer without a positive maximum is still counted as incomplete, but has no fill
        // fraction and leaves both minimums as they are.
        if (b.maxSize > 0) {
            const double fraction =
                std::clamp(static_cast<double>(b.size) / static_cast<double>(b.maxSize), 0.0, 1.0);
            s.minimumIncompleteFillFraction =
                std::min(s.minimumIncompleteFillFraction.value_or(fraction), fraction);
            // Tracked apart from the fraction: the smallest maximum and the lowest fill may come
            // from two different buffers.
            s.minimumIncompleteMaxSize = std::min(s.minimumIncompleteMaxSize.value_or(b.maxSize), b.maxSize);
        }
    }
    return s;
}

// The statistics are for one bucket, while the buffers are requested without a bucket. The two
// requests run one after the other, so the numbers can come from slightly different moments.
QCoro::Task<RenterdPackedSlabBufferSnapshot>
RenterdObjectTransfer::fetchPackedSlabBufferSnapshot(RenterdLaunchConfiguration configuration, std::string apiPassword,
                                                     std::string bucket, std::stop_token token)
{
    auto& client = needs_.client;
    const auto stats = co_await client.getBucketObjectStats(bucket, configuration.httpAddress, apiPassword, token);
    const auto buffers = co_await client.getSlabBuffers(configuration.httpAddress, apiPassword, token);
    co_return summarizePackedSlabBuffers(stats, buffers);
}

// Does nothing when no recovery callback is set; callers then simply go on to their next read.
QCoro::Task<void>
RenterdObjectTransfer::recoverForDurablePublication(RenterdLaunchConfiguration configuration,
                                                    std::string apiPassword, std::stop_token token,
                                                    std::optional<Clock::time_point> deadline)
{
    if (auto& recover = needs_.recoverForDurableBackupPublication) {
        auto recovery = recover(configuration, apiPassword, deadline, token);
        co_await recovery;
    }
}

// Called after a failed read that may pass by itself. Past the deadline it rethrows that very
// failure, so the caller sees the real cause; before it, it recovers within the deadline and
// pauses, and the caller then reads again.
QCoro::Task<void> RenterdObjectTransfer::recoverAfterTransientCommitFailure(std::exception_ptr failure,
                                                                            Clock::time_point deadline,
                                                                            RenterdLaunchConfiguration configuration,
                                                                            std::string apiPassword,
                                                                            std::stop_token token)
{
    if (tess::now() >= deadline)
        std::rethrow_exception(failure);
    auto recovery = recoverForDurablePublication(configuration, apiPassword, token, deadline);
    co_await recovery;
    co_await sleepFor(kRenterdCommitPassPause, token);
}

// Runs the steps in a fixed order: optional restart, drift reset for a resync, upload preparation,
// a pause and a refresh of the live state. Only a resync goes on to wait for the accounts and then
// repeats reset, preparation and pause, whether or not they became ready.
QCoro::Task<void> RenterdObjectTransfer::recoverWorkerAccountsForPackedRetry(
    bool restartFirst, RenterdCommitRecoveryCause cause, RenterdLaunchConfiguration configuration,
    std::string apiPassword, std::optional<bool> forceScan, std::stop_token token)
{
    const bool resync = cause == RenterdCommitRecoveryCause::workerAccountResync;
    // An explicit forceScan wins. Without one, a resync and expired host prices scan, and the
    // other causes do not.
    const bool scan = forceScan.value_or(resync || cause == RenterdCommitRecoveryCause::expiredHostPrices);
    if (restartFirst)
        co_await restartForDurableUploadRecovery(token);
    if (resync)
        co_await resetWorkerAccountDrift(configuration, apiPassword, token);
    co_await prepareUploadRecovery(scan, token);
    // A cancelled pause is only cut short here. The flush loop checks the token at the top of its
    // next pass and throws there.
    try {
        co_await sleepFor(std::chrono::seconds(6), token);
    } catch (const CancellationError&) {
    }
    co_await refreshLiveStateIfAllowed(token);
    if (!resync)
        co_return;
    const bool ready = co_await waitForWorkerAccountRepopulation(configuration, apiPassword, true, 90, token);
    co_await resetWorkerAccountDrift(configuration, apiPassword, token);
    co_await prepareUploadRecovery(true, token);
    try {
        co_await sleepFor(std::chrono::seconds(6), token);
    } catch (const CancellationError&) {
    }
    co_await refreshLiveStateIfAllowed(token);
    // The message says renterd is left running, so it is logged only when this recovery did not
    // restart it and the accounts did come back.
    if (ready && !restartFirst)
        needs_.logAction(
            "Worker accounts are ready again; Tessellarium is leaving renterd running so autopilot "
            "can finish publishing packed slabs.");
}

// Waits until no complete buffer is left, nudging the daemon and making at most two stall
// recoveries on the way. Returns the number of complete buffers found at the start, which later
// completions do not change, with the last snapshot. Throws when the deadline passes or the
// recoveries are used up while complete buffers remain.
QCoro::Task<std::pair<std::int64_t, RenterdPackedSlabBufferSnapshot>>
RenterdObjectTransfer::flushCompletedPackedSlabs(std::string bucket, std::string internalKeyPrefix,
                                                 bool activeCommitWait, double timeout, std::stop_token token)
{
    const auto configuration = needs_.currentLaunchConfiguration();
    const auto password = needs_.localAPIPassword(configuration);
    auto& client = needs_.client;

    RenterdPackedSlabBufferSnapshot snapshot;
    try {
        snapshot = co_await fetchPackedSlabBufferSnapshot(configuration, password, bucket, token);
    } catch (...) {
        if (!isTransientRenterdFailure(std::current_exception()))
            throw;
        snapshot = {};
        // Marks a read that failed in passing. The recovery is awaited, which a catch handler does
        // not allow, so it runs below on seeing the negative count.
        snapshot.completeSlabBufferCount = -1;
    }
    if (snapshot.completeSlabBufferCount < 0) {
        // Within the flush's time-out as well: a daemon that does not come back ends the flush in time.
        const auto limit =
            tess::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
        co_await recoverForDurablePublication(configuration, password, token, limit);
        // This second read is not guarded: if it fails too, the flush ends with that failure.
        snapshot = co_await fetchPackedSlabBufferSnapshot(configuration, password, bucket, token);
    }
    const auto initialComplete = snapshot.completeSlabBufferCount;
    if (initialComplete == 0)
        co_return std::make_pair(std::int64_t{0}, snapshot);

    // Switching packing back on is a best effort. Failures are swallowed at both levels, so the
    // flush goes on with whatever settings the daemon has.
    try {
        const auto settings = co_await client.getOptionalUploadSettings(configuration.httpAddress, password, token);
        if (settings && !settings->uploadPackingEnabled) {
            try {
                // Only while no upload of another shape (a direct fallback with packing off) holds or
                // waits: the flush never waits behind uploads, and the switch is ignored when it cannot run.
                auto hold = tryHoldUploadShape(UploadShape{true, settings->redundancy});
                // Serves only as a jump to the catch below; the caller never sees this
                // cancellation.
                if (!hold)
                    throw CancellationError();
                // The daemon's present shard counts are passed back, so that only the packing
                // switch is meant to change.
                auto update = needs_.updateUploadSettings(true, settings->redundancy.minShards,
                                                          settings->redundancy.totalShards, configuration,
                                                          password, token);
                co_await update;
            } catch (...) {
            }
            co_await refreshLiveStateIfAllowed(token);
        }
    } catch (...) {
    }
    needs_.updateLiveState([](RenterdLiveState& s) {
        s.currentOperationDescription = "Pushing completed packed backup slabs to the storage network.";
    });
    co_await resetWorkerAccountDrift(configuration, password, token);
    co_await prepareUploadRecovery(false, token);

    // The time-out is counted from here, so the first reads and preparations above do not use it
    // up.
    const auto start = tess::now();
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
    // Sixteen random bytes, written as 32 hex digits, keep this flush's helper objects apart from
    // those of other flushes.
    const auto attemptID = crypto::lowerHex(crypto::randomBytes(16));
    // Only log text written after this point is searched for a cause, so older failures do not
    // trigger a recovery.
    std::uint64_t logOffset = daemonLogEndOffset(configuration);
    auto lastProgressAt = start;
    std::optional<Clock::time_point> lastHostActivityAt;
    // The last known activity is the baseline: only host activity later than this counts as
    // progress.
    if (activeCommitWait)
        lastHostActivityAt = needs_.liveState.get().lastNetworkHostUploadActivityAt;
    const auto stallWindow = std::chrono::seconds(activeCommitWait ? 90 : 180);
    auto lastNudgeAt = start;
    // Sets of idle buffers that were already given a wake object, so that an unchanged set is not
    // woken on every pass.
    std::set<std::string> wokenSignatures;
    std::optional<Clock::time_point> accountsNotReadySince;
    int attempts = 0;
    std::vector<std::string> helperKeys;
    // Empty means there is nothing to compare with, so the next pass cannot mistake a first look
    // for progress.
    std::optional<std::string> lastBufferSignature;

    // The wait's empty objects go on every way out.
    std::exception_ptr failure;
    std::optional<std::pair<std::int64_t, RenterdPackedSlabBufferSnapshot>> result;
    try {
        // Swallows a cancellation, as the top of the loop checks the token. These lambdas are
        // coroutines that reach their captures through the lambda object, so their tasks must be
        // awaited while the lambdas are in scope.
        const auto pause = [&]() -> QCoro::Task<void> {
            try {
                co_await sleepFor(kRenterdCommitPassPause, token);
            } catch (const CancellationError&) {
            }
        };
        // Clears the helper objects, recovers, then restarts every baseline: log offset, progress,
        // host activity, nudge time and buffer signature. Without that, the failure just handled
        // would be found in the log again, and the time spent recovering would count as a stall.
        // The removal is not given the flush's token, so a stop does not reach it.
        const auto recoveryStep = [&](bool restart, RenterdCommitRecoveryCause cause,
                                      std::optional<bool> forceScan) -> QCoro::Task<void> {
            if (!helperKeys.empty()) {
                auto remove = removeTemporaryDurableUploadHelperObjects(helperKeys, configuration, password, bucket, {});
                co_await remove;
                helperKeys.clear();
            }
            co_await recoverWorkerAccountsForPackedRetry(restart, cause, configuration, password, forceScan, token);
            logOffset = daemonLogEndOffset(configuration);
            lastProgressAt = tess::now();
            lastHostActivityAt.reset();
            if (activeCommitWait)
                lastHostActivityAt = needs_.liveState.get().lastNetworkHostUploadActivityAt;
            lastNudgeAt = tess::now();
            lastBufferSignature.reset();
        };
        for (;;) {
            if (token.stop_requested())
                throw CancellationError();
            std::vector<RenterdSlabBufferResponse> buffers;
            std::exception_ptr readFailure;
            try {
                snapshot = co_await fetchPackedSlabBufferSnapshot(configuration, password, bucket, token);
                // A second read of the buffers, possibly newer than the snapshot. The decisions
                // below use this list; the snapshot is only returned.
                buffers = co_await client.getSlabBuffers(configuration.httpAddress, password, token);
            } catch (...) {
                readFailure = std::current_exception();
                if (!isTransientRenterdFailure(readFailure))
                    throw;
            }
            // Handled outside the catch because it awaits. Once the deadline has passed, this
            // rethrows the read failure and ends the loop. The progress time is not reset, so the
            // time spent here still counts towards a stall.
            if (readFailure) {
                auto recovery = recoverAfterTransientCommitFailure(readFailure, deadline, configuration, password, token);
                co_await recovery;
                logOffset = daemonLogEndOffset(configuration);
                lastBufferSignature.reset();
                continue;
            }
            std::vector<RenterdSlabBufferResponse> large;
            std::copy_if(buffers.begin(), buffers.end(), std::back_inserter(large),
                         [](const auto& b) { return b.size > 4096; });
            // Any change among the buffers above 4096 bytes since the previous comparison counts
            // as progress.
            const auto signature = slabBufferFingerprint(large);
            if (lastBufferSignature && *lastBufferSignature != signature)
                lastProgressAt = tess::now();
            if (activeCommitWait) {
                const auto activity = needs_.liveState.get().lastNetworkHostUploadActivityAt;
                if (activity && (!lastHostActivityAt || *activity > *lastHostActivityAt)) {
                    lastHostActivityAt = activity;
                    // Uses the time of the activity, not the time it was noticed, and never moves
                    // the progress time backwards.
                    if (*activity > lastProgressAt)
                        lastProgressAt = *activity;
                }
            }
            const auto text = readDaemonLogSince(logOffset, configuration);
            const auto logCause = renterdCommitRecoveryCause(text ? uploadStallCause(*text) : std::nullopt);

            std::vector<RenterdSlabBufferResponse> complete, idle;
            std::string wakeSignature;
            for (const auto& b : buffers) {
                if (!b.complete)
                    continue;
                complete.push_back(b);
                if (b.locked)
                    continue;
                // Complete and unlocked: finished data that no upload has taken up yet. The joined
                // identities name this set for the wake check below.
                idle.push_back(b);
                wakeSignature += (wakeSignature.empty() ? "" : "\n") + slabBufferIdentity(b);
            }

            // A failed read leaves the list empty, which counts as not ready rather than ending
            // the flush.
            std::vector<RenterdWorkerAccountResponse> accounts;
            try {
                accounts = co_await client.getWorkerAccounts(configuration.httpAddress, password, token);
            } catch (...) {
            }
            const auto readiness =
                workerAccountReadiness(accounts, needs_.liveState.get().requiredUploadShardCount);
            const bool ready = !accounts.empty() && readiness.isReadyEnough();
            if (!ready && !accountsNotReadySince)
                accountsNotReadySince = tess::now();
            if (ready)
                accountsNotReadySince.reset();
            // An empty account list is believed only after five seconds without readiness; a list
            // with entries is believed at once.
            const bool conclusive = ready || !accounts.empty() ||
                                    (accountsNotReadySince && tess::now() - *accountsNotReadySince >= std::chrono::seconds(5));
            std::optional<RenterdWorkerUploadStatsResponse> stats;
            try {
                stats = co_await client.getWorkerUploadStats(configuration.httpAddress, password, token);
            } catch (...) {
            }

            // A locked complete buffer is taken as one being uploaded. This also keeps the
            // recoveries below from choosing a restart because of the cause alone.
            const bool uploading = std::any_of(complete.begin(), complete.end(), [](const auto& b) { return b.locked; });
            const auto sinceProgress = tess::now() - lastProgressAt;
            // The lower bound excludes a progress time that lies ahead of the clock, which would
            // otherwise pass as recent.
            const bool progressing = uploading && stats && stats->averageUploadSpeedMegabitsPerSecond > 0 &&
                                     sinceProgress >= Clock::duration::zero() && sinceProgress < stallWindow;
            // While the account state is still unknown the stall time is held at zero, so a short
            // gap in the account list cannot lead to a recovery.
            if (!ready && !conclusive)
                lastProgressAt = tess::now();

            auto cause = logCause;
            // A stall with complete buffers and accounts that are not ready is handled as an
            // account problem, because the resync waits for the accounts to return.
            if (cause == RenterdCommitRecoveryCause::stalledUpload && !complete.empty() && !ready &&
                (readiness.stillSyncing > 0 || conclusive))
                cause = RenterdCommitRecoveryCause::workerAccountResync;

            // Returning nothing leaves the choice to recoverWorkerAccountsForPackedRetry(), which
            // goes by the cause.
            const auto scanFor = [&](RenterdCommitRecoveryCause c) -> std::optional<bool> {
                if (c == RenterdCommitRecoveryCause::workerAccountResync || uploading)
                    return true;
                return std::nullopt;
            };
            // A specific cause is acted on at once the first time, without waiting for the stall
            // threshold. This uses up one of the two recoveries; a plain stall has to pass the
            // threshold below.
            if (attempts == 0 && cause != RenterdCommitRecoveryCause::stalledUpload) {
                needs_.logAction(std::string("Recovering completed-slab flush attempt 1 after ") +
                                 flushRecoveryReason(cause) + ".");
                const bool restart = !uploading && (cause == RenterdCommitRecoveryCause::expiredHostPrices ||
                                                    cause == RenterdCommitRecoveryCause::packedSlabUploadFailures);
                auto step = recoveryStep(restart, cause,
                                         cause == RenterdCommitRecoveryCause::workerAccountResync ? std::optional(true)
                                                                                                  : std::nullopt);
                co_await step;
                attempts = 1;
                continue;
            }
            if (activeCommitWait && !idle.empty() && ready && !wokenSignatures.contains(wakeSignature)) {
                needs_.logAction(
                    "Waking renterd's completed packed-slab worker with an empty internal object so "
                    "Ziz3 Oreve upload can resume.");
                // The number is the count of helpers still held, so the first key ends in
                // "_completed_0" and the next in "_completed_1". The redundancy is read from the
                // first idle buffer's file name.
                const auto key = internalKeyPrefix + attemptID + "_completed_" + std::to_string(helperKeys.size());
                auto upload = uploadTemporaryDurableUploadHelperObject(std::string(), key, bucket, deadline,
                                                                       redundancyFromSlabBufferFilename(idle.front()),
                                                                       token);
                co_await upload;
                helperKeys.push_back(key);
                wokenSignatures.insert(wakeSignature);
                co_await resetWorkerAccountDrift(configuration, password, token);
                co_await prepareUploadRecovery(false, token);
                lastNudgeAt = tess::now();
                co_await pause();
                // Remembers the buffers as they were before the wake, so a change it brings about
                // shows as progress on the next pass.
                lastBufferSignature = signature;
                continue;
            }
            // Once nothing is idle the history is dropped, so a buffer that becomes idle again can
            // be woken again.
            if (idle.empty())
                wokenSignatures.clear();
            // Success is tested before the deadline, so a flush whose last buffer has gone still
            // succeeds when the time has just run out.
            if (complete.empty()) {
                if (!helperKeys.empty()) {
                    auto remove = removeTemporaryDurableUploadHelperObjects(helperKeys, configuration, password, bucket, {});
                    co_await remove;
                    helperKeys.clear();
                }
                needs_.liveStateRefresher.scheduleLiveStateRefresh(configuration, password);
                result = std::make_pair(initialComplete, snapshot);
                break;
            }
            // Repeats the nudge every 12 seconds while the accounts are ready and every 90
            // otherwise. The drift reset is left out only when the accounts are ready and none is
            // still syncing.
            if (tess::now() - lastNudgeAt >= std::chrono::seconds(ready ? 12 : 90)) {
                if (!(readiness.stillSyncing == 0 && ready))
                    co_await resetWorkerAccountDrift(configuration, password, token);
                co_await prepareUploadRecovery(uploading, token);
                lastNudgeAt = tess::now();
            }
            if (tess::now() >= deadline)
                throw RenterdServiceError::completedPackedSlabsDidNotReachNetwork(static_cast<std::int64_t>(complete.size()));
            const auto threshold = renterdFlushStallThreshold(cause, uploading, activeCommitWait);
            if (progressing || tess::now() - lastProgressAt < threshold) {
                co_await pause();
                lastBufferSignature = signature;
                continue;
            }
            // Two recoveries have been made and the buffers are stalled again, so the flush gives
            // up before its deadline.
            if (attempts > 1)
                throw RenterdServiceError::completedPackedSlabsDidNotReachNetwork(static_cast<std::int64_t>(complete.size()));
            // The second recovery restarts by default, the first does not. With no upload running,
            // the cause overrides this: expired prices and upload failures restart even on the
            // first, and a resync does not restart even on the second.
            bool restart = attempts >= 1;
            if (!uploading && (cause == RenterdCommitRecoveryCause::expiredHostPrices ||
                               cause == RenterdCommitRecoveryCause::packedSlabUploadFailures))
                restart = true;
            else if (!uploading && cause == RenterdCommitRecoveryCause::workerAccountResync)
                restart = false;
            needs_.logAction("Recovering completed-slab flush attempt " + std::to_string(attempts + 1) +
                             " after " + flushRecoveryReason(cause) + ".");
            auto step = recoveryStep(restart, cause, scanFor(cause));
            co_await step;
            ++attempts;
        }
    } catch (...) {
        // Kept so that the helper objects can be removed first, since the removal is awaited and a
        // handler cannot await.
        failure = std::current_exception();
    }
    if (!helperKeys.empty()) {
        auto remove = removeTemporaryDurableUploadHelperObjects(helperKeys, configuration, password, bucket, {});
        co_await remove;
    }
    if (failure)
        std::rethrow_exception(failure);
    // Without a failure the loop was left through its only break, which follows the setting of the
    // result.
    co_return std::move(*result);
}

} // namespace tess
