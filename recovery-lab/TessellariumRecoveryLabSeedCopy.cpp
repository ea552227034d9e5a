/*
 * Seals a seed phrase into a single file with AES-256-GCM and opens it again under a 32-byte key
 * kept apart in the keychain. The phrase is normalised both before sealing and after opening, so
 * comparisons and fingerprints work on one form. Opening needs the key and the additional data
 * used for sealing. The read-back check and the fingerprint both go through the same reader: the
 * check turns a missing file into an error, while the fingerprint turns each failure into an empty
 * result.
 */
#include "recovery-lab/TessellariumRecoveryLabSeedCopy.h"

#include "core/BackupEngineError.h"
#include "core/KeychainItemQueries.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Crypto.h"
#include "recovery-lab/TessellariumRecoveryLabSeedFingerprint.h"

#include <string_view>

namespace tess {

namespace {

// Service and account together find the keychain item. Changing either makes the search miss, so a
// new key would be made and the copies already on disk would no longer open.
constexpr std::string_view kSealingKeyService = "io.quorvatel.Tessellarium.recovery-lab";
constexpr std::string_view kSealingKeyAccount = "saved-setup-seed-sealing-key-v1";
// Binds a box to its purpose, so that no other sealed record of the program opens as a seed copy.
constexpr std::string_view kAdditionalData = "tessellarium-saved-setup-seed-copy-v1";

[[noreturn]] void refuse(const std::string& message)
{
    throw BackupEngineError::stageFailed("Recovery Lab archive", message);
}

} // namespace

std::vector<std::uint8_t> savedSetupSealingKeyFromKeychain()
{
    auto query = keychainItemQuery(kSealingKeyService, kSealingKeyAccount);
    auto read = query;
    read[std::string(kSecReturnData)] = true;
    read[std::string(kSecMatchLimit)] = std::string(kSecMatchLimitOne);
    KeychainMatch match;
    auto status = SecItemCopyMatching(read, &match);
    if (status == errSecSuccess && match.data && match.data->size() == 32)
        return *match.data;
    // An item of another size, say 31 bytes, is refused and not replaced: a fresh key stored over
    // it could not open the copies sealed earlier. Only a missing item leads to a new key.
    if (status == errSecSuccess)
        refuse("The saved-setup sealing key in Keychain is damaged.");
    if (status != errSecItemNotFound)
        refuse("Keychain refused the saved-setup sealing key (status " + std::to_string(status) + ").");
    const auto key = crypto::randomBytes(32);
    auto attributes = query;
    attributes[std::string(kSecValueData)] = KeychainData(key.begin(), key.end());
    attributes[std::string(kSecAttrAccessible)] =
        std::string(kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);
    status = SecItemAdd(attributes);
    // Another caller stored a key between the search and the add. Reading again returns that key
    // and drops the one made here, so both callers seal under the same key.
    if (status == errSecDuplicateItem)
        return savedSetupSealingKeyFromKeychain();
    if (status != errSecSuccess)
        refuse("Keychain refused to keep the saved-setup sealing key (status " + std::to_string(status) +
               ").");
    return {key.begin(), key.end()};
}

void writeSealedSavedSetupSeedCopy(const std::filesystem::path& file, const std::string& phrase,
                                   const std::vector<std::uint8_t>& key)
{
    const auto normalized = normalizedSeedPhrase(phrase);
    if (normalized.empty())
        refuse("The saved setup seed copy is empty.");
    const auto box = crypto::aes256GcmSealWithRandomNonce(key, crypto::bytesOf(normalized),
                                                          crypto::bytesOf(kAdditionalData));
    const auto combined = box.combined();
    writeFileAtomically(
        file, std::string_view(reinterpret_cast<const char*>(combined.data()), combined.size()), 0600);
}

void requireSavedSetupSeedCopyReadsBack(const std::filesystem::path& file, const std::string& phrase,
                                        const std::vector<std::uint8_t>& key)
{
    const auto read = readSealedSavedSetupSeedCopy(file, key);
    if (!read)
        refuse("The saved setup seed copy could not be read.");
    if (*read != normalizedSeedPhrase(phrase))
        refuse("Copied seed phrase did not match the active Keychain seed.");
}

std::optional<std::string> readSealedSavedSetupSeedCopy(const std::filesystem::path& file,
                                                        const std::vector<std::uint8_t>& key)
{
    std::error_code error;
    // symlink_status does not follow links, so a symbolic link gives none just as a missing file
    // does, even when it points to a regular file. The error argument keeps a failed lookup from
    // throwing.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(file, error)))
        return std::nullopt;
    std::vector<std::uint8_t> bytes;
    try {
        bytes = readWholeFileBytes(file);
    } catch (const std::exception&) {
        refuse("The saved setup seed copy could not be read.");
    }
    // Nonce (12) and tag (16) at least.
    if (bytes.size() <= 28)
        refuse("The saved setup seed copy is damaged.");
    crypto::Bytes opened;
    // GCM checks its tag while opening, so a wrong key, altered bytes and other additional data
    // all end in this one refusal.
    try {
        opened = crypto::aes256GcmOpen(key, crypto::AesGcmSealedBox::fromCombined(bytes),
                                       crypto::bytesOf(kAdditionalData));
    } catch (...) {
        refuse("The saved setup seed copy does not open with this Mac's Keychain.");
    }
    return normalizedSeedPhrase(
        std::string_view(reinterpret_cast<const char*>(opened.data()), opened.size()));
}

std::optional<std::string>
seedFingerprintOfSealedSeedCopy(const std::filesystem::path& file,
                                const std::function<std::vector<std::uint8_t>()>& key)
{
    // The key is fetched inside the try, so a keychain refusal also ends as none. Without a key
    // function the file is not touched.
    try {
        if (!key)
            return std::nullopt;
        const auto phrase = readSealedSavedSetupSeedCopy(file, key());
        if (!phrase || phrase->empty())
            return std::nullopt;
        return recoveryLabSeedFingerprint(*phrase);
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace tess
