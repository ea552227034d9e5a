/*
 * Runs one backup pass as a coroutine, from admission checks to clean-up. Admission throws before
 * anything is reserved; after that a reservation on the operation gate is held while startup work
 * and renterd readiness are awaited, then turned into the active operation. The pass then either
 * completes an interrupted publication or syncs the manifests and hands over to the environment's
 * change stages. One frame object carries the reservation, tokens and flags through these steps,
 * and the clean-up reads it to learn what was actually begun. Failures inside the main block are
 * kept until that clean-up has run, then rethrown.
 */
#include "engine/runs/BackupEngineScanPass.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumRuntimeCoordinationSnapshot.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Published.h"
#include "core/runtime/Sleep.h"
#include "engine/publication/BackupEnginePendingSnapshot.h"
#include "engine/runs/BackupEngineRunScheduling.h"
#include "engine/runs/BackupEngineRunsEnvironment.h"
#include "engine/scan/BackupEngineSourceScan.h"
#include "platform/TimeSource.h"
#include "renterd/client/RenterdFailureClassification.h"

#include <functional>
#include <stop_token>

namespace tess {

namespace {

// Errors that already say what happened leave a stage unchanged; everything else names the stage.
std::exception_ptr scanPassStageFailure(const std::string& stageTitle, const std::exception_ptr& failure)
{
    // Nor does a stopping program's or a cancelled request's refusal: the run stopped, it did not fail.
    if (isCancellationLikeError(failure))
        return failure;
    try {
        // An exception_ptr can't be inspected directly, so it is rethrown here to let the handlers
        // below sort it by type.
        std::rethrow_exception(failure);
    } catch (const BackupEngineError& error) {
        if (error.kind() == BackupEngineError::Kind::sourceScanStopped || error.isStageFailed("Internet usage"))
            return failure;
        return std::make_exception_ptr(BackupEngineError::stageFailed(stageTitle, error.what()));
    } catch (const std::exception& error) {
        // A std::runtime_error saying "timeout" during the manifest sync comes out as a stage
        // failure titled "Snapshot manifest sync" with "timeout" as its detail.
        return std::make_exception_ptr(BackupEngineError::stageFailed(stageTitle, error.what()));
    } catch (...) {
        // Something not derived from std::exception has no message to put into a stage failure, so
        // it passes through as it came.
        return failure;
    }
}

// One stop for a whole run, requested by whichever of its sources stops first.
class ScanPassRunStop {
public:
    // A token that is already stopped runs its callback inside this constructor, so the run begins
    // stopped. A default-constructed token has no stop state and its callback never fires.
    ScanPassRunStop(const std::stop_token& caller, const std::stop_token& programEnd)
        : caller_(caller, [this] { source_.request_stop(); }),
          programEnd_(programEnd, [this] { source_.request_stop(); })
    {
    }
    // Both callbacks capture this, so a copy would still forward stops to the original object's
    // source.
    ScanPassRunStop(const ScanPassRunStop&) = delete;
    ScanPassRunStop& operator=(const ScanPassRunStop&) = delete;

    std::stop_token token() const { return source_.get_token(); }

private:
    // Must stay declared before the callbacks: they may use it while being constructed, and
    // members are destroyed in reverse order, so both callbacks are gone before the source is.
    std::stop_source source_;
    std::stop_callback<std::function<void()>> caller_;
    std::stop_callback<std::function<void()>> programEnd_;
};

} // namespace

// The string and the token are taken by value because the coroutine reads them after it has been
// suspended, when a caller's reference might no longer be valid.
QCoro::Task<BackupEngineScanPassResult>
BackupEngineScanPass::run(std::string trigger, bool ignoresEnginePause, std::stop_token callerStop)
{
    // Held in a local for the whole run, so the environment outlives every suspension below.
    const auto environment = needs_.runsEnvironment();
    const std::string title = "Starting a Ziz3 Oreve Backup";
    needs_.requirePersistedStateSafe(title);
    environment->requireReconciledWarpState(title);
    // The order of these checks decides which error is reported: with no source folders and a
    // paused engine, the caller gets noSourceFolders.
    if (needs_.sourceFolders.get().empty())
        throw BackupEngineError::plain(BackupEngineError::Kind::noSourceFolders);
    if (!ignoresEnginePause && needs_.liveState.get().isEnginePaused)
        throw BackupEngineError::plain(BackupEngineError::Kind::enginePaused);
    if (needs_.liveState.get().isRestoring)
        throw BackupEngineError::plain(BackupEngineError::Kind::restoreAlreadyRunning);
    if (needs_.liveState.get().isRunningBackup)
        throw BackupEngineError::plain(BackupEngineError::Kind::backupAlreadyRunning);

    auto& gate = environment->operationGate();
    // Lives in the coroutine's frame until the run ends. Destroying it earlier would disconnect
    // both sources from the token given to the frame.
    const ScanPassRunStop runStop(callerStop,
                                  needs_.programEndStop ? needs_.programEndStop() : std::stop_token());
    BackupEngineScanPassFrame frame;
    frame.trigger = trigger;
    frame.ignoresEnginePause = ignoresEnginePause;
    frame.runStop = runStop.token();
    // Reads the live state at each call, so a pause set after admission is seen too. It stays
    // unset for a run that ignores the pause.
    if (!ignoresEnginePause)
        frame.isHeldByPause = [&liveState = needs_.liveState] { return liveState.get().isEnginePaused; };
    frame.reservation =
        gate.reserve(TessellariumOperationKind::backup, "Preparing Backup safely before checking protected items.");
    auto startup = needs_.waitForPendingSnapshotStartupTasks();
    co_await startup;

    auto readiness = needs_.waitForRenterdUploadReadiness();
    // This exit comes before the try block and does not reach cleanUp, so it gives the reservation
    // back itself.
    if (!co_await readiness) {
        const auto figures = environment->renterdUploadFigures();
        gate.finishReservation(frame.reservation);
        throw renterdUploadReadinessError(figures);
    }

    std::exception_ptr failure;
    // Empty until one of the two branches below sets it; without a failure it is set by the time
    // it is dereferenced at the end.
    std::optional<BackupEngineScanPassResult> result;
    try {
        const std::string checking = "Checking account and Ziz3 Oreve readiness before checking protected items.";
        // A run stopped while background work still holds the gate leaves without waiting for it.
        auto beginning = gate.beginReserved(frame.reservation, TessellariumOperationKind::backup, checking,
                                            std::nullopt, frame.runStop);
        // Set only once the gate has let the operation begin. If the wait throws, it stays empty
        // and cleanUp releases just the reservation.
        frame.activeKind = co_await beginning;

        frame.totalShardCount = environment->selectedRedundancyTotalShards();
        frame.scanStartedAt = tess::now();
        frame.cancellationToken = std::make_shared<BackupEngineSourceScanCancellationToken>();
        // Once isRunningBackup is set, another call to run is refused at admission.
        needs_.updateLiveState([](BackupEngineLiveState& state) {
            state.isRunningBackup = true;
            state.isScanningSources = true;
            state.isStoppingSourceScan = false;
            state.currentSourceScanVisitedItemCount = 0;
            state.currentSourceScanVisitedFileCount = 0;
            state.currentSourceScanVisitedDirectoryCount = 0;
            state.currentSourceScanPath.reset();
        });
        needs_.runScheduling.beginSourceScan(frame.cancellationToken);
        needs_.updateLiveState([](BackupEngineLiveState& state) {
            state.isPublishingPendingSnapshot = false;
            state.isFinalizingSnapshot = false;
            state.isEvaluatingPendingSnapshotPublication = false;
            state.isInQueuedPayloadBuildStep = false;
            state.isSelectingSourceBatch = false;
            state.queueDepth = 0;
            state.uploadedFileCount = 0;
            state.retryCount = 0;
        });
        needs_.resetCurrentUploadPresentation();
        needs_.resetFinalizePresentation();
        const std::string preparing = "Preparing the " + trigger + " scan pass.";
        needs_.updateLiveState([&](BackupEngineLiveState& state) {
            state.currentQueueItemPath.reset();
            state.currentFinalizeSnapshotReason.reset();
            state.lastScanStartedAt = frame.scanStartedAt;
            state.activityDescription = "Preparing Ziz3 Oreve for the " + trigger + " scan.";
            state.lastScanOutcomeDescription.reset();
            state.lastScanOutcomeCondition = BackupEngineScanOutcomeCondition::none;
        });
        needs_.log(preparing);
        needs_.refreshLastErrorPresentation();
        // Gives other queued events a turn; a stop requested during it is caught by the check that
        // follows.
        auto turn = yieldToEventLoop();
        co_await turn;

        frame.cancellationToken->throwIfCancellationRequested();
        const std::string readinessText = "Checking Ziz3 Oreve readiness before checking protected items.";
        needs_.updateLiveState(
            [&](BackupEngineLiveState& state) { state.activityDescription = readinessText; });
        gate.updateOperationDetail(TessellariumOperationKind::backup, readinessText);
        needs_.recordRunJournalPhase(BackupEngineRunJournalPhase::scanning, preparing);
        frame.cancellationToken->throwIfCancellationRequested();

        // Taken once and kept in the frame. Only a snapshot that has a provisional manifest key
        // takes the publishing branch; one without a key goes on to the scan.
        frame.startingPendingSnapshot = needs_.pendingSnapshot.state();
        if (frame.startingPendingSnapshot && frame.startingPendingSnapshot->provisionalManifestKey) {
            // A publication was begun and not finished: it is completed first, and the next pass scans.
            needs_.updateLiveState([](BackupEngineLiveState& state) {
                // The flag was raised before it was known whether this pass would scan, and this
                // branch does not.
                state.isScanningSources = false;
                state.currentSourceScanPath.reset();
                state.activityDescription =
                    "Finishing the interrupted snapshot safety checkpoint before scanning new changes.";
            });
            // A failure here goes to the outer handler as it is, without a stage title.
            auto publishing =
                needs_.publishPendingSnapshot(BackupEngineSnapshotPublicationReason::scanQueueDrained);
            const auto summary = co_await publishing;
            needs_.updateLiveState([](BackupEngineLiveState& state) {
                state.lastScanOutcomeDescription =
                    "Completed the interrupted durable snapshot before starting a new source scan.";
                state.lastScanOutcomeCondition = BackupEngineScanOutcomeCondition::other;
            });
            result = BackupEngineScanPassResult{BackupEngineScanPassResultType::published, summary};
        } else {
            const std::string checkingChanges = "Checking protected items for changes.";
            needs_.updateLiveState(
                [&](BackupEngineLiveState& state) { state.activityDescription = checkingChanges; });
            gate.updateOperationDetail(TessellariumOperationKind::backup, checkingChanges);
            std::exception_ptr syncFailure;
            try {
                auto sync = needs_.loadLocalManifestIndex();
                frame.manifestKeys = co_await sync;
            } catch (...) {
                // Kept rather than thrown at once, so that the stop check below comes first.
                syncFailure = std::current_exception();
            }
            // A stop asked for while the sync ran is the outcome, whatever the sync did.
            frame.cancellationToken->throwIfCancellationRequested();
            if (syncFailure)
                std::rethrow_exception(scanPassStageFailure("Snapshot manifest sync", syncFailure));
            // The stages work on this same frame by reference, so what they record in it, such as
            // a begun upload session, is there for cleanUp.
            auto changes = environment->continueScanPassAfterManifestSync(frame);
            result = co_await changes;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Runs after success, failure and cancellation alike, and before the caller learns the
    // outcome.
    cleanUp(frame);
    if (failure)
        std::rethrow_exception(failure);
    co_return *result;
}

// Must cope with a frame that was only partly filled: when beginning the operation threw, there is
// no cancellation token and no active kind, but the reservation still has to be finished.
void BackupEngineScanPass::cleanUp(BackupEngineScanPassFrame& frame)
{
    // A listing begun for this pass's publication serves no later one.
    if (const auto environment = needs_.runsEnvironment())
        environment->dropBackupObjectKeysListedAhead();
    needs_.finishSourceScanPass(frame.cancellationToken);
    // The exchange clears the flag as it is read, so the same session is not reported as begun
    // twice.
    needs_.endDurableBackupUploadSessionIfBegun(std::exchange(frame.didBeginDurableUploadSession, false));
    // The active operation is finished before the reservation it was begun from.
    if (frame.activeKind)
        needs_.finishSharedGateOperation(*std::exchange(frame.activeKind, std::nullopt));
    needs_.finishSharedGateReservation(frame.reservation);
    // A pass over a large tree held its entries several times over (reuse index, scan, comparisons,
    // queue and journal buffers), many freed on the scan's worker threads; the allocator would keep
    // those pages, and the program would idle until the next pass at the size of its largest one.
    relieveMemoryPressure();
}

} // namespace tess
