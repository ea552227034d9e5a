/*
 * Checks how restore points are found, ordered and kept, how manifest locations are formed, and
 * what the storage inventory counts. Snapshots are sealed into a temporary folder with chosen
 * creation times and then listed against one fixed "now", so ages come out the same on each run.
 * Only manifests are stored for the listing tests; the payload their entries name is never
 * written, so listing does not depend on it. The location and inventory tests work on paths and
 * small plain files and need no seed.
 */
#include "common-documents/TessellariumCommonDocumentsBackupFileIO.h"
#include "core/BackupEngineError.h"
#include "engine/retention/BackupEngineRetentionPolicy.h"
#include "renterd/RenterdServiceError.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace tess;
namespace fs = std::filesystem;
using FileIO = TessellariumCommonDocumentsBackupFileIO;

namespace restore_points_test {

// `storeSnapshot` seals with these words and `theSeed` answers them again; the listings can open
// the stored manifests only while both use the same value.
constexpr std::string_view kListingSeed = "legal winner thank year wave sausage worth useful legal winner thank yellow";
// Passed as the current time to the listings and used as the base for creation times, so a
// snapshot made at `kListingNow - std::chrono::hours(24)` is exactly one day old.
const auto kListingNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'750'000'000));

// Size and time both enter the identity: path "/d/gone.txt" with 2 and 5 gives
// "/d/gone.txt|file|2|5|nil|nil". Changing either one therefore yields another version of the same
// path, which the retention cases rely on. The payload key is the same for all documents.
TessellariumCommonDocumentsBackupEntry documentAt(const std::string& path, std::uint64_t size, std::int64_t modified)
{
    TessellariumCommonDocumentsBackupEntry e;
    e.absolutePath = path;
    e.payloadKey = "payload_v4_" + std::string(64, 'e') + ".tsicloudpayload";
    e.size = size;
    e.modificationTimeNanoseconds = modified;
    e.hasModificationTimeMetadata = e.hasOwnershipMetadata = e.hasPOSIXPermissionsMetadata = true;
    e.hasBSDFlagsMetadata = e.hasExtendedAttributesMetadata = e.hasACLMetadata = true;
    e.contentIdentity = path + "|file|" + std::to_string(size) + "|" + std::to_string(modified) + "|nil|nil";
    return e;
}

// Seals a snapshot of those documents into the folder and answers its identifier.
std::string storeSnapshot(const fs::path& root, std::string id, std::chrono::system_clock::time_point createdAt,
                          std::vector<TessellariumCommonDocumentsBackupEntry> entries)
{
    TessellariumCommonDocumentsBackupManifest m;
    // `id` is moved away here, so from this line on the identifier is read from the manifest, for
    // the display name, the location and the return value alike.
    m.snapshotID = std::move(id);
    m.displayName = m.snapshotID;
    m.createdAt = createdAt;
    m.sourceName = "Common Documents";
    for (const auto& e : entries)
        m.totalLogicalBytes += e.size;
    m.fileCount = static_cast<std::int64_t>(entries.size());
    m.entries = std::move(entries);
    FileIO::persistSealedManifest(FileIO::writeManifest(m, kListingSeed), FileIO::manifestURL(root, m.snapshotID), kListingSeed, m);
    return m.snapshotID;
}

std::optional<std::string> theSeed()
{
    return std::string(kListingSeed);
}

std::vector<std::string> snapshotIdsOf(const std::vector<TessellariumCommonDocumentsBackupSnapshotSummary>& list)
{
    std::vector<std::string> ids;
    for (const auto& s : list)
        ids.push_back(s.snapshotID);
    return ids;
}

// The values are positional, so the order of the policy's fields decides which one receives the
// ten. The listings that use it store at most four manifests, well below ten.
const BackupEngineRetentionPolicy kKeepTen{0, 10, 0, 0, 0, 0, 0, 0};

} // namespace restore_points_test

using namespace restore_points_test;

TEST(CommonDocumentsRestorePoints, OnlyManifestsAreRestorePointsAndNoneNeedsTheSeed)
{
    test::TemporaryDirectory folder;
    const fs::path root = folder.path();
    // Each name misses a manifest name by a detail: another prefix, a leading dot, an added
    // suffix, or one extra letter after the extension. None may count as a restore point.
    for (const char* name : {"payload_v4_aa.tsicloudpayload", ".deleting-manifest_v4_x.tsicloudmanifest",
                             ".manifest_v4_y.tsicloudmanifest.tmp-0000", "manifest_icloud_snapshot_old.json",
                             "manifest_v4_z.tsicloudmanifestx"})
        std::ofstream(root / name) << "x";
    // Records whether the custody closure was called at all. It answers no seed, so a listing that
    // does need one has to fail.
    bool seedAsked = false;
    const auto askOnce = [&]() -> std::optional<std::string> {
        seedAsked = true;
        return std::nullopt;
    };
    EXPECT_TRUE(FileIO::loadRestorePointSummaries(root, kKeepTen, kListingNow, askOnce).empty());
    EXPECT_TRUE(FileIO::loadRestorePointSummaries(root / "missing", kKeepTen, kListingNow, askOnce).empty());
    // Covers both calls above, the folder with only other files and the missing folder: without a
    // manifest to open, the seed is not requested.
    EXPECT_FALSE(seedAsked);

    // One real manifest is enough to change the outcome: the seed is now needed, and its absence
    // must surface as an error instead of an empty or partial list.
    storeSnapshot(root, "s1", kListingNow, {});
    try {
        FileIO::loadRestorePointSummaries(root, kKeepTen, kListingNow, askOnce);
        ADD_FAILURE() << "a restore point was listed without the seed";
    } catch (const RenterdServiceError& e) {
        EXPECT_EQ(e.kind(), RenterdServiceError::Kind::seedGenerationFailed);
        EXPECT_EQ(e.text(), "No persisted Tessellarium seed exists for Common Documents metadata.");
    }
}

TEST(CommonDocumentsRestorePoints, ListedNewestFirstWithTheGreaterIdentifierFirstOnEqualTimes)
{
    test::TemporaryDirectory folder;
    const fs::path root = folder.path();
    storeSnapshot(root, "icloud_snapshot_a", kListingNow - std::chrono::hours(2), {documentAt("/d/a.txt", 3, 1)});
    // 'c' is stored before 'b' with the same creation time, so the tie is settled by the
    // identifier, the greater one first, giving c, b, a.
    storeSnapshot(root, "icloud_snapshot_c", kListingNow - std::chrono::hours(1), {});
    storeSnapshot(root, "icloud_snapshot_b", kListingNow - std::chrono::hours(1), {});
    const auto listed = FileIO::loadRestorePointSummaries(root, kKeepTen, kListingNow, theSeed);
    EXPECT_EQ(snapshotIdsOf(listed), (std::vector<std::string>{"icloud_snapshot_c", "icloud_snapshot_b", "icloud_snapshot_a"}));
    // Index 2 is snapshot 'a', the only one with a document: one file of 3 bytes.
    EXPECT_EQ(listed[2].fileCount, 1);
    EXPECT_EQ(listed[2].totalLogicalBytes, 3u);
    EXPECT_EQ(listed[2].manifestPath, FileIO::manifestURL(root, "icloud_snapshot_a").string());
    for (const auto& summary : listed)
        EXPECT_FALSE(summary.deletedFileRecoveryInfo.has_value());

    // A manifest that does not open fails the whole listing.
    std::ofstream(FileIO::manifestURL(root, "icloud_snapshot_d"), std::ios::binary) << std::string(40, 'x');
    EXPECT_ANY_THROW(FileIO::loadRestorePointSummaries(root, kKeepTen, kListingNow, theSeed));
}

TEST(CommonDocumentsRestorePoints, KeepLatestOnlyKeepsTheSnapshotHoldingADocumentANewerOneLost)
{
    const auto mirror = presetPolicy(BackupEngineRetentionPolicyPreset::mirror);
    struct Case {
        const char* name;
        std::vector<TessellariumCommonDocumentsBackupEntry> newerEntries;
        // Age of the newer snapshot at the time of listing; the older one is always made five
        // hours before it.
        std::chrono::hours newerAge;
        bool olderKept;
    };
    const auto kept = documentAt("/d/kept.txt", 1, 1);
    // A document counts as lost when the newer snapshot lacks that exact version. The older one
    // holds "/d/gone.txt" with size 2 and time 5, so size 3 or time 6 keeps the older snapshot
    // just as a deletion does. The last case has the same deletion, but the newer snapshot is 31
    // days old and the 30 days have run out.
    const std::vector<Case> cases = {
        {"deleted within 30 days", {kept}, std::chrono::hours(24), true},
        {"resized within 30 days", {kept, documentAt("/d/gone.txt", 3, 5)}, std::chrono::hours(24), true},
        {"touched within 30 days", {kept, documentAt("/d/gone.txt", 2, 6)}, std::chrono::hours(24), true},
        {"unchanged", {kept, documentAt("/d/gone.txt", 2, 5)}, std::chrono::hours(24), false},
        {"deleted longer ago", {kept}, std::chrono::hours(24 * 31), false},
    };
    for (const auto& c : cases) {
        test::TemporaryDirectory folder;
        const auto olderAt = kListingNow - c.newerAge - std::chrono::hours(5);
        const auto newerAt = kListingNow - c.newerAge;
        storeSnapshot(folder.path(), "a", olderAt, {kept, documentAt("/d/gone.txt", 2, 5)});
        storeSnapshot(folder.path(), "b", newerAt, c.newerEntries);
        const auto listed = FileIO::loadRestorePointSummaries(folder.path(), mirror, kListingNow, theSeed);
        if (!c.olderKept) {
            // An older snapshot that is not needed is missing from the list altogether; it is not
            // shown with some other reason.
            EXPECT_EQ(snapshotIdsOf(listed), (std::vector<std::string>{"b"})) << c.name;
            continue;
        }
        ASSERT_EQ(snapshotIdsOf(listed), (std::vector<std::string>{"b", "a"})) << c.name;
        EXPECT_NE(listed[0].retentionReason, BackupEngineRetentionReason::deletedFiles) << c.name;
        EXPECT_EQ(listed[1].retentionReason, BackupEngineRetentionReason::deletedFiles) << c.name;
        ASSERT_TRUE(listed[1].deletedFileRecoveryInfo.has_value()) << c.name;
        const auto& info = *listed[1].deletedFileRecoveryInfo;
        // Resized and touched documents are reported under `deletedPaths` too, so the same
        // expectations hold for all three kept cases.
        EXPECT_EQ(info.deletedPaths, (std::set<std::string>{"/d/gone.txt"})) << c.name;
        EXPECT_EQ(info.deletedFileCount, 1) << c.name;
        EXPECT_EQ(info.deletedFolderCount, 0) << c.name;
        // The loss is dated by the newer snapshot, the first in which the version is missing, not
        // by the older one or by the time of listing. The period of 2'592'000 seconds, 30 days,
        // runs from there.
        EXPECT_EQ(info.deletionDetectedAt, newerAt) << c.name;
        EXPECT_EQ(info.expiresAt, newerAt + std::chrono::seconds(2'592'000)) << c.name;
    }
}

TEST(CommonDocumentsRestorePoints, ManifestLocationsAndTheNewestByName)
{
    const fs::path root = "/cloud/.Tessellarium";
    // A slash, a dot, a space and an empty identifier are each refused before they can become part
    // of a file name.
    for (const char* unsafe : {"a/b", "a.b", "a b", ""})
        try {
            FileIO::manifestURL(root, unsafe);
            ADD_FAILURE() << unsafe;
        } catch (const BackupEngineError& e) {
            EXPECT_EQ(e.sentence(), "Common Documents failed. Invalid Common Documents snapshot ID.");
        }
    EXPECT_FALSE(FileIO::newestManifestURL({root / "payload_v4_a.tsicloudpayload"}).has_value());
    // The greatest name stands in the middle, so taking the first or the last element would fail.
    // The date parts are padded with zeros, which makes the order of names the order of time:
    // 2025-01-01 follows 2024-12-31_235959_999. The payload name sorts after every manifest name
    // and still must not be chosen.
    const std::vector<fs::path> listing{FileIO::manifestURL(root, "icloud_snapshot_2024-03-05_141502_007_aaaaaaaa"),
                                        FileIO::manifestURL(root, "icloud_snapshot_2025-01-01_000000_000_00000000"),
                                        root / "payload_v4_z.tsicloudpayload",
                                        FileIO::manifestURL(root, "icloud_snapshot_2024-12-31_235959_999_ffffffff")};
    EXPECT_EQ(FileIO::newestManifestURL(listing), listing[1]);
}

TEST(CommonDocumentsRestorePoints, TheInventoryCountsEachKindOfItem)
{
    test::TemporaryDirectory folder;
    const fs::path root = folder.path() / ".Tessellarium";
    fs::create_directories(root / "nested");
    std::ofstream(root / "manifest_v4_a.tsicloudmanifest") << "123";
    std::ofstream(root / "payload_v4_b.tsicloudpayload") << "4567";
    std::ofstream(root / ".payload_v4_b.tsicloudpayload.tmp-1") << "89";
    // A link with a payload's name is not counted as a payload, nor as another file, and adds
    // nothing to the stored bytes.
    fs::create_symlink(root / "payload_v4_b.tsicloudpayload", root / "payload_v4_link.tsicloudpayload");
    const fs::path legacy = folder.path() / "Tessellarium Common Documents";

    const auto inspection = FileIO::inventoryStorageRoot(root, {legacy});
    EXPECT_EQ(inspection.rootPath, root.string());
    EXPECT_TRUE(inspection.isDotHiddenRoot);
    EXPECT_EQ(inspection.isHiddenResourceValue, true);
    // The folder `nested` is what makes the layout not flat.
    EXPECT_FALSE(inspection.isFlatLayout);
    EXPECT_EQ(inspection.nestedDirectoryCount, 1);
    EXPECT_EQ(inspection.manifestFileCount, 1);
    EXPECT_EQ(inspection.payloadFileCount, 1);
    EXPECT_EQ(inspection.otherFileCount, 1);
    // 3 bytes of manifest, 4 of payload and 2 of the temporary file, which is the one counted
    // under `otherFileCount`.
    EXPECT_EQ(inspection.totalStoredBytes, 9u);
    // Legacy locations are reported as given, whether or not they exist; existence has its own
    // flag.
    EXPECT_EQ(inspection.legacyVisibleRootPaths, (std::vector<std::string>{legacy.string()}));
    EXPECT_FALSE(inspection.legacyVisibleRootExists);

    // Without a root the inventory still answers: the layout counts as flat, the hidden state is
    // unknown rather than false, and the expected folder name is filled in.
    const auto none = FileIO::inventoryStorageRoot(std::nullopt, {});
    EXPECT_FALSE(none.rootPath.has_value());
    EXPECT_TRUE(none.isFlatLayout);
    EXPECT_FALSE(none.isHiddenResourceValue.has_value());
    EXPECT_EQ(none.expectedHiddenRootDirectoryName, ".Tessellarium");
}
