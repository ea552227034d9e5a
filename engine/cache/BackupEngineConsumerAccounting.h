#pragma once

#include "engine/startup/BackupEngineRetainedDeletedData.h"

#include <cstdint>

namespace tess {

// The stored objects that the published snapshots and Zira protect; `isComplete` is false when any of
// them could not be named (a missing manifest, a recorded fault, Zira's own incomplete selection).
struct BackupEngineConsumerProtectedPayloadReferences {
    TessellariumPayloadReferenceSet references;
    bool isComplete = false;
};

// What the Zira side adds to the consumer accounting: its revision (changed whenever its references
// change), the references it protects with their completeness, and the ones in active use.
struct BackupEngineConsumerWarpAccounting {
    std::uint64_t revision = 0;
    TessellariumPayloadReferenceSet protectedReferences;
    bool isProtectedSetComplete = false;
    TessellariumPayloadReferenceSet activeReferences;
};

} // namespace tess
