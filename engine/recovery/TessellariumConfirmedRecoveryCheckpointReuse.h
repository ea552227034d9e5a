#pragma once

// The proof, taken from the local recovery anchor journal alone, that the newest recovery checkpoint is
// durable enough to be found again from the seed: its anchors confirmed or at least broadcast, their
// payloads one exact locator of the expected generation. A Fresh Installation asks for it before the
// owner's setup is archived and the seed leaves the keyring; it writes and sends nothing.

#include "engine/recovery/BackupEngineRecoveryCheckpoints.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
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

// What the proof reads. A journal proves nothing while the state it speaks for cannot be read: each check
// throws, given the operation's title, when the engine's persisted state or the saved Zira state cannot
// be read safely.
struct TessellariumCheckpointReuseSources {
    std::function<void(const std::string& operationTitle)> requirePersistedEngineStateSafe;
    std::function<void(const std::string& operationTitle)> requireSavedWarpStateReadable;
    // The active wallet seed phrase, none without one (under the owner freeze as the keyring holds it,
    // nothing migrated).
    std::function<std::optional<std::string>()> activeSeedPhrase;
    // The local recovery anchor journal; none there counts as a journal without entries.
    std::filesystem::path anchorJournal;
    // The engine's figure, carried into the result.
    std::int64_t retainedBundleCount = 0;
};

inline constexpr const char* kCheckpointReuseOperationTitle =
    "Validating confirmed recovery checkpoint reuse";

// The engine's and Zira's state found readable (both checks given the title above), the active seed read,
// then the journal proves a checkpoint of exactly `expectedGeneration` under that seed. Without a seed:
// the daemon service's seedGenerationFailed "No persisted renterd wallet seed phrase exists yet."; the
// proof's own refusals are stageFailed "Durable recovery checkpoint reuse"; the checks' errors and the
// journal's read, decode and validation errors pass through. Sources left empty refuse the proof.
TessellariumConfirmedRecoveryCheckpointReuseEvidence
validateConfirmedRecoveryCheckpointReuse(const TessellariumCheckpointReuseSources& sources,
                                         std::int64_t expectedGeneration);

} // namespace tess
