#include "engine/controller/BackupEngineController.h"

#include "core/TessellariumOperationGate.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/runtime/Sleep.h"
#include "platform/EventLoop.h"
#include "platform/TimeSource.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/records/RenterdReportsAndJournals.h"

#include <algorithm>
#include <utility>

namespace tess {

// The daemon's own database keeps rows of a deleted snapshot's objects until it is edited while the
// daemon is stopped. That stops every transfer, so it waits until the user keeps the engine paused and
// nothing else holds the gate; a deletion while the engine runs only records that it is owed.

namespace {

constexpr auto kStaleCleanupAge = std::chrono::seconds(30);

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

bool BackupEngineController::isIdleWhilePausedForMetadataCleanup()
{
    const auto& state = liveState_.get();
    const auto& gate = runsEnvironment_->operationGate().state();
    return state.isEnginePaused && !state.isRunningBackup && !state.isRestoring &&
           gate.activeKind == TessellariumOperationKind::idle && !gate.pendingForegroundKind;
}

void BackupEngineController::scheduleDeferredSnapshotDeleteMetadataCleanup(const std::string& manifestKey)
{
    deferredMetadataCleanupReason_ = "after deleting " + manifestKey;
    deferredMetadataCleanupGeneration_ += 1;
    cancelStaleDeferredSnapshotDeleteMetadataCleanup("while scheduling deferred cleanup after deleting " + manifestKey);
    if (!liveState_.get().isEnginePaused)
        log("Deferred local renterd metadata cleanup after deleting " + manifestKey + " until the engine is paused.");
    startDeferredSnapshotDeleteMetadataCleanup();
}

void BackupEngineController::cancelStaleDeferredSnapshotDeleteMetadataCleanup(const std::string& context)
{
    if (!isDeferredSnapshotDeleteMetadataCleanupRunning() || !deferredMetadataCleanupStartedAt_)
        return;
    const auto age = tess::now() - *deferredMetadataCleanupStartedAt_;
    if (age < kStaleCleanupAge)
        return;
    // A cleanup inside its edit may have the daemon stopped with its database half changed: the new
    // request waits behind it (the generation it bumped starts a cleanup of its own at the end).
    if (deferredMetadataCleanupIsEditing_) {
        log("Kept the running local renterd metadata cleanup " + context +
            " because it is editing renterd's records; the new cleanup follows once it ends.");
        return;
    }
    deferredMetadataCleanupTask_.cancel();
    deferredMetadataCleanupTask_ = {};
    deferredMetadataCleanupStartedAt_.reset();
    log("Canceled stale deferred local renterd metadata cleanup " + context + " after " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(age).count()) +
        " seconds so a fresh cleanup can proceed.");
}

void BackupEngineController::startDeferredSnapshotDeleteMetadataCleanup()
{
    if (isAutomaticSchedulingSuspended() || isDeferredSnapshotDeleteMetadataCleanupRunning() ||
        !deferredMetadataCleanupReason_)
        return;
    if (!isIdleWhilePausedForMetadataCleanup()) {
        scheduleDeferredSnapshotDeleteMetadataCleanupWake();
        return;
    }
    const std::string reason = deferredMetadataCleanupReason_.value_or("after snapshot deletion");
    const auto generation = deferredMetadataCleanupGeneration_;
    deferredMetadataCleanupWakeTask_.cancel();
    deferredMetadataCleanupWakeTask_ = {};
    deferredMetadataCleanupStartedAt_ = tess::now();
    std::weak_ptr<bool> alive = startupWorkLifetime;
    deferredMetadataCleanupTask_ =
        TaskHandle<void>::start([this, alive, generation, reason](std::stop_token token) -> QCoro::Task<void> {
            if (alive.expired())
                co_return;
            auto cleanup = runDeferredSnapshotDeleteMetadataCleanup(generation, reason, token);
            co_await std::move(cleanup);
        });
    log("Starting deferred local renterd metadata cleanup " + reason + " because the engine is paused.");
}

void BackupEngineController::scheduleDeferredSnapshotDeleteMetadataCleanupWake()
{
    if (isAutomaticSchedulingSuspended() || isDeferredSnapshotDeleteMetadataCleanupWaiting() ||
        !deferredMetadataCleanupReason_)
        return;
    std::weak_ptr<bool> alive = startupWorkLifetime;
    deferredMetadataCleanupWakeTask_ = TaskHandle<void>::start([this, alive](std::stop_token token) -> QCoro::Task<void> {
        while (!alive.expired()) {
            if (token.stop_requested() || !deferredMetadataCleanupReason_)
                co_return;
            if (isIdleWhilePausedForMetadataCleanup()) {
                // The start below replaces this task's handle; nothing of the task is touched after it.
                startDeferredSnapshotDeleteMetadataCleanup();
                co_return;
            }
            const bool seedRecoveryHoldsGate =
                runsEnvironment_->operationGate().state().activeKind == TessellariumOperationKind::seedRecovery;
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

QCoro::Task<void> BackupEngineController::runDeferredSnapshotDeleteMetadataCleanup(std::uint64_t generation,
                                                                                  std::string reason,
                                                                                  std::stop_token token)
{
    // The daemon's work outlives a stop request; the controller may be gone when it ends, and then
    // only the gate is given back.
    const std::weak_ptr<bool> alive = startupWorkLifetime;
    auto environment = runsEnvironment_;
    auto& gate = environment->operationGate();
    auto& freezeGate = freezeGate_;
    std::optional<TessellariumOperationKind> begun;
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
        if (!alive.expired())
            deferredMetadataCleanupIsEditing_ = true;
        auto cleaning = environment->cleanLocalBackupObjectMetadata(token);
        report = co_await std::move(cleaning);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive.expired())
        deferredMetadataCleanupIsEditing_ = false;
    if (!failure && !token.stop_requested() && !alive.expired() &&
        !environment->didRenterdPrepareForApplicationTermination() && !freezeGate.isActive()) {
        try {
            auto refresh = environment->refreshRenterdLiveState(token);
            co_await std::move(refresh);
        } catch (...) {
            // Without the launch configuration or password the refresh is skipped.
        }
    }
    if (alive.expired()) {
        giveBackGate();
        co_return;
    }
    if (!failure) {
        if (deferredMetadataCleanupGeneration_ == generation)
            deferredMetadataCleanupReason_.reset();
        log("Finished local renterd metadata cleanup " + reason + ", removing " +
            std::to_string(removedCount(report.countsBefore.objectCount, report.countsAfter.objectCount)) +
            " stale object row(s), " +
            std::to_string(removedCount(report.countsBefore.slabCount, report.countsAfter.slabCount)) +
            " orphan slab(s), and " +
            std::to_string(removedCount(report.countsBefore.sectorCount, report.countsAfter.sectorCount)) +
            " orphan sector(s).");
    } else {
        // The reason stays: the next request or the next pause starts the cleanup again.
        log("Local renterd metadata cleanup " + reason + " failed: " + failureDescription(failure));
    }
    giveBackGate();
    deferredMetadataCleanupStartedAt_.reset();
    // This task's handle is replaced by the next start, which therefore waits for this task to end;
    // a request made while it ran starts its own cleanup then.
    if (!token.stop_requested() && deferredMetadataCleanupReason_ && deferredMetadataCleanupGeneration_ != generation) {
        eventloop::postToMainThread([this, alive] {
            if (!alive.expired())
                startDeferredSnapshotDeleteMetadataCleanup();
        });
    }
}

} // namespace tess
