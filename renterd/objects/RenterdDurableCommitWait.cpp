// The wait that lets the backup engine and Zira go on only once the daemon reports the required objects
// as stored on the network, and the recoveries that move packed data along while it waits.

#include "renterd/objects/RenterdObjectTransfer.h"

#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "core/runtime/TaskHandle.h"
#include "platform/TimeSource.h"
#include "platform/base/Crypto.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/objects/RenterdBackedObjectRecords.h"
#include "renterd/objects/RenterdDurableCommitRules.h"
#include "renterd/objects/RenterdFoundObjectKeys.h"
#include "renterd/objects/RenterdGuardedRequests.h"
#include "renterd/objects/RenterdStagedData.h"

#include <algorithm>
#include <set>

namespace tess {

namespace {

using Clock = std::chrono::system_clock;

std::vector<RenterdSlabBufferResponse> largeSlabBuffers(const std::vector<RenterdSlabBufferResponse>& buffers)
{
    std::vector<RenterdSlabBufferResponse> large;
    std::copy_if(buffers.begin(), buffers.end(), std::back_inserter(large),
                 [](const auto& b) { return b.size > 4096; });
    return large;
}

bool isQuietReading(const RenterdSlabBufferReading& reading, const std::vector<RenterdSlabBufferResponse>& large)
{
    return large.empty() && reading.bufferedBytes <= 4096 && reading.bucketStats.numUnfinishedObjects == 0 &&
           reading.bucketStats.totalUnfinishedObjectsSize == 0;
}

std::string newAttemptToken()
{
    return crypto::lowerHex(crypto::randomBytes(16));
}

// Thrown inside the wait to end it with an error after the fillers are gone.
RenterdServiceError bufferedDataDidNotReachNetwork(std::int64_t bufferedBytes, std::uint64_t unfinishedBytes = 0)
{
    auto text = renterdFileSizeText(bufferedBytes);
    if (unfinishedBytes != 0)
        text += " buffered and " + renterdFileSizeText(static_cast<std::int64_t>(unfinishedBytes)) + " unfinished";
    return RenterdServiceError::withText(RenterdServiceError::Kind::bufferedBackupDataDidNotReachNetwork, text);
}

} // namespace

QCoro::Task<RenterdNetworkUsageAndSpendingSnapshot> RenterdObjectTransfer::waitForDurableNetworkCommit(
    std::vector<std::string> requiredObjectKeys, std::string bucket, std::string internalKeyPrefix,
    double timeout, std::optional<RenterdUploadRedundancySettings> redundancyOverride, std::stop_token token,
    RenterdFoundObjectKeys* foundBacked, RenterdBackedObjectRecords* kept)
{
    const auto lifetime = needs_.serviceLifetime;
    const auto configuration = needs_.currentLaunchConfiguration();
    const auto password = needs_.localAPIPassword(configuration);
    durableNetworkCommitWaitDepth_ += 1;
    bool didChangePruning = false;
    if (auto& pruning = needs_.setContractPruningEnabled) {
        try {
            auto off = pruning(false, "while Tessellarium waits for a durable Ziz3 Oreve commit", token);
            co_await off;
            didChangePruning = true;
        } catch (...) {
        }
    }

    // The wait's own filler objects go on every way out, errors and cancellation included: they are
    // only there to push data along and would otherwise stay in the bucket for good.
    std::vector<std::string> fillerKeys;
    RenterdFoundObjectKeys ownFindings;
    auto& findings = foundBacked ? *foundBacked : ownFindings;
    std::exception_ptr failure;
    std::optional<RenterdNetworkUsageAndSpendingSnapshot> result;
    try {
        // The keys move on and are normalized once: every look of the wait shares that one list.
        auto snapshot = co_await runDurableCommitPasses(
            std::move(requiredObjectKeys), bucket, internalKeyPrefix, timeout, redundancyOverride,
            configuration, password, fillerKeys, findings, kept, token);
        result = std::move(snapshot);
    } catch (...) {
        failure = std::current_exception();
    }
    // A service that went while the wait was suspended took this object with it: the frame only unwinds.
    const auto unwindIfServiceGone = [&] {
        if (!lifetime.expired())
            return;
        if (failure)
            std::rethrow_exception(failure);
        throw CancellationError();
    };
    unwindIfServiceGone();
    if (!fillerKeys.empty()) {
        auto remove = removeTemporaryDurableUploadHelperObjects(fillerKeys, configuration, password, bucket, {});
        co_await remove;
        unwindIfServiceGone();
    }
    endDurableNetworkCommitWait(didChangePruning, configuration, password);
    if (failure)
        std::rethrow_exception(failure);
    co_return std::move(*result);
}

QCoro::Task<RenterdNetworkUsageAndSpendingSnapshot> RenterdObjectTransfer::runDurableCommitPasses(
    RenterdRequiredObjectKeys required, std::string bucket, std::string prefix, double timeout,
    std::optional<RenterdUploadRedundancySettings> redundancyOverride,
    RenterdLaunchConfiguration configuration, std::string password, std::vector<std::string>& fillerKeys,
    RenterdFoundObjectKeys& foundBacked, RenterdBackedObjectRecords* kept, std::stop_token token)
{
    const auto start = tess::now();
    const auto deadline =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
    // Room for every required key this wait may find, at once, rather than a buffer moved to a doubled
    // one again and again while a tree's payloads come in.
    foundBacked.reserveFor(required.normalized());
    const std::string attemptToken = newAttemptToken();
    std::uint64_t logOffset = daemonLogEndOffset(configuration);
    auto lastChangeDate = start;
    auto lastRecoveryDate = Clock::time_point::min();
    auto lastFillerDate = Clock::time_point::min();
    std::int64_t previousBufferedBytes = 0;
    std::optional<std::string> previousSignature;
    auto carriedCause = RenterdCommitRecoveryCause::stalledUpload;
    bool baseline = true;
    bool didAttemptPromotion = false;
    std::optional<std::string> fillerTarget;
    int fillerCount = 0;
    std::int64_t recoveryAttempts = 0;

    // The records of the required objects not yet seen on the network, read while a flush waits for
    // the daemon to move the completed buffers: the look after it then reads only what the flush
    // moved, instead of every record after the flush has ended.
    TaskHandle<void> readAhead;
    // The required objects whose look came up short at some pass of this wait: their state moved while
    // it ran, so the success is confirmed by a second look at them after a pause. An object on the
    // network from its first look on is not read twice (a large tree's payloads would be read again
    // whole for nothing).
    std::set<std::string> movedDuringWait;
    // A restart or recovery of the daemon may leave an object that was on the network only in a slab
    // buffer again: what the looks before it found (or the caller handed on) is read again.
    auto recoveriesSeen = daemonRecoveriesStarted_;
    const auto forgetFindingsAfterRecovery = [&] {
        if (daemonRecoveriesStarted_ == recoveriesSeen)
            return;
        recoveriesSeen = daemonRecoveriesStarted_;
        readAhead = TaskHandle<void>();
        foundBacked.clear();
        foundBacked.reserveFor(required.normalized());
        if (kept)
            kept->forgetAll();
    };
    // The required objects already seen on the network during this wait (or handed on by the caller):
    // later looks read only the others.
    const auto backed = [&]() -> QCoro::Task<bool> {
        if (required.empty())
            co_return false;
        if (readAhead.isValid()) {
            TaskHandle<void> ahead = std::move(readAhead);
            try {
                auto reading = ahead.result();
                co_await std::move(reading);
            } catch (...) {
                if (token.stop_requested())
                    throw CancellationError();
            }
        }
        forgetFindingsAfterRecovery();
        std::string shortAt;
        const bool all =
            co_await requiredObjectsAreNetworkBacked(required, bucket, token, &foundBacked, kept, &shortAt);
        if (!all && !shortAt.empty())
            movedDuringWait.insert(std::move(shortAt));
        co_return all;
    };
    const auto pause = [&]() -> QCoro::Task<void> {
        co_await sleepFor(kRenterdCommitPassPause, token);
    };
    const auto fillerKey = [&] { return prefix + attemptToken + "_" + std::to_string(fillerKeys.size()); };

    for (bool first = true;; first = false) {
        if (!first && token.stop_requested())
            throw CancellationError();

        // One observation; a transient failure recovers the daemon and starts over from a baseline.
        RenterdSlabBufferReading reading;
        bool isBacked = false;
        std::exception_ptr readFailure;
        try {
            reading =
                co_await readSlabBuffersAndBucketStats(configuration, password, bucket, token, deadline);
            auto check = backed();
            isBacked = co_await check;
        } catch (...) {
            readFailure = std::current_exception();
            if (!isTransientRenterdFailure(readFailure))
                throw;
        }
        if (readFailure) {
            // A recovery may move the daemon's slabs: what was kept of the records no longer stands.
            if (kept)
                kept->forgetAll();
            auto recovery = recoverAfterTransientCommitFailure(readFailure, deadline, configuration, password, token);
            co_await recovery;
            logOffset = daemonLogEndOffset(configuration);
            previousSignature.reset();
            previousBufferedBytes = 0;
            baseline = true;
            continue;
        }
        const auto large = largeSlabBuffers(reading.slabBuffers);
        const auto signature = slabBufferFingerprint(large);
        auto passCarried = carriedCause;
        if (baseline) {
            lastChangeDate = tess::now();
        } else if (reading.bufferedBytes != previousBufferedBytes || previousSignature != signature) {
            lastChangeDate = tess::now();
            passCarried = RenterdCommitRecoveryCause::stalledUpload;
        }
        const auto text = readDaemonLogSince(logOffset, configuration);
        const auto logCause = renterdCommitRecoveryCause(text ? uploadStallCause(*text) : std::nullopt);
        const auto handOn = [&] {
            previousBufferedBytes = reading.bufferedBytes;
            previousSignature = signature;
            carriedCause = logCause != RenterdCommitRecoveryCause::stalledUpload ? logCause : passCarried;
            baseline = false;
        };
        const auto startBaseline = [&] {
            previousSignature.reset();
            previousBufferedBytes = 0;
            baseline = true;
        };

        // The required objects are on the network, whatever else the buffers hold. What may have
        // changed since it was seen is looked at once more after a pause: the objects that came up
        // short earlier in this wait, or all of them when the daemon was recovered meanwhile. A failure
        // of that look ends the wait; a look that finds one short goes on with the next pass.
        if (!required.empty() && isBacked) {
            if (token.stop_requested())
                throw CancellationError();
            const bool recovered = daemonRecoveriesStarted_ != recoveriesSeen;
            std::vector<std::string> again;
            for (const auto& key : movedDuringWait)
                if (foundBacked.contains(key))
                    again.push_back(key);
            if (recovered || !again.empty()) {
                co_await pause();
                for (const auto& key : again)
                    foundBacked.erase(key);
                auto confirm = backed();
                if (!co_await confirm) {
                    if (kept)
                        for (const auto& key : again)
                            if (!foundBacked.contains(key))
                                kept->forget(key);
                    handOn();
                    continue;
                }
            }
            needs_.logAction("Required Tessellarium object(s) are network-backed on Ziz3 Oreve; unrelated "
                             "renterd slab-buffer residue will not block this operation.");
            co_return co_await finishDurableCommit(bucket, configuration, password, fillerKeys, token);
        }

        // Filler step: a partly filled buffer is completed so the daemon uploads it.
        const auto promote = [&]() -> QCoro::Task<bool> {
            if (didAttemptPromotion || required.empty() || tess::now() >= deadline)
                throw bufferedDataDidNotReachNetwork(reading.bufferedBytes);
            std::int64_t promoted = 0;
            // A promotion writes required objects again.
            if (kept)
                kept->forgetAll();
            try {
                const auto fallback = redundancyOverride.value_or(RenterdUploadRedundancySettings{10, 30});
                promoted = co_await promoteRequiredObjectsDirectly(required, bucket, fallback.minShards,
                                                                   fallback.totalShards, !redundancyOverride,
                                                                   deadline, token);
            } catch (const RenterdServiceError& e) {
                if (e.is(RenterdServiceError::Kind::requiredObjectPromotionFailed))
                    throw;
                throw RenterdServiceError::withText(RenterdServiceError::Kind::requiredObjectPromotionFailed,
                                                    e.what());
            } catch (const CancellationError&) {
                throw;
            } catch (...) {
                throw RenterdServiceError::withText(RenterdServiceError::Kind::requiredObjectPromotionFailed,
                                                    localizedDescription(std::current_exception()));
            }
            if (promoted <= 0)
                throw bufferedDataDidNotReachNetwork(reading.bufferedBytes);
            lastFillerDate = Clock::time_point::min();
            lastChangeDate = tess::now();
            didAttemptPromotion = true;
            fillerCount = 0;
            fillerTarget.reset();
            co_return true;
        };

        const auto target = std::find_if(large.begin(), large.end(),
                                         [](const auto& b) { return !b.complete && !b.locked && b.size > 0; });
        // A filler due after the deadline is not written: the deadline exit with its last nudge comes
        // first, rather than a time-out of the filler's own upload.
        const bool beforeDeadline = tess::now() < deadline;
        if (target != large.end() && beforeDeadline) {
            const auto identity = slabBufferIdentity(*target);
            const bool holdOff = fillerTarget == identity && tess::now() - lastFillerDate < kRenterdCommitFillerSpacing;
            if (!holdOff) {
                if (fillerCount < kRenterdCommitFillersBeforePromotion) {
                    const auto key = fillerKey();
                    auto upload = uploadTemporaryDurableUploadFiller(slabTailFillerSize(*target), key, bucket,
                                                                     deadline, redundancyFromSlabBufferFilename(*target),
                                                                     token);
                    // Recorded before the upload so that a filler the daemon kept from a failed upload
                    // is removed too.
                    fillerKeys.push_back(key);
                    co_await upload;
                    lastFillerDate = tess::now();
                    co_await prepareUploadRecovery(false, token);
                    ++fillerCount;
                    fillerTarget = identity;
                    handOn();
                    continue;
                }
                auto promotion = promote();
                co_await promotion;
                startBaseline();
                continue;
            }
        } else if (target == large.end()) {
            lastFillerDate = Clock::time_point::min();
            fillerTarget.reset();
            if (beforeDeadline && large.empty() && !required.empty() && !isBacked) {
                std::optional<std::int64_t> tail;
                std::exception_ptr estimateFailure;
                try {
                    tail = co_await packedTailFillerBytesForRequiredObjects(required, bucket, token,
                                                                            &foundBacked);
                } catch (...) {
                    estimateFailure = std::current_exception();
                    if (!isTransientRenterdFailure(estimateFailure))
                        throw;
                }
                if (estimateFailure) {
                    if (kept)
                        kept->forgetAll();
                    auto recovery =
                        recoverAfterTransientCommitFailure(estimateFailure, deadline, configuration, password, token);
                    co_await recovery;
                    logOffset = daemonLogEndOffset(configuration);
                    carriedCause = logCause != RenterdCommitRecoveryCause::stalledUpload ? logCause : passCarried;
                    startBaseline();
                    continue;
                }
                if (tail && *tail >= 1) {
                    if (fillerCount <= 2) {
                        needs_.logAction("Completing a local-only packed tail with " +
                                         renterdFileSizeText(*tail) +
                                         " of temporary filler so required Tessellarium object(s) can reach "
                                         "Ziz3 Oreve.");
                        const auto key = fillerKey();
                        auto upload = uploadTemporaryDurableUploadFiller(*tail, key, bucket, deadline,
                                                                         redundancyOverride, token);
                        fillerKeys.push_back(key);
                        co_await upload;
                        co_await prepareUploadRecovery(false, token);
                        ++fillerCount;
                        fillerTarget.reset();
                        handOn();
                        continue;
                    }
                    auto promotion = promote();
                    co_await promotion;
                    startBaseline();
                    continue;
                }
            }
        }

        // Completed buffers are flushed to the network.
        const bool anyComplete = std::any_of(large.begin(), large.end(), [](const auto& b) { return b.complete; });
        if (tess::now() < deadline && reading.bufferedBytes > 4096 && anyComplete) {
            if (!required.empty() && !readAhead.isValid())
                readAhead =
                    // The task shares the wait's list of keys rather than copying it.
                    TaskHandle<void>::start(
                        [this, required, bucket, &foundBacked, kept](std::stop_token stop) {
                            return noteNetworkBackedObjects(required, bucket, stop, foundBacked, kept);
                        });
            bool flushed = false;
            try {
                auto flush = flushCompletedPackedSlabs(bucket, prefix, true,
                                                       static_cast<double>(renterdCommitFlushTimeout(deadline - tess::now()).count()),
                                                       token);
                co_await flush;
                flushed = true;
            } catch (const RenterdServiceError& e) {
                if (!e.is(RenterdServiceError::Kind::completedPackedSlabsDidNotReachNetwork))
                    throw;
                logOffset = daemonLogEndOffset(configuration);
                needs_.logAction(
                    "Completed packed Ziz3 Oreve slab still local after a recovery pass; continuing "
                    "the bounded durable wait before failing.");
            }
            if (flushed) {
                logOffset = daemonLogEndOffset(configuration);
                carriedCause = RenterdCommitRecoveryCause::stalledUpload;
                startBaseline();
                continue;
            }
        }

        // Nothing required: done once the bucket is quiet on two readings.
        if (required.empty() && isQuietReading(reading, large)) {
            co_await pause();
            const auto settle =
                co_await readSlabBuffersAndBucketStats(configuration, password, bucket, token, deadline);
            const auto settleLarge = largeSlabBuffers(settle.slabBuffers);
            if (isQuietReading(settle, settleLarge))
                co_return co_await finishDurableCommit(bucket, configuration, password, fillerKeys, token);
            lastChangeDate = tess::now();
            previousBufferedBytes = settle.bufferedBytes;
            previousSignature = slabBufferFingerprint(settleLarge);
            carriedCause = logCause != RenterdCommitRecoveryCause::stalledUpload ? logCause : passCarried;
            baseline = false;
            continue;
        }

        if (tess::now() >= deadline) {
            // The fillers go first; the last nudge may still get the data there.
            if (!fillerKeys.empty()) {
                auto remove = removeTemporaryDurableUploadHelperObjects(fillerKeys, configuration, password, bucket, {});
                co_await remove;
                fillerKeys.clear();
            }
            auto grace = durableUploadTimeoutGraceCheckHook
                             ? durableUploadTimeoutGraceCheckHook(bucket, configuration, password, token)
                             : durableUploadTimeoutGraceCheck(bucket, configuration, password, token);
            if (auto snapshot = co_await grace) {
                // The grace check only finds the bucket quiet: the objects the caller will publish or
                // replace a folder with must be on the network too, or the commit did not happen.
                if (required.empty() || co_await backed())
                    co_return *snapshot;
            }
            throw bufferedDataDidNotReachNetwork(reading.bufferedBytes, reading.bucketStats.totalUnfinishedObjectsSize);
        }

        // Stall evaluation.
        if (isQuietReading(reading, large)) {
            co_await pause();
            handOn();
            continue;
        }
        const auto now = tess::now();
        const bool stalled = now - lastChangeDate >= kRenterdCommitStallThreshold;
        const auto cause = logCause != RenterdCommitRecoveryCause::stalledUpload ? logCause : passCarried;
        const bool causeKnown = cause != RenterdCommitRecoveryCause::stalledUpload;
        const bool spacing = lastRecoveryDate == Clock::time_point::min() ||
                             now - lastRecoveryDate >= kRenterdCommitRecoverySpacing;
        const auto decision =
            renterdCommitStallDecision({causeKnown, recoveryAttempts, stalled, spacing, !required.empty()});
        if (decision == RenterdCommitStallDecision::giveUp)
            throw bufferedDataDidNotReachNetwork(reading.bufferedBytes);
        if (decision == RenterdCommitStallDecision::keepWaiting) {
            co_await pause();
            handOn();
            continue;
        }
        const bool anyLocked = std::any_of(large.begin(), large.end(), [](const auto& b) { return b.locked; });
        const bool restartFirst = renterdCommitRecoveryRestartsFirst(anyLocked, recoveryAttempts, cause);
        recoveryAttempts += 1;
        lastRecoveryDate = tess::now();
        needs_.logAction("Recovering durable backup commit attempt " + std::to_string(recoveryAttempts) +
                         " after " + renterdCommitRecoveryReason(cause) + ".");
        if (!fillerKeys.empty()) {
            auto remove = removeTemporaryDurableUploadHelperObjects(fillerKeys, configuration, password, bucket, {});
            co_await remove;
            fillerKeys.clear();
        }
        if (kept)
            kept->forgetAll();
        auto repair = recoverWorkerAccountsForPackedRetry(restartFirst, cause, configuration, password,
                                                          renterdCommitRecoveryForceScan(anyLocked, cause), token);
        co_await repair;
        logOffset = daemonLogEndOffset(configuration);
        lastChangeDate = tess::now();
        lastFillerDate = Clock::time_point::min();
        fillerTarget.reset();
        carriedCause = logCause != RenterdCommitRecoveryCause::stalledUpload ? logCause : passCarried;
        startBaseline();
    }
}

QCoro::Task<RenterdNetworkUsageAndSpendingSnapshot>
RenterdObjectTransfer::finishDurableCommit(std::string bucket, RenterdLaunchConfiguration configuration,
                                           std::string password, std::vector<std::string>& fillerKeys,
                                           std::stop_token token)
{
    if (!fillerKeys.empty()) {
        auto remove = removeTemporaryDurableUploadHelperObjects(fillerKeys, configuration, password, bucket, {});
        co_await remove;
        fillerKeys.clear();
    }
    auto accounting = refreshStorageAccountingWithRecovery(configuration, password, token);
    co_return co_await accounting;
}

} // namespace tess
