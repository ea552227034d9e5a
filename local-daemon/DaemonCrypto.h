#pragma once

#include "platform/base/Crypto.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tess::localdaemon {

using Hash256 = std::array<std::uint8_t, 32>;
using Key256 = std::array<std::uint8_t, 32>;

// Hashes and randomness the daemon uses. BLAKE2b-256 is the chain's hash; upload ETags are the
// platform's MD5 (crypto::Md5, crypto::md5).
Hash256 blake2b256(std::span<const std::uint8_t> data);
Hash256 blake2b256(std::string_view data);

class Blake2b256Stream {
public:
    Blake2b256Stream();
    void update(const void* data, std::size_t size);
    Hash256 finish();

private:
    alignas(64) std::array<unsigned char, 384> state_{};
};

Key256 randomKey();

// Lower- or upper-case hex to bytes; throws std::invalid_argument on odd length or a non-hex digit, so
// that a malformed value inside a request or a stored record fails the way other malformed input does.
std::vector<std::uint8_t> fromHex(std::string_view text);
// Exactly 32 bytes written in hex; throws std::runtime_error with `failure` (a whole sentence) for any
// other text.
std::array<std::uint8_t, 32> bytes32FromHex(std::string_view text, const char* failure);
// Whether `text` is exactly `bytes` bytes written in hex.
bool isHex(std::string_view text, std::size_t bytes);

// XORs `data` with the XChaCha20 key stream of (key, nonce) starting `offset` bytes into the stream.
// Encryption and decryption are the same operation, and any offset can be reached directly, so an
// object or sector can be read from the middle without reading what comes before.
void xorKeyStream(const Key256& key, std::uint64_t nonce, std::uint64_t offset, std::uint8_t* data,
                  std::size_t size);
// The same, reading `in` and writing `out` (which may be `in`): the source stays intact for readers
// that still need the plain bytes, without a separate copy.
void xorKeyStream(const Key256& key, std::uint64_t nonce, std::uint64_t offset, const std::uint8_t* in,
                  std::uint8_t* out, std::size_t size);

// Ed25519 public key from a 32-byte seed.
std::array<std::uint8_t, 32> ed25519PublicKeyFromSeed(const std::array<std::uint8_t, 32>& seed);

} // namespace tess::localdaemon
