/*
 * Writes, reads and checksums the recovery bundle, a canonical JSON document that can be too large
 * to hold comfortably as one tree. The writer builds a small tree with the big lists empty, walks
 * it in key order and fills those lists record by record through a buffer that is flushed in
 * pieces. The reader pulls pieces, takes the two object lists out as they are parsed and reads the
 * remaining members from the tree. Stored manifests may be held as raw bytes or as Base64, and
 * both forms give the same text. The last functions compare a bundle's app configuration with the
 * current one.
 */
#include "engine/recovery/TessellariumRecoveryBundle.h"

#include "engine/model/EngineJSON.h"
#include "engine/model/EngineJSONListReader.h"
#include "engine/recovery/TessellariumRecoveryImportRecords.h"
#include "engine/recovery/TessellariumRecoveryImportValidation.h"
#include "platform/base/Base64.h"
#include "platform/base/Crypto.h"

#include <algorithm>
#include <stdexcept>

namespace tess {

using engine::Json;
using engine::JsonObjectReader;

namespace {

// Serves both manifest record types, which must therefore keep these four members in this order.
// The braces evaluate left to right, so the first bad member in that order is the one reported.
// The manifest's Base64 is kept as text and not decoded here.
template <class Record> Record decodeRecoveryManifestRecord(const Json& json, const std::string& path)
{
    JsonObjectReader r(json, path);
    return {r.string("manifestKey"),
            TessellariumRecoveryStoredManifest::ofBase64(r.string("compressedManifestBase64")),
            r.int64("compressedSize"), r.string("manifestSHA256")};
}

// The canonical text of a list of manifest records, as the tree of the list would write it, with
// `filled` told as it grows: a large tree's manifest is MBs of Base64, which neither a tree of the
// list nor its whole text holds again.
template <class Record>
void appendRecoveryManifestRecordsJSON(engine::Bytes& out, const std::vector<Record>& records,
                                       const std::function<void(engine::Bytes&)>& filled)
{
    // Writes a member's name and colon; the caller supplies the commas.
    const auto key = [&out](std::string_view name) {
        engine::appendCanonicalJSONString(out, name);
        out.push_back(':');
    };
    out.push_back('[');
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& record = records[i];
        if (i > 0)
            out.push_back(',');
        // Members in key order, as the canonical text of the record's object has them.
        out.push_back('{');
        key("compressedManifestBase64");
        // `filled` may empty `out` in the middle of the value, so nothing here may remember a
        // position in `out` or expect earlier text to be there still.
        record.compressedManifest.appendCanonicalJSONString(out, filled);
        out.push_back(',');
        key("compressedSize");
        engine::appendCanonicalJSON(out, Json(record.compressedSize));
        out.push_back(',');
        key("manifestKey");
        engine::appendCanonicalJSONString(out, record.manifestKey);
        out.push_back(',');
        key("manifestSHA256");
        engine::appendCanonicalJSONString(out, record.manifestSHA256);
        out.push_back('}');
        filled(out);
    }
    out.push_back(']');
}

// These names must match the keys in recoveryBundleJSON. If one differed, the writer would not
// recognise the member and would write its empty placeholder list.
constexpr std::string_view kSnapshotManifestsKey = "retainedSnapshotManifests";
constexpr std::string_view kWarpManifestsKey = "retainedWarpManifests";

// The result is written into the bundle and also hashed by recoveryBundleChecksumSHA256, so a
// member added, renamed or given another form here changes the checksum.
// decodeRecoveryAppConfiguration reads the same members back.
Json recoveryAppConfigurationJSON(const TessellariumRecoveryAppConfiguration& c)
{
    Json level = Json::object();
    for (const auto& [key, value] : c.backupLevel)
        level[key] = value;
    // Parsed back into a tree so that the configuration is nested as an object and not as a string
    // of JSON.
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
    // The configuration decoder takes bytes, so the subtree is written out again as canonical text
    // for it.
    c.backupConfiguration = decodeBackupEngineConfiguration(engine::canonicalJSONBytes(r.required("backupConfiguration")));
    const Json& level = r.required("backupLevel");
    if (!level.is_object())
        r.fail("backupLevel", "Expected to decode Dictionary but found another type instead.");
    // The level's key is added to the coding path, so a value that is not an integer is reported
    // under its own name.
    for (const auto& [key, value] : level.items())
        c.backupLevel[key] = engine::readInt64(value, engine::joinCodingPath(r.pathOf("backupLevel"), key));
    // An unknown protection level fails the whole decoding; no default preset is put in its place.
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

constexpr std::string_view kObjectMetadataKey = "backupObjectMetadata";
constexpr std::string_view kFullObjectMetadataKey = "fullObjectMetadataJSONRecords";
constexpr std::string_view kDatabaseKey = "renterdSQLiteBackupBase64";

// Ready-made punctuation and names for a full record, in key order: bucket, key,
// metadataJSONBase64. The brace or comma is part of each constant, so they must be written in this
// order, and the record is closed with a single brace.
constexpr std::string_view kFullRecordBucket = "{\"bucket\":";
constexpr std::string_view kFullRecordKey = ",\"key\":";
constexpr std::string_view kFullRecordMetadata = ",\"metadataJSONBase64\":";

// One object record's canonical text, its members in key order, written without a tree: a large tree's
// bundle has a hundred thousand of them, and building each one's tree took longer than writing it.
// The numbers are written by the canonical writer itself, so their form is the tree's.
void appendObjectMetadataRecordJSON(engine::Bytes& out,
                                    const TessellariumRecoveryObjectMetadataRecord& record)
{
    constexpr std::string_view bucket = "{\"bucket\":";
    constexpr std::string_view etag = ",\"etag\":";
    constexpr std::string_view health = ",\"health\":";
    constexpr std::string_view backed = ",\"isFullyBackedByRemoteShards\":";
    constexpr std::string_view key = ",\"key\":";
    constexpr std::string_view size = ",\"size\":";
    constexpr std::string_view slabCount = ",\"slabCount\":";
    const auto put = [&out](std::string_view text) { out.insert(out.end(), text.begin(), text.end()); };
    put(bucket);
    engine::appendCanonicalJSONString(out, record.bucket);
    // A missing etag or health leaves the member out and does not write null. Since every later
    // constant brings its own leading comma, leaving one out needs no other change.
    if (record.etag) {
        put(etag);
        engine::appendCanonicalJSONString(out, *record.etag);
    }
    if (record.health) {
        put(health);
        engine::appendCanonicalJSON(out, Json(*record.health));
    }
    put(backed);
    put(record.isFullyBackedByRemoteShards ? std::string_view("true") : std::string_view("false"));
    put(key);
    engine::appendCanonicalJSONString(out, record.key.str());
    put(size);
    engine::appendCanonicalJSON(out, Json(record.size));
    put(slabCount);
    engine::appendCanonicalJSON(out, Json(record.slabCount));
    out.push_back('}');
}

// The bundle's tree with both object lists and both manifest lists empty: the writer fills them
// record by record.
Json recoveryBundleJSON(const TessellariumRecoveryBundle& b)
{
    Json metadata = Json::array();
    Json full = Json::array();
    Json json = {{"version", b.version},
                 {"generation", b.generation},
                 {"createdAt", engine::formatEngineDate(b.createdAt)},
                 {"latestManifestKey", b.latestManifestKey},
                 {"retainedManifestIndex", b.retainedManifestIndex},
                 {"retainedSnapshotManifests", Json::array()},
                 {"retainedWarpManifests", Json::array()},
                 {"backupObjectMetadata", std::move(metadata)},
                 {"fullObjectMetadataJSONRecords", std::move(full)},
                 {"partialSlabSummary", b.partialSlabSummary},
                 {"sourceRoots", b.sourceRoots},
                 {"appConfiguration", recoveryAppConfigurationJSON(b.appConfiguration)},
                 {"compression", b.compression},
                 {"encryption", b.encryption},
                 {"checksumSHA256", b.checksumSHA256}};
    // Both optional members are absent from the tree when unset. The spend checkpoint is held as
    // JSON text and is parsed so that it appears as an object.
    if (b.renterdSQLiteBackupBase64)
        json["renterdSQLiteBackupBase64"] = *b.renterdSQLiteBackupBase64;
    if (b.accountSpendCheckpointJSON)
        json["accountSpendCheckpoint"] = engine::parseEngineJSON(*b.accountSpendCheckpointJSON);
    return json;
}

// Stored bytes spelled per stretch of text: whole quanta, 64 KiB of letters.
constexpr std::size_t kStoredManifestStretchBytes = 48 * 1024;
constexpr std::size_t kStoredManifestStretchLetters = kStoredManifestStretchBytes / 3 * 4;

} // namespace

// Takes the bytes as they are and marks them as raw; their Base64 is made when the manifest is
// written or compared.
TessellariumRecoveryStoredManifest TessellariumRecoveryStoredManifest::ofStoredBytes(std::string bytes)
{
    TessellariumRecoveryStoredManifest manifest;
    manifest.held_ = std::move(bytes);
    manifest.base64_ = false;
    return manifest;
}

TessellariumRecoveryStoredManifest
TessellariumRecoveryStoredManifest::ofStoredBytes(std::span<const std::uint8_t> bytes)
{
    return ofStoredBytes(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Keeps the text unchecked and leaves `base64_` at its default. Malformed text is noticed when
// storedBytes or Slices decodes it.
TessellariumRecoveryStoredManifest TessellariumRecoveryStoredManifest::ofBase64(std::string text)
{
    TessellariumRecoveryStoredManifest manifest;
    manifest.held_ = std::move(text);
    return manifest;
}

// Returns a full copy in either form, and none when held Base64 does not decode. Slices gives the
// same bytes without holding them all at once.
std::optional<std::vector<std::uint8_t>> TessellariumRecoveryStoredManifest::storedBytes() const
{
    if (base64_)
        return engine::decodeBase64(held_);
    return std::vector<std::uint8_t>(held_.begin(), held_.end());
}

// Writes the same JSON string for both forms. `filled` runs after each stretch of raw bytes and
// may empty `out`, which keeps a manifest of many MB from piling up there. Empty bytes give just
// the two quotes.
void TessellariumRecoveryStoredManifest::appendCanonicalJSONString(
    std::vector<std::uint8_t>& out, const std::function<void(std::vector<std::uint8_t>&)>& filled) const
{
    if (base64_) {
        engine::appendCanonicalJSONStringInPieces(out, held_, filled);
        return;
    }
    const auto bytes = crypto::bytesOf(held_);
    out.push_back('"');
    for (std::size_t at = 0; at < bytes.size(); at += kStoredManifestStretchBytes) {
        appendBase64JSONStringText(
            out, bytes.subspan(at, std::min(kStoredManifestStretchBytes, bytes.size() - at)));
        filled(out);
    }
    out.push_back('"');
}

// Two manifests of the same form compare what they hold directly. In mixed forms the raw side is
// encoded, so text that is not the encoder's own spelling of the bytes counts as different.
bool TessellariumRecoveryStoredManifest::operator==(const TessellariumRecoveryStoredManifest& other) const
{
    if (base64_ == other.base64_)
        return held_ == other.held_;
    // The bytes' Base64 against the text, a stretch at a time: neither side is spelled whole.
    const std::string_view text = base64_ ? held_ : other.held_;
    const auto bytes = crypto::bytesOf(base64_ ? other.held_ : held_);
    // Padded Base64 length, rounded up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 letters.
    // Checking it first rules out extra text after the last stretch, which the loop would not see.
    if (text.size() != (bytes.size() + 2) / 3 * 4)
        return false;
    for (std::size_t at = 0; at < bytes.size(); at += kStoredManifestStretchBytes) {
        const auto stretch =
            engine::encodeBase64(bytes.subspan(at, std::min(kStoredManifestStretchBytes, bytes.size() - at)));
        // The stretch at byte 49152 starts at letter 65536; dividing first is exact because `at`
        // is a multiple of three.
        if (text.substr(at / 3 * 4, stretch.size()) != stretch)
            return false;
    }
    return true;
}

// Holds a view into the manifest, so the manifest must outlive the slices and stay unchanged
// meanwhile.
TessellariumRecoveryStoredManifest::Slices::Slices(const TessellariumRecoveryStoredManifest& manifest)
    : rest_(manifest.held_), base64_(manifest.base64_)
{
}

// Hands out up to 48 KiB at a time, and none when Base64 fails to decode. A slice of raw bytes
// points into the manifest, while a decoded one points into `slice_` and is overwritten by the
// next call, so use it before asking again. For raw bytes an empty slice marks the end.
std::optional<std::span<const std::uint8_t>> TessellariumRecoveryStoredManifest::Slices::next()
{
    if (!base64_) {
        const auto slice =
            crypto::bytesOf(rest_.substr(0, std::min(rest_.size(), kStoredManifestStretchBytes)));
        rest_.remove_prefix(slice.size());
        return slice;
    }
    const std::string_view text = rest_.substr(0, std::min(rest_.size(), kStoredManifestStretchLetters));
    rest_.remove_prefix(text.size());
    auto decoded = engine::decodeBase64(text);
    // A stretch with text after it must decode to its full size, 65536 letters to 49152 bytes.
    // Less means padding in the middle of the text, which decoding in stretches would otherwise
    // let through.
    if (!decoded || (!rest_.empty() && decoded->size() != text.size() / 4 * 3))
        return std::nullopt;
    slice_ = std::move(*decoded);
    return std::span<const std::uint8_t>(slice_);
}

// Copies the whole bundle and replaces the database text; an empty value removes the field when
// written. `checksumSHA256` is carried over as it was, and recoveryBundleChecksumSHA256 does not
// cover this field.
TessellariumRecoveryBundle TessellariumRecoveryBundle::withSQLiteBackupBase64(std::optional<std::string> value) const
{
    TessellariumRecoveryBundle copy = *this;
    copy.renterdSQLiteBackupBase64 = std::move(value);
    return copy;
}

// Collects the streamed pieces in memory, so it yields the same bytes as the streaming writer when
// no record list or database field is given.
std::vector<std::uint8_t> encodeTessellariumRecoveryBundle(const TessellariumRecoveryBundle& bundle)
{
    std::vector<std::uint8_t> out;
    writeTessellariumRecoveryBundle(bundle, nullptr, [&out](std::span<const std::uint8_t> piece) {
        out.insert(out.end(), piece.begin(), piece.end());
    });
    return out;
}

// The span passed to `write` points into a buffer that is cleared right after the call, so the
// receiver must use or copy it at once. An exception from `write` or another callback leaves the
// output cut short.
void writeTessellariumRecoveryBundle(const TessellariumRecoveryBundle& bundle,
                                     const TessellariumRecoveryImportRecords* importRecords,
                                     const std::function<void(std::span<const std::uint8_t>)>& write,
                                     const TessellariumRecoveryBundleDatabaseField& database)
{
    using Mode = TessellariumRecoveryBundleDatabaseField::Mode;
    // Refused before the first piece goes out, since otherwise the bundle's own records would be
    // left out silently.
    if (importRecords && !bundle.fullObjectMetadataJSONRecords.empty())
        throw std::invalid_argument("The full records come either from the bundle or from the record list.");
    // Pieces of about the size the kernel copies fastest, as the other streamed documents use.
    constexpr std::size_t kPiece = 256 * 1024;
    std::vector<std::uint8_t> out;
    // The buffer is flushed after the step that passes 256 KiB, not before it. The extra 64 KiB
    // gives room for one Base64 stretch of a manifest, so the usual overshoot does not reallocate.
    out.reserve(kPiece + kPiece / 4);
    const auto flush = [&] {
        if (!out.empty())
            write(out);
        out.clear();
    };
    const auto filled = [&] {
        if (out.size() >= kPiece)
            flush();
    };
    // The canonical text of an object is its members in key order, which is the tree's order.
    Json json = recoveryBundleJSON(bundle);
    // In streamed mode an empty string holds the field's place in key order, even if the bundle
    // itself has no database. In a mode other than these two the bundle's own value, or its
    // absence, stands.
    if (database.mode == Mode::leftOut)
        json.erase(std::string(kDatabaseKey));
    else if (database.mode == Mode::streamed)
        json[std::string(kDatabaseKey)] = "";
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : json.items()) {
        // The text so far goes out before the question, which may wait: what comes after the field
        // does not come before its answer.
        if (key == kDatabaseKey && database.mode == Mode::streamed && database.carriedAtItsPlace) {
            flush();
            // Must come before the comma and before `first` changes: a field that is answered with
            // no then leaves no trace and the next member still gets exactly one comma.
            if (!database.carriedAtItsPlace())
                continue;
        }
        if (!first)
            out.push_back(',');
        first = false;
        engine::appendCanonicalJSON(out, Json(key));
        out.push_back(':');
        if (key == kObjectMetadataKey) {
            out.push_back('[');
            for (std::size_t i = 0; i < bundle.backupObjectMetadata.size(); ++i) {
                if (i > 0)
                    out.push_back(',');
                appendObjectMetadataRecordJSON(out, bundle.backupObjectMetadata[i]);
                filled();
            }
            out.push_back(']');
        } else if (key == kFullObjectMetadataKey) {
            out.push_back('[');
            bool firstRecord = true;
            const auto append = [&](const TessellariumRecoveryObjectMetadataJSONRecord& record) {
                if (!firstRecord)
                    out.push_back(',');
                firstRecord = false;
                // Members in key order, as the canonical text of the record's object has them, written
                // without a tree: the record's Base64 is several KiB, tens of MB in all.
                out.insert(out.end(), kFullRecordBucket.begin(), kFullRecordBucket.end());
                engine::appendCanonicalJSONString(out, record.bucket);
                out.insert(out.end(), kFullRecordKey.begin(), kFullRecordKey.end());
                engine::appendCanonicalJSONString(out, record.key);
                out.insert(out.end(), kFullRecordMetadata.begin(), kFullRecordMetadata.end());
                engine::appendCanonicalJSONString(out, record.metadataJSONBase64);
                out.push_back('}');
                filled();
            };
            // With a record list the bundle's own list is empty, as checked at the start, so the
            // two branches never mix and can share `firstRecord`.
            if (importRecords)
                // The record's Base64 is written as it is made, straight from its JSON text.
                importRecords->forEachText(
                    [&](std::string_view bucket, std::string_view key, std::span<const std::uint8_t> json) {
                        if (!firstRecord)
                            out.push_back(',');
                        firstRecord = false;
                        out.insert(out.end(), kFullRecordBucket.begin(), kFullRecordBucket.end());
                        engine::appendCanonicalJSONString(out, bucket);
                        out.insert(out.end(), kFullRecordKey.begin(), kFullRecordKey.end());
                        engine::appendCanonicalJSONString(out, key);
                        out.insert(out.end(), kFullRecordMetadata.begin(), kFullRecordMetadata.end());
                        out.push_back('"');
                        // The Base64 goes in between quotes without escaping, as its alphabet has
                        // no letter that JSON needs to escape.
                        appendBase64JSONStringText(out, json);
                        out.push_back('"');
                        out.push_back('}');
                        filled();
                    });
            else
                for (const auto& record : bundle.fullObjectMetadataJSONRecords)
                    append(record);
            out.push_back(']');
        } else if (key == kSnapshotManifestsKey) {
            // The callback ignores its argument because it is `out` itself, the same buffer that
            // `filled` flushes and clears.
            appendRecoveryManifestRecordsJSON(out, bundle.retainedSnapshotManifests, [&](engine::Bytes&) { filled(); });
        } else if (key == kWarpManifestsKey) {
            appendRecoveryManifestRecordsJSON(out, bundle.retainedWarpManifests, [&](engine::Bytes&) { filled(); });
        } else if (key == kDatabaseKey && database.mode == Mode::streamed) {
            out.push_back('"');
            // The opening quote has to reach the output before writeValue sends the value there by
            // its own way, past this buffer. The closing quote is buffered afterwards and goes out
            // with what follows. writeValue must be set in streamed mode and has to produce the
            // inside of a JSON string without quotes.
            flush();
            database.writeValue();
            out.push_back('"');
        } else {
            engine::appendCanonicalJSON(out, value);
            filled();
        }
    }
    out.push_back('}');
    flush();
}

// Feeds the pulled reader one piece and then an empty span, which ends the input. Without the
// callbacks both object lists end up in the bundle.
TessellariumRecoveryBundle decodeTessellariumRecoveryBundle(std::span<const std::uint8_t> bytes)
{
    bool given = false;
    TessellariumRecoveryBundle b = decodeTessellariumRecoveryBundle(
        [&]() -> std::span<const std::uint8_t> {
            if (given)
                return {};
            given = true;
            return bytes;
        },
        {});
    return b;
}

// Records go to `importRecord` and `objectRecords` during parsing, before the version and the
// other members are checked, so what they received counts only once this returns. A list handed
// out this way stays empty in the returned bundle.
TessellariumRecoveryBundle decodeTessellariumRecoveryBundle(
    const std::function<std::span<const std::uint8_t>()>& nextPiece,
    const std::function<void(TessellariumRecoveryObjectMetadataJSONRecord)>& importRecord,
    TessellariumRecoveryObjectRecordChecks* objectRecords)
{
    // Both object lists are read record by record; every other key comes from the (small) tree, in the
    // order the whole tree was read, so failures come out in the same order.
    std::vector<TessellariumRecoveryObjectMetadataRecord> metadata;
    std::vector<TessellariumRecoveryObjectMetadataJSONRecord> full;
    const auto parsed = engine::parseEngineJSONPulledStreamingLists(
        nextPiece, {std::string(kObjectMetadataKey), std::string(kFullObjectMetadataKey)},
        [&](std::string_view list, const Json& value, const std::string& path) {
            if (list == kObjectMetadataKey) {
                TessellariumRecoveryObjectMetadataRecord record;
                decodeRecoveryRecordJSON(value, path, record);
                if (objectRecords)
                    objectRecords->add(record);
                else
                    metadata.push_back(std::move(record));
                return;
            }
            JsonObjectReader e(value, path);
            TessellariumRecoveryObjectMetadataJSONRecord record{e.string("bucket"), e.string("key"),
                                                                e.string("metadataJSONBase64")};
            if (importRecord)
                importRecord(std::move(record));
            else
                full.push_back(std::move(record));
        },
        [&](std::string_view list) {
            // Forgets what was gathered for the named list, so records from before the reset do
            // not mix with those that follow. The checks object is cleared along with it, since it
            // stands in for the list.
            if (list == kObjectMetadataKey) {
                metadata.clear();
                if (objectRecords)
                    objectRecords->clear();
            } else
                full.clear();
        });
    const auto streamedList = [&](JsonObjectReader& r, std::string_view key) {
        // A list's elements were taken out; any other value fails here as it did in the whole tree.
        (void)engine::readArray(r.required(std::string(key)), r.pathOf(std::string(key)));
        // A bad element does not fail during parsing but is kept and thrown here, when its list's
        // turn comes. If both the version and an object record are wrong, the version is what gets
        // reported.
        if (const auto failure = parsed.firstElementFailures.find(key);
            failure != parsed.firstElementFailures.end())
            std::rethrow_exception(failure->second);
    };
    const Json& json = parsed.document;
    JsonObjectReader r(json, "");
    TessellariumRecoveryBundle b;
    b.version = r.int64("version");
    // Checked before the other members are read, so a bundle of another version fails for its
    // version and not for a member that this version expects.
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
    // The check has to run before the list is taken over, so a list with a failed element is never
    // passed on as complete.
    streamedList(r, kObjectMetadataKey);
    b.backupObjectMetadata = std::move(metadata);
    streamedList(r, kFullObjectMetadataKey);
    b.fullObjectMetadataJSONRecords = std::move(full);
    b.renterdSQLiteBackupBase64 = r.optionalString("renterdSQLiteBackupBase64");
    // An absent checkpoint and a null one both leave the field unset. Another non-object fails,
    // and an object is kept as canonical text, whatever its spacing or member order was.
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

// Hashes the snapshot manifests, the warp manifests, the spend checkpoint and the app
// configuration, in this order and with nothing between them. Both order and spelling are part of
// the digest, so changing either makes stored checksums stop matching. Other members, such as the
// object lists and the database, do not enter it.
std::string recoveryBundleChecksumSHA256(const TessellariumRecoveryBundle& bundle)
{
    crypto::Sha256 hash;
    engine::Bytes text;
    // Hashes what has been written so far and empties the buffer, so manifests pass through in
    // stretches. The call after each list is needed to hash the remainder, at least the closing
    // bracket.
    const auto hashed = [&hash](engine::Bytes& piece) {
        hash.update(piece);
        piece.clear();
    };
    appendRecoveryManifestRecordsJSON(text, bundle.retainedSnapshotManifests, hashed);
    hashed(text);
    appendRecoveryManifestRecordsJSON(text, bundle.retainedWarpManifests, hashed);
    hashed(text);
    // A missing checkpoint is hashed as the text null. A present one is parsed and written
    // canonically, so spacing or member order in the held text does not affect the digest.
    hash.update(bundle.accountSpendCheckpointJSON
                    ? engine::canonicalJSONText(engine::parseEngineJSON(*bundle.accountSpendCheckpointJSON))
                    : std::string("null"));
    hash.update(engine::canonicalJSONText(recoveryAppConfigurationJSON(bundle.appConfiguration)));
    return crypto::lowerHex(hash.finish());
}

} // namespace tess

namespace tess {

TessellariumRecoveryBundle::TessellariumRecoveryBundle() = default;
TessellariumRecoveryBundle::TessellariumRecoveryBundle(const TessellariumRecoveryBundle&) = default;
// Being noexcept, the move lets a std::vector of bundles move them when it grows and not copy
// their large texts.
TessellariumRecoveryBundle::TessellariumRecoveryBundle(TessellariumRecoveryBundle&&) noexcept = default;
TessellariumRecoveryBundle&
TessellariumRecoveryBundle::operator=(const TessellariumRecoveryBundle&) = default;
TessellariumRecoveryBundle&
TessellariumRecoveryBundle::operator=(TessellariumRecoveryBundle&&) noexcept = default;
TessellariumRecoveryBundle::~TessellariumRecoveryBundle() = default;
bool TessellariumRecoveryBundle::operator==(const TessellariumRecoveryBundle&) const = default;

// The order of the arguments matters: a current confirmation may be later than the bundled one but
// not earlier. Recorded at 10:00 and now at 11:00 matches; the reverse does not. Apart from these
// times the configurations must be equal.
bool matchesCurrentConfiguration(const TessellariumRecoveryAppConfiguration& bundled,
                                 const TessellariumRecoveryAppConfiguration& current)
{
    // Takes its argument by value, so clearing the confirmations changes a copy.
    auto withoutConfirmations = [](TessellariumRecoveryAppConfiguration configuration) {
        configuration.backupConfiguration.confirmedProtectionAtBySourcePath.clear();
        return configuration;
    };
    if (withoutConfirmations(bundled) != withoutConfirmations(current))
        return false;
    const auto& recorded = bundled.backupConfiguration.confirmedProtectionAtBySourcePath;
    const auto& now = current.backupConfiguration.confirmedProtectionAtBySourcePath;
    // With equal counts, finding every recorded path among the current ones proves that both hold
    // the same paths, so a path added since the bundle was made is noticed too.
    if (recorded.size() != now.size())
        return false;
    for (const auto& [path, date] : recorded) {
        const auto found = now.find(path);
        if (found == now.end() || found->second < date)
            return false;
    }
    return true;
}

// Names the settings that differ, in a fixed order, or nothing when none of the compared ones do.
// It compares one field at a time, so a new setting needs its own line here to be named.
std::vector<std::string> differingSettingNames(const TessellariumRecoveryAppConfiguration& bundled,
                                               const TessellariumRecoveryAppConfiguration& current,
                                               const std::string& defaultHomePath)
{
    const auto& r = bundled.backupConfiguration;
    const auto& c = current.backupConfiguration;
    const auto& rs = r.protectionSourceSelection;
    const auto& cs = c.protectionSourceSelection;
    std::vector<std::string> names;
    const auto differs = [&names](bool different, const char* name) {
        if (different)
            names.emplace_back(name);
    };
    differs(r.sourceFolders != c.sourceFolders, "protectedItems");
    differs(r.isEnginePaused != c.isEnginePaused, "automaticBackupPaused");
    differs(rs.presets != cs.presets, "protectedItemPresets");
    differs(rs.customSourceFolders != cs.customSourceFolders, "customProtectedItems");
    differs(rs.optionalExclusions != cs.optionalExclusions, "protectedItemExclusions");
    differs(rs.customExclusionPaths != cs.customExclusionPaths, "customExcludedItems");
    differs(rs.customExcludedFileExtensions != cs.customExcludedFileExtensions, "customExcludedFileTypes");
    // An unset home counts as `defaultHomePath`, so unset on one side and that same path on the
    // other is no difference.
    differs(rs.presetHomePath.value_or(defaultHomePath) != cs.presetHomePath.value_or(defaultHomePath),
            "protectedItemHome");
    // Compared exactly, unlike in matchesCurrentConfiguration: a confirmation that has merely
    // become later is named here although it still matches there.
    differs(r.confirmedProtectionAtBySourcePath != c.confirmedProtectionAtBySourcePath, "protectedItemConfirmations");
    differs(bundled.backupLevel != current.backupLevel, "backupLevel");
    differs(bundled.protectionLevel != current.protectionLevel, "protectionLevel");
    differs(bundled.internetPolicyRawValue != current.internetPolicyRawValue, "internetPolicy");
    differs(bundled.customUploadMegabitsPerSecond != current.customUploadMegabitsPerSecond, "uploadSpeedLimit");
    differs(bundled.customDownloadMegabitsPerSecond != current.customDownloadMegabitsPerSecond, "downloadSpeedLimit");
    differs(bundled.commonDocumentsEnabled != current.commonDocumentsEnabled, "commonDocuments");
    return names;
}

} // namespace tess
