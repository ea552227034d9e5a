/*
 * Builds the manifests and the mutation journal that the model tests share. entryAt makes one
 * plain entry, sampleManifest adds detail to some of them and gathers them in a manifest, and the
 * second manifest and the journal start from that sample. Tests rely on its exact sizes, keys and
 * entry order, so a change here can alter what they expect.
 */
#pragma once

#include "warp/model/TessellariumWarpJournalRecords.h"
#include "warp/model/TessellariumWarpManifest.h"

#include <chrono>
#include <string>

// A small warped folder shared by the model's tests: a root, a folder, a file stored in two parts, a
// hard link to it and a symbolic link.
namespace tess::test {

// No trailing slash: tests append "/x" to it, and a path that ends in a slash is not canonical.
inline const std::string kRoot = "/Users/a/Docs";
inline const auto kTime = std::chrono::sys_seconds(std::chrono::seconds(1'767'268'800));

inline TessellariumWarpEntry entryAt(const std::string& path,
                                     TessellariumWarpEntryKind kind = TessellariumWarpEntryKind::file,
                                     std::int64_t size = 10)
{
    TessellariumWarpEntry entry;
    entry.relativePath = path;
    // "/Users/a/Docs/a.txt" gives "a.txt". Without a slash rfind returns npos, and adding 1 wraps
    // round to 0, so the entire path becomes the name.
    entry.displayName = path.substr(path.rfind('/') + 1);
    entry.kind = kind;
    entry.size = kind == TessellariumWarpEntryKind::file ? size : 0;
    entry.modificationTimeNanoseconds = 1'700'000'000'123'456'789;
    entry.ownerUserID = 501;
    entry.ownerGroupID = 20;
    entry.posixPermissions = kind == TessellariumWarpEntryKind::directory ? 0755 : 0644;
    // Only files store anything, and each one starts with the same key p1 until its caller changes
    // it.
    if (kind == TessellariumWarpEntryKind::file) {
        entry.payloadKey = "devices/device_1/payloads/p1";
        entry.storedSize = size;
    }
    return entry;
}

inline TessellariumWarpManifest sampleManifest()
{
    TessellariumWarpManifest manifest;
    manifest.warpID = "0123456789abcdef0123456789abcdef";
    manifest.deviceID = "device_1";
    manifest.manifestKey =
        "devices/device_1/manifests/warp_20260101120000_0123456789abcdef0123456789abcdef.json.lzfse";
    manifest.originalFolderPath = kRoot;
    manifest.displayName = "Docs";
    manifest.createdAt = std::chrono::sys_seconds(std::chrono::seconds(1'767'268'800));
    manifest.status = TessellariumWarpStatus::verified;
    manifest.verificationSampleRelativePaths = {kRoot + "/a.txt"};
    manifest.rootMetadata = entryAt(kRoot, TessellariumWarpEntryKind::directory);
    auto file = entryAt(kRoot + "/a.txt");
    file.statusChangeTimeNanoseconds = 1'700'000'000'000'000'001;
    file.birthTimeNanoseconds = 1'600'000'000'000'000'000;
    file.extendedAttributes = {{"user.comment", "aGVsbG8="}};
    file.aclText = "user::rw-";
    file.contentChecksumSHA256 = std::string(64, 'a');
    file.uploadStrategy = "single";
    file.multipartPartCount = 2;
    file.multipartPartSizeBytes = 5;
    // The file is stored as parts, so the single key that entryAt has set must go.
    file.payloadKey.reset();
    // Two parts of 5 bytes make up the file's 10. The part without a namespace counts as a warp
    // payload in the recovery tests; the other one names the backup namespace.
    file.payloadParts = {{"devices/device_1/payloads/p2", 5, 5, std::nullopt},
                         {"payload_0123", 0, 5, TessellariumPayloadNamespace::backup}};
    file.sparseExtents = {{0, 0, 10}};
    file.hardLinkIdentity = TessellariumHardLinkIdentity{7, 42};
    auto link = entryAt(kRoot + "/b.txt");
    // The same identity as a.txt ties the two together. The link keeps p1 from entryAt, which is
    // why that key appears among the required payloads.
    link.hardLinkIdentity = TessellariumHardLinkIdentity{7, 42};
    link.hardLinkPrimaryPath = kRoot + "/a.txt";
    auto symlink = entryAt(kRoot + "/c", TessellariumWarpEntryKind::symlink);
    symlink.symlinkTarget = "a.txt";
    // The order matters: the recovery tests take entries[1] to be the file a.txt.
    manifest.entries = {entryAt(kRoot + "/sub", TessellariumWarpEntryKind::directory), file, link, symlink};
    return manifest;
}

// The same folder as a second Zira of its own identity and manifest key, in the given status.
inline TessellariumWarpManifest secondSampleManifest(TessellariumWarpStatus status)
{
    auto manifest = sampleManifest();
    // The identifier is also part of the manifest key, so the two are changed together.
    manifest.warpID = "fedcba9876543210fedcba9876543210";
    manifest.manifestKey =
        "devices/device_1/manifests/warp_20260101120000_fedcba9876543210fedcba9876543210.json.lzfse";
    manifest.status = status;
    return manifest;
}

// A restore of that folder in place, written before its swap: a journal the loader accepts.
inline TessellariumWarpLocalMutationJournal sampleLocalMutationJournal()
{
    TessellariumWarpLocalMutationJournal journal;
    journal.kind = TessellariumWarpLocalMutationKind::verifiedRootRestore;
    journal.manifest = sampleManifest();
    journal.destinationRootPath = kRoot;
    // Both working folders are hidden siblings of the root and end in the manifest's warpID, so
    // they follow the sample if its identifier changes.
    journal.stagingRootPath = "/Users/a/.Docs.tessellarium-restore-" + journal.manifest.warpID;
    journal.localDeleteCandidatePath = "/Users/a/.Docs.tessellarium-marker-delete-" + journal.manifest.warpID;
    // Equals the number of entries in the sample, with the root metadata not counted.
    journal.restoredEntryCount = 4;
    journal.redundancySettings = {10, 30};
    journal.createdAt = kTime;
    return journal;
}

inline std::string sampleLocalMutationJournalText()
{
    const auto bytes = encodeWarpLocalMutationJournalJSON(sampleLocalMutationJournal());
    return std::string(bytes.begin(), bytes.end());
}

} // namespace tess::test
