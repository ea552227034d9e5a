/*
 * Carries out an owed cleanup of renterd's local metadata once the engine is paused and the
 * operation gate is idle. schedule() stores the reason and raises the generation; start() then
 * either launches run() in task_ or leaves a polling wake task to call it again later. run() takes
 * the gate, has the records cleaned, refreshes the live state, logs the result and gives the gate
 * back. A set reason_ means a cleanup is still owed, and generation_ tells a finishing run whether
 * a newer request arrived meanwhile.
 */
#include "engine/runs/BackupEngineDeferredMetadataCleanup.h"

#include "core/TessellariumOperationGate.h"
#include "core/runtime/Published.h"
#include "core/runtime/Sleep.h"
#include "engine/runs/BackupEngineRunsEnvironment.h"
#include "platform/EventLoop.h"
#include "platform/TimeSource.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/records/RenterdReportsAndJournals.h"

#include <algorithm>
#include <utility>

namespace tess {

namespace {

// The limit is inclusive: a cleanup aged exactly 30 s counts as stale, one of 29.9 s is left
// running.
constexpr auto kStaleCleanupAge = std::chrono::seconds(30);

// Clamped so that a table that grew meanwhile is not logged as a negative removal: 120 before and
// 100 after gives 20, while 100 before and 103 after gives 0.
std::int64_t removedCount(std::int64_t before, std::int64_t after)
{
    return std::max<std::int64_t>(0, before - after);
}

std::string failureDescription(const std::exception_ptr& failure)
{
    const auto text = localizedDescription(failure);
    return text.empty() ? defaultErrorRendering(failure) : text;
}

} // namespace

// A foreground operation that is still waiting for the gate counts as busy too, even while the
// active kind is idle, so the cleanup does not get in ahead of it.
bool BackupEngineDeferredMetadataCleanup::isIdleWhilePaused()
{
    const auto& state = needs_.liveState.get();
    const auto& gate = needs_.runsEnvironment()->operationGate().state();
    return state.isEnginePaused && !state.isRunningBackup && !state.isRestoring &&
           gate.activeKind == TessellariumOperationKind::idle && !gate.pendingForegroundKind;
}

void BackupEngineDeferredMetadataCleanup::schedule(const std::string& manifestKey)
{
    reason_ = "after deleting " + manifestKey;
    // Raised even when a cleanup is running and start() below returns at once: that run holds the
    // older number, sees the difference at its end and starts another cleanup.
    generation_ += 1;
    cancelStale("while scheduling deferred cleanup after deleting " + manifestKey);
    if (!needs_.liveState.get().isEnginePaused)
        needs_.log("Deferred local renterd metadata cleanup after deleting " + manifestKey +
                   " until the engine is paused.");
    start();
}

void BackupEngineDeferredMetadataCleanup::cancelStale(const std::string& context)
{
    if (!isRunning() || !startedAt_)
        return;
    const auto age = tess::now() - *startedAt_;
    if (age < kStaleCleanupAge)
        return;
    // A cleanup inside its edit may have the daemon stopped with its database half changed: the new
    // request waits behind it (the generation it bumped starts a cleanup of its own at the end).
    if (isEditing_) {
        needs_.log("Kept the running local renterd metadata cleanup " + context +
                   " because it is editing renterd's records; the new cleanup follows once it ends.");
        return;
    }
    // The handle is emptied as well as cancelled, so isRunning() turns false and the start() that
    // follows in schedule() is not turned away.
    task_.cancel();
    task_ = {};
    startedAt_.reset();
    needs_.log("Canceled stale deferred local renterd metadata cleanup " + context + " after " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(age).count()) +
               " seconds so a fresh cleanup can proceed.");
}

void BackupEngineDeferredMetadataCleanup::start()
{
    // Leaving reason_ set on these early returns keeps the cleanup owed, so a later start() can
    // still pick it up.
    if (needs_.isAutomaticSchedulingSuspended() || isRunning() || !reason_)
        return;
    if (!isIdleWhilePaused()) {
        scheduleWake();
        return;
    }
    const std::string reason = reason_.value_or("after snapshot deletion");
    // Copied now, because schedule() may change both reason_ and generation_ while the task is
    // suspended.
    const auto generation = generation_;
    wakeTask_.cancel();
    wakeTask_ = {};
    // Set before the task begins, since run() clears it at its end and cancelStale() measures the
    // age from it.
    startedAt_ = tess::now();
    std::weak_ptr<bool> alive = lifetime_;
    task_ = TaskHandle<void>::start(
        [this, alive, generation, reason](std::stop_token token) -> QCoro::Task<void> {
            // The weak token is tested before run() is called, because run() reads members through
            // this.
            if (alive.expired())
                co_return;
            auto cleanup = run(generation, reason, token);
            co_await std::move(cleanup);
        });
    needs_.log("Starting deferred local renterd metadata cleanup " + reason +
               " because the engine is paused.");
}

void BackupEngineDeferredMetadataCleanup::scheduleWake()
{
    if (needs_.isAutomaticSchedulingSuspended() || isWaiting() || !reason_)
        return;
    std::weak_ptr<bool> alive = lifetime_;
    wakeTask_ = TaskHandle<void>::start([this, alive](std::stop_token token) -> QCoro::Task<void> {
        while (!alive.expired()) {
            // reset() clears reason_, which ends the polling even without a stop request.
            if (token.stop_requested() || !reason_)
                co_return;
            if (isIdleWhilePaused()) {
                // The start below replaces this task's handle; nothing of the task is touched after it.
                start();
                co_return;
            }
            // Polls every 500 ms, but only every 5 s while seed recovery holds the gate.
            const bool seedRecoveryHoldsGate = needs_.runsEnvironment()->operationGate().state().activeKind ==
                                               TessellariumOperationKind::seedRecovery;
            try {
                auto pause = sleepFor(seedRecoveryHoldsGate ? std::chrono::milliseconds(5000)
                                                            : std::chrono::milliseconds(500),
                                      token);
                co_await std::move(pause);
            } catch (...) {
                // A cancelled sleep ends the task at the next check.
            }
        }
    });
}

// Reason and token are taken by value, as the coroutine's frame outlives the call that made it.
// Failures are caught and kept rather than thrown, so every outcome passes through the same
// closing steps. After each wait the weak token must be tested again before a member is touched.
QCoro::Task<void> BackupEngineDeferredMetadataCleanup::run(std::uint64_t generation, std::string reason,
                                                           std::stop_token token)
{
    // The daemon's work outlives a stop request; the controller may be gone when it ends, and then
    // only the gate is given back.
    const std::weak_ptr<bool> alive = lifetime_;
    // The shared pointer stays in this frame, so the gate reference remains valid for giving the
    // gate back even when the controller has gone.
    auto environment = needs_.runsEnvironment();
    auto& gate = environment->operationGate();
    std::optional<TessellariumOperationKind> begun;
    // The exchange empties begun before finish() is called, so a second call does nothing, and
    // neither does a call after a failed beginOperation().
    const auto giveBackGate = [&] {
        if (begun)
            gate.finish(*std::exchange(begun, std::nullopt));
    };
    std::exception_ptr failure;
    RenterdBackupBucketMetadataCleanupReport report;
    try {
        auto beginning = gate.beginOperation(TessellariumOperationKind::storageMaintenance,
                                             "Cleaning local records after a removed backup.",
                                             "1 of 1: Cleaning local backup records.", true, true, token);
        begun = co_await std::move(beginning);
        // Set only once the gate is held: a cleanup still queued for the gate can be cancelled as
        // stale, one past this point is kept.
        if (!alive.expired())
            isEditing_ = true;
        auto cleaning = environment->cleanLocalBackupObjectMetadata(token);
        report = co_await std::move(cleaning);
    } catch (...) {
        failure = std::current_exception();
    }
    // Cleared after a failure too, otherwise cancelStale() would go on treating the next cleanup
    // as one inside its edit.
    if (!alive.expired())
        isEditing_ = false;
    // The order matters: the weak token is tested before needs_ is read. The gate is still held
    // during the refresh, so no other gated operation starts in between.
    if (!failure && !token.stop_requested() && !alive.expired() &&
        !environment->didRenterdPrepareForApplicationTermination() && !needs_.isOwnerMutationFreezeActive()) {
        try {
            auto refresh = environment->refreshRenterdLiveState(token);
            co_await std::move(refresh);
        } catch (...) {
            // Without the launch configuration or password the refresh is skipped.
        }
    }
    // Tested again because the controller may have gone during the refresh.
    if (alive.expired()) {
        giveBackGate();
        co_return;
    }
    // With generation 4 captured and one more schedule() during the run, generation_ is 5, so
    // reason_ stays and the newer request is still owed. Without a newer request it is cleared.
    if (!failure) {
        if (generation_ == generation)
            reason_.reset();
        needs_.log(
            "Finished local renterd metadata cleanup " + reason + ", removing " +
            std::to_string(removedCount(report.countsBefore.objectCount, report.countsAfter.objectCount)) +
            " stale object row(s), " +
            std::to_string(removedCount(report.countsBefore.slabCount, report.countsAfter.slabCount)) +
            " orphan slab(s), and " +
            std::to_string(removedCount(report.countsBefore.sectorCount, report.countsAfter.sectorCount)) +
            " orphan sector(s).");
    } else {
        // The reason stays: the next request or the next pause starts the cleanup again.
        needs_.log("Local renterd metadata cleanup " + reason + " failed: " + failureDescription(failure));
    }
    // Given back before the restart below is posted; otherwise start() would find
    // storageMaintenance active and fall back to the polling wake task.
    giveBackGate();
    startedAt_.reset();
    // This task's handle is replaced by the next start, which therefore waits for this task to end;
    // a request made while it ran starts its own cleanup then.
    if (!token.stop_requested() && reason_ && generation_ != generation) {
        // Posted rather than called, because start() returns early while this task is still
        // unfinished.
        eventloop::postToMainThread([this, alive] {
            if (!alive.expired())
                start();
        });
    }
}

// With reason_ empty, a run that is still unwinding afterwards posts no further start. generation_
// is left as it is, so numbers are not reused.
void BackupEngineDeferredMetadataCleanup::reset()
{
    wakeTask_.cancel();
    wakeTask_ = {};
    task_.cancel();
    task_ = {};
    startedAt_.reset();
    reason_.reset();
}

} // namespace tess
