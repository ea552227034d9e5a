#pragma once

#include "platform/keychain/Keychain.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <qcoro/qcorotask.h>

// The active wallet seed in the keychain: one lock, one process-wide cache in front of the item, and
// the one-time moves of copies older versions kept. Nothing here ever logs or shows a seed.
namespace tess {

struct RenterdLaunchConfiguration;

inline constexpr std::string_view kWalletSeedKeychainService = "io.quorvatel.Tessellarium.wallet-seed";
inline constexpr std::string_view kActiveWalletSeedAccount = "active-wallet-seed-v2";
inline constexpr std::string_view kLegacyActiveWalletSeedAccount = "active-wallet-seed-v1";
inline constexpr std::string_view kLegacyRenterdKeychainService = "io.quorvatel.Tessellarium.renterd";
inline constexpr std::string_view kLegacyRenterdSeedAccount = "wallet-seed-phrase";
inline constexpr std::string_view kLegacyRenterdAPIPasswordAccount = "api-password";
inline constexpr std::string_view kLegacyWalletSeedFileName = "renterd-wallet-seed-phrase.txt";

// Serialises every access to the active seed item and the cache. Not recursive.
std::mutex& walletSeedLock();

// Item primitives; they take no lock.
std::optional<std::string> readWalletSeedKeychainItem(const KeychainAttributes& readQuery);
std::optional<std::string> readActiveWalletSeedItem();
void writeActiveWalletSeedItem(const std::string& text);

// The active seed, normalised, straight from the keychain (no cache, no migration, no write).
std::optional<std::string> readActiveWalletSeedPhrase();
// The caller holds walletSeedLock. Moves the legacy active item into the active one when needed.
std::optional<std::string> readActiveWalletSeedMigratingLegacyItem();
// Through the cache; the first successful read fills it.
std::optional<std::string> readCachedActiveWalletSeed();
// The same, off the main thread.
QCoro::Task<std::optional<std::string>> loadCachedActiveWalletSeed();
// Writes, reads back and compares, removes the legacy active item, fills the cache.
void storeActiveWalletSeed(const std::string& text);
void deleteActiveWalletSeed();
void storeArchivedWalletSeed(const std::string& text);

// The ordinary read of the service: the cached seed, else a copy from the legacy private file or the
// legacy daemon secret, moved into the keychain (verified before its source is removed).
std::optional<std::string> activeWalletSeedPhrase(const RenterdLaunchConfiguration& configuration);

// Forgets the cache, as at process start (tests that replace the keychain folder).
void resetActiveWalletSeedCache();

// The data directory's Private folder (0700, tightened when it exists).
void ensureDataDirectoryPrivateFolder(const std::filesystem::path& dataDirectory);
// One text file of Private, trimmed; set to 0600; none when missing or blank. Bytes that are not
// UTF-8 throw std::filesystem::filesystem_error (illegal byte sequence), the file left as it was.
std::optional<std::string> readPrivateTextFile(std::string_view name,
                                               const std::filesystem::path& dataDirectory);

std::optional<std::string> readLegacyRenterdKeychainSecret(std::string_view account);
void deleteLegacyRenterdKeychainSecret(std::string_view account);

} // namespace tess
