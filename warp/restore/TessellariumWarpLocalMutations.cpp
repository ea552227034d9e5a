/*
 * Carries through the local side of ending a Zira, either a customer deletion or a verified
 * restore of its root folder, so that an interruption can be finished or undone later. The local
 * mutation journal drives this: it is saved and read back, the commit works from it, and it is
 * removed last. A commit writes a tombstone for the manifest first, then queues a record for
 * remote destruction, and only then removes the local leftovers. Recovery reads a journal that is
 * still on disk and compares it with what stands at the destination and candidate paths, then
 * rolls back or runs the commit from its start. The commit steps must therefore bear being
 * repeated.
 */
#include "warp/restore/TessellariumWarpLocalMutations.h"

#include "warp/controller/TessellariumWarpForegroundFailureStore.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumPathHelpers.h"
#include "core/UUID.h"
#include "platform/TimeSource.h"
#include "platform/base/AtomicFile.h"
#include "platform/notifications/DistributedNotificationCenter.h"
#include "warp-shared/TessellariumWarpCachedItemsJournal.h"
#include "warp-shared/TessellariumWarpMaterializationState.h"
#include "warp-shared/TessellariumWarpRootPaths.h"
#include "warp-shared/TessellariumWarpSharedFinderBadgeUpdate.h"
#include "warp-shared/TessellariumWarpSharedHandoff.h"
#include "warp-shared/TessellariumWarpSharedLocations.h"
#include "warp-shared/TessellariumWarpSharedManifestIndexes.h"
#include "warp-shared/TessellariumWarpSharedMutationLock.h"
#include "warp/model/TessellariumWarpJournalValidation.h"
#include "warp/model/TessellariumWarpPathRules.h"
#include "warp/model/TessellariumWarpTryLaterErrors.h"
#include "warp/restore/TessellariumWarpRestoredTree.h"

#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>

namespace tess {

namespace {

constexpr const char* kLocalRecoveryStage = "Zira local recovery";

// Uses lstat, so a symbolic link counts as present even when its target is gone. A failing call of
// any kind reads as absent.
bool mutationItemPresent(const std::filesystem::path& path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// The view borrows the vector's memory, so the vector must outlive it and stay unchanged while it
// is in use.
std::string_view asText(const std::vector<std::uint8_t>& bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

} // namespace

// Both the Zira ID and the manifest key must match, so a marker of the same Zira written for
// another manifest gives false. A folder without a marker file also gives false, while an
// exception from reading or decoding goes on to the caller.
bool folderHoldsMarkerOfManifest(const std::filesystem::path& folder,
                                 const TessellariumWarpManifest& manifest)
{
    const auto file = folder / kWarpedMarkerFileName;
    if (!mutationItemPresent(file))
        return false;
    const auto marker = decodeWarpManifestJSON(readWholeFileBytes(file));
    return marker.warpID == manifest.warpID && marker.manifestKey == manifest.manifestKey;
}

TessellariumWarpLocalMutations::TessellariumWarpLocalMutations(Needs needs) : needs_(std::move(needs)) {}

void TessellariumWarpLocalMutations::log(const std::string& kind, const std::string& message) const
{
    if (needs_.log)
        needs_.log(kind, message);
}

// Nothing here catches what the callback throws, so a throwing callback stops the running mutation
// exactly at the named step.
void TessellariumWarpLocalMutations::passed(const std::string& step) const
{
    if (needs_.passedStep)
        needs_.passedStep(step);
}

// ---- The journal

std::filesystem::path TessellariumWarpLocalMutations::journalFile() const
{
    return std::filesystem::path(standardizedPath(
        sharedWarpItemURL(sharedWarpNames::localMutationJournal, needs_.warpRoot()).string()));
}

void TessellariumWarpLocalMutations::persistLocalMutationJournal(
    const TessellariumWarpLocalMutationJournal& journal)
{
    // Validation comes before any disk access, so a journal that fails it leaves an earlier
    // journal file as it was.
    journal.manifest.validateAbsolutePaths();
    journal.validate();
    const auto file = journalFile();
    std::filesystem::create_directories(file.parent_path());
    const auto bytes = encodeWarpLocalMutationJournalJSON(journal);
    passed("journal-writing");
    writeFileAtomically(file, asText(bytes));
    // The bytes are read back and compared because recovery depends wholly on this file. A
    // mismatch throws before the caller can go on to move anything.
    if (!fileHoldsExactly(file, bytes))
        throw BackupEngineError::stageFailed(kLocalRecoveryStage,
                                             "The local mutation journal could not be verified "
                                             "after saving. No original item was changed.");
    (void)decodeWarpLocalMutationJournalJSON(readWholeFileBytes(file));
    passed("journal-written");
}

std::optional<TessellariumWarpLocalMutationJournal>
TessellariumWarpLocalMutations::loadLocalMutationJournal() const
{
    // No journal means no interrupted mutation, which is the ordinary result. An unreadable or
    // invalid one throws instead, so the caller can tell the two apart.
    const auto file = journalFile();
    if (!mutationItemPresent(file))
        return std::nullopt;
    auto journal = decodeWarpLocalMutationJournalJSON(readWholeFileBytes(file));
    // The loaded content is validated again because its paths decide what recovery renames and
    // removes.
    journal.manifest.validateAbsolutePaths();
    journal.validate();
    return journal;
}

void TessellariumWarpLocalMutations::removeLocalMutationJournal()
{
    const auto file = journalFile();
    removeItemMakingTreeWritable(file);
    // The removal is confirmed on disk, since a journal that stays behind would make the next
    // recovery run the whole mutation again.
    if (mutationItemPresent(file))
        throw BackupEngineError::stageFailed(
            kLocalRecoveryStage, "The completed local mutation journal remains on disk and will be "
                                 "reconciled idempotently after relaunch.");
}

// ---- The pending remote destruction journal

std::vector<TessellariumWarpPendingRemoteDestructionRecord>
TessellariumWarpLocalMutations::loadPendingRemoteDestructionRecords() const
{
    const auto file = sharedWarpItemURL(sharedWarpNames::pendingRemoteDestructionJournal, needs_.warpRoot());
    // A missing file stands for an empty list, matching the writer below, which removes the file
    // when no records are left.
    if (!mutationItemPresent(file))
        return {};
    const auto journal = decodeWarpPendingRemoteDestructionJournalJSON(readWholeFileBytes(file));
    TessellariumWarpPendingRemoteDestructionJournal::validate(journal.version, journal.records);
    return journal.records;
}

void TessellariumWarpLocalMutations::persistPendingRemoteDestructionJournal(
    const std::vector<TessellariumWarpPendingRemoteDestructionRecord>& records)
{
    // The version comes from the journal type's own default. Version and records are checked
    // together before the present file is replaced or removed.
    TessellariumWarpPendingRemoteDestructionJournal journal;
    journal.records = records;
    TessellariumWarpPendingRemoteDestructionJournal::validate(journal.version, journal.records);
    const auto file = sharedWarpItemURL(sharedWarpNames::pendingRemoteDestructionJournal, needs_.warpRoot());
    // The file never holds an empty list: the last finished record takes it with it.
    if (records.empty()) {
        removeItemMakingTreeWritable(file);
        struct stat left {};
        if (::lstat(file.c_str(), &left) == 0)
            throw BackupEngineError::stageFailed(
                "Zira cleanup recovery", "The completed cleanup journal could not be removed safely. It "
                                         "remains queued for an idempotent retry.");
        return;
    }
    std::filesystem::create_directories(file.parent_path());
    const auto bytes = encodeWarpPendingRemoteDestructionJournalJSON(journal);
    writeFileAtomically(file, asText(bytes));
    // Two checks: the file must hold the same bytes, and it must decode to as many records as were
    // given. With 3 records written, a file decoding to 2 throws.
    if (!fileHoldsExactly(file, bytes) ||
        decodeWarpPendingRemoteDestructionJournalJSON(readWholeFileBytes(file)).records.size() !=
            records.size())
        throw BackupEngineError::stageFailed(
            "Zira cleanup recovery", "The pending remote destruction journal could not be verified after "
                                     "saving. Remote data was preserved.");
}

namespace {

// Taking the type of the field itself keeps the comparison free of conversions, as the width and
// sign of f_type differ between platforms.
constexpr decltype(statfs::f_type) kFuseFileSystemType = 0x65735546;

// The mounted domain folder is the on-demand file system's view of the Zira manifests: it holds nothing
// of its own, the tombstone takes the Zira out of it, and it refuses every change, which it logs as a
// change a person tried in the file manager. Only a folder of its own at that place is removed.
bool isServedByTheOnDemandFileSystem(const std::filesystem::path& domainFolder)
{
    // A failing statfs, as for a folder that does not exist, gives false, and the caller then goes
    // on to its removal attempt.
    struct statfs status {};
    return ::statfs(domainFolder.c_str(), &status) == 0 && status.f_type == kFuseFileSystemType;
}

} // namespace

// ---- The commit

void TessellariumWarpLocalMutations::persistVerifiedLocalDestructionTombstone(
    const TessellariumWarpManifest& manifest)
{
    // The tombstone is written and found again before any other local state is cleared. If it
    // cannot be found, the throw leaves the cached item records, the mirror and the runtime state
    // untouched, and the commit never reaches the queueing of remote destruction.
    const auto root = needs_.warpRoot();
    recordDestroyedManifest(manifest.warpID, manifest.manifestKey, manifest.originalFolderPath, now(), root);
    const auto tombstones = loadDestroyedManifestRecords(root);
    // Either the ID or the key is enough for a match here, unlike the marker check, which needs
    // both.
    if (std::none_of(tombstones.begin(), tombstones.end(), [&](const auto& record) {
            return record.warpID == manifest.warpID || record.manifestKey == manifest.manifestKey;
        }))
        throw BackupEngineError::stageFailed("Zira local state",
                                             "Tessellarium could not persist the verified local-destruction "
                                             "tombstone. Remote Zira data was preserved.");
    passed("tombstoned");
    clearMaterializationStateForWarp(manifest.warpID, root);
    {
        // The lock spans the load and the write, so that a record added by another holder of the
        // lock between the two is not lost. The block ends the lock's life before the slower
        // clean-up that follows.
        auto lock = acquireWarpCachedItemsLock(std::chrono::seconds(5), root);
        auto records = loadWarpCachedItemRecords(root);
        const auto before = records.size();
        std::erase_if(records, [&](const auto& record) { return record.warpID == manifest.warpID; });
        // The file is rewritten only when a record was really dropped, which also makes a repeated
        // run cheap: 5 records before and 5 after means no write.
        if (records.size() != before)
            writeWarpCachedItemRecords(records, root);
    }
    // A failure to remove the mirrored manifest is swallowed on purpose: the tombstone is already
    // on disk, and the commit should not stop over a leftover copy.
    try {
        removeItemMakingTreeWritable(sharedWarpItemURL(sharedWarpNames::manifestMirrorFolder, root) /
                                     (manifest.warpID + ".json"));
    } catch (...) {
    }
    try {
        if (needs_.domainFolder && !isServedByTheOnDemandFileSystem(needs_.domainFolder()))
            removeItemMakingTreeWritable(
                fileProviderDomainItemURL(manifest.originalFolderPath, needs_.domainFolder()));
    } catch (...) {
    }
    // The state is copied, edited and set back as a whole, so observers see the folder leave the
    // list and the current key reset in one step. The callbacks come afterwards and can read the
    // updated state.
    auto state = needs_.runtimeState.get();
    std::erase_if(state.knownWarpedFolders, [&](const auto& summary) {
        return summary.warpID == manifest.warpID || summary.manifestKey == manifest.manifestKey;
    });
    if (state.currentManifestKey == manifest.manifestKey)
        state.currentManifestKey.reset();
    needs_.runtimeState.set(std::move(state));
    if (needs_.refreshKnownWarpedFolders)
        needs_.refreshKnownWarpedFolders();
    if (needs_.signalFileProviderEnumerators)
        needs_.signalFileProviderEnumerators({"manifest:" + manifest.warpID});
    if (needs_.notifyFileSystemChanged)
        needs_.notifyFileSystemChanged(manifest.originalFolderPath);
}

void TessellariumWarpLocalMutations::clearWarpFinderBadges(const TessellariumWarpManifest& manifest,
                                                           const std::string& folder)
{
    // The file manager keeps a badge by path: a restored file must not go on showing the cached or
    // remote-only badge of the item that stood at its place, nor the emptied place of a deleted Zira.
    const auto root = std::filesystem::path(standardizedPath(folder));
    // The folder itself heads the list, which is why an entry with an empty relative path is
    // skipped below. With the folder /r, an entry whose relative path is a/b.txt adds /r/a/b.txt,
    // so the badges are cleared where the items stand now, even if that is not their original
    // folder.
    std::vector<std::string> paths{root.string()};
    for (const auto& entry : manifest.entries) {
        const auto relative = relativePathWithinWarpRoot(entry.relativePath, manifest.originalFolderPath);
        if (!relative.empty())
            paths.push_back((root / relative).string());
    }
    // Badges are only a display matter, so a failed update does not keep the commit from
    // finishing.
    try {
        (void)writeFinderBadgeUpdate({}, paths, UUID::random().uuidString(), needs_.warpRoot(),
                                     DistributedNotificationCenter::shared());
    } catch (...) {
    }
    if (needs_.notifyFileSystemChanged)
        needs_.notifyFileSystemChanged(root.string());
}

// The order carries the recovery: tombstone, queued record, finishing of the restored tree,
// candidate, staging folder, journal. A stop before the last step leaves the journal, and recovery
// can call this again. For instance, a deletion stopped after the tombstone finds its destination
// already empty and comes straight back here.
void TessellariumWarpLocalMutations::commitLocalMutation(const TessellariumWarpLocalMutationJournal& journal)
{
    persistVerifiedLocalDestructionTombstone(journal.manifest);
    TessellariumWarpPendingRemoteDestructionRecord record;
    record.manifest = journal.manifest;
    record.restoredEntryCount = journal.restoredEntryCount;
    record.destinationRootPath = journal.destinationRootPath;
    record.mutationCompletedAt = now();
    record.redundancySettings = journal.redundancySettings;
    // The creation time is kept from the journal, while the completion and update times are those
    // of this run, so a commit repeated by recovery carries the later times.
    record.createdAt = journal.createdAt;
    record.updatedAt = now();
    // Every kind other than a customer deletion is recorded as a verified restore, so a new
    // journal kind would need its own case here.
    record.destructionReason = journal.kind == TessellariumWarpLocalMutationKind::customerDelete
                                   ? TessellariumWarpRemoteDestructionReason::customerDelete
                                   : TessellariumWarpRemoteDestructionReason::verifiedRestore;
    // The whole list is read, changed and written back, because the file also holds the pending
    // records of other Ziras.
    auto records = loadPendingRemoteDestructionRecords();
    upsertPendingRemoteDestructionRecord(record, records);
    persistPendingRemoteDestructionJournal(records);
    passed("queued");
    if (needs_.refreshPendingRemoteDestructionStatus)
        needs_.refreshPendingRemoteDestructionStatus(records);
    if (journal.kind == TessellariumWarpLocalMutationKind::verifiedRootRestore) {
        // The restored items carry the tags the person had, not the cues of their warped copies.
        const std::filesystem::path destination = standardizedPath(journal.destinationRootPath);
        // A destination that is no longer there is passed over, so its absence does not hold up
        // the rest of the commit.
        if (mutationItemPresent(destination))
            finalizeRestoredWarpTree(
                destination, journal.manifest,
                [this](const std::string& kind, const std::string& message) { log(kind, message); });
    }
    clearWarpFinderBadges(journal.manifest, journal.destinationRootPath);
    // The candidate goes only after the tombstone and the queued record are on disk. Until then it
    // is the local copy that recovery could still compare or put back.
    removeItemMakingTreeWritable(journal.localDeleteCandidatePath);
    passed("candidate-removed");
    if (journal.stagingRootPath)
        removeItemMakingTreeWritable(*journal.stagingRootPath);
    removeLocalMutationJournal();
    passed("committed");
    if (needs_.refreshPendingRemoteDestructionStatus)
        needs_.refreshPendingRemoteDestructionStatus(std::nullopt);
    // Maintenance is asked for last, after the journal is gone, so a failure in any earlier step
    // throws past this request.
    if (needs_.scheduleRemoteDestructionMaintenance)
        needs_.scheduleRemoteDestructionMaintenance(now(), 1);
}

// ---- Start-up recovery

void TessellariumWarpLocalMutations::reportFailure(const std::exception_ptr& error)
{
    // The failure is recorded before the description is fetched, so that the text shown can
    // already take it into account. Without a description callback the shown error is cleared, and
    // the log line remains the trace of it.
    if (needs_.recordForegroundFailure)
        needs_.recordForegroundFailure(error, TessellariumWarpForegroundFailureKind::localState);
    auto state = needs_.runtimeState.get();
    state.lastErrorDescription = needs_.latestForegroundFailureDescription
                                     ? needs_.latestForegroundFailureDescription()
                                     : std::nullopt;
    needs_.runtimeState.set(std::move(state));
    log("error", "Interrupted local Zira mutation needs attention: " + warpErrorDescription(error));
}

void TessellariumWarpLocalMutations::rollBackUncommittedRestore(
    const TessellariumWarpLocalMutationJournal& journal)
{
    // Expects the original marker to be back at, or still at, the destination. The candidate path
    // should then hold either nothing or the restored tree prepared for the swap. The journal is
    // removed last, so a throw at any step leaves it for another attempt.
    const std::filesystem::path candidate = journal.localDeleteCandidatePath;
    if (mutationItemPresent(candidate)) {
        bool sameMarker = false;
        try {
            sameMarker = folderHoldsMarkerOfManifest(candidate, journal.manifest);
        } catch (...) {
            // A marker that cannot be read does not count as the same marker, and the validation
            // below still has to accept the folder before it is removed.
            sameMarker = false;
        }
        if (sameMarker)
            throw BackupEngineError::stageFailed(kLocalRecoveryStage,
                                                 "Both the original marker and its retained marker candidate "
                                                 "exist. Tessellarium preserved both.");
        // The restored tree that stood beside the marker for its swap: removed only when it holds
        // nothing but the Zira's own unchanged items, which the network keeps.
        validateInterruptedCleanupCandidate(journal.manifest, candidate);
        removeItemMakingTreeWritable(candidate);
    }
    // The staging folder is optional in the journal, as not every mutation has one.
    if (journal.stagingRootPath)
        removeItemMakingTreeWritable(*journal.stagingRootPath);
    removeLocalMutationJournal();
}

QCoro::Task<void> TessellariumWarpLocalMutations::recoverInterruptedLocalMutation()
{
    // Returns before the journal is even read, leaving everything on disk for a later call.
    if (needs_.isAutomaticSchedulingSuspended && needs_.isAutomaticSchedulingSuspended())
        co_return;
    std::optional<TessellariumWarpLocalMutationJournal> found;
    try {
        found = loadLocalMutationJournal();
    } catch (...) {
        // A journal that cannot be read is reported and left in place, with no attempt to guess
        // the state of the folders from the disk alone.
        reportFailure(std::current_exception());
        co_return;
    }
    if (!found)
        co_return;
    const auto journal = *found;
    constexpr auto kind = TessellariumOperationKind::dataDeletion;
    if (needs_.operationGate) {
        // Another operation may hold the gate. Recovery then gives way, asks for a later
        // reconciliation and leaves the journal as it is, which is not reported as a failure.
        if (!needs_.operationGate->canBegin(kind)) {
            if (needs_.scheduleLocalReconciliation)
                needs_.scheduleLocalReconciliation(60);
            co_return;
        }
        try {
            auto beginning = needs_.operationGate->beginOperation(
                kind, "Recovering an interrupted local Zira transaction.",
                "1 of 1: Finishing an interrupted Zira change.", true, true);
            (void)co_await std::move(beginning);
        } catch (...) {
            // The gate was not obtained on this path, so finish is not called for it.
            if (needs_.scheduleLocalReconciliation)
                needs_.scheduleLocalReconciliation(60);
            co_return;
        }
    }
    const std::filesystem::path destination = standardizedPath(journal.destinationRootPath);
    // The exception is kept rather than reported in the handler, so that both outcomes pass
    // through the single finish call before anything is published.
    std::exception_ptr failure;
    std::string success;
    bool committedRestore = false;
    try {
        if (journal.kind == TessellariumWarpLocalMutationKind::customerDelete) {
            // A marker still at the destination means the deletion stopped before its rename,
            // which is done now. An empty destination means the rename had already happened, and
            // only the commit is left.
            if (mutationItemPresent(destination)) {
                if (!folderHoldsMarkerOfManifest(destination, journal.manifest))
                    throw BackupEngineError::stageFailed(kLocalRecoveryStage,
                                                         "The customer-deletion journal conflicts with a "
                                                         "non-marker item at " +
                                                             destination.string() +
                                                             ". Every local and remote copy was preserved.");
                // A rename can replace an empty directory at its target without an error, so an
                // occupied candidate path is ruled out first.
                if (mutationItemPresent(journal.localDeleteCandidatePath))
                    throw BackupEngineError::stageFailed(
                        kLocalRecoveryStage, "Both the original marker and its deletion candidate "
                                             "exist. Tessellarium preserved both for review.");
                std::filesystem::rename(destination, journal.localDeleteCandidatePath);
            }
            commitLocalMutation(journal);
            success = "Recovered a customer-approved Zira deletion without exposing remote data to premature "
                      "cleanup.";
        } else if (!mutationItemPresent(destination) &&
                   mutationItemPresent(journal.localDeleteCandidatePath) &&
                   folderHoldsMarkerOfManifest(journal.localDeleteCandidatePath, journal.manifest)) {
            // Stopped between the renames of a swap on a file system without an atomic exchange: the
            // marker waits at its retained path, the restored tree in the staging folder.
            std::filesystem::rename(journal.localDeleteCandidatePath, destination);
            // The rename has just emptied the candidate path, so this call skips its candidate
            // check and goes on to the staging folder and the journal.
            rollBackUncommittedRestore(journal);
            success =
                "Recovered an interrupted Zira restore before its atomic local commit; the original marker "
                "remained intact.";
        } else if (!mutationItemPresent(destination)) {
            throw BackupEngineError::stageFailed(
                kLocalRecoveryStage, "The restore journal exists, but neither the original marker "
                                     "nor a committed restored folder is present. Remote Zira data "
                                     "was preserved.");
        } else if (folderHoldsMarkerOfManifest(destination, journal.manifest)) {
            // The marker at the destination shows that the swap never took place. Undoing is the
            // right direction here, because the Zira is still warped and its remote data still
            // needed.
            rollBackUncommittedRestore(journal);
            success =
                "Recovered an interrupted Zira restore before its atomic local commit; the original marker "
                "remained intact.";
        } else {
            // Something other than this Zira's marker stands at the destination, which may be the
            // restored tree after its swap. It has to pass verification first, because the commit
            // queues the remote data for destruction. If verification throws, the commit is
            // skipped and the journal stays.
            verifyRestoredWarpTree(journal.manifest, destination);
            commitLocalMutation(journal);
            committedRestore = true;
            success = "Recovered the deferred state for a verified Zira root restore at " +
                      destination.string() + ".";
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Given back before the failure check, since that branch returns early and would otherwise
    // leave the gate held.
    if (needs_.operationGate)
        needs_.operationGate->finish(kind);
    if (failure) {
        reportFailure(failure);
        co_return;
    }
    if (needs_.resolveForegroundFailure) {
        // Only a committed restore settles an earlier restore failure. After a rollback the
        // restore is still not done, so that failure stays, while the local state failure is
        // resolved in both cases.
        if (committedRestore)
            needs_.resolveForegroundFailure(TessellariumWarpForegroundFailureKind::restore);
        needs_.resolveForegroundFailure(TessellariumWarpForegroundFailureKind::localState);
    }
    auto state = needs_.runtimeState.get();
    // Fetched after the resolving above, so the text can show a failure of another kind that is
    // still open.
    state.lastErrorDescription = needs_.latestForegroundFailureDescription
                                     ? needs_.latestForegroundFailureDescription()
                                     : std::nullopt;
    needs_.runtimeState.set(std::move(state));
    log("action", success);
}

} // namespace tess
