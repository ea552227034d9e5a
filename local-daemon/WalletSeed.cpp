/*
 * Turns a recovery phrase into a wallet address and makes fresh phrases. The phrase is decoded to
 * entropy, hashed into a key seed, and the resulting public key becomes one leaf of a small hash
 * tree whose root is written as the address. Generation only picks the entropy and then takes the
 * same path, and no state is kept between calls.
 */
#include "local-daemon/WalletSeed.h"

#include "local-daemon/DaemonCrypto.h"
#include "platform/base/Bip39.h"

#include <cstring>

namespace tess::localdaemon {

namespace {

// Least significant byte first whatever the host's byte order: 32 becomes 0x20 followed by seven
// zero bytes.
void putU64(std::uint8_t* out, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Leaf of the unlock-conditions tree: 0x00 || encoding.
Hash256 leafHash(const std::uint8_t* data, std::size_t size)
{
    Blake2b256Stream stream;
    const std::uint8_t prefix = 0x00;
    stream.update(&prefix, 1);
    stream.update(data, size);
    return stream.finish();
}

// The prefix differs from a leaf's, so a leaf and a node never hash the same input. Swapping left
// and right changes the result.
Hash256 nodeHash(const Hash256& left, const Hash256& right)
{
    Blake2b256Stream stream;
    const std::uint8_t prefix = 0x01;
    stream.update(&prefix, 1);
    stream.update(left.data(), left.size());
    stream.update(right.data(), right.size());
    return stream.finish();
}

std::string addressOfPublicKey(const std::array<std::uint8_t, 32>& publicKey)
{
    // Leaves: timelock 0, the key (16-byte algorithm specifier "ed25519", u64 length 32, key bytes),
    // signatures required 1.
    std::uint8_t timelock[8];
    putU64(timelock, 0);
    // The zero fill pads the 7-letter specifier to its 16 bytes; the length then sits at 16 and
    // the key at 24, 56 bytes in all.
    std::uint8_t key[16 + 8 + 32] = {};
    std::memcpy(key, "ed25519", 7);
    putU64(key + 16, 32);
    std::memcpy(key + 24, publicKey.data(), 32);
    std::uint8_t required[8];
    putU64(required, 1);
    const Hash256 root =
        nodeHash(nodeHash(leafHash(timelock, 8), leafHash(key, sizeof key)), leafHash(required, 8));
    return addressText(root.data());
}

} // namespace

std::string addressText(const unsigned char* unlockHash32)
{
    std::span<const std::uint8_t> hash(unlockHash32, 32);
    const Hash256 checksum = blake2b256(hash);
    return crypto::lowerHex(hash) + crypto::lowerHex(std::span<const std::uint8_t>(checksum.data(), 6));
}

WalletSeed walletSeedFromPhrase(std::string_view phrase)
{
    const std::vector<std::uint8_t> entropy = bip39::entropyFromMnemonic(phrase);
    // Longer phrases can be valid BIP-39 too: 24 words give 32 bytes of entropy and are refused
    // here.
    if (entropy.size() != 16)
        throw Bip39Error(Bip39Error::Kind::invalidWordCount);
    const Hash256 seed = blake2b256(entropy);
    std::uint8_t keyInput[40];
    std::memcpy(keyInput, seed.data(), 32);
    putU64(keyInput + 32, 0);
    const Hash256 keySeed = blake2b256(std::span<const std::uint8_t>(keyInput, sizeof keyInput));
    const auto publicKey = ed25519PublicKeyFromSeed(keySeed);
    return WalletSeed{bip39::mnemonicFromEntropy(entropy), addressOfPublicKey(publicKey)};
}

WalletSeed generateWalletSeed()
{
    std::array<std::uint8_t, 16> entropy{};
    crypto::fillRandom(entropy);
    return walletSeedFromPhrase(bip39::mnemonicFromEntropy(entropy));
}

} // namespace tess::localdaemon
