/*
 * Runs a backup the customer asked for and sorts its failures into a retry, a quiet stop or a
 * recorded error. A run first scans the source folders and then backs up Common Documents, and
 * some folder failures still let the second half go ahead. Whatever escapes either half is caught
 * once, turned into activity text, a retry or a journal entry, and then rethrown unless it ended
 * as a wait or a safe stop. The state checks offered to callers do not replace those in the run,
 * which tests again at its start and between the halves because the engine can change while it
 * waits.
 */
#include "engine/runs/BackupEngineCustomerScan.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumOperationGate.h"
#include "core/runtime/Published.h"
#include "engine/publication/RenterdUploadErrorClassification.h"
#include "engine/runs/BackupEngineRunScheduling.h"
#include "engine/runs/BackupEngineRunsEnvironment.h"
#include "engine/runs/BackupEngineScanPassFollowUps.h"
#include "platform/TimeSource.h"

namespace tess {

namespace {

const char* const kFreezeStage = "Fresh Installation owner freeze";

} // namespace

// A looser test than blockingReason: a running backup refuses the start only while the engine is
// also paused, and a configuration fault is the only safety fault that counts. With a backup
// running and no pause this can be true while blockingReason still returns a text.
bool BackupEngineCustomerScan::canStart() const
{
    const auto& state = needs_.liveState.get();
    return !needs_.isAutomaticSchedulingSuspended() && needs_.hasAnyBackupSource() &&
           !state.isSavingConfiguration && !state.isRestoring &&
           !needs_.safetyFaults.contains(BackupEnginePersistedStateSafetyFaultKind::configuration) &&
           !(state.isEnginePaused && state.isRunningBackup);
}

// The first test that matches supplies the text, so the order decides what the customer reads: a
// paused engine with a backup running reports the pause. The live state is tested before the
// environment is fetched.
std::optional<std::string> BackupEngineCustomerScan::blockingReason() const
{
    const auto& state = needs_.liveState.get();
    const bool hasFolders = !needs_.sourceFolders.get().empty();
    if (needs_.isOwnerFreezeActive())
        return "Fresh Installation validation is preserving this Mac's protected state.";
    if (!needs_.hasAnyBackupSource())
        return "Add a backup source before running a scan.";
    if (state.isEnginePaused)
        return "Scheduled backup work is paused.";
    if (state.isSavingConfiguration)
        return "Tessellarium is saving source settings.";
    if (state.isRunningBackup || state.isRestoring)
        return "Another backup or restore operation is already running.";
    const auto environment = needs_.runsEnvironment();
    const auto documents = environment->commonDocumentsState();
    if (documents.isRunningBackup || documents.isRestoring)
        return "Common Documents is already running.";
    auto& gate = environment->operationGate();
    // The gate is asked about the kind of work that would run: a backup when there are source
    // folders, a Common Documents backup when there are none.
    if (!gate.canBegin(hasFolders ? TessellariumOperationKind::backup : TessellariumOperationKind::commonDocumentsBackup))
        return gate.state().title + " is already running.";
    // A safety fault holds back only the folder half, so it is no reason to refuse while Common
    // Documents is enabled and could run alone.
    if (hasFolders && !needs_.safetyFaults.empty() && !documents.isSourceEnabled)
        return "Saved Backup safety state needs attention before Ziz3 Oreve work can continue.";
    const auto internet = environment->internetUsageState();
    if (internet.blocksAutomaticTransfers())
        return internet.automaticTransferBlockReason().value_or("The current internet policy is blocking storage work.");
    return std::nullopt;
}

void BackupEngineCustomerScan::queueTheRescanAfterAChangedFile(const std::exception_ptr& failure)
{
    // The date is copied before the follow-up runs, because comparing it afterwards is how a newly
    // planned retry is told from one that was already waiting.
    const auto dueBefore = needs_.liveState.get().automaticBackupRetryAt;
    needs_.followUps.handleFileChangedDuringScan(failure, std::nullopt);
    const auto& live = needs_.liveState.get();
    // If the date went from none to a minute from now, the scheduler is restarted to wake for it.
    // If it did not move, or no retry is pending, the scheduler is left alone.
    if (live.isAutomaticBackupRetryPending && live.automaticBackupRetryAt != dueBefore) {
        needs_.runScheduling.cancelScheduler();
        needs_.refreshAutomaticBackupSchedule();
    }
}

QCoro::Task<TessellariumCustomerBackupRunResult> BackupEngineCustomerScan::run()
{
    // Shared ownership keeps the environment alive across both waiting points below.
    const auto environment = needs_.runsEnvironment();
    TessellariumCustomerBackupRunResult result;
    bool plansCommonDocuments = false;
    std::exception_ptr failure;
    try {
        // Refusals thrown here pass through the same handling as a failed scan, so a paused engine
        // ends with the "Backup paused." text and the caller still receives the error.
        if (needs_.isOwnerFreezeActive())
            throw BackupEngineError::stageFailed(
                kFreezeStage, "Backup is unavailable while the exact Fresh Installation transaction preserves owner state.");
        ensureAutomaticTransfersAllowed(environment->internetUsageState(), "Backup");
        if (!needs_.hasAnyBackupSource())
            throw BackupEngineError::plain(BackupEngineError::Kind::noSourceFolders);
        if (needs_.liveState.get().isEnginePaused)
            throw BackupEngineError::plain(BackupEngineError::Kind::enginePaused);

        const bool hasFolders = !needs_.sourceFolders.get().empty();
        const bool ziz3OreveBlocked = hasFolders && !needs_.safetyFaults.empty();
        const auto documents = environment->commonDocumentsState();
        // Decided once before the scan pass. The same answer settles whether a failed pass may be
        // carried past and whether the second half runs.
        plansCommonDocuments =
            documents.isSourceEnabled && documents.isAvailable && environment->isCommonDocumentsScheduledRunAllowed();
        // With folders, a safety fault and no Common Documents to fall back on, the fault itself
        // is put to the engine's check. With Common Documents planned, the run goes on and only
        // the folder half is skipped.
        if (ziz3OreveBlocked && !plansCommonDocuments)
            needs_.requirePersistedStateSafe("Starting a Ziz3 Oreve Backup");
        if (!hasFolders && !plansCommonDocuments)
            throw BackupEngineError::stageFailed("Backup", "No enabled backup source is currently available.");
        if (ziz3OreveBlocked)
            needs_.log("Skipped Ziz3 Oreve work because saved Backup safety state needs attention; "
                       "continuing Common "
                       "Documents.");

        if (hasFolders && !ziz3OreveBlocked) {
            std::exception_ptr passFailure;
            try {
                auto pass = environment->runScanPass("manual", false, {});
                result.web3ScanResult = co_await pass;
            } catch (const BackupEngineError& error) {
                // Only these two kinds are carried past, and only when Common Documents is still
                // to run. Anything else, including exceptions of other types, leaves for the outer
                // handler.
                const bool continues = plansCommonDocuments &&
                                       (error.kind() == BackupEngineError::Kind::ziz3OrevePreparationPending ||
                                        error.kind() == BackupEngineError::Kind::fileChangedDuringBackup);
                if (!continues)
                    throw;
                passFailure = std::current_exception();
            }
            // A failure handled here does not reach the outer handler, so the run can still return
            // normally with the Common Documents report.
            if (passFailure) {
                try {
                    std::rethrow_exception(passFailure);
                } catch (const BackupEngineError& error) {
                    if (error.kind() == BackupEngineError::Kind::ziz3OrevePreparationPending) {
                        // The result says it is waiting only if the retry was really accepted.
                        result.isWaitingForZiz3Oreve = needs_.scheduleZiz3OreveSetupRetry();
                        const std::string description = error.what();
                        needs_.updateLiveState(
                            [&](BackupEngineLiveState& state) { state.activityDescription = description; });
                        needs_.log("Skipped the Ziz3 Oreve scan at its preflight because Ziz3 Oreve is still "
                                   "being prepared; "
                                   "Common Documents protection continues.");
                    } else {
                        queueTheRescanAfterAChangedFile(passFailure);
                        needs_.log("A protected file changed during the Ziz3 Oreve scan; continuing "
                                   "independent Common "
                                   "Documents protection while the Ziz3 Oreve scan waits to retry.");
                    }
                }
            }
        }

        // The scan pass may have taken long, so pause and freeze are tested again before the
        // second half. Throwing here also drops the scan result already gathered, since the caller
        // gets the error instead.
        if (needs_.liveState.get().isEnginePaused)
            throw BackupEngineError::plain(BackupEngineError::Kind::enginePaused);
        if (needs_.isOwnerFreezeActive())
            throw BackupEngineError::stageFailed(kFreezeStage, "Common Documents backup is unavailable while the exact "
                                                               "Fresh Installation transaction preserves owner state.");
        if (!plansCommonDocuments)
            co_return result;
        auto snapshot = environment->createCommonDocumentsSnapshot();
        result.commonDocumentsBackupReport = co_await snapshot;
        // The completion text is written only when no scan pass ran. Otherwise the activity text
        // left by the folder half stays, such as the notice that Ziz3 Oreve is still being
        // prepared.
        if (!hasFolders || ziz3OreveBlocked) {
            // Without source folders no scan pass ran to drop an earlier run's failure, which would go on
            // saying the last backup failed after this one succeeded; what is still unresolved (a
            // compaction failure, an unresolved run failure) stays shown. A blocked Ziz3 Oreve half keeps
            // its safety fault's text.
            if (!hasFolders)
                needs_.refreshLastErrorPresentation();
            needs_.updateLiveState([](BackupEngineLiveState& state) {
                state.activityDescription = "Completed Common Documents source scan.";
            });
            needs_.log("Completed customer scan for the Common Documents source.");
        } else {
            needs_.log("Completed check for Ziz3 Oreve and Common Documents protected items.");
        }
        co_return result;
    } catch (...) {
        // Kept so the code below can sort the failure by type and still hand the caller the
        // original exception.
        failure = std::current_exception();
    }

    const auto setActivity = [&](const std::string& text) {
        needs_.updateLiveState([&](BackupEngineLiveState& state) { state.activityDescription = text; });
    };
    const auto logStopWithTheProgram = [&] {
        needs_.log("Stopped in-flight Backup network work because Tessellarium is closing; durable "
                   "recovery state remains preserved.");
    };
    try {
        std::rethrow_exception(failure);
    } catch (const BackupEngineError& error) {
        using Kind = BackupEngineError::Kind;
        const std::string description = error.what();
        if (error.kind() == Kind::ziz3OrevePreparationPending) {
            // An accepted retry turns the failure into a normal waiting result and clears the last
            // error. A refused one only shows the description and is rethrown at the end.
            if (needs_.scheduleZiz3OreveSetupRetry()) {
                needs_.updateLiveState([](BackupEngineLiveState& state) {
                    state.lastErrorDescription.reset();
                    state.lastScanOutcomeDescription =
                        "Waiting for Ziz3 Oreve setup to finish; Backup will start automatically.";
                    state.lastScanOutcomeCondition = BackupEngineScanOutcomeCondition::other;
                });
                needs_.log("Accepted the customer scan and retained one automatic retry while Ziz3 Oreve "
                           "finishes setup.");
                co_return TessellariumCustomerBackupRunResult{false, true, std::nullopt, std::nullopt};
            }
            setActivity(description);
            needs_.log("Customer scan could not be retained while automatic test scheduling was suspended; "
                       "no backup data "
                       "was changed.");
        } else if (error.kind() == Kind::fileChangedDuringBackup) {
            // The rescan is queued, yet the error is still rethrown, so the caller learns that
            // this run did not finish.
            queueTheRescanAfterAChangedFile(failure);
        } else if (error.isStageFailed("Tessellarium busy") || error.kind() == Kind::backupAlreadyRunning ||
                   error.kind() == Kind::restoreAlreadyRunning) {
            // The other operation owns the gate, so this request leaves only a text and a log
            // line; no journal entry or recorded failure is made for it.
            setActivity(description);
            needs_.log("Skipped a duplicate customer backup request because another operation already owned "
                       "the shared "
                       "gate.");
        } else if (error.kind() == Kind::sourceScanStopped) {
            // A scan stopped safely counts as an outcome and not an error, so it returns without
            // reaching the rethrow.
            needs_.followUps.finishSafelyStoppedSourceScan();
            co_return TessellariumCustomerBackupRunResult{true, false, std::nullopt, std::nullopt};
        } else if (error.kind() == Kind::enginePaused) {
            setActivity("Backup paused.");
            needs_.log("Stopped the current customer scan because backup work was paused.");
        } else if (error.kind() == Kind::commonDocumentsStorageUnavailable) {
            // Asks for a retry after 300 seconds, tied to the slot of the present moment. The
            // scheduler is restarted only if the retry was accepted; the description is shown
            // either way.
            if (needs_.scheduleAutomaticBackupRetry(
                    needs_.automaticBackupSlotStart(tess::now()),
                    "Waiting for enough Mac storage to protect Common Documents.", 300)) {
                needs_.runScheduling.cancelScheduler();
                needs_.refreshAutomaticBackupSchedule();
            }
            setActivity(description);
        } else if (needs_.runScheduling.endedAsAStop(failure)) {
            logStopWithTheProgram();
        } else {
            // Only failures that no earlier branch claimed are entered in the journal and recorded
            // as an operation failure.
            needs_.followUps.recordScanPassFailureInRunJournal(failure);
            needs_.recordOperationFailure(description, true);
        }
    } catch (...) {
        // Exceptions of other types land here. A cancellation or a stop is only logged, so closing
        // the program does not leave a failed backup on record.
        if (isCancellationError(failure) || needs_.runScheduling.endedAsAStop(failure)) {
            logStopWithTheProgram();
        } else {
            // This text remains only when the thrown object is not a standard exception and so has
            // no message to read.
            std::string description = "Backup failed.";
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& error) {
                description = error.what();
            } catch (...) {
            }
            needs_.followUps.recordScanPassFailureInRunJournal(failure);
            needs_.recordOperationFailure(description, true);
        }
    }
    // Reached by the branches that did not return a result, so the caller sees the original
    // failure after the state and the retries are already in place.
    std::rethrow_exception(failure);
}

} // namespace tess
