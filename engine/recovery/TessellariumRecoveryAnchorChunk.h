#pragma once

// The two byte forms of an anchor payload carried in the arbitrary data of wallet transactions:
// - single form: "TSREC1" followed by the whole encrypted locator;
// - chunk form: "TSREC1C1", generation (u64), group ID (16 ASCII bytes), index and count (u16), total
//   encrypted byte count (u32), raw SHA-256 of the encrypted locator (32 bytes), then one slice of it.
// Integers are unsigned big-endian. Errors are BackupEngineError stageFailed "Recovery anchor".

#include "engine/startup/TessellariumLiveAnchorJournalEntries.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace tess {

inline constexpr std::string_view kRecoveryAnchorSingleTag = "TSREC1";
inline constexpr std::string_view kRecoveryAnchorChunkTag = "TSREC1C1";
inline constexpr std::size_t kRecoveryAnchorChunkHeaderBytes = 72;
inline constexpr std::size_t kRecoveryAnchorMaximumPayloadBytes = 24576;

struct TessellariumRecoveryAnchorChunk {
    std::int64_t generation = 0;
    std::array<std::uint8_t, 16> groupID{};
    std::int64_t chunkIndex = 0;
    std::int64_t chunkCount = 0;
    std::int64_t totalEncryptedByteCount = 0;
    std::array<std::uint8_t, 32> encryptedLocatorSHA256{};
    std::vector<std::uint8_t> chunkData;
    bool operator==(const TessellariumRecoveryAnchorChunk&) const = default;
};

std::vector<std::uint8_t> prefixAnchorPayload(std::span<const std::uint8_t> encryptedLocator);

// One single-form payload when it fits `maximumPayloadBytes`, else chunk payloads in index order under
// one fresh group ID. A negative generation is refused: it cannot name a recovery bundle.
std::vector<std::vector<std::uint8_t>> splitIntoAnchorPayloads(std::span<const std::uint8_t> encryptedLocator,
                                                               std::int64_t generation,
                                                               std::size_t maximumPayloadBytes);

// None for anything that is not a well-formed chunk. Never throws.
std::optional<TessellariumRecoveryAnchorChunk> decodeAnchorChunkPayload(std::span<const std::uint8_t> payload);

// What the live-set choice of a generation reads of a payload: its chunk header, none for a payload that
// is not a chunk. Chunked anchors are grouped by it, so that only the preferred group of a generation
// counts.
std::optional<TessellariumRecoveryAnchorChunkView>
recoveryAnchorChunkView(std::span<const std::uint8_t> payload);

// The single-form payload of one complete group (chunks in arrival order); throws the first failed check.
std::vector<std::uint8_t> reassembleAnchorChunkGroup(const std::vector<TessellariumRecoveryAnchorChunk>& chunks);

struct TessellariumReassembledAnchorPayload {
    std::optional<std::int64_t> generation;
    std::vector<std::uint8_t> payload;
    bool operator==(const TessellariumReassembledAnchorPayload&) const = default;
};

// Payloads that are not chunks first, unchanged and in input order; then one single-form payload per
// complete chunk group, with its generation. Incomplete or damaged groups are left out. Never throws.
std::vector<TessellariumReassembledAnchorPayload>
reassembleAnchorPayloads(const std::vector<std::vector<std::uint8_t>>& payloads);

// Of `payloads`, those that carry the single-form payload `located` of `generation`: the payload itself,
// and the chunks of that generation whose reassembly gives it. Payloads of other generations or other
// locators are left out. Never throws.
std::vector<std::vector<std::uint8_t>> anchorPayloadsOfLocator(const std::vector<std::vector<std::uint8_t>>& payloads,
                                                               std::span<const std::uint8_t> located,
                                                               std::int64_t generation);

} // namespace tess
