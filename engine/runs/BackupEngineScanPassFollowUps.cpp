/*
 * Sorts out what a scan pass leaves in the run journal, the live state and the retry schedule once
 * it has failed or stopped. Errors arrive as exception pointers and are rethrown locally to read
 * their type, so callers must pass a non-null one. The unresolved failure held by the run
 * scheduling links the steps: while it is set, no rescan is queued for a changed file, and it
 * takes precedence over a newer error in the journal. A failure kind written to the journal here
 * is what later lets a newer durable recovery checkpoint clear that record.
 */
#include "engine/runs/BackupEngineScanPassFollowUps.h"

#include "core/BackupEngineError.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Published.h"
#include "engine/runs/BackupEngineAutomaticBackupRetry.h"
#include "engine/runs/BackupEngineRunJournal.h"
#include "engine/runs/BackupEngineRunScheduling.h"
#include "engine/startup/TessellariumRecoveryGenerations.h"
#include "platform/TimeSource.h"
#include "renterd/client/RenterdFailureClassification.h"

#include <algorithm>
#include <cctype>

namespace tess {

namespace {

bool equalsIgnoringCaseForFollowUps(std::string_view a, std::string_view b)
{
    // The size test comes first because this form of std::equal reads as many characters of b as a
    // has. The unsigned char parameters keep bytes above 127 from reaching std::tolower as
    // negative values, which it does not accept.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

} // namespace

bool isInternetUsageRefusal(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const BackupEngineError& engineError) {
        // Both tests must hold: a stageFailed error titled "INTERNET USAGE" matches, one of
        // another stage does not.
        return engineError.kind() == BackupEngineError::Kind::stageFailed &&
               equalsIgnoringCaseForFollowUps(engineError.stageTitle(), "Internet usage");
    } catch (...) {
        return false;
    }
}

void BackupEngineScanPassFollowUps::handleFileChangedDuringScan(const std::exception_ptr& error,
                                                                std::optional<Date> slotStart)
{
    // A missing protected folder waits like a changed file, and says which folder it waits for.
    std::optional<std::string> goneFolderSentence;
    try {
        std::rethrow_exception(error);
    } catch (const BackupEngineError& engineError) {
        if (engineError.kind() != BackupEngineError::Kind::fileChangedDuringBackup)
            return;
        if (engineError.isProtectedFolderGone())
            goneFolderSentence = engineError.sentence();
    } catch (...) {
        return;
    }
    // An unresolved failure keeps its own texts and schedule; nothing below may replace them with
    // a rescan notice.
    if (needs_.runScheduling.unresolvedFailure())
        return;
    const auto slot = slotStart.value_or(needs_.automaticBackupSlotStart(tess::now()));
    needs_.scheduleAutomaticBackupRetry(
        slot,
        goneFolderSentence.value_or(
            "A protected file changed during the scan. Tessellarium will scan again automatically."),
        60);
    // The error text is cleared because this case is shown as a scan outcome with a retry pending,
    // not as a failure.
    needs_.updateLiveState([&](BackupEngineLiveState& state) {
        state.lastErrorDescription.reset();
        state.lastScanOutcomeDescription =
            goneFolderSentence
                ? *goneFolderSentence + " No incomplete snapshot was published."
                : "A protected file changed during the scan; no incomplete snapshot was published.";
        state.lastScanOutcomeCondition = BackupEngineScanOutcomeCondition::other;
    });
    needs_.log(goneFolderSentence
                   ? *goneFolderSentence + " Preserved the previous snapshot and queued one automatic rescan."
                   : "A protected file changed during Backup. Preserved the previous snapshot and queued one "
                     "automatic rescan.");
}

void BackupEngineScanPassFollowUps::recordScanPassFailureInRunJournal(const std::exception_ptr& error)
{
    using Phase = BackupEngineRunJournalPhase;
    // A stop and a policy refusal are not failures of the run, and without a journal state there
    // is no phase to mark as failed.
    if (needs_.runScheduling.endedAsAStop(error) || isInternetUsageRefusal(error) ||
        !needs_.runJournal.state())
        return;
    // The failure already held is written again in place of the new error, whatever phase the
    // journal is in, and without a failure kind.
    if (needs_.runScheduling.unresolvedFailure()) {
        needs_.recordRunJournalPhase(Phase::failed, *needs_.runScheduling.unresolvedFailure(), std::nullopt,
                                     std::nullopt);
        return;
    }
    // From here the journal's phase decides: a pass that fails while scanning is recorded, whereas
    // a phase not listed leaves the journal as it stands.
    switch (needs_.runJournal.state()->phase) {
    case Phase::scanning:
    case Phase::feedingRenterd:
    case Phase::waitingForRenterdNetwork:
    case Phase::finalizingSnapshot:
    case Phase::failed:
        break;
    default:
        return;
    }
    // Stays empty for an exception not derived from std::exception, and then nothing is recorded
    // below.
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
        needs_.runScheduling.recordUnresolvedFailure(*text);
        needs_.recordRunJournalPhase(Phase::failed, *text, std::nullopt, failureKind);
    }
}

void BackupEngineScanPassFollowUps::clearSupersededRecoveryReadbackFailure()
{
    const auto journal = needs_.runJournal.state();
    if (!journal || journal->phase != BackupEngineRunJournalPhase::failed ||
        journal->failureKind != std::optional<std::string>(kRecoveryBundleReadbackMismatchFailureKind))
        return;
    const auto live = needs_.liveState.get();
    const std::int64_t generation = live.latestRecoveryBundleGeneration;
    if (generation < 1 || live.latestRecoveryBundleUploadStatus != "Durable" || !needs_.recoveryAnchorJournal)
        return;
    bool anyLive = false;
    for (const auto& entry : needs_.recoveryAnchorJournal->entries) {
        if (entry.generation != generation || !isLiveRecoveryAnchorJournalEntry(entry))
            continue;
        // One live entry of this generation older than the failure is enough to keep the failure.
        // With the journal updated at 10:00, an entry from 09:59 ends the check here, while one
        // from 10:00 or 10:05 counts as newer.
        if (entry.createdAt < journal->updatedAt)
            return;
        anyLive = true;
    }
    if (!anyLive)
        return;
    needs_.clearRunJournalState(true);
    // Logged only once the journal state is really gone, so the message cannot announce a clearing
    // that did not happen.
    if (!needs_.runJournal.state())
        needs_.log("A newer verified recovery checkpoint generation " + std::to_string(generation) +
                   " superseded an older failed recovery-readback run journal; Backup returned to autonomous "
                   "healthy "
                   "operation.");
}

void BackupEngineScanPassFollowUps::finishSafelyStoppedSourceScan()
{
    // Passes false for clearsFailure, unlike the superseded readback failure above: a stop
    // resolves no earlier failure.
    needs_.clearRunJournalState(false);
    needs_.updateLiveState([](BackupEngineLiveState& state) {
        state.isStoppingSourceScan = false;
        state.currentSourceScanPath.reset();
        state.lastScanOutcomeDescription = "Stopped safely before uploading new data.";
        state.lastScanOutcomeCondition = BackupEngineScanOutcomeCondition::other;
        state.activityDescription = "Protected-item scan stopped safely.";
    });
    needs_.log("Stopped the source scan safely before any new remote upload began.");
}

} // namespace tess
