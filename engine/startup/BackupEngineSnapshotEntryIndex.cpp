/*
 * Keys snapshot entries by path for lookup and tells which entries can be restored from what they
 * record.
 */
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

bool isRestorableEntry(const BackupEngineSnapshotEntry& entry)
{
    if (entry.kind != BackupEngineSnapshotEntryKind::file)
        return true;
    // An empty checksum text counts as no checksum, so such a file is not restorable even with
    // payload objects.
    const bool hasChecksum = entry.contentChecksumSHA256 && !entry.contentChecksumSHA256->empty();
    return hasChecksum && !entry.payloadObjectKeys().empty();
}

} // namespace tess
