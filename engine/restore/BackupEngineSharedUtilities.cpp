/*
 * Free helpers for restore code: they look up a path's status, fetch the wallet seed phrase, name
 * and remove staged files, check lists and text, and turn a caught exception into a message. They
 * share no state and can be called in any order. Lookups that must succeed throw, whereas the
 * checks answer with a bool or an empty optional and removal reports nothing.
 */
#include "engine/restore/BackupEngineSharedUtilities.h"

#include "core/TessellariumPathHelpers.h"
#include "core/BackupEngineError.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/UUID.h"
#include "renterd/RenterdService.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/seed/RenterdWalletSeedCustody.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"

#include <cerrno>
#include <cmath>
#include <system_error>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tess {

namespace fs = std::filesystem;

// Describes a symbolic link itself, not its target. A missing path throws like every other
// failure, with the path in the message.
struct stat lstatOrThrow(const fs::path& path)
{
    struct stat status {};
    errno = 0;
    if (::lstat(path.c_str(), &status) != 0) {
        // Code 0 would read as success in the thrown error, so EIO stands in if errno was left
        // unset.
        const int code = errno > 0 ? errno : EIO;
        throw std::system_error(code, std::generic_category(), path.string());
    }
    return status;
}

std::string loadCurrentSeedPhrase(const TessellariumOwnerMutationFreezeGate& freezeGate, RenterdService& service)
{
    // While the gate is active the phrase is read without asking the service for its launch
    // configuration.
    const bool frozen = freezeGate.isActive();
    const auto phrase = frozen ? readActiveWalletSeedPhrase()
                               : activeWalletSeedPhrase(service.currentLaunchConfiguration());
    if (!phrase)
        throw RenterdServiceError::withText(RenterdServiceError::Kind::seedGenerationFailed,
                                            "No persisted renterd wallet seed phrase exists yet.");
    // A stored but empty phrase is a different error from an absent one, so callers never receive
    // an empty string.
    if (phrase->empty())
        throw BackupEngineError::stageFailed("Setup", "The current Tessellarium seed is empty.");
    return *phrase;
}

fs::path restoreStagingFileURL(const fs::path& target, const fs::path& folder)
{
    // "a.tar.gz" gives "gz"; ".profile" and "name." both end up with "restore".
    std::string extension = target.extension().string();
    if (!extension.empty())
        extension.erase(0, 1);
    if (extension.empty())
        extension = "restore";
    // The folder's text and the name, made into one path: `folder / name` copied the folder's
    // components and then grew them by one, for every file a restore stages. The same text either way
    // (one separator between the two, none added after one already there).
    const std::string& base = folder.native();
    std::string text;
    // 36 is the length of a UUID's text. Folder "/a/b" with "txt" reserves 4 + 1 + 36 + 1 + 3 =
    // 45.
    text.reserve(base.size() + 1 + 36 + 1 + extension.size());
    text.append(base);
    // An empty folder gets no separator, as a leading one would turn the relative name into a path
    // under the root.
    if (!base.empty() && base.back() != '/')
        text.push_back('/');
    text.append(UUID::random().uuidString()).append(".").append(extension);
    return fs::path(std::move(text));
}

void removeItem(const fs::path& path) noexcept
{
    try {
        // The error code absorbs filesystem failures, but allocation may still throw, which would
        // end the program in a noexcept function.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    } catch (...) {
    }
}

bool allPathsCanonicalAbsolute(const std::vector<std::string>& paths)
{
    for (const auto& path : paths)
        if (!isCanonicalAbsolutePath(path))
            return false;
    return true;
}

// True for an empty list.
bool allAnchorEntriesConfirmed(const std::vector<TessellariumRecoveryAnchorJournalEntry>& entries)
{
    for (const auto& entry : entries)
        if (entry.status != "confirmed")
            return false;
    return true;
}

bool anyAnchorEntryAwaitingBroadcast(const std::vector<TessellariumRecoveryAnchorJournalEntry>& entries)
{
    for (const auto& entry : entries)
        if (entry.status == "journaledForBroadcast" || entry.status == "pendingBroadcastRetry")
            return true;
    return false;
}

std::optional<TessellariumRecoveryAnchorJournalEntry>
firstUnconfirmedRecoveryAnchorEntry(const std::vector<TessellariumRecoveryAnchorJournalEntry>& entries,
                                    std::int64_t generation)
{
    // The first match in list order wins, not the lowest generation: above 5, entries 5, 7, 6 (all
    // unconfirmed) give 7.
    for (const auto& entry : entries)
        if (entry.status != "confirmed" && entry.generation > generation)
            return entry;
    return std::nullopt;
}

// Empty text passes, and length is not checked.
bool containsNonLowercaseHexCharacter(std::string_view text)
{
    for (const unsigned char byte : text)
        if (!((byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'f')))
            return true;
    return false;
}

bool containsNonHexCharacter(std::string_view text)
{
    for (const unsigned char byte : text)
        if (!((byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'f') || (byte >= 'A' && byte <= 'F')))
            return true;
    return false;
}

bool containsDisallowedExtensionCharacter(std::string_view text)
{
    constexpr std::string_view kAllowedPunctuation = "+-_";
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t at = 0; at < length;) {
        UChar32 scalar = 0;
        // Advances the index past the whole character, and yields a negative value for malformed
        // UTF-8.
        U8_NEXT(bytes, at, length, scalar);
        if (scalar < 0)
            return true;
        // Letters, marks and numbers of every script, as the platform's alphanumerics set holds them.
        const auto mask = U_GET_GC_MASK(scalar);
        if ((mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0)
            continue;
        // The ASCII test must precede the narrowing cast: U+202D would otherwise shrink to 0x2D
        // and pass as "-".
        if (scalar < 0x80 && kAllowedPunctuation.find(static_cast<char>(scalar)) != std::string_view::npos)
            continue;
        return true;
    }
    return false;
}

// The pointer must hold an exception, since rethrowing a null one is undefined.
std::string engineErrorText(const std::exception_ptr& error, std::string_view unknownText)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return std::string(unknownText);
    }
}

} // namespace tess
