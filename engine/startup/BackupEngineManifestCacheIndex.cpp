// The manifest cache turned into the engine's in-memory manifest index, its background reload, the
// fetch of a missing manifest before a restore and the payload keys of chosen manifests.

#include "engine/startup/BackupEngineManifestCacheIndex.h"

#include "core/BackupEngineError.h"
#include "core/runtime/RunDetached.h"
#include "engine/cache/BackupEngineManifestCache.h"
#include "engine/publication/BackupEnginePendingSnapshot.h"
#include "engine/restore/BackupEngineRestoreBrowser.h"
#include "engine/startup/BackupEngineSnapshotEntryIndex.h"
#include "engine/startup/BackupEngineStartupEnvironment.h"
#include "platform/TimeSource.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Crypto.h"
#include "renterd/client/RenterdFailureClassification.h"

#include <algorithm>
#include <vector>

#include <sys/stat.h>

namespace tess {

namespace fs = std::filesystem;

namespace {

constexpr auto kDeletedFileWindow = std::chrono::seconds(2592000);
constexpr const char* kManifestCacheFaultPrefix = "Backup manifest cache is unreadable and was preserved: ";

bool isGoneFromNewer(const BackupEngineSnapshotEntry& older, const BackupEngineEntryIndex& newer)
{
    return !newer.contains(older.path);
}

// A file the newer snapshot holds in another version.
bool isReplacedInNewer(const BackupEngineSnapshotEntry& older, const BackupEngineEntryIndex& newer)
{
    const auto found = newer.find(older.path);
    if (found == newer.end())
        return false;
    const auto& other = found->second;
    if (older.kind != BackupEngineSnapshotEntryKind::file || other.kind != BackupEngineSnapshotEntryKind::file)
        return false;
    if (older.size != other.size || older.modificationTimeNanoseconds != other.modificationTimeNanoseconds ||
        older.statusChangeTimeNanoseconds != other.statusChangeTimeNanoseconds)
        return true;
    return older.birthTimeNanoseconds && other.birthTimeNanoseconds &&
           *older.birthTimeNanoseconds != *other.birthTimeNanoseconds;
}

} // namespace

std::map<std::string, BackupEngineDeletedFileRecoveryInfo>
computeDeletedFileRecoveryInfo(const BackupEngineManifestsByKey& manifests,
                               std::chrono::system_clock::time_point now)
{
    std::map<std::string, BackupEngineDeletedFileRecoveryInfo> result;
    std::vector<const BackupEngineManifestsByKey::value_type*> ordered;
    for (const auto& pair : manifests)
        ordered.push_back(&pair);
    if (ordered.size() < 2)
        return result;
    std::sort(ordered.begin(), ordered.end(),
              [](const auto* a, const auto* b) { return snapshotPrecedesChronologically(*a, *b); });
    const auto cutoff = now - kDeletedFileWindow;
    for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
        const BackupEngineSnapshotManifest& older = ordered[i]->second;
        const BackupEngineSnapshotManifest& newer = ordered[i + 1]->second;
        if (newer.createdAt < cutoff)
            continue;
        const auto newerIndex = manifestEntriesByPath(newer.entries);
        BackupEngineDeletedFileRecoveryInfo info;
        for (const auto& entry : older.entries) {
            if (isReplacedInNewer(entry, newerIndex)) {
                info.replacedPaths.insert(entry.path);
                continue;
            }
            if (!isGoneFromNewer(entry, newerIndex))
                continue;
            info.deletedPaths.insert(entry.path);
            if (entry.kind == BackupEngineSnapshotEntryKind::file)
                ++info.deletedFileCount;
            else if (entry.kind == BackupEngineSnapshotEntryKind::directory)
                ++info.deletedFolderCount;
        }
        // The snapshot stays a recovery point for its earlier versions as for its deleted files.
        if (info.deletedPaths.empty() && info.replacedPaths.empty())
            continue;
        info.deletionDetectedAt = newer.createdAt;
        info.expiresAt = newer.createdAt + kDeletedFileWindow;
        result.insert_or_assign(ordered[i]->first, std::move(info));
    }
    return result;
}

namespace {

// The summaries and referenced payload keys of an index; its manifests are left to the caller.
BackupEngineLocalManifestIndex summarizeManifests(const BackupEngineManifestsByKey& manifests,
                                                  bool includesDeletedFileInformation,
                                                  std::chrono::system_clock::time_point now)
{
    BackupEngineLocalManifestIndex index;
    const auto deleted = includesDeletedFileInformation ? computeDeletedFileRecoveryInfo(manifests, now)
                                                        : std::map<std::string, BackupEngineDeletedFileRecoveryInfo>{};
    for (const auto& [key, manifest] : manifests) {
        for (const auto& entry : manifest->entries)
            for (const auto& payloadKey : entry.payloadObjectKeys())
                index.referencedPayloadKeys.add(payloadKey);
        index.summaries.push_back(makeSnapshotSummary(key, *manifest, deleted));
    }
    index.referencedPayloadKeys.finish();
    sortSnapshotSummaries(index.summaries);
    return index;
}

} // namespace

BackupEngineLocalManifestIndex buildSnapshotSummaries(BackupEngineManifestsByKey manifests,
                                                      bool includesDeletedFileInformation,
                                                      std::chrono::system_clock::time_point now)
{
    auto index = summarizeManifests(manifests, includesDeletedFileInformation, now);
    // Taken, not copied: a large tree's manifests are not held twice while the index is made.
    index.manifestsByKey = std::move(manifests);
    return index;
}

BackupEngineManifestDecodedAhead decodeCachedManifestAhead(const fs::path& cacheFolder,
                                                           const std::string& manifestKey)
{
    if (!isValidManifestKey(manifestKey))
        throw BackupEngineError::withText(BackupEngineError::Kind::invalidManifestName, manifestKey);
    BackupEngineManifestDecodedAhead decoded;
    decoded.manifestKey = manifestKey;
    decoded.trailerRule = manifestIntegrityTrailerRule(cacheFolder, manifestKey);
    const auto bytes = readWholeFileBytes(cacheFolder / manifestKey);
    decoded.fileDigest = crypto::sha256(bytes);
    decoded.manifest = decodeManifestReadOnceFromStorage(bytes, decoded.trailerRule);
    return decoded;
}

BackupEngineManifestCacheLoad loadManifestCacheSummaries(const fs::path& cacheFolder,
                                                         bool includesDeletedFileInformation,
                                                         std::chrono::system_clock::time_point now,
                                                         const std::set<std::string>& skippedKeys,
                                                         BackupEngineManifestIndex* installed,
                                                         BackupEngineManifestDecodedAhead* decodedAhead)
{
    if (!itemExists(cacheFolder))
        return {};
    std::vector<std::string> names;
    std::error_code error;
    for (auto it = fs::directory_iterator(cacheFolder, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        auto name = it->path().filename().string();
        if (name.starts_with("manifest_") && !skippedKeys.contains(name))
            names.push_back(std::move(name));
    }
    if (error)
        throw fs::filesystem_error("The manifest cache could not be listed.", cacheFolder, error);
    std::sort(names.begin(), names.end());
    BackupEngineManifestCacheLoad load;
    BackupEngineManifestsByKey manifests;
    // The same bytes decode to the same manifest: the digest of the whole file, not its name or
    // times, is what lets an installed manifest stand for the file.
    std::set<std::string> unchanged;
    for (const auto& name : names) {
        // Only a name that is one safe manifest key is ever read as a manifest.
        if (!isValidManifestKey(name))
            throw BackupEngineError::withText(BackupEngineError::Kind::invalidManifestName, name);
        const auto bytes = readWholeFileBytes(cacheFolder / name);
        const auto digest = crypto::sha256(bytes);
        load.fileDigests.emplace(name, digest);
        if (installed) {
            const auto& known = installed->cachedFileDigests();
            if (const auto found = known.find(name); found != known.end() && found->second == digest) {
                unchanged.insert(name);
                continue;
            }
        }
        const auto rule = manifestIntegrityTrailerRule(cacheFolder, name);
        if (decodedAhead && decodedAhead->manifestKey == name && decodedAhead->fileDigest == digest &&
            decodedAhead->trailerRule == rule)
            manifests.emplace(name, std::move(decodedAhead->manifest));
        else
            // The file's bytes are read for this decode alone (the trailer, at their end, stays readable).
            manifests.emplace(name, decodeManifestReadOnceFromStorage(bytes, rule));
        // A cache written before the record existed learns it from the files that still have theirs.
        if (hasManifestIntegrityTrailer(bytes))
            recordManifestIntegrityTrailer(cacheFolder, name);
    }
    if (unchanged.empty()) {
        load.index = buildSnapshotSummaries(std::move(manifests), includesDeletedFileInformation, now);
        return load;
    }
    // The installed manifests of unchanged files go into the new index as they are, shared with the
    // installed one and with whoever still reads them there (a scan's baseline): no decode, no copy.
    for (const auto& name : unchanged)
        manifests.emplace(name, installed->manifestsByKey().at(name));
    load.index = summarizeManifests(manifests, includesDeletedFileInformation, now);
    load.index.manifestsByKey = std::move(manifests);
    return load;
}

QCoro::Task<void> BackupEngineManifestCacheIndex::reloadSnapshotSummaries(std::stop_token token)
{
    const auto sequence = needs_.manifestIndex.beginReload();
    fs::path cache;
    try {
        cache = needs_.manifestIndex.cacheFolder();
    } catch (...) {
        needs_.recordManifestCacheFault(kManifestCacheFaultPrefix +
                                        localizedDescription(std::current_exception()));
        throw;
    }
    const bool mirror = needs_.isRetentionPolicyMirror();
    const auto now = tess::now();
    std::set<std::string> skipped;
    // Only the provisional key is read: parked entries are not read back for it.
    if (const auto& pending = needs_.pendingSnapshot.stateWithoutEntries();
        pending && pending->provisionalManifestKey)
        skipped.insert(*pending->provisionalManifestKey);
    BackupEngineManifestCacheLoad loaded;
    try {
        auto load = runDetached([cache, mirror, now, skipped] {
            return loadManifestCacheSummaries(cache, mirror, now, skipped);
        }, token);
        loaded = co_await std::move(load);
    } catch (...) {
        // A newer reload has already installed what the cache holds now: this older read is stale,
        // and its failure says nothing about the cache.
        if (needs_.manifestIndex.isReloadSuperseded(sequence))
            co_return;
        needs_.recordManifestCacheFault(kManifestCacheFaultPrefix +
                                        localizedDescription(std::current_exception()));
        throw;
    }
    // Overlapping reloads install in the order they started: an older read never replaces a newer one.
    if (needs_.manifestIndex.isReloadSuperseded(sequence))
        co_return;
    needs_.manifestIndex.noteReloadInstalled(sequence);
    needs_.clearManifestCacheFault();
    for (auto& summary : loaded.index.summaries)
        summary.isDeletionPending = needs_.isQueuedForDeletion(summary.manifestKey);
    // Installed as the synchronous reload installs it: the published figures and the offered
    // snapshots follow the index.
    needs_.install(std::move(loaded));
}

QCoro::Task<BackupEngineSnapshotManifest>
BackupEngineManifestCacheIndex::ensureManifestCached(std::string manifestKey, std::stop_token token)
{
    auto environment = needs_.startupEnvironment();
    auto ensuring = ensureManifestCached(std::move(manifestKey), token,
                                         [environment](std::string key, std::stop_token stop) {
                                             return environment->downloadBackupObject(std::move(key), stop);
                                         });
    co_return co_await std::move(ensuring);
}

QCoro::Task<BackupEngineSnapshotManifest>
BackupEngineManifestCacheIndex::ensureManifestCached(std::string manifestKey, std::stop_token token,
                                                     ManifestDownload fetch)
{
    // The key becomes a file name: only one safe manifest file name is accepted.
    if (!isValidManifestKey(manifestKey))
        throw BackupEngineError::withText(BackupEngineError::Kind::invalidManifestName, manifestKey);
    const auto file = needs_.manifestIndex.cacheFolder() / manifestKey;
    // A link in the cache's place is never followed: it counts as present and fails the manifest read.
    struct stat status {};
    if (::lstat(file.c_str(), &status) == 0)
        co_return needs_.manifestIndex.loadCachedManifest(manifestKey);
    auto download = fetch(manifestKey, token);
    const auto bytes = co_await std::move(download);
    needs_.manifestIndex.writeCachedManifest(std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                                             manifestKey);
    co_return needs_.manifestIndex.loadCachedManifest(manifestKey);
}

std::set<std::string> BackupEngineManifestCacheIndex::payloadKeysReferencedByManifests(
    const std::set<std::string>& manifestKeys) const
{
    std::set<std::string> keys;
    for (const auto& manifestKey : manifestKeys) {
        if (!isValidManifestKey(manifestKey))
            throw BackupEngineError::withText(BackupEngineError::Kind::invalidManifestName, manifestKey);
        const auto manifest = needs_.manifestIndex.sharedCachedManifest(manifestKey);
        for (const auto& entry : manifest->entries)
            for (auto& key : entry.payloadObjectKeys())
                keys.insert(std::move(key));
    }
    return keys;
}

} // namespace tess
