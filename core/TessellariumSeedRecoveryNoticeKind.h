#pragma once

namespace tess {

// The kind of a background seed-recovery notice that the seed-recovery coordinator reports.
enum class TessellariumSeedRecoveryNoticeKind {
    alreadyContinuing,
    waitingForCheckpoint,
    waitingForZiz3Oreve,
    noCheckpoint,
    restoreFailed,
};

} // namespace tess
