/*
 * Keeps the active wallet seed in one keychain item with a process-wide cache in front of it, and
 * moves older copies into that item. Reads go through the cache, which on first use reads the
 * active item and, failing that, migrates the legacy one; activeWalletSeedPhrase then falls back
 * to a private file and an older daemon secret. Each move writes the new item, reads it back and
 * only then removes its source, so an interruption leaves at least one copy. The item and the
 * cache share one non-recursive lock: the item primitives expect the caller to hold it, while the
 * store, delete and cached read functions take it themselves.
 */
#include "renterd/seed/RenterdWalletSeedCustody.h"

#include "core/KeychainItemQueries.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "core/runtime/RunDetached.h"
#include "platform/base/AsciiText.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Utf8.h"
#include "renterd/RenterdActivityLog.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/RenterdServiceFailures.h"
#include "renterd/RenterdText.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"

#include <sys/stat.h>

namespace tess {

namespace {

// isLoaded tells "not read yet" from "read, and there is no seed"; both have an empty cachedValue.
struct ActiveWalletSeedCache {
    bool isLoaded = false;
    std::optional<std::string> cachedValue;
};

// Guarded by walletSeedLock().
ActiveWalletSeedCache& activeWalletSeedCache()
{
    static ActiveWalletSeedCache cache;
    return cache;
}

KeychainAttributes legacyRenterdSecretQuery(std::string_view account)
{
    return {
        {std::string(kSecClass), std::string(kSecClassGenericPassword)},
        {std::string(kSecAttrService), std::string(kLegacyRenterdKeychainService)},
        {std::string(kSecAttrAccount), std::string(account)},
    };
}

bool holdsUtf8Text(const KeychainData& data)
{
    return isWellFormedUtf8(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// An item that is already gone counts as deleted, so a removal can be repeated after an
// interrupted run.
void deleteTolerantly(const KeychainAttributes& query)
{
    const auto status = SecItemDelete(query);
    if (status != errSecSuccess && status != errSecItemNotFound)
        throw RenterdServiceError::keychainFailure(status);
}

// Built from the standardised path, so the folder that is created and the one that is read agree
// however the data directory was spelled.
std::filesystem::path privateFolderOf(const std::filesystem::path& dataDirectory)
{
    return std::filesystem::path(standardizedFilePath(dataDirectory.string())) / kRenterdPrivateFolderName;
}

} // namespace

std::mutex& walletSeedLock()
{
    static std::mutex lock;
    return lock;
}

// None means only that the item does not exist. Any other keychain status, and data that is
// missing, empty or not UTF-8, throws, because a caller that took a failed read for "no seed"
// could go on to create a different one.
std::optional<std::string> readWalletSeedKeychainItem(const KeychainAttributes& readQuery)
{
    KeychainMatch match;
    const auto status = SecItemCopyMatching(readQuery, &match);
    if (status == errSecItemNotFound)
        return std::nullopt;
    if (status != errSecSuccess)
        throw RenterdServiceError::keychainFailure(status);
    if (!match.data || !holdsUtf8Text(*match.data) || match.data->empty())
        throw RenterdServiceError::withText(RenterdServiceError::Kind::unreadableLegacyKeychainSecret,
                                            std::string(kActiveWalletSeedAccount));
    return std::string(match.data->begin(), match.data->end());
}

std::optional<std::string> readActiveWalletSeedItem()
{
    auto query = keychainItemQuery(kWalletSeedKeychainService, kActiveWalletSeedAccount);
    query[std::string(kSecReturnData)] = true;
    query[std::string(kSecMatchLimit)] = std::string(kSecMatchLimitOne);
    return readWalletSeedKeychainItem(query);
}

// Updates first and adds only when there is nothing to update, so an existing item is changed in
// place and is not deleted on the way.
void writeActiveWalletSeedItem(const std::string& text)
{
    const auto query = keychainItemQuery(kWalletSeedKeychainService, kActiveWalletSeedAccount);
    const KeychainData data(text.begin(), text.end());
    const KeychainAttributes update = {{std::string(kSecValueData), data}};
    auto status = SecItemUpdate(query, update);
    if (status == errSecSuccess)
        return;
    if (status == errSecItemNotFound) {
        auto attributes = query;
        attributes[std::string(kSecValueData)] = data;
        // Set only when the item is added; an update changes the data alone.
        attributes[std::string(kSecAttrAccessible)] =
            std::string(kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);
        status = SecItemAdd(attributes);
        if (status == errSecSuccess)
            return;
        // Another writer added the item in between: it exists now, so update it once more.
        if (status == errSecDuplicateItem) {
            status = SecItemUpdate(query, update);
            if (status == errSecSuccess)
                return;
        }
    }
    throw RenterdServiceError::keychainFailure(status);
}

// The lock covers just the keychain read. A missing item gives none, but an item that normalises
// to nothing throws, so a blank seed is not mistaken for an absent one.
std::optional<std::string> readActiveWalletSeedPhrase()
{
    std::optional<std::string> text;
    {
        std::lock_guard lock(walletSeedLock());
        text = readActiveWalletSeedItem();
    }
    if (!text)
        return std::nullopt;
    auto normalized = normalizedSeedPhrase(*text);
    if (normalized.empty())
        throw RenterdServiceError::withText(RenterdServiceError::Kind::persistedStateUnreadable,
                                            "The existing active Tessellarium seed was empty.");
    return normalized;
}

// An active item ends the search at once, so a legacy item left by an interrupted move cannot
// replace it.
std::optional<std::string> readActiveWalletSeedMigratingLegacyItem()
{
    if (auto active = readActiveWalletSeedItem())
        return active;
    std::optional<std::string> legacy;
    try {
        legacy = readWalletSeedKeychainItem(
            legacyKeychainReadQuery(kWalletSeedKeychainService, kLegacyActiveWalletSeedAccount));
    } catch (const RenterdServiceError& error) {
        // These two statuses mean the item may exist but cannot be opened by this process now.
        // They become a message for the user, while other failures pass through unchanged; either
        // way nothing has been written or deleted.
        if (error.kind() == RenterdServiceError::Kind::keychainFailure &&
            (error.integer() == errSecAuthFailed || error.integer() == errSecInteractionNotAllowed))
            throw RenterdServiceError::withText(
                RenterdServiceError::Kind::persistedStateUnreadable,
                "The saved Tessellarium seed belongs to an older app signature and needs one verified "
                "migration "
                "before Ziz3 Oreve can start. Tessellarium kept the existing seed and refused to create a "
                "replacement.");
        throw;
    }
    if (!legacy)
        return std::nullopt;
    writeActiveWalletSeedItem(*legacy);
    const auto readBack = readActiveWalletSeedItem();
    // The comparison is byte for byte, with no normalising, and a mismatch leaves the legacy item
    // in place.
    if (!readBack || *readBack != *legacy)
        seedFailure("Tessellarium could not verify the migrated data-protection Keychain seed.");
    deleteTolerantly(legacyKeychainItemQuery(kWalletSeedKeychainService, kLegacyActiveWalletSeedAccount));
    logRenterdAction("Migrated the active Tessellarium seed to the signed data-protection Keychain without "
                     "changing the seed.");
    return legacy;
}

// The lock is held through the read and any migration, so concurrent callers wait and then share
// one result. If the read throws, isLoaded stays false and the next call tries again. An absent
// seed is remembered too, until a store, a delete or a reset changes the cache.
std::optional<std::string> readCachedActiveWalletSeed()
{
    std::lock_guard lock(walletSeedLock());
    auto& cache = activeWalletSeedCache();
    if (cache.isLoaded)
        return cache.cachedValue;
    auto value = readActiveWalletSeedMigratingLegacyItem();
    cache.cachedValue = value;
    cache.isLoaded = true;
    return value;
}

QCoro::Task<std::optional<std::string>> loadCachedActiveWalletSeed()
{
    const auto read = [] { return readCachedActiveWalletSeed(); };
    auto seed = co_await runDetached(read);
    co_return seed;
}

// Saves the text exactly as given, so callers that want the normalised form pass it in. The caller
// must not hold walletSeedLock. The cache is filled last, once the item has been read back and the
// legacy one removed.
void storeActiveWalletSeed(const std::string& text)
{
    std::lock_guard lock(walletSeedLock());
    writeActiveWalletSeedItem(text);
    const auto readBack = readActiveWalletSeedItem();
    if (!readBack || *readBack != text)
        seedFailure("Tessellarium could not verify the active seed in Keychain.");
    deleteTolerantly(legacyKeychainItemQuery(kWalletSeedKeychainService, kLegacyActiveWalletSeedAccount));
    auto& cache = activeWalletSeedCache();
    cache.cachedValue = text;
    cache.isLoaded = true;
}

void deleteActiveWalletSeed()
{
    std::lock_guard lock(walletSeedLock());
    deleteTolerantly(keychainItemQuery(kWalletSeedKeychainService, kActiveWalletSeedAccount));
    // The legacy item has to go as well, or the next uncached read would migrate it and bring the
    // deleted seed back.
    deleteTolerantly(legacyKeychainItemQuery(kWalletSeedKeychainService, kLegacyActiveWalletSeedAccount));
    auto& cache = activeWalletSeedCache();
    cache.cachedValue.reset();
    // Marked as loaded with no value, so the next cached read reports no seed without asking the
    // keychain.
    cache.isLoaded = true;
}

// Normalises first and refuses an empty result before the current active item is touched.
void storeArchivedWalletSeed(const std::string& text)
{
    const auto normalized = normalizedSeedPhrase(text);
    if (normalized.empty())
        seedFailure("The archived Tessellarium seed is empty.");
    storeActiveWalletSeed(normalized);
}

void resetActiveWalletSeedCache()
{
    std::lock_guard lock(walletSeedLock());
    // Clears isLoaded along with the value, so the next read goes to the keychain again.
    activeWalletSeedCache() = {};
}

// Must be called without walletSeedLock, since the functions it uses take that lock. The private
// file is tried before the legacy daemon secret, and the secret is not looked at when the file
// holds text.
std::optional<std::string> activeWalletSeedPhrase(const RenterdLaunchConfiguration& configuration)
{
    if (auto cached = readCachedActiveWalletSeed())
        return normalizedSeedPhrase(*cached);

    const std::filesystem::path dataDirectory = standardizedFilePath(configuration.dataDirectoryPath);
    ensureDataDirectoryPrivateFolder(dataDirectory);
    const auto legacyFile = privateFolderOf(dataDirectory) / kLegacyWalletSeedFileName;
    if (const auto fileText = readPrivateTextFile(kLegacyWalletSeedFileName, dataDirectory)) {
        const auto normalized = normalizedSeedPhrase(*fileText);
        storeActiveWalletSeed(normalized);
        // Answered from the cache that the store has just filled; the comparison with the keychain
        // item itself takes place inside storeActiveWalletSeed.
        const auto readBack = readCachedActiveWalletSeed();
        if (!readBack || *readBack != normalized)
            seedFailure("Tessellarium could not verify the migrated Keychain seed.");
        // Comes after the checks because this may be the last other copy of the seed; a failed
        // removal throws, with the seed already in the keychain.
        std::filesystem::remove(legacyFile);
        logRenterdAction(
            "Migrated the active Tessellarium seed from its legacy private file into this Mac's Keychain.");
        return normalized;
    }

    const auto legacySecret = readLegacyRenterdKeychainSecret(kLegacyRenterdSeedAccount);
    if (!legacySecret)
        return std::nullopt;
    const auto normalized = normalizedSeedPhrase(*legacySecret);
    storeActiveWalletSeed(normalized);
    const auto readBack = readCachedActiveWalletSeed();
    if (!readBack || *readBack != normalized)
        seedFailure("Tessellarium could not verify the migrated Keychain seed.");
    // As with the file, the source is deleted only after the stored seed has matched.
    deleteLegacyRenterdKeychainSecret(kLegacyRenterdSeedAccount);
    return normalized;
}

void ensureDataDirectoryPrivateFolder(const std::filesystem::path& dataDirectory)
{
    ensureOwnerOnlyDirectory(privateFolderOf(dataDirectory));
}

// A path that stat cannot read counts as missing. The UTF-8 check comes before the permission
// change, so a refused file keeps its mode, while a blank file is tightened before none is
// returned.
std::optional<std::string> readPrivateTextFile(std::string_view name,
                                               const std::filesystem::path& dataDirectory)
{
    const std::filesystem::path path =
        standardizedFilePath((privateFolderOf(dataDirectory) / std::string(name)).string());
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return std::nullopt;
    const auto bytes = readWholeFile(path);
    // Read as UTF-8 text: other bytes are no password or seed, and are refused rather than guessed at.
    if (!isWellFormedUtf8(bytes))
        throw std::filesystem::filesystem_error("The file is not UTF-8 text", path,
                                                std::make_error_code(std::errc::illegal_byte_sequence));
    const auto text = asciiTrimmed(bytes);
    // The password is read for every daemon request: a file that is owner-only already is not written.
    if ((status.st_mode & 07777) != 0600)
        std::filesystem::permissions(path,
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::replace);
    if (text.empty())
        return std::nullopt;
    return text;
}

// Unlike readWalletSeedKeychainItem, this returns an existing but empty value as an empty string,
// and its error names the account that was asked for.
std::optional<std::string> readLegacyRenterdKeychainSecret(std::string_view account)
{
    auto query = legacyRenterdSecretQuery(account);
    query[std::string(kSecReturnData)] = true;
    query[std::string(kSecMatchLimit)] = std::string(kSecMatchLimitOne);
    KeychainMatch match;
    const auto status = SecItemCopyMatching(query, &match);
    if (status == errSecItemNotFound)
        return std::nullopt;
    if (status != errSecSuccess)
        throw RenterdServiceError::keychainFailure(status);
    if (!match.data || !holdsUtf8Text(*match.data))
        throw RenterdServiceError::withText(RenterdServiceError::Kind::unreadableLegacyKeychainSecret,
                                            std::string(account));
    return std::string(match.data->begin(), match.data->end());
}

void deleteLegacyRenterdKeychainSecret(std::string_view account)
{
    deleteTolerantly(legacyRenterdSecretQuery(account));
}

} // namespace tess
