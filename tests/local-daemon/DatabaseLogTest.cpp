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
