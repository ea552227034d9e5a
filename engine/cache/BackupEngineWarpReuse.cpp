#include "engine/cache/BackupEngineWarpReuse.h"

#include "engine/restore/RestoreIntegrityChecks.h"

#include <algorithm>
#include <limits>
#include <set>

namespace tess {

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

// A difference that would overflow counts as a mismatch.
bool withinASecond(std::int64_t a, std::int64_t b)
{
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference) || difference == std::numeric_limits<std::int64_t>::min())
        return false;
    return (difference < 0 ? -difference : difference) <= kSecond;
}

} // namespace

bool warpEntryMetadataMatches(const BackupEngineSnapshotEntry& backup, const BackupEngineWarpFileEntry& warp)
{
    if (backup.kind != BackupEngineSnapshotEntryKind::file || backup.size != warp.size ||
        !withinASecond(backup.modificationTimeNanoseconds, warp.modificationTimeNanoseconds))
        return false;
    if (backup.birthTimeNanoseconds && warp.birthTimeNanoseconds &&
        !withinASecond(*backup.birthTimeNanoseconds, *warp.birthTimeNanoseconds))
        return false;
    if (backup.hardLinkIdentity && warp.hardLinkIdentity)
        return *backup.hardLinkIdentity == *warp.hardLinkIdentity;
    return backup.statusChangeTimeNanoseconds && warp.statusChangeTimeNanoseconds &&
           withinASecond(*backup.statusChangeTimeNanoseconds, *warp.statusChangeTimeNanoseconds);
}

QCoro::Task<std::optional<BackupEngineSnapshotEntry>>
reusableBackupEntryForWarp(BackupEngineWarpReuseSources sources, BackupEngineWarpFileEntry entry,
                           std::string absolutePath, std::stop_token token)
{
    if (entry.kind != BackupEngineSnapshotEntryKind::file)
        co_return std::nullopt;
    auto loading = sources.loadLocalManifestIndex();
    auto manifestKeys = co_await std::move(loading);
    std::set<std::string> stored;
    {
        auto listing = sources.listBackupObjectKeys(token);
        for (auto& key : co_await std::move(listing))
            if (key.starts_with("payload_"))
                stored.insert(std::move(key));
    }
    std::sort(manifestKeys.begin(), manifestKeys.end());
    for (auto key = manifestKeys.rbegin(); key != manifestKeys.rend(); ++key) {
        const auto manifest = sources.loadCachedManifest(*key);
        const auto found = std::find_if(manifest.entries.begin(), manifest.entries.end(),
                                        [&](const auto& candidate) { return candidate.path == absolutePath; });
        if (found == manifest.entries.end() || !warpEntryMetadataMatches(*found, entry))
            continue;
        std::vector<std::string> backupKeys;
        for (const auto& part : found->sortedPayloadParts())
            if (part.payloadNamespace.value_or(TessellariumPayloadNamespace::backup) == TessellariumPayloadNamespace::backup)
                backupKeys.push_back(part.key);
        if (backupKeys.empty() ||
            !std::all_of(backupKeys.begin(), backupKeys.end(), [&](const auto& part) { return stored.contains(part); }))
            continue;
        // Metadata alone may match a file whose content changed (a rewrite within the same second, times
        // set back): only the same content is reused.
        if (!found->contentChecksumSHA256)
            continue;
        if (!entry.contentChecksumSHA256)
            entry.contentChecksumSHA256 = sha256HexOfFile(absolutePath);
        if (*entry.contentChecksumSHA256 != *found->contentChecksumSHA256)
            continue;
        co_return *found;
    }
    co_return std::nullopt;
}

} // namespace tess
