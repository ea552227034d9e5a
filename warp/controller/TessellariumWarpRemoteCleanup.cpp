/*
 * Works through the journal of pending remote destruction records, oldest change first. runBatch
 * picks the candidates, takes the operation gate, rebuilds lost records from tombstones and then
 * hands the candidates one by one to runOne, merging the reports. runOne reads the journal again
 * and checks the window, the tombstone and the recovery copies, in that order, before it starts
 * the destruction pass. The batch context carries confirmed generations and protected key sets
 * from one record to the next. Failures are written to the record and end the batch, while a
 * cancellation passes through to the caller.
 */
#include "warp/controller/TessellariumWarpRemoteCleanup.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumOperationGate.h"
#include "core/runtime/Cancellation.h"
#include "platform/TimeSource.h"
#include "warp-shared/TessellariumWarpSharedManifestIndexes.h"
#include "warp/controller/TessellariumWarpForegroundFailureStore.h"
#include "warp/controller/TessellariumWarpRemoteDestruction.h"
#include "warp/model/TessellariumWarpJournalValidation.h"
#include "warp/model/TessellariumWarpManifestCodec.h"

#include <algorithm>

namespace tess {

namespace {

// 9000 s are 150 minutes. Two status texts below spell that number out, so they must change
// together with this value.
constexpr auto kMaintenanceWindow = std::chrono::seconds(9000);
constexpr int kMostRecordsPerBatch = 25;
constexpr const char* kWarpBucket = "tessellarium-warped";

// The text completes sentences such as "after the ..." and is also handed to the recovery copy
// service. Any reason other than verifiedRestore reads as a customer deletion.
std::string labelOf(const TessellariumWarpPendingRemoteDestructionRecord& record)
{
    return (record.destructionReason == TessellariumWarpRemoteDestructionReason::verifiedRestore
                ? "verified local Zira restore for "
                : "customer Zira deletion for ") +
           record.manifest.displayName;
}

// The anchor journal dates its generations in whole seconds: one journaled in the second of the change
// may have been taken before it (its bundle still naming the Zira) and would then stand for a copy of
// the state after it, leaving the cleanup waiting on it for good. Only later seconds count.
std::chrono::system_clock::time_point countingFrom(std::chrono::system_clock::time_point mutationCompletedAt)
{
    // A change at 10:00:05.3 is floored to 10:00:05 and counts from 10:00:06. One at exactly
    // 10:00:05.0 also counts from 10:00:06.
    return std::chrono::floor<std::chrono::seconds>(mutationCompletedAt) + std::chrono::seconds(1);
}

// std::unique drops only neighbouring duplicates, so the sort must come first: {3, 5} and {5, 4}
// become {3, 5, 5, 4}, then {3, 4, 5, 5}, then {3, 4, 5}.
std::vector<std::int64_t> sortedUnion(std::vector<std::int64_t> a, const std::vector<std::int64_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    std::sort(a.begin(), a.end());
    a.erase(std::unique(a.begin(), a.end()), a.end());
    return a;
}

} // namespace

TessellariumWarpRemoteCleanup::TessellariumWarpRemoteCleanup(Needs needs) : needs_(std::move(needs)) {}

// The error line is refreshed with every publication, and an unset callback clears it. The
// finishing time is stamped only when finished is true and otherwise keeps its earlier value.
void TessellariumWarpRemoteCleanup::publish(const std::string& title, const std::string& detail,
                                            TessellariumWarpPresentationStage stage, bool finished)
{
    auto state = needs_.runtimeState.get();
    state.currentOperationTitle = title;
    state.currentOperationDetail = detail;
    state.presentationStage = stage;
    if (finished)
        state.lastRemoteDestructionFinishedAt = now();
    state.lastErrorDescription = needs_.latestForegroundFailureDescription
                                     ? needs_.latestForegroundFailureDescription()
                                     : std::nullopt;
    needs_.runtimeState.set(std::move(state));
}

// Does nothing unless storage maintenance holds the gate, so the text of another operation is not
// overwritten. Each accepted change is also persisted as a snapshot.
void TessellariumWarpRemoteCleanup::setGateDetail(const std::string& detail,
                                                  std::optional<std::string> customerDetail)
{
    auto& gate = needs_.operationGate;
    if (gate.state().activeKind != TessellariumOperationKind::storageMaintenance)
        return;
    gate.updateOperationDetail(TessellariumOperationKind::storageMaintenance, detail,
                               std::move(customerDetail));
    gate.persistRuntimeSnapshot(false);
}

// Returns before beginOperation leave the gate untouched. Once the gate is held, finish has to be
// reached on success and on failure alike, which is why an error is kept in an exception_ptr until
// after it.
QCoro::Task<TessellariumWarpRemoteDestructionMaintenanceReport>
TessellariumWarpRemoteCleanup::runBatch(int batchLimit, std::optional<std::string> warpID,
                                        bool isBackgroundMaintenance, std::stop_token token)
{
    const auto records = needs_.loadRecords();
    // Counts the whole journal, even when warpID narrows the candidates, so the pending counts in
    // the report are totals.
    const auto count = static_cast<std::int64_t>(records.size());
    std::vector<TessellariumWarpPendingRemoteDestructionRecord> candidates;
    for (const auto& record : records)
        if (!warpID || record.manifest.warpID == *warpID)
            candidates.push_back(record);
    TessellariumWarpRemoteDestructionMaintenanceReport waiting;
    waiting.pendingBeforeCount = waiting.pendingAfterCount = count;
    if (candidates.empty()) {
        needs_.refreshPendingStatus(records);
        waiting.statusDescription = warpID ? "The requested retired Zira is not waiting for remote cleanup."
                                           : "No restored Zira data is waiting for remote cleanup.";
        co_return waiting;
    }
    // A stable sort keeps the journal's order among records with the same change time.
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        return a.mutationCompletedAt < b.mutationCompletedAt;
    });
    const auto& oldest = candidates.front();
    // The oldest change decides for the batch: while it is inside the window, every younger one is
    // too. The comparison is strict, so a change made at 10:00 may be worked on from 12:30 on.
    if (oldest.mutationCompletedAt + kMaintenanceWindow > now()) {
        needs_.refreshPendingStatus(records);
        waiting.observedRecoveryGenerations = oldest.observedRecoveryGenerations;
        waiting.statusDescription = "Remote Zira cleanup is waiting for its 150-minute maintenance window.";
        co_return waiting;
    }
    if (needs_.operationGate.state().activeKind != TessellariumOperationKind::idle) {
        waiting.statusDescription = "Deferred Zira cleanup skipped because another operation is active.";
        co_return waiting;
    }
    // A limit of 0 or less becomes 1 and a limit of 100 becomes 25, so at least one record is
    // tried.
    const auto size =
        warpID ? std::size_t{1} : static_cast<std::size_t>(std::clamp(batchLimit, 1, kMostRecordsPerBatch));
    // The list is sorted by now, so cutting its end keeps the oldest changes.
    if (candidates.size() > size)
        candidates.resize(size);
    // Taken after the cut: with 40 records pending and a limit of 10, the text counts "1 of 10".
    const auto total = std::to_string(candidates.size());
    const auto kind = TessellariumOperationKind::storageMaintenance;
    auto beginning = needs_.operationGate.beginOperation(kind, "Checking removed Zira data.",
                                                         "1 of " + total + ": Cleaning old Zira data for " +
                                                             candidates.front().manifest.displayName + ".",
                                                         isBackgroundMaintenance, true, token);
    (void)co_await std::move(beginning);
    std::optional<TessellariumWarpRemoteDestructionMaintenanceReport> merged;
    std::exception_ptr failure;
    try {
        // Runs under the gate, since it may rewrite the journal. The candidates are already
        // chosen, so a record recovered here waits for a later batch, though it does count as
        // pending in the reports of runOne.
        auto recovering = recoverPendingRemoteDestructionsFromTombstones();
        co_await std::move(recovering);
        TessellariumWarpRemoteDestructionBatchContext context;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const auto& name = candidates[i].manifest.displayName;
            setGateDetail("Checking removed Zira data for " + name + ".",
                          std::to_string(i + 1) + " of " + total + ": Cleaning old Zira data for " + name +
                              ".");
            // Only the ID is passed on; runOne looks the record up in the journal as it is then.
            auto running = runOne(candidates[i].manifest.warpID, context, token);
            const auto step = co_await std::move(running);
            // The first report is taken whole, which fixes pendingBeforeCount at its value before
            // the first record. Later reports replace the remaining count, join the generations
            // and add up the deleted objects.
            if (!merged) {
                merged = step;
            } else {
                merged->pendingAfterCount = step.pendingAfterCount;
                if (step.processedWarpID)
                    merged->processedWarpID = step.processedWarpID;
                merged->observedRecoveryGenerations =
                    sortedUnion(merged->observedRecoveryGenerations, step.observedRecoveryGenerations);
                merged->confirmedRecoveryGenerations =
                    sortedUnion(merged->confirmedRecoveryGenerations, step.confirmedRecoveryGenerations);
                merged->deletedRemoteObjectCount += step.deletedRemoteObjectCount;
                merged->statusDescription = step.statusDescription;
            }
            // With 7 pending before the first record and 5 after the last, finished is 2. The
            // batch text then replaces the text of the last step, so a batch that removed two
            // records and deferred a third still reports the two.
            const auto finished = merged->pendingBeforeCount - merged->pendingAfterCount;
            merged->didFinishRemoteDestruction = finished > 0;
            if (finished >= 2)
                merged->statusDescription = "Removed remote data for " + std::to_string(finished) +
                                            " confirmed restored Warps in one bounded maintenance batch.";
            // Goes on only after a record that really left the journal, and only while others
            // remain. The first one that waits, is refused or fails ends the batch, and a
            // requested warpID is done after one step.
            if (!step.didFinishRemoteDestruction || step.pendingAfterCount >= step.pendingBeforeCount ||
                step.pendingAfterCount <= 0 || warpID)
                break;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Comes before the rethrow, because otherwise a failed or cancelled batch would keep the gate
    // occupied.
    needs_.operationGate.finish(kind);
    if (failure)
        std::rethrow_exception(failure);
    // Holds a value here: there is at least one candidate, so the loop ran once, and a failure was
    // thrown again above.
    co_return *merged;
}

// Takes one record through all checks. From the recovery copies on, an error other than a
// cancellation does not leave as an exception: it is noted on the record and answered with an
// ordinary report, which makes runBatch stop.
QCoro::Task<TessellariumWarpRemoteDestructionMaintenanceReport> TessellariumWarpRemoteCleanup::runOne(
    std::string warpID, TessellariumWarpRemoteDestructionBatchContext& context, std::stop_token token)
{
    // The journal is read again for every record: other work may have changed it between batches.
    auto records = needs_.loadRecords();
    TessellariumWarpRemoteDestructionMaintenanceReport report;
    report.pendingBeforeCount = report.pendingAfterCount = static_cast<std::int64_t>(records.size());
    // Sorts the list that is persisted further down, not a copy. Should an ID occur twice, the
    // search below finds its oldest record.
    std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
        return a.mutationCompletedAt < b.mutationCompletedAt;
    });
    const auto found = std::find_if(records.begin(), records.end(),
                                    [&](const auto& record) { return record.manifest.warpID == warpID; });
    if (found == records.end()) {
        needs_.refreshPendingStatus(records);
        report.statusDescription = "The requested retired Zira is not waiting for remote cleanup.";
        co_return report;
    }
    // A copy, because the list is changed below, which could invalidate the iterator, and because
    // the failure path needs the record as it was loaded.
    const auto loaded = *found;
    // runBatch tested only the oldest candidate. With changes at 10:00 and 11:00 and a batch at
    // 12:45, the first record passes and the second waits until 13:30.
    if (loaded.mutationCompletedAt + kMaintenanceWindow > now()) {
        needs_.refreshPendingStatus(records);
        report.observedRecoveryGenerations = loaded.observedRecoveryGenerations;
        report.statusDescription = "Remote Zira cleanup is waiting for its 150-minute maintenance window.";
        co_return report;
    }
    report.processedWarpID = warpID;
    // Only a committed local change (its tombstone) lets the remote data go.
    std::vector<TessellariumWarpSharedDestroyedManifestRecord> tombstones;
    // A failed read leaves the list empty. none_of is true for an empty list, so the cleanup then
    // pauses just as it does without a matching tombstone.
    try {
        tombstones = loadDestroyedManifestRecords(needs_.warpRoot());
    } catch (...) {
    }
    if (std::none_of(tombstones.begin(), tombstones.end(), [&](const auto& tombstone) {
            return tombstone.warpID == loaded.manifest.warpID ||
                   tombstone.manifestKey == loaded.manifest.manifestKey;
        })) {
        needs_.refreshPendingStatus(records);
        report.statusDescription = "Remote Zira cleanup is paused because local deletion did not finish. "
                                   "Remote data remains protected.";
        co_return report;
    }
    // The returns above touch only the pending status; the operation shown changes from here on.
    publish("Maintaining Zira storage", "Checking two recovery copies before remote cleanup.",
            TessellariumWarpPresentationStage::cleaning);
    setGateDetail("Checking two recovery copies before remote Zira cleanup.");
    const auto label = labelOf(loaded);
    const auto& services = needs_.services;
    std::exception_ptr failure;
    try {
        // Thrown inside the try block, so incomplete services take the same path as any other
        // failure: the record stays and notes the reason.
        if (!services.isComplete())
            throw BackupEngineError::stageFailed(
                "Zira cleanup recovery",
                "Remote Zira cleanup is not available yet. Remote data was preserved.");
        TessellariumRetiredWarpCleanupRecoveryGateResult copies;
        // The first record has the service secure the copies. Once that has succeeded, later
        // records are measured from the journal's dates against the same generations, without
        // calling the service again.
        const bool fromEngine = !context.confirmedRecoveryGenerations;
        if (fromEngine) {
            auto securing = services.secureRecoveryCopies(label, countingFrom(loaded.mutationCompletedAt),
                                                          loaded.redundancySettings, token);
            copies = co_await std::move(securing);
        } else {
            const auto dates = services.anchorJournalGenerationDates();
            const std::set<std::int64_t> batch(context.confirmedRecoveryGenerations->begin(),
                                               context.confirmedRecoveryGenerations->end());
            // The cutoff comes from this record's own change, not from that of the first record in
            // the batch.
            copies = retiredWarpCleanupRecoveryGate(dates.all, dates.confirmed, dates.unconfirmed,
                                                    countingFrom(loaded.mutationCompletedAt), batch, 2);
        }
        // Edits a second copy, so that loaded stays as it was for the failure path. The upsert
        // changes the list in memory; the journal is written by the persistRecords call of
        // whichever branch follows.
        auto updated = loaded;
        updated.observedRecoveryGenerations = copies.observedGenerations;
        updated.updatedAt = now();
        updated.lastErrorDescription.reset();
        upsertPendingRemoteDestructionRecord(updated, records);
        // Kept only when the copies suffice, so a refused result is not reused for another record.
        if (fromEngine && copies.mayProceed)
            context.confirmedRecoveryGenerations = copies.confirmedGenerations;
        report.observedRecoveryGenerations = copies.observedGenerations;
        report.confirmedRecoveryGenerations = copies.confirmedGenerations;
        // A refusal is not an error: the record stays with the generations seen so far and its old
        // error removed.
        if (!copies.mayProceed) {
            needs_.persistRecords(records);
            report.pendingAfterCount = static_cast<std::int64_t>(records.size());
            needs_.refreshPendingStatus(records);
            publish("Zira cleanup queued", copies.status, TessellariumWarpPresentationStage::cleaning);
            report.statusDescription = copies.status;
            co_return report;
        }
        setGateDetail(loaded.destructionReason == TessellariumWarpRemoteDestructionReason::verifiedRestore
                          ? "Removing remote data for a verified local Zira restore."
                          : "Removing remote data for a confirmed Zira deletion.");
        // Gathered for the first record that gets this far, then shared by the rest of the batch.
        // If gathering throws, nothing is stored and no deletion starts.
        if (!context.cleanupSafetyContext) {
            auto making = makeSafetyContext(token);
            context.cleanupSafetyContext = co_await std::move(making);
        }
        // The pass lives in this coroutine's frame and so outlasts the await below. Its progress
        // callback holds this, so the cleanup object must outlive the running task.
        TessellariumWarpRemoteDestruction pass(TessellariumWarpRemoteDestruction::Needs{
            .runtimeState = needs_.runtimeState,
            .operationGate = needs_.operationGate,
            .publishProgressFraction =
                [this](double fraction) {
                    if (needs_.publishProgressFraction)
                        needs_.publishProgressFraction(fraction);
                },
            .latestForegroundFailureDescription = needs_.latestForegroundFailureDescription,
            .log = needs_.log,
            .deleteObject = services.deleteObject,
            .listWarpObjectKeys = services.listWarpObjectKeys,
            .listBackupObjectKeys = services.listBackupObjectKeys,
            .downloadObjectData = needs_.downloadObjectData});
        auto destroying =
            pass.destroyRestoredWarpObjects(loaded.manifest, *context.cleanupSafetyContext,
                                            TessellariumOperationKind::storageMaintenance, token);
        const auto destruction = co_await std::move(destroying);
        // Set before the outcome is judged, so a pass that leaves the record queued still reports
        // what it deleted.
        report.deletedRemoteObjectCount = destruction.deleted;
        // A Backup payload a retained backup still names is the backup's to keep and, once nothing names
        // it, its retention's to delete: waiting for it here would keep the record for as long as the
        // backup keeps its history. Only Zira payloads still named keep the record.
        const auto shared = destruction.protectedCount - destruction.protectedBackupCount;
        // With 12 planned, 12 deleted and 3 protected, all 3 of them Backup payloads, shared is 0
        // and the record goes. With 4 protected and 3 of those Backup payloads, shared is 1 and it
        // stays. A pass that planned nothing does not finish the record.
        if (destruction.planned >= 1 && destruction.deleted == destruction.planned && shared == 0) {
            // Removes every record with this ID, so a duplicate does not remain.
            std::erase_if(records, [&](const auto& record) { return record.manifest.warpID == warpID; });
            needs_.persistRecords(records);
            report.pendingAfterCount = static_cast<std::int64_t>(records.size());
            needs_.refreshPendingStatus(records);
            publish("Zira cleanup complete", "Removed remote data after two recovery copies confirmed.",
                    TessellariumWarpPresentationStage::completed, true);
            report.didFinishRemoteDestruction = true;
            report.statusDescription =
                "Remote Zira data was deleted and verified absent after two recovery copies confirmed.";
            needs_.log("action", "Deleted " + std::to_string(destruction.deleted) +
                                     " remote Zira object(s) after the " + label + ".");
            co_return report;
        }
        // Writes the updated record, with its observed generations and without its former error,
        // although it stays queued.
        needs_.persistRecords(records);
        report.pendingAfterCount = static_cast<std::int64_t>(records.size());
        needs_.refreshPendingStatus(records);
        publish("Zira cleanup queued", "Shared payloads remain protected by active references.",
                TessellariumWarpPresentationStage::cleaning);
        report.statusDescription = "Remote cleanup remains queued while " + std::to_string(shared) +
                                   " shared payload object(s) are still referenced.";
        co_return report;
    } catch (const CancellationError&) {
        // A cancellation is not noted on the record. runBatch releases the gate and throws it on.
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    // The record as it was loaded, with why this attempt stopped; every remote object it names stays.
    const auto description = warpErrorDescription(failure);
    if (services.softenDeferredRecoveryMaintenanceError)
        services.softenDeferredRecoveryMaintenanceError(description);
    auto retried = loaded;
    retried.lastErrorDescription = description;
    retried.updatedAt = now();
    // Also puts the record back if it was already erased above and saving that shorter list
    // failed, so the retry is not lost from memory.
    upsertPendingRemoteDestructionRecord(retried, records);
    // Saving can fail as well, and the journal itself may be the cause. That failure is recorded
    // separately, and the pending count shown is then taken from the list in memory.
    try {
        needs_.persistRecords(records);
        needs_.refreshPendingStatus(records);
    } catch (...) {
        const auto saveFailure = std::current_exception();
        needs_.recordForegroundFailure(saveFailure,
                                       TessellariumWarpForegroundFailureKind::remoteDestructionJournal);
        needs_.log("error",
                   "Deferred Zira cleanup status could not be persisted; the previous journal and all "
                   "remote data remain protected: " +
                       warpErrorDescription(saveFailure));
        // Read after recordForegroundFailure, so that anything this call published is not
        // overwritten by an older copy.
        auto state = needs_.runtimeState.get();
        state.pendingRemoteDestructionCount = static_cast<std::int64_t>(records.size());
        state.pendingRemoteDestructionStatus = "Cleanup journal needs attention";
        needs_.runtimeState.set(std::move(state));
    }
    publish("Zira cleanup queued", "Remote data is safe. Background cleanup will retry later.",
            TessellariumWarpPresentationStage::cleaning);
    needs_.log("action", "Deferred Zira cleanup for " + label + " will retry safely: " + description);
    report.pendingAfterCount = static_cast<std::int64_t>(records.size());
    // The report may have been filled before the error came, so the generations return to the
    // loaded ones, the confirmed list is emptied and the count goes back to 0.
    report.observedRecoveryGenerations = loaded.observedRecoveryGenerations;
    report.confirmedRecoveryGenerations.clear();
    report.deletedRemoteObjectCount = 0;
    report.statusDescription =
        "Remote data is safe. Deferred cleanup will retry after recovery maintenance is ready.";
    co_return report;
}

// Collects the keys that must not be deleted, separately for the Zira and the Backup namespace. An
// exception from any source leaves this method and makes runOne defer the record, so a deletion
// does not run against a partly filled context.
QCoro::Task<TessellariumWarpRemoteDestructionCleanupSafetyContext>
TessellariumWarpRemoteCleanup::makeSafetyContext(std::stop_token token)
{
    const auto& services = needs_.services;
    TessellariumWarpRemoteDestructionCleanupSafetyContext context;
    auto loading = needs_.activeManifests();
    const auto manifests = co_await std::move(loading);
    for (const auto& manifest : manifests)
        for (const auto& entry : manifest.entries) {
            if (entry.kind != TessellariumWarpEntryKind::file)
                continue;
            // The conditional yields a reference to one of the two sets, so the key is inserted
            // into the context itself. A namespace other than backup goes to the Zira set.
            for (const auto& reference : entry.payloadReferences())
                (reference.payloadNamespace == TessellariumPayloadNamespace::backup
                     ? context.activeBackupObjectKeys
                     : context.activeWarpObjectKeys)
                    .insert(reference.key);
        }
    auto protecting = services.recoveryProtectedObjectKeys(token);
    // Not const, so that both key sets can be moved out of the result below.
    auto recovery = co_await std::move(protecting);
    context.recoveryProtectedWarpObjectKeys = std::move(recovery.warpObjectKeys);
    context.recoveryProtectedBackupObjectKeys = std::move(recovery.backupObjectKeys);
    auto warpReferences = services.backupReferencedPayloadKeys(TessellariumPayloadNamespace::warp);
    context.backupReferencedWarpPayloadKeys = co_await std::move(warpReferences);
    auto backupReferences = services.backupReferencedPayloadKeys(TessellariumPayloadNamespace::backup);
    context.backupReferencedBackupPayloadKeys = co_await std::move(backupReferences);
    context.compactionProtectedWarpObjectKeys =
        services.compactionProtectedObjectKeys(TessellariumPayloadNamespace::warp);
    context.compactionProtectedBackupObjectKeys =
        services.compactionProtectedObjectKeys(TessellariumPayloadNamespace::backup);
    co_return context;
}

// Finds tombstones without a journal record and rebuilds the record from the manifest still stored
// remotely. A failure for one tombstone does not stop the others.
QCoro::Task<void> TessellariumWarpRemoteCleanup::recoverPendingRemoteDestructionsFromTombstones()
{
    auto records = needs_.loadRecords();
    std::set<std::string> pending;
    for (const auto& record : records)
        pending.insert(record.manifest.warpID);
    const auto tombstones = loadDestroyedManifestRecords(needs_.warpRoot());
    bool added = false;
    for (const auto& tombstone : tombstones) {
        // The set also receives each ID recovered below, so two tombstones of the same ID add one
        // record.
        if (pending.contains(tombstone.warpID))
            continue;
        std::exception_ptr failure;
        try {
            if (!needs_.downloadObjectData)
                throw BackupEngineError::stageFailed("Zira cleanup recovery",
                                                     "Stored Zira objects cannot be read.");
            auto downloading = needs_.downloadObjectData(tombstone.manifestKey, kWarpBucket);
            const auto stored = co_await std::move(downloading);
            // The downloaded string is viewed as bytes without a copy, so stored has to live until
            // decoding is done. The bytes are decompressed first and then parsed as JSON.
            const auto json = processWarpManifestData(
                std::span(reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()),
                compression::CompressionOperation::decode, compression::CompressionAlgorithm::lzfse);
            TessellariumWarpPendingRemoteDestructionRecord record;
            record.manifest = decodeWarpManifestJSON(json);
            record.restoredEntryCount = static_cast<std::int64_t>(record.manifest.entries.size());
            record.destinationRootPath = tombstone.originalFolderPath;
            // The time in the tombstone stands for the change, so the window counts from then and
            // not from this recovery. For an old tombstone it may already have passed.
            record.mutationCompletedAt = record.createdAt = tombstone.destroyedAt;
            record.updatedAt = now();
            record.redundancySettings = needs_.redundancySettings ? needs_.redundancySettings()
                                                                  : RenterdUploadRedundancySettings{10, 15};
            // The same reason is set for every recovered record, so its later texts speak of a
            // restore.
            record.destructionReason = TessellariumWarpRemoteDestructionReason::verifiedRestore;
            records.push_back(std::move(record));
            pending.insert(tombstone.warpID);
            added = true;
            // Reads the name through records.back(), because record itself has been moved from.
            needs_.log("action", "Recovered deferred remote cleanup state for " +
                                     records.back().manifest.displayName +
                                     " from its safe local restore tombstone.");
        } catch (const CancellationError&) {
            // Leaves before the list is saved. Records recovered so far are dropped, but their
            // tombstones still lack a record and are picked up again on the next run.
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        // A manifest already gone needs no cleanup; any other failure is tried again next batch.
        if (failure && !isDaemonNotFoundError(failure))
            needs_.log("action", "Deferred Zira cleanup reconciliation will retry " + tombstone.manifestKey +
                                     ": " + warpErrorDescription(failure));
    }
    // One write after the loop covers all recovered records, and none happens when nothing was
    // added. The status below is refreshed in both cases.
    if (added)
        needs_.persistRecords(records);
    needs_.refreshPendingStatus(records);
}

} // namespace tess
