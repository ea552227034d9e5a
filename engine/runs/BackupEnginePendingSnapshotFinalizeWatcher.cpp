#include "engine/controller/BackupEngineController.h"

#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "engine/runs/BackupEngineAutomaticBackupRetry.h"
#include "renterd/client/RenterdFailureClassification.h"

namespace tess {

namespace {

constexpr auto kFinalizeWatcherInterval = std::chrono::nanoseconds(5'000'000'000);

enum class FinalizeFailureTriage { transient, endQuietly, endRecorded, endCancelled, endUnexpected };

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
        default:
            return FinalizeFailureTriage::endRecorded;
        }
    } catch (...) {
        return FinalizeFailureTriage::endUnexpected;
    }
}

} // namespace

void BackupEngineController::cancelPendingSnapshotFinalizeWatcher()
{
    runScheduling_.retireFinalizeWatcher();
}

void BackupEngineController::startPendingSnapshotFinalizeWatcher()
{
    const auto& state = liveState_.get();
    if (isAutomaticSchedulingSuspended() || !pendingSnapshot_.stateWithoutEntries() ||
        state.currentFlowRemainingPayloadFileCount != 0 || state.currentFlowRemainingPayloadPartCount != 0 ||
        state.currentFlowDeferredPayloadFileCount != 0 || state.isRestoring) {
        cancelPendingSnapshotFinalizeWatcher();
        return;
    }
    runScheduling_.startFinalizeWatcherUnlessRunning(
        [this](std::stop_token token, std::uint64_t generation, std::vector<std::shared_ptr<TaskHandle<void>>> previous) {
            return runPendingSnapshotFinalizeWatcher(token, generation, std::move(previous));
        });
}

QCoro::Task<void> BackupEngineController::runPendingSnapshotFinalizeWatcher(
    std::stop_token token, std::uint64_t generation, std::vector<std::shared_ptr<TaskHandle<void>>> previous)
{
    // A cancelled watcher may still be inside a publication; two watchers never work at once.
    for (const auto& retired : previous) {
        if (retired->isFinished())
            continue;
        try {
            auto ending = retired->result();
            co_await ending;
        } catch (...) {
        }
    }
    auto environment = runsEnvironment_;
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
        if (token.stop_requested() || (isFirstCycle && isAutomaticSchedulingSuspended()) || !pendingSnapshot_.state())
            break;
        isFirstCycle = false;
        const auto reference = *pendingSnapshot_.state();
        const auto& live = liveState_.get();
        if (live.isRunningBackup || live.isRestoring || live.isFinalizingSnapshot) {
            auto pause = sleepOneInterval();
            co_await pause;
            continue;
        }
        if (!token.stop_requested() && !environment->didRenterdPrepareForApplicationTermination() &&
            !freezeGate_.isActive()) {
            try {
                auto refresh = environment->refreshRenterdLiveState(token);
                co_await refresh;
            } catch (...) {
                // A refresh that cannot start leaves the last published state to be judged.
            }
        }
        auto evaluation = evaluatePendingSnapshotPublication();
        co_await evaluation;
        noteRenterdNetworkWaitProgress();
        auto readiness = isPendingSnapshotReadyForAutomaticFinalize();
        const bool ready = co_await readiness;
        if (!ready) {
            auto pause = sleepOneInterval();
            co_await pause;
            continue;
        }
        if (token.stop_requested() || !pendingSnapshot_.state() || *pendingSnapshot_.state() != reference) {
            if (token.stop_requested() || !pendingSnapshot_.state())
                break;
            continue;
        }
        // A run, restore or finalisation that began while this cycle refreshed and evaluated owns the
        // pending snapshot now: publishing beside it would race its own publication.
        if (const auto& current = liveState_.get();
            current.isRunningBackup || current.isRestoring || current.isFinalizingSnapshot) {
            auto pause = sleepOneInterval();
            co_await pause;
            continue;
        }
        std::exception_ptr failure;
        try {
            auto publication = environment->publishPendingSnapshot("scanQueueDrained");
            co_await publication;
        } catch (...) {
            failure = std::current_exception();
        }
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
        if (triage == FinalizeFailureTriage::endCancelled) {
            log("Stopped in-flight Backup network work because Tessellarium is closing; durable recovery state "
                "remains preserved.");
        } else if (triage != FinalizeFailureTriage::endQuietly) {
            std::string description;
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& error) {
                description = error.what();
            } catch (...) {
            }
            if (const auto text = trimmedNonEmptyText(description))
                recordOperationFailure(*text, true);
            log(triage == FinalizeFailureTriage::endRecorded
                    ? "Paused automatic snapshot finalization after a non-transient safety error. The pending "
                      "snapshot remains intact and can be retried by a new scan or after relaunch."
                    : "Paused automatic snapshot finalization after an unexpected safety error. The pending snapshot "
                      "remains intact and can be retried by a new scan or after relaunch.");
        }
        break;
    }
    runScheduling_.finalizeWatcherEnded(generation);
}

} // namespace tess
