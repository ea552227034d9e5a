/*
 * Fills gaps in the cached-items journal and tells whether a journaled file still matches its
 * manifest entry. Adoption goes from the shared manifests to the domain's copies: it skips what
 * the journal names, asks lstat whether a copy holds blocks, and appends a record under the
 * journal lock. The modification test goes the other way, from a record to its entry and then to
 * the real file at its own place or else the domain's copy. Adoption passes over an item it cannot
 * record, and the test answers false for contents it cannot read, so a cache pass can go on.
 */
#include "warp/controller/TessellariumWarpCacheAdoption.h"

#include "engine/restore/RestoreIntegrityChecks.h"
#include "platform/TimeSource.h"
#include "warp-shared/TessellariumWarpSharedFreshMutationAdmission.h"
#include "warp-shared/TessellariumWarpSharedHandoff.h"
#include "warp-shared/TessellariumWarpSharedLocations.h"
#include "warp-shared/TessellariumWarpSharedManifestMirror.h"
#include "warp-shared/TessellariumWarpSharedMutationLock.h"
#include "warp/model/TessellariumWarpPathRules.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

namespace tess {

namespace {

// Joins the two parts of a record's identity, so "w1" and "/a/b" give "w1:/a/b". Filling the set
// and looking up in it must both use this form.
std::string cachedKey(const std::string& warpID, const std::string& relativePath)
{
    return warpID + ":" + relativePath;
}

// Records one copy under the journal's lock while the write boundary is open; an item the journal
// names by now keeps its record.
void recordWarpCachedItem(const std::filesystem::path& warpRoot, const std::string& warpID,
                          const std::string& relativePath, std::int64_t size)
{
    // The journal is loaded only once the lock is held, so load, duplicate test and write form one
    // step; loading earlier could overwrite a record added in between. The admission check also
    // follows the lock, because a wait of up to five seconds could outdate its answer.
    auto lock = acquireWarpCachedItemsLock(std::chrono::seconds(5), warpRoot);
    checkFreshMutationAdmission(
        TessellariumWarpSharedFreshMutationAdmissionPaths::make(warpRoot.parent_path()));
    auto records = loadWarpCachedItemRecords(warpRoot);
    if (std::any_of(records.begin(), records.end(), [&](const auto& record) {
            return record.warpID == warpID && record.relativePath == relativePath;
        }))
        return;
    TessellariumWarpSharedCachedItemRecord record;
    record.warpID = warpID;
    record.relativePath = relativePath;
    record.size = size;
    // Dated at adoption, so the copy counts as recent and an idle-age test leaves it alone until
    // that age has passed.
    record.cachedAt = now();
    records.push_back(std::move(record));
    writeWarpCachedItemRecords(records, warpRoot);
}

// Size, and with `verifiesChecksum` the digest, of the file against the entry; none when the file
// cannot be read.
std::optional<bool> differsFromEntry(const std::filesystem::path& file, const struct stat& status,
                                     const TessellariumWarpSharedEntry& entry, bool verifiesChecksum)
{
    // Size comes first because it needs no read: 10 bytes against an entry of 12 differ at once.
    // With equal sizes and no digest asked for, the file counts as unchanged, so an edit that
    // keeps the length shows up only with `verifiesChecksum`.
    if (status.st_size != entry.size)
        return true;
    if (!verifiesChecksum)
        return false;
    // Without a stored digest equality cannot be shown, so the file counts as different.
    if (!entry.contentChecksumSHA256)
        return true;
    try {
        return sha256HexOfFile(file) != *entry.contentChecksumSHA256;
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

std::optional<std::filesystem::path> samePlaceLocalFile(const std::string& relativePath,
                                                        const std::string& originalFolderPath)
{
    const auto relative = relativePathWithinWarpRoot(relativePath, originalFolderPath);
    // The added slash matches items below the marker's name but not a sibling whose name merely
    // begins with it.
    if (relative == kWarpedMarkerFileName || relative.starts_with(std::string(kWarpedMarkerFileName) + "/"))
        return std::nullopt;
    if (relativePath.empty() || relativePath.front() != '/' || relativePath.find('\0') != std::string::npos)
        return std::nullopt;
    const auto path = std::filesystem::path(relativePath).lexically_normal();
    struct stat status {};
    // lstat does not follow links, so a placeholder link fails the regular-file test instead of
    // standing in for its target.
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    return path;
}

int adoptUntrackedMaterializedItems(const std::filesystem::path& warpRoot,
                                    const std::filesystem::path& domainFolder, int limit,
                                    const std::optional<std::string>& warpID,
                                    const std::optional<std::string>& relativePath)
{
    if (limit <= 0)
        return 0;
    std::set<std::string> known;
    // An unreadable journal leaves the set empty; the duplicate test under the lock still decides.
    try {
        for (const auto& record : loadWarpCachedItemRecords(warpRoot))
            known.insert(cachedKey(record.warpID, record.relativePath));
    } catch (...) {
    }
    auto manifests = loadSharedWarpManifests(warpRoot);
    if (warpID)
        std::erase_if(manifests, [&](const auto& manifest) { return manifest.warpID != *warpID; });
    else
        manifests = liveWarpedRootManifests(manifests, warpRoot);
    int adopted = 0;
    for (const auto& manifest : manifests) {
        for (const auto& entry : manifest.entries) {
            if (adopted >= limit)
                return adopted;
            if (entry.kind != TessellariumWarpSharedEntryKind::file ||
                (relativePath && entry.relativePath != *relativePath) ||
                known.contains(cachedKey(manifest.warpID, entry.relativePath)))
                continue;
            // A dataless placeholder (no allocated block) is not a cached copy.
            const auto copy = fileProviderDomainItemURL(entry.relativePath, domainFolder);
            struct stat status {};
            if (::lstat(copy.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_blocks < 1)
                continue;
            // A failed record does not count towards `limit`, so the next candidate gets its
            // chance.
            try {
                recordWarpCachedItem(warpRoot, manifest.warpID, entry.relativePath,
                                     static_cast<std::int64_t>(status.st_size));
            } catch (...) {
                continue;
            }
            known.insert(cachedKey(manifest.warpID, entry.relativePath));
            ++adopted;
        }
    }
    return adopted;
}

bool isCachedItemModified(const TessellariumWarpSharedCachedItemRecord& record, bool verifiesChecksum,
                          const std::filesystem::path& warpRoot, const std::filesystem::path& domainFolder)
{
    // Pending work answers before the manifest is loaded, so a missing manifest cannot hide an
    // edit.
    if (hasPendingLocalWork(record))
        return true;
    std::optional<TessellariumWarpSharedManifest> manifest;
    try {
        manifest = loadSharedManifest(record.warpID, warpRoot);
    } catch (...) {
        return false;
    }
    if (!manifest)
        return false;
    const auto entry = std::find_if(manifest->entries.begin(), manifest->entries.end(),
                                    [&](const auto& e) { return e.relativePath == record.relativePath; });
    if (entry == manifest->entries.end() || entry->kind != TessellariumWarpSharedEntryKind::file)
        return false;
    struct stat status {};
    // If the real file vanishes between the two lstat calls, the domain's copy is examined
    // instead.
    if (const auto samePlace = samePlaceLocalFile(record.relativePath, manifest->originalFolderPath);
        samePlace && ::lstat(samePlace->c_str(), &status) == 0)
        return differsFromEntry(*samePlace, status, *entry, verifiesChecksum).value_or(false);
    const auto copy = fileProviderDomainItemURL(record.relativePath, domainFolder);
    if (::lstat(copy.c_str(), &status) != 0 || status.st_blocks < 1)
        return false;
    return differsFromEntry(copy, status, *entry, verifiesChecksum).value_or(false);
}

} // namespace tess
