#pragma once

#include <string>
#include <string_view>

namespace tess::localdaemon {

// The wallet of a 12-word recovery phrase, derived the way the storage network's wallet derives it:
// entropy -> seed = BLAKE2b-256(entropy) -> key 0 = Ed25519 from BLAKE2b-256(seed || u64le 0) ->
// address = the standard unlock hash of that key, written as 32 bytes of hex followed by the first
// 6 bytes of the hash of those 32 bytes.
struct WalletSeed {
    std::string recoveryPhrase;
    std::string address;

    bool operator==(const WalletSeed&) const = default;
};

// Throws tess::Bip39Error when the phrase is not 12 valid words with a matching checksum.
WalletSeed walletSeedFromPhrase(std::string_view phrase);

// A fresh random 12-word phrase and its address.
WalletSeed generateWalletSeed();

// The address text of a raw 32-byte unlock hash (76 hex characters).
std::string addressText(const unsigned char* unlockHash32);

} // namespace tess::localdaemon
