/*
 * Runs one pass that decides whether storage work may be half done and, if so, takes the operation
 * gate and works through the recovery and cleanup steps one after another. The checks before the
 * gate can end the pass early; after the grant, a stop or a failed retry falls through to the
 * closing section, which hands the gate back. Decisions rest on figures read again from the
 * startup environment and the engine's live state as the pass moves along, because each await lets
 * other work change them. The steps themselves live in the collaborators held in needs_, and most
 * of them are run through readiness.run.
 */
#include "engine/startup/BackupEngineStartupReconciliation.h"

#include "core/TessellariumOperationGate.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "engine/controller/BackupEngineLiveState.h"
#include "engine/publication/BackupEngineMultipartBuilds.h"
#include "engine/publication/BackupEnginePendingSnapshot.h"
#include "engine/startup/BackupEngineInterruptedPublicationCleanup.h"
#include "engine/startup/BackupEngineOrphanedStorageCleanup.h"
#include "engine/startup/BackupEnginePendingSnapshotSanity.h"
#include "engine/startup/BackupEngineStartupEnvironment.h"
#include "engine/startup/BackupEngineStorageMutationReadiness.h"
#include "platform/TimeSource.h"

#include <algorithm>
#include <chrono>

namespace tess {

namespace {

constexpr auto kApiWaitLimit = std::chrono::seconds(30);
constexpr auto kApiPollInterval = std::chrono::seconds(1);
constexpr auto kQuietPeriod = std::chrono::seconds(30);
// Lower bound for one quiet-period sleep: with 29.99 s elapsed the remainder is 10 ms, and the
// loop sleeps 100 ms rather than spinning through tiny waits.
constexpr auto kMinimumQuietSleep = std::chrono::milliseconds(100);
constexpr auto kGateRetryInterval = std::chrono::milliseconds(500);
constexpr auto kGateRetryIntervalDuringSeedRecovery = std::chrono::seconds(5);
// With 3 s between attempts, 20 attempts add at most 19 pauses, 57 s, on top of the time the
// refreshes take. The gate is held throughout.
constexpr int kRecoveryInventoryAttempts = 20;
constexpr auto kRecoveryInventoryRetryInterval = std::chrono::seconds(3);
constexpr const char* kReconciliationGateDetail = "Reconciling interrupted storage state after launch.";
constexpr const char* kReconciliationCustomerDetail = "1 of 1: Checking interrupted backup data.";

// A sleep whose interruption the caller ignores; true when it ran to its end.
QCoro::Task<bool> sleepIgnoringInterruption(std::chrono::nanoseconds duration, std::stop_token token)
{
    // Turns every exception from the sleep into false, so a caller that drops the result has to
    // check the token itself before going on.
    try {
        auto pause = sleepFor(duration, token);
        co_await std::move(pause);
        co_return true;
    } catch (...) {
        co_return false;
    }
}

} // namespace

QCoro::Task<void> BackupEngineStartupReconciliation::replayDeferredRunJournal(std::stop_token token)
{
    // While the owner freeze is active, or no pending snapshot is held, the flag stays set, so a
    // later run can still do the replay.
    if (!needs_.hasDeferredRunJournalReplay || needs_.isOwnerFreezeActive() ||
        !needs_.pendingSnapshot.state())
        co_return;
    // Cleared before the await, so a second call made while the resume is suspended does not start
    // it again. A resume that throws is therefore not repeated through this flag.
    needs_.hasDeferredRunJournalReplay = false;
    try {
        auto resume = needs_.startupEnvironment().resumeInterruptedBackupQueue(token);
        co_await std::move(resume);
    } catch (...) {
        // The queue resume reports its own failures; the pass goes on.
    }
}

QCoro::Task<void> BackupEngineStartupReconciliation::run(std::stop_token token)
{
    // 1. Suspension and safety.
    if (needs_.isAutomaticSchedulingSuspended())
        co_return;
    // Leaves before the daemon is refreshed or the gate is requested, and without refreshing the
    // automatic schedule.
    if (needs_.hasSafetyFaults()) {
        needs_.showActivity("Backup metadata needs attention before storage work can continue.");
        needs_.log(
            "Deferred startup storage reconciliation because a persisted safety journal is unreadable.");
        co_return;
    }
    // 2. The run-journal transition put off at launch.
    {
        auto replay = replayDeferredRunJournal(token);
        co_await std::move(replay);
    }
    // 3. and 4. A fresh look at the daemon; nothing can be reconciled before consensus.
    {
        auto refresh = needs_.readiness.refreshLiveStateGuarded(token);
        co_await std::move(refresh);
    }
    // Reads the figures the refresh above has just renewed. The base environment's default figures
    // report no consensus, so a pass over them ends here.
    if (!needs_.startupEnvironment().daemonFigures().isConsensusSynced) {
        needs_.log(
            "Deferred startup backup reconciliation until Ziz3 Oreve consensus and wallet replay are ready.");
        co_return;
    }
    // 5. Anything that can be in flight at all?
    const auto live = needs_.liveState();
    // The last condition catches data without a record: the engine knows no manifest, yet the
    // daemon still shows bytes for the backup bucket. The flags come from a copy of the live state
    // taken just above, so they describe one moment.
    const bool isInFlight = live.isRunningBackup || live.isPublishingPendingSnapshot ||
                            live.isPublishingCurrentBatchToHosts ||
                            needs_.pendingSnapshot.state().has_value() || !needs_.multipartBuilds.empty() ||
                            live.isFinalizingSnapshot ||
                            (live.manifestCount == 0 && needs_.readiness.daemonShowsBackupBucketData());
    // With nothing to reconcile the gate is never requested, but the publication status and the
    // schedule are still brought up to date, in the same order as at the end of a full pass.
    if (!isInFlight) {
        auto evaluate = needs_.evaluatePendingSnapshotPublication();
        co_await std::move(evaluate);
        needs_.refreshAutomaticBackupSchedule();
        co_return;
    }
    // 6. Give the daemon's API a little time to answer.
    const auto apiDeadline = tess::now() + kApiWaitLimit;
    // Skipped when the API already answers. Running out of time does not end the pass: it goes on
    // to the gate, and the API is tested again before the cleanup steps. The deadline is checked
    // between polls, so a slow refresh can overrun the 30 s.
    while (tess::now() < apiDeadline && !needs_.startupEnvironment().daemonFigures().isApiResponsive) {
        if (token.stop_requested())
            co_return;
        // Unlike the later waits, an interrupted sleep ends the pass here; the gate is not held
        // yet, so there is nothing to release.
        try {
            auto pause = sleepFor(kApiPollInterval, token);
            co_await std::move(pause);
        } catch (...) {
            co_return;
        }
        if (token.stop_requested())
            co_return;
        auto refresh = needs_.readiness.refreshLiveStateGuarded(token);
        co_await std::move(refresh);
    }
    // 7. The gate, after a quiet period behind the last customer operation.
    auto& gate = needs_.operationGate();
    // Keeps the kind the gate returns on the grant, because finish needs it at the end.
    TessellariumOperationKind heldKind = TessellariumOperationKind::idle;
    // Has no time limit: the loop ends on a grant or a requested stop.
    for (;;) {
        if (token.stop_requested())
            co_return;
        // Read anew on each round, since another foreground operation may finish during a sleep
        // and start the quiet period over.
        if (const auto finishedAt = gate.lastForegroundOperationFinishedAt()) {
            const auto elapsed = tess::now() - *finishedAt;
            if (elapsed < kQuietPeriod) {
                // An operation that finished 12 s ago leaves 18 s to sleep.
                const auto remaining = std::max<std::chrono::nanoseconds>(kQuietPeriod - elapsed, kMinimumQuietSleep);
                auto pause = sleepIgnoringInterruption(remaining, token);
                (void)co_await std::move(pause);
                // Goes back to the stop check and the quiet test instead of asking for the gate
                // straight after the sleep.
                continue;
            }
        }
        bool granted = false;
        try {
            heldKind = gate.beginStartupSafetyReconciliation(kReconciliationGateDetail, kReconciliationCustomerDetail,
                                                             true);
            granted = true;
        } catch (...) {
            // Busy or frozen: asked again after a pause.
        }
        if (granted)
            break;
        // A seed recovery holding the gate is polled every 5 s, anything else every 500 ms.
        const auto interval = gate.state().activeKind == TessellariumOperationKind::seedRecovery
                                  ? std::chrono::nanoseconds(kGateRetryIntervalDuringSeedRecovery)
                                  : std::chrono::nanoseconds(kGateRetryInterval);
        auto pause = sleepIgnoringInterruption(interval, token);
        (void)co_await std::move(pause);
    }
    // From here on every way out releases the gate.
    // 8. The recovery inventory, while the pass still owns protected state.
    if (!gate.state().isStartupSafetyMaintenance) {
        // Only the inventory refresh is skipped in this case; the steps below and the release of
        // the gate still follow.
        needs_.log("Deferred startup recovery metadata reconciliation because another operation owns "
                   "protected state.");
    } else if (!token.stop_requested()) {
        for (int attempt = 1; attempt <= kRecoveryInventoryAttempts; ++attempt) {
            // Repeated for each attempt, so a status refresh begun before this one cannot publish
            // over its result.
            needs_.advanceRecoveryLiveStateRefreshGeneration();
            bool refreshed = false;
            try {
                // The first argument is true on attempt 20 alone, so earlier failures are not
                // asked to be reported while a retry is still due.
                auto inventory = needs_.startupEnvironment().refreshRecoveryBundleInventory(
                    attempt == kRecoveryInventoryAttempts, true, token);
                refreshed = co_await std::move(inventory);
            } catch (...) {
                // An exception counts as an ordinary failed attempt and leads to the same retry.
                refreshed = false;
            }
            if (refreshed) {
                // Runs only after a successful inventory refresh. A failure here is swallowed and
                // does not cause another attempt.
                try {
                    auto status = needs_.startupEnvironment().refreshRecoveryCheckpointStatus(token);
                    co_await std::move(status);
                } catch (...) {
                }
                break;
            }
            // Tested before the pause, so the last attempt is not followed by a useless 3 s wait.
            if (attempt == kRecoveryInventoryAttempts || token.stop_requested())
                break;
            auto pause = sleepIgnoringInterruption(kRecoveryInventoryRetryInterval, token);
            // An interrupted pause ends the retries, not the pass, which still has to reach
            // gate.finish.
            if (!co_await std::move(pause))
                break;
        }
    }
    // 9. The start-up steps, each to its end; a failing step never stops the next one.
    if (needs_.startupEnvironment().daemonFigures().isApiResponsive) {
        auto& readiness = needs_.readiness;
        {
            auto step = readiness.run(
                "interrupted publication cleanup", "Interrupted publication cleanup failed",
                [this](std::stop_token stepToken) {
                    return needs_.publicationCleanup.cleanPublicationHelpers(stepToken);
                },
                token);
            co_await std::move(step);
        }
        {
            auto step = readiness.run(
                "pending snapshot startup reconciliation", "Pending snapshot startup reconciliation failed",
                [this](std::stop_token stepToken) {
                    return needs_.pendingSnapshotSanity.removeStaleEmptyPendingSnapshot(stepToken);
                },
                token);
            co_await std::move(step);
        }
        {
            // This lambda is itself a coroutine, so that it can drop the result of the queue
            // recovery and give a Task<void>. It reaches this through its closure after
            // suspending, so the closure must live until the task has ended; the neighbouring
            // lambdas merely return the collaborator's task.
            auto step = readiness.run(
                "recovered pending snapshot validation", "Recovered pending snapshot validation failed",
                [this](std::stop_token stepToken) -> QCoro::Task<void> {
                    auto recover = needs_.pendingSnapshotSanity.recoverIncompleteBackupQueue(stepToken);
                    (void)co_await std::move(recover);
                },
                token);
            co_await std::move(step);
        }
        {
            auto discard = needs_.publicationCleanup.discardRecoveredMultipartBuilds(token);
            co_await std::move(discard);
        }
        {
            auto step = readiness.run(
                "startup orphan cleanup", "Startup orphan cleanup failed",
                [this](std::stop_token stepToken) {
                    return needs_.orphanedStorageCleanup.cleanOrphanedBackupStorage(stepToken);
                },
                token);
            co_await std::move(step);
        }
        {
            auto flags = needs_.orphanedStorageCleanup.clearStaleRecoveredFlowFlags(token);
            co_await std::move(flags);
        }
        {
            auto step = readiness.run(
                "stale local slab-buffer cleanup", "Stale local slab-buffer cleanup failed",
                [this](std::stop_token stepToken) {
                    return needs_.orphanedStorageCleanup.cleanEmptyBucketSlabResidue(stepToken);
                },
                token);
            co_await std::move(step);
        }
        // Asks for the pending snapshot and the pause flag again instead of using the copy from
        // step 5, as the steps above may have changed them.
        if (needs_.pendingSnapshot.state() && !needs_.liveState().isEnginePaused) {
            auto step = readiness.run(
                "completed slab flush recovery", "Completed slab flush recovery failed",
                [this](std::stop_token stepToken) {
                    return needs_.orphanedStorageCleanup.recoverCompletedSlabFlush(stepToken);
                },
                token);
            co_await std::move(step);
        }
    }
    // 10. Finish: the published status, the schedule and the gate.
    {
        // Reached even when the API did not answer and every step was skipped, so the published
        // status reflects what the pass left behind.
        auto evaluate = needs_.evaluatePendingSnapshotPublication();
        co_await std::move(evaluate);
    }
    needs_.refreshAutomaticBackupSchedule();
    // Comes last, so the gate is still held during the evaluation and the schedule refresh. It is
    // the one release in this function: code added after the grant must not return before it.
    gate.finish(heldKind);
}

} // namespace tess
