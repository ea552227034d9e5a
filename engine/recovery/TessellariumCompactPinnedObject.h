#pragma once

// The compact binary form of the daemon's pinned-object description of a stored object ("TSPIN1"): the
// object key, then per slab its key, minimum shards, offset, length and the sector roots with their
// hosts' raw ed25519 keys. Integers are unsigned big-endian; keys are raw 32-byte values. With it a new
// installation reads a recovery bundle straight from the hosts. Encoding failures are stageFailed
// "Recovery anchor", decoding failures stageFailed "Seed recovery locator".

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

inline constexpr std::string_view kCompactPinnedObjectMagic = "TSPIN1";

// The pinned-object JSON to the record; with `includeHeader`, "TSPIN1" and version 1 come first.
std::vector<std::uint8_t> encodePinnedObjectBinary(std::span<const std::uint8_t> pinnedObjectJSON, bool includeHeader);

struct TessellariumDecodedPinnedObject {
    // Canonical JSON: encryptionKey, key, mimeType, slabs (lower-case hex, "ed25519:" host keys).
    std::vector<std::uint8_t> json;
    // The sum of the slab lengths.
    std::int64_t objectSize = 0;
};

TessellariumDecodedPinnedObject decodePinnedObjectBinary(std::span<const std::uint8_t> record,
                                                         std::string_view objectKey, bool expectHeader);

// Appends `value` as an unsigned big-endian integer of `byteCount` bytes, as every compact form writes it.
void appendCompactBigEndian(std::vector<std::uint8_t>& out, std::uint64_t value, int byteCount);
// Whether the bytes begin with the ASCII tag.
bool startsWithCompactTag(std::span<const std::uint8_t> bytes, std::string_view tag);

// Big-endian reads at a cursor; a cut field throws "Compact <field> is truncated." (Seed recovery locator).
std::uint16_t readCompactUInt16(std::span<const std::uint8_t> bytes, std::size_t& cursor, std::string_view field);
std::uint32_t readCompactUInt32(std::span<const std::uint8_t> bytes, std::size_t& cursor, std::string_view field);
// Hex text trimmed of white space and lower-cased, exactly `byteCount` bytes; otherwise throws
// "Compact <field> is not valid <byteCount>-byte hex." (Recovery anchor).
std::vector<std::uint8_t> decodeCompactHex(std::string_view text, std::size_t byteCount, std::string_view field);

} // namespace tess
