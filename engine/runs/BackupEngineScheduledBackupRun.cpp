/*
 * Runs one scheduled backup as a coroutine: it first decides which of two parts may run, the
 * source-folder scan and Common Documents, then awaits them in that order. A recorded failure or
 * unsafe saved state holds back only the scan, and becomes an error when Common Documents is not
 * planned either. The two date methods read the last activity from the live state, or from Common
 * Documents when there are no source folders.
 */
#include "engine/runs/BackupEngineScheduledBackupRun.h"

#include "core/BackupEngineError.h"
#include "engine/runs/BackupEngineRunScheduling.h"
#include "engine/runs/BackupEngineRunsEnvironment.h"

#include <algorithm>
#include <cctype>

namespace tess {

namespace {

std::string lowerCasedForActivity(std::string text)
{
    // The unsigned char parameter matters, since std::tolower is undefined for negative values
    // other than EOF.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

} // namespace

std::optional<BackupEngineScheduledBackupRun::Date>
BackupEngineScheduledBackupRun::lastUnchangedScanFinishedAt() const
{
    const auto& state = needs_.liveState.get();
    // The outcome is recognised by its wording, so changing that phrase where the description is
    // written would make unchanged scans stop counting as activity here.
    if (!state.lastScanOutcomeDescription ||
        lowerCasedForActivity(*state.lastScanOutcomeDescription).find("without filesystem changes") ==
            std::string::npos)
        return std::nullopt;
    return state.lastScanFinishedAt;
}

std::optional<BackupEngineScheduledBackupRun::Date>
BackupEngineScheduledBackupRun::latestBackupActivityDate() const
{
    if (needs_.sourceFolders.get().empty())
        return needs_.runsEnvironment()->commonDocumentsState().lastSnapshotAt;
    const auto finished = needs_.liveState.get().lastBackupFinishedAt;
    const auto unchanged = lastUnchangedScanFinishedAt();
    if (finished && unchanged)
        return std::max(*finished, *unchanged);
    // At most one date is set here; with neither, the result is empty.
    return finished ? finished : unchanged;
}

QCoro::Task<TessellariumCustomerBackupRunResult>
BackupEngineScheduledBackupRun::runScheduledBackup(std::stop_token stop)
{
    // This shared pointer lives in the coroutine frame, so the environment outlasts both awaits
    // even if another is installed meanwhile.
    auto environment = needs_.runsEnvironment();
    ensureAutomaticTransfersAllowed(environment->internetUsageState(), "Backup");
    if (!needs_.hasAnyBackupSource())
        throw BackupEngineError::plain(BackupEngineError::Kind::noSourceFolders);

    const bool hasFolders = !needs_.sourceFolders.get().empty();
    std::optional<std::string> unresolvedFailure;
    // A failure counts only when the journal and the run scheduling both report one.
    if (hasFolders && needs_.runJournalRecordsFailure() && needs_.runScheduling.unresolvedFailure())
        unresolvedFailure = needs_.runScheduling.unresolvedFailure();
    const bool hasSafetyFaults = hasFolders && needs_.hasPersistedStateSafetyFaults();
    const auto documents = environment->commonDocumentsState();
    const bool plansCommonDocuments = documents.isSourceEnabled && documents.isAvailable &&
                                      environment->isCommonDocumentsScheduledRunAllowed();

    if (hasSafetyFaults && !plansCommonDocuments)
        needs_.requirePersistedStateSafe("Starting a scheduled Ziz3 Oreve Backup");
    if (unresolvedFailure && !plansCommonDocuments) {
        needs_.changeLiveState([](BackupEngineLiveState& state) {
            state.activityDescription = "Backup needs attention. Select Scan to retry it.";
        });
        throw BackupEngineError::stageFailed("Backup needs attention", *unresolvedFailure);
    }
    // For example, with folders, an unresolved failure and Common Documents planned, this is
    // false: the scan is skipped, its result stays unset and the documents are still backed up.
    const bool runsZiz3OreveWork = hasFolders && !unresolvedFailure && !hasSafetyFaults;
    if (!runsZiz3OreveWork && !plansCommonDocuments)
        throw BackupEngineError::stageFailed("Backup", "No enabled backup source is currently available.");

    TessellariumCustomerBackupRunResult result;
    if (runsZiz3OreveWork) {
        try {
            auto pass = environment->runScanPass("scheduled", false, stop);
            result.web3ScanResult = co_await pass;
        } catch (const BackupEngineError& error) {
            // Only pending preparation is tolerated, and only when Common Documents can still run;
            // other errors end the run before its snapshot is made.
            if (error.kind() != BackupEngineError::Kind::ziz3OrevePreparationPending || !plansCommonDocuments)
                throw;
            const std::string description = error.what();
            needs_.changeLiveState(
                [&](BackupEngineLiveState& state) { state.activityDescription = description; });
            needs_.log(
                "Skipped the scheduled Ziz3 Oreve scan because Ziz3 Oreve is still being prepared; Common "
                "Documents protection continues.");
            result.isWaitingForZiz3Oreve = true;
        }
    } else if (plansCommonDocuments) {
        // When both reasons hold, only the unresolved failure is logged.
        if (unresolvedFailure)
            needs_.log("Skipped scheduled Ziz3 Oreve work because an internal Backup failure still needs an "
                       "explicit "
                       "Scan retry; continuing Common Documents.");
        else if (hasSafetyFaults)
            needs_.log("Skipped scheduled Ziz3 Oreve work because saved Backup safety state needs attention; "
                       "continuing Common Documents.");
    }
    if (plansCommonDocuments) {
        auto snapshot = environment->createCommonDocumentsSnapshot();
        result.commonDocumentsBackupReport = co_await snapshot;
    }
    co_return result;
}

} // namespace tess
