/*
 * Converts block headers to and from a fixed 80-byte form and derives a block's ID by hashing that
 * form with libsodium's BLAKE2b. Integers are written lowest byte first, unlike the height keys of
 * the store. The encoder for empty blocks shares the integer helper but lays the fields out
 * differently.
 */
#include "platform/chainstore/ChainTypes.h"

#include "platform/base/Crypto.h"
#include "platform/chainstore/ChainStoreError.h"

#include <algorithm>
#include <cstring>
#include <sodium.h>

namespace tess::chainstore {

namespace {

void appendU64(std::string& out, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i) {
        // The value 258 comes out as 02 01 followed by six zero bytes.
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
}

// Reads exactly 8 bytes without a bounds check, so the caller must have checked the length.
std::uint64_t readU64(const char* p)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | static_cast<std::uint8_t>(p[i]);
    }
    return v;
}

} // namespace

std::string BlockHeader::encode() const
{
    std::string out;
    out.reserve(kEncodedSize);
    out.append(reinterpret_cast<const char*>(parentID.data()), parentID.size());
    appendU64(out, nonce);
    appendU64(out, timestamp);
    out.append(reinterpret_cast<const char*>(commitment.data()), commitment.size());
    return out;
}

BlockHeader BlockHeader::decode(std::string_view bytes)
{
    // The exact length makes the fixed offsets below valid: parent ID at 0, nonce at 32, timestamp
    // at 40 and commitment at 48, ending at 80. They must match the order in encode(), or block
    // IDs would change after a round trip.
    if (bytes.size() != kEncodedSize) {
        throw ChainStoreError(ChainStoreError::Kind::damagedEntry, "a block header is not 80 bytes");
    }
    BlockHeader h;
    std::memcpy(h.parentID.data(), bytes.data(), 32);
    h.nonce = readU64(bytes.data() + 32);
    h.timestamp = readU64(bytes.data() + 40);
    std::memcpy(h.commitment.data(), bytes.data() + 48, 32);
    return h;
}

Hash256 blake2b256(std::string_view bytes)
{
    // The static runs the library's start-up once, even with several threads arriving together.
    // sodium_init gives 1 when it was already started elsewhere, so any result from 0 up is
    // success.
    static const bool ready = sodium_init() >= 0;
    if (!ready) {
        throw ChainStoreError(ChainStoreError::Kind::damagedEntry, "the hash library could not start");
    }
    Hash256 out{};
    crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size(), nullptr, 0);
    return out;
}

BlockID BlockHeader::id() const
{
    return blake2b256(encode());
}

std::string toHex(const BlockID& id)
{
    return crypto::lowerHex(id);
}

std::optional<BlockID> blockIDFromHex(std::string_view text)
{
    // Exactly 64 digits make 32 bytes, so the copy below fills the ID and cannot run past it.
    if (text.size() != 64)
        return std::nullopt;
    const auto bytes = crypto::bytesFromHex(text);
    if (!bytes)
        return std::nullopt;
    BlockID id{};
    std::copy(bytes->begin(), bytes->end(), id.begin());
    return id;
}

std::string encodeEmptyV2Block(const BlockHeader& header, std::uint64_t height)
{
    std::string out;
    out.append(reinterpret_cast<const char*>(header.parentID.data()), 32);
    appendU64(out, header.nonce);
    appendU64(out, header.timestamp);
    appendU64(out, 0); // miner payouts
    appendU64(out, 0); // v1 transactions
    out.push_back(1);  // v2 data present
    // The height sits between the timestamp and the commitment, so the header's encode() cannot be
    // reused here. The result is always 113 bytes.
    appendU64(out, height);
    out.append(reinterpret_cast<const char*>(header.commitment.data()), 32);
    appendU64(out, 0); // v2 transactions
    return out;
}

std::string encodeEmptyBlockSupplement()
{
    return std::string(16, '\0');
}

} // namespace tess::chainstore
