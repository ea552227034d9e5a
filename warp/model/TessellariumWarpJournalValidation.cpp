/*
 * Decides whether a saved journal may be acted on, and keeps the pending list and invalid files in
 * order. Both validate members throw stageFailed at a broken rule and leave the journal as it is.
 * The local one recomputes the transaction paths from the manifest's folder and warpID and demands
 * exact matches, so a path in the file is accepted only if it could have been derived again. The
 * pending one requires unique warpIDs and manifest keys, the same two identities by which the
 * upsert replaces records.
 */
#include "warp/model/TessellariumWarpJournalValidation.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumPathHelpers.h"
#include "core/UUID.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace tess {

namespace {

constexpr const char* kCleanupStage = "Zira cleanup recovery";
constexpr const char* kLocalStage = "Zira local recovery";
constexpr const char* kUnsupportedOrDuplicate =
    "The deferred Zira cleanup journal has an unsupported version or duplicate transaction. The journal was "
    "preserved unchanged.";
constexpr const char* kUnsafeRecord = "A deferred Zira cleanup record contains unsafe or inconsistent state. "
                                      "The journal was preserved unchanged.";

bool isFiniteDate(std::chrono::system_clock::time_point date)
{
    return std::isfinite(std::chrono::duration<double>(date.time_since_epoch()).count());
}

// The destination has to be the manifest's own folder, character for character, so testing one of
// the two for canonical form covers both. A count of zero restored entries is allowed.
bool isSafeRecord(const TessellariumWarpPendingRemoteDestructionRecord& record)
{
    if (record.destinationRootPath != record.manifest.originalFolderPath ||
        !isCanonicalAbsolutePath(record.destinationRootPath) || record.restoredEntryCount < 0)
        return false;
    if (!isFiniteDate(record.mutationCompletedAt) || !isFiniteDate(record.createdAt) ||
        !isFiniteDate(record.updatedAt))
        return false;
    // Accepts 10 of 30 and 1 of 1, and refuses 0 of 3 and 4 of 3.
    if (record.redundancySettings.minShards < 1 ||
        record.redundancySettings.totalShards < record.redundancySettings.minShards)
        return false;
    std::set<std::int64_t> generations;
    // insert reports false for a value already in the set: {1, 4} passes, {4, 4} and {0} fail, and
    // an empty list passes.
    for (const auto generation : record.observedRecoveryGenerations)
        if (generation < 1 || !generations.insert(generation).second)
            return false;
    return true;
}

} // namespace

// For a folder that resolves to /Users/me/Docs and the warpID w1, the restore path is built as
// /Users/me/.Docs.tessellarium-restore-w1. Journals store these paths and validate compares them,
// so changing a marker makes journals already saved fail.
TessellariumWarpTransactionPaths warpTransactionPaths(const std::string& originalFolderPath,
                                                      const std::string& warpID)
{
    const auto folder = resolveStandardizedFileURL(originalFolderPath);
    const auto name = folder.filename().string();
    const auto parent = folder.parent_path().string();
    // The warpID at the end keeps two Ziras of the same folder apart, and the leading dot hides
    // the folder in Finder.
    const auto beside = [&](const std::string& marker) {
        return resolveStandardizedFileURL(parent + "/." + name + marker + warpID).string();
    };
    return {beside(".tessellarium-restore-"), beside(".tessellarium-delete-"),
            beside(".tessellarium-marker-delete-")};
}

void TessellariumWarpPendingRemoteDestructionJournal::validate(
    std::int64_t journalVersion, const std::vector<TessellariumWarpPendingRemoteDestructionRecord>& records)
{
    const auto unsupported = [] {
        return BackupEngineError::stageFailed(kCleanupStage, kUnsupportedOrDuplicate);
    };
    if (journalVersion != kCurrentVersion)
        throw unsupported();
    std::set<std::string> warpIDs;
    std::set<std::string> manifestKeys;
    // Runs over the whole list before any record's content is judged, so a record of another
    // version is reported as unsupported even when an earlier record is unsafe.
    for (const auto& record : records) {
        if (record.version != TessellariumWarpPendingRemoteDestructionRecord::kCurrentVersion ||
            !warpIDs.insert(record.manifest.warpID).second ||
            !manifestKeys.insert(record.manifest.manifestKey).second)
            throw unsupported();
    }
    for (const auto& record : records)
        if (!isSafeRecord(record))
            throw BackupEngineError::stageFailed(kCleanupStage, kUnsafeRecord);
}

void TessellariumWarpLocalMutationJournal::validate() const
{
    if (version != kCurrentVersion)
        throw BackupEngineError::stageFailed(kLocalStage,
                                             "A newer or unsupported local Zira mutation journal was "
                                             "found. No local or remote data was changed.");
    // Checked before the paths are derived, since they are built from this folder.
    if (!isCanonicalAbsolutePath(manifest.originalFolderPath) ||
        manifest.originalFolderPath != destinationRootPath)
        throw BackupEngineError::stageFailed(kLocalStage,
                                             "The saved Zira mutation does not target its exact "
                                             "canonical original folder. It was preserved unchanged.");
    const auto paths = warpTransactionPaths(manifest.originalFolderPath, manifest.warpID);
    switch (kind) {
    case TessellariumWarpLocalMutationKind::customerDelete:
        // A deletion stages nothing and restores nothing, so both members must be at their empty
        // values.
        if (stagingRootPath || localDeleteCandidatePath != paths.deleteCandidatePath ||
            restoredEntryCount != 0)
            throw BackupEngineError::stageFailed(kLocalStage,
                                                 "The saved Zira deletion contains unexpected "
                                                 "transaction paths or state. It was preserved unchanged.");
        return;
    case TessellariumWarpLocalMutationKind::verifiedRootRestore:
        // An empty optional is unequal to any string, so a missing staging path fails here as
        // well. A restore uses the marker-delete path, not the one of a deletion.
        if (stagingRootPath != paths.restoreStagingPath ||
            localDeleteCandidatePath != paths.markerDeleteCandidatePath || restoredEntryCount < 0)
            throw BackupEngineError::stageFailed(kLocalStage,
                                                 "The saved Zira restore contains unexpected "
                                                 "transaction paths or state. It was preserved unchanged.");
        return;
    }
}

// `record` must not refer to an element of `records`, because the erase moves and destroys
// elements before the record is appended.
void upsertPendingRemoteDestructionRecord(
    const TessellariumWarpPendingRemoteDestructionRecord& record,
    std::vector<TessellariumWarpPendingRemoteDestructionRecord>& records)
{
    // One new record can remove two old ones, the first sharing its warpID and the second its
    // manifest key. Matching on only one would leave a duplicate that validate refuses.
    std::erase_if(records, [&](const auto& existing) {
        return existing.manifest.warpID == record.manifest.warpID ||
               existing.manifest.manifestKey == record.manifest.manifestKey;
    });
    records.push_back(record);
    // Creation times 10 and 30 with a new 20 end as 10, 20, 30; on a tie the new record stays
    // behind the older one.
    std::stable_sort(records.begin(), records.end(),
                     [](const auto& a, const auto& b) { return a.createdAt < b.createdAt; });
}

void setAsideInvalidFile(const std::filesystem::path& file)
{
    std::error_code missing;
    // Looks at the link itself, so a symbolic link whose target is gone is still moved out of the
    // way.
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, missing)))
        return;
    auto target = file;
    // LocalMutationJournal.json becomes LocalMutationJournal.invalid-<UUID>. The random part keeps
    // files set aside earlier, since a rename onto an existing name could replace it.
    target.replace_extension("invalid-" + UUID::random().uuidString());
    std::filesystem::rename(file, target);
}

} // namespace tess
