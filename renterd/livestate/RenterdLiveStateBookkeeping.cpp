/*
 * Turns figures reported by renterd into live state fields, log lines and a one-line status text,
 * and restarts the daemon when consensus sync stands still. Most of the recording methods compare
 * a new reading with one kept in a member, publish the difference through needs_.updateLiveState
 * and then store the new reading, so the comparison has to come before the store. The upload pass
 * runs in a fixed order: finalization flag, drain speed, then the status text that depends on the
 * flag. The stall recovery has two halves: trackConsensusSyncProgress decides and marks the
 * attempt, and recoverStalledConsensusSync carries it out as a coroutine that checks the service
 * lifetime again after each wait.
 */
#include "renterd/livestate/RenterdLiveStateRefresher.h"

#include "core/Decimal.h"
#include "core/HastingsAmounts.h"
#include "core/TessellariumOperationGate.h"
#include "platform/TimeSource.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/configuration/RenterdConfigurationPolicy.h"
#include "renterd/configuration/RenterdNetworkUsageAndSpending.h"
#include "renterd/livestate/RenterdLiveStateSupervision.h"
#include "renterd/livestate/RenterdMoneyTexts.h"
#include "renterd/livestate/RenterdWorthwhilePruning.h"
#include "renterd/objects/RenterdObjectTransfer.h"
#include "renterd/records/RenterdContractRecords.h"
#include "renterd/records/RenterdStateRecords.h"
#include "renterd/records/RenterdTransferStatisticsRecords.h"

#include <algorithm>

namespace tess {

using namespace std::chrono_literals;

// The counts overlap and need not add up to the total. Three contracts rated good, one without a
// state, one active and one pending, give total 3, good 2, active 1 and pending 1.
RenterdContractUsabilitySummary summarizeContractUsability(const std::vector<RenterdContractResponse>& contracts)
{
    RenterdContractUsabilitySummary summary;
    summary.totalCount = static_cast<std::int64_t>(contracts.size());
    for (const auto& contract : contracts) {
        // A contract without a state still counts as good here, while the pending and active tests
        // below are false for it, because an empty optional never equals a string.
        if (contract.usability == "good" && (!contract.state || *contract.state == "active"))
            ++summary.goodCount;
        if (contract.state == "pending")
            ++summary.pendingCount;
        if (contract.state == "active")
            ++summary.activeStateCount;
        if (contract.windowStart)
            summary.windowStartHeights.push_back(*contract.windowStart);
    }
    // Ascending order puts the earliest window first. Contracts without a window start add no
    // entry, so the list can be shorter than totalCount and its positions do not match those of
    // the contracts.
    std::sort(summary.windowStartHeights.begin(), summary.windowStartHeights.end());
    return summary;
}

RenterdNetworkSpendDelta spendDeltaBetween(const RenterdNetworkUsageAndSpendingSnapshot& earlier,
                                           const RenterdNetworkUsageAndSpendingSnapshot& later)
{
    // A category that fell (a contract left the active set) or cannot be read shows no spend.
    const auto increase = [](const std::string& before, const std::string& after) {
        return subtractHastingsClampingAtZero(after, before).value_or("0");
    };
    // The values are matched by position, so this order has to follow the members of the result
    // type; swapping two lines would still compile and book spend under the wrong category.
    return {increase(earlier.contractPriceHastings, later.contractPriceHastings),
            increase(earlier.uploadSpendHastings, later.uploadSpendHastings),
            increase(earlier.deletionSpendHastings, later.deletionSpendHastings),
            increase(earlier.fundAccountSpendHastings, later.fundAccountSpendHastings),
            increase(earlier.sectorRootsSpendHastings, later.sectorRootsSpendHastings)};
}

// All or nothing: a single unreadable amount gives no total instead of a partial sum. Amounts of
// 5, 0, 7, 0 and 0 add up to 12.
std::optional<std::string> spendDeltaTotalHastings(const RenterdNetworkSpendDelta& delta)
{
    Decimal total;
    for (const auto* amount : {&delta.contractPriceHastings, &delta.uploadSpendHastings, &delta.deletionSpendHastings,
                               &delta.fundAccountSpendHastings, &delta.sectorRootsSpendHastings}) {
        const auto normalized = normalizedHastings(*amount);
        if (!normalized)
            return std::nullopt;
        // The parse result is dereferenced without a test, which relies on normalizedHastings
        // returning text that Decimal can read.
        total += *Decimal::parse(*normalized);
    }
    return total.toString();
}

// Rounds up to whole sectors: 0 bytes give 0, 1 byte gives 1, 4194304 bytes give 1 and 4194305
// give 2. The shift by 22 divides by 4194304 and the mask finds a remainder.
std::uint64_t sectorCountForBytes(std::uint64_t bytes)
{
    // (n + 4 MiB - 1) / 4 MiB without overflowing near the top of the range.
    return (bytes >> 22) + ((bytes & 4194303) != 0 ? 1 : 0);
}

// The first condition that holds wins, so the order of the tests is the priority of the messages.
// With the API responsive, the chain synced and the wallet funded, a daemon that is migrating but
// short of contracts is described as forming contracts, since that test comes first. A new message
// must go where everything above it matters more.
std::string RenterdLiveStateRefresher::operationDescription() const
{
    const auto state = needs_.liveState.get();
    if (!state.isProcessRunning)
        return "renterd is offline.";
    if (!state.isApiResponsive)
        return "Waiting for the renterd API.";
    if (state.isContractFormationProtected)
        return "Recovery Lab seed-restore mode. Contract formation is disabled.";
    if (!state.isConsensusSynced)
        return state.blockHeight ? "Syncing Sia consensus at block " + std::to_string(*state.blockHeight) + "."
                                 : "Syncing Sia consensus.";
    if (!state.hasPositiveWalletBalance())
        return "Wallet is empty and needs Siacoin funding.";
    // Both paths in this branch return, so in durable backup mode the packing, contract and
    // autopilot messages below are never reached.
    if (state.isUsingDurableBackupUploadMode) {
        if (state.isAwaitingUploadFinalization || state.backupBucketBufferedPackedBytesUsed > 0)
            return "Finalizing the current packed backup on the storage network.";
        return "Preparing a durable packed backup commit.";
    }
    if (!state.isUploadPackingEnabled)
        return "Enabling renterd upload packing for efficient storage use.";
    // The floor of 1 means that at least one good contract is wanted even when the required shard
    // count is still zero.
    if (state.goodContractCount < std::max<std::int64_t>(state.requiredUploadShardCount, 1))
        return "Forming renterd upload contracts (" + std::to_string(state.goodContractCount) + "/" +
               std::to_string(state.requiredUploadShardCount) + " ready).";
    if (state.isAutopilotMigrating)
        return "Migrating renterd data.";
    if (state.isAutopilotPruning)
        return "Pruning renterd data.";
    if (state.isAutopilotScanning)
        return "Scanning Sia hosts.";
    if (state.isAwaitingUploadFinalization)
        return "Finalizing the current renterd upload on the storage network.";
    if (state.backupBucketBufferedPackedBytesUsed > 0)
        return "Packed Ziz3 Oreve data is buffered locally in renterd and has not fully reached the storage network "
               "yet.";
    if (state.isUploadReady())
        return "renterd is ready for uploads and retention.";
    // The daemon's own latest output is used when none of the states above applies, and the fixed
    // sentence below covers a daemon that has printed nothing usable.
    if (const auto& output = needs_.supervisor().outputCapture().latestProcessOutputDescription())
        return *output;
    return "renterd is running.";
}

void RenterdLiveStateRefresher::refreshUploadFinalizationState()
{
    const auto& transfer = needs_.objectTransfer();
    const auto& state = needs_.liveState.get();
    // Two separate reasons to wait: a durable session with bytes still buffered or unfinished in
    // the backup bucket, or at least one counted finalization. An active session with nothing left
    // locally does not count by itself.
    const bool awaiting = (transfer.isDurableBackupUploadSessionActive() &&
                           (state.backupBucketBufferedPackedBytesUsed != 0 ||
                            state.backupBucketUnfinishedObjectBytesUsed != 0)) ||
                          transfer.activeUploadFinalizationCount() > 0;
    // The record is updated on a change of the flag, not on every pass.
    if (state.isAwaitingUploadFinalization != awaiting)
        needs_.updateLiveState(
            [awaiting](RenterdLiveState& record) { record.isAwaitingUploadFinalization = awaiting; });
}

// Estimates network speed from how fast the locally held bytes shrink between two samples. A fall
// from 12,000,000 to 8,000,000 bytes over 2 seconds gives 2,000,000 bytes per second. Growth hides
// the drain, so it clears the speed instead of yielding a negative one.
void RenterdLiveStateRefresher::sampleObservedUploadDrain()
{
    const auto state = needs_.liveState.get();
    const std::uint64_t local = state.backupBucketBufferedPackedBytesUsed + state.backupBucketUnfinishedObjectBytesUsed +
                                state.warpBucketUnfinishedObjectBytesUsed;
    const auto at = now();
    const auto clearSpeed = [this] {
        needs_.updateLiveState([](RenterdLiveState& record) {
            record.observedNetworkUploadBytesPerSecond = 0;
            record.observedNetworkUploadSpeedAt.reset();
        });
    };
    const auto takeSample = [&] {
        lastObservedNetworkUploadLocalBytes_ = local;
        lastObservedNetworkUploadSampleDate_ = at;
    };
    // With nothing left to drain the baseline is forgotten too, so the next upload begins with a
    // fresh sample and its speed is not averaged over the idle time.
    if (!state.isAwaitingUploadFinalization && local == 0) {
        clearSpeed();
        lastObservedNetworkUploadLocalBytes_.reset();
        lastObservedNetworkUploadSampleDate_.reset();
        return;
    }
    if (!lastObservedNetworkUploadLocalBytes_ || !lastObservedNetworkUploadSampleDate_) {
        clearSpeed();
        takeSample();
        return;
    }
    const double interval = std::chrono::duration<double>(at - *lastObservedNetworkUploadSampleDate_).count();
    const auto previous = *lastObservedNetworkUploadLocalBytes_;
    // An interval this short, or a negative one after a clock step, would give an absurd speed.
    // The baseline still moves on while the published speed stays as it was, so bytes drained
    // within such an interval enter no speed.
    if (interval <= 0.05) {
        takeSample();
        return;
    }
    // The subtraction is unsigned and would wrap if local were the larger value, hence the test
    // first.
    if (local < previous) {
        const double speed = static_cast<double>(previous - local) / interval;
        needs_.updateLiveState([&](RenterdLiveState& record) {
            record.observedNetworkUploadBytesPerSecond = speed;
            record.observedNetworkUploadSpeedAt = at;
        });
    } else if (local > previous) {
        clearSpeed();
    } else if (state.observedNetworkUploadSpeedAt && at - *state.observedNetworkUploadSpeedAt > 8s) {
        // While the byte count stands still, the last speed stays visible for up to 8 seconds,
        // which bridges pauses between samples.
        clearSpeed();
    }
    // The baseline moves on every pass, so a speed covers the latest interval and not the whole
    // upload.
    takeSample();
}

// The flag comes first because both the drain sampling and the description read it from the live
// state. The text is built while the lambda is being created, before the update itself begins.
void RenterdLiveStateRefresher::publishUploadFinalizationState()
{
    refreshUploadFinalizationState();
    sampleObservedUploadDrain();
    needs_.updateLiveState([text = operationDescription()](RenterdLiveState& state) {
        state.currentOperationDescription = text;
    });
}

void RenterdLiveStateRefresher::resetLiveWorkerStatistics()
{
    needs_.updateLiveState([](RenterdLiveState& state) { state.clearWorkerStatistics(); });
}

// The counters are running totals, so activity shows as a rise against the previous reading. The
// first reading is a mere baseline. From 500 to 800 the activity time becomes at, an equal reading
// keeps the older time, and from 800 to 100 the time is cleared.
void RenterdLiveStateRefresher::recordHostTransferCounters(const RenterdBandwidthSettingsResponse& settings, Time at)
{
    const auto dated = [at](const std::optional<std::uint64_t>& previous, std::uint64_t counter,
                            std::optional<Time>& activity) {
        if (!previous)
            return;
        if (*previous < counter)
            activity = at;
        else if (*previous > counter)
            activity.reset(); // the daemon's counter started again
    };
    needs_.updateLiveState([&](RenterdLiveState& state) {
        dated(lastObservedNetworkHostUploadBytesTransferred_, settings.uploadBytesTransferred,
              state.lastNetworkHostUploadActivityAt);
        dated(lastObservedNetworkHostDownloadBytesTransferred_, settings.downloadBytesTransferred,
              state.lastNetworkHostDownloadActivityAt);
        state.networkHostUploadBytesTransferred = settings.uploadBytesTransferred;
        state.networkHostDownloadBytesTransferred = settings.downloadBytesTransferred;
    });
    // Stored after the update above, because the comparison there still needs the previous
    // counters.
    lastObservedNetworkHostUploadBytesTransferred_ = settings.uploadBytesTransferred;
    lastObservedNetworkHostDownloadBytesTransferred_ = settings.downloadBytesTransferred;
}

void RenterdLiveStateRefresher::capNetworkSpeedsToBandwidthLimits()
{
    // A pause shows zero whatever was measured, and a limit of zero or less means no ceiling. A
    // limit of 1,250,000 bytes per second caps the display at 10 megabits per second. A negative
    // speed becomes zero.
    const auto capped = [](double speed, std::int64_t limit, bool paused) {
        if (paused)
            return 0.0;
        double value = speed > 0 ? speed : 0.0;
        // Display only: a limit in bytes per second as decimal megabits per second.
        const double ceiling = static_cast<double>(limit) * 8.0 / 1000000.0;
        if (limit > 0 && ceiling < value)
            value = ceiling;
        return value;
    };
    needs_.updateLiveState([&](RenterdLiveState& state) {
        state.networkUploadSpeedMegabitsPerSecond = capped(state.networkUploadSpeedMegabitsPerSecond,
                                                           state.bandwidthUploadBytesPerSecond, state.isBandwidthPaused);
        state.networkDownloadSpeedMegabitsPerSecond = capped(
            state.networkDownloadSpeedMegabitsPerSecond, state.bandwidthDownloadBytesPerSecond, state.isBandwidthPaused);
    });
}

RenterdWorkerAccountReadiness
RenterdLiveStateRefresher::workerAccountReadiness(const std::vector<RenterdWorkerAccountResponse>& accounts) const
{
    RenterdWorkerAccountReadiness readiness;
    readiness.totalCount = static_cast<std::int64_t>(accounts.size());
    readiness.readyCount = std::count_if(accounts.begin(), accounts.end(),
                                         [](const RenterdWorkerAccountResponse& account) { return account.isReady(); });
    readiness.requiresSyncCount = readiness.totalCount - readiness.readyCount;
    // An empty list needs 1 ready account, so it can never pass as ready. Otherwise the need is
    // the shard count, at least 15, but no more than there are accounts: 40 accounts with 30
    // shards need 30, 20 accounts with 10 shards need 15, and 8 accounts need all 8.
    readiness.requiredReadyCount =
        accounts.empty()
            ? 1
            : std::min(readiness.totalCount,
                       std::max<std::int64_t>(needs_.liveState.get().requiredUploadShardCount, 15));
    readiness.isReady = readiness.readyCount >= readiness.requiredReadyCount;
    return readiness;
}

namespace {

// Daemon work that a restart nobody asked for must not disturb.
bool isDaemonWorkIdle(const RenterdObjectTransfer& transfer)
{
    // The depth counters are checked besides the session flag, so a pending commit wait blocks a
    // restart even when no session is reported active.
    return transfer.activeUploadFinalizationCount() == 0 && transfer.durableBackupUploadSessionDepth() == 0 &&
           transfer.durableNetworkCommitWaitDepth() == 0 && !transfer.isDurableBackupUploadSessionActive();
}

// The gate leaves room for a catch-up restart when it is idle, or when only a compact-consensus wait
// that may be cancelled holds it: that wait keeps polling through the restart.
bool gateAllowsCatchUpRestart(const RenterdLiveStateRefresher::Needs& needs)
{
    const auto kind = needs.operationGateState().activeKind;
    if (kind == TessellariumOperationKind::idle)
        return true;
    const auto& state = needs.liveState.get();
    // Seed recovery holds the gate for other steps as well, so the preparation must be under way
    // and cancellable, and no replacement of the renterd state may be running. Any other kind of
    // operation refuses the restart.
    return kind == TessellariumOperationKind::seedRecovery &&
           state.isPreparingConsensusForRecoveredMetadata && state.canCancelRecoveredMetadataPreparation &&
           !needs.supervisor().isRenterdStateReplacementActive();
}

} // namespace

// Meant to be called repeatedly with a fresh live state. Progress is the larger of block height
// and wallet scan height, with negatives read as zero: block 100 and scan 120 give 120. Once that
// figure has stood still for 60 seconds, and nothing else is in the way, one recovery task is
// started.
void RenterdLiveStateRefresher::trackConsensusSyncProgress(const RenterdLaunchConfiguration& configuration,
                                                           const std::string& apiPassword)
{
    // Returns before any bookkeeping, so a freeze neither counts as progress nor resets the stall
    // clock.
    if (needs_.isOwnerFreezeActive())
        return;
    const auto state = needs_.liveState.get();
    std::uint64_t height = state.blockHeight ? static_cast<std::uint64_t>(std::max<std::int64_t>(*state.blockHeight, 0)) : 0;
    if (state.walletScanHeight && *state.walletScanHeight > 0 && static_cast<std::uint64_t>(*state.walletScanHeight) > height)
        height = static_cast<std::uint64_t>(*state.walletScanHeight);
    // While synced, every pass renews the clock, so a stall is timed from the moment sync is lost.
    // Any different height counts as progress, a lower one included, and clearing the recovery
    // height allows another restart later.
    if (state.isConsensusSynced || !lastConsensusSyncProgressHeight_ || *lastConsensusSyncProgressHeight_ != height) {
        lastConsensusSyncProgressHeight_ = height;
        lastConsensusSyncProgressDate_ = now();
        lastConsensusSyncStallRecoveryHeight_.reset();
        needs_.updateLiveState([at = lastConsensusSyncProgressDate_](RenterdLiveState& record) {
            record.consensusSyncLastProgressAt = at;
            record.lastConsensusSyncStallRecoveryHeight.reset();
        });
        return;
    }
    // The chain syncs and has not moved since the last progress.
    const auto& supervisor = needs_.supervisor();
    // The stored handle is checked as well as the flag, because the flag drops shortly before the
    // task itself has finished.
    const bool taskStored = consensusSyncStallRecoveryTask_.isValid() && !consensusSyncStallRecoveryTask_.isFinished();
    // The recovery height limits this to one attempt per stalled height: after a try at block
    // 5000, the next needs a changed height or a synced chain in between. At least one peer is
    // required, and a height of zero is not treated as a stall.
    const bool mayRestart = height > 0 && state.isApiResponsive && state.syncerPeerCount >= 1 &&
                            !isRecoveringConsensusSyncStall_ && !taskStored &&
                            !supervisor.isPreparingLaunch() && !supervisor.isStartupTaskRunning() &&
                            gateAllowsCatchUpRestart(needs_) && isDaemonWorkIdle(needs_.objectTransfer()) &&
                            lastConsensusSyncStallRecoveryHeight_ != std::optional<std::uint64_t>(height) &&
                            now() - lastConsensusSyncProgressDate_ >= 60s;
    if (!mayRestart)
        return;
    const auto started = now();
    // The attempt is marked before the task exists, so the next pass already finds this height as
    // tried and the clock restarted.
    lastConsensusSyncStallRecoveryHeight_ = height;
    lastConsensusSyncProgressDate_ = started;
    needs_.updateLiveState([&](RenterdLiveState& record) {
        record.lastConsensusSyncStallRecoveryHeight = height;
        record.lastConsensusSyncStallRecoveryAt = started;
        ++record.consensusSyncStallRecoveryCount;
    });
    isRecoveringConsensusSyncStall_ = true;
    // The lifetime token is tested before the object is touched, since the task may first run
    // after the service is gone. Configuration and password are captured as copies because the
    // caller's references need not live that long.
    consensusSyncStallRecoveryTask_ =
        TaskHandle<void>::start([this, weak = needs_.serviceLifetime, height, configuration,
                                 apiPassword](std::stop_token token) -> QCoro::Task<void> {
            if (weak.expired())
                co_return;
            co_await recoverStalledConsensusSync(height, configuration, apiPassword, token);
        });
}

QCoro::Task<void> RenterdLiveStateRefresher::recoverStalledConsensusSync(std::uint64_t stalledHeight,
                                                                         RenterdLaunchConfiguration configuration,
                                                                         std::string apiPassword,
                                                                         std::stop_token token)
{
    // A local copy of the token, because needs_ itself belongs to the object whose end it reports.
    const auto weak = needs_.serviceLifetime;
    auto& supervisor = needs_.supervisor();
    // The lifetime test must stay first: once it fails, the short circuit keeps the supervisor and
    // needs_ from being read.
    const auto mayGoOn = [&] {
        return !weak.expired() && !supervisor.didPrepareForApplicationTermination() &&
               !token.stop_requested() && !needs_.isOwnerFreezeActive();
    };
    // The gate and the daemon's work are checked again because either may have changed since the
    // task was scheduled. Each exit lowers the flag while the object lives, otherwise no later
    // recovery could start. The height remains marked as tried.
    if (!mayGoOn() || !gateAllowsCatchUpRestart(needs_) || !isDaemonWorkIdle(needs_.objectTransfer())) {
        if (!weak.expired())
            isRecoveringConsensusSyncStall_ = false;
        co_return;
    }
    const auto height = std::to_string(stalledHeight);
    needs_.updateLiveState([&](RenterdLiveState& state) {
        state.currentOperationDescription = "Recovering Ziz3 Oreve sync at block " + height + ".";
    });
    needs_.logAction("Consensus catch-up made no progress within the bounded recovery window at block " +
                     height + ". Restarting renterd once from its committed database state.");
    try {
        auto stopping = needs_.stopRenterd(true);
        co_await stopping;
    } catch (...) {
        // A stop that failed leaves the start below to find the daemon as it is.
    }
    // During the wait above the service may have ended, or a freeze, cancellation or shutdown may
    // have begun, and the daemon must not be started again then.
    if (!mayGoOn()) {
        if (!weak.expired())
            isRecoveringConsensusSyncStall_ = false;
        co_return;
    }
    try {
        needs_.startRenterdIfAllowed(true, false, false);
        auto waiting = supervisor.waitForAPIResponse(configuration, apiPassword,
                                                     "renterd did not become responsive after consensus catch-up recovery.",
                                                     true, 60.0, token);
        co_await waiting;
        // Reached when the wait for the API ended without an exception, so the success line is not
        // written for a start that merely was requested.
        if (!weak.expired() && !token.stop_requested() && !needs_.isOwnerFreezeActive())
            needs_.logAction("Consensus catch-up recovery restarted renterd successfully from block " +
                             height + ".");
    } catch (const std::exception& error) {
        // A cancelled wait is an expected end and is not recorded as an error. The exception is
        // swallowed either way, so the flag is still lowered below.
        if (!weak.expired() && !isCancellationLikeError(std::current_exception()))
            needs_.recordLastError(std::string("Ziz3 Oreve sync recovery could not restart renterd: ") +
                                   error.what());
    } catch (...) {
    }
    if (!weak.expired())
        isRecoveringConsensusSyncStall_ = false;
}

// Hands the running task to the caller, who can wait for its end. Cancelling merely requests the
// stop; the coroutine notices it at its next check or through the token passed to the API wait.
TaskHandle<void> RenterdLiveStateRefresher::takeConsensusSyncStallRecoveryTask()
{
    consensusSyncStallRecoveryTask_.cancel();
    isRecoveringConsensusSyncStall_ = false;
    return std::move(consensusSyncStallRecoveryTask_);
}

// Compares each snapshot with the one recorded before it, so every change is reported once. Spend,
// paid capacity and cleanup-pending bytes are looked at in turn before the new snapshot replaces
// the old.
void RenterdLiveStateRefresher::recordStorageAccounting(const RenterdNetworkUsageAndSpendingSnapshot& snapshot)
{
    needs_.updateLiveState([at = now()](RenterdLiveState& state) { state.lastAccountingSnapshotDate = at; });
    if (!lastRecordedAccountingSnapshot_) {
        // The first recorded snapshot is the baseline: what was spent before it is no news.
        lastRecordedAccountingSnapshot_ = snapshot;
        lastNetworkUsageAndSpendingSnapshot_ = snapshot;
        return;
    }
    const auto previous = *lastRecordedAccountingSnapshot_;
    recordSpendActivity(spendDeltaBetween(previous, snapshot), snapshot);
    logPaidCapacityIncrease([this](const std::string& message) { needs_.logAction(message); }, previous,
                            snapshot);
    if (snapshot.networkPrunableBytes < previous.networkPrunableBytes) {
        const std::uint64_t drop = previous.networkPrunableBytes - snapshot.networkPrunableBytes;
        // Growth of retained data explains the drop as reuse, up to the size of the drop. If
        // prunable falls from 100 to 60 while retained rises from 500 to 525, 25 is reused and 15
        // stays unexplained; with a rise of 70 all 40 count as reused.
        const std::uint64_t reused = snapshot.networkRetainedBytes > previous.networkRetainedBytes
                                         ? std::min(snapshot.networkRetainedBytes - previous.networkRetainedBytes, drop)
                                         : 0;
        const std::uint64_t unexplained = drop - reused;
        // While a pruning lease is active the drop may come from the pruning itself, so neither
        // line is logged.
        if (!worthwhilePruning_->isLeaseActive()) {
            const auto remaining = fileStyleByteCount(snapshot.networkReclaimablePrunableBytes);
            if (reused > 0)
                needs_.logAction(
                    "ZIRE REUSE reused " + fileStyleByteCount(reused) +
                    " of cleanup-pending paid capacity for retained data. Remaining reclaimable: " +
                    remaining + ".");
            if (unexplained > 0)
                needs_.logAction(
                    "ZIRE CAPACITY reconciled " + fileStyleByteCount(unexplained) +
                    " of cleanup-pending accounting without classifying it as a completed prune. "
                    "Remaining reclaimable: " +
                    remaining + ".");
        }
    }
    // Replaced even when nothing was logged, so a drop seen during a lease is not reported again
    // afterwards.
    lastRecordedAccountingSnapshot_ = snapshot;
    lastNetworkUsageAndSpendingSnapshot_ = snapshot;
}

void RenterdLiveStateRefresher::recordSpendActivity(const RenterdNetworkSpendDelta& delta,
                                                    const RenterdNetworkUsageAndSpendingSnapshot& snapshot)
{
    const auto total = spendDeltaTotalHastings(delta);
    // Without a readable, non-zero total nothing is recorded, not even for categories that could
    // be read on their own.
    if (!total || *total == "0")
        return;
    const auto stored = fileStyleByteCount(snapshot.networkStorageBytesUsed);
    const auto prunable = fileStyleByteCount(snapshot.networkPrunableBytes);
    const auto retained = fileStyleByteCount(snapshot.networkRetainedBytes);
    // The calls need no tests of their own, because recordSpendCategory skips an amount of zero.
    recordSpendCategory(delta.contractPriceHastings, "contract setup",
                        std::to_string(snapshot.activeContractCount) + " active contracts");
    recordSpendCategory(delta.fundAccountSpendHastings, "worker account funding", "funds renterd upload workers");
    // The detail describes everything stored at present, not what this particular spend paid for;
    // the sector count is the byte total rounded up.
    recordSpendCategory(delta.uploadSpendHastings, "upload/storage write",
                        "occupied " + stored + " across ~" +
                            std::to_string(sectorCountForBytes(snapshot.networkStorageBytesUsed)) +
                            " sector(s); retained " + retained);
    recordSpendCategory(delta.deletionSpendHastings, "deletion/prune",
                        "to prune " + prunable + " across ~" +
                            std::to_string(sectorCountForBytes(snapshot.networkPrunableBytes)) +
                            " sector(s); retained " + retained);
    recordSpendCategory(delta.sectorRootsSpendHastings, "sector-root lookup", "used by renterd maintenance and pruning");
}

// Returns whether the amount was recorded. The activity count grows per category, so one snapshot
// in which three categories rose adds 3.
bool RenterdLiveStateRefresher::recordSpendCategory(const std::string& amountHastings, const std::string& category,
                                                    const std::string& detail)
{
    const auto amount = Decimal::parse(amountHastings);
    if (!amount || amount->signum() <= 0)
        return false;
    const auto text = formatHastingsAsCoins(amountHastings, 6, 4);
    needs_.updateLiveState([&](RenterdLiveState& state) {
        state.lastSpendActivityDate = now();
        ++state.spendActivityCountSinceLaunch;
        state.lastSpendActivityDescription = text + " \u2022 " + category;
    });
    needs_.logAction("ZIRE " + text + " - " + category + " - " + detail);
    return true;
}

// A pass that reclaimed nothing leaves the date and description of the last real prune in place.
void RenterdLiveStateRefresher::recordPrunedBytes(std::uint64_t reclaimedBytes, std::uint64_t remainingBytes)
{
    if (reclaimedBytes == 0)
        return;
    // The running total lives in the member and the record receives a copy: passes of 10 and then
    // 5 bytes publish 10 and then 15.
    observedNetworkPrunedBytesSinceLaunch_ += reclaimedBytes;
    lastObservedNetworkPruneDate_ = now();
    needs_.updateLiveState([&](RenterdLiveState& state) {
        state.networkPrunedBytesSinceLaunch = observedNetworkPrunedBytesSinceLaunch_;
        state.lastObservedPruneDate = lastObservedNetworkPruneDate_;
        state.lastPruneActivityDescription = "Reclaimed " + fileStyleByteCount(reclaimedBytes);
    });
    needs_.logAction("ZIRE PRUNE reclaimed " + fileStyleByteCount(reclaimedBytes) +
                     " in one bounded idle contract pass. Remaining reclaimable: " +
                     fileStyleByteCount(remainingBytes) + ".");
}

void RenterdLiveStateRefresher::invalidateStorageUsageCaches()
{
    // The next accounting pass lists the bucket again and starts the footprint and the protected
    // health from empty figures until their own refreshes measure them.
    cachedBackupBucketSummary_.reset();
    lastBackupBucketUsageRefreshDate_ = Time{};
    // Every file a backup uploads ends here: while its session lasts, the listing taken in flight
    // keeps its spacing, or every pass between two files would list the whole bucket again.
    if (!needs_.objectTransfer().isDurableBackupUploadSessionActive())
        inFlightBucketListing_.reset();
    storageUsageCachesInvalidated_ = true;
    // Grows on every call, so a generation noted earlier differs afterwards even if the flag was
    // already set.
    ++storageUsageGeneration_;
    cachedProtectedObjectHealthSnapshot_ = RenterdProtectedObjectHealthSnapshot::empty();
    // Snapshot, digest and revision describe the same selection and are reset together; an old
    // digest beside the empty snapshot would present the empty figures as belonging to the former
    // selection.
    cachedProtectedObjectReferenceSelectionDigest_ = digestOfEmptyCompleteProtectedObjectReferenceSelection();
    cachedProtectedObjectReferenceSelectionRevision_.reset();
    heldProtectedObjectHealthTally_.reset();
}

} // namespace tess
