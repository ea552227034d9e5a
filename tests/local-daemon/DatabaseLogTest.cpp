#include "local-daemon/DaemonDatabase.h"
#include "tests/support/TemporaryDirectory.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace tess::localdaemon;

namespace {

// A table of items of 4,000 bytes each: `count` of them, committed one by one.
void addItems(Database& db, int count)
{
    for (int i = 0; i < count; ++i)
        db.q("INSERT INTO items (body) VALUES (zeroblob(4000))");
}

} // namespace

// Committed pages reach the database file through the daemon's own checkpoint, so that the log does
// not grow with every commit for as long as the daemon runs.
TEST(DatabaseLog, CheckpointCopiesCommittedPagesIntoTheDatabaseFile)
{
    tess::test::TemporaryDirectory dir;
    const auto file = dir.path() / "db.sqlite";
    Database db(file);
    db.execScript("CREATE TABLE items (id INTEGER PRIMARY KEY, body BLOB)");
    addItems(db, 50);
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

namespace {

std::int64_t countItems(Database::Snapshot& read)
{
    return read.one("SELECT COUNT(*) FROM items")->at(0).asInt();
}

// Until `done` or until `db` has a thread waiting for the snapshots' connections, which a thread that
// must wait for them can only pass once they are handed back.
void untilWaitingOrDone(const Database& db, const std::atomic<bool>& done)
{
    while (db.waitingForReaders() == 0 && !done.load())
        std::this_thread::yield();
}

} // namespace

// Snapshots held at once each read on a connection of their own and keep the commits made before they
// began, and only those; their count of committed changes leaves out a write still in its transaction,
// which the count of all changes already has.
TEST(DatabaseLog, SnapshotsHeldAtOnceEachKeepTheCommitsBeforeThem)
{
    tess::test::TemporaryDirectory dir;
    Database db(dir.path() / "db.sqlite");
    db.execScript("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)");
    const std::size_t group = db.watchTables({"items"});
    std::vector<std::unique_ptr<Database::Snapshot>> held;
    for (std::size_t i = 0; i < Database::kReaders; ++i) {
        db.q("INSERT INTO items (name) VALUES ('row')");
        held.push_back(std::make_unique<Database::Snapshot>(db));
        EXPECT_EQ(held.back()->changesBefore(group), i + 1);
        EXPECT_EQ(countItems(*held.back()), static_cast<std::int64_t>(i + 1));
    }
    db.q("INSERT INTO items (name) VALUES ('after all of them')");
    for (std::size_t i = 0; i < held.size(); ++i)
        EXPECT_EQ(countItems(*held[i]), static_cast<std::int64_t>(i + 1)) << "snapshot " << i;
    held.clear();

    Database::Transaction write(db);
    db.q("INSERT INTO items (name) VALUES ('pending')");
    EXPECT_EQ(db.watchedChanges(group), Database::kReaders + 2);
    EXPECT_EQ(db.committedChanges(group), Database::kReaders + 1);
    std::thread reader([&] {
        Database::Snapshot read(db);
        EXPECT_EQ(read.changesBefore(group), Database::kReaders + 1);
        EXPECT_EQ(countItems(read), static_cast<std::int64_t>(Database::kReaders + 1));
    });
    reader.join();
    write.commit();
    EXPECT_EQ(db.committedChanges(group), Database::kReaders + 2);
}

// Readers beside a writer that commits one row at a time: every snapshot holds at least what was
// committed before it began, and all that its count of committed changes says it holds, which is what
// lets an answer kept under that count stand for the rows.
TEST(DatabaseLog, ReadersBesideTheWriterHoldWhatTheirCountSays)
{
    tess::test::TemporaryDirectory dir;
    Database db(dir.path() / "db.sqlite");
    db.execScript("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)");
    const std::size_t group = db.watchTables({"items"});
    constexpr std::int64_t kRows = 300;
    std::atomic<std::int64_t> committed{0};
    std::atomic<bool> writing{true};
    std::vector<std::thread> readers;
    std::atomic<int> reads{0};
    for (std::size_t r = 0; r < Database::kReaders + 2; ++r)
        readers.emplace_back([&] {
            std::int64_t last = 0;
            while (writing.load()) {
                const std::int64_t before = committed.load();
                Database::Snapshot read(db);
                const std::int64_t rows = countItems(read);
                EXPECT_GE(rows, before);
                EXPECT_GE(rows, last);
                EXPECT_GE(static_cast<std::int64_t>(read.changesBefore(group)), before);
                EXPECT_LE(static_cast<std::int64_t>(read.changesBefore(group)), rows);
                last = rows;
                reads.fetch_add(1);
            }
        });
    for (std::int64_t i = 1; i <= kRows; ++i) {
        Database::Transaction write(db);
        db.q("INSERT INTO items (name) VALUES ('row')");
        write.commit();
        committed.store(i);
    }
    // Every reader has read at least once beside the writes.
    while (reads.load() < static_cast<int>(readers.size()))
        std::this_thread::yield();
    writing.store(false);
    for (auto& reader : readers)
        reader.join();
    Database::Snapshot read(db);
    EXPECT_EQ(countItems(read), kRows);
}

// One snapshot more than there are connections waits for one to be handed back, and then begins after
// what was committed meanwhile.
TEST(DatabaseLog, ASnapshotBeyondTheConnectionsWaitsForOneHandedBack)
{
    tess::test::TemporaryDirectory dir;
    Database db(dir.path() / "db.sqlite");
    db.execScript("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)");
    db.q("INSERT INTO items (name) VALUES ('first')");
    std::vector<std::optional<Database::Snapshot>> held(Database::kReaders);
    for (auto& snapshot : held) {
        snapshot.emplace(db);
        EXPECT_EQ(countItems(*snapshot), 1);
    }
    std::atomic<bool> done{false};
    std::int64_t seen = 0;
    std::thread extra([&] {
        Database::Snapshot read(db);
        seen = countItems(read);
        done.store(true);
    });
    untilWaitingOrDone(db, done);
    EXPECT_FALSE(done.load());
    db.q("INSERT INTO items (name) VALUES ('while it waits')");
    held.front().reset();
    extra.join();
    EXPECT_EQ(seen, 2);
}

// The log starts over only once every snapshot let go of it, on whichever connection it reads: a
// restart that went on beside an old snapshot could copy none of the later pages, and the log would
// grow on; snapshots asked for while it waits begin after it. The database closes its connections only
// after the snapshots still reading on them.
TEST(DatabaseLog, RestartAndCloseWaitForEverySnapshot)
{
    tess::test::TemporaryDirectory dir;
    auto owned = std::make_unique<Database>(dir.path() / "db.sqlite");
    Database& db = *owned;
    db.execScript("CREATE TABLE items (id INTEGER PRIMARY KEY, body BLOB)");
    db.q("INSERT INTO items (body) VALUES (zeroblob(10))");
    // The old snapshot on the second connection; the first is idle.
    std::optional<Database::Snapshot> first(std::in_place, db);
    std::optional<Database::Snapshot> old(std::in_place, db);
    EXPECT_EQ(countItems(*old), 1);
    first.reset();
    addItems(db, 200);

    std::atomic<bool> restarted{false};
    int copied = 0;
    std::thread restart([&] {
        copied = db.startLogOver();
        restarted.store(true);
    });
    untilWaitingOrDone(db, restarted);
    EXPECT_FALSE(restarted.load());
    // A snapshot asked for meanwhile waits behind the restart, idle connections or not: under a steady
    // stream of reads the restart would otherwise wait for ever, holding the writer's lock.
    std::atomic<bool> laterRead{false};
    std::int64_t laterCount = 0;
    std::thread later([&] {
        Database::Snapshot read(db);
        laterCount = countItems(read);
        laterRead.store(true);
    });
    while (db.waitingForReaders() < 2 && !laterRead.load())
        std::this_thread::yield();
    EXPECT_FALSE(laterRead.load());
    EXPECT_EQ(countItems(*old), 1);
    old.reset();
    restart.join();
    later.join();
    EXPECT_EQ(laterCount, 201);
    EXPECT_GT(copied, 200);
    // The next commit starts the log over: the log holds that commit alone.
    db.q("INSERT INTO items (body) VALUES (zeroblob(10))");
    EXPECT_LT(db.checkpointLog(), 10);

    std::optional<Database::Snapshot> reading(std::in_place, db);
    std::atomic<bool> closed{false};
    std::thread closing([&] {
        owned.reset();
        closed.store(true);
    });
    untilWaitingOrDone(db, closed);
    EXPECT_FALSE(closed.load());
    EXPECT_EQ(countItems(*reading), 202);
    reading.reset();
    closing.join();
    EXPECT_TRUE(closed.load());
}

namespace {

// The rows of `sql` read on a connection of SQLite's own, beside the daemon's (as the program's sqlite3
// runs): it sees only what the writer's commits put in the log file.
std::int64_t countOnPlainConnection(const std::filesystem::path& file, const char* sql)
{
    sqlite3* handle = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    std::int64_t count = -1;
    if (sqlite3_prepare_v2(handle, sql, -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        count = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    sqlite3_close(handle);
    return count;
}

// The salts in the log's header, which change whenever the log starts over.
std::string logSalts(const std::filesystem::path& file)
{
    std::ifstream log(file.string() + "-wal", std::ios::binary);
    std::string salts(8, '\0');
    log.seekg(16);
    log.read(salts.data(), 8);
    return salts;
}

} // namespace

// A commit's frames (a header and a page each) reach the log in one write, before the commit returns:
// a connection that does not share the writer's process state reads them at once. Larger transactions
// that spill pages before their commit, and a spilled one rolled back, leave the same rows as SQLite's
// own writes would, in a database whose every page checks out.
TEST(DatabaseLog, ACommitReachesTheLogInOneWriteBeforeItReturns)
{
    tess::test::TemporaryDirectory dir;
    const auto file = dir.path() / "db.sqlite";
    Database db(file);
    db.execScript(
        "CREATE TABLE items (id INTEGER PRIMARY KEY, body BLOB); CREATE INDEX items_body ON items(body)");
    db.q("INSERT INTO items (body) VALUES (randomblob(100))");

    struct Case {
        const char* what;
        int rows;       // rows of 3,000 bytes each, about a page each (twice, with the index)
        int cachePages; // the writer's page cache: a small one spills frames before the commit
        bool rolledBack;
        int writes; // writes to the log for the transaction: 1 exactly, -1 more than one, 0 any
    };
    // A commit that starts the log over (the daemon's checkpoint copied all of it, which its thread may
    // do at any time) writes the log's new header first, on its own: one write more, then.
    const Case cases[] = {
        {"a small commit of several pages", 6, 65536, false, 1},
        {"another small commit", 3, 65536, false, 1},
        {"a spilled transaction rolled back", 60, 10, true, -1},
        {"a small commit after the rollback", 3, 65536, false, 0},
        {"a commit that spills pages first", 60, 10, false, -1},
        {"a commit too large to gather whole", 800, 65536, false, -1},
    };
    std::int64_t expected = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        db.execScript("PRAGMA cache_size = " + std::to_string(c.cachePages));
        const std::uint64_t before = Database::logWrites();
        const std::string saltsBefore = logSalts(file);
        {
            Database::Transaction tx(db);
            for (int i = 0; i < c.rows; ++i)
                db.q("INSERT INTO items (body) VALUES (randomblob(3000))");
            if (!c.rolledBack)
                tx.commit();
        }
        const std::uint64_t writes = Database::logWrites() - before;
        if (c.writes == 1) {
            EXPECT_EQ(writes, logSalts(file) == saltsBefore ? 1u : 2u);
        } else if (c.writes == -1) {
            EXPECT_GT(writes, 1u);
        }
        if (!c.rolledBack)
            expected += c.rows;
        EXPECT_EQ(countOnPlainConnection(file, "SELECT COUNT(*) FROM items"), expected);
        Database::Snapshot read(db);
        EXPECT_EQ(read.one("SELECT COUNT(*) FROM items")->at(0).asInt(), expected);
    }
    EXPECT_EQ(db.one("PRAGMA integrity_check")->at(0).asText(), "ok");
    // Copied into the database file and read without the log, the rows are all there.
    EXPECT_GT(db.startLogOver(), 0);
    EXPECT_EQ(countOnPlainConnection(file, "SELECT COUNT(*) FROM items"), expected);
}

// A snapshot for one statement reads what was committed before it, as a whole snapshot does, counts
// included, and runs no second statement (which would read another snapshot).
TEST(DatabaseLog, ASnapshotForOneStatementReadsCommittedRowsOnce)
{
    tess::test::TemporaryDirectory dir;
    Database db(dir.path() / "db.sqlite");
    db.execScript("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)");
    db.watchTables({"items"});
    db.q("INSERT INTO items (name) VALUES ('committed')");
    Database::Transaction write(db);
    db.q("INSERT INTO items (name) VALUES ('pending')");
    {
        Database::Snapshot once(db, Database::Snapshot::OneStatement{});
        EXPECT_EQ(once.changesBefore(), db.committedChanges());
        EXPECT_EQ(once.q("SELECT name FROM items ORDER BY id").size(), 1u);
        EXPECT_THROW(once.q("SELECT COUNT(*) FROM items"), std::logic_error);
    }
    write.commit();
    Database::Snapshot once(db, Database::Snapshot::OneStatement{});
    EXPECT_EQ(once.changesBefore(), db.committedChanges());
    EXPECT_EQ(once.one("SELECT COUNT(*) FROM items")->at(0).asInt(), 2);
}

// A snapshot reads on in the read transaction the snapshot before it left open on its connection only
// while nothing was committed in between: after a commit it sees the new rows, after a write rolled
// back the same ones, whichever kind of snapshot comes before and after.
TEST(DatabaseLog, SnapshotsAfterAKeptReadSeeEveryCommitBeforeThem)
{
    tess::test::TemporaryDirectory dir;
    Database db(dir.path() / "db.sqlite");
    db.execScript("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)");
    const std::size_t group = db.watchTables({"items"});
    auto countOnce = [&db] {
        Database::Snapshot read(db, Database::Snapshot::OneStatement{});
        return read.one("SELECT COUNT(*) FROM items")->at(0).asInt();
    };
    auto countInSnapshot = [&db] {
        Database::Snapshot read(db);
        const auto count = countItems(read);
        EXPECT_EQ(countItems(read), count);
        return count;
    };
    const std::function<std::int64_t()> kinds[] = {countOnce, countInSnapshot};
    std::int64_t rows = 0;
    for (const auto& first : kinds) {
        for (const auto& next : kinds) {
            EXPECT_EQ(first(), rows);
            EXPECT_EQ(next(), rows);
            db.q("INSERT INTO items (name) VALUES ('committed')");
            ++rows;
            EXPECT_EQ(next(), rows);
            {
                Database::Transaction write(db);
                db.q("INSERT INTO items (name) VALUES ('rolled back')");
                EXPECT_EQ(first(), rows);
            }
            EXPECT_EQ(next(), rows);
            Database::Snapshot read(db);
            EXPECT_EQ(read.changesBefore(group), db.committedChanges(group));
            EXPECT_EQ(countItems(read), rows);
        }
    }
}

// A read transaction kept open after its snapshot ended holds neither the checkpoint back nor the
// log's restart: one kept from a log copied in full reads the database file alone, which a checkpoint
// may not write to while it lasts.
TEST(DatabaseLog, KeptReadsHoldNoCheckpointBack)
{
    tess::test::TemporaryDirectory dir;
    const auto file = dir.path() / "db.sqlite";
    Database db(file);
    db.execScript("CREATE TABLE items (id INTEGER PRIMARY KEY, body BLOB)");
    addItems(db, 50);
    EXPECT_GT(db.checkpointLog(), 50);
    {
        Database::Snapshot read(db, Database::Snapshot::OneStatement{});
        EXPECT_EQ(countItems(read), 50);
    }
    const auto before = std::filesystem::file_size(file);
    addItems(db, 50);
    EXPECT_GT(db.checkpointLog(), 50);
    EXPECT_GT(std::filesystem::file_size(file), before + 50 * 4000);
    {
        Database::Snapshot read(db);
        EXPECT_EQ(countItems(read), 100);
    }
    addItems(db, 1);
    EXPECT_GT(db.startLogOver(), 0);
    // The log started over at the commit after the copy: it holds that one commit's few frames.
    addItems(db, 1);
    EXPECT_LT(db.checkpointLog(), 10);
    EXPECT_EQ(db.one("SELECT COUNT(*) FROM items")->at(0).asInt(), 102);
}

// The daemon's stop checkpoints the log in full and truncates it by a script on the writer's
// connection, which a read transaction kept open after its snapshot must not hold up.
TEST(DatabaseLog, ATruncatingCheckpointEmptiesTheLogBesideKeptReads)
{
    tess::test::TemporaryDirectory dir;
    const auto file = dir.path() / "db.sqlite";
    Database db(file);
    db.execScript("CREATE TABLE items (id INTEGER PRIMARY KEY, body BLOB)");
    addItems(db, 1);
    {
        Database::Snapshot read(db, Database::Snapshot::OneStatement{});
        EXPECT_EQ(countItems(read), 1);
    }
    addItems(db, 1);
    {
        Database::Snapshot read(db);
        EXPECT_EQ(countItems(read), 2);
    }
    db.execScript("PRAGMA wal_checkpoint(TRUNCATE)");
    EXPECT_EQ(std::filesystem::file_size(std::filesystem::path(file.string() + "-wal")), 0u);
}

// Every row of an answer holds values of its own, of each kind, on the writer's connection and on a
// snapshot's: a long text or blob before a short one, a value before a null in the same column, and no
// rows at all.
TEST(DatabaseLog, EveryRowOfAnAnswerHoldsItsOwnValues)
{
    tess::test::TemporaryDirectory dir;
    Database db(dir.path() / "db.sqlite");
    db.execScript("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, body BLOB, weight REAL)");
    struct Row {
        std::optional<std::string> name;
        std::optional<Blob> body;
        std::optional<double> weight;
    };
    const std::vector<Row> rows = {
        {std::string(300, 'a'), Blob(500, 7), 1.5},
        {std::string("b"), Blob{1, 2}, std::nullopt},
        {std::nullopt, std::nullopt, 2.25},
        {std::string(), Blob{9}, 0.0},
    };
    for (const Row& row : rows) {
        auto value = [](const auto& v) -> Database::Arg {
            if (v)
                return *v;
            return DbNull{};
        };
        db.q("INSERT INTO items (name, body, weight) VALUES (?, ?, ?)", value(row.name), value(row.body),
             value(row.weight));
    }
    auto check = [&](const std::vector<DbRow>& got) {
        ASSERT_EQ(got.size(), rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(i);
            ASSERT_EQ(got[i].size(), 4U);
            EXPECT_EQ(got[i][0].asInt(), static_cast<std::int64_t>(i + 1));
            EXPECT_EQ(got[i][1].isNull(), !rows[i].name);
            EXPECT_EQ(got[i][1].asText(), rows[i].name.value_or(""));
            EXPECT_EQ(got[i][2].isNull(), !rows[i].body);
            EXPECT_EQ(got[i][2].asBlob(), rows[i].body.value_or(Blob()));
            EXPECT_EQ(got[i][3].isNull(), !rows[i].weight);
            EXPECT_EQ(got[i][3].asDouble(-1), rows[i].weight.value_or(-1));
        }
    };
    const char* const all = "SELECT id, name, body, weight FROM items ORDER BY id";
    check(db.q(all));
    {
        Database::Snapshot read(db);
        check(read.q(all));
        EXPECT_TRUE(read.q("SELECT id FROM items WHERE id > 100").empty());
    }
    EXPECT_TRUE(db.q("SELECT id FROM items WHERE id > 100").empty());
}

// Text and bytes are bound where the caller holds them: what was bound is what is stored, whatever
// the caller does with its own copy afterwards, and an empty text of any kind stays text (a view of
// nothing has no address, which SQLite would take for NULL), while empty bytes stay NULL as ever.
TEST(DatabaseLog, BoundTextAndBytesAreStoredAsTheCallGaveThem)
{
    tess::test::TemporaryDirectory dir;
    Database db(dir.path() / "db.sqlite");
    db.execScript("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, body BLOB)");
    std::string name(40, 'n');
    Blob body(64, 5);
    db.q("INSERT INTO items (name, body) VALUES (?, ?)", name, body);
    name.assign(40, 'x');
    body.assign(64, 9);
    db.q("INSERT INTO items (name, body) VALUES (?, ?)", std::string(300, 't') + "!", Blob(3, 1));
    db.q("INSERT INTO items (name, body) VALUES (?, ?)", std::string_view(), Blob());
    db.q("INSERT INTO items (name, body) VALUES (?, ?)", std::string(), std::optional<Blob>());
    db.q("INSERT INTO items (name, body) VALUES (?, ?)", "", std::string_view("v"));
    struct Expected {
        std::optional<std::string> name;
        std::optional<Blob> body;
    };
    const Expected expected[] = {
        {std::string(40, 'n'), Blob(64, 5)},
        {std::string(300, 't') + "!", Blob{1, 1, 1}},
        {std::string(), std::nullopt},
        {std::string(), std::nullopt},
        {std::string(), Blob{'v'}},
    };
    const auto rows = db.q("SELECT name, body, typeof(name) FROM items ORDER BY id");
    ASSERT_EQ(rows.size(), std::size(expected));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i][0].isNull(), !expected[i].name);
        EXPECT_EQ(rows[i][0].asText(), expected[i].name.value_or(""));
        EXPECT_EQ(rows[i][2].asText(), "text");
        EXPECT_EQ(rows[i][1].isNull(), !expected[i].body);
        if (expected[i].body)
            EXPECT_EQ(rows[i][1].asBlob(), *expected[i].body);
    }
}

// A database the daemon makes has small pages, so that a commit of a few rows writes little to the log;
// one made with pages of another size (by an earlier version, or copied in) keeps them and works as
// before.
TEST(DatabaseLog, ANewDatabaseHasSmallPagesAndAnExistingOneKeepsItsOwn)
{
    tess::test::TemporaryDirectory dir;
    const auto older = dir.path() / "older.sqlite";
    {
        sqlite3* handle = nullptr;
        ASSERT_EQ(sqlite3_open(older.c_str(), &handle), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(handle,
                               "PRAGMA page_size = 4096; CREATE TABLE items (id INTEGER PRIMARY KEY, body BLOB); "
                               "INSERT INTO items (body) VALUES (zeroblob(100));",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(handle);
    }
    struct Case {
        const char* what;
        std::filesystem::path file;
        std::int64_t pageSize;
        std::int64_t rowsBefore;
    };
    const Case cases[] = {
        {"a new database", dir.path() / "new.sqlite", 1024, 0},
        {"one made with pages of 4 KiB", older, 4096, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Database db(c.file);
        db.execScript("CREATE TABLE IF NOT EXISTS items (id INTEGER PRIMARY KEY, body BLOB)");
        EXPECT_EQ(db.one("PRAGMA page_size")->at(0).asInt(), c.pageSize);
        EXPECT_EQ(db.one("PRAGMA journal_mode")->at(0).asText(), "wal");
        addItems(db, 20);
        EXPECT_EQ(db.one("PRAGMA integrity_check")->at(0).asText(), "ok");
        EXPECT_EQ(countOnPlainConnection(c.file, "SELECT COUNT(*) FROM items"), c.rowsBefore + 20);
    }
}

// Commits that only grow the database have their page caches drop nothing, however the B-trees
// reorder their new pages (random names split an index out of order, which parks a page under a far
// page number while two are swapped). A transaction rolled back after growing the database still drops
// the pages it added, and the database reads whole afterwards.
TEST(DatabaseLog, PageCachesDropPagesPastTheEndOnlyWhenOneMayBeHeld)
{
    tess::test::TemporaryDirectory dir;
    Database db(dir.path() / "db.sqlite");
    db.execScript("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT UNIQUE, body BLOB)");
    const auto insert = [&](int count, int bodySize) {
        for (int i = 0; i < count; ++i)
            db.q("INSERT INTO items (name, body) VALUES (lower(hex(randomblob(16))), zeroblob(?))",
                 static_cast<std::int64_t>(bodySize));
    };
    const auto before = Database::pageDrops();
    insert(3000, 300);
    const auto grown = Database::pageDrops();
    EXPECT_EQ(grown.passedOn, before.passedOn);
    EXPECT_GE(grown.skipped - before.skipped, 3000u);

    {
        Database::Transaction abandoned(db);
        insert(200, 4000);
        // Left without a commit: rolled back.
    }
    const auto rolledBack = Database::pageDrops();
    EXPECT_GT(rolledBack.passedOn, grown.passedOn);
    EXPECT_EQ(db.one("SELECT COUNT(*) FROM items")->at(0).asInt(), 3000);

    insert(500, 4000);
    EXPECT_EQ(db.one("PRAGMA integrity_check")->at(0).asText(), "ok");
    EXPECT_EQ(db.one("SELECT COUNT(*) FROM items")->at(0).asInt(), 3500);
    EXPECT_EQ(db.one("SELECT COUNT(*) FROM items WHERE length(body) = 4000")->at(0).asInt(), 500);
}

// An object is found by its bucket and key through the unique index on the two, so the schema keeps
// no second index on the key alone (each would cost every stored object another insert and its commit
// another page); a database made with that index loses it when the daemon opens it.
TEST(DatabaseSchema, ObjectsAreFoundByBucketAndKeyThroughTheirOneIndex)
{
    tess::test::TemporaryDirectory dir;
    Database db(dir.path() / "db.sqlite");
    db.execScript(
        "CREATE TABLE buckets (id INTEGER PRIMARY KEY AUTOINCREMENT, created_at datetime, policy text, "
        "name text NOT NULL UNIQUE);"
        "CREATE TABLE objects (id INTEGER PRIMARY KEY AUTOINCREMENT, created_at datetime, "
        "db_bucket_id integer NOT NULL REFERENCES buckets(id), object_id text, key blob, "
        "health real NOT NULL DEFAULT 1, size integer, mime_type text, etag text, "
        "UNIQUE(db_bucket_id, object_id));"
        "CREATE INDEX idx_objects_object_id ON objects(object_id);");
    createSchema(db);
    std::vector<std::string> indexes;
    for (const auto& row :
         db.q("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'objects' "
              "ORDER BY name"))
        indexes.push_back(row[0].asText());
    EXPECT_EQ(indexes, std::vector<std::string>{"sqlite_autoindex_objects_1"});

    // Each way a request reaches one object, and the listing of one bucket, read objects through it.
    for (const std::string statement :
         {"SELECT o.id FROM objects o JOIN buckets b ON b.id = o.db_bucket_id WHERE b.name = 'a' AND "
          "o.object_id = '/k'",
          "SELECT o.id, m.key FROM objects o JOIN buckets b ON b.id = o.db_bucket_id LEFT JOIN "
          "object_user_metadata m ON m.db_object_id = o.id WHERE b.name = 'a' AND o.object_id = '/k' ORDER "
          "BY m.id",
          "SELECT id FROM objects WHERE db_bucket_id = 1 AND object_id = '/k'",
          "SELECT object_id FROM objects o WHERE o.db_bucket_id = 1 AND o.object_id >= '/a' AND o.object_id "
          "< '/b' "
          "ORDER BY o.object_id ASC LIMIT 1001"}) {
        std::string plan;
        for (const auto& row : db.q("EXPLAIN QUERY PLAN " + statement))
            plan += row[3].asText() + "\n";
        EXPECT_NE(plan.find("sqlite_autoindex_objects_1"), std::string::npos) << statement << "\n" << plan;
        EXPECT_EQ(plan.find("SCAN o"), std::string::npos) << statement << "\n" << plan;
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << statement << "\n" << plan;
    }
}

// A long run of reads with no write beside it changes how a reader fetches the file's pages, and back
// again once the writer commits between its snapshots: every snapshot, of either kind, still reads
// what was committed before it, also pages a checkpoint copied into the file while it was read.
// Readers map a small database's file for every read and a large one's only during a run of reads;
// the rows they see are the same either way, and when the file grows past the bound between reads.
class DatabaseLogMapping : public testing::TestWithParam<const char*> {};

TEST_P(DatabaseLogMapping, LongRunsOfReadsAndReadsBetweenCommitsSeeTheSameRows)
{
    tess::test::TemporaryDirectory dir;
    Database db(dir.path() / "db.sqlite");
    db.execScript("CREATE TABLE items (id INTEGER PRIMARY KEY, body BLOB, n INTEGER)");
    addItems(db, 40);
    ASSERT_GT(db.checkpointLog(), 0);
    const std::string bound = GetParam();
    if (bound == "large")
        db.mapFilesSmallerThan(0);
    else if (bound == "small")
        db.mapFilesSmallerThan(UINT64_MAX);
    else // the file grows past it during the first round of commits
        db.mapFilesSmallerThan(std::filesystem::file_size(dir.path() / "db.sqlite") + (40 << 10));
    auto sumOnce = [&db] {
        Database::Snapshot read(db, Database::Snapshot::OneStatement{});
        return read.one("SELECT COUNT(*) + COALESCE(SUM(n), 0) FROM items")->at(0).asInt();
    };
    auto sumInSnapshot = [&db] {
        Database::Snapshot read(db);
        const auto sum = read.one("SELECT COUNT(*) + COALESCE(SUM(n), 0) FROM items")->at(0).asInt();
        EXPECT_EQ(read.one("SELECT COUNT(*) + COALESCE(SUM(n), 0) FROM items")->at(0).asInt(), sum);
        return sum;
    };
    const std::function<std::int64_t()> kinds[] = {sumOnce, sumInSnapshot};
    std::int64_t expected = 40;
    for (const auto& read : kinds) {
        for (int round = 0; round < 3; ++round) {
            // Far more quiet reads than any reader needs before it maps the file.
            for (int i = 0; i < 50; ++i)
                ASSERT_EQ(read(), expected) << "quiet read " << i << " of round " << round;
            // One commit, then its pages copied into the file the readers just read.
            db.q("UPDATE items SET n = COALESCE(n, 0) + 1 WHERE id = ?", std::int64_t{round + 1});
            ++expected;
            EXPECT_GT(db.checkpointLog(), 0);
            EXPECT_EQ(read(), expected);
            // A commit between every two reads.
            for (int i = 0; i < 20; ++i) {
                db.q("INSERT INTO items (body, n) VALUES (zeroblob(4000), 2)");
                expected += 3;
                ASSERT_EQ(read(), expected) << "read after commit " << i << " of round " << round;
                if (i % 5 == 0)
                    db.checkpointLog();
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, DatabaseLogMapping, testing::Values("small", "large", "growing"));

namespace {

// SQLite's own copy of `file`, made on a connection of its own (without the daemon's gathering).
void vacuumIntoOnPlainConnection(const std::filesystem::path& file, const std::filesystem::path& copy)
{
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    const std::string sql = "VACUUM INTO '" + copy.string() + "'";
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(handle);
}

// Every row of every table, in order, as text.
std::string everyRow(Database& db)
{
    std::string rows;
    for (const auto& table : db.q("SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name")) {
        const std::string name = table.at(0).asText();
        rows += name + ":";
        for (const auto& row : db.q("SELECT * FROM \"" + name + "\" ORDER BY rowid")) {
            for (const auto& value : row)
                rows += value.asText() + "|" + std::to_string(value.asBlob().size()) + ",";
            rows += ";";
        }
    }
    return rows;
}

} // namespace

// The daemon's copy of its database (the recovery bundle carries it) is SQLite's own compacted copy of
// the live database's rows: its pages reach the file in runs of many, not one by one, also when the
// copy's page cache is too small to hold it and SQLite writes pages out before the end.
TEST(DatabaseLog, ACopyIsSQLitesOwnCompactedCopyWrittenInRunsOfPages)
{
    struct Case {
        const char* what;
        int cachePages;  // the writer's page cache, which the copy's own takes over
        int pagesAWrite; // at least this many pages a write, on average
    };
    const Case cases[] = {
        {"a copy its cache holds whole", 65536, 20},
        {"a copy that spills pages before its end", 20, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tess::test::TemporaryDirectory dir;
        const auto file = dir.path() / "db.sqlite";
        Database db(file);
        db.execScript("CREATE TABLE items (id INTEGER PRIMARY KEY, key TEXT, body BLOB);"
                      "CREATE UNIQUE INDEX items_key ON items(key)");
        {
            Database::Transaction tx(db);
            // Keys in no order, so that the index's pages split as a live store's do; some rows go again.
            for (int i = 0; i < 3000; ++i)
                db.q("INSERT INTO items (key, body) VALUES (printf('k%08d', (" + std::to_string(i) +
                     " * 7919) % 100003), randomblob(300))");
            db.q("DELETE FROM items WHERE id % 5 = 0");
            tx.commit();
        }
        db.execScript("PRAGMA cache_size = " + std::to_string(c.cachePages));

        const auto copy = dir.path() / "copy.sqlite";
        const std::uint64_t before = Database::copyWrites();
        db.backupTo(copy);
        const std::uint64_t writes = Database::copyWrites() - before;
        const auto pages = countOnPlainConnection(copy, "PRAGMA page_count");
        ASSERT_GT(pages, 500);
        EXPECT_GT(writes, 0u);
        EXPECT_LT(writes, static_cast<std::uint64_t>(pages / c.pagesAWrite));

        // Laid out as SQLite lays out its own copy (the free space inside pages is whatever the page
        // cache's memory held, on either road), with the same rows as the live database.
        const auto plain = dir.path() / "plain.sqlite";
        vacuumIntoOnPlainConnection(file, plain);
        EXPECT_EQ(std::filesystem::file_size(copy), std::filesystem::file_size(plain));
        Database opened(copy);
        EXPECT_EQ(opened.one("PRAGMA integrity_check")->at(0).asText(), "ok");
        EXPECT_EQ(opened.one("PRAGMA freelist_count")->at(0).asInt(), 0);
        EXPECT_EQ(everyRow(opened), everyRow(db));
        Database plainCopy(plain);
        EXPECT_EQ(everyRow(opened), everyRow(plainCopy));
        EXPECT_EQ(opened.one("SELECT COUNT(*) FROM items")->at(0).asInt(), 2400);
    }
}

// A held statement is prepared on each database's writer on its first run there and stays prepared
// however many other statements are found by their text meanwhile: each run binds its own values,
// lands in the database it runs on, and a database opened again on the same file prepares it anew.
TEST(DatabaseLog, HeldStatementsRunOnTheDatabaseTheyAreGivenAndOutliveTheTextCache)
{
    static const Database::HeldStatement kInsert{"INSERT INTO items (body) VALUES (?)"};
    static const Database::HeldStatement kSum{"SELECT COUNT(*), TOTAL(length(body)) FROM items"};
    tess::test::TemporaryDirectory dir;
    const auto fileA = dir.path() / "a.sqlite";
    auto a = std::make_unique<Database>(fileA);
    Database b(dir.path() / "b.sqlite");
    for (Database* db : {a.get(), &b})
        db->execScript("CREATE TABLE items (id INTEGER PRIMARY KEY, body BLOB)");

    struct Round {
        int bytesA;
        int bytesB;
        // Distinct statement texts run on A between its two inserts (256 clear its cache of them).
        int textsBetween;
        bool reopenA;
    };
    const Round rounds[] = {{1, 2, 0, false}, {10, 20, 300, false}, {100, 200, 0, true}, {7, 9, 600, true}};
    std::int64_t rowsA = 0, bytesA = 0, rowsB = 0, bytesB = 0;
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.bytesA);
        a->q(kInsert, Blob(static_cast<std::size_t>(round.bytesA), 1));
        for (int i = 0; i < round.textsBetween; ++i)
            ASSERT_EQ(a->one("SELECT " + std::to_string(i))->at(0).asInt(), i);
        {
            Database::Transaction tx(*a);
            a->q(kInsert, Blob(static_cast<std::size_t>(round.bytesA), 2));
            tx.commit();
        }
        {
            // Rolled back: neither database keeps it.
            Database::Transaction tx(b);
            b.q(kInsert, Blob(1000, 3));
        }
        b.q(kInsert, Blob(static_cast<std::size_t>(round.bytesB), 4));
        rowsA += 2;
        bytesA += 2 * round.bytesA;
        rowsB += 1;
        bytesB += round.bytesB;
        if (round.reopenA) {
            a.reset();
            a = std::make_unique<Database>(fileA);
        }
        const auto sumA = a->q(kSum);
        const auto sumB = b.q(kSum);
        ASSERT_EQ(sumA.size(), 1u);
        ASSERT_EQ(sumB.size(), 1u);
        EXPECT_EQ(sumA[0][0].asInt(), rowsA);
        EXPECT_EQ(static_cast<std::int64_t>(sumA[0][1].asDouble()), bytesA);
        EXPECT_EQ(sumB[0][0].asInt(), rowsB);
        EXPECT_EQ(static_cast<std::int64_t>(sumB[0][1].asDouble()), bytesB);
    }
}

// The checkpoints' thread takes a turn after commits and again while a checkpoint left frames behind,
// and sleeps only once everything committed is in the database file: the first turn, for the log the
// database opened with, is always taken.
TEST(DatabaseLog, CheckpointTurnsAreTakenUntilEveryCommitIsCopied)
{
    struct Step {
        const char* what;
        std::function<void(CheckpointTurns&)> step;
        bool wantsTurn;
    };
    const auto checkpoint = [](int logged, int copied) {
        return [=](CheckpointTurns& turns) {
            turns.checkpointBegins();
            turns.checkpointEnded(logged, copied);
        };
    };
    const auto commit = [](CheckpointTurns& turns) { turns.committed(); };
    const std::vector<Step> steps = {
        {"opened", [](CheckpointTurns&) {}, true},
        {"the opening log copied", checkpoint(40, 40), false},
        {"a commit", commit, true},
        {"copied in part, a reader held frames back", checkpoint(60, 45), true},
        {"the rest copied", checkpoint(60, 60), false},
        {"no log at all", checkpoint(-1, -1), false},
        {"a commit", commit, true},
        {"a commit during the checkpoint",
         [](CheckpointTurns& turns) {
             turns.checkpointBegins();
             turns.committed();
             turns.checkpointEnded(70, 70);
         },
         true},
        {"that one copied", checkpoint(72, 72), false},
        {"the log started over, nothing in it", checkpoint(0, 0), false},
    };
    CheckpointTurns turns;
    for (const Step& s : steps) {
        s.step(turns);
        EXPECT_EQ(turns.wantsTurn(), s.wantsTurn) << s.what;
    }
}
