#pragma once

#include "engine/model/BackupEngineSnapshotManifest.h"

#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tess {

// Entries by their absolute path text; one entry per path.
using BackupEngineEntryIndex = std::map<std::string, BackupEngineSnapshotEntry>;
using BackupEngineManifestsByKey = std::map<std::string, BackupEngineSnapshotManifest>;

// One entry per path, the last one given for a path winning.
BackupEngineEntryIndex manifestEntriesByPath(const std::vector<BackupEngineSnapshotEntry>& entries);
// Across the selected manifests, newest first (equal times: greater key first); a newer manifest's
// entry always wins over the same path in an older one.
BackupEngineEntryIndex reusableEntriesByPath(const BackupEngineManifestsByKey& manifests,
                                             const std::set<std::string>& selectedKeys);
BackupEngineManifestsByKey manifestsWithKeys(const BackupEngineManifestsByKey& manifests,
                                             const std::set<std::string>& keys);
BackupEngineManifestsByKey
manifestsMatching(const BackupEngineManifestsByKey& manifests,
                  const std::function<bool(const std::string&, const BackupEngineSnapshotManifest&)>& predicate);
// On a path present in both, the first keeps the source's entry, the second the target's.
void mergeEntryIndexReplacing(BackupEngineEntryIndex& target, const BackupEngineEntryIndex& source);
void mergeEntryIndexKeeping(BackupEngineEntryIndex& target, const BackupEngineEntryIndex& source);
// Folders and links always; a file only with a content checksum and at least one payload object.
std::vector<BackupEngineSnapshotEntry> restorableEntries(const std::vector<BackupEngineSnapshotEntry>& entries);
std::vector<BackupEngineSnapshotEntry> fileEntries(const std::vector<BackupEngineSnapshotEntry>& entries);
// The first pair of a repeated path stays.
BackupEngineEntryIndex entryIndexFromPairs(const std::vector<std::pair<std::string, BackupEngineSnapshotEntry>>& pairs);
// Every component from `firstIndex` on is non-empty and neither "." nor "..".
bool hasCanonicalPathComponents(const std::vector<std::string>& components, std::size_t firstIndex);

} // namespace tess
