#pragma once

#include "engine/journals/RecoveryJournalRecords.h"
#include "engine/startup/TessellariumLiveAnchorJournalEntries.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tess {

// The manifests one recovery bundle retains.
struct BackupEngineCompactionRecoveryCheckpointSummary {
    std::int64_t generation = 0;
    std::set<std::string> backupManifestKeys;
    std::set<std::string> warpManifestKeys;
    bool operator==(const BackupEngineCompactionRecoveryCheckpointSummary&) const = default;
};

// The newest checkpoint above `generation` that retains every given manifest; extra keys do not matter.
std::optional<std::int64_t>
newestCoveringCompactionCheckpoint(const std::vector<BackupEngineCompactionRecoveryCheckpointSummary>& summaries,
                                   std::int64_t generation, const std::set<std::string>& backupManifestKeys,
                                   const std::set<std::string>& warpManifestKeys);

// The anchor payloads the local journal still holds in use for a generation (or for its newest
// journaled generation). A missing, damaged or unsupported journal yields none, so seed recovery falls
// back to its other sources; a payload that is not Base64 is skipped.
std::vector<std::vector<std::uint8_t>>
journaledAnchorPayloads(const std::optional<TessellariumRecoveryAnchorJournal>& journal, std::int64_t generation,
                        bool usesNewestGeneration, const TessellariumAnchorChunkDecoder& decodeChunk = {});

} // namespace tess
