/*
 * Runs passes that bring the published live state up to date, one pass at a time, and decides how
 * long to wait before the next. Requests from the loop, from callers and from the capacity
 * verification meet in refreshLiveState, which holds them in a single slot and drains it; callers
 * who need a result wait on continuations that the drain wakes through the event loop. A failed
 * consensus read leads from the pass to the supervisor, which is told only after the process table
 * has been asked whether the daemon is gone. Beside the passes run two background jobs, the disk
 * usage measurement and the contract capacity verification, each held in its own task handle. The
 * shared members carry no locks, and suspended work brings along a weak reference to the service's
 * lifetime and a stop token to learn whether it may still go on.
 */
#include "renterd/livestate/RenterdLiveStateRefresher.h"

#include "core/TessellariumOperationGate.h"
#include "core/TessellariumSettingsProviding.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/RunDetached.h"
#include "core/runtime/Sleep.h"
#include "platform/EventLoop.h"
#include "platform/Plist.h"
#include "platform/TimeSource.h"
#include "platform/process/ChildProcess.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/configuration/RenterdConfigurationPolicy.h"
#include "renterd/livestate/RenterdDataDirectoryDiskUsage.h"
#include "renterd/livestate/RenterdLiveStateSupervision.h"
#include "renterd/livestate/RenterdWorthwhilePruning.h"
#include "renterd/records/RenterdContractRecords.h"
#include "renterd/records/RenterdStateRecords.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"
#include "renterd/supervisor/RenterdProcessTable.h"

#include <algorithm>

namespace tess {

using namespace std::chrono_literals;

namespace {

// A handle stays valid after its task has ended, until it is replaced, so validity alone would
// report an ended loop or verification as still running.
bool isStored(const TaskHandle<void>& task)
{
    return task.isValid() && !task.isFinished();
}

} // namespace

// The cache is loaded through needs_, not through the parameter, which has been moved from by
// then. This works because needs_ is declared before the cache in the class and is therefore
// initialized first.
RenterdLiveStateRefresher::RenterdLiveStateRefresher(Needs needs)
    : needs_(std::move(needs)),
      contractCapacityCache_(RenterdContractCapacityCache::loadSaved(needs_.settings))
{
    worthwhilePruning_ = std::make_unique<RenterdWorthwhilePruning>(needs_.pruning);
}

// The waiters are moved into the posted callback, which captures nothing else, so it can run after
// this object is gone. Each waiter then gets a CancellationError, which the waiting methods here
// catch and answer by returning without another look at the members.
RenterdLiveStateRefresher::~RenterdLiveStateRefresher()
{
    liveStateRefreshTask_.cancel();
    diskUsageRefreshTask_.cancel();
    contractCapacityRefreshTask_.cancel();
    // A waiter goes on later, as if stopped, and touches nothing of what is being destroyed.
    eventloop::postToMainThread([waiters = std::move(refreshEndWaiters_)] {
        for (const auto& waiter : waiters)
            waiter.resumeThrowing(std::make_exception_ptr(CancellationError()));
    });
}

// The continuation is put on the list before the coroutine suspends, so a pass that ends
// afterwards finds it. One registration gives one wake, and a wake says only that something moved
// on: callers test their condition again and register anew.
QCoro::Task<void> RenterdLiveStateRefresher::waitForRefreshToAdvance(std::stop_token token)
{
    Continuation<void> advanced(token);
    refreshEndWaiters_.push_back(advanced);
    co_await advanced;
}

void RenterdLiveStateRefresher::notifyRefreshWaiters()
{
    if (refreshEndWaiters_.empty())
        return;
    // Later, from the event loop: a waiter that goes on at once would run inside the drain's bookkeeping.
    eventloop::postToMainThread([waiters = std::exchange(refreshEndWaiters_, {})] {
        for (const auto& waiter : waiters)
            waiter.resume();
    });
}

bool RenterdLiveStateRefresher::isRefreshScheduled() const
{
    return isStored(liveStateRefreshTask_);
}

// Only the loop's handle is given up. A request in the slot stays there, so a drain that is under
// way can still serve it.
void RenterdLiveStateRefresher::endRefreshTask()
{
    liveStateRefreshTask_ = TaskHandle<void>();
}

// With the slot empty, a drain under way finds no request for a second pass and ends after the one
// it is running.
void RenterdLiveStateRefresher::stopRefresh()
{
    liveStateRefreshTask_ = TaskHandle<void>();
    queuedLiveStateRefreshRequest_.reset();
}

TaskHandle<void> RenterdLiveStateRefresher::takeRefreshTask()
{
    queuedLiveStateRefreshRequest_.reset();
    liveStateRefreshTask_.cancel();
    return std::exchange(liveStateRefreshTask_, TaskHandle<void>());
}

TaskHandle<void> RenterdLiveStateRefresher::takeContractCapacityRefreshTask()
{
    contractCapacityRefreshTask_.cancel();
    return std::exchange(contractCapacityRefreshTask_, TaskHandle<void>());
}

void RenterdLiveStateRefresher::cancelContractCapacityRefresh()
{
    // This asks for a valid handle, not a running task: a refresh that finished but was never
    // replaced also counts, so what it changed is compared and saved here too.
    const bool wasRefreshing = contractCapacityRefreshTask_.isValid();
    contractCapacityRefreshTask_ = TaskHandle<void>();
    // What a cancelled refresh verified before it was stopped is kept for the next launch.
    if (wasRefreshing && contractCapacityCache_ != contractCapacityCacheAtRefreshStart_) {
        const auto json = contractCapacityCache_.encode();
        needs_.settings.setValue(plist::Value(std::vector<std::uint8_t>(json.begin(), json.end())),
                                 kRenterdContractCapacityCacheSettingsKey);
        // The saved state becomes the new baseline, so the comparison above does not take it for
        // unsaved change.
        contractCapacityCacheAtRefreshStart_ = contractCapacityCache_;
    }
}

void RenterdLiveStateRefresher::startContractCapacityRefresh(
    std::function<QCoro::Task<void>(std::stop_token)> body)
{
    contractCapacityRefreshTask_ = TaskHandle<void>();
    // The baseline is copied before the new task starts, since the body may change the cache as
    // soon as it runs, and cancelContractCapacityRefresh could then no longer see those changes.
    contractCapacityCacheAtRefreshStart_ = contractCapacityCache_;
    contractCapacityRefreshTask_ =
        TaskHandle<void>::start([body = std::move(body)](std::stop_token token) -> QCoro::Task<void> {
            try {
                co_await body(token);
            } catch (...) {
                // A refresh that fails keeps what it recorded; the next one tries again.
            }
        });
}

bool RenterdLiveStateRefresher::isContractCapacityRefreshRunning() const
{
    return isStored(contractCapacityRefreshTask_);
}

// The entry replaces the old one as a whole and only in memory. The caller merges in whatever must
// survive and saves the cache, as verifyContractCapacities does.
void RenterdLiveStateRefresher::recordContractCapacity(const std::string& contractID,
                                                       const RenterdContractCapacityCacheEntry& entry)
{
    contractCapacityCache_.entriesByContractID[contractID] = entry;
}

RenterdContractPaidCapacity
RenterdLiveStateRefresher::contractCapacity(const std::vector<RenterdContractResponse>& contracts,
                                            const RenterdLaunchConfiguration& configuration,
                                            const std::string& apiPassword)
{
    // Under the freeze the method leaves before the sync and the save, as both would change stored
    // state.
    if (needs_.isOwnerFreezeActive())
        return contractCapacityCache_.paidCapacity(contracts);
    if (contractCapacityCache_.syncWithActiveContracts(contracts))
        contractCapacityCache_.save(needs_.settings);
    // The figure is taken before any verification starts, so the caller gets what is known now
    // without waiting. Capacities verified in the background show up in a later call.
    auto capacity = contractCapacityCache_.paidCapacity(contracts);
    // One verification at a time; what falls due meanwhile waits for the next call.
    if (isContractCapacityRefreshRunning())
        return capacity;
    auto due = contractCapacityCache_.contractsDueForVerification(contracts, now(), std::chrono::hours(6));
    if (due.empty())
        return capacity;
    // The generation is copied when the work is handed out. The verification compares it with the
    // live value, so a database replaced in between ends the work instead of letting old contracts
    // be recorded against the new state.
    const auto generation = needs_.liveStateDatabaseGeneration;
    startContractCapacityRefresh([this, weak = needs_.serviceLifetime, due = std::move(due), configuration,
                                  apiPassword, generation](std::stop_token token) -> QCoro::Task<void> {
        if (weak.expired())
            co_return;
        co_await verifyContractCapacities(due, configuration, apiPassword, generation, token);
    });
    return capacity;
}

QCoro::Task<void> RenterdLiveStateRefresher::verifyContractCapacities(std::vector<std::string> contractIDs,
                                                                      RenterdLaunchConfiguration configuration,
                                                                      std::string apiPassword,
                                                                      std::uint64_t generation, std::stop_token token)
{
    const auto weak = needs_.serviceLifetime;
    // Asked before each contract and around each retry pause. The lifetime comes first, so that
    // needs_ is not read once the service has gone.
    const auto current = [&] {
        return !weak.expired() && !token.stop_requested() &&
               needs_.liveStateDatabaseGeneration == generation && !needs_.isOwnerFreezeActive();
    };
    std::int64_t verified = 0;
    for (const auto& contractID : contractIDs) {
        if (!current())
            co_return;
        // The attempt is marked and saved before the read, so it is on record even when the read
        // fails or the task is stopped halfway.
        contractCapacityCache_.markVerificationAttempt(contractID, now());
        contractCapacityCache_.save(needs_.settings);
        std::optional<RenterdContractRevisionResponse> revision;
        // The first try runs at once, the second after 500 ms and the third after another 1000 ms.
        // A contract whose three reads fail thus costs 1.5 s of pauses, plus the 250 ms that
        // follow every contract.
        for (int attempt = 0; attempt < 3 && !revision; ++attempt) {
            if (!current())
                co_return;
            if (attempt > 0) {
                try {
                    auto pause = sleepFor(attempt == 1 ? 500ms : 1000ms, token);
                    co_await pause;
                } catch (const CancellationError&) {
                    co_return;
                }
                if (!current())
                    co_return;
            }
            try {
                auto reading = needs_.client.getContractRevision(contractID, configuration.httpAddress,
                                                                 apiPassword, token);
                revision = co_await reading;
            } catch (...) {
                // Tried again, at most twice; then the contract waits for its next turn.
            }
        }
        // The stop token is left out here on purpose of the data: a revision that had already
        // arrived when the stop came is still recorded. A gone service, a new generation or the
        // freeze discards it.
        if (weak.expired() || needs_.liveStateDatabaseGeneration != generation ||
            needs_.isOwnerFreezeActive())
            co_return;
        if (revision) {
            const auto at = now();
            // The entry is looked up only now, after the reads have suspended, because the active
            // contracts may have been synced meanwhile. The largest of three values is kept, so a
            // capacity never shrinks here: with 40 cached, a size of 30 and a capacity of 35, it
            // stays 40. Both dates get the same instant.
            const auto& entries = contractCapacityCache_.entriesByContractID;
            // A contract that left the cache meanwhile (it is no longer active) is not recorded again.
            if (const auto found = entries.find(contractID); found != entries.end())
                recordContractCapacity(
                    contractID,
                    {std::max({found->second.capacityBytes, revision->size, revision->capacity}), at, at});
            contractCapacityCache_.save(needs_.settings);
            ++verified;
        }
        try {
            auto pause = sleepFor(250ms, token);
            co_await pause;
        } catch (const CancellationError&) {
            co_return;
        }
    }
    // Without a single revision read there is nothing to report and no reason for another pass.
    if (verified == 0 || weak.expired())
        co_return;
    needs_.logAction("ZIRE Verified paid storage capacity for " + std::to_string(verified) +
                     " active Ziz3 Oreve contract" + (verified == 1 ? "" : "s") + ".");
    if (token.stop_requested() || needs_.supervisor().didPrepareForApplicationTermination() ||
        needs_.isOwnerFreezeActive())
        co_return;
    try {
        // The pass that started this work was given the older capacity, so a new one is requested
        // to pick up the raised figures. It does not insist on completion, and a failure here must
        // not undo the verification that is already saved.
        auto refreshing = requestLiveStateRefresh(false, token);
        co_await refreshing;
    } catch (...) {
    }
}

bool RenterdLiveStateRefresher::applyAccountStateUpdate(const TessellariumAccountStateUpdate& update)
{
    // The new state is worked out on a copy, so an update that throws leaves the published record
    // as it was. An update that changes nothing is not published.
    const auto current = needs_.liveState.get().accountState;
    const auto next = applying(current, update);
    if (next == current)
        return false;
    needs_.updateLiveState([&](RenterdLiveState& state) { state.accountState = next; });
    return true;
}

void RenterdLiveStateRefresher::dropContractCapacityRefresh()
{
    contractCapacityRefreshTask_ = TaskHandle<void>();
}

// The order matters: cancelling may still save the old cache, and the empty one written last
// replaces it. The baseline is emptied as well, so a later cancel sees no difference. A
// verification still winding down finds no entry for its contract and records nothing.
void RenterdLiveStateRefresher::forgetContractCapacitiesOfReplacedState()
{
    cancelContractCapacityRefresh();
    contractCapacityCache_ = RenterdContractCapacityCache::empty();
    contractCapacityCacheAtRefreshStart_ = contractCapacityCache_;
    contractCapacityCache_.save(needs_.settings);
}

void RenterdLiveStateRefresher::scheduleLiveStateRefresh(const RenterdLaunchConfiguration& configuration,
                                                         const std::string& apiPassword)
{
    if (needs_.supervisor().didPrepareForApplicationTermination() || needs_.isOwnerFreezeActive())
        return;
    // The new task takes the place of the stored one, so this object holds one loop at a time.
    // Configuration and password are copied into the task because the references passed in may not
    // outlive the call.
    liveStateRefreshTask_ =
        TaskHandle<void>::start([this, weak = needs_.serviceLifetime, configuration,
                                 apiPassword](std::stop_token token) -> QCoro::Task<void> {
            if (!weak.expired())
                co_await runLiveStateRefreshLoop(configuration, apiPassword, token);
        });
}

QCoro::Task<void> RenterdLiveStateRefresher::refreshLiveState(RenterdLaunchConfiguration configuration,
                                                              std::string apiPassword, std::stop_token token)
{
    const auto refused = [this, &token] {
        return token.stop_requested() || needs_.supervisor().didPrepareForApplicationTermination() ||
               needs_.isOwnerFreezeActive();
    };
    if (refused())
        co_return;
    // The request goes into the slot before the check for a running drain; that is how an
    // overlapping call hands over its work and returns at once. A newer request overwrites an
    // older one: if A is running when B and then C arrive, the second pass serves C and B is never
    // run.
    queuedLiveStateRefreshRequest_ = QueuedLiveStateRefreshRequest{std::move(configuration), std::move(apiPassword)};
    if (isRefreshingLiveState_)
        co_return;
    const auto weak = needs_.serviceLifetime;
    isRefreshingLiveState_ = true;
    // A burst of requests costs at most two passes: the one running when they came and one more
    // with the newest of them.
    for (int pass = 0; pass < 2; ++pass) {
        if (refused() || !queuedLiveStateRefreshRequest_)
            break;
        auto request = std::move(*queuedLiveStateRefreshRequest_);
        queuedLiveStateRefreshRequest_.reset();
        // The number is given before the pass starts, so refreshLiveStateBegunNow can tell passes
        // begun before its call from later ones.
        const auto number = ++begunLiveStateRefreshPassCount_;
        try {
            // The local copy keeps the callable and its captures alive in this coroutine's frame
            // while the pass is suspended, even if needs_ is destroyed meanwhile.
            auto passStep = needs_.liveStateRefreshPass;
            co_await passStep(request.launchConfiguration, request.apiPassword, token);
        } catch (...) {
            // A pass reports what it found in the record; nothing reaches the requester.
        }
        if (weak.expired())
            co_return;
        // The counters move on for a failed pass too, otherwise those waiting for an end would go
        // on waiting after an error.
        ++completedLiveStateRefreshGeneration_;
        lastEndedLiveStateRefreshPassNumber_ = number;
        lastLiveStateRefreshEndedAt_ = now();
        notifyRefreshWaiters();
    }
    // The flag drops before the waiters posted by the last pass can run, since nothing suspends in
    // between. They then see that the drain is over and can start one of their own.
    isRefreshingLiveState_ = false;
    queuedLiveStateRefreshRequest_.reset();
    notifyRefreshWaiters();
}

QCoro::Task<void>
RenterdLiveStateRefresher::refreshLiveStateBegunNow(RenterdLaunchConfiguration configuration,
                                                    std::string apiPassword, std::stop_token token)
{
    const auto weak = needs_.serviceLifetime;
    const auto refused = [this, &token] {
        return token.stop_requested() || needs_.supervisor().didPrepareForApplicationTermination() ||
               needs_.isOwnerFreezeActive();
    };
    // If pass 4 is running, 4 have begun and 5 is wanted, so the end of pass 4 does not satisfy
    // the wait. If nothing is running, the next pass has the wanted number and a single round is
    // enough.
    const auto wanted = begunLiveStateRefreshPassCount_ + 1;
    while (!weak.expired() && !refused() && lastEndedLiveStateRefreshPassNumber_ < wanted) {
        if (!isRefreshingLiveState_) {
            co_await refreshLiveState(configuration, apiPassword, token);
            continue;
        }
        // The running drain takes the request into its next pass; a drain already in its last pass
        // ends without it, and the loop then runs a pass of its own.
        queuedLiveStateRefreshRequest_ = QueuedLiveStateRefreshRequest{configuration, apiPassword};
        try {
            co_await waitForRefreshToAdvance(token);
        } catch (const CancellationError&) {
            co_return;
        }
    }
}

QCoro::Task<void> RenterdLiveStateRefresher::requestLiveStateRefresh(bool waitForCompletion, std::stop_token token)
{
    const auto weak = needs_.serviceLifetime;
    const auto refused = [this, &token] {
        return token.stop_requested() || needs_.supervisor().didPrepareForApplicationTermination() ||
               needs_.isOwnerFreezeActive();
    };
    if (refused())
        co_return;
    // The configuration is optional because reading it may throw, and in that case there is
    // nothing to refresh against.
    std::optional<RenterdLaunchConfiguration> configuration;
    std::string password;
    try {
        configuration = needs_.currentLaunchConfiguration();
        password = needs_.localAPIPassword(*configuration);
    } catch (...) {
        co_return;
    }
    // Taken before the refresh, as the pass may complete inside the next call and the wait below
    // then ends at once. If a drain was already running, the end of its current pass is enough,
    // even though that pass began before this call.
    const auto startingGeneration = completedLiveStateRefreshGeneration_;
    co_await refreshLiveState(*configuration, password, token);
    if (!waitForCompletion)
        co_return;
    // The last condition ends the wait when no pass runs and none is queued; a request that was
    // refused or dropped would otherwise leave the caller waiting for an end that does not come.
    while (!weak.expired() && !token.stop_requested() &&
           !needs_.supervisor().didPrepareForApplicationTermination() &&
           completedLiveStateRefreshGeneration_ == startingGeneration &&
           (isRefreshingLiveState_ || queuedLiveStateRefreshRequest_)) {
        try {
            co_await waitForRefreshToAdvance(token);
        } catch (const CancellationError&) {
            co_return;
        }
    }
}

QCoro::Task<void> RenterdLiveStateRefresher::readConsensusPass(RenterdLaunchConfiguration configuration,
                                                               std::string apiPassword, std::stop_token token)
{
    const auto weak = needs_.serviceLifetime;
    auto reading = readConsensusState(configuration, apiPassword, token);
    const bool synced = co_await reading;
    if (synced && configurationPolicyStepsEnabled_) {
        auto steps = runConfigurationPolicySteps(configuration, apiPassword, token);
        co_await steps;
    }
    // These steps also run when the daemon is not synced or did not answer. The lifetime is tested
    // first because the policy steps may have suspended past the service's end, and the flag is a
    // member.
    if (weak.expired() || token.stop_requested() || !configurationPolicyStepsEnabled_)
        co_return;
    // Every pass ends with the post-recovery restart check; the syncer peers are looked after next.
    needs_.configurationPolicy().schedulePostRecoveryResourceRestart();
    needs_.configurationPolicy().scheduleAutomaticSyncerPeerRefresh(configuration, apiPassword);
}

QCoro::Task<bool> RenterdLiveStateRefresher::readConsensusState(RenterdLaunchConfiguration configuration,
                                                                std::string apiPassword, std::stop_token token)
{
    const auto weak = needs_.serviceLifetime;
    const auto isCurrent = [&] {
        return !weak.expired() && !token.stop_requested() && !needs_.isOwnerFreezeActive();
    };
    // The failure is carried out of the catch block because C++ allows no co_await inside a
    // handler, and dealing with a lost daemon needs one.
    std::exception_ptr failure;
    std::optional<RenterdConsensusStateResponse> consensus;
    try {
        consensus = co_await needs_.client.getConsensusState(configuration.httpAddress, apiPassword, token);
    } catch (...) {
        failure = std::current_exception();
    }
    if (weak.expired())
        co_return false;
    if (failure) {
        // A read that was cancelled says nothing about the daemon, so it is neither counted as an
        // API failure nor followed by a search for the process.
        if (isCancellationLikeError(failure))
            co_return false;
        needs_.supervisor().recordAPIRefreshFailure();
        if (isCurrent()) {
            auto handling = handleUnreachableDaemon(configuration, token);
            co_await handling;
        }
        co_return false;
    }
    // An answer that arrived is recorded even if a stop or the freeze came meanwhile, as it is
    // still a true reading. What follows acts on the daemon's state and so requires the pass to be
    // current.
    needs_.updateLiveState(
        [synced = consensus->synced, height = consensus->blockHeight](RenterdLiveState& state) {
            state.isApiResponsive = true;
            state.isConsensusSynced = synced;
            state.blockHeight = static_cast<std::int64_t>(height);
        });
    needs_.supervisor().recordAPIAnswer(true);
    if (!isCurrent())
        co_return false;
    // The wallet scan only matters while a recovered-metadata handoff waits for its commit.
    if (consensus->synced &&
        std::filesystem::exists(std::filesystem::symlink_status(
            std::filesystem::path(standardizedFilePath(configuration.dataDirectoryPath)) /
            "RecoveryBootstrap" / "RecoveredMetadataRestoreJournal.json"))) {
        // The check above looks at the journal's own directory entry, so a symbolic link counts
        // even if its target is missing. The height stays unset when the wallet read fails, and
        // the supervisor is then told so instead of being given a zero.
        std::optional<std::uint64_t> scanHeight;
        try {
            const auto wallet =
                co_await needs_.client.getWalletState(configuration.httpAddress, apiPassword, token);
            scanHeight = wallet.scanHeight;
        } catch (...) {
        }
        if (!isCurrent())
            co_return false;
        if (scanHeight)
            needs_.updateLiveState([scanned = static_cast<std::int64_t>(*scanHeight)](
                                       RenterdLiveState& state) { state.walletScanHeight = scanned; });
        needs_.supervisor().commitRecoveredMetadataHandoffIfSynced(consensus->blockHeight, consensus->synced,
                                                                   scanHeight, configuration);
    }
    co_return consensus->synced && isCurrent();
}

// An API that fails while the process still exists leads to no action here. Only a missing process
// is reported, on one of two paths: the process the supervisor manages is looked up by its
// identifier, and without one any matching daemon counts.
QCoro::Task<void> RenterdLiveStateRefresher::handleUnreachableDaemon(RenterdLaunchConfiguration configuration,
                                                                     std::stop_token token)
{
    const auto weak = needs_.serviceLifetime;
    const auto isCurrent = [&] {
        return !weak.expired() && !token.stop_requested() && !needs_.isOwnerFreezeActive();
    };
    auto& supervisor = needs_.supervisor();
    if (const auto process = supervisor.managedProcess()) {
        if (supervisor.isPreparingLaunch())
            co_return;
        const auto identifier = process->processIdentifier();
        bool alive = false;
        try {
            alive = co_await isMatchingDaemonProcessAlive(configuration, identifier, token);
        } catch (...) {
            // An unreadable table counts as not alive: the restart path reads it strictly again.
        }
        // The supervisor may have changed its process while the table was being read. The
        // comparison keeps the loss of the old process from being reported against a new one.
        if (!isCurrent() || alive || supervisor.managedProcess() != process)
            co_return;
        // A launch that had reached a stable API is treated as a running daemon that was lost, one
        // that had not as a launch that failed early.
        if (supervisor.didReachStableApiStateForCurrentLaunch())
            supervisor.handleRunningDaemonLost();
        else
            supervisor.handleManagedProcessDisappearedBeforeAPI(identifier);
        co_return;
    }
    if (supervisor.isPreparingLaunch() || supervisor.isStartupTaskRunning() ||
        supervisor.didRequestTermination())
        co_return;
    // Only a daemon that was running (adopted, or answering) can be lost: a refresh before any daemon
    // started (at every launch) finds nothing to reset and leaves the start to the launch.
    if (const auto& state = needs_.liveState.get(); !state.isProcessRunning && !state.isApiResponsive)
        co_return;
    bool running = false;
    try {
        running = co_await isAnyMatchingDaemonRunning(configuration, token);
    } catch (...) {
    }
    // The supervisor is asked again after the suspension, since a launch that began meanwhile must
    // not be reported as a loss.
    if (!isCurrent() || running || supervisor.managedProcess() || supervisor.isPreparingLaunch() ||
        supervisor.isStartupTaskRunning())
        co_return;
    supervisor.handleRunningDaemonLost();
}

// The first matching rule wins, so the order sets the priority. An upload being finalized gives
// 500 ms even during an operation, while a responsive but unsynced daemon gives 10 s even when a
// foreground operation is pending. An idle daemon without recent transfers, or one that does not
// answer while nothing else is going on, falls through to 15 s.
std::chrono::milliseconds
RenterdLiveStateRefresher::liveStateRefreshPause(const TessellariumOperationGateState& gate,
                                                 const RenterdLiveState& state,
                                                 std::chrono::system_clock::time_point now)
{
    if (state.isAwaitingUploadFinalization)
        return 500ms;
    if (gate.activeKind != TessellariumOperationKind::idle) {
        if (state.isApiResponsive)
            return state.isConsensusSynced ? 1000ms : 10000ms;
        return 1000ms;
    }
    if (state.isApiResponsive && !state.isConsensusSynced)
        return 10000ms;
    if (gate.pendingForegroundKind || state.isAutopilotMigrating || state.isAutopilotPruning)
        return 1000ms;
    // Each direction counts on its own: an old upload date does not hide a recent download.
    if (state.hasRecentHostUploadActivity(now) || state.hasRecentHostDownloadActivity(now))
        return 1000ms;
    return 15000ms;
}

QCoro::Task<void> RenterdLiveStateRefresher::runLiveStateRefreshLoop(RenterdLaunchConfiguration configuration,
                                                                     std::string apiPassword,
                                                                     std::stop_token token)
{
    const auto weak = needs_.serviceLifetime;
    while (true) {
        if (token.stop_requested() || needs_.supervisor().didPrepareForApplicationTermination() ||
            needs_.isOwnerFreezeActive())
            co_return;
        co_await refreshLiveState(configuration, apiPassword, token);
        if (weak.expired() || token.stop_requested())
            co_return;
        // Gate and state are read after the pass, so the pause follows what it just found. It
        // counts from the end of the pass: one that takes 3 s followed by a 15 s pause gives a
        // round of 18 s.
        const auto gate = needs_.operationGateState();
        const auto pause = liveStateRefreshPause(gate, needs_.liveState.get(), now());
        try {
            co_await sleepFor(pause, token);
        } catch (const CancellationError&) {
            co_return;
        }
    }
}

void RenterdLiveStateRefresher::refreshDataDirectoryDiskUsageIfDue(const std::filesystem::path& dataDirectory)
{
    // The date starts at the clock's epoch, so the first call is due at once.
    if (isRefreshingDiskUsage_ || now() - lastDiskUsageRefreshDate_ < std::chrono::seconds(60))
        return;
    // Set before the task starts, so a second call cannot begin another walk while this one is
    // pending. measureDataDirectoryDiskUsage clears it.
    isRefreshingDiskUsage_ = true;
    diskUsageRefreshTask_ = TaskHandle<void>::start(
        [this, weak = needs_.serviceLifetime,
         directory = std::filesystem::path(standardizedFilePath(dataDirectory.string()))](
            std::stop_token token) -> QCoro::Task<void> {
            if (!weak.expired())
                co_await measureDataDirectoryDiskUsage(directory, token);
        });
}

QCoro::Task<void> RenterdLiveStateRefresher::measureDataDirectoryDiskUsage(std::filesystem::path directory,
                                                                           std::stop_token token)
{
    auto weak = needs_.serviceLifetime;
    // Named, not built inside the co_await: GCC 12 destroys such temporaries twice.
    auto walk = [directory = std::move(directory)] { return dataDirectoryAllocatedBytes(directory); };
    // The value stays empty if the walk throws or is stopped, which keeps a failed measurement
    // apart from a directory of zero bytes. The last date is then left alone, so the next call
    // need not wait another 60 s.
    std::optional<std::uint64_t> bytes;
    try {
        auto measuring = runDetached(std::move(walk), token);
        bytes = co_await std::move(measuring);
    } catch (...) {
    }
    if (!bytes) {
        // Stopped before the walk finished: the next refresh measures again.
        if (!weak.expired())
            isRefreshingDiskUsage_ = false;
        co_return;
    }
    if (weak.expired())
        co_return;
    needs_.updateLiveState([bytes](RenterdLiveState& state) { state.dataSizeOnDiskBytes = *bytes; });
    // Dated at the end of the walk: one that starts at second 0 and takes 20 s makes the next due
    // at second 80.
    lastDiskUsageRefreshDate_ = now();
    isRefreshingDiskUsage_ = false;
}

} // namespace tess
