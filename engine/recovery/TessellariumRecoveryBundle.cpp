#include "engine/recovery/TessellariumRecoveryBundle.h"

#include "engine/model/EngineJSON.h"
#include "platform/base/Crypto.h"

namespace tess {

using engine::Json;
using engine::JsonObjectReader;

namespace {

template <class Record> Json recoveryManifestRecordJSON(const Record& r)
{
    return {{"manifestKey", r.manifestKey},
            {"compressedManifestBase64", r.compressedManifestBase64},
            {"compressedSize", r.compressedSize},
            {"manifestSHA256", r.manifestSHA256}};
}

template <class Record> Record decodeRecoveryManifestRecord(const Json& json, const std::string& path)
{
    JsonObjectReader r(json, path);
    return {r.string("manifestKey"), r.string("compressedManifestBase64"), r.int64("compressedSize"),
            r.string("manifestSHA256")};
}

template <class Record> Json recoveryManifestRecordsJSON(const std::vector<Record>& records)
{
    Json array = Json::array();
    for (const auto& record : records)
        array.push_back(recoveryManifestRecordJSON(record));
    return array;
}

Json recoveryAppConfigurationJSON(const TessellariumRecoveryAppConfiguration& c)
{
    Json level = Json::object();
    for (const auto& [key, value] : c.backupLevel)
        level[key] = value;
    return {{"backupConfiguration", engine::parseEngineJSON(encodeBackupEngineConfiguration(c.backupConfiguration))},
            {"backupLevel", level},
            {"protectionLevel", std::string(rawValue(c.protectionLevel))},
            {"internetPolicyRawValue", c.internetPolicyRawValue},
            {"customUploadMegabitsPerSecond", c.customUploadMegabitsPerSecond},
            {"customDownloadMegabitsPerSecond", c.customDownloadMegabitsPerSecond},
            {"commonDocumentsEnabled", c.commonDocumentsEnabled}};
}

TessellariumRecoveryAppConfiguration decodeRecoveryAppConfiguration(const Json& json, const std::string& path)
{
    JsonObjectReader r(json, path);
    TessellariumRecoveryAppConfiguration c;
    c.backupConfiguration = decodeBackupEngineConfiguration(engine::canonicalJSONBytes(r.required("backupConfiguration")));
    const Json& level = r.required("backupLevel");
    if (!level.is_object())
        r.fail("backupLevel", "Expected to decode Dictionary but found another type instead.");
    for (const auto& [key, value] : level.items())
        c.backupLevel[key] = engine::readInt64(value, engine::joinCodingPath(r.pathOf("backupLevel"), key));
    const auto preset = redundancyPresetFromRawValue(r.string("protectionLevel"));
    if (!preset)
        r.fail("protectionLevel", "Cannot initialize TessellariumRedundancyPreset from an unknown raw value.");
    c.protectionLevel = *preset;
    c.internetPolicyRawValue = r.string("internetPolicyRawValue");
    c.customUploadMegabitsPerSecond = r.real("customUploadMegabitsPerSecond");
    c.customDownloadMegabitsPerSecond = r.real("customDownloadMegabitsPerSecond");
    c.commonDocumentsEnabled = r.boolean("commonDocumentsEnabled");
    return c;
}

Json recoveryBundleJSON(const TessellariumRecoveryBundle& b)
{
    Json metadata = Json::array();
    for (const auto& record : b.backupObjectMetadata)
        metadata.push_back(recoveryRecordJSON(record));
    Json full = Json::array();
    for (const auto& record : b.fullObjectMetadataJSONRecords)
        full.push_back({{"bucket", record.bucket}, {"key", record.key}, {"metadataJSONBase64", record.metadataJSONBase64}});
    Json json = {{"version", b.version},
                 {"generation", b.generation},
                 {"createdAt", engine::formatEngineDate(b.createdAt)},
                 {"latestManifestKey", b.latestManifestKey},
                 {"retainedManifestIndex", b.retainedManifestIndex},
                 {"retainedSnapshotManifests", recoveryManifestRecordsJSON(b.retainedSnapshotManifests)},
                 {"retainedWarpManifests", recoveryManifestRecordsJSON(b.retainedWarpManifests)},
                 {"backupObjectMetadata", std::move(metadata)},
                 {"fullObjectMetadataJSONRecords", std::move(full)},
                 {"partialSlabSummary", b.partialSlabSummary},
                 {"sourceRoots", b.sourceRoots},
                 {"appConfiguration", recoveryAppConfigurationJSON(b.appConfiguration)},
                 {"compression", b.compression},
                 {"encryption", b.encryption},
                 {"checksumSHA256", b.checksumSHA256}};
    if (b.renterdSQLiteBackupBase64)
        json["renterdSQLiteBackupBase64"] = *b.renterdSQLiteBackupBase64;
    if (b.accountSpendCheckpointJSON)
        json["accountSpendCheckpoint"] = engine::parseEngineJSON(*b.accountSpendCheckpointJSON);
    return json;
}

} // namespace

TessellariumRecoveryBundle TessellariumRecoveryBundle::withSQLiteBackupBase64(std::optional<std::string> value) const
{
    TessellariumRecoveryBundle copy = *this;
    copy.renterdSQLiteBackupBase64 = std::move(value);
    return copy;
}

std::vector<std::uint8_t> encodeTessellariumRecoveryBundle(const TessellariumRecoveryBundle& bundle)
{
    return engine::canonicalJSONBytes(recoveryBundleJSON(bundle));
}

TessellariumRecoveryBundle decodeTessellariumRecoveryBundle(std::span<const std::uint8_t> bytes)
{
    const Json json = engine::parseEngineJSON(bytes);
    JsonObjectReader r(json, "");
    TessellariumRecoveryBundle b;
    b.version = r.int64("version");
    if (b.version != kRecoveryBundleVersion)
        r.fail("version", "The recovery bundle version is not supported.");
    b.generation = r.int64("generation");
    b.createdAt = r.date("createdAt");
    b.latestManifestKey = r.string("latestManifestKey");
    b.retainedManifestIndex = r.strings("retainedManifestIndex");
    b.retainedSnapshotManifests = engine::readList<TessellariumRecoveryManifestRecord>(
        r.required("retainedSnapshotManifests"), r.pathOf("retainedSnapshotManifests"),
        decodeRecoveryManifestRecord<TessellariumRecoveryManifestRecord>);
    b.retainedWarpManifests = engine::readList<TessellariumRecoveryWarpManifestRecord>(
        r.required("retainedWarpManifests"), r.pathOf("retainedWarpManifests"),
        decodeRecoveryManifestRecord<TessellariumRecoveryWarpManifestRecord>);
    b.backupObjectMetadata = engine::readList<TessellariumRecoveryObjectMetadataRecord>(
        r.required("backupObjectMetadata"), r.pathOf("backupObjectMetadata"), [](const Json& value, const std::string& path) {
            TessellariumRecoveryObjectMetadataRecord record;
            decodeRecoveryRecordJSON(value, path, record);
            return record;
        });
    b.fullObjectMetadataJSONRecords = engine::readList<TessellariumRecoveryObjectMetadataJSONRecord>(
        r.required("fullObjectMetadataJSONRecords"), r.pathOf("fullObjectMetadataJSONRecords"),
        [](const Json& value, const std::string& path) {
            JsonObjectReader e(value, path);
            return TessellariumRecoveryObjectMetadataJSONRecord{e.string("bucket"), e.string("key"),
                                                               e.string("metadataJSONBase64")};
        });
    b.renterdSQLiteBackupBase64 = r.optionalString("renterdSQLiteBackupBase64");
    if (const Json* checkpoint = r.member("accountSpendCheckpoint"); checkpoint && !checkpoint->is_null()) {
        if (!checkpoint->is_object())
            r.fail("accountSpendCheckpoint", "Expected to decode Dictionary but found another type instead.");
        b.accountSpendCheckpointJSON = engine::canonicalJSONText(*checkpoint);
    }
    b.partialSlabSummary = r.string("partialSlabSummary");
    b.sourceRoots = r.strings("sourceRoots");
    b.appConfiguration = decodeRecoveryAppConfiguration(r.required("appConfiguration"), r.pathOf("appConfiguration"));
    b.compression = r.string("compression");
    b.encryption = r.string("encryption");
    b.checksumSHA256 = r.string("checksumSHA256");
    return b;
}

std::string recoveryBundleChecksumSHA256(const TessellariumRecoveryBundle& bundle)
{
    crypto::Sha256 hash;
    hash.update(engine::canonicalJSONText(recoveryManifestRecordsJSON(bundle.retainedSnapshotManifests)));
    hash.update(engine::canonicalJSONText(recoveryManifestRecordsJSON(bundle.retainedWarpManifests)));
    hash.update(bundle.accountSpendCheckpointJSON
                    ? engine::canonicalJSONText(engine::parseEngineJSON(*bundle.accountSpendCheckpointJSON))
                    : std::string("null"));
    hash.update(engine::canonicalJSONText(recoveryAppConfigurationJSON(bundle.appConfiguration)));
    return crypto::lowerHex(hash.finish());
}

bool isImportableMetadataJSON(const TessellariumRecoveryObjectMetadataJSONRecord& record)
{
    const auto bytes = engine::decodeBase64(record.metadataJSONBase64);
    if (!bytes)
        return false;
    const Json json = Json::parse(bytes->begin(), bytes->end(), nullptr, false);
    return !json.is_discarded() && json.is_object();
}

} // namespace tess
