#pragma once

#include "engine/model/BackupEngineSnapshotManifest.h"

#include <cstdint>

namespace tess {

// What a pending snapshot keeps of an entry it holds in its journal only: enough to tell whether a
// later copy of the entry changed, without the entry. `entry` covers every field of the entry (the
// path among them) in 128 bits, so two different entries share it only by a chance that never comes
// up; `path` covers the path alone, for the rule that a change keeps its entry's path.
struct BackupEngineSnapshotEntryDigest {
    std::uint64_t entryHigh = 0;
    std::uint64_t entryLow = 0;
    std::uint64_t path = 0;
    bool operator==(const BackupEngineSnapshotEntryDigest&) const = default;
};

BackupEngineSnapshotEntryDigest backupEngineSnapshotEntryDigest(const BackupEngineSnapshotEntry& entry);

} // namespace tess
