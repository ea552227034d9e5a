#pragma once

#include "engine/model/TessellariumRecoveryEncodedRecords.h"

#include <filesystem>
#include <map>
#include <set>
#include <string>

// The preferences a saved setup carries ("ArchivedUserDefaults.json"): the one kind each restorable key
// must have, and the checks that stand between an archive and the settings a restore writes back.
namespace tess {

// Every restorable settings key with its kind; the keys are `restorableSettingsKeys()`.
const std::map<std::string, TessellariumRecoveryLabArchivedDefaultKind>& archivedPreferenceKinds();

// The archive's form of a folder list: Base64 of its JSON array of texts.
std::string encodeArchivedFolderList(const std::vector<std::string>& folders);
// The folder list of an archived value; none when it is neither that form nor the plain JSON array that
// archives made by earlier builds hold.
std::optional<std::vector<std::string>> decodeArchivedFolderList(const std::string& encodedValue);

// A saved integer: decimal digits within 64 bits, with an optional leading plus or minus.
std::optional<std::int64_t> readArchivedInteger(const std::string& text);

// A saved decimal, whole and finite: "." is its decimal point whatever the user's locale. An archive saved
// by an earlier build under a locale with a decimal comma holds "," there instead, which is read as the
// point.
std::optional<double> readArchivedDecimal(const std::string& text);

// Version 1, every key restorable and of its kind, every value valid for its kind; else the refusal of
// the first fault found.
void validateArchivedPreferences(
    std::int64_t version, const std::map<std::string, TessellariumRecoveryLabArchivedDefaultValue>& values);
// The payload's keys are those the archive's manifest lists (an archive that lists every restorable key
// may hold values for only some of them).
void verifyArchivedPreferenceKeysMatchManifest(
    const std::map<std::string, TessellariumRecoveryLabArchivedDefaultValue>& values,
    const std::set<std::string>& manifestKeys);

// The prepared folder that holds a saved setup's daemon state before it replaces the active one: one
// directory of the effective user (never a link), made 0700 by path, still the same object with exactly
// those bits afterwards, then flushed. Refusals are stageFailed "Restore saved setup"; a failed chmod,
// open or fsync is the platform's error for its number.
void ensureReplacementRootIsOwnerOnly(const std::filesystem::path& root);

} // namespace tess
