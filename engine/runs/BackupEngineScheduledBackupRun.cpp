#include "engine/controller/BackupEngineController.h"

#include "core/TessellariumActivityLogStore.h"

#include <algorithm>
#include <cctype>

namespace tess {

namespace {

std::string lowerCasedForActivity(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

} // namespace

std::optional<BackupEngineController::Date> BackupEngineController::lastUnchangedScanFinishedAt() const
{
    const auto& state = liveState_.get();
    if (!state.lastScanOutcomeDescription ||
        lowerCasedForActivity(*state.lastScanOutcomeDescription).find("without filesystem changes") ==
            std::string::npos)
        return std::nullopt;
    return state.lastScanFinishedAt;
}

std::optional<BackupEngineController::Date> BackupEngineController::latestBackupActivityDate() const
{
    if (sourceFolders_.get().empty())
        return runsEnvironment_->commonDocumentsState().lastSnapshotAt;
    const auto finished = liveState_.get().lastBackupFinishedAt;
    const auto unchanged = lastUnchangedScanFinishedAt();
    if (finished && unchanged)
        return std::max(*finished, *unchanged);
    return finished ? finished : unchanged;
}

QCoro::Task<TessellariumCustomerBackupRunResult> BackupEngineController::runScheduledBackup()
{
    auto environment = runsEnvironment_;
    ensureAutomaticTransfersAllowed(environment->internetUsageState(), "Backup");
    if (!hasAnyBackupSource())
        throw BackupEngineError::plain(BackupEngineError::Kind::noSourceFolders);

    const bool hasFolders = !sourceFolders_.get().empty();
    std::optional<std::string> unresolvedFailure;
    if (hasFolders && runJournal_.state() && runJournal_.state()->phase == BackupEngineRunJournalPhase::failed &&
        runScheduling_.unresolvedFailure())
        unresolvedFailure = runScheduling_.unresolvedFailure();
    const bool hasSafetyFaults = hasFolders && !safetyFaults_.empty();
    const auto documents = environment->commonDocumentsState();
    const bool plansCommonDocuments = documents.isSourceEnabled && documents.isAvailable &&
                                      environment->isCommonDocumentsScheduledRunAllowed();

    if (hasSafetyFaults && !plansCommonDocuments)
        requirePersistedStateSafe("Starting a scheduled Ziz3 Oreve Backup");
    if (unresolvedFailure && !plansCommonDocuments) {
        updateLiveState([](BackupEngineLiveState& state) {
            state.activityDescription = "Backup needs attention. Select Scan to retry it.";
        });
        throw BackupEngineError::stageFailed("Backup needs attention", *unresolvedFailure);
    }
    const bool runsZiz3OreveWork = hasFolders && !unresolvedFailure && !hasSafetyFaults;
    if (!runsZiz3OreveWork && !plansCommonDocuments)
        throw BackupEngineError::stageFailed("Backup", "No enabled backup source is currently available.");

    TessellariumCustomerBackupRunResult result;
    if (runsZiz3OreveWork) {
        try {
            auto pass = environment->runScanPass("scheduled", false);
            result.web3ScanResult = co_await pass;
        } catch (const BackupEngineError& error) {
            if (error.kind() != BackupEngineError::Kind::ziz3OrevePreparationPending || !plansCommonDocuments)
                throw;
            const std::string description = error.what();
            updateLiveState([&](BackupEngineLiveState& state) { state.activityDescription = description; });
            log("Skipped the scheduled Ziz3 Oreve scan because Ziz3 Oreve is still being prepared; Common "
                "Documents protection continues.");
            result.isWaitingForZiz3Oreve = true;
        }
    } else if (plansCommonDocuments) {
        if (unresolvedFailure)
            log("Skipped scheduled Ziz3 Oreve work because an internal Backup failure still needs an explicit "
                "Scan retry; continuing Common Documents.");
        else if (hasSafetyFaults)
            log("Skipped scheduled Ziz3 Oreve work because saved Backup safety state needs attention; "
                "continuing Common Documents.");
    }
    if (plansCommonDocuments) {
        auto snapshot = environment->createCommonDocumentsSnapshot();
        result.commonDocumentsBackupReport = co_await snapshot;
    }
    co_return result;
}

} // namespace tess
