// Worker accounts and durable upload sessions: foreground writes start only on usable accounts, and a
// session keeps the daemon from pruning or being restarted at its own discretion while data that must
// become durable is written.

#include "renterd/objects/RenterdObjectTransfer.h"

#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "platform/TimeSource.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/client/RenterdRoutes.h"
#include "renterd/livestate/RenterdLiveStateRefresher.h"

#include <algorithm>

namespace tess {

namespace {

// Shared by the comparison and the assignment at the end of beginDurableBackupUploadSession: a
// begin that finds this text already shown changes nothing, so both places must use the same
// words.
constexpr const char* kDurableSessionOperationText =
    "Publishing the pending snapshot and waiting for renterd to confirm the network commit.";

} // namespace

// Turns the daemon's account list into the counts that both waits below decide on. The caller
// passes the shard count in, so the result depends on nothing but its two arguments.
RenterdObjectTransfer::WorkerAccountReadiness
RenterdObjectTransfer::workerAccountReadiness(const std::vector<RenterdWorkerAccountResponse>& accounts,
                                              std::int64_t requiredUploadShardCount)
{
    WorkerAccountReadiness readiness;
    readiness.total = static_cast<std::int64_t>(accounts.size());
    // Anything but an explicit true counts as ready, so an account whose answer leaves the field
    // unset is taken as usable.
    readiness.ready = std::count_if(accounts.begin(), accounts.end(),
                                    [](const auto& account) { return account.requiresSync != true; });
    readiness.stillSyncing = std::max<std::int64_t>(0, readiness.total - readiness.ready);
    // The goal is at least 15 accounts, or the shard count when that is larger, but no more than
    // exist. With 40 accounts and 10 shards it is 15; with 20 accounts and 30 shards it is 20. An
    // empty list asks for 1, so it reads as 0 of 1 instead of 0 of 0.
    readiness.required = accounts.empty()
                             ? 1
                             : std::min(readiness.total, std::max<std::int64_t>(15, requiredUploadShardCount));
    return readiness;
}

// Looks once and returns true at once when enough accounts are usable; otherwise it hands over to
// the polling wait. Failures come back as false instead of as exceptions, so
// beginDurableBackupUploadSession has a single negative result to act on, whether the cause was
// the policy, an error or the time running out.
QCoro::Task<bool> RenterdObjectTransfer::waitForUploadAccounts(double timeoutSeconds, std::stop_token token)
{
    if (needs_.isNetworkSuspendedByInternetPolicy.get())
        co_return false;
    // Carried out of the handler so that the policy can be looked at again before the failure is
    // recorded.
    std::exception_ptr failure;
    try {
        const auto configuration = needs_.currentLaunchConfiguration();
        const auto password = needs_.localAPIPassword(configuration);
        const auto accounts =
            co_await needs_.client.getWorkerAccounts(configuration.httpAddress, password, token);
        const auto readiness =
            workerAccountReadiness(accounts, needs_.liveState.get().requiredUploadShardCount);
        // The empty list is excluded explicitly: a daemon that has just started may report no
        // accounts yet, and that has to lead into the wait.
        if (!accounts.empty() && readiness.isReadyEnough())
            co_return true;
        needs_.updateLiveState([](RenterdLiveState& s) {
            s.currentOperationDescription = "Waiting for Ziz3 Oreve upload accounts.";
        });
        if (accounts.empty())
            needs_.logAction(
                "Waiting for Ziz3 Oreve upload accounts before starting foreground storage writes.");
        else
            needs_.logAction(
                "Waiting for Ziz3 Oreve upload accounts before starting foreground storage writes (" +
                std::to_string(readiness.ready) + "/" + std::to_string(readiness.required) + " ready, " +
                std::to_string(readiness.stillSyncing) + " still syncing).");
        // Passing false turns off the early exit for an empty list, so a foreground write waits
        // out the full timeout for accounts to appear. The co_await has to stay inside the try
        // block: returning the task itself would let its failures pass the handler below.
        co_return co_await waitForWorkerAccountRepopulation(configuration, password, false, timeoutSeconds, token);
    } catch (...) {
        failure = std::current_exception();
    }
    // The suspension may have begun while a request was awaited. Requests that fail for that
    // reason are expected, so no error is recorded for them.
    if (needs_.isNetworkSuspendedByInternetPolicy.get())
        co_return false;
    if (const auto text = errorDescriptionUnlessCancelled(failure))
        needs_.recordLastError("Could not verify Ziz3 Oreve upload-account readiness: " + *text);
    co_return false;
}

// A best-effort step before uploads are retried: failed requests are swallowed and the caller
// learns nothing of them. Configuration and password are taken by value because the coroutine
// still needs them after it has been suspended.
QCoro::Task<void> RenterdObjectTransfer::resetWorkerAccountDrift(RenterdLaunchConfiguration configuration,
                                                                 std::string apiPassword, std::stop_token token)
{
    // A recovered seed's contracts are unknown; its accounts are left alone. The marker, once seen, puts
    // the service in the Recovery Lab's seed-recovery mode, in which every later reset stands aside.
    if (hasRecoveryLabContractFormationMarker(configuration)) {
        needs_.markRecoveryLabSeedRecoveryMode();
        co_return;
    }
    if (needs_.isRecoveryLabSeedRecoveryMode())
        co_return;
    std::vector<RenterdWorkerAccountResponse> accounts;
    try {
        accounts = co_await needs_.client.getWorkerAccounts(configuration.httpAddress, apiPassword, token);
    } catch (...) {
        // Without the list there is nothing to reset, and the retry that follows can go ahead
        // without it.
        co_return;
    }
    int reset = 0;
    const std::string post = "POST";
    const std::string emptyObject = "{}";
    for (const auto& account : accounts) {
        // The same test as in workerAccountReadiness, so the accounts reset here are exactly those
        // that it does not count as ready.
        if (account.requiresSync != true)
            continue;
        try {
            const std::string route = "/api/worker/account/" + renterdPathComponent(account.id) + "/resetdrift";
            co_await performGuardedAPIRequest(post, route, configuration, apiPassword, emptyObject, std::nullopt,
                                              token);
            // Reached only when the request did not throw. If three accounts need a reset and the
            // second request fails, the log below says 2.
            ++reset;
        } catch (...) {
            // The next account may still be reset.
        }
    }
    if (reset == 0)
        co_return;
    needs_.updateLiveState([](RenterdLiveState& s) {
        s.currentOperationDescription = "Resetting renterd worker account drift before retrying packed uploads.";
    });
    needs_.logAction("Reset worker account drift for " + std::to_string(reset) +
                     " active renterd account(s) before retrying packed uploads.");
}

// Polls the accounts about once a second and returns true as soon as a look finds enough of them.
// It returns false at the deadline, on a stop request, or early for a durable publication that
// still sees no accounts. Failures that are not transient are thrown to the caller, as are those
// of the recovery step.
QCoro::Task<bool> RenterdObjectTransfer::waitForWorkerAccountRepopulation(RenterdLaunchConfiguration configuration,
                                                                          std::string apiPassword,
                                                                          bool forDurablePublication,
                                                                          double timeoutSeconds, std::stop_token token)
{
    const auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(timeoutSeconds));
    const auto start = tess::now();
    const auto deadline = start + timeout;
    // The grace period for an empty list is five seconds but never outlasts the whole wait: a
    // timeout of 90 gives 5 seconds, a timeout of 3 gives 3.
    const auto grace = start + std::min<std::chrono::nanoseconds>(timeout, std::chrono::seconds(5));
    // The last successful look. Failed reads leave it alone, so the closing message can still
    // describe what was last known, and an unchanged count is not logged again every second.
    std::optional<WorkerAccountReadiness> last;
    const auto setText = [this](std::string text) {
        needs_.updateLiveState([&](RenterdLiveState& s) { s.currentOperationDescription = std::move(text); });
    };
    for (;;) {
        std::optional<WorkerAccountReadiness> observed;
        bool readFailed = false;
        try {
            const auto accounts =
                co_await needs_.client.getWorkerAccounts(configuration.httpAddress, apiPassword, token);
            observed = workerAccountReadiness(accounts, needs_.liveState.get().requiredUploadShardCount);
        } catch (...) {
            const auto failure = std::current_exception();
            // Only transient failures are waited through. Repeating the request would not help
            // with the others, so they end the wait at once.
            if (!isTransientRenterdFailure(failure))
                throw;
            // Only noted here, because C++ does not allow co_await inside a handler; the recovery
            // is awaited after it.
            readFailed = true;
        }
        // A daemon that stopped answering is brought back before the next look: without it the wait
        // only sat out its time against a daemon that would never repopulate anything.
        if (readFailed) {
            // The local copy keeps the callable and whatever it captured alive while its task is
            // suspended, even if the member is replaced meanwhile. The recovery gets this wait's
            // own deadline, so it draws on the same time instead of adding to it.
            auto recover = needs_.recoverForDurableBackupPublication;
            co_await recover(configuration, apiPassword, deadline, token);
        }
        if (observed) {
            // This name hides the clock function inside the block, which is why the clock is
            // called as tess::now() further down.
            const auto& now = *observed;
            // Text and log are touched on the first look and when the counts differ from the
            // previous ones.
            if (!last || !(*last == now)) {
                if (now.total == 0) {
                    setText("Waiting for renterd to repopulate worker accounts before retrying packed uploads.");
                    needs_.logAction("Waiting for renterd to repopulate worker accounts before retrying "
                                     "durable publication.");
                } else if (now.isReadyEnough()) {
                    co_return true;
                } else {
                    // With 12 ready of 20 required, the text asks for 8 more.
                    const auto missing = std::max<std::int64_t>(0, now.required - now.ready);
                    setText("Waiting " + std::to_string(missing) +
                            " more renterd worker account(s) to become usable before retrying packed uploads.");
                    needs_.logAction(
                        "Waiting " + std::to_string(missing) +
                        " more renterd worker account(s) to become usable before retrying durable "
                        "publication (" +
                        std::to_string(now.ready) + "/" + std::to_string(now.required) + " ready, " +
                        std::to_string(now.stillSyncing) + " still syncing).");
                }
            } else if (now.isReadyEnough()) {
                co_return true;
            }
            // Limited to durable publication, whose next pass can reseed without accounts. It is
            // tested on every successful look, also when the counts did not change, because it is
            // the passing of time that makes it true.
            if (forDurablePublication && now.total == 0 && tess::now() >= grace) {
                setText("Retrying packed uploads because renterd still has no worker accounts after restart.");
                needs_.logAction(
                    "Continuing durable publication recovery because renterd still has no worker "
                    "accounts after restart. The next recovery pass will reseed uploads directly.");
                co_return false;
            }
            // Stored after the comparison above, which needs the previous look.
            last = now;
        }
        // The deadline is tested after the look, so even a timeout of zero gets one look. A sleep
        // that starts just before the deadline is followed by one more, so the wait may run about
        // a second over.
        if (tess::now() < deadline) {
            try {
                co_await sleepFor(std::chrono::seconds(1), token);
            } catch (const CancellationError&) {
            }
            if (!token.stop_requested())
                continue;
        }
        const auto seconds = std::to_string(static_cast<std::int64_t>(timeoutSeconds));
        // No look ever succeeded, so there are no counts to report and the text is left as it was.
        if (!last)
            co_return false;
        if (last->total == 0) {
            setText("Retrying packed uploads after waiting for renterd to repopulate worker accounts.");
            needs_.logAction("Continuing durable publication recovery after waiting " + seconds +
                             " seconds for renterd to repopulate worker accounts.");
        } else if (last->ready < last->total) {
            setText("Retrying packed uploads after waiting for renterd worker accounts to finish syncing.");
            needs_.logAction("Continuing durable publication recovery after waiting " + seconds +
                             " seconds with " + std::to_string(last->ready) +
                             " renterd worker account(s) ready and " + std::to_string(last->stillSyncing) +
                             " still syncing.");
        }
        co_return false;
    }
}

// Every file of a backup begins and ends a session of its own inside the scan pass's: a change that
// would change nothing is not made, since the live state is a large record that is copied and
// compared for each change while anyone watches it.
void RenterdObjectTransfer::showDurableUploadMode(bool active)
{
    if (needs_.liveState.get().isUsingDurableBackupUploadMode != active)
        needs_.updateLiveState([active](RenterdLiveState& s) { s.isUsingDurableBackupUploadMode = active; });
}

// Sessions nest by count, and only the begin that raises the count from 0 to 1 prepares the
// daemon. The count rises before the first await, so a begin that arrives during the preparation
// is already a nested one. Each begin that succeeds needs its own end.
QCoro::Task<void> RenterdObjectTransfer::beginDurableBackupUploadSession(std::stop_token token)
{
    durableBackupUploadSessionDepth_ += 1;
    isDurableBackupUploadSessionActive_ = true;
    showDurableUploadMode(true);
    if (durableBackupUploadSessionDepth_ == 1) {
        // A begin that fails gives its count back: its caller never ends it, and a count left behind
        // would keep pruning off and the daemon busy until the next stop.
        try {
            std::optional<RenterdLaunchConfiguration> configuration;
            std::optional<std::string> password;
            try {
                configuration = needs_.currentLaunchConfiguration();
                password = needs_.localAPIPassword(*configuration);
            } catch (...) {
                // Also clears a configuration that was read before the password failed. Without
                // both, the preparation is skipped and the session opens anyway.
                configuration.reset();
            }
            if (configuration && password) {
                auto& c = needs_;
                // Both pruning hooks are optional and tested before the call. Pruning is switched
                // off first and the active run stopped second; in the other order, a new run could
                // start between the two.
                if (c.setContractPruningEnabled) {
                    auto off = c.setContractPruningEnabled(false, "while Tessellarium is publishing backup data", token);
                    co_await off;
                }
                if (c.stopActiveContractPruningBeforeBackupUpload) {
                    auto stop = c.stopActiveContractPruningBeforeBackupUpload(token);
                    co_await stop;
                }
                // Waits up to 90 seconds. The exception on false lands in the handler below, so a
                // refused session is also taken off the count.
                const bool ready = co_await waitForUploadAccounts(90, token);
                if (!ready)
                    throw RenterdServiceError::plain(RenterdServiceError::Kind::foregroundUploadAccountsNotReady);
            }
        } catch (...) {
            const auto failure = std::current_exception();
            durableBackupUploadSessionDepth_ = std::max<std::int64_t>(0, durableBackupUploadSessionDepth_ - 1);
            // Worked out from the count instead of set to false: if a second begin came in during
            // the await, the count goes from 2 to 1 and the mode has to stay on for it.
            isDurableBackupUploadSessionActive_ = durableBackupUploadSessionDepth_ > 0;
            const bool active = isDurableBackupUploadSessionActive_;
            needs_.updateLiveState(
                [active](RenterdLiveState& s) { s.isUsingDurableBackupUploadMode = active; });
            std::rethrow_exception(failure);
        }
    }
    // Outside the depth test, so that a nested begin restores the text too, and so that it
    // replaces whatever the account wait left there.
    if (needs_.liveState.get().currentOperationDescription != kDurableSessionOperationText)
        needs_.updateLiveState(
            [](RenterdLiveState& s) { s.currentOperationDescription = kDurableSessionOperationText; });
}

// Undoes one begin. The count stops at zero, so a surplus end cannot make it negative and spoil
// the next begin's test for 1; such an end runs the outermost branch again.
QCoro::Task<void> RenterdObjectTransfer::endDurableBackupUploadSession(std::stop_token token)
{
    durableBackupUploadSessionDepth_ = std::max<std::int64_t>(0, durableBackupUploadSessionDepth_ - 1);
    isDurableBackupUploadSessionActive_ = durableBackupUploadSessionDepth_ > 0;
    const bool active = isDurableBackupUploadSessionActive_;
    showDurableUploadMode(active);
    // Kept while an outer session is open, so that its later files can still use it, and dropped
    // with the outermost end.
    if (!active)
        confirmedUploadState_.forget();
    if (!active) {
        // Failures in this block are dropped, a missing configuration included, so that ending a
        // session still gets to the refresh below.
        try {
            const auto configuration = needs_.currentLaunchConfiguration();
            const auto password = needs_.localAPIPassword(configuration);
            auto& c = needs_;
            if (c.setContractPruningEnabled) {
                auto off = c.setContractPruningEnabled(false, "after Tessellarium finished publishing backup data", token);
                co_await off;
            }
        } catch (...) {
        }
    }
    if (active) {
        // An outer session is still open (the scan pass holds one around its packages): this end's
        // refresh runs beside the next upload instead of before it, and not while a pass runs or
        // within a second of the last one (the polling pace while uploads run), so a package's
        // files neither wait for a whole pass each nor keep the daemon answering passes. The
        // outermost end still waits for its pass.
        auto& refresher = needs_.liveStateRefresher;
        const bool recent = tess::now() - refresher.lastLiveStateRefreshEndedAt() < std::chrono::seconds(1);
        // The handle is replaced only when it is empty or its task has finished, so nested ends do
        // not pile up refreshes or drop one that is still running.
        if (!refresher.isRefreshingLiveState() && !recent &&
            (!nestedSessionEndRefresh_.isValid() || nestedSessionEndRefresh_.isFinished()))
            nestedSessionEndRefresh_ = TaskHandle<void>::start(
                [this](std::stop_token stop) { return refreshLiveStateIfAllowed(std::move(stop)); });
        co_return;
    }
    co_await refreshLiveStateIfAllowed(token);
}

// Marks a session as open again without begin's preparation or its wait for accounts.
void RenterdObjectTransfer::restoreDurableBackupUploadSessionAfterRestart()
{
    // Raises a count of 0 to 1 and leaves a higher one alone: with 3 sessions open it stays 3, so
    // their ends still add up.
    durableBackupUploadSessionDepth_ = std::max<std::int64_t>(durableBackupUploadSessionDepth_, 1);
    isDurableBackupUploadSessionActive_ = true;
    needs_.updateLiveState([](RenterdLiveState& state) { state.isUsingDurableBackupUploadMode = true; });
}

} // namespace tess
