/*
 * Takes the new bytes of an edited item, copies them into a file of their own and either finds
 * that nothing changed or records the copy in the cached-items journal. queueEditedContents first
 * checks, under the mutation lock, that the manifest is still live, then copies, measures and
 * compares, and updates the journal through changeJournalRecord, which takes its own lock inside
 * the first. Progress, results and failures go out through publish. queuedEditCopy is the reading
 * side: it finds a recorded copy again in journal records the caller has loaded.
 */
#include "extensions/file-provider/TessellariumFileProviderWriteback.h"

#include "core/UUID.h"
#include "engine/restore/RestoreIntegrityChecks.h"
#include "warp-shared/TessellariumWarpCachedItemsJournal.h"
#include "warp-shared/TessellariumWarpMaterializationState.h"
#include "warp-shared/TessellariumWarpSharedFreshMutationAdmission.h"
#include "warp-shared/TessellariumWarpSharedManifestIndexes.h"
#include "warp-shared/TessellariumWarpSharedManifestMirror.h"
#include "warp-shared/TessellariumWarpSharedMutationLock.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

namespace tess::fileprovider {

namespace {

using Kind = CustomerErrorCondition::Kind;
using Phase = TessellariumWarpSharedMaterializationPhase;
// Counts for each lock separately, so a save that waits for both the mutation lock and the journal
// lock can take close to ten seconds.
constexpr auto kLockWait = std::chrono::seconds(5);

void publish(const Item& item, Phase phase, bool active, std::optional<double> fraction,
             std::optional<std::string> error, const std::filesystem::path& warpRoot)
{
    TessellariumWarpSharedMaterializationState state;
    state.isActive = active;
    state.phase = phase;
    state.progressFraction = fraction;
    state.warpID = item.warpID;
    state.relativePath = item.entry->relativePath;
    state.errorDescription = std::move(error);
    state.updatedAt = std::chrono::system_clock::now();
    writeMaterializationState(state, warpRoot);
}

TessellariumWarpSharedFreshMutationAdmissionPaths admissionPaths(const std::filesystem::path& warpRoot)
{
    // The paths are made from the folder above: for a warpRoot of /data/zira they start at /data.
    return TessellariumWarpSharedFreshMutationAdmissionPaths::make(warpRoot.parent_path());
}

bool isManifestLive(const TessellariumWarpSharedManifest& manifest, const std::filesystem::path& warpRoot)
{
    std::set<std::string> warpIDs, keys;
    try {
        for (const auto& record : loadDestroyedManifestRecords(warpRoot)) {
            warpIDs.insert(record.warpID);
            keys.insert(record.manifestKey);
        }
    } catch (...) {
        // An unreadable index leaves the marker test to decide.
    }
    return sharedManifestHasLiveMarker(manifest, warpIDs, keys);
}

// The copy's name keeps the item's extension, so that what opens it later knows its kind.
std::filesystem::path writePendingWritebackCopy(const std::filesystem::path& contents,
                                                const TessellariumWarpSharedEntry& entry,
                                                const std::filesystem::path& warpRoot)
{
    const auto folder = warpPendingWritebackFolder(warpRoot).lexically_normal();
    std::filesystem::create_directories(folder);
    // "report.final.pdf" gives "pdf"; "Makefile", ".profile" and "notes." leave nothing once the
    // dot is gone and get "warp".
    auto extension = std::filesystem::path(entry.displayName).extension().string();
    if (!extension.empty())
        extension.erase(0, 1);
    if (extension.empty())
        extension = "warp";
    // A random name for each save keeps a new copy from overwriting one that the journal still
    // names.
    const auto copy = folder / (UUID::random().uuidString() + "." + extension);
    std::error_code ignored;
    std::filesystem::remove(copy, ignored);
    std::filesystem::copy_file(contents, copy);
    return copy.lexically_normal();
}

// Replaces the item's journal record with what change returns, given the existing record or none.
// The lock spans load, change and write, so that another holder's update in between is not lost.
// change must set warpID and relativePath itself, or later lookups will not match the record.
template <class Change>
void changeJournalRecord(const Item& item, const std::filesystem::path& warpRoot, Change change)
{
    auto lock = acquireWarpCachedItemsLock(kLockWait, warpRoot);
    checkFreshMutationAdmission(admissionPaths(warpRoot));
    auto records = loadWarpCachedItemRecords(warpRoot);
    const auto same = [&](const TessellariumWarpSharedCachedItemRecord& r) {
        return r.warpID == *item.warpID && r.relativePath == item.entry->relativePath;
    };
    // Held as a copy because the erase below removes the element it came from. Erasing by key also
    // folds duplicates: for item A, the records [A, B, A] become [B, new A].
    std::optional<TessellariumWarpSharedCachedItemRecord> existing;
    if (const auto found = std::find_if(records.begin(), records.end(), same); found != records.end())
        existing = *found;
    auto record = change(existing);
    std::erase_if(records, same);
    records.push_back(std::move(record));
    writeWarpCachedItemRecords(records, warpRoot);
}

} // namespace

// The first record that matches the item decides: if it names no copy, or the copy is not a
// regular file, later records are not tried. Size and checksum are not compared here.
std::optional<std::filesystem::path>
queuedEditCopy(const std::vector<TessellariumWarpSharedCachedItemRecord>& records, const Item& item)
{
    if (!item.warpID || !item.entry)
        return std::nullopt;
    for (const auto& record : records)
        if (record.warpID == *item.warpID && record.relativePath == item.entry->relativePath) {
            if (!record.pendingWritebackFilePath || record.pendingWritebackFilePath->empty())
                return std::nullopt;
            struct stat status {};
            if (::stat(record.pendingWritebackFilePath->c_str(), &status) != 0 || !S_ISREG(status.st_mode))
                return std::nullopt;
            return std::filesystem::path(*record.pendingWritebackFilePath);
        }
    return std::nullopt;
}

// item.entry must be set, since it is dereferenced before any check; a missing or empty warpID is
// reported as an error instead.
WritebackOutcome queueEditedContents(const Item& item, const std::filesystem::path& contents,
                                     const std::filesystem::path& warpRoot)
{
    const auto& entry = *item.entry;
    // Publishes the failed state and hands the condition back for the caller to throw. Conditions
    // thrown inside the try block go without it, because the handlers below publish them once.
    const auto fail = [&](const CustomerErrorCondition& condition) -> CustomerErrorCondition {
        publish(item, Phase::updateFailed, false, std::nullopt, customerErrorDiagnosticText(condition),
                warpRoot);
        return condition;
    };
    if (!item.warpID || item.warpID->empty())
        throw fail(CustomerErrorCondition(Kind::warpRestoringOrRemoving));
    // Goes out before the lock is requested, so the item already shows as updating during the
    // wait.
    publish(item, Phase::updating, true, 0.0, std::nullopt, warpRoot);
    try {
        // Held to the end of the try block, so the checks, the copy and the journal change form
        // one step for other holders. It is released before a handler runs, so failures are
        // published without it.
        auto mutation = acquireWarpMutationLock(kLockWait, warpRoot);
        checkFreshMutationAdmission(admissionPaths(warpRoot));
        // Here a load that throws ends the save as updateFailed, whereas isManifestLive ignores
        // the same failure.
        for (const auto& record : loadDestroyedManifestRecords(warpRoot))
            if (record.warpID == *item.warpID)
                throw CustomerErrorCondition(Kind::warpRestoringOrRemoving);
        std::optional<TessellariumWarpSharedManifest> manifest;
        // A manifest that cannot be loaded is treated like one that is gone: the error becomes
        // warpRestoringOrRemoving, not updateFailed.
        try {
            manifest = loadSharedManifest(*item.warpID, warpRoot);
        } catch (...) {
        }
        if (!manifest || !isManifestLive(*manifest, warpRoot))
            throw CustomerErrorCondition(Kind::warpRestoringOrRemoving);
        (void)loadWarpCachedItemRecords(warpRoot);

        const auto copy = writePendingWritebackCopy(contents, entry, warpRoot);
        // Size and checksum are taken from the copy, not from contents, so they describe the bytes
        // the journal will name even if contents changes meanwhile.
        const auto size = static_cast<std::int64_t>(std::filesystem::file_size(copy));
        const auto checksum = sha256HexOfFile(copy);
        const auto stored = std::find_if(manifest->entries.begin(), manifest->entries.end(),
                                         [&](const auto& e) { return e.relativePath == entry.relativePath; });
        // An entry without a stored checksum counts as changed, even at equal size, so the edit is
        // queued.
        const bool unchanged = stored != manifest->entries.end() && stored->size == size &&
                               stored->contentChecksumSHA256 && *stored->contentChecksumSHA256 == checksum;
        const auto now = std::chrono::system_clock::now();
        if (unchanged) {
            // Only the cached time moves; a queued edit of the same item stays queued.
            try {
                changeJournalRecord(item, warpRoot, [&](const auto& existing) {
                    auto record = existing.value_or(TessellariumWarpSharedCachedItemRecord{});
                    record.warpID = *item.warpID;
                    record.relativePath = entry.relativePath;
                    record.size = size;
                    record.cachedAt = now;
                    return record;
                });
            } catch (...) {
            }
            // The copy equals the stored file and is not needed. A failed removal is ignored, as
            // is a failed journal update above, so neither turns the save into an error.
            std::error_code ignored;
            std::filesystem::remove(copy, ignored);
            publish(item, Phase::updateComplete, false, 1.0, std::nullopt, warpRoot);
            return WritebackOutcome::updateComplete;
        }
        // Runs only after the copy is complete, so the journal does not name a half-written file.
        // The record starts empty: if the old one named copy A, the new one names only copy B, and
        // just recoveryCheckpointPendingSince is carried over.
        changeJournalRecord(item, warpRoot, [&](const auto& existing) {
            TessellariumWarpSharedCachedItemRecord record;
            record.warpID = *item.warpID;
            record.relativePath = entry.relativePath;
            record.size = size;
            record.cachedAt = now;
            record.modifiedAt = now;
            record.pendingWritebackFilePath = copy.string();
            record.pendingWritebackSize = size;
            record.pendingWritebackChecksumSHA256 = checksum;
            if (existing)
                record.recoveryCheckpointPendingSince = existing->recoveryCheckpointPendingSince;
            return record;
        });
        // Inactive with a fraction of 1.0, because this side's work is done although the upload is
        // still to come.
        publish(item, Phase::updateQueued, false, 1.0, std::nullopt, warpRoot);
        return WritebackOutcome::updateQueued;
    } catch (const CustomerErrorCondition& condition) {
        throw fail(condition);
    } catch (const TessellariumWarpSharedFreshMutationAdmissionError&) {
        throw fail(CustomerErrorCondition(Kind::warpRestoringOrRemoving));
    } catch (...) {
        throw fail(CustomerErrorCondition(Kind::updateFailed, entry.relativePath));
    }
}

} // namespace tess::fileprovider
