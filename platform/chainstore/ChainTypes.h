#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tess::chainstore {

using BlockID = std::array<std::uint8_t, 32>;
using Hash256 = std::array<std::uint8_t, 32>;

struct ChainIndex {
    std::uint64_t height = 0;
    BlockID id{};
    bool operator==(const ChainIndex&) const = default;
};

// The 80-byte block header: parent ID, nonce, timestamp (Unix seconds), commitment.
struct BlockHeader {
    BlockID parentID{};
    std::uint64_t nonce = 0;
    std::uint64_t timestamp = 0;
    Hash256 commitment{};
    bool operator==(const BlockHeader&) const = default;

    static constexpr std::size_t kEncodedSize = 80;
    std::string encode() const;
    static BlockHeader decode(std::string_view bytes); // exactly 80 bytes
    // BLAKE2b-256 of the encoded header.
    BlockID id() const;
};

// BLAKE2b with a 32-byte digest and no key.
Hash256 blake2b256(std::string_view bytes);

// 64 lower-case hexadecimal digits.
std::string toHex(const BlockID& id);
// Reads 64 hexadecimal digits (either case); none for any other text.
std::optional<BlockID> blockIDFromHex(std::string_view text);

// Sia binary encoding of a block with no payouts and no transactions, carrying v2 data at `height`
// whose commitment is the header's. Enough for the local daemon's synthetic chain.
std::string encodeEmptyV2Block(const BlockHeader& header, std::uint64_t height);
// An empty block supplement (no transaction supplements, no expiring contracts).
std::string encodeEmptyBlockSupplement();

} // namespace tess::chainstore
