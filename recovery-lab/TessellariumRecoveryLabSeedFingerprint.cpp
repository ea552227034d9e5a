#include "recovery-lab/TessellariumRecoveryLabSeedFingerprint.h"

#include "core/TessellariumSeedPhraseWords.h"
#include "platform/base/Crypto.h"

namespace tess {

namespace {

// Fixed once shown: a change would make every saved setup look like another seed's.
constexpr std::string_view kFingerprintKeyLabel = "Tessellarium Recovery Lab seed fingerprint key v1";
constexpr std::size_t kShownHexDigits = 12;

} // namespace

std::string recoveryLabSeedFingerprint(std::string_view seedPhrase)
{
    const auto normalized = normalizedSeedPhrase(seedPhrase);
    const auto key =
        crypto::hkdfSha256(crypto::bytesOf(normalized), {}, crypto::bytesOf(kFingerprintKeyLabel), 32);
    const auto mac = crypto::hmacSha256(key, crypto::bytesOf(normalized));
    return crypto::lowerHex(mac).substr(0, kShownHexDigits);
}

} // namespace tess
