#include "local-daemon/DaemonDatabase.h"
#include "tests/support/TemporaryDirectory.h"

#include <filesystem>
#include <gtest/gtest.h>

using namespace tess::localdaemon;

// Committed pages reach the database file through the daemon's own checkpoint, so that the log does
// not grow with every commit for as long as the daemon runs.
TEST(DatabaseLog, CheckpointCopiesCommittedPagesIntoTheDatabaseFile)
{
    tess::test::TemporaryDirectory dir;
    const auto file = dir.path() / "db.sqlite";
    Database db(file);
    db.execScript("CREATE TABLE items (id INTEGER PRIMARY KEY, body BLOB)");
    for (int i = 0; i < 50; ++i)
        db.q("INSERT INTO items (body) VALUES (zeroblob(4000))");
    const auto before = std::filesystem::file_size(file);

    EXPECT_GT(db.checkpointLog(), 50);
    EXPECT_GT(std::filesystem::file_size(file), before + 50 * 4000);
    EXPECT_EQ(db.one("SELECT COUNT(*) FROM items")->at(0).asInt(), 50);
}

// A snapshot reads what was committed, on a connection of its own: a write still in its transaction is
// not in it (the writer's connection would show the write's own rows), and every statement of one
// snapshot sees the same commits, whatever is committed meanwhile.
TEST(DatabaseLog, SnapshotsReadCommittedRowsBesideTheWriter)
{
    tess::test::TemporaryDirectory dir;
    Database db(dir.path() / "db.sqlite");
    db.execScript("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)");
    db.q("INSERT INTO items (name) VALUES ('committed')");
    auto count = [](Database::Snapshot& read) {
        return read.one("SELECT COUNT(*) FROM items")->at(0).asInt();
    };
    {
        Database::Transaction write(db);
        db.q("INSERT INTO items (name) VALUES ('pending')");
        Database::Snapshot read(db);
        EXPECT_EQ(count(read), 1);
        EXPECT_EQ(read.q("SELECT name FROM items ORDER BY id").size(), 1u);
        write.commit();
        // Still the snapshot from before the commit.
        EXPECT_EQ(count(read), 1);
    }
    {
        Database::Snapshot read(db);
        EXPECT_EQ(count(read), 2);
        db.q("INSERT INTO items (name) VALUES ('later')");
        EXPECT_EQ(count(read), 2);
        EXPECT_EQ(read.one("SELECT name FROM items ORDER BY id DESC LIMIT 1")->at(0).asText(), "pending");
    }
    Database::Snapshot read(db);
    EXPECT_EQ(count(read), 3);
    EXPECT_THROW(read.q("INSERT INTO items (name) VALUES ('refused')"), DatabaseError);
}
