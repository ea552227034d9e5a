/*
 * Loads or creates the device ID in the keychain and derives the account ID from a seed phrase.
 * loadOrCreateDeviceID holds one process-wide lock while it tries the current item, then the
 * legacy item, then a fresh random ID, and it reads back what it wrote before returning it. The
 * keychain helpers take no lock themselves, so a new caller must hold storeLock() around its whole
 * read and write sequence. The seed functions are plain text work apart from the keychain, and
 * their hex helper also serves the login token.
 */
#include "renterd/account/TessellariumAccountDeviceIdentityStore.h"

#include "core/KeychainItemQueries.h"
#include "core/UUID.h"
#include "platform/base/Crypto.h"
#include "platform/base/Utf8.h"

#include <cstdio>
#include <mutex>
#include <optional>

namespace tess {

namespace {

// Fixed once accounts exist; the login token has a label of its own.
constexpr std::string_view kAccountIDLabel = kAccountIDDerivationLabel;
// The length check catches a character added to or lost from the label, though not a same-length
// edit; either would give existing seeds a different account ID.
static_assert(kAccountIDLabel.size() == 26);

std::mutex& storeLock()
{
    static std::mutex lock;
    return lock;
}

// An absent item is an ordinary answer, nullopt; other keychain failures throw. Bytes that are not
// UTF-8 throw too instead of counting as absent, so the caller does not replace an item it could
// not read.
std::optional<std::string> readItem(const KeychainAttributes& query)
{
    KeychainMatch match;
    const OSStatus status = SecItemCopyMatching(query, &match);
    if (status == errSecItemNotFound)
        return std::nullopt;
    if (status != errSecSuccess)
        throw TessellariumAccountDeviceIdentityStoreError::keychainFailure(status);
    // Every read of the store reports the current item's name, the legacy one's too.
    if (!match.data || !isWellFormedUtf8(std::string_view(reinterpret_cast<const char*>(match.data->data()),
                                                          match.data->size())))
        throw TessellariumAccountDeviceIdentityStoreError::unreadableKeychainValue(
            std::string(kAccountDeviceIdentityAccount));
    return std::string(match.data->begin(), match.data->end());
}

KeychainAttributes currentQuery()
{
    return keychainItemQuery(kAccountDeviceKeychainService, kAccountDeviceIdentityAccount);
}

std::optional<std::string> readCurrentIdentity()
{
    auto query = currentQuery();
    query[std::string(kSecReturnData)] = true;
    query[std::string(kSecMatchLimit)] = std::string(kSecMatchLimitOne);
    return readItem(query);
}

// Updates first and adds only when there is nothing to update, so the accessibility attribute is
// set on newly added items alone.
void writeCurrentIdentity(const std::string& deviceID)
{
    const KeychainData data(deviceID.begin(), deviceID.end());
    const OSStatus updated = SecItemUpdate(currentQuery(), {{std::string(kSecValueData), data}});
    if (updated == errSecSuccess)
        return;
    if (updated != errSecItemNotFound)
        throw TessellariumAccountDeviceIdentityStoreError::keychainFailure(updated);
    auto attributes = currentQuery();
    attributes[std::string(kSecValueData)] = data;
    attributes[std::string(kSecAttrAccessible)] =
        std::string(kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);
    // A duplicate means another writer added the item after the update found none. It is let
    // through because the caller's read-back then sees which value was stored and throws when it
    // is a different one.
    const OSStatus added = SecItemAdd(attributes);
    if (added != errSecSuccess && added != errSecDuplicateItem)
        throw TessellariumAccountDeviceIdentityStoreError::keychainFailure(added);
}

// A UUID's text has 36 characters, 4 of them hyphens. Dropping those leaves 32 digits, and the
// 4-character prefix brings the length to the 36 that isWellFormedAccountDeviceID asks for.
std::string newDeviceID()
{
    std::string id = "mac_";
    for (const char c : UUID::random().uuidString())
        if (c != '-')
            id += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    return id;
}

} // namespace

TessellariumAccountDeviceIdentityStoreError::TessellariumAccountDeviceIdentityStoreError(Kind kind,
                                                                                         std::string itemName,
                                                                                         OSStatus status)
    : kind_(kind), itemName_(std::move(itemName)), status_(status)
{
    switch (kind_) {
    case Kind::unreadableKeychainValue:
        description_ = "The keychain item " + itemName_ + " could not be read.";
        break;
    case Kind::keychainFailure:
        description_ = "The keychain failed with status " + std::to_string(status_) + ".";
        break;
    case Kind::migrationReadbackFailed:
        description_ = "Tessellarium could not verify the migrated account device identity.";
        break;
    }
}

TessellariumAccountDeviceIdentityStoreError
TessellariumAccountDeviceIdentityStoreError::unreadableKeychainValue(std::string itemName)
{
    return {Kind::unreadableKeychainValue, std::move(itemName), 0};
}

TessellariumAccountDeviceIdentityStoreError
TessellariumAccountDeviceIdentityStoreError::keychainFailure(OSStatus status)
{
    return {Kind::keychainFailure, {}, status};
}

TessellariumAccountDeviceIdentityStoreError
TessellariumAccountDeviceIdentityStoreError::migrationReadbackFailed()
{
    return {Kind::migrationReadbackFailed, {}, 0};
}

bool isWellFormedAccountDeviceID(std::string_view deviceID)
{
    if (deviceID.size() != 36 || !deviceID.starts_with("mac_"))
        return false;
    for (const char c : deviceID.substr(4))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

std::vector<std::string> hexDigitPairsOfData(const std::vector<std::uint8_t>& bytes)
{
    std::vector<std::string> pairs;
    pairs.reserve(bytes.size());
    for (const auto byte : bytes) {
        // Room for two digits and the NUL that snprintf writes; the length 2 below leaves the NUL
        // out, so byte 10 gives "0a".
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned>(byte));
        pairs.emplace_back(pair, 2);
    }
    return pairs;
}

std::string deriveAccountID(std::string_view seedText)
{
    const auto key = crypto::hkdfSha256(crypto::bytesOf(seedText), {}, crypto::bytesOf(kAccountIDLabel), 32);
    std::string id;
    for (const auto& pair : hexDigitPairsOfData(key))
        id += pair;
    return id;
}

std::string canonicalAccountSeedPhrase(std::string_view seedPhrase)
{
    std::string canonical;
    std::string word;
    // Ignoring an empty word is what removes leading, trailing and repeated whitespace: " Alpha \t
    // BETA" becomes "alpha beta".
    const auto flush = [&] {
        if (word.empty())
            return;
        if (!canonical.empty())
            canonical += ' ';
        canonical += word;
        word.clear();
    };
    for (const char c : seedPhrase) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            flush();
            continue;
        }
        // The POSIX locale lower-cases ASCII letters only.
        word += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    flush();
    return canonical;
}

TessellariumAccountDeviceIdentityStore::TessellariumAccountDeviceIdentityStore(
    std::function<void()> logMigration)
    : logMigration_(std::move(logMigration))
{
}

// A current item with readable but malformed text is no error: the search goes on and the item is
// overwritten.
std::string TessellariumAccountDeviceIdentityStore::loadOrCreateDeviceID() const
{
    bool migrated = false;
    std::string deviceID;
    {
        std::lock_guard held(storeLock());
        if (auto current = readCurrentIdentity(); current && isWellFormedAccountDeviceID(*current))
            return *current;
        const auto legacy = readItem(
            legacyKeychainReadQuery(kAccountDeviceKeychainService, kLegacyAccountDeviceIdentityAccount));
        if (legacy && isWellFormedAccountDeviceID(*legacy)) {
            writeCurrentIdentity(*legacy);
            const auto back = readCurrentIdentity();
            if (!back || *back != *legacy)
                throw TessellariumAccountDeviceIdentityStoreError::migrationReadbackFailed();
            // The legacy item goes only after the copy has been read back, so a failure before
            // this point loses no ID. If the deletion itself fails, this call throws, but the next
            // one finds the current item and returns the same ID.
            const OSStatus removed = SecItemDelete(
                legacyKeychainItemQuery(kAccountDeviceKeychainService, kLegacyAccountDeviceIdentityAccount));
            if (removed != errSecSuccess && removed != errSecItemNotFound)
                throw TessellariumAccountDeviceIdentityStoreError::keychainFailure(removed);
            deviceID = *legacy;
            migrated = true;
        } else {
            deviceID = newDeviceID();
            writeCurrentIdentity(deviceID);
            if (readCurrentIdentity() != deviceID)
                throw TessellariumAccountDeviceIdentityStoreError::unreadableKeychainValue(
                    std::string(kAccountDeviceIdentityAccount));
        }
    }
    // Runs after the lock is released, because the mutex is not recursive and a callback that
    // asked for the device ID would otherwise deadlock.
    if (migrated && logMigration_)
        logMigration_();
    return deviceID;
}

} // namespace tess
