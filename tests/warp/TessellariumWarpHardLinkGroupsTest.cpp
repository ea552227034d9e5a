// Tying the names of one file to one primary: the member with the smallest path carries the stored
// form, and every other member takes that form whatever it carried before, so that no member names an
// object nobody uploads.

#include "warp/send/TessellariumWarpSourceScan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tess::test {
namespace {

// Key and checksum are made from the path, so a value taken over from another member shows: /a/b
// carries "checksum-of/a/b". Entries given the same inode share an identity and form one group.
TessellariumWarpEntry linkedFile(const std::string& path, std::uint64_t inode, std::int64_t modified)
{
    TessellariumWarpEntry entry;
    entry.relativePath = path;
    entry.displayName = std::filesystem::path(path).filename().string();
    entry.kind = TessellariumWarpEntryKind::file;
    entry.size = 70'000;
    entry.modificationTimeNanoseconds = modified;
    entry.posixPermissions = 0640;
    entry.payloadKey = "devices/d/payloads/w/own-key-of" + path;
    entry.uploadStrategy = "pending";
    entry.contentChecksumSHA256 = "checksum-of" + path;
    entry.storedSize = 70'000;
    // Both start out false so that a test can see the grouping turn them on.
    entry.hasOwnershipMetadata = entry.hasACLMetadata = false;
    entry.hardLinkIdentity = TessellariumHardLinkIdentity{7, inode};
    return entry;
}

// What the reuse step leaves on an entry whose path a backup already stores.
void reuseBackupPayload(TessellariumWarpEntry& entry)
{
    entry.payloadKey.reset();
    // The two parts join without a gap, 0 to 40'000 and 40'000 to 69'000, which is the stored size
    // set below and less than the file's 70'000.
    entry.payloadParts = {{"payload_0001", 0, 40'000, TessellariumPayloadNamespace::backup},
                          {"payload_0002", 40'000, 29'000, TessellariumPayloadNamespace::backup}};
    entry.uploadStrategy = "reused-backup";
    entry.contentChecksumSHA256 = "backup-checksum";
    entry.payloadEncoding = TessellariumPayloadEncoding::lzfse;
    entry.storedSize = 69'000;
    entry.sparseExtents = {{0, 0, 70'000}};
}

// Checks all six flags together, of which linkedFile turns two off.
bool recordsEveryMetadataKind(const TessellariumWarpEntry& entry)
{
    return entry.hasModificationTimeMetadata && entry.hasOwnershipMetadata &&
           entry.hasPOSIXPermissionsMetadata && entry.hasBSDFlagsMetadata &&
           entry.hasExtendedAttributesMetadata && entry.hasACLMetadata;
}

TEST(WarpHardLinkGroups, EveryMemberTakesThePrimarysStoredFormAndKeepsItsOwnNameAndTimes)
{
    struct Case {
        const char* name;
        bool primaryReused;
    };
    // The primary's form is tried both ways, because a member has to give up reused parts for an
    // upload key as well as one set of parts for another.
    for (const auto& c : {Case{"primary reuses a backup payload", true}, Case{"primary uploads", false}}) {
        SCOPED_TRACE(c.name);
        auto z = linkedFile("/a/z", 1, 300);
        auto b = linkedFile("/a/b", 1, 100);
        auto m = linkedFile("/a/m", 1, 200);
        if (c.primaryReused)
            reuseBackupPayload(b);
        // A member whose own path a backup stores still takes the primary's form.
        reuseBackupPayload(m);
        // Without a key of its own, m would already equal a reused b, and the comparison of parts
        // below would prove nothing.
        m.payloadParts.front().key = "payload_of_m";
        // The primary is expected back as it went in, apart from these two flags; comparing whole
        // entries also catches a primary path set on the primary itself.
        auto primary = b;
        primary.hasOwnershipMetadata = primary.hasACLMetadata = true;

        // The primary stands in the middle, so neither the first nor the last place can pass for
        // the smallest path.
        const auto resolved = resolveHardLinkGroups({z, b, m});

        ASSERT_EQ(resolved.size(), 3u);
        EXPECT_EQ(resolved[1], primary);
        // Results keep the order of the input, so index 0 is z and index 2 is m.
        for (const auto& [at, before] : {std::pair{0, z}, std::pair{2, m}}) {
            const auto& member = resolved[at];
            SCOPED_TRACE(member.relativePath);
            EXPECT_EQ(member.relativePath, before.relativePath);
            EXPECT_EQ(member.displayName, before.displayName);
            EXPECT_EQ(member.modificationTimeNanoseconds, before.modificationTimeNanoseconds);
            EXPECT_EQ(member.hardLinkIdentity, before.hardLinkIdentity);
            EXPECT_EQ(member.hardLinkPrimaryPath, "/a/b");
            // When b is reused, both keys are empty. When b uploads, m has to gain b's key and
            // lose its own two parts.
            EXPECT_EQ(member.payloadKey, b.payloadKey);
            EXPECT_EQ(member.payloadParts, b.payloadParts);
            EXPECT_EQ(member.effectivePayloadParts(), resolved[1].effectivePayloadParts());
            EXPECT_EQ(member.uploadStrategy, b.uploadStrategy);
            EXPECT_EQ(member.multipartPartCount, b.multipartPartCount);
            EXPECT_EQ(member.multipartPartSizeBytes, b.multipartPartSizeBytes);
            EXPECT_EQ(member.contentChecksumSHA256, b.contentChecksumSHA256);
            EXPECT_EQ(member.payloadEncoding, b.payloadEncoding);
            EXPECT_EQ(member.storedSize, b.storedSize);
            EXPECT_EQ(member.sparseExtents, b.sparseExtents);
            EXPECT_TRUE(recordsEveryMetadataKind(member));
        }
    }
}

TEST(WarpHardLinkGroups, ALoneLinkAndAFileWithoutIdentityAreLeftAsTheyWere)
{
    auto alone = linkedFile("/a/alone", 5, 100);
    // A group of one is not touched at all, so even a primary path left from before stays.
    alone.hardLinkPrimaryPath = "/a/stale";
    auto plain = linkedFile("/a/plain", 6, 100);
    plain.hardLinkIdentity.reset();
    auto first = linkedFile("/b/1", 9, 100);
    auto second = linkedFile("/b/2", 9, 100);

    // The larger path comes first here, so the primary is found by comparing paths and not by
    // order of arrival.
    const auto resolved = resolveHardLinkGroups({second, alone, plain, first});

    EXPECT_EQ(resolved[1], alone);
    EXPECT_EQ(resolved[2], plain);
    // The other group is tied on its own.
    EXPECT_EQ(resolved[0].hardLinkPrimaryPath, "/b/1");
    EXPECT_EQ(resolved[0].payloadKey, first.payloadKey);
    // The primary points to no other entry; an empty path is how it differs from the members tied
    // to it.
    EXPECT_FALSE(resolved[3].hardLinkPrimaryPath);
}

} // namespace
} // namespace tess::test
