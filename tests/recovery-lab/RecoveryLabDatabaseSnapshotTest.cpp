// The snapshot reads of a daemon database through the system's sqlite3 tool: every statement runs on a
// copy in a snapshot folder of its own, an archived database's write-ahead log is checkpointed into the
// copy, and a copy whose checkpoint was blocked or whose integrity check fails is refused.
#include "recovery-lab/TessellariumRecoveryLabDatabaseSnapshot.h"

#include "core/BackupEngineError.h"
#include "engine/startup/RecoveryLabSQLiteReader.h"
#include "platform/TimeSource.h"
#include "renterd/seedrecovery/RenterdSQLiteConnection.h"
#include "tests/support/Failures.h"
#include "tests/support/FileContents.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

namespace fs = std::filesystem;

// A database file of its own, which the connection opens only once it exists.
RenterdSQLiteConnection newDatabase(const fs::path& path)
{
    fs::create_directories(path.parent_path());
    test::writeFileBytes(path, std::string_view());
    return RenterdSQLiteConnection(path);
}

class RecoveryLabDatabaseSnapshot : public ::testing::Test {
protected:
    void SetUp() override
    {
        archive_ = folder_.path() / "2027-01-01-100000-abcd";
        database_ = archive_ / "Renterd" / "db" / "db.sqlite";
        fs::create_directories(database_.parent_path());
    }

    void TearDown() override { setRecoveryLabSQLiteExecutableForTesting(std::nullopt); }

    fs::path tool(const std::string& name, const std::string& body)
    {
        return test::writeToolScript(folder_.path(), name, body);
    }

    std::string snapshotFailure()
    {
        return test::failureTextOf<BackupEngineError>(
            [&] { (void)test::runSync(archivedRenterdDatabaseSnapshot(archive_)); });
    }

    bool noSnapshotFolderLeft() const { return temporaryFolder_.isEmpty(); }

    test::TemporaryDirectory folder_;
    // Snapshot folders are made in the temporary folder: the test's own, so it sees none stay.
    test::ScopedTemporaryFolder temporaryFolder_;
    fs::path archive_;
    fs::path database_;
};

// A daemon that stopped with rows still in its write-ahead log: the snapshot holds them in the database
// file itself, the archived files stay byte for byte as they were, and no snapshot folder is left.
TEST_F(RecoveryLabDatabaseSnapshot, AnArchivedDatabaseIsCheckpointedIntoItsSnapshotAndLeftUntouched)
{
    test::writeFileBytes(database_, std::string_view());
    std::optional<RenterdSQLiteConnection> writer(std::in_place, database_);
    writer->execute("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                    "CREATE TABLE contracts(fcid BLOB, start_height INTEGER, created_at TEXT);"
                    "INSERT INTO contracts VALUES(x'0a1b', 7, '2026-12-31');");
    // The companions as the stopped daemon left them, kept apart while the writer still holds them.
    const auto held = folder_.path() / "held";
    fs::create_directories(held);
    for (const char* suffix : {"", "-wal", "-shm"})
        fs::copy_file(database_.string() + suffix, held / (std::string("db.sqlite") + suffix));
    writer.reset();
    for (const char* suffix : {"", "-wal", "-shm"})
        fs::copy_file(held / (std::string("db.sqlite") + suffix), database_.string() + suffix,
                      fs::copy_options::overwrite_existing);
    ASSERT_GT(fs::file_size(database_.string() + "-wal"), 0u);
    std::map<std::string, std::string> before;
    for (const char* suffix : {"", "-wal", "-shm"})
        before[suffix] = test::readFileText(database_.string() + suffix);

    const auto snapshot = test::runSync(archivedRenterdDatabaseSnapshot(archive_));
    ASSERT_TRUE(snapshot);
    // Read alone, without any log beside it, the snapshot holds the row.
    const auto alone = folder_.path() / "alone" / "db.sqlite";
    fs::create_directories(alone.parent_path());
    test::writeFileBytes(alone, *snapshot);
    EXPECT_EQ(test::runSync(runRecoveryLabSQLite("SELECT HEX(fcid), start_height FROM contracts;", alone)),
              "0A1B|7");
    for (const char* suffix : {"", "-wal", "-shm"})
        EXPECT_EQ(test::readFileText(database_.string() + suffix), before[suffix]) << suffix;
    EXPECT_TRUE(noSnapshotFolderLeft());

    // A statement on a snapshot answers from the copy; the live files stay as they are.
    EXPECT_EQ(test::runSync(
                  runSQLiteQueryOnSnapshot("SELECT COUNT(*), MAX(start_height) FROM contracts;", database_)),
              "1|7");
    EXPECT_EQ(test::readFileText(database_.string() + "-wal"), before["-wal"]);
    EXPECT_TRUE(noSnapshotFolderLeft());
}

// The copy holds the daemon's wallet and contract records: its folder and files are the user's alone,
// and a link planted at an archive's database or its log is refused, not followed into another file.
TEST_F(RecoveryLabDatabaseSnapshot, TheSnapshotCopyIsTheUsersAloneAndALinkIsNotFollowed)
{
    test::writeFileBytes(database_, std::string_view("database bytes"));
    test::writeFileBytes(database_.string() + "-wal", std::string_view("log bytes"));
    fs::permissions(database_, fs::perms(0644));
    const auto copy = makeSQLiteSnapshotCopy(database_);
    EXPECT_EQ(test::readFileText(copy), "database bytes");
    EXPECT_EQ(test::readFileText(copy.string() + "-wal"), "log bytes");
    EXPECT_EQ(fs::status(copy.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    for (const auto& file : {copy, fs::path(copy.string() + "-wal")})
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    removeSQLiteSnapshotCopy(copy);
    EXPECT_TRUE(noSnapshotFolderLeft());

    const auto elsewhere = folder_.path() / "elsewhere";
    test::writeFileBytes(elsewhere, std::string_view("not the archive's"));
    for (const char* linked : {"", "-wal"}) {
        SCOPED_TRACE(linked);
        test::writeFileBytes(database_, std::string_view("database bytes"));
        fs::remove(database_.string() + "-wal");
        fs::remove(database_.string() + linked);
        fs::create_symlink(elsewhere, database_.string() + linked);
        EXPECT_THROW((void)makeSQLiteSnapshotCopy(database_), std::system_error);
        EXPECT_TRUE(noSnapshotFolderLeft());
    }
}

// Which database of an archive is read: "Renterd/db/db.sqlite" before "Renterd/db.sqlite"; none without
// either.
TEST_F(RecoveryLabDatabaseSnapshot, TheArchivesOwnDatabaseIsChosenAndNoneWithoutOne)
{
    EXPECT_EQ(test::runSync(archivedRenterdDatabaseSnapshot(archive_)), std::nullopt);
    newDatabase(archive_ / "Renterd" / "db.sqlite").execute("CREATE TABLE flat(x);");
    const auto flat = test::runSync(archivedRenterdDatabaseSnapshot(archive_));
    ASSERT_TRUE(flat);
    EXPECT_EQ(*flat, test::readFileText(archive_ / "Renterd" / "db.sqlite"));
    newDatabase(database_).execute("CREATE TABLE nested(x);");
    const auto nested = test::runSync(archivedRenterdDatabaseSnapshot(archive_));
    ASSERT_TRUE(nested);
    EXPECT_EQ(*nested, test::readFileText(database_));
}

// The refusals: a checkpoint the tool reports blocked, an integrity check that finds damage, and a file
// that is no database at all; none leaves a snapshot folder behind.
TEST_F(RecoveryLabDatabaseSnapshot, ABlockedCheckpointOrAFailedIntegrityCheckIsRefused)
{
    newDatabase(database_).execute("CREATE TABLE contracts(fcid BLOB);");
    struct Case {
        const char* name;
        const char* toolBody;
        const char* failure;
    };
    for (const auto& c : std::vector<Case>{
             {"blocked checkpoint", "echo '1|4|2'",
              "Recovery Lab SQLite failed. The archived renterd WAL could not be checkpointed into a "
              "consistent "
              "database snapshot (1|4|2). The saved setup was left untouched."},
             {"two pieces", "echo '0|4'",
              "Recovery Lab SQLite failed. The archived renterd WAL could not be checkpointed into a "
              "consistent "
              "database snapshot (0|4). The saved setup was left untouched."},
             {"damaged",
              "case \"$5\" in *checkpoint*) echo '0|0|0';; *) echo '*** in database main ***';; esac",
              "Recovery Lab SQLite failed. The checkpointed renterd database snapshot failed SQLite "
              "integrity "
              "verification (*** in database main ***). The saved setup was left untouched."},
         }) {
        SCOPED_TRACE(c.name);
        setRecoveryLabSQLiteExecutableForTesting(tool(std::string("sqlite3-") + c.name, c.toolBody));
        EXPECT_EQ(snapshotFailure(), c.failure);
        EXPECT_TRUE(noSnapshotFolderLeft());
    }
    setRecoveryLabSQLiteExecutableForTesting(std::nullopt);
    test::writeFileBytes(database_, "not a database");
    EXPECT_NE(snapshotFailure().find("Recovery Lab SQLite failed."), std::string::npos);
    EXPECT_TRUE(noSnapshotFolderLeft());
}

// A first run that fails is tried once more 3 s later on the same copy, on the program's clock.
TEST_F(RecoveryLabDatabaseSnapshot, AQueryThatFailsOnceIsAskedAgainThreeSecondsLater)
{
    newDatabase(database_).execute("CREATE TABLE contracts(fcid BLOB);");
    const auto marker = folder_.path() / "ran-once";
    setRecoveryLabSQLiteExecutableForTesting(
        tool("sqlite3-once", "if [ -e '" + marker.string() + "' ]; then echo answered; else touch '" +
                                 marker.string() + "'; echo busy >&2; exit 5; fi"));
    // The program's clock moves by the time slept, so the retry's wait is seen without waiting for it.
    VirtualClock::Install clock;
    const auto start = tess::now();
    EXPECT_EQ(test::runSync(runSQLiteQueryOnSnapshot("SELECT 1;", database_)), "answered");
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_GE(tess::now() - start, std::chrono::seconds(3));
    // A tool that fails both times: the second failure is the one thrown.
    setRecoveryLabSQLiteExecutableForTesting(tool("sqlite3-never", "echo still busy >&2; exit 5"));
    EXPECT_EQ(test::failureTextOf<BackupEngineError>(
                  [&] { (void)test::runSync(runSQLiteQueryOnSnapshot("SELECT 1;", database_)); }),
              "Recovery Lab SQLite failed. still busy");
    EXPECT_TRUE(noSnapshotFolderLeft());
}

// The contract safety bounds of a daemon data folder: its count, highest start height, newest creation
// time and upper-case IDs; the zero bounds without a database or before the daemon made its contracts
// table; the protected seed-recovery markers found by either name.
TEST_F(RecoveryLabDatabaseSnapshot, TheContractSafetyBoundsOfADaemonFolderAreReadFromSnapshots)
{
    const auto data = archive_ / "Renterd";
    EXPECT_EQ(test::runSync(readContractSafetyBounds(data)), RenterdContractSafetyBounds{});
    auto connection = newDatabase(database_);
    connection.execute("CREATE TABLE marker(name TEXT);");
    EXPECT_EQ(test::runSync(readContractSafetyBounds(data)), RenterdContractSafetyBounds{});
    connection.execute("CREATE TABLE contracts(fcid BLOB, start_height INTEGER, created_at TEXT);");
    EXPECT_EQ(test::runSync(readContractSafetyBounds(data)), RenterdContractSafetyBounds{});
    connection.execute("INSERT INTO contracts VALUES(X'0AFF', 120, '2026-11-02 10:00:00'), "
                       "(X'01', 340, '2026-10-01 08:00:00'), (X'B2', 7, '2026-12-24 18:30:00');");
    const RenterdContractSafetyBounds expected{3, 340, "2026-12-24 18:30:00", {"01", "0AFF", "B2"}};
    EXPECT_EQ(test::runSync(readContractSafetyBounds(data)), expected);
    EXPECT_TRUE(noSnapshotFolderLeft());

    EXPECT_FALSE(hasProtectedSeedRecoveryStateMarker(data));
    for (const char* marker :
         {"recovery-lab-contract-formation-disabled.txt", "recovery-lab-fresh-seed-recovery.txt"}) {
        SCOPED_TRACE(marker);
        test::writeFileBytes(data / "Private" / marker, "1");
        EXPECT_TRUE(hasProtectedSeedRecoveryStateMarker(data));
        fs::remove(data / "Private" / marker);
    }
}

// The counts parse only as at least three bar-separated pieces whose first two are decimal integers
// within 64 bits (a sign allowed); anything else is refused with the tool's answer.
TEST_F(RecoveryLabDatabaseSnapshot, ContractSafetyBoundsThatDoNotParseAreRefused)
{
    newDatabase(database_).execute("CREATE TABLE contracts(fcid BLOB);");
    const auto answering = [&](const std::string& name, const std::string& bounds) {
        setRecoveryLabSQLiteExecutableForTesting(
            tool("sqlite3-" + name, "case \"$5\" in *sqlite_master*) echo 1;; *COUNT*) echo '" + bounds +
                                        "';; *) printf '0A\\n\\n  B1 \\r\\n';; esac"));
    };
    for (const std::string bounds :
         {"x|5|t", "|5|t", "3|5", "3", "3|5.0|t", "3| 5|t", "3|99999999999999999999|t", "3|--5|t", "3|+|t"}) {
        SCOPED_TRACE(bounds);
        answering("refused", bounds);
        EXPECT_EQ(
            test::failureTextOf<BackupEngineError>(
                [&] { (void)test::runSync(readContractSafetyBounds(archive_ / "Renterd")); }),
            "Recovery Lab archive restore failed. Could not parse renterd contract safety bounds from " +
                database_.string() + ": " + bounds);
        EXPECT_TRUE(noSnapshotFolderLeft());
    }
    answering("accepted", "+3|-5||extra");
    const RenterdContractSafetyBounds expected{3, -5, "", {"0A", "B1"}};
    EXPECT_EQ(test::runSync(readContractSafetyBounds(archive_ / "Renterd")), expected);
}

} // namespace
} // namespace tess
