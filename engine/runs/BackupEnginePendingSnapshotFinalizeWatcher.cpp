/*
 * Publishes a pending snapshot automatically once it is judged ready. The start method checks the
 * live state and either retires the watcher or has runScheduling start one, whose coroutine first
 * waits for its predecessors to end. Each cycle then refreshes renterd's state, evaluates the
 * publication, asks for readiness and publishes. The state is checked again after those waits,
 * because a run or restore may have begun meanwhile. Transient failures lead to another cycle
 * after a sleep, and other failures end the watcher.
 */
#include "engine/runs/BackupEnginePendingSnapshotFinalizeWatcher.h"

#include "core/BackupEngineError.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "engine/publication/BackupEnginePendingSnapshot.h"
#include "engine/runs/BackupEngineAutomaticBackupRetry.h"
#include "engine/runs/BackupEngineRunScheduling.h"
#include "renterd/client/RenterdFailureClassification.h"

namespace tess {

namespace {

// 5,000,000,000 ns, which is 5 s between cycles.
constexpr auto kFinalizeWatcherInterval = std::chrono::nanoseconds(5'000'000'000);

// Only transient keeps the watcher going; the other values end it and differ in what is logged or
// recorded.
enum class FinalizeFailureTriage { transient, endQuietly, endRecorded, endCancelled, endUnexpected };

// Rethrows the stored exception to learn its type. Cancellation is tested first, since it would
// otherwise be sorted as an engine error or as unexpected and be reported as a failure.
FinalizeFailureTriage triageFinalizeFailure(const std::exception_ptr& error)
{
    using Kind = BackupEngineError::Kind;
    if (isCancellationLikeError(error))
        return FinalizeFailureTriage::endCancelled;
    try {
        std::rethrow_exception(error);
    } catch (const BackupEngineError& engineError) {
        switch (engineError.kind()) {
        case Kind::ziz3OrevePreparationPending:
        case Kind::renterdNotReady:
        case Kind::backupAlreadyRunning:
        case Kind::restoreAlreadyRunning:
            return FinalizeFailureTriage::transient;
        case Kind::pendingSnapshotRescanScheduled:
            return FinalizeFailureTriage::endQuietly;
        // An engine error kind not listed above ends the watcher, so a new kind that should be
        // retried has to be added to the transient cases.
        default:
            return FinalizeFailureTriage::endRecorded;
        }
    } catch (...) {
        return FinalizeFailureTriage::endUnexpected;
    }
}

} // namespace

bool BackupEnginePendingSnapshotFinalizeWatcher::isAutomaticSchedulingSuspended() const
{
    return needs_.runScheduling.isSuspendedForTests();
}

void BackupEnginePendingSnapshotFinalizeWatcher::cancelPendingSnapshotFinalizeWatcher()
{
    needs_.runScheduling.retireFinalizeWatcher();
}

void BackupEnginePendingSnapshotFinalizeWatcher::startPendingSnapshotFinalizeWatcher()
{
    const auto& state = needs_.liveState.get();
    // Payload that remains or is deferred means the snapshot cannot be finished yet: a single
    // remaining file is enough to retire a running watcher. The method can therefore be called
    // after any change of state and settles on the right outcome.
    if (isAutomaticSchedulingSuspended() || !needs_.pendingSnapshot.stateWithoutEntries() ||
        state.currentFlowRemainingPayloadFileCount != 0 || state.currentFlowRemainingPayloadPartCount != 0 ||
        state.currentFlowDeferredPayloadFileCount != 0 || state.isRestoring) {
        cancelPendingSnapshotFinalizeWatcher();
        return;
    }
    needs_.runScheduling.startFinalizeWatcherUnlessRunning(
        [this](std::stop_token token, std::uint64_t generation,
               std::vector<std::shared_ptr<TaskHandle<void>>> previous) {
            return runPendingSnapshotFinalizeWatcher(token, generation, std::move(previous));
        });
}

QCoro::Task<void> BackupEnginePendingSnapshotFinalizeWatcher::runPendingSnapshotFinalizeWatcher(
    std::stop_token token, std::uint64_t generation, std::vector<std::shared_ptr<TaskHandle<void>>> previous)
{
    // A cancelled watcher may still be inside a publication; two watchers never work at once.
    for (const auto& retired : previous) {
        // A predecessor's exception is swallowed, because here it matters only that the task has
        // ended.
        if (retired->isFinished())
            continue;
        try {
            auto ending = retired->result();
            co_await ending;
        } catch (...) {
        }
    }
    auto environment = needs_.runsEnvironment();
    // Answers false when cancelled. The callers ignore the answer, as the check at the top of the
    // loop sees the stop request and ends the watcher. The captures by reference hold because each
    // sleep is awaited within this frame.
    const auto sleepOneInterval = [&]() -> QCoro::Task<bool> {
        try {
            auto pause = sleepFor(kFinalizeWatcherInterval, token);
            co_await pause;
            co_return true;
        } catch (const CancellationError&) {
            co_return false;
        }
    };
    bool isFirstCycle = true;
    while (true) {
        // Suspension counts only before the first cycle; a watcher already past it carries on. A
        // missing pending snapshot ends the loop in any cycle, which is also how it ends after a
        // publication that cleared the state.
        if (token.stop_requested() || (isFirstCycle && isAutomaticSchedulingSuspended()) ||
            !needs_.pendingSnapshot.state())
            break;
        isFirstCycle = false;
        // A copy, so that it can be compared with the state after the waits below.
        const auto reference = *needs_.pendingSnapshot.state();
        const auto& live = needs_.liveState.get();
        // Nothing is refreshed or evaluated while another operation is at work; the watcher stays
        // alive and looks again after one interval.
        if (live.isRunningBackup || live.isRestoring || live.isFinalizingSnapshot) {
            auto pause = sleepOneInterval();
            co_await pause;
            continue;
        }
        if (!token.stop_requested() && !environment->didRenterdPrepareForApplicationTermination() &&
            !needs_.isOwnerFreezeActive()) {
            try {
                auto refresh = environment->refreshRenterdLiveState(token);
                co_await refresh;
            } catch (...) {
                // A refresh that cannot start leaves the last published state to be judged.
            }
        }
        auto evaluation = evaluatePendingSnapshotPublication();
        co_await evaluation;
        needs_.noteNetworkWaitProgress();
        auto readiness = isPendingSnapshotReadyForAutomaticFinalize();
        const bool ready = co_await readiness;
        if (!ready) {
            auto pause = sleepOneInterval();
            co_await pause;
            continue;
        }
        // The readiness was judged for the copied state. If the snapshot was replaced meanwhile,
        // that verdict no longer applies and a new cycle starts at once, without a sleep.
        if (token.stop_requested() || !needs_.pendingSnapshot.state() ||
            *needs_.pendingSnapshot.state() != reference) {
            if (token.stop_requested() || !needs_.pendingSnapshot.state())
                break;
            continue;
        }
        // A run, restore or finalisation that began while this cycle refreshed and evaluated owns the
        // pending snapshot now: publishing beside it would race its own publication.
        if (const auto& current = needs_.liveState.get();
            current.isRunningBackup || current.isRestoring || current.isFinalizingSnapshot) {
            auto pause = sleepOneInterval();
            co_await pause;
            continue;
        }
        // Kept in a variable because a catch block cannot contain co_await, and the transient case
        // has to sleep.
        std::exception_ptr failure;
        try {
            auto publication = environment->publishPendingSnapshot("scanQueueDrained");
            co_await publication;
        } catch (...) {
            failure = std::current_exception();
        }
        // Success does not end the watcher directly: it sleeps, and the top of the loop then
        // decides by whether a pending snapshot is still there.
        if (!failure) {
            auto pause = sleepOneInterval();
            co_await pause;
            continue;
        }
        const auto triage = triageFinalizeFailure(failure);
        if (triage == FinalizeFailureTriage::transient) {
            auto pause = sleepOneInterval();
            co_await pause;
            continue;
        }
        // Cancellation is logged but not recorded as an operation failure.
        if (triage == FinalizeFailureTriage::endCancelled) {
            needs_.log("Stopped in-flight Backup network work because Tessellarium is closing; durable "
                       "recovery state "
                       "remains preserved.");
        } else if (triage != FinalizeFailureTriage::endQuietly) {
            std::string description;
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& error) {
                description = error.what();
            } catch (...) {
            }
            // An exception outside std::exception, or one with blank text, leaves nothing to
            // record; the log line below is still written.
            if (const auto text = trimmedNonEmptyText(description))
                needs_.recordOperationFailure(*text, true);
            needs_.log(triage == FinalizeFailureTriage::endRecorded
                           ? "Paused automatic snapshot finalization after a non-transient safety error. The "
                             "pending "
                             "snapshot remains intact and can be retried by a new scan or after relaunch."
                           : "Paused automatic snapshot finalization after an unexpected safety error. The "
                             "pending snapshot "
                             "remains intact and can be retried by a new scan or after relaunch.");
        }
        break;
    }
    // Passes the generation this watcher was started with, so the report names this watcher and
    // not a successor.
    needs_.runScheduling.finalizeWatcherEnded(generation);
}

} // namespace tess
