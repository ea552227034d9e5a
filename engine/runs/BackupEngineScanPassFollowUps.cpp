#include "engine/controller/BackupEngineController.h"
#include "engine/journals/BackupEngineRunJournalState.h"
#include "engine/startup/TessellariumRecoveryGenerations.h"

#include "core/runtime/Cancellation.h"
#include "engine/runs/BackupEngineAutomaticBackupRetry.h"
#include "platform/TimeSource.h"
#include "renterd/client/RenterdFailureClassification.h"

#include <algorithm>
#include <cctype>

namespace tess {

namespace {

bool equalsIgnoringCaseForFollowUps(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

} // namespace

bool BackupEngineController::isInternetUsageRefusal(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const BackupEngineError& engineError) {
        return engineError.kind() == BackupEngineError::Kind::stageFailed &&
               equalsIgnoringCaseForFollowUps(engineError.stageTitle(), "Internet usage");
    } catch (...) {
        return false;
    }
}

void BackupEngineController::handleFileChangedDuringScan(const std::exception_ptr& error,
                                                         std::optional<Date> slotStart)
{
    try {
        std::rethrow_exception(error);
    } catch (const BackupEngineError& engineError) {
        if (engineError.kind() != BackupEngineError::Kind::fileChangedDuringBackup)
            return;
    } catch (...) {
        return;
    }
    if (runScheduling_.unresolvedFailure())
        return;
    const auto slot = slotStart.value_or(automaticBackupSlotStart(tess::now()));
    scheduleAutomaticBackupRetry(
        slot, "A protected file changed during the scan. Tessellarium will scan again automatically.", 60);
    updateLiveState([](BackupEngineLiveState& state) {
        state.lastErrorDescription.reset();
        state.lastScanOutcomeDescription = "A protected file changed during the scan; no incomplete snapshot was published.";
        state.lastScanOutcomeCondition = BackupEngineScanOutcomeCondition::other;
    });
    log("A protected file changed during Backup. Preserved the previous snapshot and queued one automatic rescan.");
}

void BackupEngineController::recordScanPassFailureInRunJournal(const std::exception_ptr& error)
{
    using Phase = BackupEngineRunJournalPhase;
    if (isCancellationLikeError(error) || isInternetUsageRefusal(error) || !runJournal_.state())
        return;
    if (runScheduling_.unresolvedFailure()) {
        recordRunJournalPhase(Phase::failed, *runScheduling_.unresolvedFailure(), std::nullopt);
        return;
    }
    switch (runJournal_.state()->phase) {
    case Phase::scanning:
    case Phase::feedingRenterd:
    case Phase::waitingForRenterdNetwork:
    case Phase::finalizingSnapshot:
    case Phase::failed:
        break;
    default:
        return;
    }
    std::string description;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        description = failure.what();
    } catch (...) {
    }
    std::optional<std::string> failureKind;
    try {
        std::rethrow_exception(error);
    } catch (const BackupEngineError& failure) {
        if (failure.kind() == BackupEngineError::Kind::recoveryBundleReadbackMismatch)
            failureKind = kRecoveryBundleReadbackMismatchFailureKind;
    } catch (...) {
    }
    if (const auto text = trimmedNonEmptyText(description)) {
        runScheduling_.recordUnresolvedFailure(*text);
        recordRunJournalPhase(Phase::failed, *text, std::nullopt, failureKind);
    }
}

void BackupEngineController::clearSupersededRecoveryReadbackFailure()
{
    const auto journal = runJournal_.state();
    if (!journal || journal->phase != BackupEngineRunJournalPhase::failed ||
        journal->failureKind != std::optional<std::string>(kRecoveryBundleReadbackMismatchFailureKind))
        return;
    const auto live = liveState().get();
    const std::int64_t generation = live.latestRecoveryBundleGeneration;
    if (generation < 1 || live.latestRecoveryBundleUploadStatus != "Durable" || !recoveryAnchorJournalState)
        return;
    bool anyLive = false;
    for (const auto& entry : recoveryAnchorJournalState->entries) {
        if (entry.generation != generation || !isLiveRecoveryAnchorJournalEntry(entry))
            continue;
        if (entry.createdAt < journal->updatedAt)
            return;
        anyLive = true;
    }
    if (!anyLive)
        return;
    clearRunJournalState(true);
    if (!runJournal_.state())
        log("A newer verified recovery checkpoint generation " + std::to_string(generation) +
            " superseded an older failed recovery-readback run journal; Backup returned to autonomous healthy "
            "operation.");
}

void BackupEngineController::finishSafelyStoppedSourceScan()
{
    clearRunJournalState(false);
    updateLiveState([](BackupEngineLiveState& state) {
        state.isStoppingSourceScan = false;
        state.currentSourceScanPath.reset();
        state.lastScanOutcomeDescription = "Stopped safely before uploading new data.";
        state.lastScanOutcomeCondition = BackupEngineScanOutcomeCondition::other;
        state.activityDescription = "Protected-item scan stopped safely.";
    });
    log("Stopped the source scan safely before any new remote upload began.");
}

} // namespace tess
