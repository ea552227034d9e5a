/*
 * Derives payload lists, byte totals and verification samples from a manifest, and converts
 * manifests to and from their JSON form. Encoding writes the members without checking them; the
 * rules sit in the decoders. An entry is decoded and judged on its own first, then the manifest
 * decoder applies the rules that need the whole list, such as unique paths and hard-link targets.
 * The journals nest manifests through the same functions, so a rule added to decoding also applies
 * to journals already saved.
 */
#include "warp/model/TessellariumWarpManifest.h"

#include "core/RawValueTable.h"
#include "core/TessellariumPathHelpers.h"
#include "engine/model/RecordedMetadataCoding.h"
#include "warp/model/TessellariumWarpJSON.h"

#include <algorithm>
#include <random>
#include <set>
#include <unordered_set>

namespace tess {

using engine::Json;
using engine::JsonObjectReader;

namespace {

// The texts are part of the saved format: a renamed one makes existing manifests fail to decode.
// Each enumerator needs a row, since rawValue dereferences what the lookup finds.
constexpr RawValueEntry<TessellariumWarpStatus> kStatusNames[] = {
    {TessellariumWarpStatus::uploading, "uploading"},
    {TessellariumWarpStatus::verified, "verified"},
    {TessellariumWarpStatus::replaced, "replaced"},
    {TessellariumWarpStatus::failed, "failed"},
    {TessellariumWarpStatus::needsAttention, "needsAttention"},
};
constexpr RawValueEntry<TessellariumWarpEntryKind> kEntryKindNames[] = {
    {TessellariumWarpEntryKind::file, "file"},
    {TessellariumWarpEntryKind::directory, "directory"},
    {TessellariumWarpEntryKind::symlink, "symlink"},
};

// Tells whether a + b stays within 64 signed bits. Callers ask this before adding, because signed
// overflow is undefined behaviour in C++ and a check on the finished sum would come too late.
bool addFits(std::int64_t a, std::int64_t b)
{
    std::int64_t ignored;
    return !__builtin_add_overflow(a, b, &ignored);
}

// Two attributes with the same name fail, because the second insert reports false. An empty list
// passes, and an empty name or one containing NUL does not.
bool hasSafeExtendedAttributes(const std::vector<BackupEngineSnapshotExtendedAttribute>& attributes)
{
    std::unordered_set<std::string> names;
    for (const auto& attribute : attributes) {
        if (attribute.name.empty() || attribute.name.find('\0') != std::string::npos ||
            !names.insert(attribute.name).second || !engine::decodeBase64(attribute.base64Value))
            return false;
    }
    return true;
}

// The flags say which kinds of metadata were recorded, so a file owned by user 0 can be told from
// one whose owner is unknown. Decoding a manifest demands all six for the root and for each entry.
bool hasCompleteMetadata(const TessellariumWarpEntry& entry)
{
    return entry.hasModificationTimeMetadata && entry.hasOwnershipMetadata &&
           entry.hasPOSIXPermissionsMetadata && entry.hasBSDFlagsMetadata &&
           entry.hasExtendedAttributesMetadata && entry.hasACLMetadata;
}

TessellariumWarpPayloadPart decodePayloadPart(const Json& value, const std::string& path)
{
    JsonObjectReader reader(value, path);
    TessellariumWarpPayloadPart part;
    part.key = reader.string("key");
    part.offset = reader.int64("offset");
    part.size = reader.int64("size");
    // A part without this key keeps an empty namespace, which payloadReferences later reads as the
    // warp namespace. A key with an unknown text fails instead of getting that default.
    if (reader.member("namespace"))
        part.payloadNamespace =
            warpjson::readRawValue(reader, "namespace", tessellariumPayloadNamespace, "a payload namespace");
    return part;
}

BackupEngineSnapshotExtendedAttribute decodeExtendedAttribute(const Json& value, const std::string& path)
{
    JsonObjectReader reader(value, path);
    return {reader.string("name"), reader.string("base64Value")};
}

// Filled by position, so the three reads have to stay in the order of the struct's members. The
// ranges are judged in decodeWarpEntry, where the file's sizes are known.
TessellariumSparseExtent decodeSparseExtent(const Json& value, const std::string& path)
{
    JsonObjectReader reader(value, path);
    return {reader.int64("logicalOffset"), reader.int64("storedOffset"), reader.int64("length")};
}

} // namespace

std::string_view rawValue(TessellariumWarpStatus value)
{
    return rawValueTableEntry(kStatusNames, value)->raw;
}

std::optional<TessellariumWarpStatus> tessellariumWarpStatus(std::string_view raw)
{
    return rawValueTableKind(kStatusNames, raw);
}

std::string_view rawValue(TessellariumWarpEntryKind value)
{
    return rawValueTableEntry(kEntryKindNames, value)->raw;
}

std::optional<TessellariumWarpEntryKind> tessellariumWarpEntryKind(std::string_view raw)
{
    return rawValueTableKind(kEntryKindNames, raw);
}

// The one place that decides between the two ways of naming a payload: listed parts win, then the
// single key, and an entry with neither gives an empty list.
std::vector<TessellariumWarpPayloadPart> TessellariumWarpEntry::effectivePayloadParts() const
{
    if (!payloadParts.empty()) {
        auto parts = payloadParts;
        // Sorts a copy by offset, so parts saved as 50, 0 come back as 0, 50 while the entry keeps
        // its own order. Parts with equal offsets stay in saved order.
        std::stable_sort(parts.begin(), parts.end(),
                         [](const auto& a, const auto& b) { return a.offset < b.offset; });
        return parts;
    }
    // The single object counts as one part from offset 0 over the stored size, not the logical
    // size, which can be larger for a sparse file.
    if (payloadKey)
        return {TessellariumWarpPayloadPart{*payloadKey, 0, storedSize, std::nullopt}};
    return {};
}

std::vector<TessellariumPayloadReference> TessellariumWarpEntry::payloadReferences() const
{
    std::vector<TessellariumPayloadReference> references;
    // The parts are copies made for this call, so moving their keys out leaves the entry
    // untouched.
    for (auto& part : effectivePayloadParts())
        references.push_back(
            {part.payloadNamespace.value_or(TessellariumPayloadNamespace::warp), std::move(part.key)});
    return references;
}

// Adds up the logical sizes of files; directories and symbolic links do not count. Sizes have to
// be zero or more, which decoding ensures, because a negative one would turn into a huge unsigned
// number in the cast.
std::optional<std::uint64_t> TessellariumWarpManifest::logicalByteTotal() const
{
    std::uint64_t total = 0;
    for (const auto& entry : entries) {
        if (entry.kind != TessellariumWarpEntryKind::file)
            continue;
        // Two files of the largest signed size, 2^63 - 1, still fit with a total of 2^64 - 2; a
        // third makes the sum overflow and the result none.
        if (__builtin_add_overflow(total, static_cast<std::uint64_t>(entry.size), &total))
            return std::nullopt;
    }
    return total;
}

// Picks different paths on different calls, so a caller that needs the same sample again has to
// keep the result. With no file small enough the list is empty.
std::vector<std::string> TessellariumWarpManifest::randomVerificationSamplePaths() const
{
    std::vector<std::string> candidates;
    for (const auto& entry : entries)
        if (entry.kind == TessellariumWarpEntryKind::file && entry.size <= kVerificationSampleMaximumSize)
            candidates.push_back(entry.relativePath);
    // The system's generator drives the shuffle itself rather than seeding an engine once: a Zira
    // needs only a handful of draws, so there is nothing to gain from a faster engine.
    std::random_device system;
    std::shuffle(candidates.begin(), candidates.end(), system);
    // Cutting after the shuffle is what makes the choice random. With fewer candidates than the
    // limit, all of them are kept.
    if (candidates.size() > kVerificationSampleCount)
        candidates.resize(kVerificationSampleCount);
    // The chosen paths are put in order again, so the shuffle decides which files are in the
    // sample but not how they are listed.
    std::sort(candidates.begin(), candidates.end());
    return candidates;
}

namespace warpjson {

std::vector<std::uint8_t> TessellariumWarpJSONEncoder::encode(const Json& value) const
{
    const auto text = engine::prettyCanonicalJSONText(value);
    return {text.begin(), text.end()};
}

TessellariumWarpJSONEncoder makeWarpManifestJSONEncoder()
{
    return {};
}

// Whole seconds only: a manifest with a finer createdAt does not compare equal to its decoded
// copy.
Json encodeDate(std::chrono::system_clock::time_point date)
{
    return engine::formatEngineDate(date);
}

Json encodeJSON(const TessellariumWarpPayloadPart& part)
{
    Json json = {{"key", part.key}, {"offset", part.offset}, {"size", part.size}};
    // Written only when set, so that a part without a namespace is still without one after
    // decoding.
    if (part.payloadNamespace)
        json["namespace"] = std::string(rawValue(*part.payloadNamespace));
    return json;
}

Json encodeJSON(const TessellariumWarpEntry& entry)
{
    Json json;
    // The key says absolute while the member says relative; the value is a canonical absolute
    // path, as decodeWarpEntry demands. The key is the saved format and has to stay.
    json["absolutePath"] = entry.relativePath;
    json["displayName"] = entry.displayName;
    json["kind"] = std::string(rawValue(entry.kind));
    json["size"] = entry.size;
    // Adds to the same object. The metadata keys the decoder requires, such as
    // modificationTimeNanoseconds, have to come from this call, since no other line here sets
    // them.
    engine::encodeRecordedMetadataJSON(entry, json);
    // Created even when there are no parts, because the decoder requires the key; the same holds
    // for sparseExtents below.
    json["payloadParts"] = Json::array();
    for (const auto& part : entry.payloadParts)
        json["payloadParts"].push_back(encodeJSON(part));
    if (entry.uploadStrategy)
        json["uploadStrategy"] = *entry.uploadStrategy;
    if (entry.multipartPartCount)
        json["multipartPartCount"] = *entry.multipartPartCount;
    if (entry.multipartPartSizeBytes)
        json["multipartPartSizeBytes"] = *entry.multipartPartSizeBytes;
    if (entry.contentChecksumSHA256)
        json["contentChecksumSHA256"] = *entry.contentChecksumSHA256;
    json["payloadEncoding"] = std::string(rawValue(entry.payloadEncoding));
    json["storedSize"] = entry.storedSize;
    json["sparseExtents"] = Json::array();
    for (const auto& extent : entry.sparseExtents)
        json["sparseExtents"].push_back({{"logicalOffset", extent.logicalOffset},
                                         {"storedOffset", extent.storedOffset},
                                         {"length", extent.length}});
    if (entry.hardLinkIdentity)
        json["hardLinkIdentity"] = {{"deviceID", entry.hardLinkIdentity->deviceID},
                                    {"inode", entry.hardLinkIdentity->inode}};
    if (entry.hardLinkPrimaryPath)
        json["hardLinkPrimaryPath"] = *entry.hardLinkPrimaryPath;
    return json;
}

Json encodeJSON(const TessellariumWarpManifest& manifest)
{
    Json json;
    json["version"] = manifest.version;
    json["warpID"] = manifest.warpID;
    json["deviceID"] = manifest.deviceID;
    json["manifestKey"] = manifest.manifestKey;
    json["originalFolderPath"] = manifest.originalFolderPath;
    json["displayName"] = manifest.displayName;
    json["createdAt"] = encodeDate(manifest.createdAt);
    if (manifest.uploadedAt)
        json["uploadedAt"] = encodeDate(*manifest.uploadedAt);
    if (manifest.replacedAt)
        json["replacedAt"] = encodeDate(*manifest.replacedAt);
    json["status"] = std::string(rawValue(manifest.status));
    if (manifest.failureDescription)
        json["failureDescription"] = *manifest.failureDescription;
    // As with an entry's path, the key says absolute and the member relative.
    json["verificationSampleAbsolutePaths"] = manifest.verificationSampleRelativePaths;
    // The root folder is written in the same form as an entry but kept outside the entries list,
    // so the checks on that list have to name it separately.
    json["rootMetadata"] = encodeJSON(manifest.rootMetadata);
    json["entries"] = Json::array();
    for (const auto& entry : manifest.entries)
        json["entries"].push_back(encodeJSON(entry));
    return json;
}

// Reads the members, then checks the ones that depend on each other. On failure the reader throws
// with the offending key, so a half-filled entry does not reach the caller.
TessellariumWarpEntry decodeWarpEntry(const Json& value, const std::string& path)
{
    JsonObjectReader reader(value, path);
    TessellariumWarpEntry entry;
    entry.relativePath = reader.string("absolutePath");
    if (!isCanonicalAbsolutePath(entry.relativePath))
        reader.fail("absolutePath", "Zira entries require canonical absolute filesystem paths.");
    // Has to be known to be zero or more before the sparse extents are compared with it and before
    // logicalByteTotal casts it to unsigned.
    entry.size = reader.int64("size");
    if (entry.size < 0)
        reader.fail("size", "Zira entry sizes cannot be negative.");

    entry.displayName = reader.string("displayName");
    entry.kind = warpjson::readRawValue(reader, "kind", tessellariumWarpEntryKind, "a Zira entry kind");
    entry.modificationTimeNanoseconds = reader.int64("modificationTimeNanoseconds");
    entry.statusChangeTimeNanoseconds = reader.optionalInt64("statusChangeTimeNanoseconds");
    entry.birthTimeNanoseconds = reader.optionalInt64("birthTimeNanoseconds");
    entry.ownerUserID = reader.uint32("ownerUserID");
    entry.ownerGroupID = reader.uint32("ownerGroupID");
    entry.posixPermissions = reader.uint16("posixPermissions");
    entry.bsdFlags = reader.uint32("bsdFlags");
    entry.hasModificationTimeMetadata = reader.boolean("hasModificationTimeMetadata");
    entry.hasOwnershipMetadata = reader.boolean("hasOwnershipMetadata");
    entry.hasPOSIXPermissionsMetadata = reader.boolean("hasPOSIXPermissionsMetadata");
    entry.hasBSDFlagsMetadata = reader.boolean("hasBSDFlagsMetadata");
    entry.hasExtendedAttributesMetadata = reader.boolean("hasExtendedAttributesMetadata");
    entry.hasACLMetadata = reader.boolean("hasACLMetadata");
    entry.extendedAttributes = engine::readList<BackupEngineSnapshotExtendedAttribute>(
        reader.required("extendedAttributes"), reader.pathOf("extendedAttributes"), decodeExtendedAttribute);
    entry.aclText = reader.optionalString("aclText");
    entry.symlinkTarget = reader.optionalString("symlinkTarget");
    entry.payloadKey = reader.optionalString("payloadKey");
    entry.payloadParts = engine::readList<TessellariumWarpPayloadPart>(
        reader.required("payloadParts"), reader.pathOf("payloadParts"), decodePayloadPart);
    entry.uploadStrategy = reader.optionalString("uploadStrategy");
    entry.multipartPartCount = reader.optionalInt64("multipartPartCount");
    entry.multipartPartSizeBytes = reader.optionalInt64("multipartPartSizeBytes");
    entry.contentChecksumSHA256 = reader.optionalString("contentChecksumSHA256");
    entry.payloadEncoding =
        warpjson::readRawValue(reader, "payloadEncoding", tessellariumPayloadEncoding, "a payload encoding");
    entry.storedSize = reader.int64("storedSize");
    entry.sparseExtents = engine::readList<TessellariumSparseExtent>(
        reader.required("sparseExtents"), reader.pathOf("sparseExtents"), decodeSparseExtent);
    // The identity is optional as a whole, but once present it needs both numbers.
    if (const Json* identity = reader.member("hardLinkIdentity")) {
        JsonObjectReader identityReader(*identity, reader.pathOf("hardLinkIdentity"));
        entry.hardLinkIdentity =
            TessellariumHardLinkIdentity{identityReader.uint64("deviceID"), identityReader.uint64("inode")};
    }
    entry.hardLinkPrimaryPath = reader.optionalString("hardLinkPrimaryPath");

    // Placed ahead of the extent check below, which uses the stored size as its upper bound.
    if (entry.storedSize < 0)
        reader.fail("storedSize", "Zira stored sizes cannot be negative.");
    if (entry.hardLinkPrimaryPath && !isCanonicalAbsolutePath(*entry.hardLinkPrimaryPath))
        reader.fail("hardLinkPrimaryPath", "Zira hard-link primary paths must be canonical absolute paths.");
    // Only the form of the checksum is judged; comparing it with file content is not part of
    // decoding.
    if (entry.contentChecksumSHA256 && !isSHA256HexText(*entry.contentChecksumSHA256))
        reader.fail("contentChecksumSHA256", "Zira content checksums must be SHA-256 hex values.");
    if (!hasSafeExtendedAttributes(entry.extendedAttributes))
        reader.fail("extendedAttributes",
                    "Zira extended attributes must have unique safe names and valid Base64 values.");
    // Checks each part on its own. Gaps or overlaps between parts, and their sum against the
    // stored size, are not examined here.
    for (const auto& part : entry.payloadParts) {
        if (part.offset < 0 || part.size < 0 || !addFits(part.offset, part.size) ||
            !isSafeRelativeObjectKey(part.key))
            reader.fail("payloadParts", "Zira payload parts contain an invalid range or object key.");
    }
    if (entry.payloadKey && !isSafeRelativeObjectKey(*entry.payloadKey))
        reader.fail("payloadKey", "Zira payload keys must be safe relative object keys.");
    for (const auto& extent : entry.sparseExtents) {
        // The order matters: the sums on the last two lines are computed only after addFits has
        // shown that they cannot overflow. With a size of 100, an extent at logical offset 80 and
        // length 30 ends at 110 and is refused, while length 20 ends at 100 and passes.
        const bool valid = extent.logicalOffset >= 0 && extent.storedOffset >= 0 && extent.length >= 0 &&
                           addFits(extent.logicalOffset, extent.length) &&
                           addFits(extent.storedOffset, extent.length) &&
                           extent.logicalOffset + extent.length <= entry.size &&
                           extent.storedOffset + extent.length <= entry.storedSize;
        if (!valid)
            reader.fail("sparseExtents",
                        "Zira sparse extents fall outside the logical or stored file range.");
    }
    return entry;
}

// Rules that concern single entries have run by the time the list is complete, so the checks at
// the end can rely on canonical paths and sizes that are not negative.
TessellariumWarpManifest decodeWarpManifest(const Json& value, const std::string& path)
{
    JsonObjectReader reader(value, path);
    TessellariumWarpManifest manifest;
    manifest.version = reader.int64("version");
    // Tested before another key is read, so a manifest of a different version is reported as
    // unsupported and not as lacking some key.
    if (manifest.version != TessellariumWarpManifest::kCurrentVersion)
        reader.fail("version", "Unsupported Zira manifest version " + std::to_string(manifest.version) + ".");
    manifest.warpID = reader.string("warpID");
    manifest.deviceID = reader.string("deviceID");
    manifest.manifestKey = reader.string("manifestKey");
    // An empty warpID or deviceID is reported under manifestKey too, so the key in the error does
    // not tell which of the three is wrong.
    if (manifest.warpID.empty() || manifest.deviceID.empty() ||
        !isSafeRelativeObjectKey(manifest.manifestKey))
        reader.fail("manifestKey", "Zira manifest identity fields are invalid.");
    manifest.originalFolderPath = reader.string("originalFolderPath");
    if (!isCanonicalAbsolutePath(manifest.originalFolderPath))
        reader.fail("originalFolderPath", "Zira roots require canonical absolute filesystem paths.");

    manifest.displayName = reader.string("displayName");
    manifest.createdAt = reader.date("createdAt");
    manifest.uploadedAt = reader.optionalDate("uploadedAt");
    manifest.replacedAt = reader.optionalDate("replacedAt");
    manifest.status = warpjson::readRawValue(reader, "status", tessellariumWarpStatus, "a Zira status");
    manifest.failureDescription = reader.optionalString("failureDescription");
    manifest.verificationSampleRelativePaths = reader.strings("verificationSampleAbsolutePaths");
    manifest.rootMetadata = decodeWarpEntry(reader.required("rootMetadata"), reader.pathOf("rootMetadata"));
    manifest.entries = engine::readList<TessellariumWarpEntry>(reader.required("entries"),
                                                               reader.pathOf("entries"), decodeWarpEntry);

    const auto& root = manifest.originalFolderPath;
    // Holds views into the entries' own strings, which avoids copies but means the entries must
    // not be changed or moved while the set is in use.
    std::unordered_set<std::string_view> paths;
    for (const auto& entry : manifest.entries) {
        // For the root /a/b, the entry /a/b/c passes once; a second /a/b/c or an entry /a/d fails.
        if (!paths.insert(entry.relativePath).second || !isPathInsideOrEqual(entry.relativePath, root))
            reader.fail("entries", "Zira entries must be unique absolute paths within their original root.");
    }
    // The root's metadata is not put into the set, so it may share its path with an entry, and a
    // hard link cannot point to it alone.
    if (!isPathInsideOrEqual(manifest.rootMetadata.relativePath, root))
        reader.fail("entries", "Zira entries must be unique absolute paths within their original root.");
    if (!std::all_of(manifest.entries.begin(), manifest.entries.end(), hasCompleteMetadata) ||
        !hasCompleteMetadata(manifest.rootMetadata))
        reader.fail("entries", "Current Zira manifests require complete filesystem metadata.");
    // Needs a loop of its own after the set is full, because a link may name an entry that comes
    // later in the list. A link to its own path is refused.
    for (const auto& entry : manifest.entries) {
        if (entry.hardLinkPrimaryPath &&
            (*entry.hardLinkPrimaryPath == entry.relativePath || !paths.contains(*entry.hardLinkPrimaryPath)))
            reader.fail("entries",
                        "Zira hard-link references must point to another entry in the same manifest.");
    }
    // Once a manifest has been decoded, its total is known to exist as long as the entries are not
    // changed.
    if (!manifest.logicalByteTotal())
        reader.fail("entries", "Zira manifest logical byte totals overflow UInt64.");
    return manifest;
}

} // namespace warpjson

std::vector<std::uint8_t> encodeWarpManifestJSON(const TessellariumWarpManifest& manifest)
{
    return warpjson::makeWarpManifestJSONEncoder().encode(warpjson::encodeJSON(manifest));
}

// Runs the same decoder as a manifest nested in a journal, with an empty path for the root of the
// document.
TessellariumWarpManifest decodeWarpManifestJSON(std::span<const std::uint8_t> bytes)
{
    return warpjson::decodeWarpManifest(engine::parseEngineJSON(bytes), "");
}

} // namespace tess
