#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The read side of a Zira manifest: what the extensions and the main program's shared-state helpers
// decode from the JSON the main program writes into a marker folder and into the manifest mirror.
// Decoding validates the whole document; a manifest that decodes keeps every rule below, and one bad
// entry makes the whole document unreadable.
namespace tess {

enum class TessellariumWarpSharedStatus { uploading, verified, replaced, failed, needsAttention };
enum class TessellariumWarpSharedEntryKind { file, directory, symlink };
enum class TessellariumWarpSharedPayloadEncoding { raw, lzfse };

std::string_view rawValue(TessellariumWarpSharedStatus value);
std::string_view rawValue(TessellariumWarpSharedEntryKind value);
std::string_view rawValue(TessellariumWarpSharedPayloadEncoding value);

struct TessellariumWarpSharedExtendedAttribute {
    std::string name;
    // The attribute's value in standard Base64.
    std::string base64Value;
    bool operator==(const TessellariumWarpSharedExtendedAttribute&) const = default;
};

struct TessellariumWarpSharedPayloadPart {
    std::string key;
    std::int64_t offset = 0;
    std::int64_t size = 0;
    // "backup" or "warp"; absent means "warp".
    std::optional<std::string> payloadNamespace;
    bool operator==(const TessellariumWarpSharedPayloadPart&) const = default;
};

struct TessellariumWarpSharedSparseExtent {
    std::int64_t logicalOffset = 0;
    std::int64_t storedOffset = 0;
    std::int64_t length = 0;
    bool operator==(const TessellariumWarpSharedSparseExtent&) const = default;
};

struct TessellariumWarpSharedHardLinkIdentity {
    std::uint64_t deviceID = 0;
    std::uint64_t inode = 0;
    bool operator==(const TessellariumWarpSharedHardLinkIdentity&) const = default;
};

// One item of a warped folder. `relativePath` holds the item's canonical absolute path and is kept
// under the JSON key "absolutePath".
struct TessellariumWarpSharedEntry {
    std::string relativePath;
    std::string displayName;
    TessellariumWarpSharedEntryKind kind = TessellariumWarpSharedEntryKind::file;
    std::int64_t size = 0;
    std::int64_t modificationTimeNanoseconds = 0;
    std::optional<std::int64_t> statusChangeTimeNanoseconds;
    std::optional<std::int64_t> birthTimeNanoseconds;
    std::uint32_t ownerUserID = 0;
    std::uint32_t ownerGroupID = 0;
    std::uint16_t posixPermissions = 0;
    std::uint32_t bsdFlags = 0;
    bool hasModificationTimeMetadata = true;
    bool hasOwnershipMetadata = true;
    bool hasPOSIXPermissionsMetadata = true;
    bool hasBSDFlagsMetadata = true;
    bool hasExtendedAttributesMetadata = true;
    bool hasACLMetadata = true;
    std::vector<TessellariumWarpSharedExtendedAttribute> extendedAttributes;
    std::optional<std::string> aclText;
    std::optional<std::string> symlinkTarget;
    std::optional<std::string> payloadKey;
    std::vector<TessellariumWarpSharedPayloadPart> payloadParts;
    std::optional<std::string> uploadStrategy;
    std::optional<std::int64_t> multipartPartCount;
    std::optional<std::int64_t> multipartPartSizeBytes;
    std::optional<std::string> contentChecksumSHA256;
    TessellariumWarpSharedPayloadEncoding payloadEncoding = TessellariumWarpSharedPayloadEncoding::raw;
    std::int64_t storedSize = 0;
    std::vector<TessellariumWarpSharedSparseExtent> sparseExtents;
    std::optional<TessellariumWarpSharedHardLinkIdentity> hardLinkIdentity;
    std::optional<std::string> hardLinkPrimaryPath;
    bool operator==(const TessellariumWarpSharedEntry&) const = default;
};

// The manifest record is kept in a namespace of its own while the program's first, smaller record
// of the same name (in TessellariumWarpSharedHandoff.h) still exists; once that one is gone this
// namespace can be made inline.
inline namespace zira {

struct TessellariumWarpSharedManifest {
    std::int64_t version = 4;
    std::string warpID;
    std::string deviceID;
    std::string manifestKey;
    std::string originalFolderPath;
    std::string displayName;
    std::chrono::system_clock::time_point createdAt;
    std::optional<std::chrono::system_clock::time_point> uploadedAt;
    std::optional<std::chrono::system_clock::time_point> replacedAt;
    TessellariumWarpSharedStatus status = TessellariumWarpSharedStatus::uploading;
    std::optional<std::string> failureDescription;
    // Kept under the JSON key "verificationSampleAbsolutePaths".
    std::vector<std::string> verificationSampleRelativePaths;
    TessellariumWarpSharedEntry rootMetadata;
    std::vector<TessellariumWarpSharedEntry> entries;
    bool operator==(const TessellariumWarpSharedManifest&) const = default;
};

} // namespace zira

inline constexpr std::int64_t kWarpSharedManifestVersion = 4;

// Decodes and validates one manifest from its JSON bytes. Throws TessellariumWarpSharedDecodingError:
// corrupted data at the key of the first rule broken, or the ordinary errors of a missing key or a
// value of the wrong type.
zira::TessellariumWarpSharedManifest decodeWarpSharedManifest(std::string_view json);
// Decodes and validates one entry (given as a JSON object's text).
TessellariumWarpSharedEntry decodeWarpSharedEntry(std::string_view json);
// The manifest as the main program writes it: pretty-printed, keys sorted, whole-second UTC dates,
// absent optional values left out.
std::string encodeWarpSharedManifest(const zira::TessellariumWarpSharedManifest& manifest);

} // namespace tess
