#pragma once

#include "engine/model/BackupEngineSharedManifest.h"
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

// One entry per path, the last one given for a path winning.
BackupEngineEntryIndex manifestEntriesByPath(const std::vector<BackupEngineSnapshotEntry>& entries);
// Folders and links always; a file only with a content checksum and at least one payload object: the
// entries worth carrying forward into a later snapshot.
bool isRestorableEntry(const BackupEngineSnapshotEntry& entry);

} // namespace tess
