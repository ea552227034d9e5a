/*
 * Checks the settings stored in a saved setup before they are put back, and encodes and decodes
 * their text forms. A fixed table ties each accepted key to one kind; validation holds the payload
 * against that table and then tries each value with the reader for its kind. A separate check
 * compares the payload's keys with those the manifest lists. The last function makes a prepared
 * replacement folder owner-only and syncs it. Refusals are stageFailed under "Restore saved
 * setup", while the single-value readers return none and leave the refusal to their caller.
 */
#include "recovery-lab/TessellariumSavedSetupArchivedPreferences.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumSettingsRestoreSurfaces.h"
#include "platform/base/AsciiText.h"
#include "platform/base/Base64.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tess {

namespace {

using PreferenceKind = TessellariumRecoveryLabArchivedDefaultKind;

constexpr const char* kArchivedPreferencesStage = "Restore saved setup";

[[noreturn]] void refuseArchivedPreferences(const char* message)
{
    throw BackupEngineError::stageFailed(kArchivedPreferencesStage, message);
}

// None for malformed JSON, for anything but an array and for an array with one element that is no
// string. "[]" gives an empty list, which is a valid value and not the same as none.
std::optional<std::vector<std::string>> textsOfArchivedJSONArray(std::string_view text)
{
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_array())
        return std::nullopt;
    std::vector<std::string> strings;
    for (const auto& element : json) {
        if (!element.is_string())
            return std::nullopt;
        strings.push_back(element.get<std::string>());
    }
    return strings;
}

} // namespace

// The whole text must be one integer in the 64-bit range. "+5" gives 5 and "-5" gives -5; "+-5",
// "+", "12 " and "9223372036854775808" give none.
std::optional<std::int64_t> readArchivedInteger(const std::string& text)
{
    std::int64_t value = 0;
    const char* begin = text.data();
    const char* end = begin + text.size();
    // from_chars takes a minus but no plus; the plus is the one other sign a saved integer may carry.
    if (begin != end && *begin == '+' && end - begin > 1 && begin[1] != '-')
        ++begin;
    const auto [at, error] = std::from_chars(begin, end, value);
    if (text.empty() || error != std::errc() || at != end)
        return std::nullopt;
    return value;
}

// The accepted keys with the one kind each may have. A payload with a key that is not here is
// refused as a whole, so a key that archives are to carry needs its entry here too.
const std::map<std::string, PreferenceKind>& archivedPreferenceKinds()
{
    static const std::map<std::string, PreferenceKind> kinds = {
        {"SavedBackupConfigurationData", PreferenceKind::data},
        {"SavedSourceDirectoryPaths", PreferenceKind::stringArray},
        {"TessellariumSourceExclusionDefaultsVersion", PreferenceKind::integer},
        {"SavedDestinationDirectoryPath", PreferenceKind::string},
        {"TessellariumPendingSnapshotDeletionManifestKeysV1", PreferenceKind::stringArray},
        {"TessellariumAutomaticBackupRetryJournalV1", PreferenceKind::data},
        {"TessellariumBackupRetentionPolicy", PreferenceKind::data},
        {"TessellariumRedundancyPreset.v1", PreferenceKind::string},
        {"TessellariumInternetUsagePolicy", PreferenceKind::string},
        {"TessellariumCustomUploadMegabitsPerSecond", PreferenceKind::double_},
        {"TessellariumCustomDownloadMegabitsPerSecond", PreferenceKind::double_},
        {"TessellariumWorthwhileContractPruningJournal.v1", PreferenceKind::data},
        {"TessellariumRenterdContractCapacityCache.v1", PreferenceKind::data},
        {"TessellariumICloudFreeBackupSourceEnabled", PreferenceKind::boolean},
        {"TessellariumCommonDocumentsUnresolvedFailures.v2", PreferenceKind::data},
        {"TessellariumGuidedSetupCurrentStepV1", PreferenceKind::integer},
        {"TessellariumGuidedSetupStartChoiceV1", PreferenceKind::string},
        {"TessellariumGuidedSetupSeedVerifiedV1", PreferenceKind::boolean},
        {"TessellariumGuidedSetupVerifiedSeedRecordKindV1", PreferenceKind::string},
        {"TessellariumGuidedSetupSeedSafetyAcknowledgedV1", PreferenceKind::boolean},
        {"TessellariumGuidedSetupSeedRecoveryCleanStartAvailableV1", PreferenceKind::boolean},
        {"TessellariumGuidedSetupCompletedV1", PreferenceKind::boolean},
        {"TessellariumGuidedSetupVersion", PreferenceKind::integer},
        {"TessellariumWarpDeviceID", PreferenceKind::string},
        {"TessellariumWarpUnresolvedForegroundFailures.v1", PreferenceKind::data},
        {"TessellariumWarpFileProviderDomainRegistrationVersion", PreferenceKind::integer},
    };
    return kinds;
}

// Reads a finite number with a point or, failing that, a single comma as the decimal sign. "2,5"
// fails the first try, becomes "2.5" and gives 2.5. "1,234" gives 1.234, as a comma is never taken
// for a thousands separator. "1,234.5" is refused for the point after the comma, and "1.234,5"
// because "1.234.5" is not read to its end.
std::optional<double> readArchivedDecimal(const std::string& text)
{
    const auto whole = [](const std::string& candidate) -> std::optional<double> {
        // strtod-style parsing skips leading white space, so it has to be refused beforehand.
        if (candidate.empty() ||
            std::string_view(" \t\n\v\f\r").find(candidate.front()) != std::string_view::npos)
            return std::nullopt;
        char* end = nullptr;
        const double value = asciiStrtod(candidate.c_str(), &end);
        // Refuses trailing characters, and also "inf" and "nan", which parse but are not finite.
        if (end != candidate.c_str() + candidate.size() || !std::isfinite(value))
            return std::nullopt;
        return value;
    };
    if (const auto value = whole(text))
        return value;
    const auto comma = text.find(',');
    if (comma == std::string::npos || text.find_first_of(".,", comma + 1) != std::string::npos)
        return std::nullopt;
    std::string pointed = text;
    pointed[comma] = '.';
    return whole(pointed);
}

// Writes the form that decodeArchivedFolderList tries first: the JSON array's text in Base64. The
// JSON library throws on a path that is not valid UTF-8.
std::string encodeArchivedFolderList(const std::vector<std::string>& folders)
{
    return encodeBase64(nlohmann::json(folders).dump());
}

std::optional<std::vector<std::string>> decodeArchivedFolderList(const std::string& encodedValue)
{
    // Text that decodes as Base64 is settled here: if its bytes are no array of strings the result
    // is none, and the plain form is not tried.
    if (const auto bytes = decodeBase64(encodedValue))
        return textsOfArchivedJSONArray(*bytes);
    // Archives of earlier builds hold the array's JSON text itself. No Base64 text starts with "[", so
    // the two forms never read as each other, and those saved setups stay restorable.
    if (!encodedValue.starts_with('['))
        return std::nullopt;
    return textsOfArchivedJSONArray(encodedValue);
}

// Returns normally only if the entire payload is acceptable, and converts or stores nothing. Keys
// and kinds are checked for all entries before the first value is read, so an unsupported key is
// reported ahead of a malformed value. An empty payload passes.
void validateArchivedPreferences(
    std::int64_t version, const std::map<std::string, TessellariumRecoveryLabArchivedDefaultValue>& values)
{
    constexpr const char* kUnsupported =
        "The saved setup preference payload has an unsupported version or key.";
    if (version != 1)
        refuseArchivedPreferences(kUnsupported);
    const auto& kinds = archivedPreferenceKinds();
    for (const auto& [key, value] : values) {
        const auto kind = kinds.find(key);
        if (kind == kinds.end() || kind->second != value.kind)
            refuseArchivedPreferences(kUnsupported);
    }
    for (const auto& [key, value] : values) {
        const auto& text = value.encodedValue;
        switch (value.kind) {
        case PreferenceKind::data:
            if (!decodeBase64(text))
                refuseArchivedPreferences("A saved binary preference is invalid.");
            break;
        // Any text is a valid string, the empty one included.
        case PreferenceKind::string:
            break;
        case PreferenceKind::stringArray:
            if (!decodeArchivedFolderList(text))
                refuseArchivedPreferences("A saved folder-list preference is invalid.");
            break;
        case PreferenceKind::integer:
            if (!readArchivedInteger(text))
                refuseArchivedPreferences("A saved integer preference is invalid.");
            break;
        case PreferenceKind::double_:
            if (!readArchivedDecimal(text))
                refuseArchivedPreferences("A saved decimal preference is invalid.");
            break;
        case PreferenceKind::boolean:
            // Only these exact lower-case words count; "True" or "1" is refused.
            if (text != "true" && text != "false")
                refuseArchivedPreferences("A saved Boolean preference is invalid.");
            break;
        }
    }
}

void verifyArchivedPreferenceKeysMatchManifest(
    const std::map<std::string, TessellariumRecoveryLabArchivedDefaultValue>& values,
    const std::set<std::string>& manifestKeys)
{
    // Sorted sets on both sides, as std::includes requires.
    const auto& all = restorableSettingsKeys();
    std::set<std::string> payloadKeys;
    for (const auto& [key, value] : values)
        payloadKeys.insert(key);
    const auto within = [](const std::set<std::string>& part, const std::set<std::string>& whole) {
        return std::includes(whole.begin(), whole.end(), part.begin(), part.end());
    };
    // The payload must have exactly the manifest's keys, unless the manifest lists every
    // restorable key; then it may have fewer. If A, B and C are all the restorable keys, a
    // manifest of A, B, C accepts a payload of A alone, but a manifest of A, B does not.
    const bool matches =
        within(manifestKeys, all) &&
        (payloadKeys == manifestKeys || (manifestKeys == all && within(payloadKeys, manifestKeys)));
    if (!matches)
        refuseArchivedPreferences("The saved preference payload does not match its archive manifest.");
}

// Sets mode 0700 on an existing folder of the current user, confirms that the path still names the
// same folder and flushes it to disk. It never creates the folder.
void ensureReplacementRootIsOwnerOnly(const std::filesystem::path& root)
{
    constexpr const char* stage = "Restore saved setup";
    // Reads errno when called, so it must be called before anything else can change errno.
    const auto systemError = [&root](const char* call) {
        return std::filesystem::filesystem_error(call, root, std::error_code(errno, std::generic_category()));
    };
    struct stat before {};
    // lstat does not follow links, so a link to a folder is refused here as well.
    if (::lstat(root.c_str(), &before) != 0 || !S_ISDIR(before.st_mode) || before.st_uid != ::geteuid())
        throw BackupEngineError::stageFailed(
            stage, "The prepared Ziz3 Oreve replacement root was not one owner-controlled directory.");
    if (::chmod(root.c_str(), 0700) != 0)
        throw systemError("chmod");
    struct stat after {};
    // chmod works by path and follows links, so device and inode are compared with the first look
    // to show that the path was not exchanged in between. The mask 07777 takes in the set-id and
    // sticky bits: 0700 passes, 01700 does not.
    if (::lstat(root.c_str(), &after) != 0 || after.st_dev != before.st_dev ||
        after.st_ino != before.st_ino || !S_ISDIR(after.st_mode) || after.st_uid != ::geteuid() ||
        (after.st_mode & 07777) != 0700)
        throw BackupEngineError::stageFailed(
            stage, "The prepared Ziz3 Oreve replacement root did not retain its exact owner-only identity.");
    // The flags make the open fail if the path has become a link or is no folder. The descriptor
    // serves only the fsync that makes the new mode durable.
    const int descriptor = ::open(root.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        throw systemError("open");
    if (::fsync(descriptor) != 0) {
        // Built before the close, which could overwrite the errno of the failed fsync.
        const auto failure = systemError("fsync");
        ::close(descriptor);
        throw failure;
    }
    ::close(descriptor);
}

} // namespace tess
