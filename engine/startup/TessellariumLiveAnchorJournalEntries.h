#pragma once

#include "engine/journals/RecoveryJournalRecords.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tess {

// What the live-set choice reads of a chunked anchor payload.
struct TessellariumRecoveryAnchorChunkView {
    std::vector<std::uint8_t> groupID;
    std::vector<std::uint8_t> encryptedLocatorSHA256;
    std::int64_t chunkIndex = 0;
    std::int64_t chunkCount = 0;
};

// The anchor chunk decoder of the locator format; none for a payload that is not a chunk.
using TessellariumAnchorChunkDecoder =
    std::function<std::optional<TessellariumRecoveryAnchorChunkView>(std::span<const std::uint8_t>)>;

// The one coherent payload set of a generation that counts: clusters of single payloads written less
// than 2 s apart and chunk groups, the latest, largest, smallest and most recently updated winning in
// that order. Without a decoder every payload is a single payload.
std::vector<TessellariumRecoveryAnchorJournalEntry>
liveAnchorJournalEntries(std::int64_t generation, const std::vector<TessellariumRecoveryAnchorJournalEntry>& entries,
                         const TessellariumAnchorChunkDecoder& decodeChunk = {});

// One status word for a list of entries, for display.
std::string anchorJournalOverallStatus(const std::vector<TessellariumRecoveryAnchorJournalEntry>& entries);

} // namespace tess
