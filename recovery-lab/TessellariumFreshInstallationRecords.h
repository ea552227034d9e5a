#pragma once

// What a Fresh Installation transaction trusts on disk and how it binds it to itself: authoritative reads
// that never follow a link and refuse an object that changes while used, the durable directory commit,
// the exact listing of a folder, and the HMAC-SHA256 codes keyed with the transaction's 32-byte nonce
// that authenticate the staging intent, the archive receipts, the active seed, an archive's whole tree
// and the inventory of saved setups. Failures are BackupEngineError stageFailed with the stage named at
// each function. The nonce is a secret: nothing here logs or stores it.

#include "engine/model/TessellariumRecoveryEncodedRecords.h"
#include "recovery-lab/TessellariumRecoveryLabArchiveTree.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace tess {

inline constexpr const char* kRecoveryLabAuthorityStage = "Recovery Lab authority";
inline constexpr const char* kFreshInstallationStagingStage = "Fresh Installation archive staging";
inline constexpr const char* kFreshInstallationReceiptStage = "Fresh Installation archive receipt";
inline constexpr const char* kFreshInstallationInventoryStage = "Fresh Installation archive inventory";
inline constexpr const char* kFreshInstallationArchiveStage = "Fresh Installation archive";
inline constexpr const char* kFreshInstallationReceiptFileName = "FreshInstallationArchiveReceipt.json";
inline constexpr std::size_t kAuthoritativeFileBound = 1048576;

// ---- Authoritative files ----

struct AuthoritativeFile {
    std::vector<std::uint8_t> bytes;
    struct stat status {};
};

// A missing file throws std::filesystem::filesystem_error (no such file); an untrustworthy one the
// stage failures of "Recovery Lab authority".
AuthoritativeFile readAuthoritativeRecoveryLabFile(const std::filesystem::path& file, std::size_t bound);
// The lstat record, or none when nothing is there.
std::optional<struct stat> inspectTransactionOwnedPath(const std::filesystem::path& path);
void fsyncTransactionDirectory(const std::filesystem::path& directory, const std::string& stageTitle);
// The names in the open folder (the descriptor stays the caller's), sorted by their UTF-8 bytes.
std::vector<std::string> listArchiveDirectoryEntriesExactly(int directoryDescriptor);
// The one encoder of every Recovery Lab and Fresh Installation file: pretty, keys sorted, ISO 8601 dates.
template <class T> std::string encodeFreshInstallationRecord(const T& value)
{
    return encodePrettyRecoveryRecord(value);
}

// ---- Authentication codes ----

using FreshInstallationMessage = std::vector<std::uint8_t>;

// The 32 bytes of a nonce of exactly 64 characters of 0-9 and a-f; none otherwise.
std::optional<std::vector<std::uint8_t>> freshInstallationNonceBytes(std::string_view nonce);
bool isFreshInstallationDigestText(std::string_view text);
void appendLengthPrefixed(std::span<const std::uint8_t> bytes, FreshInstallationMessage& message);
void appendLengthPrefixed(std::string_view text, FreshInstallationMessage& message);
// The empty text for an invalid nonce, which no stored code equals.
std::string freshInstallationHMACHex(std::string_view nonce,
                                     const std::function<FreshInstallationMessage()>& message);
// SHA-256 of the transaction label and the nonce's bytes; empty for an invalid nonce.
std::string freshInstallationTransactionCommitment(std::string_view nonce);
FreshInstallationMessage
intentAuthenticationMessage(const TessellariumFreshInstallationArchiveTransactionIntent& intent);
FreshInstallationMessage
receiptAuthenticationMessage(const TessellariumFreshInstallationArchiveTransactionReceipt& receipt);
// The phrase already normalised by the caller, or none for a setup without a seed.
std::string freshInstallationSeedIdentityHMAC(std::string_view nonce,
                                              const std::optional<std::string>& normalizedSeed);

// ---- Record shapes ----

void validateFreshInstallationIntent(const TessellariumFreshInstallationArchiveTransactionIntent& intent,
                                     const std::filesystem::path& archivesDirectory,
                                     const std::filesystem::path& stagingDirectory);
bool workDirectoryMatchesIntentIdentity(const struct stat& status,
                                        const TessellariumFreshInstallationArchiveTransactionIntent& intent);
void validateFreshInstallationReceipt(const TessellariumFreshInstallationArchiveTransactionReceipt& receipt,
                                      const std::string& expectedArchivePath);

// ---- Trees and inventories ----

// One archive folder's keyed identity (TessellariumRecoveryLabArchiveTree.h).
using FreshInstallationTreeIdentity = TreeIdentity;

struct FreshInstallationInventoryEntry {
    std::string archivePath;
    FreshInstallationTreeIdentity tree;
};
std::string archiveInventoryHMAC(std::vector<FreshInstallationInventoryEntry> entries,
                                 std::string_view nonce);
std::string
freshInstallationArchiveInventory(const std::vector<TessellariumRecoveryLabArchiveManifest>& manifests,
                                  std::string_view nonce, bool rejectExistingReceipts);
void verifyBaselineArchiveInventory(const std::vector<TessellariumRecoveryLabArchiveManifest>& manifests,
                                    const std::set<std::string>& leftOut, const std::string& expected,
                                    std::string_view nonce);

} // namespace tess
