#include "warp-shared/TessellariumWarpSharedManifest.h"

#include "platform/base/Base64.h"
#include "warp-shared/TessellariumWarpSharedManifestCoding.h"

#include <array>
#include <limits>
#include <unordered_set>

namespace tess {

std::string_view rawValue(TessellariumWarpSharedStatus value)
{
    switch (value) {
    case TessellariumWarpSharedStatus::uploading:
        return "uploading";
    case TessellariumWarpSharedStatus::verified:
        return "verified";
    case TessellariumWarpSharedStatus::replaced:
        return "replaced";
    case TessellariumWarpSharedStatus::failed:
        return "failed";
    case TessellariumWarpSharedStatus::needsAttention:
        return "needsAttention";
    }
    return "uploading";
}

std::string_view rawValue(TessellariumWarpSharedEntryKind value)
{
    switch (value) {
    case TessellariumWarpSharedEntryKind::file:
        return "file";
    case TessellariumWarpSharedEntryKind::directory:
        return "directory";
    case TessellariumWarpSharedEntryKind::symlink:
        return "symlink";
    }
    return "file";
}

std::string_view rawValue(TessellariumWarpSharedPayloadEncoding value)
{
    switch (value) {
    case TessellariumWarpSharedPayloadEncoding::raw:
        return "raw";
    case TessellariumWarpSharedPayloadEncoding::lzfse:
        return "lzfse";
    }
    return "raw";
}

namespace shared_manifest_coding {
namespace {

using warp_shared_coding::joinCodingPath;
using warp_shared_coding::Json;
using warp_shared_coding::ObjectReader;

template <class Enum, std::size_t N>
Enum readCase(const ObjectReader& object, const std::string& key, const std::array<Enum, N>& cases)
{
    const auto text = object.string(key);
    for (const auto value : cases)
        if (rawValue(value) == text)
            return value;
    object.corrupted(key, "Cannot initialize " + key + " from invalid String value " + text + ".");
}

bool addsWithoutOverflow(std::int64_t a, std::int64_t b)
{
    return b <= std::numeric_limits<std::int64_t>::max() - a;
}

TessellariumWarpSharedEntry decodeEntry(const Json& value, const std::string& path)
{
    const ObjectReader object(value, path);
    TessellariumWarpSharedEntry entry;
    entry.relativePath = object.string("absolutePath");
    if (!isCanonicalAbsoluteWarpPath(entry.relativePath))
        object.corrupted("absolutePath", "Shared Zira entries require canonical absolute paths.");
    entry.size = object.int64("size");
    if (entry.size < 0)
        object.corrupted("size", "Shared Zira entry sizes cannot be negative.");

    entry.displayName = object.string("displayName");
    entry.kind =
        readCase(object, "kind",
                 std::array{TessellariumWarpSharedEntryKind::file, TessellariumWarpSharedEntryKind::directory,
                            TessellariumWarpSharedEntryKind::symlink});
    entry.modificationTimeNanoseconds = object.int64("modificationTimeNanoseconds");
    entry.statusChangeTimeNanoseconds = object.optionalInt64("statusChangeTimeNanoseconds");
    entry.birthTimeNanoseconds = object.optionalInt64("birthTimeNanoseconds");
    entry.ownerUserID = object.uint32("ownerUserID");
    entry.ownerGroupID = object.uint32("ownerGroupID");
    entry.posixPermissions = object.uint16("posixPermissions");
    entry.bsdFlags = object.uint32("bsdFlags");
    entry.hasModificationTimeMetadata = object.boolean("hasModificationTimeMetadata");
    entry.hasOwnershipMetadata = object.boolean("hasOwnershipMetadata");
    entry.hasPOSIXPermissionsMetadata = object.boolean("hasPOSIXPermissionsMetadata");
    entry.hasBSDFlagsMetadata = object.boolean("hasBSDFlagsMetadata");
    entry.hasExtendedAttributesMetadata = object.boolean("hasExtendedAttributesMetadata");
    entry.hasACLMetadata = object.boolean("hasACLMetadata");
    {
        const Json& list = object.array("extendedAttributes");
        const auto listPath = object.pathOf("extendedAttributes");
        for (std::size_t i = 0; i < list.size(); ++i) {
            const ObjectReader attribute(list[i], joinCodingPath(listPath, i));
            entry.extendedAttributes.push_back({attribute.string("name"), attribute.string("base64Value")});
        }
    }
    entry.aclText = object.optionalString("aclText");
    entry.symlinkTarget = object.optionalString("symlinkTarget");
    entry.payloadKey = object.optionalString("payloadKey");
    {
        const Json& list = object.array("payloadParts");
        const auto listPath = object.pathOf("payloadParts");
        for (std::size_t i = 0; i < list.size(); ++i) {
            const ObjectReader part(list[i], joinCodingPath(listPath, i));
            TessellariumWarpSharedPayloadPart decoded{part.string("key"), part.int64("offset"),
                                                      part.int64("size"), part.optionalString("namespace")};
            if (decoded.payloadNamespace && *decoded.payloadNamespace != "backup" &&
                *decoded.payloadNamespace != "warp")
                part.corrupted("namespace",
                               "Cannot initialize TessellariumPayloadNamespace from invalid String "
                               "value " +
                                   *decoded.payloadNamespace + ".");
            entry.payloadParts.push_back(std::move(decoded));
        }
    }
    entry.uploadStrategy = object.optionalString("uploadStrategy");
    entry.multipartPartCount = object.optionalInt64("multipartPartCount");
    entry.multipartPartSizeBytes = object.optionalInt64("multipartPartSizeBytes");
    entry.contentChecksumSHA256 = object.optionalString("contentChecksumSHA256");
    entry.payloadEncoding = readCase(
        object, "payloadEncoding",
        std::array{TessellariumWarpSharedPayloadEncoding::raw, TessellariumWarpSharedPayloadEncoding::lzfse});
    entry.storedSize = object.int64("storedSize");
    {
        const Json& list = object.array("sparseExtents");
        const auto listPath = object.pathOf("sparseExtents");
        for (std::size_t i = 0; i < list.size(); ++i) {
            const ObjectReader extent(list[i], joinCodingPath(listPath, i));
            entry.sparseExtents.push_back(
                {extent.int64("logicalOffset"), extent.int64("storedOffset"), extent.int64("length")});
        }
    }
    if (object.member("hardLinkIdentity")) {
        const ObjectReader identity(object.required("hardLinkIdentity"), object.pathOf("hardLinkIdentity"));
        entry.hardLinkIdentity =
            TessellariumWarpSharedHardLinkIdentity{identity.uint64("deviceID"), identity.uint64("inode")};
    }
    entry.hardLinkPrimaryPath = object.optionalString("hardLinkPrimaryPath");

    if (entry.storedSize < 0)
        object.corrupted("storedSize", "Shared Zira stored sizes cannot be negative.");
    if (entry.contentChecksumSHA256 && !isSHA256HexText(*entry.contentChecksumSHA256))
        object.corrupted("contentChecksumSHA256", "Shared Zira checksums must be SHA-256 hex values.");

    bool metadataComplete = entry.hasModificationTimeMetadata && entry.hasOwnershipMetadata &&
                            entry.hasPOSIXPermissionsMetadata && entry.hasBSDFlagsMetadata &&
                            entry.hasExtendedAttributesMetadata && entry.hasACLMetadata;
    std::unordered_set<std::string_view> names;
    for (const auto& attribute : entry.extendedAttributes) {
        if (!metadataComplete)
            break;
        metadataComplete = !attribute.name.empty() && attribute.name.find('\0') == std::string::npos &&
                           names.insert(attribute.name).second && decodeBase64Bytes(attribute.base64Value);
    }
    if (!metadataComplete)
        object.corrupted("extendedAttributes", "Shared Zira entries require complete current metadata.");

    if (entry.hardLinkPrimaryPath && !isCanonicalAbsoluteWarpPath(*entry.hardLinkPrimaryPath))
        object.corrupted("hardLinkPrimaryPath",
                         "Shared Zira hard-link paths must be canonical absolute paths.");
    for (const auto& part : entry.payloadParts) {
        if (part.offset < 0 || part.size < 0 || !addsWithoutOverflow(part.offset, part.size) ||
            !isSafeRelativeObjectKey(part.key))
            object.corrupted("payloadParts",
                             "Shared Zira payload parts contain an unsafe range or object key.");
    }
    if (entry.payloadKey && !isSafeRelativeObjectKey(*entry.payloadKey))
        object.corrupted("payloadKey", "Shared Zira payload keys must be safe relative object keys.");
    for (const auto& extent : entry.sparseExtents) {
        const bool inside = extent.logicalOffset >= 0 && extent.storedOffset >= 0 && extent.length >= 0 &&
                            addsWithoutOverflow(extent.logicalOffset, extent.length) &&
                            addsWithoutOverflow(extent.storedOffset, extent.length) &&
                            extent.logicalOffset + extent.length <= entry.size &&
                            extent.storedOffset + extent.length <= entry.storedSize;
        if (!inside)
            object.corrupted("sparseExtents",
                             "Shared Zira sparse extents fall outside the stored file range.");
    }
    return entry;
}

zira::TessellariumWarpSharedManifest decodeManifest(const Json& value)
{
    const ObjectReader object(value, "");
    zira::TessellariumWarpSharedManifest manifest;
    manifest.version = object.int64("version");
    if (manifest.version != kWarpSharedManifestVersion)
        object.corrupted("version", "Unsupported shared Zira manifest version.");
    manifest.warpID = object.string("warpID");
    manifest.deviceID = object.string("deviceID");
    manifest.manifestKey = object.string("manifestKey");
    manifest.originalFolderPath = object.string("originalFolderPath");
    if (manifest.warpID.empty() || manifest.deviceID.empty() ||
        !isSafeRelativeObjectKey(manifest.manifestKey) ||
        !isCanonicalAbsoluteWarpPath(manifest.originalFolderPath))
        object.corrupted("originalFolderPath",
                         "Shared Zira identity, object key, or original path is unsafe.");

    manifest.displayName = object.string("displayName");
    manifest.createdAt = object.date("createdAt");
    manifest.uploadedAt = object.optionalDate("uploadedAt");
    manifest.replacedAt = object.optionalDate("replacedAt");
    manifest.status =
        readCase(object, "status",
                 std::array{TessellariumWarpSharedStatus::uploading, TessellariumWarpSharedStatus::verified,
                            TessellariumWarpSharedStatus::replaced, TessellariumWarpSharedStatus::failed,
                            TessellariumWarpSharedStatus::needsAttention});
    manifest.failureDescription = object.optionalString("failureDescription");
    manifest.verificationSampleRelativePaths = object.strings("verificationSampleAbsolutePaths");
    manifest.rootMetadata = decodeEntry(object.required("rootMetadata"), object.pathOf("rootMetadata"));
    {
        const Json& list = object.array("entries");
        const auto listPath = object.pathOf("entries");
        manifest.entries.reserve(list.size());
        for (std::size_t i = 0; i < list.size(); ++i)
            manifest.entries.push_back(decodeEntry(list[i], joinCodingPath(listPath, i)));
    }

    // Dates are instants of the system clock and always finite, so the dates' rule holds by type.
    const std::string& root = manifest.originalFolderPath;
    bool consistent = manifest.rootMetadata.relativePath == root;
    std::unordered_set<std::string_view> entryPaths;
    entryPaths.reserve(manifest.entries.size());
    for (const auto& entry : manifest.entries)
        consistent = consistent && entryPaths.insert(entry.relativePath).second;
    std::unordered_set<std::string_view> samplePaths;
    for (const auto& sample : manifest.verificationSampleRelativePaths)
        consistent = consistent && samplePaths.insert(sample).second;
    for (const auto& entry : manifest.entries)
        consistent = consistent && isWarpPathInsideOrEqual(entry.relativePath, root);
    for (const auto& sample : manifest.verificationSampleRelativePaths)
        consistent =
            consistent && isCanonicalAbsoluteWarpPath(sample) && isWarpPathInsideOrEqual(sample, root);
    if (!consistent)
        object.corrupted("entries",
                         "Shared Zira manifest dates or original-path ownership are inconsistent.");

    for (const auto& entry : manifest.entries) {
        if (entry.hardLinkPrimaryPath && (*entry.hardLinkPrimaryPath == entry.relativePath ||
                                          !entryPaths.contains(*entry.hardLinkPrimaryPath)))
            object.corrupted("entries", "Shared Zira hard-link references must remain inside the manifest.");
    }
    return manifest;
}

template <class T> void putOptional(Json& object, const char* key, const std::optional<T>& value)
{
    if (value)
        object[key] = *value;
}

Json encodeEntry(const TessellariumWarpSharedEntry& entry)
{
    Json object = Json::object();
    object["absolutePath"] = entry.relativePath;
    object["displayName"] = entry.displayName;
    object["kind"] = rawValue(entry.kind);
    object["size"] = entry.size;
    object["modificationTimeNanoseconds"] = entry.modificationTimeNanoseconds;
    putOptional(object, "statusChangeTimeNanoseconds", entry.statusChangeTimeNanoseconds);
    putOptional(object, "birthTimeNanoseconds", entry.birthTimeNanoseconds);
    object["ownerUserID"] = entry.ownerUserID;
    object["ownerGroupID"] = entry.ownerGroupID;
    object["posixPermissions"] = entry.posixPermissions;
    object["bsdFlags"] = entry.bsdFlags;
    object["hasModificationTimeMetadata"] = entry.hasModificationTimeMetadata;
    object["hasOwnershipMetadata"] = entry.hasOwnershipMetadata;
    object["hasPOSIXPermissionsMetadata"] = entry.hasPOSIXPermissionsMetadata;
    object["hasBSDFlagsMetadata"] = entry.hasBSDFlagsMetadata;
    object["hasExtendedAttributesMetadata"] = entry.hasExtendedAttributesMetadata;
    object["hasACLMetadata"] = entry.hasACLMetadata;
    Json attributes = Json::array();
    for (const auto& attribute : entry.extendedAttributes)
        attributes.push_back({{"name", attribute.name}, {"base64Value", attribute.base64Value}});
    object["extendedAttributes"] = std::move(attributes);
    putOptional(object, "aclText", entry.aclText);
    putOptional(object, "symlinkTarget", entry.symlinkTarget);
    putOptional(object, "payloadKey", entry.payloadKey);
    Json parts = Json::array();
    for (const auto& part : entry.payloadParts) {
        Json encoded{{"key", part.key}, {"offset", part.offset}, {"size", part.size}};
        putOptional(encoded, "namespace", part.payloadNamespace);
        parts.push_back(std::move(encoded));
    }
    object["payloadParts"] = std::move(parts);
    putOptional(object, "uploadStrategy", entry.uploadStrategy);
    putOptional(object, "multipartPartCount", entry.multipartPartCount);
    putOptional(object, "multipartPartSizeBytes", entry.multipartPartSizeBytes);
    putOptional(object, "contentChecksumSHA256", entry.contentChecksumSHA256);
    object["payloadEncoding"] = rawValue(entry.payloadEncoding);
    object["storedSize"] = entry.storedSize;
    Json extents = Json::array();
    for (const auto& extent : entry.sparseExtents)
        extents.push_back({{"logicalOffset", extent.logicalOffset},
                           {"storedOffset", extent.storedOffset},
                           {"length", extent.length}});
    object["sparseExtents"] = std::move(extents);
    if (entry.hardLinkIdentity)
        object["hardLinkIdentity"] = {{"deviceID", entry.hardLinkIdentity->deviceID},
                                      {"inode", entry.hardLinkIdentity->inode}};
    putOptional(object, "hardLinkPrimaryPath", entry.hardLinkPrimaryPath);
    return object;
}

} // namespace
} // namespace shared_manifest_coding

zira::TessellariumWarpSharedManifest decodeWarpSharedManifest(std::string_view json)
{
    return shared_manifest_coding::decodeManifest(warp_shared_coding::parseDocument(json));
}

TessellariumWarpSharedEntry decodeWarpSharedEntry(std::string_view json)
{
    return shared_manifest_coding::decodeEntry(warp_shared_coding::parseDocument(json), "");
}

std::string encodeWarpSharedManifest(const zira::TessellariumWarpSharedManifest& manifest)
{
    using warp_shared_coding::formatDate;
    using warp_shared_coding::Json;
    Json object = Json::object();
    object["version"] = manifest.version;
    object["warpID"] = manifest.warpID;
    object["deviceID"] = manifest.deviceID;
    object["manifestKey"] = manifest.manifestKey;
    object["originalFolderPath"] = manifest.originalFolderPath;
    object["displayName"] = manifest.displayName;
    object["createdAt"] = formatDate(manifest.createdAt);
    if (manifest.uploadedAt)
        object["uploadedAt"] = formatDate(*manifest.uploadedAt);
    if (manifest.replacedAt)
        object["replacedAt"] = formatDate(*manifest.replacedAt);
    object["status"] = rawValue(manifest.status);
    if (manifest.failureDescription)
        object["failureDescription"] = *manifest.failureDescription;
    object["verificationSampleAbsolutePaths"] = manifest.verificationSampleRelativePaths;
    object["rootMetadata"] = shared_manifest_coding::encodeEntry(manifest.rootMetadata);
    Json entries = Json::array();
    for (const auto& entry : manifest.entries)
        entries.push_back(shared_manifest_coding::encodeEntry(entry));
    object["entries"] = std::move(entries);
    return object.dump(2);
}

} // namespace tess
