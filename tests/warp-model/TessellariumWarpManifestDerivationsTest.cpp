/*
 * Checks three ways of deriving a new value from an existing entry or manifest: taking over the
 * payload of a backup entry, replacing one entry, and merging the progress of another copy of the
 * same warp. The inputs are made to differ in the fields of interest, so the checks show which
 * side each value came from.
 */
#include "warp/model/TessellariumWarpManifest.h"

#include "tests/warp-model/WarpModelSamples.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

using NS = TessellariumPayloadNamespace;

// The parts are listed out of offset order and the first has no namespace, so the caller can see
// both being put right. Two parts of 4 bytes match a stored size of 8, while the logical size is
// 10.
BackupEngineSnapshotEntry backupEntryOfSize(std::int64_t storedSize)
{
    BackupEngineSnapshotEntry backup;
    backup.path = "/Backup/a.txt";
    backup.size = 10;
    backup.modificationTimeNanoseconds = 1;
    backup.payloadParts = {{"payload_b", 4, 4, std::nullopt}, {"payload_a", 0, 4, NS::backup}};
    backup.payloadEncoding = TessellariumPayloadEncoding::lzfse;
    backup.storedSize = storedSize;
    backup.setSparseExtents({{0, 0, 8}});
    return backup;
}

TEST(WarpManifestDerivations, ReusesABackupPayloadWithTheScannedMetadata)
{
    auto scanned = test::sampleManifest().entries[1];
    // Cleared first, so that a plain copy of the scanned entry would fail the check for true
    // below.
    scanned.hasACLMetadata = false;
    auto backup = backupEntryOfSize(8);
    auto reused = scanned.reusingBackupPayload(backup);
    EXPECT_EQ(reused.relativePath, scanned.relativePath);
    EXPECT_EQ(reused.birthTimeNanoseconds, scanned.birthTimeNanoseconds);
    EXPECT_EQ(reused.ownerUserID, scanned.ownerUserID);
    EXPECT_TRUE(reused.hasACLMetadata);
    EXPECT_EQ(reused.payloadParts, (std::vector<TessellariumWarpPayloadPart>{
                                       {"payload_a", 0, 4, NS::backup}, {"payload_b", 4, 4, NS::backup}}));
    EXPECT_EQ(reused.storedSize, 8);
    EXPECT_EQ(reused.payloadEncoding, TessellariumPayloadEncoding::lzfse);
    EXPECT_EQ(reused.sparseExtents, backup.sparseExtents().list());
    EXPECT_EQ(reused.contentChecksumSHA256, scanned.contentChecksumSHA256);
    EXPECT_EQ(reused.uploadStrategy, "reused-backup");
    EXPECT_FALSE(reused.payloadKey || reused.multipartPartCount || reused.multipartPartSizeBytes);

    // Without a backup checksum the scanned one was kept above; once the backup has its own, that
    // one wins.
    backup.contentChecksumSHA256 = std::string(64, 'b');
    EXPECT_EQ(scanned.reusingBackupPayload(backup).contentChecksumSHA256, backup.contentChecksumSHA256);
    backup.payloadParts.clear();
    // With no parts, the single key becomes one part from offset 0 whose length is the stored size
    // 8, not the logical size 10.
    backup.payloadKey = "payload_single";
    EXPECT_EQ(scanned.reusingBackupPayload(backup).payloadParts,
              (std::vector<TessellariumWarpPayloadPart>{{"payload_single", 0, 8, NS::backup}}));
}

TEST(WarpManifestDerivations, ReplacesAnEntryAndMergesProgress)
{
    const auto base = test::sampleManifest();
    auto changed = base.entries[1];
    changed.size = 99;
    const auto later = base.createdAt + std::chrono::hours(1);
    const auto replaced = base.replacingEntry(changed, later);
    EXPECT_EQ(replaced.entries[1].size, 99);
    EXPECT_EQ(replaced.uploadedAt, later);
    auto root = base.rootMetadata;
    root.size = 5;
    // An entry for the root path does not alter rootMetadata.
    EXPECT_EQ(base.replacingEntry(root, later).rootMetadata, base.rootMetadata);

    auto mine = base;
    mine.uploadedAt = base.createdAt + std::chrono::seconds(1);
    mine.failureDescription = "Old failure.";
    auto theirs = base;
    theirs.uploadedAt = base.createdAt + std::chrono::seconds(2);
    theirs.replacedAt = base.createdAt + std::chrono::seconds(3);
    theirs.status = TessellariumWarpStatus::replaced;
    theirs.verificationSampleRelativePaths.clear();
    theirs.displayName = "Other name";
    // My upload time stays at one second although theirs is two, but their replacement time and
    // status are taken over and my old failure is dropped.
    const auto merged = mine.mergingProgress(theirs);
    EXPECT_EQ(merged.uploadedAt, mine.uploadedAt);
    EXPECT_EQ(merged.replacedAt, theirs.replacedAt);
    EXPECT_EQ(merged.status, TessellariumWarpStatus::replaced);
    EXPECT_FALSE(merged.failureDescription);
    EXPECT_EQ(merged.verificationSampleRelativePaths, mine.verificationSampleRelativePaths);
    EXPECT_EQ(merged.displayName, mine.displayName);

    auto stranger = theirs;
    stranger.warpID = "another";
    // A different warpID makes the merge return the receiver unchanged.
    EXPECT_EQ(mine.mergingProgress(stranger), mine);
}

} // namespace
} // namespace tess
