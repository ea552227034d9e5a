// The pass after every launch that finishes or undoes storage work an earlier process left half done,
// before new storage work starts.

#include "core/TessellariumOperationGate.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "engine/controller/BackupEngineController.h"
#include "platform/TimeSource.h"

#include <algorithm>
#include <chrono>

namespace tess {

namespace {

constexpr auto kApiWaitLimit = std::chrono::seconds(30);
constexpr auto kApiPollInterval = std::chrono::seconds(1);
constexpr auto kQuietPeriod = std::chrono::seconds(30);
constexpr auto kMinimumQuietSleep = std::chrono::milliseconds(100);
constexpr auto kGateRetryInterval = std::chrono::milliseconds(500);
constexpr auto kGateRetryIntervalDuringSeedRecovery = std::chrono::seconds(5);
constexpr int kRecoveryInventoryAttempts = 20;
constexpr auto kRecoveryInventoryRetryInterval = std::chrono::seconds(3);
constexpr const char* kReconciliationGateDetail = "Reconciling interrupted storage state after launch.";
constexpr const char* kReconciliationCustomerDetail = "1 of 1: Checking interrupted backup data.";

// A sleep whose interruption the caller ignores; true when it ran to its end.
QCoro::Task<bool> sleepIgnoringInterruption(std::chrono::nanoseconds duration, std::stop_token token)
{
    try {
        auto pause = sleepFor(duration, token);
        co_await std::move(pause);
        co_return true;
    } catch (...) {
        co_return false;
    }
}

} // namespace

QCoro::Task<void> BackupEngineController::replayDeferredPendingSnapshotRunJournal(std::stop_token token)
{
    if (!hasDeferredPendingSnapshotRunJournalReplay || freezeGate_.isActive() || !pendingSnapshot_.state())
        co_return;
    hasDeferredPendingSnapshotRunJournalReplay = false;
    try {
        auto resume = startupEnvironment_->resumeInterruptedBackupQueue(token);
        co_await std::move(resume);
    } catch (...) {
        // The queue resume reports its own failures; the pass goes on.
    }
}

QCoro::Task<void> BackupEngineController::reconcileInterruptedStorageAfterLaunch(std::stop_token token)
{
    // 1. Suspension and safety.
    if (isAutomaticSchedulingSuspended())
        co_return;
    if (!safetyFaults_.empty()) {
        updateLiveState([](BackupEngineLiveState& state) {
            state.activityDescription = "Backup metadata needs attention before storage work can continue.";
        });
        log("Deferred startup storage reconciliation because a persisted safety journal is unreadable.");
        co_return;
    }
    // 2. The run-journal transition put off at launch.
    {
        auto replay = replayDeferredPendingSnapshotRunJournal(token);
        co_await std::move(replay);
    }
    // 3. and 4. A fresh look at the daemon; nothing can be reconciled before consensus.
    {
        auto refresh = refreshRenterdLiveStateGuarded(token);
        co_await std::move(refresh);
    }
    if (!startupEnvironment_->daemonFigures().isConsensusSynced) {
        log("Deferred startup backup reconciliation until Ziz3 Oreve consensus and wallet replay are ready.");
        co_return;
    }
    // 5. Anything that can be in flight at all?
    const auto live = liveState_.get();
    const bool isInFlight = live.isRunningBackup || live.isPublishingPendingSnapshot ||
                            live.isPublishingCurrentBatchToHosts || pendingSnapshot_.state().has_value() ||
                            !multipartBuilds_.empty() || live.isFinalizingSnapshot ||
                            (live.manifestCount == 0 && daemonShowsBackupBucketData());
    if (!isInFlight) {
        auto evaluate = evaluatePendingSnapshotPublication();
        (void)co_await std::move(evaluate);
        refreshAutomaticBackupSchedule();
        co_return;
    }
    // 6. Give the daemon's API a little time to answer.
    const auto apiDeadline = tess::now() + kApiWaitLimit;
    while (tess::now() < apiDeadline && !startupEnvironment_->daemonFigures().isApiResponsive) {
        if (token.stop_requested())
            co_return;
        try {
            auto pause = sleepFor(kApiPollInterval, token);
            co_await std::move(pause);
        } catch (...) {
            co_return;
        }
        if (token.stop_requested())
            co_return;
        auto refresh = refreshRenterdLiveStateGuarded(token);
        co_await std::move(refresh);
    }
    // 7. The gate, after a quiet period behind the last customer operation.
    auto& gate = runsEnvironment_->operationGate();
    TessellariumOperationKind heldKind = TessellariumOperationKind::idle;
    for (;;) {
        if (token.stop_requested())
            co_return;
        if (const auto finishedAt = gate.lastForegroundOperationFinishedAt()) {
            const auto elapsed = tess::now() - *finishedAt;
            if (elapsed < kQuietPeriod) {
                const auto remaining = std::max<std::chrono::nanoseconds>(kQuietPeriod - elapsed, kMinimumQuietSleep);
                auto pause = sleepIgnoringInterruption(remaining, token);
                (void)co_await std::move(pause);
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
        const auto interval = gate.state().activeKind == TessellariumOperationKind::seedRecovery
                                  ? std::chrono::nanoseconds(kGateRetryIntervalDuringSeedRecovery)
                                  : std::chrono::nanoseconds(kGateRetryInterval);
        auto pause = sleepIgnoringInterruption(interval, token);
        (void)co_await std::move(pause);
    }
    // From here on every way out releases the gate.
    // 8. The recovery inventory, while the pass still owns protected state.
    if (!gate.state().isStartupSafetyMaintenance) {
        log("Deferred startup recovery metadata reconciliation because another operation owns protected state.");
    } else if (!token.stop_requested()) {
        for (int attempt = 1; attempt <= kRecoveryInventoryAttempts; ++attempt) {
            advanceRecoveryLiveStateRefreshGeneration();
            bool refreshed = false;
            try {
                auto inventory = startupEnvironment_->refreshRecoveryBundleInventory(
                    attempt == kRecoveryInventoryAttempts, true, token);
                refreshed = co_await std::move(inventory);
            } catch (...) {
                refreshed = false;
            }
            if (refreshed) {
                try {
                    auto status = startupEnvironment_->refreshRecoveryCheckpointStatus(token);
                    co_await std::move(status);
                } catch (...) {
                }
                break;
            }
            if (attempt == kRecoveryInventoryAttempts || token.stop_requested())
                break;
            auto pause = sleepIgnoringInterruption(kRecoveryInventoryRetryInterval, token);
            if (!co_await std::move(pause))
                break;
        }
    }
    // 9. The start-up steps, each to its end; a failing step never stops the next one.
    if (startupEnvironment_->daemonFigures().isApiResponsive) {
        using Step = QCoro::Task<void> (BackupEngineController::*)(std::stop_token);
        const auto guarded = [this, &token](const char* label, const char* title, Step step) {
            return awaitStorageMutationReadiness(
                label, title, [this, step](std::stop_token stepToken) { return (this->*step)(stepToken); }, token);
        };
        {
            auto step = guarded("interrupted publication cleanup", "Interrupted publication cleanup failed",
                                &BackupEngineController::cleanInterruptedPublicationHelpers);
            co_await std::move(step);
        }
        {
            auto step = guarded("pending snapshot startup reconciliation",
                                "Pending snapshot startup reconciliation failed",
                                &BackupEngineController::removeStaleEmptyPendingSnapshot);
            co_await std::move(step);
        }
        {
            auto step = awaitStorageMutationReadiness(
                "recovered pending snapshot validation", "Recovered pending snapshot validation failed",
                [this](std::stop_token stepToken) -> QCoro::Task<void> {
                    auto recover = recoverIncompleteBackupQueue(stepToken);
                    (void)co_await std::move(recover);
                },
                token);
            co_await std::move(step);
        }
        {
            auto discard = discardRecoveredMultipartBuilds(token);
            co_await std::move(discard);
        }
        {
            auto step = guarded("startup orphan cleanup", "Startup orphan cleanup failed",
                                &BackupEngineController::cleanOrphanedBackupStorageAtStartup);
            co_await std::move(step);
        }
        {
            auto flags = clearStaleRecoveredFlowFlags(token);
            co_await std::move(flags);
        }
        {
            auto step = guarded("stale local slab-buffer cleanup", "Stale local slab-buffer cleanup failed",
                                &BackupEngineController::cleanEmptyBucketSlabResidue);
            co_await std::move(step);
        }
        if (pendingSnapshot_.state() && !liveState_.get().isEnginePaused) {
            auto step = guarded("completed slab flush recovery", "Completed slab flush recovery failed",
                                &BackupEngineController::recoverCompletedSlabFlush);
            co_await std::move(step);
        }
    }
    // 10. Finish: the published status, the schedule and the gate.
    {
        auto evaluate = evaluatePendingSnapshotPublication();
        (void)co_await std::move(evaluate);
    }
    refreshAutomaticBackupSchedule();
    gate.finish(heldKind);
}

} // namespace tess
