#pragma once

// The proof, taken from the local recovery anchor journal alone, that the newest recovery checkpoint is
// durable enough to be found again from the seed: its anchors confirmed or at least broadcast, their
// payloads one exact locator of the expected generation. A Fresh Installation asks for it before the
// owner's setup is archived and the seed leaves the keyring; it writes and sends nothing.

#include "engine/recovery/BackupEngineRecoveryCheckpoints.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

struct TessellariumConfirmedRecoveryCheckpointReuseEvidence {
    // The reused checkpoint, from its locator; "confirmed" when every live anchor is, else "broadcasted".
    TessellariumRecoveryCheckpointResult checkpoint;
    // The live anchor payloads' identities (lower-case hex SHA-256), ascending, without duplicates.
    std::vector<std::string> anchorPayloadSHA256s;
    // The lower-case hex SHA-256 of the journal file's bytes as read at the end.
    std::string anchorJournalSHA256;
    bool operator==(const TessellariumConfirmedRecoveryCheckpointReuseEvidence&) const = default;
};

// The journal at `anchorJournal` (none there: no entries) proves a checkpoint of exactly
// `expectedGeneration` under `seedPhrase`. Refusals are stageFailed "Durable recovery checkpoint reuse";
// read, decode and validation errors of the journal pass through. `retainedBundleCount` is the engine's
// figure, carried into the result.
TessellariumConfirmedRecoveryCheckpointReuseEvidence
validateConfirmedRecoveryCheckpointReuse(const std::filesystem::path& anchorJournal,
                                         std::string_view seedPhrase, std::int64_t expectedGeneration,
                                         std::int64_t retainedBundleCount = 0);

} // namespace tess
