/*
 * Derives an AES-256 key from a seed phrase and a purpose, and seals or opens boxes with it,
 * either into a new buffer or in place. The key is derived again on each call and not stored, so a
 * box opens only with the purpose it was sealed for and a phrase that normalises alike.
 */
#include "engine/recovery/TessellariumRecoverySealing.h"

#include "core/TessellariumSeedPhraseWords.h"
#include "platform/base/Crypto.h"

namespace tess {

std::string_view seedKeyDerivationLabel(TessellariumSeedKeyPurpose purpose)
{
    // There is no default case, so a compiler that warns of unhandled enumerators points here when
    // a purpose is added without its label.
    switch (purpose) {
    case TessellariumSeedKeyPurpose::recoveryLocator:
        return "io.quorvatel.tessellarium.recovery-locator.v1";
    case TessellariumSeedKeyPurpose::recoveryBundle:
        return "io.quorvatel.tessellarium.recovery-bundle.v1";
    case TessellariumSeedKeyPurpose::commonDocumentsManifest:
        return "io.quorvatel.tessellarium.common-documents-manifest.v1";
    case TessellariumSeedKeyPurpose::commonDocumentsPayload:
        return "io.quorvatel.tessellarium.common-documents-payload.v1";
    case TessellariumSeedKeyPurpose::recoveryAuthenticationCache:
        return "io.quorvatel.tessellarium.recovery-authentication-cache.v1";
    }
    return {};
}

std::vector<std::uint8_t> seedDerivedKey(std::string_view seedPhrase, TessellariumSeedKeyPurpose purpose)
{
    // Sealing, opening and the fingerprint all get their key here, so this one step decides which
    // spellings of a phrase count as the same seed.
    const std::string normalized = normalizedSeedPhrase(seedPhrase);
    return crypto::hkdfSha256(crypto::bytesOf(normalized), {}, crypto::bytesOf(seedKeyDerivationLabel(purpose)),
                              crypto::kAes256KeyByteCount);
}

std::vector<std::uint8_t> sealWithSeedDerivedKey(std::span<const std::uint8_t> plaintext, std::string_view seedPhrase,
                                                 TessellariumSeedKeyPurpose purpose)
{
    const auto key = seedDerivedKey(seedPhrase, purpose);
    return crypto::aes256GcmSealCombinedWithRandomNonce(key, plaintext);
}

void sealInPlaceWithSeedDerivedKey(std::vector<std::uint8_t>& buffer, std::string_view seedPhrase,
                                   TessellariumSeedKeyPurpose purpose)
{
    const auto key = seedDerivedKey(seedPhrase, purpose);
    // The buffer grows only by the tag: a plaintext of 100 bytes arrives as 112 with its nonce
    // room and leaves as a box of 128.
    crypto::aes256GcmSealCombinedInPlaceWithRandomNonce(key, buffer);
}

std::vector<std::uint8_t> openWithSeedDerivedKey(std::span<const std::uint8_t> box, std::string_view seedPhrase,
                                                 TessellariumSeedKeyPurpose purpose)
{
    // 28 is the 12-byte nonce and the 16-byte tag. A box of exactly 28 bytes passes and can hold
    // an empty plaintext; one of 27 is refused before any key is derived.
    if (box.size() < kSeedSealedBoxOverhead)
        throw crypto::CryptoError(crypto::CryptoError::Kind::invalidInputLength);
    const auto key = seedDerivedKey(seedPhrase, purpose);
    return crypto::aes256GcmOpenCombined(key, box);
}

std::span<const std::uint8_t> openInPlaceWithSeedDerivedKey(std::span<std::uint8_t> box,
                                                            std::string_view seedPhrase,
                                                            TessellariumSeedKeyPurpose purpose)
{
    if (box.size() < kSeedSealedBoxOverhead)
        throw crypto::CryptoError(crypto::CryptoError::Kind::invalidInputLength);
    const auto key = seedDerivedKey(seedPhrase, purpose);
    // The result points into `box`, so the caller must keep that memory alive and unchanged while
    // reading it.
    return crypto::aes256GcmOpenCombinedInPlace(key, box);
}

std::string recoveryAuthenticationSeedFingerprint(std::string_view seedPhrase)
{
    const auto key = seedDerivedKey(seedPhrase, TessellariumSeedKeyPurpose::recoveryAuthenticationCache);
    // The same seed must give the same digest in every run, so this text is as fixed as the
    // labels: changing it would leave stored fingerprints unmatched.
    const auto digest = crypto::hmacSha256(key, crypto::bytesOf("seed fingerprint"));
    return crypto::lowerHex(digest);
}

} // namespace tess
