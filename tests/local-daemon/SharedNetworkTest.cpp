#include "DaemonTestSupport.h"

#include <cstdio>
#include <gtest/gtest.h>

using namespace tess::localdaemon::test;

namespace {

int runSqlite(const std::filesystem::path& database, const std::string& script)
{
    const std::filesystem::path file = database.parent_path() / "script.sql";
    {
        std::FILE* out = std::fopen(file.c_str(), "w");
        std::fputs(script.c_str(), out);
        std::fclose(out);
    }
    const std::string command =
        "/usr/bin/sqlite3 -bail '" + database.string() + "' < '" + file.string() + "'";
    return std::system(command.c_str());
}

// A second daemon with only a copy of the first one's metadata reads the objects from the shared
// network folder; with other slab keys it gets other bytes.
TEST(SharedNetwork, SecondDaemonWithACopiedDatabaseReadsEveryObjectBack)
{
    TemporaryDirectory dir;
    const std::vector<StoredObject> objects = {
        {"one.bin", "x"},
        {"five.bin", patternBytes(5 * kMiB, 5)},
        {"big/two-slabs.bin", patternBytes(40 * kMiB + 1, 40)},
    };
    DaemonProcess::Settings first = DaemonProcess::Settings::in(dir.path() / "first");
    first.networkDirectory = dir.path() / "network";
    {
        DaemonProcess daemon(first);
        ASSERT_EQ(daemon.post("/api/test/slabbuffers", Json{{"hold", true}})->status, 200);
        daemon.prepareForUploads();
        for (const auto& o : objects)
            ASSERT_EQ(
                daemon.putBytes("/api/worker/object/" + o.key + "?bucket=tessellarium", o.bytes)->status,
                200);
        // Packed tails live in the first daemon's own slab buffers until they are uploaded.
        ASSERT_EQ(Json::parse(daemon.post("/api/test/slabbuffers/flush", Json{{"includeIncomplete", true}})
                                  ->body)["uploaded"],
                  1);
        ASSERT_EQ(daemon.terminate(), 0);
    }
    auto startCopy = [&](const std::string& name, const std::string& sql) {
        DaemonProcess::Settings s = DaemonProcess::Settings::in(dir.path() / name);
        s.networkDirectory = dir.path() / "network";
        std::filesystem::create_directories(s.dataDirectory / "db");
        std::filesystem::copy_file(first.dataDirectory / "db" / "db.sqlite",
                                   s.dataDirectory / "db" / "db.sqlite");
        if (!sql.empty()) {
            EXPECT_EQ(runSqlite(s.dataDirectory / "db" / "db.sqlite", sql), 0);
        }
        return std::make_unique<DaemonProcess>(s);
    };
    {
        auto second = startCopy("second", "");
        for (const auto& o : objects) {
            auto res = second->get("/api/worker/object/" + o.key + "?bucket=tessellarium");
            ASSERT_EQ(res->status, 200) << o.key;
            EXPECT_TRUE(res->body == o.bytes) << o.key;
        }
        EXPECT_EQ(second->terminate(), 0);
    }
    {
        auto wrong = startCopy("wrong-keys", "UPDATE slabs SET key = X'01' || randomblob(32);");
        for (const auto& o : objects) {
            auto res = wrong->get("/api/worker/object/" + o.key + "?bucket=tessellarium");
            ASSERT_TRUE(res);
            // Bytes decrypted with a random key equal the stored ones only by chance: for the one-byte
            // object once in 256 runs, so only objects long enough for chance to play no part are compared.
            if (o.bytes.size() >= 8)
                EXPECT_FALSE(res->status == 200 && res->body == o.bytes) << o.key;
        }
    }
}

// The program's own sqlite3 scripts (object purge before a recovery import, worker-account resync
// before a restart) run against a database the daemon wrote and change exactly the rows they should.
TEST(SharedNetwork, ProgramSqliteStatementsChangeExactlyTheirRows)
{
    TemporaryDirectory dir;
    DaemonProcess::Settings settings = DaemonProcess::Settings::in(dir.path());
    const std::filesystem::path db = settings.dataDirectory / "db" / "db.sqlite";
    const std::string keep = patternBytes(2 * kMiB, 2);
    {
        DaemonProcess daemon(settings);
        ASSERT_EQ(daemon.post("/api/test/slabbuffers", Json{{"hold", true}})->status, 200);
        daemon.prepareForUploads();
        // The purged object has a slab on hosts and a packed tail sharing a buffer with the kept object.
        ASSERT_EQ(daemon
                      .putBytes("/api/worker/object/purge/me.bin?bucket=tessellarium",
                                patternBytes(40 * kMiB + 10, 3))
                      ->status,
                  200);
        ASSERT_EQ(daemon.putBytes("/api/worker/object/keep/me.bin?bucket=tessellarium", keep)->status, 200);
        // Another redundancy packs into a buffer of its own, which the purge leaves unreferenced.
        ASSERT_EQ(
            daemon
                .putBytes("/api/worker/object/purge/other.bin?bucket=tessellarium&minshards=2&totalshards=6",
                          "z")
                ->status,
            200);
        ASSERT_EQ(daemon.terminate(), 0);
    }
    auto count = [&](const std::string& sql) {
        const std::string command = "/usr/bin/sqlite3 '" + db.string() + "' \"" + sql + "\"";
        std::FILE* pipe = ::popen(command.c_str(), "r");
        char buffer[64] = {};
        std::fgets(buffer, sizeof buffer, pipe);
        ::pclose(pipe);
        return std::atoi(buffer);
    };
    EXPECT_EQ(count("SELECT COUNT(*) FROM objects"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM slabs"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM buffered_slabs"), 2);
    const auto perms = std::filesystem::status(db.parent_path()).permissions();
    EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sectors"), 30);
    const int contractSectors = count("SELECT COUNT(*) FROM contract_sectors");
    EXPECT_EQ(contractSectors, 30);

    const std::string purge = R"SQL(PRAGMA foreign_keys = ON;
BEGIN IMMEDIATE;
DELETE FROM objects WHERE db_bucket_id IN (SELECT id FROM buckets WHERE name = 'tessellarium')
  AND ltrim(object_id, '/') = 'purge/me.bin';
DELETE FROM objects WHERE db_bucket_id IN (SELECT id FROM buckets WHERE name = 'tessellarium')
  AND ltrim(object_id, '/') = 'purge/other.bin';
DELETE FROM slabs WHERE id NOT IN (SELECT db_slab_id FROM slices WHERE db_slab_id IS NOT NULL);
DELETE FROM buffered_slabs WHERE id NOT IN (SELECT db_buffered_slab_id FROM slabs WHERE db_buffered_slab_id IS NOT NULL);
COMMIT;
PRAGMA wal_checkpoint(TRUNCATE);
)SQL";
    ASSERT_EQ(runSqlite(db, purge), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM objects"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM objects WHERE object_id = '/keep/me.bin'"), 1);
    // The full slab went with its sectors and contract links; the shared buffer stays for the kept object.
    EXPECT_EQ(count("SELECT COUNT(*) FROM slabs"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM slabs WHERE db_buffered_slab_id IS NOT NULL"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM buffered_slabs"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sectors"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM contract_sectors"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM slices"), 1);

    // Worker-account resync: accounts of other owners and those already marked stay as they are.
    const int accounts = count("SELECT COUNT(*) FROM ephemeral_accounts");
    ASSERT_GT(accounts, 0);
    ASSERT_EQ(
        runSqlite(db,
                  "INSERT INTO ephemeral_accounts (created_at, account_id, host, balance, drift, "
                  "requires_sync, owner) "
                  "VALUES ('2025-01-01 00:00:00+00:00', randomblob(32), randomblob(32), '0', '0', NULL, "
                  "'migrator'),"
                  "('2025-01-01 00:00:00+00:00', randomblob(32), randomblob(32), '0', '0', 0, 'other'),"
                  "('2025-01-01 00:00:00+00:00', randomblob(32), randomblob(32), '0', '0', 1, 'worker');"),
        0);
    const int toMark =
        count("SELECT COUNT(*) FROM ephemeral_accounts WHERE owner IN ('worker', 'migrator') AND "
              "(requires_sync = 0 OR requires_sync IS NULL)");
    EXPECT_EQ(toMark, accounts + 1);
    ASSERT_EQ(
        runSqlite(
            db, "BEGIN IMMEDIATE; UPDATE ephemeral_accounts SET requires_sync = 1 WHERE owner IN ('worker', "
                "'migrator') AND (requires_sync = 0 OR requires_sync IS NULL); COMMIT;"),
        0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ephemeral_accounts WHERE requires_sync = 1"), accounts + 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ephemeral_accounts WHERE owner = 'other' AND requires_sync = 0"),
              1);

    // The daemon starts on the edited database, drops the purged buffer's file and still serves the kept
    // object.
    const auto bufferFiles = [&] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e :
             std::filesystem::directory_iterator(settings.dataDirectory / "partial_slabs"))
            ++n;
        return n;
    };
    EXPECT_EQ(bufferFiles(), 2U);
    DaemonProcess restarted(settings);
    EXPECT_EQ(bufferFiles(), 1U);
    const Json listed = restarted.getJson("/api/worker/accounts");
    EXPECT_EQ(listed.size(), static_cast<std::size_t>(accounts + 3));
    auto res = restarted.get("/api/worker/object/keep/me.bin?bucket=tessellarium");
    EXPECT_TRUE(res->status == 200 && res->body == keep);
    EXPECT_EQ(restarted.get("/api/worker/object/purge/me.bin?bucket=tessellarium")->status, 404);
}

} // namespace
