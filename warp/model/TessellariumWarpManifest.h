#pragma once

#include "core/TessellariumPayloadReference.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "warp-shared/TessellariumWarpSharedManifestCoding.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

enum class TessellariumWarpStatus { uploading, verified, replaced, failed, needsAttention };
std::string_view rawValue(TessellariumWarpStatus value);
std::optional<TessellariumWarpStatus> tessellariumWarpStatus(std::string_view raw);

enum class TessellariumWarpEntryKind { file, directory, symlink };
std::string_view rawValue(TessellariumWarpEntryKind value);
std::optional<TessellariumWarpEntryKind> tessellariumWarpEntryKind(std::string_view raw);

// One stored piece of an entry's bytes. An absent namespace means `warp`.
struct TessellariumWarpPayloadPart {
    std::string key;
    std::int64_t offset = 0;
    std::int64_t size = 0;
    std::optional<TessellariumPayloadNamespace> payloadNamespace;
    bool operator==(const TessellariumWarpPayloadPart&) const = default;
};

// One item of a warped folder (or the folder itself) with its complete metadata and the stored objects
// that hold its bytes. `relativePath` holds the item's canonical absolute path, written as
// "absolutePath".
struct TessellariumWarpEntry {
    std::string relativePath;
    std::string displayName;
    TessellariumWarpEntryKind kind = TessellariumWarpEntryKind::file;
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
    std::vector<BackupEngineSnapshotExtendedAttribute> extendedAttributes;
    std::optional<std::string> aclText;
    std::optional<std::string> symlinkTarget;
    std::optional<std::string> payloadKey;
    std::vector<TessellariumWarpPayloadPart> payloadParts;
    std::optional<std::string> uploadStrategy;
    std::optional<std::int64_t> multipartPartCount;
    std::optional<std::int64_t> multipartPartSizeBytes;
    std::optional<std::string> contentChecksumSHA256;
    TessellariumPayloadEncoding payloadEncoding = TessellariumPayloadEncoding::raw;
    std::int64_t storedSize = 0;
    std::vector<TessellariumSparseExtent> sparseExtents;
    std::optional<TessellariumHardLinkIdentity> hardLinkIdentity;
    std::optional<std::string> hardLinkPrimaryPath;

    bool operator==(const TessellariumWarpEntry&) const = default;

    // The stored parts in ascending offset order (a stable sort); else one part made of `payloadKey`
    // (offset 0, `storedSize`, no namespace); else none.
    std::vector<TessellariumWarpPayloadPart> effectivePayloadParts() const;
    // One reference per effective part, in the same order, an absent namespace read as `warp`;
    // duplicates stay.
    std::vector<TessellariumPayloadReference> payloadReferences() const;

    // An entry that stores nothing of its own: the scanned entry's metadata with the stored form of a
    // Backup entry that already holds the same content.
    TessellariumWarpEntry reusingBackupPayload(const BackupEngineSnapshotEntry& backupEntry) const;
};

// One warped folder: its identity, its original place, its progress and one entry for the folder and
// for each item below it.
struct TessellariumWarpManifest {
    static constexpr std::int64_t kCurrentVersion = 4;

    std::int64_t version = kCurrentVersion;
    std::string warpID;
    std::string deviceID;
    std::string manifestKey;
    std::string originalFolderPath;
    std::string displayName;
    std::chrono::system_clock::time_point createdAt;
    std::optional<std::chrono::system_clock::time_point> uploadedAt;
    std::optional<std::chrono::system_clock::time_point> replacedAt;
    TessellariumWarpStatus status = TessellariumWarpStatus::uploading;
    std::optional<std::string> failureDescription;
    // Written as "verificationSampleAbsolutePaths".
    std::vector<std::string> verificationSampleRelativePaths;
    TessellariumWarpEntry rootMetadata;
    std::vector<TessellariumWarpEntry> entries;

    bool operator==(const TessellariumWarpManifest&) const = default;

    // The sizes of the `file` entries added as unsigned 64-bit integers; none on overflow.
    std::optional<std::uint64_t> logicalByteTotal() const;
    // Files of at most this many bytes can be downloaded again and compared before the folder is
    // replaced; larger ones would make the check cost as much as the upload.
    static constexpr std::int64_t kVerificationSampleMaximumSize = 104857600;
    static constexpr std::size_t kVerificationSampleCount = 2;
    // At most two paths of `file` entries of at most 100 MiB, chosen uniformly at random, sorted.
    std::vector<std::string> randomVerificationSamplePaths() const;

    // Throws stageFailed "Zira manifest" when the root, the root entry, an entry or a verification
    // sample path is not where the manifest's own folder says.
    void validateAbsolutePaths() const;
    // The entries a selection of paths covers (an empty path or the root: all of them), each once,
    // sorted by path. Throws restoreSourceMissing with the canonical selection that matches nothing.
    std::vector<TessellariumWarpEntry>
    entriesMatchingSelection(const std::vector<std::string>& selectedPaths) const;

    // The same manifest with every entry of the new entry's path replaced and the new upload time.
    TessellariumWarpManifest replacingEntry(const TessellariumWarpEntry& entry,
                                            std::chrono::system_clock::time_point uploadedAt) const;
    // This copy updated with the progress recorded in another copy of the same Zira.
    TessellariumWarpManifest mergingProgress(const TessellariumWarpManifest& other) const;
};


// The JSON document of a manifest (pretty-printed, keys sorted, whole-second UTC dates) and its
// validating decoder, which throws engine::EngineDecodingError naming the offending key.
std::vector<std::uint8_t> encodeWarpManifestJSON(const TessellariumWarpManifest& manifest);
TessellariumWarpManifest decodeWarpManifestJSON(std::span<const std::uint8_t> bytes);

} // namespace tess
