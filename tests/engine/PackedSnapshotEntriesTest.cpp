// Snapshot entries held packed read back exactly as they were added, whichever way they are read, and
// a manifest encoded from them is the one encoded from its own entries.

#include "engine/cache/BackupEngineManifestCache.h"
#include "engine/model/BackupEnginePackedSnapshotEntries.h"
#include "engine/model/BackupEngineSnapshotManifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tess {
namespace {

const std::string kPackedKey = "payload_0123456789abcdef0123456789abcdef";
const std::string kPackedChecksum = "00ff" + std::string(56, 'a') + "9e01";

BackupEngineSnapshotEntry packedSmallFile(const std::string& path, std::int64_t size)
{
    BackupEngineSnapshotEntry entry;
    entry.path = path;
    entry.size = size;
    entry.storedSize = size / 2;
    entry.modificationTimeNanoseconds = 1'769'847'300'123'456'789 + size;
    entry.statusChangeTimeNanoseconds = 1'769'847'301'000'000'001;
    entry.ownerUserID = 1000;
    entry.ownerGroupID = 100;
    entry.posixPermissions = 0644;
    entry.payloadKey = kPackedKey;
    entry.contentChecksumSHA256 = kPackedChecksum;
    entry.payloadEncoding = TessellariumPayloadEncoding::lzfse;
    return entry;
}

// One entry of every shape a snapshot holds, each rare value at its extreme.
std::vector<BackupEngineSnapshotEntry> everyEntryShape()
{
    std::vector<BackupEngineSnapshotEntry> entries;
    BackupEngineSnapshotEntry root;
    root.path = "/";
    root.kind = BackupEngineSnapshotEntryKind::directory;
    root.hasACLMetadata = false;
    root.hasBSDFlagsMetadata = false;
    entries.push_back(root);

    BackupEngineSnapshotEntry empty;
    entries.push_back(empty);

    auto negative = packedSmallFile("/a", -1);
    negative.modificationTimeNanoseconds = INT64_MIN;
    negative.birthTimeNanoseconds = INT64_MAX;
    negative.statusChangeTimeNanoseconds = -1;
    negative.ownerUserID = UINT32_MAX;
    negative.ownerGroupID = UINT32_MAX;
    negative.bsdFlags = UINT32_MAX;
    negative.posixPermissions = UINT16_MAX;
    negative.storedSize = INT64_MIN;
    entries.push_back(negative);

    auto rare = packedSmallFile("/a/b\xc3\xa9\n\0c", 4096);
    rare.path.push_back('\0');
    rare.extendedAttributes = {{"user.one", "AAEC"}, {"user.two", ""}, {"", std::string(70'000, 'Q')}};
    rare.setAclText("user::rw-\ngroup::r--\n");
    rare.payloadKey.reset();
    rare.payloadParts = {{kPackedKey, 0, 100, TessellariumPayloadNamespace::backup},
                         {"/warps/w1/payloads/k", 100, 50, TessellariumPayloadNamespace::warp},
                         {"payload_other", 150, 0, std::nullopt}};
    rare.setSparseExtents({{0, 0, 10}, {INT64_MAX, -5, 1}});
    rare.setHardLinkIdentity(TessellariumHardLinkIdentity{UINT64_MAX, 42});
    rare.setHardLinkPrimaryPath("/a/first");
    rare.hasModificationTimeMetadata = false;
    rare.hasOwnershipMetadata = false;
    rare.hasPOSIXPermissionsMetadata = false;
    rare.hasExtendedAttributesMetadata = false;
    entries.push_back(rare);

    // Texts that do not have the packed forms stay as they were given.
    auto unpacked = packedSmallFile("/a/c", 7);
    unpacked.payloadKey = "payload_0123456789ABCDEF0123456789abcdef";
    unpacked.contentChecksumSHA256 = "not a checksum";
    entries.push_back(unpacked);

    auto emptyTexts = packedSmallFile("/a/d", 8);
    emptyTexts.payloadKey = "";
    emptyTexts.contentChecksumSHA256 = "";
    emptyTexts.setAclText("");
    emptyTexts.setSymlinkTarget("");
    emptyTexts.setHardLinkPrimaryPath("");
    entries.push_back(emptyTexts);

    BackupEngineSnapshotEntry link;
    link.path = "/a/link";
    link.kind = BackupEngineSnapshotEntryKind::symlink;
    link.setSymlinkTarget("../" + std::string(5000, 'x'));
    entries.push_back(link);

    // Paths that share all of the one before, none of it, or are shorter than it, over several runs
    // of full paths.
    for (int i = 0; i < 40; ++i) {
        const std::string folder = "/a/" + std::string(static_cast<std::size_t>(i % 3), 'z');
        entries.push_back(packedSmallFile(folder + "/file-" + std::to_string(i), i));
        if (i % 7 == 0)
            entries.push_back(packedSmallFile(folder, i));
        if (i % 11 == 0)
            entries.push_back(packedSmallFile("/b" + std::to_string(i), i));
    }
    return entries;
}

TEST(PackedSnapshotEntries, EveryEntryReadsBackEqualInOrderAtRandomAndTaken)
{
    const auto entries = everyEntryShape();
    BackupEnginePackedSnapshotEntries packed;
    for (const auto& entry : entries)
        packed.add(entry);
    ASSERT_EQ(packed.size(), entries.size());

    // A fresh reader at each entry, a reader in order, then one that jumps back and forth (each
    // answer replaces the one before).
    for (std::size_t index = 0; index < entries.size(); ++index)
        EXPECT_EQ(BackupEnginePackedSnapshotEntries::Reader(packed)(index), entries[index]) << index;
    BackupEnginePackedSnapshotEntries::Reader inOrder(packed);
    for (std::size_t index = 0; index < entries.size(); ++index)
        EXPECT_EQ(inOrder(index), entries[index]) << index;
    BackupEnginePackedSnapshotEntries::Reader jumping(packed);
    for (std::size_t step = 0; step < entries.size(); ++step) {
        const std::size_t index = (step * 37 + 5) % entries.size();
        EXPECT_EQ(jumping(index), entries[index]) << index;
        EXPECT_EQ(jumping(entries.size() - 1 - index), entries[entries.size() - 1 - index]);
        EXPECT_EQ(jumping(index + 1 < entries.size() ? index + 1 : 0),
                  entries[index + 1 < entries.size() ? index + 1 : 0]);
    }

    auto taken = entries;
    const auto took = BackupEnginePackedSnapshotEntries::taking(taken);
    EXPECT_TRUE(taken.empty());
    ASSERT_EQ(took.size(), entries.size());
    for (std::size_t index = 0; index < entries.size(); ++index)
        EXPECT_EQ(BackupEnginePackedSnapshotEntries::Reader(took)(index), entries[index]) << index;
}

TEST(PackedSnapshotEntries, EntriesAcrossTheListsBlocksReadBack)
{
    // Enough entries to fill several of the list's blocks: entries at a block's end read back too. The
    // records taken give their pages back in several steps while the rest wait to be packed: a step
    // that reached a record not packed yet would read it back as zeros.
    std::vector<BackupEngineSnapshotEntry> entries;
    for (int i = 0; i < 30'000; ++i)
        entries.push_back(packedSmallFile("/var/tmp/trees/many/d" + std::to_string(i / 1000) + "/e" +
                                              std::to_string(i / 100) + "/file-" + std::to_string(i) + ".txt",
                                          i));
    auto copy = entries;
    const auto packed = BackupEnginePackedSnapshotEntries::taking(copy);
    EXPECT_TRUE(copy.empty());
    ASSERT_EQ(packed.size(), entries.size());
    BackupEnginePackedSnapshotEntries::Reader reader(packed);
    for (std::size_t index = 0; index < entries.size(); ++index)
        ASSERT_EQ(reader(index), entries[index]) << index;
}

TEST(PackedSnapshotEntries, ManifestEncodedFromThemIsTheManifestsOwnEncoding)
{
    BackupEngineSnapshotManifest manifest;
    manifest.capturedAt = manifest.createdAt = std::chrono::sys_seconds(std::chrono::seconds(1'769'847'300));
    manifest.publicationReason = BackupEngineSnapshotPublicationReason::scanQueueDrained;
    manifest.sourceRoots = {"/a", "/b"};
    manifest.entries = everyEntryShape();
    sortEntriesByPath(manifest.entries);
    const auto expected = encodeManifestForStorageAsText(manifest);

    auto header = manifest;
    const auto packed = BackupEnginePackedSnapshotEntries::taking(header.entries);
    EXPECT_EQ(encodeManifestForStorageAsText(header, packed), expected);
    EXPECT_EQ(encodeManifestForStorageAsText(header, packed, expected.size()), expected);
}

} // namespace
} // namespace tess
