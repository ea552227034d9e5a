/*
 * Prunes published snapshots the retention policy no longer keeps, then sweeps out backup objects
 * that nothing protects any more. runBackupRetention refuses or postpones the pass while other
 * state stands in the way, takes the operation gate and hands over to runHoldingGate, which defers
 * or calls applyRetention. Manifests are deleted first and the protected set is built from the
 * survivors, so a payload goes only after the manifests naming it. A record file, written before
 * the first deletion and removed after the recovery checkpoint, lets a later pass finish an
 * interrupted one.
 */
#include "engine/retention/BackupEngineRetention.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumMaintenanceCoordinator.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "engine/cache/BackupEngineManifestIndex.h"
#include "engine/compaction/BackupEngineCompactionJournal.h"
#include "engine/journals/PersistAuthoritativeFile.h"
#include "engine/model/BackupEngineLogSource.h"
#include "engine/model/EngineJSON.h"
#include "engine/publication/BackupEnginePendingSnapshot.h"
#include "engine/recovery/TessellariumRecoveryCleanupSafety.h"
#include "engine/restore/BackupEngineSnapshotDeletionQueue.h"
#include "engine/retention/BackupEngineBucketObjectDeletion.h"
#include "engine/retention/BackupEngineRetentionPlanner.h"
#include "engine/retention/BackupEngineRetentionPolicy.h"
#include "engine/startup/BackupEngineFailurePredicates.h"
#include "engine/startup/BackupEngineMessageClassification.h"
#include "engine/startup/BackupEngineSmallHelpers.h"
#include "engine/startup/BackupEngineStartupEnvironment.h"
#include "engine/startup/TessellariumPayloadReferenceText.h"
#include "platform/TimeSource.h"
#include "renterd/client/RenterdFailureClassification.h"

#include <algorithm>
#include <exception>
#include <unordered_set>

namespace tess {

namespace {

constexpr const char* kUnreadableChoice =
    "The saved retention choice is unreadable. Tessellarium preserved every snapshot and will not run retention "
    "until a retention mode is selected again.";
constexpr const char* kStageTitle = "Backup retention";
// This text and the next report the same empty result; which one is told depends on whether a
// pending snapshot exists.
constexpr const char* kNothingToPrune = "Retention found no published snapshot manifests, so there was nothing to prune.";
constexpr const char* kPendingLeftUntouched =
    "Retention found no published snapshot manifests. The pending unpublished snapshot was left untouched.";

// A text shorter than the prefix is no error: substr stops at the end of the text, so "man" is
// compared with "manifest_" and simply differs.
bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// A std::set iterates in ascending order, so copying it is enough to give the report a stable
// order.
std::vector<std::string> sorted(const std::set<std::string>& keys)
{
    return {keys.begin(), keys.end()};
}

// A report of a pass that deleted nothing.
BackupEngineRetentionReport keptOnly(std::vector<std::string> keys)
{
    BackupEngineRetentionReport report;
    report.keptManifestKeys = std::move(keys);
    return report;
}

void logLine(const std::string& message)
{
    TessellariumActivityLogStore::shared().append(kBackupEngineLogSource,
                                                  TessellariumActivityLogEntryKind::action, message);
}

// A run that has begun deleting leaves this record in the engine folder until a recovery checkpoint
// protects what it left. A run stopped between its first deletion and that checkpoint (a quit, a crash,
// a lost daemon) is finished by the next one: without the record the next run finds nothing left to
// prune, and would skip the rest of the sweep and the checkpoint, leaving the newest checkpoint naming
// snapshots that are gone. Only its presence counts; the keys it lists say what the run set out to do.
constexpr const char* kRunRecordFileName = "RetentionRunState.json";

using EngineDirectory = std::function<std::filesystem::path()>;

std::filesystem::path runRecordURL(const EngineDirectory& engineDirectory)
{
    return engineDirectory() / kRunRecordFileName;
}

// When the file system cannot answer, the record counts as present. The cost of that is a repeated
// sweep and checkpoint, while the opposite answer could leave an interrupted run unfinished.
// `error` is read after `exists` has set it, which the left-to-right order of || guarantees.
bool holdsRunRecord(const EngineDirectory& engineDirectory)
{
    std::error_code error;
    return std::filesystem::exists(runRecordURL(engineDirectory), error) || error;
}

// Checks the shape only: an object with version 1 and an array of keys. The result is discarded,
// since no step acts on the listed keys; a new version number has to be changed here and in
// writeRunRecord together.
void decodeRunRecord(const std::vector<std::uint8_t>& bytes)
{
    const auto json = engine::parseEngineJSON(std::span<const std::uint8_t>(bytes));
    if (!json.is_object() || !json.contains("version") || json.at("version") != 1 || !json.contains("manifestKeys") ||
        !json.at("manifestKeys").is_array())
        throw engine::EngineDecodingError("manifestKeys", "The retention run record is not readable.");
}

void writeRunRecord(const EngineDirectory& engineDirectory, const std::vector<std::string>& manifestKeys)
{
    engine::Json json = {{"version", 1}, {"manifestKeys", manifestKeys}};
    persistAuthoritativeFile(runRecordURL(engineDirectory), engine::canonicalJSONBytes(json),
                             decodeRunRecord);
}

// A failed removal is ignored on purpose of the return path: the leftover record only makes the
// next run repeat the sweep and the checkpoint.
void removeRunRecord(const EngineDirectory& engineDirectory)
{
    std::error_code error;
    std::filesystem::remove(runRecordURL(engineDirectory), error);
}

} // namespace

// The services may be empty functions. Without the cost log or the refresh request a pass goes on
// and skips that step; without the checkpoint service it defers before deleting anything.
BackupEngineRetention::BackupEngineRetention(Needs needs, TessellariumOperationGate& gate,
                                             BackupEngineRetentionPolicyStore& policyStore,
                                             TessellariumOwnerMutationFreezeGate& freezeGate,
                                             TessellariumMaintenanceCoordinator& coordinator,
                                             BackupEngineRetentionServices services)
    : engine_(std::move(needs)), gate_(gate), policyStore_(policyStore), freezeGate_(freezeGate),
      coordinator_(coordinator), services_(std::move(services))
{
}

// Called again after waits in runBackupRetention, because a freeze can begin while the coroutine
// is suspended.
void BackupEngineRetention::requireNotFrozen() const
{
    if (freezeGate_.isActive())
        throw TessellariumOwnerMutationFreezeGate::freezeError("Backup retention");
}

// Without this check a policy that could not be read might be replaced by whatever the store holds
// in memory, and snapshots would be pruned by a choice nobody made.
void BackupEngineRetention::requireReadablePolicy() const
{
    if (policyStore_.hasPersistedPolicyReadFailure.get())
        throw BackupEngineError::stageFailed("Retention safety", kUnreadableChoice);
}

// Shows and logs the same text, so the activity line and the log agree on the outcome of a pass.
void BackupEngineRetention::tell(const std::string& message)
{
    engine_.changeLiveState([&](BackupEngineLiveState& state) { state.activityDescription = message; });
    logLine(message);
}

void BackupEngineRetention::setGateTexts(const std::string& text)
{
    gate_.updateOperationDetail(TessellariumOperationKind::storageMaintenance, text, text);
}

// Names for the reports of deferred passes. An unreadable cache gives an empty list instead of an
// exception, so a harmless deferral does not turn into a failure; an empty list therefore does not
// prove that no snapshots exist.
std::vector<std::string> BackupEngineRetention::sortedCachedManifestNames() const
{
    try {
        auto names = engine_.manifestIndex.cachedManifestFileNames();
        std::sort(names.begin(), names.end());
        return names;
    } catch (...) {
        return {};
    }
}

// The label is taken by value so that the coroutine frame owns the text while it is suspended.
// Without a cost service this finishes at once.
QCoro::Task<void> BackupEngineRetention::costLine(std::string label, bool failed)
{
    if (services_.logStorageCostSnapshot)
        co_await services_.logStorageCostSnapshot(std::move(label), failed);
}

// Returns a report when the pass completes or is deferred, and throws when it is refused or fails.
// Refusals before the try block reach the caller directly, without a cost line or a recorded
// failure; everything later goes through the common failure path at the end.
QCoro::Task<BackupEngineRetentionReport> BackupEngineRetention::runBackupRetention(std::int64_t stepNumber,
                                                                                   std::int64_t stepCount,
                                                                                   bool isBackgroundMaintenance,
                                                                                   std::stop_token token)
{
    requireNotFrozen();
    requireReadablePolicy();
    engine_.requirePersistedStateSafe(kRunTitle);
    const auto& environment = engine_.startupEnvironment();
    environment->requireReconciledWarpState(kRunTitle);

    std::vector<std::string> manifestKeys;
    {
        auto listing = environment->listBackupObjectKeys(token);
        for (auto& key : co_await std::move(listing))
            if (startsWith(key, "manifest_"))
                manifestKeys.push_back(std::move(key));
    }
    // The pending snapshot's provisional manifest may already be in the bucket, but it is not
    // published, so it must not count as a snapshot that retention has kept or could prune.
    const auto& pending = engine_.pendingSnapshot.state();
    manifestKeys = sortedStringsExcluding(std::move(manifestKeys),
                                          pending ? pending->provisionalManifestKey : std::nullopt);
    requireNotFrozen();

    // Snapshots the user has removed are cleaned up first. The deletion job is scheduled ahead of
    // the next retention run (delays 1 and 300), and the report leaves out the queued keys: with
    // A, B and C listed and B queued, it names A and C as kept.
    if (const auto& deleting = engine_.snapshotDeletionQueue.keys(); !deleting.empty()) {
        engine_.schedulePendingSnapshotDeletionMaintenance(1);
        engine_.scheduleRecoveryAndRetentionMaintenance(300);
        tell("Retention will continue after removed backups finish background cleanup.");
        BackupEngineRetentionReport report;
        for (const auto& key : manifestKeys)
            if (!deleting.contains(key))
                report.keptManifestKeys.push_back(key);
        co_return report;
    }

    // Both sides have to be empty to end here. Cached manifests without any in the bucket still go
    // on, so that the index is loaded and judged under the gate.
    const auto cachedNames = engine_.manifestIndex.cachedManifestFileNames();
    if (manifestKeys.empty() && cachedNames.empty()) {
        engine_.reloadLocalManifestIndex();
        tell(engine_.pendingSnapshot.state() ? kPendingLeftUntouched : kNothingToPrune);
        co_return BackupEngineRetentionReport{};
    }
    const auto preparing = progressCountText(stepNumber, stepCount, "Preparing to review old backups.");
    {
        auto waiting = engine_.waitForPendingSnapshotStartupTasks();
        co_await std::move(waiting);
    }
    requireNotFrozen();

    // Tracks whether the gate is ours to release. A failure before beginOperation completes leaves
    // it false, and finishing then could end an operation that belongs to someone else.
    bool holdsGate = false;
    std::exception_ptr failure;
    try {
        // Read after the waits above, since a backup or restore may have started during them.
        const auto& live = engine_.liveState.get();
        if (live.isRunningBackup)
            throw BackupEngineError::plain(BackupEngineError::Kind::backupAlreadyRunning);
        if (live.isRestoring)
            throw BackupEngineError::plain(BackupEngineError::Kind::restoreAlreadyRunning);
        {
            auto begin = gate_.beginOperation(TessellariumOperationKind::storageMaintenance, preparing, preparing,
                                              true, true, token);
            co_await std::move(begin);
        }
        holdsGate = true;
        auto pass = runHoldingGate(stepNumber, stepCount, token);
        auto report = co_await std::move(pass);
        // Cleared before the release, so an exception from here on cannot make the failure path
        // finish the gate a second time.
        holdsGate = false;
        gate_.finish(TessellariumOperationKind::storageMaintenance);
        co_return report;
    } catch (...) {
        failure = std::current_exception();
    }
    // Handled outside the handler, so the cost line and the live-state refresh can be awaited.
    if (holdsGate)
        gate_.finish(TessellariumOperationKind::storageMaintenance);
    // A checkpoint that still awaits confirmation is a reason to wait, not an error: the pass
    // returns the cached names as kept, records no failure, and the caller sees a normal report.
    if (isRecoveryConfirmationPendingError(failure)) {
        const auto names = sortedCachedManifestNames();
        const std::string message =
            "Retention is safely deferred while the newest recovery checkpoint confirms in the background.";
        engine_.changeLiveState([&](BackupEngineLiveState& state) { state.activityDescription = message; });
        engine_.refreshLastErrorPresentation();
        logLine(message);
        co_await costLine("the deferred retention check", false);
        // No refresh is requested once a stop or a freeze has set in, as that would start new work
        // at the wrong time.
        if (!token.stop_requested() && !freezeGate_.isActive() && services_.requestLiveStateRefresh)
            services_.requestLiveStateRefresh();
        co_return keptOnly(names);
    }
    co_await costLine("the retention run", true);
    // Background runs may fail in ways that are not worth showing, so the predicate decides about
    // recording. The exception is rethrown in both cases, and the caller must still handle it.
    if (shouldRecordOperationFailure(failure, isBackgroundMaintenance))
        engine_.recordOperationFailure(localizedDescription(failure), true);
    else
        engine_.refreshLastErrorPresentation();
    std::rethrow_exception(failure);
}

// Must be called only while a compaction journal exists, because its state is dereferenced without
// a check; runHoldingGate makes sure of that. Nothing is deleted, and the cached names are
// reported as kept.
QCoro::Task<BackupEngineRetentionReport> BackupEngineRetention::deferForCompaction()
{
    const auto names = sortedCachedManifestNames();
    const std::string message =
        "Retention is safely deferred while storage optimization recovery finishes in the background.";
    engine_.changeLiveState([&](BackupEngineLiveState& state) { state.activityDescription = message; });
    engine_.refreshLastErrorPresentation();
    logLine(message);
    if (engine_.compactionJournal.state()->phase == BackupEngineCompactionJournalPhase::failed) {
        // A failed journal waits for its own recovery; re-running retention would only defer again.
        for (const auto kind : {TessellariumMaintenanceJobKind::deferredCompaction,
                                TessellariumMaintenanceJobKind::backupRecoveryAndRetention})
            coordinator_.cancel(kind);
    } else {
        // The compaction is asked to resume without delay and retention comes back after 300, when
        // the same journal check decides again.
        engine_.scheduleDeferredCompactionResume(0, true);
        engine_.scheduleRecoveryAndRetentionMaintenance(300);
    }
    co_await costLine("the compaction-protected retention check", false);
    if (services_.requestLiveStateRefresh)
        services_.requestLiveStateRefresh();
    co_return keptOnly(names);
}

// Expects the caller to hold the operation gate and to release it, also when this throws. Each
// early return here happens before the first deletion.
QCoro::Task<BackupEngineRetentionReport>
BackupEngineRetention::runHoldingGate(std::int64_t stepNumber, std::int64_t stepCount, std::stop_token token)
{
    setGateTexts(progressCountText(stepNumber, stepCount, "Checking old backups."));
    if (engine_.compactionJournal.state() &&
        engine_.compactionJournal.state()->phase != BackupEngineCompactionJournalPhase::completed) {
        auto deferral = deferForCompaction();
        co_return co_await std::move(deferral);
    }
    {
        auto load = engine_.loadLocalManifestIndex();
        co_await std::move(load);
    }
    // Taken only after the index has been loaded, since the choice of what to delete rests on
    // these summaries.
    const auto summaries = engine_.currentSnapshotSummaries();
    if (summaries.empty()) {
        tell(engine_.pendingSnapshot.state() ? kPendingLeftUntouched : kNothingToPrune);
        co_await costLine("the retention run", false);
        if (services_.requestLiveStateRefresh)
            services_.requestLiveStateRefresh();
        co_return BackupEngineRetentionReport{};
    }
    // Deleting snapshots that the newest recovery checkpoint still lists, with no way to write a new
    // one, would leave that checkpoint naming objects that are gone: wait until checkpoints can follow.
    if (!services_.refreshSeedRecoveryCheckpoint) {
        tell("Retention is safely deferred until a recovery checkpoint can protect the cleanup result.");
        co_await costLine("the deferred retention check", false);
        co_return keptOnly(sortedCachedManifestNames());
    }
    tell("Running backup retention now.");
    setGateTexts(progressCountText(stepNumber, stepCount, "Removing old backup data safely."));
    BackupEngineRetentionReport report;
    {
        // The first summary's key is passed on as the latest one, which applyRetention keeps
        // whatever the policy says; the order of the summaries therefore matters.
        auto apply = applyRetention(summaries.front().manifestKey, token);
        report = co_await std::move(apply);
    }
    engine_.reloadLocalManifestIndex();
    const auto m = std::to_string(report.deletedManifestKeys.size());
    const auto p = std::to_string(report.deletedPayloadKeys.size());
    const auto o = std::to_string(report.deletedOtherObjectKeys.size());
    const auto failures = report.failedManifestDeletes.size() + report.failedPayloadDeletes.size() +
                          report.failedOtherObjectDeletes.size();
    const bool deleted =
        !report.deletedManifestKeys.empty() || !report.deletedPayloadKeys.empty() || !report.deletedOtherObjectKeys.empty();
    // One failure is enough for this branch: with 2 manifests and 5 payloads deleted and 1 payload
    // failed, no checkpoint is written and the run record stays. The next run then sweeps again,
    // even if no snapshot is left to prune.
    if (failures > 0) {
        const auto message = "Retention deleted " + m + " manifest(s), " + p + " payload(s), and " + o +
                             " other object(s), but failed to delete " + std::to_string(failures) + " object(s).";
        engine_.changeLiveState([&](BackupEngineLiveState& state) { state.activityDescription = message; });
        engine_.recordOperationFailure(message, true);
    } else if (deleted || holdsRunRecord(engine_.engineDirectoryURL)) {
        setGateTexts(progressCountText(stepNumber, stepCount, "Protecting the cleanup result."));
        // The checkpoint has to succeed before the record goes. If it throws, or the program ends
        // in between, the record is still there and the next run tries again; in the reverse order
        // that need would be forgotten.
        co_await services_.refreshSeedRecoveryCheckpoint("backup retention");
        removeRunRecord(engine_.engineDirectoryURL);
        setGateTexts(progressCountText(stepNumber, stepCount, "Finishing backup cleanup."));
        tell("Retention deleted " + m + " manifest(s), " + p + " payload(s), and " + o + " other object(s).");
    } else {
        setGateTexts(progressCountText(stepNumber, stepCount, "Finishing backup cleanup."));
        tell("Retention completed without deleting any snapshot objects.");
    }
    co_await costLine("the retention run", false);
    if (services_.requestLiveStateRefresh)
        services_.requestLiveStateRefresh();
    co_return report;
}

// Repeats the safety checks of the outer call, since the index load and the wait for the gate lie
// between them. Exceptions up to the first deletion leave the bucket as it was; after that, failed
// deletions are collected in the report while a failed lookup or listing still ends the pass.
QCoro::Task<BackupEngineRetentionReport> BackupEngineRetention::applyRetention(std::string latestManifestKey,
                                                                              std::stop_token token)
{
    requireReadablePolicy();
    engine_.requirePersistedStateSafe(kApplyTitle);
    const auto environment = engine_.startupEnvironment();
    environment->requireReconciledWarpState(kApplyTitle);

    const auto summaries = engine_.currentSnapshotSummaries();
    const auto now = tess::now();
    const auto policy = policyStore_.policy.get();

    auto kept = retentionKeptSnapshotKeys(
        summaries, now, policy, [this](const std::string& key) { return engine_.sharedCachedManifest(key); });
    kept.insert(latestManifestKey);
    const auto compactionProtected = environment->compactionProtectedObjectKeys();
    // Compaction protection is tested before the policy. With A kept by the policy, B outside it
    // but in use by compaction, and C neither, only C becomes a candidate; B is remembered so that
    // its payloads survive the sweep too.
    std::set<std::string> protectedSummaries;
    std::vector<std::string> candidates;
    for (const auto& summary : summaries) {
        if (compactionProtected.contains(summary.manifestKey))
            protectedSummaries.insert(summary.manifestKey);
        else if (!kept.contains(summary.manifestKey))
            candidates.push_back(summary.manifestKey);
    }
    // Sorting brings equal keys together for unique, so a key listed twice is deleted and reported
    // once.
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    // An earlier run that stopped after it began deleting is finished: its sweep goes on.
    const bool finishesEarlierRun = holdsRunRecord(engine_.engineDirectoryURL);
    // Without candidates or an unfinished run, the pass ends before it asks for recovery proof, so
    // an idle pass needs no confirmed checkpoint.
    if (candidates.empty() && !finishesEarlierRun) {
        auto survivors = kept;
        survivors.insert(protectedSummaries.begin(), protectedSummaries.end());
        co_return keptOnly(sorted(survivors));
    }

    // Refuses (and so deletes nothing) unless the retained recovery copies are proved.
    std::set<std::string> recoveryProtected;
    {
        auto authenticate = environment->authenticateRecoveryProtectionForCleanup(token);
        recoveryProtected = co_await std::move(authenticate);
    }
    // No authenticated bundle protects anything yet: nothing proves the remaining data recoverable, so
    // the pass waits for a checkpoint exactly as it waits for one to confirm.
    if (recoveryProtected.empty())
        throw BackupEngineError::stageFailed(kRecoveryCleanupSafetyStage,
                                             kNoRetainedRecoveryProtectionMessage);
    // Listed before the first deletion, so a listing that fails ends the pass with nothing
    // removed.
    std::set<std::string> bundleKeys;
    {
        auto list = environment->listRecoveryBundleKeys(token);
        for (auto& key : co_await std::move(list))
            bundleKeys.insert(std::move(key));
    }

    BackupEngineRetentionReport report;
    std::set<std::string> failedManifests;
    // Written after all refusals and before the first deletion: earlier, a refused pass would
    // leave a record of work never begun; later, a crash could go unnoticed. An existing record is
    // kept as it is, since its presence already says enough.
    if (!candidates.empty() && !finishesEarlierRun)
        writeRunRecord(engine_.engineDirectoryURL, candidates);
    // One failed manifest does not stop the others. Its key is remembered because the snapshot may
    // still exist and its payloads must then stay. The cached copy is dropped only after the
    // bucket object is confirmed gone.
    for (const auto& key : candidates) {
        try {
            auto remove = deleteBackupBucketObjectConfirmingAbsence(engine_.startupEnvironment(), key,
                                                                    kStageTitle, {}, token);
            co_await std::move(remove);
            report.deletedManifestKeys.push_back(key);
            engine_.removeCachedManifest(key);
        } catch (...) {
            failedManifests.insert(key);
            report.failedManifestDeletes.push_back(key + ": " + localizedDescription(std::current_exception()));
        }
    }

    // Everything the sweep must leave alone, gathered after the manifest deletions. If manifest C
    // was deleted and only C named payload_9, that payload is now unprotected; if deleting C
    // failed, C counts as surviving and payload_9 stays. A new kind of reference to backup objects
    // has to be added here, or the sweep may delete its data. An exception while gathering ends
    // the pass before any sweep deletion.
    std::unordered_set<std::string> protection;
    std::set<std::string> survivingManifests = kept;
    survivingManifests.insert(failedManifests.begin(), failedManifests.end());
    survivingManifests.insert(protectedSummaries.begin(), protectedSummaries.end());
    const auto add = [&protection](const auto& keys) { protection.insert(keys.begin(), keys.end()); };
    add(survivingManifests);
    add(engine_.payloadKeysReferencedByManifests(survivingManifests));
    add(environment->warpReferencedBackupPayloadKeys());
    add(recoveryProtected);
    add(bundleKeys);
    add(compactionProtected);
    // No published manifest names these objects yet, so without this step the sweep could take the
    // data of a snapshot still waiting for publication.
    if (const auto& pending = engine_.pendingSnapshot.state()) {
        add(pending->pendingPayloadKeys);
        if (pending->provisionalManifestKey)
            protection.insert(*pending->provisionalManifestKey);
    }
    add(engine_.multipartReferencedPayloadKeys());

    std::vector<std::string> recognized;
    std::size_t unrecognized = 0;
    {
        // A fresh listing, so the manifests just deleted are not met again. Keys of an unknown
        // form are counted and left in place, never swept.
        auto list = environment->listBackupObjectKeys(token);
        for (auto& key : co_await std::move(list)) {
            if (protection.contains(key))
                continue;
            if (isRecognizedBackupDataObjectKey(key))
                recognized.push_back(std::move(key));
            else
                ++unrecognized;
        }
    }
    std::sort(recognized.begin(), recognized.end());
    recognized.erase(std::unique(recognized.begin(), recognized.end()), recognized.end());
    for (const auto& key : recognized) {
        // Decides which lists receive the result: payload_7 is reported among the payloads, any
        // other recognized key among the other objects.
        const bool isPayload = startsWith(key, "payload_");
        try {
            // The same confirmed removal as the manifests: success only once the daemon no longer
            // knows the object.
            auto remove = deleteBackupBucketObjectConfirmingAbsence(engine_.startupEnvironment(), key,
                                                                    kStageTitle, {}, token);
            co_await std::move(remove);
            (isPayload ? report.deletedPayloadKeys : report.deletedOtherObjectKeys).push_back(key);
        } catch (...) {
            (isPayload ? report.failedPayloadDeletes : report.failedOtherObjectDeletes)
                .push_back(key + ": " + localizedDescription(std::current_exception()));
        }
    }
    if (unrecognized > 0)
        logLine("Retention preserved " + std::to_string(unrecognized) +
                " unrecognized Ziz3 Oreve object(s) for old/new-version compatibility.");
    report.keptManifestKeys = sorted(kept);
    co_return report;
}

namespace {

// A plain coroutine rather than a capturing coroutine lambda, so the frame never refers to a closure
// that the coordinator may have let go of while the pass is suspended.
QCoro::Task<bool> runBackupRetentionJob(BackupEngineRetention& retention, std::int64_t stepNumber,
                                        std::int64_t stepCount, std::stop_token token)
{
    // The fixed `true` marks the pass as background maintenance, which affects only whether a
    // failure is recorded for the user.
    auto pass = retention.runBackupRetention(stepNumber, stepCount, true, token);
    const auto report = co_await std::move(pass);
    // True when at least one deletion failed, even if others succeeded; a pass that throws passes
    // its exception on instead of returning a value.
    co_return !report.failedManifestDeletes.empty() || !report.failedPayloadDeletes.empty() ||
        !report.failedOtherObjectDeletes.empty();
}

} // namespace

BackupEngineRetentionStep makeBackupRetentionJob(BackupEngineRetention& retention)
{
    // Holds only a reference, so `retention` must outlive the returned step and every pass started
    // from it.
    return [&retention](std::int64_t stepNumber, std::int64_t stepCount, std::stop_token token) {
        return runBackupRetentionJob(retention, stepNumber, stepCount, std::move(token));
    };
}

} // namespace tess
