/*
 * Works through the queued snapshot deletions one batch at a time, once nothing else needs the
 * engine. The checks run from the queue to other work, recovery confirmation and the cool-down,
 * and a refusal with work still queued schedules the next attempt before it returns. The batch
 * then goes through the shared deletion object until it ends, a stop is requested, or one deletion
 * fails or is deferred.
 */
#include "engine/retention/BackupEnginePendingSnapshotDeletionJob.h"

#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumOperationGate.h"
#include "engine/model/BackupEngineLogSource.h"
#include "engine/recovery/TessellariumRecoveryAnchorJournalFile.h"
#include "engine/restore/BackupEngineSnapshotDeletionQueue.h"
#include "engine/restore/BackupEngineSnapshotDeletion.h"
#include "engine/startup/BackupEngineFailurePredicates.h"
#include "engine/startup/TessellariumRecoveryGenerations.h"
#include "platform/TimeSource.h"
#include "platform/base/AtomicFile.h"
#include "renterd/client/RenterdFailureClassification.h"

#include <cmath>
#include <vector>

namespace tess {

namespace {

using Outcome = BackupEnginePendingSnapshotDeletionJobOutcome;

// Whether the newest recovery generation in the anchor journal still has an unconfirmed entry. An
// unreadable journal counts as awaiting: deleting is never the answer to what cannot be read.
bool newestRecoveryGenerationAwaitsConfirmation(const BackupEnginePendingSnapshotDeletionJobNeeds& needs)
{
    try {
        const auto url = needs.engineDirectory() / std::string(kRecoveryAnchorJournalFileName);
        // With no journal file there is no generation to wait for, which is different from a
        // journal that exists but cannot be read.
        if (!itemExists(url))
            return false;
        const auto journal = readRecoveryAnchorJournal(url);
        std::optional<std::int64_t> newest;
        // The highest live generation has to be known before any status counts. With live entries
        // 4 (unconfirmed) and 5 (confirmed), newest becomes 5 and the second loop finds nothing,
        // so generation 4 does not hold up the job.
        for (const auto& entry : journal.entries)
            if (isLiveRecoveryAnchorJournalEntry(entry))
                newest = std::max(newest.value_or(entry.generation), entry.generation);
        if (!newest)
            return false;
        for (const auto& entry : journal.entries)
            if (isLiveRecoveryAnchorJournalEntry(entry) && entry.generation == *newest && entry.status != "confirmed")
                return true;
        return false;
    } catch (...) {
        return true;
    }
}

} // namespace

QCoro::Task<BackupEnginePendingSnapshotDeletionJobResult>
runPendingSnapshotDeletionJob(BackupEnginePendingSnapshotDeletionJobNeeds needs,
                              TessellariumOperationGate& gate, BackupEngineSnapshotDeletion& deletion,
                              std::stop_token token)
{
    if (needs.queue.empty())
        co_return BackupEnginePendingSnapshotDeletionJobResult{Outcome::nothingQueued, 0};
    const auto& live = needs.liveState.get();
    const auto& state = gate.state();
    if (live.isRunningBackup || live.isRestoring || state.activeKind != TessellariumOperationKind::idle ||
        state.pendingForegroundKind) {
        needs.scheduleAgain(300);
        co_return BackupEnginePendingSnapshotDeletionJobResult{Outcome::busy, 0};
    }
    if (newestRecoveryGenerationAwaitsConfirmation(needs)) {
        needs.scheduleAgain(300);
        co_return BackupEnginePendingSnapshotDeletionJobResult{Outcome::awaitingRecoveryConfirmation, 0};
    }
    if (const auto finished = gate.lastForegroundOperationFinishedAt()) {
        const double elapsed = std::chrono::duration<double>(tess::now() - *finished).count();
        if (elapsed < 30) {
            // Waits only for the rest of the 30 seconds: foreground work that finished 12 s ago
            // puts the next attempt 18 s ahead.
            needs.scheduleAgain(30 - elapsed);
            co_return BackupEnginePendingSnapshotDeletionJobResult{Outcome::coolingDown, 0};
        }
    }
    // One batch a run, so that a long queue does not hold the quiet the job waited for; the rest goes
    // in the next run.
    const auto keys = nextPendingSnapshotDeletionBatch(needs.queue.keys());
    const auto total = static_cast<std::int64_t>(keys.size());
    std::int64_t processed = 0;
    // A stop request is looked at between snapshots. Positions are passed from one, so a batch of
    // three is reported as 1 of 3 to 3 of 3.
    for (std::int64_t k = 0; k < total && !token.stop_requested(); ++k) {
        const auto& key = keys[static_cast<std::size_t>(k)];
        std::exception_ptr failure;
        bool deferred = false;
        try {
            const auto report = co_await deletion.deleteSnapshot(key, true, k + 1, total, true);
            deferred = report.deletionDeferred;
        } catch (...) {
            failure = std::current_exception();
        }
        // Counts attempts, not successes: if the first key is deleted and the second throws, the
        // result is `ran` with 2 processed.
        ++processed;
        if (failure) {
            TessellariumActivityLogStore::shared().append(
                kBackupEngineLogSource, TessellariumActivityLogEntryKind::action,
                "Background snapshot deletion for " + key + " remains queued safely: " + localizedDescription(failure));
            break;
        }
        if (deferred)
            break;
    }
    // Covers keys beyond this batch as well as those left by a failure, a deferral or a stop.
    if (!needs.queue.empty())
        needs.scheduleAgain(300);
    co_return BackupEnginePendingSnapshotDeletionJobResult{Outcome::ran, processed};
}

} // namespace tess
