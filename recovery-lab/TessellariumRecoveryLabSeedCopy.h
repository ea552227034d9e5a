#pragma once

// The wallet seed of a saved setup. An archive never holds the phrase in the clear: it holds an
// owner-only file sealed (AES-256-GCM) under a key that lives only in the keychain, so the archive
// folder alone, copied or read by another user, gives nothing away. Nothing here logs a seed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tess {

inline constexpr const char* kSavedSetupSeedCopyFileName = "ArchivedWalletSeed.sealed";

// The sealing key of this installation's saved setups (32 bytes): read from the keychain, or made and
// stored there on first use. Throws when the keychain refuses.
std::vector<std::uint8_t> savedSetupSealingKeyFromKeychain();

// Writes the normalised phrase sealed under the key, owner-only (0600), through a temporary file
// renamed into place. An empty phrase is refused.
void writeSealedSavedSetupSeedCopy(const std::filesystem::path& file, const std::string& phrase,
                                   const std::vector<std::uint8_t>& key);

// A capture's seed copy counts as made only once it reads back: the file is opened with the key the
// keychain holds now (`key`, read again after the write), as every later reader opens it, and must give
// the phrase. Its read and open refusals pass on; another phrase is refused.
void requireSavedSetupSeedCopyReadsBack(const std::filesystem::path& file, const std::string& phrase,
                                        const std::vector<std::uint8_t>& key);

// The phrase of a sealed copy; none when the file is missing. A copy that does not open under the key
// (another installation's, or altered) throws.
std::optional<std::string> readSealedSavedSetupSeedCopy(const std::filesystem::path& file,
                                                        const std::vector<std::uint8_t>& key);

// The Recovery Lab's fingerprint of the seed of a sealed copy (recoveryLabSeedFingerprint); none when it cannot be read or
// is empty. Never throws.
std::optional<std::string>
seedFingerprintOfSealedSeedCopy(const std::filesystem::path& file,
                                const std::function<std::vector<std::uint8_t>()>& key);

} // namespace tess
