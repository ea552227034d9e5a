#include "engine/controller/BackupEngineController.h"

#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumRuntimeCoordinationSnapshot.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "platform/TimeSource.h"


namespace tess {

namespace {

// Errors that already say what happened leave a stage unchanged; everything else names the stage.
std::exception_ptr scanPassStageFailure(const std::string& stageTitle, const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const BackupEngineError& error) {
        if (error.kind() == BackupEngineError::Kind::sourceScanStopped || error.isStageFailed("Internet usage"))
            return failure;
        return std::make_exception_ptr(BackupEngineError::stageFailed(stageTitle, error.what()));
    } catch (const CancellationError&) {
        return failure;
    } catch (const std::exception& error) {
        return std::make_exception_ptr(BackupEngineError::stageFailed(stageTitle, error.what()));
    } catch (...) {
        return failure;
    }
}

} // namespace

QCoro::Task<BackupEngineScanPassResult> BackupEngineController::runScanPass(std::string trigger, bool ignoresEnginePause)
{
    auto environment = runsEnvironment_;
    const std::string title = "Starting a Ziz3 Oreve Backup";
    requirePersistedStateSafe(title);
    environment->requireReconciledWarpState(title);
    if (sourceFolders_.get().empty())
        throw BackupEngineError::plain(BackupEngineError::Kind::noSourceFolders);
    if (!ignoresEnginePause && liveState_.get().isEnginePaused)
        throw BackupEngineError::plain(BackupEngineError::Kind::enginePaused);
    if (liveState_.get().isRestoring)
        throw BackupEngineError::plain(BackupEngineError::Kind::restoreAlreadyRunning);
    if (liveState_.get().isRunningBackup)
        throw BackupEngineError::plain(BackupEngineError::Kind::backupAlreadyRunning);

    auto& gate = environment->operationGate();
    BackupEngineScanPassFrame frame;
    frame.trigger = trigger;
    frame.ignoresEnginePause = ignoresEnginePause;
    frame.reservation =
        gate.reserve(TessellariumOperationKind::backup, "Preparing Backup safely before checking protected items.");
    auto startup = waitForPendingSnapshotStartupTasks();
    co_await startup;

    auto readiness = waitForRenterdUploadReadiness();
    if (!co_await readiness) {
        const auto figures = environment->renterdUploadFigures();
        gate.finishReservation(frame.reservation);
        throw renterdUploadReadinessError(figures);
    }

    std::exception_ptr failure;
    std::optional<BackupEngineScanPassResult> result;
    try {
        const std::string checking = "Checking account and Ziz3 Oreve readiness before checking protected items.";
        auto beginning = gate.beginReserved(frame.reservation, TessellariumOperationKind::backup, checking);
        frame.activeKind = co_await beginning;

        frame.totalShardCount = environment->selectedRedundancyTotalShards();
        frame.scanStartedAt = tess::now();
        frame.cancellationToken = std::make_shared<BackupEngineSourceScanCancellationToken>();
        updateLiveState([](BackupEngineLiveState& state) {
            state.isRunningBackup = true;
            state.isScanningSources = true;
            state.isStoppingSourceScan = false;
            state.currentSourceScanVisitedItemCount = 0;
            state.currentSourceScanVisitedFileCount = 0;
            state.currentSourceScanVisitedDirectoryCount = 0;
            state.currentSourceScanPath.reset();
        });
        runScheduling_.beginSourceScan(frame.cancellationToken);
        updateLiveState([](BackupEngineLiveState& state) {
            state.isPublishingPendingSnapshot = false;
            state.isFinalizingSnapshot = false;
            state.isEvaluatingPendingSnapshotPublication = false;
            state.isInQueuedPayloadBuildStep = false;
            state.isSelectingSourceBatch = false;
            state.queueDepth = 0;
            state.uploadedFileCount = 0;
            state.retryCount = 0;
        });
        resetCurrentUploadPresentation();
        resetFinalizePresentation();
        const std::string preparing = "Preparing the " + trigger + " scan pass.";
        updateLiveState([&](BackupEngineLiveState& state) {
            state.currentQueueItemPath.reset();
            state.currentFinalizeSnapshotReason.reset();
            state.lastScanStartedAt = frame.scanStartedAt;
            state.activityDescription = "Preparing Ziz3 Oreve for the " + trigger + " scan.";
            state.lastScanOutcomeDescription.reset();
            state.lastScanOutcomeCondition = BackupEngineScanOutcomeCondition::none;
        });
        log(preparing);
        refreshLastErrorPresentation();
        auto turn = sleepFor(std::chrono::nanoseconds(0));
        co_await turn;

        frame.cancellationToken->throwIfCancellationRequested();
        const std::string readinessText = "Checking Ziz3 Oreve readiness before checking protected items.";
        updateLiveState([&](BackupEngineLiveState& state) { state.activityDescription = readinessText; });
        gate.updateOperationDetail(TessellariumOperationKind::backup, readinessText);
        recordRunJournalPhase(BackupEngineRunJournalPhase::scanning, preparing, std::nullopt);
        frame.cancellationToken->throwIfCancellationRequested();

        frame.startingPendingSnapshot = pendingSnapshot_.state();
        if (frame.startingPendingSnapshot && frame.startingPendingSnapshot->provisionalManifestKey) {
            // A publication was begun and not finished: it is completed first, and the next pass scans.
            updateLiveState([](BackupEngineLiveState& state) {
                state.isScanningSources = false;
                state.currentSourceScanPath.reset();
                state.activityDescription =
                    "Finishing the interrupted snapshot safety checkpoint before scanning new changes.";
            });
            auto publishing = publishPendingSnapshot(BackupEngineSnapshotPublicationReason::scanQueueDrained);
            const auto summary = co_await publishing;
            updateLiveState([](BackupEngineLiveState& state) {
                state.lastScanOutcomeDescription =
                    "Completed the interrupted durable snapshot before starting a new source scan.";
                state.lastScanOutcomeCondition = BackupEngineScanOutcomeCondition::other;
            });
            result = BackupEngineScanPassResult{BackupEngineScanPassResultType::published, summary};
        } else {
            const std::string checkingChanges = "Checking protected items for changes.";
            updateLiveState([&](BackupEngineLiveState& state) { state.activityDescription = checkingChanges; });
            gate.updateOperationDetail(TessellariumOperationKind::backup, checkingChanges);
            std::exception_ptr syncFailure;
            try {
                auto sync = loadLocalManifestIndex();
                frame.manifestKeys = co_await sync;
            } catch (...) {
                syncFailure = std::current_exception();
            }
            // A stop asked for while the sync ran is the outcome, whatever the sync did.
            frame.cancellationToken->throwIfCancellationRequested();
            if (syncFailure)
                std::rethrow_exception(scanPassStageFailure("Snapshot manifest sync", syncFailure));
            auto changes = environment->continueScanPassAfterManifestSync(frame);
            result = co_await changes;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    cleanUpScanPass(frame);
    if (failure)
        std::rethrow_exception(failure);
    co_return *result;
}

void BackupEngineController::cleanUpScanPass(BackupEngineScanPassFrame& frame)
{
    finishSourceScanPass(frame.cancellationToken);
    endDurableBackupUploadSessionIfBegun(std::exchange(frame.didBeginDurableUploadSession, false));
    if (frame.activeKind)
        finishSharedGateOperation(*std::exchange(frame.activeKind, std::nullopt));
    finishSharedGateReservation(frame.reservation);
    // A pass over a large tree held its entries several times over (reuse index, scan, comparisons,
    // queue and journal buffers), many freed on the scan's worker threads; the allocator would keep
    // those pages, and the program would idle until the next pass at the size of its largest one.
    relieveMemoryPressure();
}

} // namespace tess
