/*
 * Turns recovery records into JSON trees and back, one pair of overloads per record type:
 * recoveryRecordJSON builds an object from a value, and decodeRecoveryRecordJSON fills a caller's
 * value through a JsonObjectReader that carries the coding path for errors. Records nested in
 * others go through the same overloads, with the path extended at each level. Enum fields pass
 * through the name tables below in both directions, and optional fields that are unset are left
 * out of the object. The templates near the end join these pairs to the parser and the two text
 * writers, and are instantiated here for a fixed list of record types.
 */
#include "engine/model/TessellariumRecoveryEncodedRecords.h"

#include "engine/model/EngineJSON.h"

#include <limits>
#include <utility>

namespace tess {

using engine::Json;
using engine::JsonObjectReader;

namespace {


// One table serves both writing and reading, so a name cannot differ between the two. The names
// are what stored records hold: renaming one makes records written with the old name fail in
// enumAt.
constexpr std::pair<TessellariumRecoveryLabArchiveTransactionPurpose, const char*> kPurposes[] = {
    {TessellariumRecoveryLabArchiveTransactionPurpose::startFresh, "startFresh"},
    {TessellariumRecoveryLabArchiveTransactionPurpose::stopAfterArchive, "stopAfterArchive"},
    {TessellariumRecoveryLabArchiveTransactionPurpose::restoreSavedSetup, "restoreSavedSetup"},
};
constexpr std::pair<TessellariumRecoveryLabConsensusTransitionPhase, const char*> kTransitionPhases[] = {
    {TessellariumRecoveryLabConsensusTransitionPhase::rollbackAvailable, "rollbackAvailable"},
    {TessellariumRecoveryLabConsensusTransitionPhase::replacementCommitted, "replacementCommitted"},
};
// The enumerator is double_ because `double` is a keyword; the stored name has no underscore.
constexpr std::pair<TessellariumRecoveryLabArchivedDefaultKind, const char*> kDefaultKinds[] = {
    {TessellariumRecoveryLabArchivedDefaultKind::data, "data"},
    {TessellariumRecoveryLabArchivedDefaultKind::string, "string"},
    {TessellariumRecoveryLabArchivedDefaultKind::stringArray, "stringArray"},
    {TessellariumRecoveryLabArchivedDefaultKind::integer, "integer"},
    {TessellariumRecoveryLabArchivedDefaultKind::double_, "double"},
    {TessellariumRecoveryLabArchivedDefaultKind::boolean, "boolean"},
};
// A phase added to the enum needs a row here as well, or nameIn has no text to write for it and
// enumAt no row to read it by.
constexpr std::pair<TessellariumFreshInstallationArchiveTransactionIntentPhase, const char*> kIntentPhases[] = {
    {TessellariumFreshInstallationArchiveTransactionIntentPhase::preparingFundedArchive, "preparingFundedArchive"},
    {TessellariumFreshInstallationArchiveTransactionIntentPhase::fundedArchiveActivated, "fundedArchiveActivated"},
    {TessellariumFreshInstallationArchiveTransactionIntentPhase::preparingRollbackArchive, "preparingRollbackArchive"},
    {TessellariumFreshInstallationArchiveTransactionIntentPhase::rollbackArchiveActivated, "rollbackArchiveActivated"},
    {TessellariumFreshInstallationArchiveTransactionIntentPhase::retiringRollbackArchive, "retiringRollbackArchive"},
    {TessellariumFreshInstallationArchiveTransactionIntentPhase::retiringFundedArchive, "retiringFundedArchive"},
};
constexpr std::pair<TessellariumFreshInstallationArchiveTransactionKind, const char*> kTransactionKinds[] = {
    {TessellariumFreshInstallationArchiveTransactionKind::fundedArchive, "fundedArchive"},
    {TessellariumFreshInstallationArchiveTransactionKind::disposableRollback, "disposableRollback"},
};

// Scans the table in order; N is deduced from the array reference, so tables of different length
// share this code. The returned view points into a string literal and stays valid after the call.
template <class E, std::size_t N> std::string_view nameIn(const std::pair<E, const char*> (&table)[N], E value)
{
    for (const auto& [item, name] : table)
        if (item == value)
            return name;
    // Reached when the value has no row. The empty name matches no row in enumAt either, so a
    // record encoded with it does not decode.
    return {};
}

// The reverse of nameIn. The comparison is exact, case included: "startFresh" gives the
// enumerator, while "StartFresh" or "startFresh " fails at `key`.
template <class E, std::size_t N>
E enumAt(const std::pair<E, const char*> (&table)[N], const JsonObjectReader& r, const std::string& key)
{
    const auto text = r.string(key);
    for (const auto& [item, name] : table)
        if (text == name)
            return item;
    // There is no return after this line, so fail has to leave by throwing. If it came back,
    // control would run off the end of a function that owes a result, which is undefined
    // behaviour.
    r.fail(key, "Cannot initialize from invalid String value " + text + ".");
}

// Treats a missing key and an explicit null alike, as no value. Anything else must satisfy
// readUInt32, so a value of the wrong kind is reported at its own path instead of being taken as
// absent.
std::optional<std::uint32_t> optionalUInt32(const JsonObjectReader& r, const std::string& key)
{
    const Json* value = r.member(key);
    // The pointer is tested first because member gives null for a missing key, and is_null must
    // not be called through it.
    if (!value || value->is_null())
        return std::nullopt;
    return engine::readUInt32(*value, r.pathOf(key));
}

// Reads the number at 64 bits and then narrows it, so that the range can be tested on the full
// value: 2147483647 is accepted and 2147483648 fails at `key`.
std::int32_t int32At(const JsonObjectReader& r, const std::string& key)
{
    const auto value = r.int64(key);
    // This has to come before the cast. Narrowing alone would keep just the low 32 bits and turn
    // 4294967297 into 1, a plausible but different number.
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        r.fail(key, "Number " + std::to_string(value) + " does not fit in Int32.");
    return static_cast<std::int32_t>(value);
}

// Decodes a nested record that must be present. The overload is chosen by the type of `value`, and
// it receives the path of `key`, so that an error inside the nested record is located from the
// document's root and not from the nested object.
template <class T> T decodedAt(const JsonObjectReader& r, const std::string& key)
{
    T value;
    decodeRecoveryRecordJSON(r.required(key), r.pathOf(key), value);
    return value;
}

// The optional form of decodedAt. Only a missing key or a null gives no value; an object that is
// present but malformed fails through the nested decoder and is not quietly dropped.
template <class T> std::optional<T> optionalDecodedAt(const JsonObjectReader& r, const std::string& key)
{
    const Json* json = r.member(key);
    if (!json || json->is_null())
        return std::nullopt;
    T value;
    decodeRecoveryRecordJSON(*json, r.pathOf(key), value);
    return value;
}

// Leaves the key out when there is no value, instead of writing null. The test is for presence and
// not for content, so an optional holding 0 or an empty string is still written and comes back as
// set.
template <class T> void putOptional(Json& json, const char* key, const std::optional<T>& value)
{
    if (value)
        json[key] = *value;
}

// The date fields below are all written through this one function, so they share a single text
// form, the counterpart of what r.date reads.
std::string date(RecoveryRecordDate value)
{
    return engine::formatEngineDate(value);
}

} // namespace

// These overloads let callers get a stored name by enum type without seeing the tables, which are
// private to this file. The encoders below use them too, so a name shown elsewhere matches the one
// in the record.
std::string_view recoveryRecordEnumName(TessellariumRecoveryLabArchiveTransactionPurpose value)
{
    return nameIn(kPurposes, value);
}
std::string_view recoveryRecordEnumName(TessellariumRecoveryLabConsensusTransitionPhase value)
{
    return nameIn(kTransitionPhases, value);
}
std::string_view recoveryRecordEnumName(TessellariumRecoveryLabArchivedDefaultKind value)
{
    return nameIn(kDefaultKinds, value);
}
std::string_view recoveryRecordEnumName(TessellariumFreshInstallationArchiveTransactionIntentPhase value)
{
    return nameIn(kIntentPhases, value);
}
std::string_view recoveryRecordEnumName(TessellariumFreshInstallationArchiveTransactionKind value)
{
    return nameIn(kTransactionKinds, value);
}

// ---- Checkpoint, anchor and seed-recovery records ----

Json recoveryRecordJSON(const RenterdRecoveryBootstrapDatabaseState& v)
{
    // The JSON library makes an object from a braced list when each item is a pair that starts
    // with a string. Its default object sorts keys, so neither the order here nor a key added
    // afterwards affects the order in the output.
    Json json = {{"version", v.version},
                 {"createdAt", date(v.createdAt)},
                 {"bundleKey", v.bundleKey},
                 {"expectedContractIDHexes", v.expectedContractIDHexes},
                 {"expectedHostPublicKeyHexes", v.expectedHostPublicKeyHexes},
                 {"compressedSQLScriptBase64", v.compressedSQLScriptBase64},
                 {"compressedSQLScriptSize", v.compressedSQLScriptSize},
                 {"sqlScriptSHA256", v.sqlScriptSHA256}};
    // Added after the list because a braced list has no way to leave an item out.
    putOptional(json, "highestMigrationID", v.highestMigrationID);
    return json;
}

// Writes into `v` field by field, so a failure partway leaves the earlier fields already replaced;
// use `v` only after a normal return. Values are read by type and not compared with each other:
// the recorded size and SHA-256 are not matched against the script here.
void decodeRecoveryRecordJSON(const Json& json, const std::string& path, RenterdRecoveryBootstrapDatabaseState& v)
{
    JsonObjectReader r(json, path);
    v.version = r.int64("version");
    v.createdAt = r.date("createdAt");
    v.bundleKey = r.string("bundleKey");
    v.highestMigrationID = r.optionalString("highestMigrationID");
    v.expectedContractIDHexes = r.strings("expectedContractIDHexes");
    v.expectedHostPublicKeyHexes = r.strings("expectedHostPublicKeyHexes");
    v.compressedSQLScriptBase64 = r.string("compressedSQLScriptBase64");
    v.compressedSQLScriptSize = r.int64("compressedSQLScriptSize");
    v.sqlScriptSHA256 = r.string("sqlScriptSHA256");
}

Json recoveryRecordJSON(const TessellariumRecoveryObjectMetadataRecord& v)
{
    // The key has a type of its own, so its text is taken with str(). The decoder assigns the
    // plain string back and lets that type convert it.
    Json json = {{"bucket", v.bucket},
                 {"key", v.key.str()},
                 {"size", v.size},
                 {"slabCount", v.slabCount},
                 {"isFullyBackedByRemoteShards", v.isFullyBackedByRemoteShards}};
    // Converted explicitly because putOptional deduces T from a std::optional, and template
    // deduction does not apply the member's own conversion.
    putOptional(json, "etag", std::optional<std::string>(v.etag));
    putOptional(json, "health", v.health);
    return json;
}

void decodeRecoveryRecordJSON(const Json& json, const std::string& path, TessellariumRecoveryObjectMetadataRecord& v)
{
    JsonObjectReader r(json, path);
    v.bucket = r.string("bucket");
    v.key = r.string("key");
    v.size = r.int64("size");
    v.etag = r.optionalString("etag");
    v.health = r.optionalReal("health");
    v.slabCount = r.int64("slabCount");
    v.isFullyBackedByRemoteShards = r.boolean("isFullyBackedByRemoteShards");
}

// A locator embeds two other records: the object metadata, which is written unconditionally, and
// the bootstrap database state, which is written only when set.
Json recoveryRecordJSON(const TessellariumRecoveryLocator& v)
{
    Json json = {{"version", v.version},
                 {"generation", v.generation},
                 {"createdAt", date(v.createdAt)},
                 {"bucketName", v.bucketName},
                 {"bundleKey", v.bundleKey},
                 {"bundleSize", v.bundleSize},
                 {"bundleHashSHA256", v.bundleHashSHA256},
                 {"bundleObjectMetadata", recoveryRecordJSON(v.bundleObjectMetadata)},
                 {"encryption", v.encryption},
                 {"redundancyShape", v.redundancyShape}};
    putOptional(json, "bundleObjectMetadataJSONBase64", v.bundleObjectMetadataJSONBase64);
    putOptional(json, "bundlePinnedObjectJSONBase64", v.bundlePinnedObjectJSONBase64);
    // putOptional does not fit here, since it would assign the record itself to the tree. The
    // record first has to become JSON through its own overload.
    if (v.bundleBootstrapDatabaseState)
        json["bundleBootstrapDatabaseState"] = recoveryRecordJSON(*v.bundleBootstrapDatabaseState);
    return json;
}

void decodeRecoveryRecordJSON(const Json& json, const std::string& path, TessellariumRecoveryLocator& v)
{
    JsonObjectReader r(json, path);
    v.version = r.int64("version");
    v.generation = r.int64("generation");
    v.createdAt = r.date("createdAt");
    v.bucketName = r.string("bucketName");
    v.bundleKey = r.string("bundleKey");
    v.bundleSize = r.int64("bundleSize");
    v.bundleHashSHA256 = r.string("bundleHashSHA256");
    // Required, unlike the database state below: a locator without this object fails, and so does
    // one whose object lacks a required key such as "size".
    v.bundleObjectMetadata = decodedAt<TessellariumRecoveryObjectMetadataRecord>(r, "bundleObjectMetadata");
    v.bundleObjectMetadataJSONBase64 = r.optionalString("bundleObjectMetadataJSONBase64");
    v.bundlePinnedObjectJSONBase64 = r.optionalString("bundlePinnedObjectJSONBase64");
    // Assigned even when the key is missing or null, so a state that `v` held before the call is
    // cleared and does not survive into the decoded locator.
    v.bundleBootstrapDatabaseState =
        optionalDecodedAt<RenterdRecoveryBootstrapDatabaseState>(r, "bundleBootstrapDatabaseState");
    v.encryption = r.string("encryption");
    v.redundancyShape = r.string("redundancyShape");
}

// ---- Recovery Lab records ----

Json recoveryRecordJSON(const TessellariumRecoveryLabArchiveManifest& v)
{
    // The lists are written even when empty, as [], because the decoder reads them with strings
    // and not with an optional form. The seed copy path and the hastings text are the two keys
    // that may be absent.
    Json json = {{"version", v.version},
                 {"createdAt", date(v.createdAt)},
                 {"archivePath", v.archivePath},
                 {"keptConsensusPaths", v.keptConsensusPaths},
                 {"archivedConsensusPaths", v.archivedConsensusPaths},
                 {"movedPaths", v.movedPaths},
                 {"archivedUserDefaultsKeys", v.archivedUserDefaultsKeys},
                 {"notes", v.notes}};
    putOptional(json, "archivedSeedCopyPath", v.archivedSeedCopyPath);
    putOptional(json, "archivedEffectiveTPHastings", v.archivedEffectiveTPHastings);
    return json;
}

// Fields are looked up by key, so the reading order need not follow the encoder's. It only decides
// which key is reported when several are wrong.
void decodeRecoveryRecordJSON(const Json& json, const std::string& path, TessellariumRecoveryLabArchiveManifest& v)
{
    JsonObjectReader r(json, path);
    v.version = r.int64("version");
    v.createdAt = r.date("createdAt");
    v.archivePath = r.string("archivePath");
    v.archivedSeedCopyPath = r.optionalString("archivedSeedCopyPath");
    v.keptConsensusPaths = r.strings("keptConsensusPaths");
    v.archivedConsensusPaths = r.strings("archivedConsensusPaths");
    v.movedPaths = r.strings("movedPaths");
    v.archivedUserDefaultsKeys = r.strings("archivedUserDefaultsKeys");
    v.archivedEffectiveTPHastings = r.optionalString("archivedEffectiveTPHastings");
    v.notes = r.strings("notes");
}

Json recoveryRecordJSON(const TessellariumRecoveryLabArchiveTransactionJournal& v)
{
    // The enum name arrives as a view, and the library copies its characters into the tree.
    Json json = {{"version", v.version},
                 {"createdAt", date(v.createdAt)},
                 {"rollbackArchivePath", v.rollbackArchivePath},
                 {"purpose", recoveryRecordEnumName(v.purpose)}};
    putOptional(json, "selectedArchivePath", v.selectedArchivePath);
    return json;
}

void decodeRecoveryRecordJSON(const Json& json, const std::string& path,
                              TessellariumRecoveryLabArchiveTransactionJournal& v)
{
    JsonObjectReader r(json, path);
    v.version = r.int64("version");
    v.createdAt = r.date("createdAt");
    v.rollbackArchivePath = r.string("rollbackArchivePath");
    v.selectedArchivePath = r.optionalString("selectedArchivePath");
    // An unknown purpose fails the whole journal; there is no default purpose to fall back to.
    v.purpose = enumAt(kPurposes, r, "purpose");
}

Json recoveryRecordJSON(const TessellariumRecoveryLabConsensusTransitionJournal& v)
{
    // This record has no optional fields, so the whole object can be built in the return
    // statement. Adding an optional field means changing to a named object followed by
    // putOptional, as in the encoders above.
    return {{"version", v.version},
            {"createdAt", date(v.createdAt)},
            {"archivePath", v.archivePath},
            {"stagedConsensusDirectoryPath", v.stagedConsensusDirectoryPath},
            {"originalConsensusFileNames", v.originalConsensusFileNames},
            {"phase", recoveryRecordEnumName(v.phase)}};
}

void decodeRecoveryRecordJSON(const Json& json, const std::string& path,
                              TessellariumRecoveryLabConsensusTransitionJournal& v)
{
    JsonObjectReader r(json, path);
    v.version = r.int64("version");
    v.createdAt = r.date("createdAt");
    v.archivePath = r.string("archivePath");
    v.stagedConsensusDirectoryPath = r.string("stagedConsensusDirectoryPath");
    v.originalConsensusFileNames = r.strings("originalConsensusFileNames");
    v.phase = enumAt(kTransitionPhases, r, "phase");
}

Json recoveryRecordJSON(const TessellariumRecoveryLabArchivedDefaultValue& v)
{
    // The value is text whatever the kind, so an integer default is also stored as a string.
    // `kind` tells the consumer how to interpret it; nothing here checks that the text suits the
    // kind.
    return {{"kind", recoveryRecordEnumName(v.kind)}, {"encodedValue", v.encodedValue}};
}

void decodeRecoveryRecordJSON(const Json& json, const std::string& path, TessellariumRecoveryLabArchivedDefaultValue& v)
{
    JsonObjectReader r(json, path);
    v.kind = enumAt(kDefaultKinds, r, "kind");
    v.encodedValue = r.string("encodedValue");
}

Json recoveryRecordJSON(const TessellariumRecoveryLabArchivedDefaults& v)
{
    // Starts as an explicit object because a default Json is null. With no defaults archived, the
    // loop adds nothing and the result is still {}, which the decoder accepts, while it would
    // reject null.
    Json values = Json::object();
    for (const auto& [key, value] : v.values)
        values[key] = recoveryRecordJSON(value);
    return {{"version", v.version}, {"values", values}};
}

// The keys under "values" are data and not fixed field names, so this decoder walks the object
// itself instead of asking the reader for known keys.
void decodeRecoveryRecordJSON(const Json& json, const std::string& path, TessellariumRecoveryLabArchivedDefaults& v)
{
    JsonObjectReader r(json, path);
    v.version = r.int64("version");
    const Json& values = r.required("values");
    // Needed before the loop, since items() also iterates an array and gives its indexes as keys:
    // ["a"] would otherwise be treated as an entry named "0".
    if (!values.is_object())
        r.fail("values", "Expected to decode Dictionary<String, Any> but found another value instead.");
    // Entries from an earlier use of `v` would otherwise stay beside the decoded ones, as the loop
    // only adds or overwrites.
    v.values.clear();
    // v.values[key] creates the entry and the decoder fills it in place. The path is extended by
    // "values" and then by the entry's key, so that an error names the one default that is wrong.
    for (const auto& [key, value] : values.items())
        decodeRecoveryRecordJSON(value, engine::joinCodingPath(r.pathOf("values"), key), v.values[key]);
}

// Unlike most records here, this one has no version key, so a reader cannot tell layouts apart by
// number.
Json recoveryRecordJSON(const TessellariumRecoveryLabPreparedDataReport& v)
{
    return {{"createdAt", date(v.createdAt)},
            {"rootPath", v.rootPath},
            {"backupSourcePath", v.backupSourcePath},
            {"warpSourcePath", v.warpSourcePath},
            {"backupLogicalBytes", v.backupLogicalBytes},
            {"warpLogicalBytes", v.warpLogicalBytes},
            {"recoveryGeneration", v.recoveryGeneration},
            {"recoveryAnchorStatus", v.recoveryAnchorStatus},
            {"warpedManifestKey", v.warpedManifestKey}};
}

void decodeRecoveryRecordJSON(const Json& json, const std::string& path, TessellariumRecoveryLabPreparedDataReport& v)
{
    JsonObjectReader r(json, path);
    v.createdAt = r.date("createdAt");
    v.rootPath = r.string("rootPath");
    v.backupSourcePath = r.string("backupSourcePath");
    v.warpSourcePath = r.string("warpSourcePath");
    // Byte totals use the unsigned reader, matching fields that can hold values above the signed
    // 64-bit limit, such as 9223372036854775808. The generation below stays signed.
    v.backupLogicalBytes = r.uint64("backupLogicalBytes");
    v.warpLogicalBytes = r.uint64("warpLogicalBytes");
    v.recoveryGeneration = r.int64("recoveryGeneration");
    v.recoveryAnchorStatus = r.string("recoveryAnchorStatus");
    v.warpedManifestKey = r.string("warpedManifestKey");
}

Json recoveryRecordJSON(const TessellariumConsumerSeedArchiveSummary& v)
{
    // The two flags and the disabled reason are stored independently. The reason is written
    // whenever it is set, whatever canDelete holds, and the decoder does not tie them together
    // either.
    Json json = {{"createdAt", date(v.createdAt)},
                 {"archiveID", v.archiveID},
                 {"setupID", v.setupID},
                 {"archivePath", v.archivePath},
                 {"isCurrentSeed", v.isCurrentSeed},
                 {"isActiveSetup", v.isActiveSetup},
                 {"hasRecoveryCheckpoint", v.hasRecoveryCheckpoint},
                 {"tpCreditsText", v.tpCreditsText},
                 {"canRestore", v.canRestore},
                 {"canDelete", v.canDelete}};
    putOptional(json, "seedFingerprint", v.seedFingerprint);
    putOptional(json, "tpCreditsHastings", v.tpCreditsHastings);
    putOptional(json, "deleteDisabledReason", v.deleteDisabledReason);
    return json;
}

void decodeRecoveryRecordJSON(const Json& json, const std::string& path, TessellariumConsumerSeedArchiveSummary& v)
{
    JsonObjectReader r(json, path);
    v.createdAt = r.date("createdAt");
    v.archiveID = r.string("archiveID");
    v.setupID = r.string("setupID");
    v.archivePath = r.string("archivePath");
    v.seedFingerprint = r.optionalString("seedFingerprint");
    v.isCurrentSeed = r.boolean("isCurrentSeed");
    v.isActiveSetup = r.boolean("isActiveSetup");
    v.hasRecoveryCheckpoint = r.boolean("hasRecoveryCheckpoint");
    v.tpCreditsHastings = r.optionalString("tpCreditsHastings");
    v.tpCreditsText = r.string("tpCreditsText");
    v.canRestore = r.boolean("canRestore");
    v.canDelete = r.boolean("canDelete");
    v.deleteDisabledReason = r.optionalString("deleteDisabledReason");
}

// ---- Fresh Installation records ----

Json recoveryRecordJSON(const TessellariumFreshInstallationArchiveTransactionIntent& v)
{
    // The keys that must be present are in this list; the rollback archive and the work directory
    // fields follow separately, because an intent may have none of them.
    Json json = {{"version", v.version},
                 {"createdAt", date(v.createdAt)},
                 {"updatedAt", date(v.updatedAt)},
                 {"phase", recoveryRecordEnumName(v.phase)},
                 {"transactionCommitmentSHA256", v.transactionCommitmentSHA256},
                 {"expectedConfirmedRecoveryGeneration", v.expectedConfirmedRecoveryGeneration},
                 {"baselineArchiveInventoryHMACSHA256", v.baselineArchiveInventoryHMACSHA256},
                 {"fundedSeedIdentityHMACSHA256", v.fundedSeedIdentityHMACSHA256},
                 {"fundedArchivePath", v.fundedArchivePath},
                 {"receiptAuthenticationHMACSHA256", v.receiptAuthenticationHMACSHA256}};
    putOptional(json, "rollbackArchivePath", v.rollbackArchivePath);
    // The four work directory fields are put one by one, so a partly filled set is written as it
    // stands and is also accepted on reading. Code that needs the directory's full identity has to
    // check that all four are set.
    putOptional(json, "workDirectoryPath", v.workDirectoryPath);
    putOptional(json, "workDirectoryDeviceID", v.workDirectoryDeviceID);
    putOptional(json, "workDirectoryInode", v.workDirectoryInode);
    putOptional(json, "workDirectoryOwnerUserID", v.workDirectoryOwnerUserID);
    return json;
}

// The digests and HMACs are taken over as text and nothing is recomputed here. A decoded intent
// tells what was recorded, not that its authentication value matches.
void decodeRecoveryRecordJSON(const Json& json, const std::string& path,
                              TessellariumFreshInstallationArchiveTransactionIntent& v)
{
    JsonObjectReader r(json, path);
    v.version = r.int64("version");
    v.createdAt = r.date("createdAt");
    v.updatedAt = r.date("updatedAt");
    v.phase = enumAt(kIntentPhases, r, "phase");
    v.transactionCommitmentSHA256 = r.string("transactionCommitmentSHA256");
    v.expectedConfirmedRecoveryGeneration = r.int64("expectedConfirmedRecoveryGeneration");
    v.baselineArchiveInventoryHMACSHA256 = r.string("baselineArchiveInventoryHMACSHA256");
    v.fundedSeedIdentityHMACSHA256 = r.string("fundedSeedIdentityHMACSHA256");
    v.fundedArchivePath = r.string("fundedArchivePath");
    v.rollbackArchivePath = r.optionalString("rollbackArchivePath");
    v.workDirectoryPath = r.optionalString("workDirectoryPath");
    // Device and inode are read at 64 bits and the owner at 32, following the widths of their
    // fields. A null counts as unset in the same way as a missing key for the owner.
    v.workDirectoryDeviceID = r.optionalUInt64("workDirectoryDeviceID");
    v.workDirectoryInode = r.optionalUInt64("workDirectoryInode");
    v.workDirectoryOwnerUserID = optionalUInt32(r, "workDirectoryOwnerUserID");
    v.receiptAuthenticationHMACSHA256 = r.string("receiptAuthenticationHMACSHA256");
}

Json recoveryRecordJSON(const TessellariumFreshInstallationArchiveTransactionReceipt& v)
{
    // All fields are required, so a receipt lacking one is not readable. `kind` uses its own table
    // and is separate from the intent's phase, although both tables contain archive names of
    // similar wording.
    return {{"version", v.version},
            {"createdAt", date(v.createdAt)},
            {"archivePath", v.archivePath},
            {"kind", recoveryRecordEnumName(v.kind)},
            {"transactionCommitmentSHA256", v.transactionCommitmentSHA256},
            {"expectedConfirmedRecoveryGeneration", v.expectedConfirmedRecoveryGeneration},
            {"baselineArchiveInventoryHMACSHA256", v.baselineArchiveInventoryHMACSHA256},
            {"activeSeedIdentityHMACSHA256", v.activeSeedIdentityHMACSHA256},
            {"archiveManifestSHA256", v.archiveManifestSHA256},
            {"archivePayloadTreeHMACSHA256", v.archivePayloadTreeHMACSHA256},
            {"archivePayloadEntryCount", v.archivePayloadEntryCount},
            {"archivePayloadLogicalBytes", v.archivePayloadLogicalBytes},
            {"receiptAuthenticationHMACSHA256", v.receiptAuthenticationHMACSHA256}};
}

void decodeRecoveryRecordJSON(const Json& json, const std::string& path,
                              TessellariumFreshInstallationArchiveTransactionReceipt& v)
{
    JsonObjectReader r(json, path);
    v.version = r.int64("version");
    v.createdAt = r.date("createdAt");
    v.archivePath = r.string("archivePath");
    v.kind = enumAt(kTransactionKinds, r, "kind");
    v.transactionCommitmentSHA256 = r.string("transactionCommitmentSHA256");
    v.expectedConfirmedRecoveryGeneration = r.int64("expectedConfirmedRecoveryGeneration");
    v.baselineArchiveInventoryHMACSHA256 = r.string("baselineArchiveInventoryHMACSHA256");
    v.activeSeedIdentityHMACSHA256 = r.string("activeSeedIdentityHMACSHA256");
    v.archiveManifestSHA256 = r.string("archiveManifestSHA256");
    v.archivePayloadTreeHMACSHA256 = r.string("archivePayloadTreeHMACSHA256");
    // The entry count goes through the signed reader and the byte total through the unsigned one;
    // keep each paired with the type of its field.
    v.archivePayloadEntryCount = r.int64("archivePayloadEntryCount");
    v.archivePayloadLogicalBytes = r.uint64("archivePayloadLogicalBytes");
    v.receiptAuthenticationHMACSHA256 = r.string("receiptAuthenticationHMACSHA256");
}

// The numbers identifying the object are written as JSON numbers, while type and mode are text.
// bytesHex appears only when set, so its absence is distinct from an empty string.
Json recoveryRecordJSON(const ObjectIdentity& v)
{
    Json json = {{"deviceID", v.deviceID},
                 {"inode", v.inode},
                 {"type", v.type},
                 {"mode", v.mode},
                 {"ownerUserID", v.ownerUserID}};
    putOptional(json, "bytesHex", v.bytesHex);
    return json;
}

void decodeRecoveryRecordJSON(const Json& json, const std::string& path, ObjectIdentity& v)
{
    JsonObjectReader r(json, path);
    v.deviceID = r.uint64("deviceID");
    v.inode = r.uint64("inode");
    v.type = r.string("type");
    v.mode = r.string("mode");
    // Uses required, where optionalUInt32 uses member: here a missing owner is an error and not an
    // unset value.
    v.ownerUserID = engine::readUInt32(r.required("ownerUserID"), r.pathOf("ownerUserID"));
    v.bytesHex = r.optionalString("bytesHex");
}

// The directory and the two files share one layout, so a single overload encodes all three and
// only the key tells them apart.
Json recoveryRecordJSON(const TessellariumFreshInstallationInheritedLockIdentity& v)
{
    return {{"ownerProcessID", v.ownerProcessID},
            {"directory", recoveryRecordJSON(v.directory)},
            {"processIDFile", recoveryRecordJSON(v.processIDFile)},
            {"suiteFile", recoveryRecordJSON(v.suiteFile)}};
}

void decodeRecoveryRecordJSON(const Json& json, const std::string& path,
                              TessellariumFreshInstallationInheritedLockIdentity& v)
{
    JsonObjectReader r(json, path);
    // Read through int32At because the process ID field is a signed 32-bit number, and a larger
    // one must fail instead of wrapping to another process's ID.
    v.ownerProcessID = int32At(r, "ownerProcessID");
    // Each call passes its own key, so an error in the shared ObjectIdentity decoder still tells
    // which of the three objects is wrong.
    v.directory = decodedAt<ObjectIdentity>(r, "directory");
    v.processIDFile = decodedAt<ObjectIdentity>(r, "processIDFile");
    v.suiteFile = decodedAt<ObjectIdentity>(r, "suiteFile");
}

Json recoveryRecordJSON(const TessellariumFreshInstallationOwnerMutationFreezeAuthority& v)
{
    // The lock identity is itself made of nested objects, so this tree is three levels deep: the
    // authority, the lock, then the directory and file identities.
    return {{"version", v.version},
            {"createdAt", date(v.createdAt)},
            {"transactionCommitmentSHA256", v.transactionCommitmentSHA256},
            {"expectedConfirmedRecoveryGeneration", v.expectedConfirmedRecoveryGeneration},
            {"baselineArchiveInventoryHMACSHA256", v.baselineArchiveInventoryHMACSHA256},
            {"fundedSeedIdentityHMACSHA256", v.fundedSeedIdentityHMACSHA256},
            {"inheritedLockIdentity", recoveryRecordJSON(v.inheritedLockIdentity)}};
}

void decodeRecoveryRecordJSON(const Json& json, const std::string& path,
                              TessellariumFreshInstallationOwnerMutationFreezeAuthority& v)
{
    JsonObjectReader r(json, path);
    v.version = r.int64("version");
    v.createdAt = r.date("createdAt");
    v.transactionCommitmentSHA256 = r.string("transactionCommitmentSHA256");
    v.expectedConfirmedRecoveryGeneration = r.int64("expectedConfirmedRecoveryGeneration");
    v.baselineArchiveInventoryHMACSHA256 = r.string("baselineArchiveInventoryHMACSHA256");
    v.fundedSeedIdentityHMACSHA256 = r.string("fundedSeedIdentityHMACSHA256");
    // Read last, after the authority's own fields, so a wrong field at the top level is reported
    // before one inside the lock.
    v.inheritedLockIdentity = decodedAt<TessellariumFreshInstallationInheritedLockIdentity>(r, "inheritedLockIdentity");
}

// ---- Whole documents ----

template <class T> std::vector<std::uint8_t> encodeCanonicalRecoveryRecord(const T& value)
{
    return engine::canonicalJSONBytes(recoveryRecordJSON(value));
}

template <class T> std::string encodePrettyRecoveryRecord(const T& value)
{
    return engine::prettyCanonicalJSONText(recoveryRecordJSON(value));
}

// The empty path marks the document's root, so reported paths begin at the record's own keys.
// Parse errors arise before any field is read.
template <class T> T decodeRecoveryRecord(std::span<const std::uint8_t> bytes)
{
    // Not value-initialised: a number or flag without a default in its record stays indeterminate
    // until the decoder sets it. A field added to a record therefore needs a line in its decoder
    // too.
    T value;
    decodeRecoveryRecordJSON(engine::parseEngineJSON(bytes), "", value);
    return value;
}

// The same steps for a document held as characters, as encodePrettyRecoveryRecord returns it; a
// string does not convert to the byte span of the other overload.
template <class T> T decodeRecoveryRecord(std::string_view text)
{
    T value;
    decodeRecoveryRecordJSON(engine::parseEngineJSON(text), "", value);
    return value;
}

// The template bodies are visible only in this file, so other files can link against them just for
// the types instantiated here. A new record type that is read or written as a whole document needs
// a line below, or its callers fail at link time.
#define TESS_RECOVERY_DOCUMENT(T)                                                                            \
    template std::vector<std::uint8_t> encodeCanonicalRecoveryRecord<T>(const T&);                           \
    template std::string encodePrettyRecoveryRecord<T>(const T&);                                            \
    template T decodeRecoveryRecord<T>(std::span<const std::uint8_t>);                                       \
    template T decodeRecoveryRecord<T>(std::string_view);
TESS_RECOVERY_DOCUMENT(RenterdRecoveryBootstrapDatabaseState)
TESS_RECOVERY_DOCUMENT(TessellariumRecoveryObjectMetadataRecord)
TESS_RECOVERY_DOCUMENT(TessellariumRecoveryLocator)
TESS_RECOVERY_DOCUMENT(TessellariumRecoveryLabArchiveManifest)
TESS_RECOVERY_DOCUMENT(TessellariumRecoveryLabArchiveTransactionJournal)
TESS_RECOVERY_DOCUMENT(TessellariumRecoveryLabConsensusTransitionJournal)
TESS_RECOVERY_DOCUMENT(TessellariumRecoveryLabArchivedDefaultValue)
TESS_RECOVERY_DOCUMENT(TessellariumRecoveryLabArchivedDefaults)
TESS_RECOVERY_DOCUMENT(TessellariumRecoveryLabPreparedDataReport)
TESS_RECOVERY_DOCUMENT(TessellariumConsumerSeedArchiveSummary)
TESS_RECOVERY_DOCUMENT(TessellariumFreshInstallationArchiveTransactionIntent)
TESS_RECOVERY_DOCUMENT(TessellariumFreshInstallationArchiveTransactionReceipt)
TESS_RECOVERY_DOCUMENT(ObjectIdentity)
TESS_RECOVERY_DOCUMENT(TessellariumFreshInstallationInheritedLockIdentity)
TESS_RECOVERY_DOCUMENT(TessellariumFreshInstallationOwnerMutationFreezeAuthority)
#undef TESS_RECOVERY_DOCUMENT

} // namespace tess

namespace tess {

// Defaulted here and not in the class, so the member-by-member code is produced once in this file
// instead of in each file that copies or destroys a locator.
TessellariumRecoveryLocator::TessellariumRecoveryLocator() = default;
TessellariumRecoveryLocator::TessellariumRecoveryLocator(const TessellariumRecoveryLocator&) = default;
// Spelled out because a class that declares its copy operations or destructor gets no implicit
// moves and would copy instead. With noexcept, std::vector also moves elements when it grows; a
// member's move that did throw would end the program.
TessellariumRecoveryLocator::TessellariumRecoveryLocator(TessellariumRecoveryLocator&&) noexcept = default;
TessellariumRecoveryLocator&
TessellariumRecoveryLocator::operator=(const TessellariumRecoveryLocator&) = default;
TessellariumRecoveryLocator&
TessellariumRecoveryLocator::operator=(TessellariumRecoveryLocator&&) noexcept = default;
TessellariumRecoveryLocator::~TessellariumRecoveryLocator() = default;
// Compares all members in order of declaration, the optional ones included, so a member added
// later takes part without a change here, provided its type has an ==.
bool TessellariumRecoveryLocator::operator==(const TessellariumRecoveryLocator&) const = default;

// The manifest follows the same pattern as the locator. A special member declared in the class
// needs its definition here, or its users fail to link.
TessellariumRecoveryLabArchiveManifest::TessellariumRecoveryLabArchiveManifest() = default;
TessellariumRecoveryLabArchiveManifest::TessellariumRecoveryLabArchiveManifest(
    const TessellariumRecoveryLabArchiveManifest&) = default;
TessellariumRecoveryLabArchiveManifest::TessellariumRecoveryLabArchiveManifest(
    TessellariumRecoveryLabArchiveManifest&&) noexcept = default;
TessellariumRecoveryLabArchiveManifest&
TessellariumRecoveryLabArchiveManifest::operator=(const TessellariumRecoveryLabArchiveManifest&) = default;
TessellariumRecoveryLabArchiveManifest& TessellariumRecoveryLabArchiveManifest::operator=(
    TessellariumRecoveryLabArchiveManifest&&) noexcept = default;
TessellariumRecoveryLabArchiveManifest::~TessellariumRecoveryLabArchiveManifest() = default;
// The path lists are compared element by element, so two manifests with the same paths in a
// different order are not equal.
bool TessellariumRecoveryLabArchiveManifest::operator==(const TessellariumRecoveryLabArchiveManifest&) const =
    default;

} // namespace tess
