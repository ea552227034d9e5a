#pragma once

// Everything that must be recoverable from the wallet seed alone is sealed under a key derived from the
// normalised seed phrase: AES-256-GCM in its combined form (12-byte nonce, ciphertext, 16-byte tag, no
// additional data). Each purpose has its own key-derivation label, so one seed gives unrelated keys.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

// The purposes that derive a key from the seed. Each label is written once, in the .cpp file; a label
// may never change once data has been sealed with it.
enum class TessellariumSeedKeyPurpose {
    recoveryLocator,
    recoveryBundle,
    commonDocumentsManifest,
    commonDocumentsPayload,
    // The keyed digest that names a seed in the bundle authentication cache, so that the cache file
    // holds no plain hash of the seed words.
    recoveryAuthenticationCache,
};

std::string_view seedKeyDerivationLabel(TessellariumSeedKeyPurpose purpose);

inline constexpr std::size_t kSeedSealedBoxOverhead = 28;

// The 32-byte key of HKDF-SHA256 (no salt) over the normalised phrase, with the purpose's label as info.
std::vector<std::uint8_t> seedDerivedKey(std::string_view seedPhrase, TessellariumSeedKeyPurpose purpose);

// The combined box of the plaintext under the seed key of the purpose, with a fresh random nonce.
std::vector<std::uint8_t> sealWithSeedDerivedKey(std::span<const std::uint8_t> plaintext, std::string_view seedPhrase,
                                                 TessellariumSeedKeyPurpose purpose);
// The same in place: `buffer` holds kSeedSealedNonceRoom bytes of room and then the plaintext, and
// ends as the sealed box, so a large plaintext is never held twice.
inline constexpr std::size_t kSeedSealedNonceRoom = 12;
void sealInPlaceWithSeedDerivedKey(std::vector<std::uint8_t>& buffer, std::string_view seedPhrase,
                                   TessellariumSeedKeyPurpose purpose);
// The plaintext of a combined box sealed with the same seed (up to normalisation) and purpose. A box
// shorter than 28 bytes throws crypto::CryptoError invalidInputLength; a wrong seed, purpose or altered
// byte throws crypto::CryptoError authenticationFailed. Nothing unverified is ever returned.
std::vector<std::uint8_t> openWithSeedDerivedKey(std::span<const std::uint8_t> box, std::string_view seedPhrase,
                                                 TessellariumSeedKeyPurpose purpose);

// The same where the box lies: the plaintext is a view into `box`, whose bytes are opened in place,
// so a large box is never held twice. Fails as openWithSeedDerivedKey does.
std::span<const std::uint8_t> openInPlaceWithSeedDerivedKey(std::span<std::uint8_t> box,
                                                            std::string_view seedPhrase,
                                                            TessellariumSeedKeyPurpose purpose);

// The text that names a seed without revealing it: HMAC-SHA256 of a fixed text under the seed key of the
// authentication cache, as 64 lower-case hexadecimal digits. Unlike a plain digest of the seed words, a
// copy of the cache file gives no fast test of guessed phrases against other data.
std::string recoveryAuthenticationSeedFingerprint(std::string_view seedPhrase);

} // namespace tess
