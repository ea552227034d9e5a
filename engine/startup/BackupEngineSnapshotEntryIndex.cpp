#include "engine/startup/BackupEngineSnapshotEntryIndex.h"

#include <algorithm>
#include <iterator>

namespace tess {

BackupEngineEntryIndex manifestEntriesByPath(const std::vector<BackupEngineSnapshotEntry>& entries)
{
    BackupEngineEntryIndex index;
    for (auto& entry : indexSnapshotEntriesByPath(entries))
        index.insert_or_assign(entry.path, std::move(entry));
    return index;
}

BackupEngineManifestsByKey manifestsWithKeys(const BackupEngineManifestsByKey& manifests,
                                             const std::set<std::string>& keys)
{
    return manifestsMatching(manifests, [&keys](const std::string& key, const auto&) { return keys.contains(key); });
}

BackupEngineManifestsByKey
manifestsMatching(const BackupEngineManifestsByKey& manifests,
                  const std::function<bool(const std::string&, const BackupEngineSnapshotManifest&)>& predicate)
{
    BackupEngineManifestsByKey kept;
    for (const auto& [key, manifest] : manifests)
        if (predicate(key, manifest))
            kept.emplace(key, manifest);
    return kept;
}

BackupEngineEntryIndex reusableEntriesByPath(const BackupEngineManifestsByKey& manifests,
                                             const std::set<std::string>& selectedKeys)
{
    std::vector<std::pair<const std::string*, const BackupEngineSnapshotManifest*>> ordered;
    for (const auto& [key, manifest] : manifests)
        if (selectedKeys.contains(key))
            ordered.emplace_back(&key, &manifest);
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
        if (a.second->createdAt != b.second->createdAt)
            return a.second->createdAt > b.second->createdAt;
        return *a.first > *b.first;
    });
    BackupEngineEntryIndex index;
    for (const auto& [key, manifest] : ordered) {
        auto entries = manifestEntriesByPath(manifest->entries);
        // The newest manifest's index is taken whole instead of being copied entry by entry.
        if (index.empty())
            index = std::move(entries);
        else
            mergeEntryIndexKeeping(index, entries);
    }
    return index;
}

void mergeEntryIndexReplacing(BackupEngineEntryIndex& target, const BackupEngineEntryIndex& source)
{
    for (const auto& [path, entry] : source)
        target.insert_or_assign(path, entry);
}

void mergeEntryIndexKeeping(BackupEngineEntryIndex& target, const BackupEngineEntryIndex& source)
{
    for (const auto& [path, entry] : source)
        target.try_emplace(path, entry);
}

std::vector<BackupEngineSnapshotEntry> restorableEntries(const std::vector<BackupEngineSnapshotEntry>& entries)
{
    std::vector<BackupEngineSnapshotEntry> kept;
    for (const auto& entry : entries) {
        if (entry.kind != BackupEngineSnapshotEntryKind::file) {
            kept.push_back(entry);
            continue;
        }
        const bool hasChecksum = entry.contentChecksumSHA256 && !entry.contentChecksumSHA256->empty();
        if (hasChecksum && !entry.payloadObjectKeys().empty())
            kept.push_back(entry);
    }
    return kept;
}

std::vector<BackupEngineSnapshotEntry> fileEntries(const std::vector<BackupEngineSnapshotEntry>& entries)
{
    std::vector<BackupEngineSnapshotEntry> files;
    std::copy_if(entries.begin(), entries.end(), std::back_inserter(files),
                 [](const auto& entry) { return entry.kind == BackupEngineSnapshotEntryKind::file; });
    return files;
}

BackupEngineEntryIndex entryIndexFromPairs(const std::vector<std::pair<std::string, BackupEngineSnapshotEntry>>& pairs)
{
    BackupEngineEntryIndex index;
    for (const auto& [path, entry] : pairs)
        index.try_emplace(path, entry);
    return index;
}

bool hasCanonicalPathComponents(const std::vector<std::string>& components, std::size_t firstIndex)
{
    for (std::size_t i = firstIndex; i < components.size(); ++i)
        if (components[i].empty() || components[i] == "." || components[i] == "..")
            return false;
    return true;
}

} // namespace tess
