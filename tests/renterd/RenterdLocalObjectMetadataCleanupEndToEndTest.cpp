// The local object metadata clean-up against the local daemon launched by the supervisor from the bundle:
// it stops the daemon, keeps the listed objects and every object written after the listing, removes
// the rest with the slabs nothing uses any more, and brings the daemon back.

#include "platform/process/ChildProcess.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/objects/RenterdLocalObjectMetadataCleanup.h"
#include "tests/renterd/SupervisedDaemonFixture.h"
#include "tests/support/Failures.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tess;
using namespace std::chrono_literals;

namespace {

struct LocalObjectMetadataCleanup : test::SupervisedDaemonFixture {
    // The supervised daemon running and answering, with the backup bucket.
    void startDaemonWithBucket()
    {
        ASSERT_TRUE(service->startRenterdIfAllowed(false, false, false));
        ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return answers(); }));
        test::runSync(service->ensureBucket("tessellarium", configuration.httpAddress,
                                            service->localAPIPassword(configuration)));
    }
};

} // namespace

TEST_F(LocalObjectMetadataCleanup, KeepsListedAndNewerObjectsAndBringsTheDaemonBack)
{
    ASSERT_TRUE(service->startRenterdIfAllowed(false, false, false));
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return answers(); }));
    const auto password = service->localAPIPassword(configuration);
    test::runSync(service->ensureBucket("tessellarium", configuration.httpAddress, password));
    writeObjectRow("payload_listed");
    writeObjectRow("payload_gone");
    queryDatabase(
        "INSERT INTO slabs (created_at, key, min_shards, total_shards) VALUES ('2027-01-01 00:00:00+00:00', "
        "x'0badc0de', "
        "1, 1); INSERT INTO slices (db_object_id, db_slab_id, offset, length) VALUES ((SELECT id FROM "
        "objects WHERE "
        "object_id = 'payload_gone'), (SELECT id FROM slabs WHERE key = x'0badc0de'), 0, 1); SELECT 1;");
    const auto watermark = test::runSync(renterdLocalObjectRowWatermark(*service));
    // Written after the listing: not named by it, yet kept.
    writeObjectRow("payload_written_later");
    const auto before = service->supervisor().managedProcess()->processIdentifier();

    const auto report = test::runSync(
        cleanLocalObjectMetadata(*service, {"/payload_listed/", "payload_listed", "manifest_x.json.lzfse"},
                                 "tessellarium", "Tessellarium", watermark));

    EXPECT_EQ(objectKeys(), "payload_listed,payload_written_later");
    EXPECT_EQ(queryDatabase("SELECT COUNT(*) FROM slabs WHERE key = x'0badc0de';"), "0");
    EXPECT_EQ(report.keptObjectKeys, (std::vector<std::string>{"manifest_x.json.lzfse", "payload_listed"}));
    EXPECT_EQ(report.countsBefore.objectCount - report.countsAfter.objectCount, 1);
    EXPECT_EQ(report.countsBefore.slabCount - report.countsAfter.slabCount, 1);
    EXPECT_TRUE(report.restartedRenterd);
    ASSERT_TRUE(service->supervisor().managedProcess());
    EXPECT_NE(service->supervisor().managedProcess()->processIdentifier(), before);
    EXPECT_TRUE(service->liveState.get().isApiResponsive);
    // The copy of the database holds every object name: owner-only.
    struct stat info {};
    ASSERT_EQ(::stat(report.databaseBackupDirectoryPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((report.databaseBackupDirectoryPath + "/db.sqlite").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(report.databaseBackupDirectoryPath + "/kept-object-keys.json"));
    EXPECT_EQ(
        std::count_if(log.begin(), log.end(),
                      [](const std::string& line) {
                          return line.starts_with(
                              "Local renterd metadata cleanup for Tessellarium removed 1 object row(s)");
                      }),
        1)
        << ::testing::PrintToString(log);
    EXPECT_EQ(normalizedCleanupObjectKeys({"//", "a/", "/a", "b"}), (std::vector<std::string>{"a", "b"}));
}

TEST_F(LocalObjectMetadataCleanup, AnEmptyKeepListRemovesNoObjectAndOnlyTheExplicitCallRemovesThemAll)
{
    ASSERT_NO_FATAL_FAILURE(startDaemonWithBucket());
    writeObjectRow("payload_a");
    writeObjectRow("payload_b");
    // Unfinished multipart uploads of this bucket and of Zira's: only this bucket's are counted.
    test::runSync(service->ensureBucket("tessellarium-warped", configuration.httpAddress,
                                        service->localAPIPassword(configuration)));
    const auto multipart = [&](const std::string& bucket, const std::string& upload, int parts) {
        std::string sql = "INSERT INTO multipart_uploads (created_at, key, upload_id, object_id, db_bucket_id) "
                          "VALUES ('2027-01-01 00:00:00+00:00', x'00', '" +
                          upload + "', 'payload_" + upload + "', (SELECT id FROM buckets WHERE name = '" + bucket +
                          "'));";
        for (int part = 1; part <= parts; ++part)
            sql += " INSERT INTO multipart_parts (created_at, etag, part_number, size, db_multipart_upload_id) "
                   "VALUES ('2027-01-01 00:00:00+00:00', 'e', " +
                   std::to_string(part) + ", 1, (SELECT id FROM multipart_uploads WHERE upload_id = '" + upload +
                   "'));";
        queryDatabase(sql + " SELECT 1;");
    };
    multipart("tessellarium", "ours", 2);
    multipart("tessellarium-warped", "zira", 3);
    const auto watermark = test::runSync(renterdLocalObjectRowWatermark(*service));

    const auto kept =
        test::runSync(cleanLocalObjectMetadata(*service, {}, "tessellarium", "Tessellarium", watermark));
    EXPECT_EQ(objectKeys(), "payload_a,payload_b");
    EXPECT_EQ(kept.countsAfter.objectCount, kept.countsBefore.objectCount);
    EXPECT_EQ(kept.countsBefore.multipartUploadCount, 1);
    EXPECT_EQ(kept.countsBefore.multipartPartCount, 2);
    // The maintenance copy lies in MaintenanceBackups under the name seed recovery relies on.
    const std::filesystem::path copy = kept.databaseBackupDirectoryPath;
    EXPECT_EQ(copy.parent_path(),
              std::filesystem::path(configuration.dataDirectoryPath) / "MaintenanceBackups");
    EXPECT_TRUE(copy.filename().string().starts_with("snapshot-orphan-cleanup-"));

    test::runSync(cleanAllLocalObjectMetadata(*service, "tessellarium", "Tessellarium", watermark));
    EXPECT_EQ(objectKeys(), "");
    EXPECT_TRUE(service->liveState.get().isApiResponsive);
}

TEST_F(LocalObjectMetadataCleanup, AFailingEditIsRolledBackAndTheDaemonComesBack)
{
    ASSERT_NO_FATAL_FAILURE(startDaemonWithBucket());
    writeObjectRow("payload_listed");
    writeObjectRow("payload_gone");
    // The database refuses the deletion halfway through the edit.
    queryDatabase("CREATE TRIGGER refuse_object_deletion BEFORE DELETE ON objects BEGIN SELECT RAISE(ABORT, "
                  "'object deletion refused'); END; SELECT 1;");
    const auto watermark = test::runSync(renterdLocalObjectRowWatermark(*service));

    try {
        test::runSync(cleanLocalObjectMetadata(*service, {"payload_listed"}, "tessellarium", "Tessellarium",
                                               watermark));
        ADD_FAILURE() << "a refused deletion passed";
    } catch (const RenterdServiceError& error) {
        EXPECT_NE(std::string(error.what()).find("object deletion refused"), std::string::npos)
            << error.what();
    }
    EXPECT_EQ(objectKeys(), "payload_gone,payload_listed");
    EXPECT_FALSE(service->supervisor().isLocalDatabaseMaintenanceActive());
    EXPECT_TRUE(service->liveState.get().isApiResponsive);
    EXPECT_EQ(queryDatabase("PRAGMA integrity_check;"), "ok");
}

// A failure after the edit's commit: the cleaned database fails its integrity check (a row that breaks
// a CHECK constraint of a table of the test's own, written with the checks switched off), so the
// committed edit is undone from the maintenance copy and the daemon comes back on the old database.
TEST_F(LocalObjectMetadataCleanup, AFailureAfterTheCommitPutsTheMaintenanceCopyBack)
{
    ASSERT_NO_FATAL_FAILURE(startDaemonWithBucket());
    writeObjectRow("payload_listed");
    writeObjectRow("payload_gone");
    queryDatabase(
        "CREATE TABLE test_checked (value INTEGER CHECK (value > 0)); PRAGMA ignore_check_constraints = ON; "
        "INSERT INTO test_checked VALUES (-1); SELECT 1;");
    const auto watermark = test::runSync(renterdLocalObjectRowWatermark(*service));

    const auto failure = test::failureTextOf([&] {
        test::runSync(cleanLocalObjectMetadata(*service, {"payload_listed"}, "tessellarium", "Tessellarium",
                                               watermark));
    });
    EXPECT_EQ(failure, "renterd's db.sqlite failed its integrity check after the metadata cleanup.");
    // The deletion had committed; the copy brought the removed row back.
    EXPECT_EQ(objectKeys(), "payload_gone,payload_listed");
    bool putBack = false;
    for (const auto& entry : log)
        putBack = putBack || entry ==
                                 "The metadata cleanup failed; renterd's db.sqlite was put back from its "
                                 "maintenance copy.";
    EXPECT_TRUE(putBack);
    EXPECT_FALSE(service->supervisor().isLocalDatabaseMaintenanceActive());
    EXPECT_TRUE(service->liveState.get().isApiResponsive);
}

// An edit that takes a kept object with it (here a trigger of the test's own) is caught by the check
// of the kept keys after the commit: the copy is put back and the clean-up fails, never reporting
// success over a lost object.
TEST_F(LocalObjectMetadataCleanup, AnEditThatLosesAKeptObjectIsUndone)
{
    ASSERT_NO_FATAL_FAILURE(startDaemonWithBucket());
    writeObjectRow("payload_listed");
    writeObjectRow("payload_gone");
    queryDatabase("CREATE TRIGGER take_the_kept_one AFTER DELETE ON objects BEGIN DELETE FROM objects WHERE "
                  "object_id = 'payload_listed'; END; SELECT 1;");
    const auto watermark = test::runSync(renterdLocalObjectRowWatermark(*service));

    const auto failure = test::failureTextOf([&] {
        test::runSync(cleanLocalObjectMetadata(*service, {"payload_listed", "manifest_elsewhere"}, "tessellarium",
                                               "Tessellarium", watermark));
    });
    EXPECT_EQ(failure, "Tessellarium is missing 1 object row(s) that Tessellarium was required to preserve.");
    EXPECT_EQ(objectKeys(), "payload_gone,payload_listed");
    EXPECT_FALSE(service->supervisor().isLocalDatabaseMaintenanceActive());
    EXPECT_TRUE(service->liveState.get().isApiResponsive);
}

// The counts arrive as one row of eight columns; only eight signed 64-bit decimals between "|" are
// counts, anything else is refused in one sentence.
TEST(LocalObjectMetadataCounts, OnlyEightSignedDecimalsBetweenBarsAreCounts)
{
    EXPECT_EQ(parsedMetadataTableCounts("3|1|2|40|41|42|43|0\n"),
              (RenterdBackupBucketMetadataTableCounts{3, 1, 2, 40, 41, 42, 43, 0}));
    EXPECT_EQ(parsedMetadataTableCounts("  +3||1|2|40|41|42|43|-1 "),
              (RenterdBackupBucketMetadataTableCounts{3, 1, 2, 40, 41, 42, 43, -1}));
    EXPECT_EQ(parsedMetadataTableCounts("9223372036854775807|0|0|0|0|0|0|0").objectCount, INT64_MAX);
    for (const char* output : {"", "3|1|2|40|41|42|43", "3|1|2|40|41|42|43|0|5", "3|1|2|40|41|42|43|x",
                               "3|1|2|40|41|42|43|1.5", "3|1|2|40|41|42|43| 7", "3|1|2|40|41|42|43|+-1",
                               "3|1|2|40|41|42|43|-", "9223372036854775808|0|0|0|0|0|0|0"}) {
        SCOPED_TRACE(output);
        const auto failure =
            test::errorOf<RenterdServiceError>(test::failureOf([&] { parsedMetadataTableCounts(output); }));
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind(), RenterdServiceError::Kind::databaseMaintenanceFailed);
        EXPECT_EQ(std::string(failure->what()),
                  "Tessellarium could not parse renterd's local metadata counts.");
    }
}
