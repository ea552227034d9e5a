#pragma once

#include "engine/journals/RecoveryJournalRecords.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

// Small helpers that many parts of the engine lean on: the status of a path without following links,
// the daemon's feed window, restore staging names, a removal that never fails, and pure predicates
// over paths, hexadecimal text, extension text and recovery-anchor journal entries.
namespace tess {

// lstat(2) of the path itself. Failures throw std::system_error in the generic (POSIX) category with
// the call's errno, EIO when errno holds no error.
struct stat lstatOrThrow(const std::filesystem::path& path);

class RenterdService;
class TessellariumOwnerMutationFreezeGate;

// The wallet seed phrase in force, for the seed panels. While the Fresh Installation freeze is
// active it is read from the keychain only (no launch configuration, no migration). Throws
// RenterdServiceError seedGenerationFailed when there is none, stageFailed "Setup" when it is empty.
std::string loadCurrentSeedPhrase(const TessellariumOwnerMutationFreezeGate& freezeGate, RenterdService& service);

// A fresh name inside `folder`: an upper-case UUID, then the target's extension or ".restore".
std::filesystem::path restoreStagingFileURL(const std::filesystem::path& target,
                                            const std::filesystem::path& folder);

// The sentence an error carries, for the log and the presentation; `unknownText` for one that is not a
// std::exception.
std::string engineErrorText(const std::exception_ptr& error, std::string_view unknownText = "Unknown error.");
// What a publication or a deletion in the browser says of a failure that is not a std::exception.
inline constexpr std::string_view kUnknownErrorOccurredText = "An unknown error occurred.";

// Removes the file or folder at the path; every failure (a missing item included) is swallowed.
void removeItem(const std::filesystem::path& path) noexcept;

bool allPathsCanonicalAbsolute(const std::vector<std::string>& paths);
bool allAnchorEntriesConfirmed(const std::vector<TessellariumRecoveryAnchorJournalEntry>& entries);
bool anyAnchorEntryAwaitingBroadcast(const std::vector<TessellariumRecoveryAnchorJournalEntry>& entries);
std::optional<TessellariumRecoveryAnchorJournalEntry>
firstUnconfirmedRecoveryAnchorEntry(const std::vector<TessellariumRecoveryAnchorJournalEntry>& entries,
                                    std::int64_t generation = std::numeric_limits<std::int64_t>::min());
// Byte-wise: a multi-byte UTF-8 character always counts as a non-hexadecimal byte.
bool containsNonLowercaseHexCharacter(std::string_view text);
bool containsNonHexCharacter(std::string_view text);
// Scalar-wise: letters and digits of any script pass, and "+", "-", "_".
bool containsDisallowedExtensionCharacter(std::string_view text);

} // namespace tess
