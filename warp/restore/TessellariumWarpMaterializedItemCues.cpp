/*
 * Shows the state of warped items in the file manager and records files materialized in place in
 * the cached-items journal. applyWarpItemCue writes the tag and then the badge; the other public
 * functions choose the items for it, from a list of entries, from the whole journal or from one
 * reported state. Items named by the journal or by a report first get their place through the
 * Zira's mirrored manifest, and one without a place is passed over. When files are recorded, the
 * journal is read, changed and written back under its lock, after the cues.
 */
#include "warp/restore/TessellariumWarpMaterializedItemCues.h"

#include "core/UUID.h"
#include "platform/TimeSource.h"
#include "platform/notifications/DistributedNotificationCenter.h"
#include "warp-shared/TessellariumWarpCachedItemsJournal.h"
#include "warp-shared/TessellariumWarpRootPaths.h"
#include "warp-shared/TessellariumWarpSharedFinderBadgeUpdate.h"
#include "warp-shared/TessellariumWarpSharedFinderTags.h"
#include "warp-shared/TessellariumWarpSharedFreshMutationAdmission.h"
#include "warp-shared/TessellariumWarpSharedLocations.h"
#include "warp-shared/TessellariumWarpSharedManifestMirror.h"
#include "warp-shared/TessellariumWarpSharedMutationLock.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

namespace tess {

namespace {

// The tag and its colour are joined into one tag text, while the badge goes out separately through
// the shared badge update.
struct CueLook {
    const char* tag;
    int colour;
    TessellariumWarpSharedFinderBadgeState badge;
};

// The issue case leaves the switch instead of returning inside it, so a value outside the
// enumeration gets the issue look too and every path returns one.
CueLook lookOf(TessellariumWarpItemCue cue)
{
    switch (cue) {
    case TessellariumWarpItemCue::cached:
        return {"Tessellarium Cached", 2, TessellariumWarpSharedFinderBadgeState::cached};
    case TessellariumWarpItemCue::opening:
        return {"Tessellarium Opening", 5, TessellariumWarpSharedFinderBadgeState::opening};
    case TessellariumWarpItemCue::issue:
        break;
    }
    return {"Tessellarium Issue", 6, TessellariumWarpSharedFinderBadgeState::issue};
}

// Widened to 64 bits before the multiplication, so that the product is formed in 64 bits: 3 s and
// 5 ns give 3000000005.
std::int64_t nanosecondsOf(const struct timespec& time)
{
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// The item's place in its warped folder, by the Zira's mirrored manifest; none without one.
std::optional<std::filesystem::path> cuePlace(const std::string& warpID, const std::string& path,
                                              const std::filesystem::path& warpRoot)
{
    if (warpID.empty() || path.empty())
        return std::nullopt;
    // An unreadable manifest counts like a missing one: the caller gets no place and shows no cue,
    // and a loop over many records goes on with the next.
    try {
        const auto manifest = loadSharedManifest(warpID, warpRoot);
        if (!manifest)
            return std::nullopt;
        const auto place = standardizedAbsolutePathOrEmpty(path, manifest->originalFolderPath);
        if (place.empty())
            return std::nullopt;
        return std::filesystem::path(place);
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

void applyWarpItemCue(TessellariumWarpItemCue cue, const std::filesystem::path& item,
                      const std::filesystem::path& warpRoot)
{
    const auto look = lookOf(cue);
    // The cached look gives the text "Tessellarium Cached", a line feed and "2". The tag comes
    // before the badge, so a badge update that throws leaves the tag written.
    writeFinderUserTags({std::string(look.tag) + "\n" + std::to_string(look.colour)}, item, false);
    try {
        (void)writeFinderBadgeUpdate({{item.string(), look.badge}}, {}, UUID::random().uuidString(), warpRoot,
                                     DistributedNotificationCenter::shared());
    } catch (...) {
    }
}

void recordMaterializedWarpItemsAsCached(const std::vector<TessellariumWarpEntry>& entries,
                                         const TessellariumWarpManifest& manifest,
                                         const std::filesystem::path& warpRoot)
{
    std::vector<const TessellariumWarpEntry*> files;
    // Only files get a journal record and a cue. The path is later given to the cue and to lstat
    // as it stands, so it must lead to the item without being joined to a folder.
    for (const auto& entry : entries)
        if (entry.kind == TessellariumWarpEntryKind::file && !entry.relativePath.empty())
            files.push_back(&entry);
    if (files.empty())
        return;
    // The cues first: the times recorded are those of the file as it then stays.
    for (const auto* entry : files)
        applyWarpItemCue(TessellariumWarpItemCue::cached, entry->relativePath, warpRoot);
    try {
        auto lock = acquireWarpCachedItemsLock(std::chrono::seconds(5), warpRoot);
        // Looked at with the lock already held, right before the journal is read. Any state but
        // absent skips the whole update, and the lock is released all the same.
        if (inspectWriteBoundarySentinel(
                sharedWarpItemURL(sharedWarpNames::writeBoundarySentinel, warpRoot)) ==
            TessellariumWarpSharedWriteBoundarySentinelState::absent) {
            auto records = loadWarpCachedItemRecords(warpRoot);
            for (const auto* entry : files) {
                const auto found = std::find_if(records.begin(), records.end(), [&](const auto& record) {
                    return record.warpID == manifest.warpID && record.relativePath == entry->relativePath;
                });
                TessellariumWarpSharedCachedItemRecord record;
                // Starting from the old record keeps the fields that are not set below. It is
                // copied, because erasing from the vector further down invalidates the iterator.
                if (found != records.end())
                    record = *found;
                record.warpID = manifest.warpID;
                record.relativePath = entry->relativePath;
                record.size = entry->size;
                record.cachedAt = now();
                struct stat status {};
                // lstat reads the times of the item itself, not those of a link's target. If it
                // fails, the two time fields keep what the record already held.
                if (::lstat(entry->relativePath.c_str(), &status) == 0) {
                    record.materializedModificationTimeNanoseconds = nanosecondsOf(status.st_mtim);
                    record.materializedStatusChangeTimeNanoseconds = nanosecondsOf(status.st_ctim);
                }
                // Removes every record of this Zira and path, so that one is left after the push
                // even if the journal held duplicates: A, B with a new A becomes B, A. It must run
                // before the record is moved from, since the comparison reads it.
                std::erase_if(records, [&](const auto& other) {
                    return other.warpID == record.warpID && other.relativePath == record.relativePath;
                });
                records.push_back(std::move(record));
            }
            writeWarpCachedItemRecords(records, warpRoot);
        }
        lock.release();
    } catch (...) {
        // The journal stays as it was; the next cache pass adopts what it finds.
    }
}

void applyCachedWarpItemCues(const std::filesystem::path& warpRoot,
                             std::optional<std::string>& lastAppliedSignature)
{
    std::vector<TessellariumWarpSharedCachedItemRecord> records;
    try {
        records = loadWarpCachedItemRecords(warpRoot);
    } catch (...) {
        // An unreadable journal is treated as an empty one: no cue is applied, and the empty
        // signature makes the next readable, non-empty journal count as a change.
        records.clear();
    }
    std::vector<std::string> parts;
    for (const auto& record : records) {
        // Whole seconds, with the fraction dropped, and 0 without an edit date: 12.7 s after the
        // epoch counts as 12, so a change within the same second does not alter the signature.
        const auto modified =
            record.modifiedAt
                ? std::chrono::duration_cast<std::chrono::seconds>(record.modifiedAt->time_since_epoch())
                      .count()
                : 0;
        parts.push_back(record.warpID + ":" + record.relativePath + ":" + std::to_string(modified) + ":" +
                        record.pendingWritebackChecksumSHA256.value_or(""));
    }
    // Recording an item moves its record to the end of the journal, so without sorting a mere
    // change of order would look like a changed set.
    std::sort(parts.begin(), parts.end());
    std::string signature;
    for (const auto& part : parts)
        signature += (signature.empty() ? "" : "|") + part;
    // No signature yet differs from an empty one, so a first call goes on even with an empty
    // journal and stores the empty signature.
    if (lastAppliedSignature == signature)
        return;
    lastAppliedSignature = signature;
    for (const auto& record : records)
        if (const auto place = cuePlace(record.warpID, record.relativePath, warpRoot))
            applyWarpItemCue(TessellariumWarpItemCue::cached, *place, warpRoot);
}

void applyMaterializationItemCue(const TessellariumWarpSharedMaterializationState& state,
                                 const std::filesystem::path& warpRoot)
{
    if (!state.warpID || !state.relativePath)
        return;
    // The error is asked for first, so a state that is still active but carries an error shows as
    // an issue.
    const auto cue = state.errorDescription ? TessellariumWarpItemCue::issue
                     : state.isActive       ? TessellariumWarpItemCue::opening
                                            : TessellariumWarpItemCue::cached;
    if (const auto place = cuePlace(*state.warpID, *state.relativePath, warpRoot))
        applyWarpItemCue(cue, *place, warpRoot);
}

} // namespace tess
