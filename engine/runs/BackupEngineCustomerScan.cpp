#include "engine/controller/BackupEngineController.h"

#include "engine/publication/RenterdUploadErrorClassification.h"
#include "platform/TimeSource.h"

namespace tess {

namespace {

const char* const kFreezeStage = "Fresh Installation owner freeze";

} // namespace

bool BackupEngineController::canStartCustomerScan() const
{
    const auto& state = liveState_.get();
    return !isAutomaticSchedulingSuspended() && hasAnyBackupSource() && !state.isSavingConfiguration &&
           !state.isRestoring && !safetyFaults_.contains(BackupEnginePersistedStateSafetyFaultKind::configuration) &&
           !(state.isEnginePaused && state.isRunningBackup);
}

std::optional<std::string> BackupEngineController::customerScanBlockingReason() const
{
    const auto& state = liveState_.get();
    const bool hasFolders = !sourceFolders_.get().empty();
    if (isOwnerFreezeActive())
        return "Fresh Installation validation is preserving this Mac's protected state.";
    if (!hasAnyBackupSource())
        return "Add a backup source before running a scan.";
    if (state.isEnginePaused)
        return "Scheduled backup work is paused.";
    if (state.isSavingConfiguration)
        return "Tessellarium is saving source settings.";
    if (state.isRunningBackup || state.isRestoring)
        return "Another backup or restore operation is already running.";
    const auto documents = runsEnvironment_->commonDocumentsState();
    if (documents.isRunningBackup || documents.isRestoring)
        return "Common Documents is already running.";
    auto& gate = runsEnvironment_->operationGate();
    if (!gate.canBegin(hasFolders ? TessellariumOperationKind::backup : TessellariumOperationKind::commonDocumentsBackup))
        return gate.state().title + " is already running.";
    if (hasFolders && !safetyFaults_.empty() && !documents.isSourceEnabled)
        return "Saved Backup safety state needs attention before Ziz3 Oreve work can continue.";
    const auto internet = runsEnvironment_->internetUsageState();
    if (internet.blocksAutomaticTransfers())
        return internet.automaticTransferBlockReason().value_or("The current internet policy is blocking storage work.");
    return std::nullopt;
}

QCoro::Task<TessellariumCustomerBackupRunResult> BackupEngineController::runCustomerScan()
{
    auto environment = runsEnvironment_;
    TessellariumCustomerBackupRunResult result;
    bool plansCommonDocuments = false;
    std::exception_ptr failure;
    try {
        if (isOwnerFreezeActive())
            throw BackupEngineError::stageFailed(
                kFreezeStage, "Backup is unavailable while the exact Fresh Installation transaction preserves owner state.");
        ensureAutomaticTransfersAllowed(environment->internetUsageState(), "Backup");
        if (!hasAnyBackupSource())
            throw BackupEngineError::plain(BackupEngineError::Kind::noSourceFolders);
        if (liveState_.get().isEnginePaused)
            throw BackupEngineError::plain(BackupEngineError::Kind::enginePaused);

        const bool hasFolders = !sourceFolders_.get().empty();
        const bool ziz3OreveBlocked = hasFolders && !safetyFaults_.empty();
        const auto documents = environment->commonDocumentsState();
        plansCommonDocuments =
            documents.isSourceEnabled && documents.isAvailable && environment->isCommonDocumentsScheduledRunAllowed();
        if (ziz3OreveBlocked && !plansCommonDocuments)
            requirePersistedStateSafe("Starting a Ziz3 Oreve Backup");
        if (!hasFolders && !plansCommonDocuments)
            throw BackupEngineError::stageFailed("Backup", "No enabled backup source is currently available.");
        if (ziz3OreveBlocked)
            log("Skipped Ziz3 Oreve work because saved Backup safety state needs attention; continuing Common "
                "Documents.");

        if (hasFolders && !ziz3OreveBlocked) {
            std::exception_ptr passFailure;
            try {
                auto pass = environment->runScanPass("manual", false);
                result.web3ScanResult = co_await pass;
            } catch (const BackupEngineError& error) {
                const bool continues = plansCommonDocuments &&
                                       (error.kind() == BackupEngineError::Kind::ziz3OrevePreparationPending ||
                                        error.kind() == BackupEngineError::Kind::fileChangedDuringBackup);
                if (!continues)
                    throw;
                passFailure = std::current_exception();
            }
            if (passFailure) {
                try {
                    std::rethrow_exception(passFailure);
                } catch (const BackupEngineError& error) {
                    if (error.kind() == BackupEngineError::Kind::ziz3OrevePreparationPending) {
                        result.isWaitingForZiz3Oreve = scheduleZiz3OreveSetupRetry();
                        const std::string description = error.what();
                        updateLiveState([&](BackupEngineLiveState& state) { state.activityDescription = description; });
                        log("Skipped the Ziz3 Oreve scan at its preflight because Ziz3 Oreve is still being prepared; "
                            "Common Documents protection continues.");
                    } else {
                        handleFileChangedDuringScan(passFailure, std::nullopt);
                        log("A protected file changed during the Ziz3 Oreve scan; continuing independent Common "
                            "Documents protection while the Ziz3 Oreve scan waits to retry.");
                    }
                }
            }
        }

        if (liveState_.get().isEnginePaused)
            throw BackupEngineError::plain(BackupEngineError::Kind::enginePaused);
        if (isOwnerFreezeActive())
            throw BackupEngineError::stageFailed(kFreezeStage, "Common Documents backup is unavailable while the exact "
                                                               "Fresh Installation transaction preserves owner state.");
        if (!plansCommonDocuments)
            co_return result;
        auto snapshot = environment->createCommonDocumentsSnapshot();
        result.commonDocumentsBackupReport = co_await snapshot;
        if (!hasFolders || ziz3OreveBlocked) {
            updateLiveState([](BackupEngineLiveState& state) {
                state.activityDescription = "Completed Common Documents source scan.";
            });
            log("Completed customer scan for the Common Documents source.");
        } else {
            log("Completed check for Ziz3 Oreve and Common Documents protected items.");
        }
        co_return result;
    } catch (...) {
        failure = std::current_exception();
    }

    const auto setActivity = [&](const std::string& text) {
        updateLiveState([&](BackupEngineLiveState& state) { state.activityDescription = text; });
    };
    try {
        std::rethrow_exception(failure);
    } catch (const BackupEngineError& error) {
        using Kind = BackupEngineError::Kind;
        const std::string description = error.what();
        if (error.kind() == Kind::ziz3OrevePreparationPending) {
            if (scheduleZiz3OreveSetupRetry()) {
                updateLiveState([](BackupEngineLiveState& state) {
                    state.lastErrorDescription.reset();
                    state.lastScanOutcomeDescription =
                        "Waiting for Ziz3 Oreve setup to finish; Backup will start automatically.";
                    state.lastScanOutcomeCondition = BackupEngineScanOutcomeCondition::other;
                });
                log("Accepted the customer scan and retained one automatic retry while Ziz3 Oreve finishes setup.");
                co_return TessellariumCustomerBackupRunResult{false, true, std::nullopt, std::nullopt};
            }
            setActivity(description);
            log("Customer scan could not be retained while automatic test scheduling was suspended; no backup data "
                "was changed.");
        } else if (error.kind() == Kind::fileChangedDuringBackup) {
            handleFileChangedDuringScan(failure, std::nullopt);
        } else if (error.isStageFailed("Tessellarium busy") || error.kind() == Kind::backupAlreadyRunning ||
                   error.kind() == Kind::restoreAlreadyRunning) {
            setActivity(description);
            log("Skipped a duplicate customer backup request because another operation already owned the shared "
                "gate.");
        } else if (error.kind() == Kind::sourceScanStopped) {
            finishSafelyStoppedSourceScan();
            co_return TessellariumCustomerBackupRunResult{true, false, std::nullopt, std::nullopt};
        } else if (error.kind() == Kind::enginePaused) {
            setActivity("Backup paused.");
            log("Stopped the current customer scan because backup work was paused.");
        } else if (error.kind() == Kind::commonDocumentsStorageUnavailable) {
            if (scheduleAutomaticBackupRetry(automaticBackupSlotStart(tess::now()),
                                             "Waiting for enough Mac storage to protect Common Documents.", 300)) {
                runScheduling_.cancelScheduler();
                refreshAutomaticBackupSchedule();
            }
            setActivity(description);
        } else {
            recordScanPassFailureInRunJournal(failure);
            recordOperationFailure(description, true);
        }
    } catch (...) {
        if (isCancellationError(failure)) {
            log("Stopped in-flight Backup network work because Tessellarium is closing; durable recovery state "
                "remains preserved.");
        } else {
            std::string description = "Backup failed.";
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& error) {
                description = error.what();
            } catch (...) {
            }
            recordScanPassFailureInRunJournal(failure);
            recordOperationFailure(description, true);
        }
    }
    std::rethrow_exception(failure);
}

} // namespace tess
