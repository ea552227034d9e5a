#include "engine/controller/BackupEngineController.h"

#include "core/TessellariumOperationGate.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "engine/runs/BackupEngineAutomaticBackupRetry.h"
#include "platform/TimeSource.h"
#include "renterd/client/RenterdFailureClassification.h"

namespace tess {

namespace {

constexpr auto kOverdueAge = std::chrono::seconds(86'400);

QCoro::Task<void> sleepUntilEngineDate(std::chrono::system_clock::time_point date, std::stop_token token)
{
    const auto span = std::max(std::chrono::system_clock::duration::zero(), date - tess::now());
    auto sleep = sleepFor(span, token);
    co_await sleep;
}

} // namespace

bool BackupEngineController::isInternetUseAllowedForAutomaticWork() const
{
    return !runsEnvironment_->internetUsageState().blocksAutomaticTransfers();
}

bool BackupEngineController::isAutomaticBackupDue(Date now)
{
    auto& environment = *runsEnvironment_;
    const auto& state = liveState_.get();
    if (!hasAnyBackupSource() || state.isEnginePaused || state.isSavingConfiguration || state.isRunningBackup ||
        state.isRestoring)
        return false;
    const auto documents = environment.commonDocumentsState();
    if (documents.isRunningBackup || documents.isRestoring)
        return false;
    const auto& gate = environment.operationGate().state();
    if (gate.activeKind != TessellariumOperationKind::idle || gate.pendingForegroundKind)
        return false;
    if (!isInternetUseAllowedForAutomaticWork())
        return false;
    const auto latest = latestBackupActivityDate();
    if (!latest || now - *latest <= kOverdueAge)
        return false;
    if (runScheduling_.lastDueAttemptSlotStartAt() == automaticBackupSlotStart(now))
        return false;
    updateLiveState([&](BackupEngineLiveState& live) { live.nextScheduledBackupAt = now; });
    return true;
}

bool BackupEngineController::isAutomaticBackupOverdueButBlocked(Date now) const
{
    auto& environment = *runsEnvironment_;
    const auto& state = liveState_.get();
    if (!hasAnyBackupSource() || state.isEnginePaused || !isInternetUseAllowedForAutomaticWork())
        return false;
    const auto latest = latestBackupActivityDate();
    if (!latest || now - *latest <= kOverdueAge || runScheduling_.lastDueAttemptSlotStartAt() == automaticBackupSlotStart(now))
        return false;
    if (state.isSavingConfiguration || state.isRunningBackup || state.isRestoring)
        return true;
    const auto documents = environment.commonDocumentsState();
    if (documents.isRunningBackup || documents.isRestoring)
        return true;
    const auto& gate = environment.operationGate().state();
    return gate.activeKind != TessellariumOperationKind::idle || gate.pendingForegroundKind.has_value();
}

QCoro::Task<bool> BackupEngineController::runPendingAutomaticBackupRetry(Date now, std::stop_token token)
{
    if (!runScheduling_.pendingRetrySlotStartAt())
        co_return false;
    const auto slot = *runScheduling_.pendingRetrySlotStartAt();
    const auto dueAt = liveState_.get().automaticBackupRetryAt.value_or(now);
    if (now < dueAt) {
        updateLiveState([&](BackupEngineLiveState& state) { state.nextScheduledBackupAt = dueAt; });
        auto wait = sleepUntilEngineDate(dueAt, token);
        co_await wait;
        co_return true;
    }
    const auto& state = liveState_.get();
    const auto documents = runsEnvironment_->commonDocumentsState();
    const auto& gate = runsEnvironment_->operationGate().state();
    const bool isIdle = !state.isEnginePaused && !state.isSavingConfiguration && !state.isRunningBackup &&
                        !state.isRestoring && !documents.isRunningBackup && !documents.isRestoring &&
                        gate.activeKind == TessellariumOperationKind::idle && !gate.pendingForegroundKind;
    if (isInternetUseAllowedForAutomaticWork() && isIdle) {
        updateLiveState([](BackupEngineLiveState& live) {
            live.activityDescription = "Retrying the scheduled backup after connectivity returned.";
        });
        log("Retrying the waiting scheduled backup after connectivity returned.");
        auto run = runDueAutomaticBackup(slot);
        co_await run;
        co_return true;
    }
    const auto later = now + std::chrono::seconds(60);
    updateLiveState([&](BackupEngineLiveState& live) {
        live.automaticBackupRetryAt = later;
        live.nextScheduledBackupAt = later;
    });
    auto wait = sleepUntilEngineDate(later, token);
    co_await wait;
    co_return true;
}

QCoro::Task<void> BackupEngineController::runDueAutomaticBackup(Date slotStart)
{
    using Kind = BackupEngineError::Kind;
    if (isAutomaticSchedulingSuspended())
        co_return;
    runScheduling_.noteDueAttempt(slotStart);
    const auto& gate = runsEnvironment_->operationGate().state();
    if (gate.activeKind != TessellariumOperationKind::idle || gate.pendingForegroundKind) {
        scheduleAutomaticBackupRetry(slotStart, "Waiting for the current Tessellarium operation to finish.", 60);
        co_return;
    }
    std::exception_ptr failure;
    try {
        auto run = runScheduledBackup();
        const auto result = co_await run;
        if (result.isWaitingForZiz3Oreve) {
            scheduleAutomaticBackupRetry(slotStart, "Waiting for Ziz3 Oreve setup to finish.", 60);
            co_return;
        }
        clearAutomaticBackupRetry();
        if (isAutomaticCompactionDue()) {
            auto optimize = runsEnvironment_->optimizeStorageInBackground();
            co_await optimize;
            auto maintenance = runIdleDatabaseMaintenance();
            co_await maintenance;
        }
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }

    const auto retry = [&](const char* reason, double delay) { scheduleAutomaticBackupRetry(slotStart, reason, delay); };
    const auto describe = [&]() -> std::string {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            return error.what();
        } catch (...) {
            return "";
        }
    };
    const auto record = [&]() {
        if (const auto text = trimmedNonEmptyText(describe()))
            recordOperationFailure(*text, true);
    };
    const auto clearAndRecord = [&]() {
        clearAutomaticBackupRetry();
        if (trimmedNonEmptyText(describe())) {
            recordScanPassFailureInRunJournal(failure);
            record();
        }
    };
    if (isCancellationLikeError(failure)) {
        log("Stopped in-flight Backup network work because Tessellarium is closing; durable recovery state "
            "remains preserved.");
        co_return;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const BackupEngineError& error) {
        switch (error.kind()) {
        case Kind::ziz3OrevePreparationPending:
            if (!deferAutomaticBackupForInternetUsage(slotStart))
                retry("Waiting for Ziz3 Oreve setup to finish.", 60);
            co_return;
        case Kind::renterdNotReady:
            if (!deferAutomaticBackupForInternetUsage(slotStart))
                retry("Waiting for Ziz3 Oreve to reconnect.", 60);
            co_return;
        case Kind::fileChangedDuringBackup:
            handleFileChangedDuringScan(failure, slotStart);
            co_return;
        case Kind::noSourceFolders:
            break;
        case Kind::enginePaused: {
            clearAutomaticBackupRetry();
            refreshLastErrorPresentation();
            const bool paused = liveState_.get().isEnginePaused;
            updateLiveState([&](BackupEngineLiveState& state) {
                state.activityDescription = paused ? "Scheduled backups are paused." : "Scheduled backups remain active.";
            });
            refreshAutomaticBackupSchedule();
            co_return;
        }
        case Kind::backupAlreadyRunning:
        case Kind::restoreAlreadyRunning:
            retry("Waiting for the current backup or restore to finish.", 60);
            co_return;
        case Kind::sourceScanStopped:
            clearAutomaticBackupRetry();
            finishSafelyStoppedSourceScan();
            co_return;
        case Kind::commonDocumentsStorageUnavailable: {
            retry("Waiting for enough Mac storage to protect Common Documents.", 300);
            const std::string description = error.what();
            updateLiveState([&](BackupEngineLiveState& state) { state.activityDescription = description; });
            co_return;
        }
        case Kind::stageFailed:
            if (error.stageTitle() == "Tessellarium busy") {
                retry("Waiting for the current Tessellarium operation to finish.", 60);
                co_return;
            }
            if (error.stageTitle() == "Backup" && error.message() == "No enabled backup source is currently available.")
                break;
            if (isInternetUsageRefusal(failure)) {
                retry("Waiting for the internet connection to return.", 60);
                record();
                co_return;
            }
            clearAndRecord();
            co_return;
        default:
            clearAndRecord();
            co_return;
        }
        // No source that a run could protect.
        clearAutomaticBackupRetry();
        refreshLastErrorPresentation();
        const bool hasSource = hasAnyBackupSource();
        updateLiveState([&](BackupEngineLiveState& state) {
            state.activityDescription = hasSource ? "Waiting for an enabled backup source to become available."
                                                  : "Add a source to start scheduled backups.";
        });
        refreshAutomaticBackupSchedule();
    } catch (...) {
        clearAndRecord();
    }
}

QCoro::Task<void> BackupEngineController::runAutomaticBackupScheduler(std::stop_token token)
{
    try {
        while (!token.stop_requested() && !isAutomaticSchedulingSuspended()) {
            const auto now = tess::now();
            auto retry = runPendingAutomaticBackupRetry(now, token);
            if (co_await retry)
                continue;
            if (isAutomaticBackupDue(now)) {
                auto run = runDueAutomaticBackup(automaticBackupSlotStart(now));
                co_await run;
                continue;
            }
            if (isAutomaticBackupOverdueButBlocked(now)) {
                const auto recheck = now + std::chrono::seconds(60);
                updateLiveState([&](BackupEngineLiveState& state) { state.nextScheduledBackupAt = recheck; });
                auto wait = sleepUntilEngineDate(recheck, token);
                co_await wait;
                continue;
            }
            const auto wake = nextAutomaticBackupDate(now);
            updateLiveState([&](BackupEngineLiveState& state) { state.nextScheduledBackupAt = wake; });
            auto wait = sleepUntilEngineDate(wake, token);
            co_await wait;
            if (token.stop_requested())
                co_return;
            // Every boundary the scheduler sleeps to runs its slot, without the age test of a due run.
            if (liveState_.get().isEnginePaused || !hasAnyBackupSource())
                continue;
            if (!liveState_.get().isRunningBackup && !liveState_.get().isRestoring) {
                auto run = runDueAutomaticBackup(automaticBackupSlotStart(tess::now()));
                co_await run;
            } else {
                auto pause = sleepFor(std::chrono::seconds(1), token);
                co_await pause;
            }
        }
    } catch (const CancellationError&) {
        // A cancelled sleep ends the scheduler; the schedule refresh starts a new one when needed.
    }
}

} // namespace tess
