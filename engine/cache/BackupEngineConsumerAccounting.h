#pragma once

#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/startup/BackupEngineRetainedDeletedData.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tess {

class BackupEngineManifestIndex;

// The stored objects that the published snapshots and Zira protect; `isComplete` is false when any of
// them could not be named (a missing manifest, a recorded fault, Zira's own incomplete selection).
struct BackupEngineConsumerProtectedPayloadReferences {
    TessellariumPayloadReferenceSet references;
    bool isComplete = false;
};

// What the protected set is made of, as its sources count their changes: the installed manifests, the
// snapshots offered for browsing, whether the saved state is safe and Zira's protected selection.
// Equal revisions give equal protected sets, so a reader can keep what it measured for one without
// asking for the set again.
struct BackupEngineConsumerProtectedPayloadReferencesRevision {
    std::uint64_t manifestsRevision = 0;
    std::vector<std::string> publishedManifestKeys;
    bool isSavedStateSafe = false;
    std::uint64_t warpProtectedSelectionRevision = 0;
    bool operator==(const BackupEngineConsumerProtectedPayloadReferencesRevision&) const = default;
};

// What the Zira side adds to the consumer accounting: its revision (changed whenever its references
// change), the references it protects with their completeness, and the ones in active use.
struct BackupEngineConsumerWarpAccounting {
    std::uint64_t revision = 0;
    TessellariumPayloadReferenceSet protectedReferences;
    bool isProtectedSetComplete = false;
    TessellariumPayloadReferenceSet activeReferences;
};

// The consumer accounting over the manifest index: what the published snapshots and Zira protect, and
// the logical bytes older snapshots keep only for deleted or replaced files. The byte count is kept
// for the index and Zira accounting revisions it was made for.
class BackupEngineConsumerAccounting {
public:
    // What the accounting reads of the engine.
    struct Needs {
        const BackupEngineManifestIndex& manifestIndex;
        // The snapshots offered for browsing; each one's manifest object is protected.
        std::function<const std::vector<BackupEngineSnapshotSummary>&()> publishedSnapshotSummaries;
        // False while any saved state is recorded unsafe: the protected set is then never complete.
        std::function<bool()> isSavedStateSafe;
        std::function<BackupEngineConsumerWarpAccounting()> warpAccounting;
        // Changes whenever Zira's protected references or their completeness change.
        std::function<std::uint64_t()> warpProtectedSelectionRevision;
    };

    explicit BackupEngineConsumerAccounting(Needs needs) : needs_(std::move(needs)) {}
    BackupEngineConsumerAccounting(const BackupEngineConsumerAccounting&) = delete;
    BackupEngineConsumerAccounting& operator=(const BackupEngineConsumerAccounting&) = delete;

    BackupEngineConsumerProtectedPayloadReferences protectedPayloadReferences() const;
    // Costs the number of offered snapshots, not of their files.
    BackupEngineConsumerProtectedPayloadReferencesRevision protectedPayloadReferencesRevision() const;
    std::uint64_t retainedDeletedLogicalBytes();

private:
    // The retained-deleted byte count with the index and Zira accounting revisions it was made for.
    struct RetainedDeletedBytes {
        std::uint64_t indexRevision = 0;
        std::uint64_t warpAccountingRevision = 0;
        std::uint64_t bytes = 0;
    };

    Needs needs_;
    std::optional<RetainedDeletedBytes> retainedDeletedBytes_;
};

} // namespace tess
