/*
 * Derives new entries and manifests from existing ones without changing the originals. Each method
 * builds a separate value and returns it, so a caller must store the result for it to take effect.
 */
#include "warp/model/TessellariumWarpManifest.h"

namespace tess {

TessellariumWarpEntry
TessellariumWarpEntry::reusingBackupPayload(const BackupEngineSnapshotEntry& backupEntry) const
{
    // Starts from a default entry, not a copy of this one, so `payloadKey` and the multipart
    // fields stay unset and the Backup parts added below are the only payload named.
    TessellariumWarpEntry entry;
    entry.relativePath = relativePath;
    entry.displayName = displayName;
    entry.kind = kind;
    entry.size = size;
    entry.modificationTimeNanoseconds = modificationTimeNanoseconds;
    entry.statusChangeTimeNanoseconds = statusChangeTimeNanoseconds;
    entry.birthTimeNanoseconds = birthTimeNanoseconds;
    entry.ownerUserID = ownerUserID;
    entry.ownerGroupID = ownerGroupID;
    entry.posixPermissions = posixPermissions;
    entry.bsdFlags = bsdFlags;
    entry.extendedAttributes = extendedAttributes;
    entry.aclText = aclText;
    entry.symlinkTarget = symlinkTarget;
    entry.hardLinkIdentity = hardLinkIdentity;
    entry.hardLinkPrimaryPath = hardLinkPrimaryPath;
    // The Backup entry's parts name the Backup bucket even where they leave the namespace out.
    for (const auto& part : backupEntry.sortedPayloadParts())
        entry.payloadParts.push_back({part.key, part.offset, part.size,
                                      part.payloadNamespace.value_or(TessellariumPayloadNamespace::backup)});
    entry.payloadEncoding = backupEntry.payloadEncoding;
    entry.storedSize = backupEntry.storedSize;
    entry.sparseExtents = backupEntry.sparseExtents();
    // The Backup entry's checksum wins; the scanned one is kept only when Backup recorded none.
    entry.contentChecksumSHA256 = backupEntry.contentChecksumSHA256
                                      ? std::optional<std::string>(backupEntry.contentChecksumSHA256)
                                      : contentChecksumSHA256;
    entry.uploadStrategy = "reused-backup";
    return entry;
}

TessellariumWarpManifest
TessellariumWarpManifest::replacingEntry(const TessellariumWarpEntry& entry,
                                         std::chrono::system_clock::time_point time) const
{
    auto manifest = *this;
    manifest.uploadedAt = time;
    // A path that matches no entry adds nothing, yet the upload time above still changes.
    for (auto& existing : manifest.entries)
        if (existing.relativePath == entry.relativePath)
            existing = entry;
    return manifest;
}

TessellariumWarpManifest
TessellariumWarpManifest::mergingProgress(const TessellariumWarpManifest& other) const
{
    // Progress of a different Zira is ignored without an error: this manifest comes back
    // unchanged.
    if (warpID != other.warpID || manifestKey != other.manifestKey ||
        originalFolderPath != other.originalFolderPath)
        return *this;
    auto merged = *this;
    // The two sides are not interchangeable: this copy's upload time wins, but the other's
    // replacement time does.
    merged.uploadedAt = uploadedAt ? uploadedAt : other.uploadedAt;
    merged.replacedAt = other.replacedAt ? other.replacedAt : replacedAt;
    // Status and failure text are taken together, so an absent text in the other copy clears an
    // old failure here. Entries and root metadata stay this copy's own.
    merged.status = other.status;
    merged.failureDescription = other.failureDescription;
    if (!other.verificationSampleRelativePaths.empty())
        merged.verificationSampleRelativePaths = other.verificationSampleRelativePaths;
    return merged;
}

} // namespace tess
