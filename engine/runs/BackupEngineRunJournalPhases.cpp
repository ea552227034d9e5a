/*
 * Turns the engine's live figures into run journal records and writes them at once, on a thread
 * beside the caller, or staged ahead and let go on later. An earlier write is settled before a new
 * one begins, so its failure is recorded first. For the staged way the order is
 * stageRunJournalPhaseBeside, the caller's own save, then recordRunJournalPhaseBeside or
 * dropStagedRunJournalPhase. How a write beside the caller went reaches the journal fault only
 * when it is settled.
 */
#include "engine/runs/BackupEngineRunJournalPhases.h"

#include "core/TessellariumPathHelpers.h"
#include "engine/runs/BackupEngineRunJournal.h"
#include "engine/runs/BackupEngineRunScheduling.h"
#include "platform/TimeSource.h"

#include <algorithm>

namespace tess {

BackupEngineRunJournalState
BackupEngineRunJournalPhases::makeRecord(BackupEngineRunJournalPhase phase, const std::string& reason,
                                         const std::optional<std::string>& manifestKey,
                                         const std::optional<std::string>& failureKind) const
{
    const auto now = tess::now();
    const auto& live = needs_.liveState.get();
    BackupEngineRunJournalState record;
    record.version = BackupEngineRunJournalState::kVersion;
    record.phase = phase;
    // A record already in memory hands its start time on, so later phases keep the first one's;
    // without a record the flow's session start is used, or the present time when that is unset.
    record.runStartedAt = needs_.runJournal.state() ? needs_.runJournal.state()->runStartedAt
                                          : live.currentFlowSessionStartedAt.value_or(now);
    record.firstDroppedSmallChangeObservedAt = needs_.runScheduling.firstDroppedSmallChangeObservedAt();
    record.updatedAt = now;
    record.reason = reason;
    record.manifestKey = manifestKey;
    record.failureKind = failureKind;
    record.changedFileCount = live.currentScanDetectedPayloadFileCount;
    record.changedBytesUsed = live.currentScanDetectedPayloadBytesUsed;
    record.queuedFileCount = live.currentFlowRemainingPayloadFileCount;
    record.queuedBytesUsed = live.currentFlowRemainingPayloadBytesUsed;
    record.fedBytesUsed = live.currentFlowUploadedPayloadBytesUsed;
    for (const auto& folder : needs_.sourceFolders.get())
        record.sourceRoots.push_back(resolveStandardizedFileURL(folder.path).string());
    // Sorted so that the same folders listed in another order give the same record content.
    std::sort(record.sourceRoots.begin(), record.sourceRoots.end());
    // The count only: the entries a pass parked in the journal stay there.
    if (const auto count = needs_.pendingPayloadKeyCount())
        record.pendingPayloadKeyCount = *count;
    record.multipartBuildCount = needs_.multipartBuildCount();
    record.localStagedBytesUsed = needs_.renterdStagedBytes();
    record.manifestCount = live.manifestCount;
    return record;
}

void BackupEngineRunJournalPhases::recordFailure(const std::exception& error)
{
    const std::string description = error.what();
    needs_.recordJournalFault("Backup run journal is unreadable and was preserved: " + description);
    needs_.log("Failed to persist Backup run journal; later storage mutation is blocked until the journal is "
               "readable: " +
               description);
}

void BackupEngineRunJournalPhases::recordRunJournalPhase(BackupEngineRunJournalPhase phase,
                                                         const std::string& reason,
                                                         const std::optional<std::string>& manifestKey,
                                                         const std::optional<std::string>& failureKind)
{
    if (needs_.isOwnerFreezeActive())
        return;
    // A write still going on is waited for (and its failure recorded) before this phase's.
    settleRunJournalPhase();
    try {
        // A replacement that fails leaves in memory what is on disk, as a relaunch would see it.
        needs_.runJournal.replace(makeRecord(phase, reason, manifestKey, failureKind));
        // Reached only when the replacement did not throw, so a fault the settling above has just
        // recorded is lifted once this newer record is on disk.
        needs_.clearJournalFault();
    } catch (const std::exception& error) {
        recordFailure(error);
    }
}

void BackupEngineRunJournalPhases::recordRunJournalPhaseBeside(BackupEngineRunJournalPhase phase,
                                                               const std::string& reason)
{
    if (needs_.isOwnerFreezeActive()) {
        // The record may have been staged before the freeze began; dropping it ends its waiting
        // thread and leaves the journal as it was.
        needs_.runJournal.dropStaged();
        return;
    }
    if (const auto& staged = needs_.runJournal.stagedRecord()) {
        try {
            auto record = makeRecord(phase, reason, std::nullopt, std::nullopt);
            // The two records are made at different moments, so the staged time is taken over
            // before comparing. Any other difference counts: staged with 2 queued files but made
            // now with 3, the record does not match and is written anew below.
            record.updatedAt = staged->updatedAt;
            if (record == *staged) {
                // The write is still going on after this; a failure is recorded at the next
                // settling, not here.
                needs_.runJournal.commitStaged();
                return;
            }
        } catch (const std::exception&) {
        }
    }
    // Besides waiting for a write already begun, this drops a staged record that did not match, so
    // its candidate cannot replace the journal later.
    settleRunJournalPhase();
    try {
        // Without an engine directory this tries the write at once and throws, which is recorded
        // here; a failure on the writing thread shows only when settled.
        needs_.runJournal.beginReplacement(makeRecord(phase, reason, std::nullopt, std::nullopt));
    } catch (const std::exception& error) {
        recordFailure(error);
    }
}

void BackupEngineRunJournalPhases::stageRunJournalPhaseBeside(BackupEngineRunJournalPhase phase,
                                                              const std::string& reason,
                                                              std::int64_t queuedFileCount,
                                                              std::uint64_t queuedBytesUsed)
{
    if (needs_.isOwnerFreezeActive())
        return;
    // An earlier write is waited for, and its failure recorded, before this one is staged, as before
    // the record's own write.
    settleRunJournalPhase();
    try {
        auto record = makeRecord(phase, reason, std::nullopt, std::nullopt);
        // The live counters still hold the figures from before the package's save, so the caller
        // passes those expected after it. A wrong forecast costs only the staged candidate, as the
        // later comparison then fails.
        record.queuedFileCount = queuedFileCount;
        record.queuedBytesUsed = queuedBytesUsed;
        // The package's save settles the dropped small change before its record is made.
        record.firstDroppedSmallChangeObservedAt.reset();
        needs_.runJournal.stageReplacement(record);
    } catch (const std::exception&) {
        // Nothing staged: the record is written in its turn, as without staging.
    }
}

void BackupEngineRunJournalPhases::dropStagedRunJournalPhase()
{
    // Returns once the staged write's thread has ended; with nothing staged it does nothing, and a
    // write already let go on is not touched.
    needs_.runJournal.dropStaged();
}

void BackupEngineRunJournalPhases::settleRunJournalPhase()
{
    try {
        // False means there was no write to wait for; an existing fault then stays, as nothing new
        // was learned about the file.
        if (needs_.runJournal.settle())
            needs_.clearJournalFault();
    } catch (const std::exception& error) {
        recordFailure(error);
    }
}

} // namespace tess
