#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tess {

class RenterdService;
class TessellariumOwnerMutationFreezeGate;

// The fingerprint of a seed phrase: SHA-256, in lower-case hex, of its words split at white space and
// line breaks, joined by single spaces and lower-cased. The phrase itself is never kept or shown.
std::string walletSeedFingerprint(std::string_view seedPhrase);

// How the current seed is read: under the owner freeze straight from its keychain item (nothing is
// migrated or written), otherwise through the daemon service (which may move a legacy copy once).
struct WalletSeedPhraseReaders {
    std::function<std::optional<std::string>()> readUnderOwnerFreeze;
    std::function<std::optional<std::string>()> readThroughService;
};

// Throws RenterdServiceError seedGenerationFailed when no seed is stored; read errors pass unchanged.
std::string currentWalletSeedFingerprint(bool ownerFreezeIsActive, const WalletSeedPhraseReaders& readers);
std::string currentWalletSeedFingerprint(RenterdService& service, const TessellariumOwnerMutationFreezeGate& gate);

// The eight-character form the saved-setup list shows: "ABCD-1234" ("0000-0000" for none; short
// texts are padded with "0").
std::string shortFingerprintText(const std::optional<std::string>& fingerprint);

} // namespace tess
