/*
 * Runs statements through runRecoveryLabSQLite on a database in a temporary folder and checks the
 * text or the failure that comes back. Some tests use the real sqlite3; others install a small
 * shell script in its place to see the arguments, to fail in a chosen way or to hang. The hanging
 * cases run on a virtual clock, so a limit of two minutes costs no real waiting. The tests also
 * look for temporary files left behind.
 */
#include "core/BackupEngineError.h"
#include "engine/startup/RecoveryLabSQLiteReader.h"
#include "platform/TimeSource.h"
#include "tests/support/Failures.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace tess {
namespace {

namespace fs = std::filesystem;

// A process that has ended (a zombie waiting to be reaped counts as ended).
bool processIsAlive(const std::string& pid)
{
    // The line starts with "pid (name) state", so three words reach the state as long as the name
    // has no blank, which holds for the tail process watched here. Without the file the extraction
    // fails and the process counts as ended.
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string ignoredPid;
    std::string name;
    std::string state;
    if (!(stat >> ignoredPid >> name >> state))
        return false;
    return state != "Z";
}

// The sentence of the reading's failure once it has ended ("no failure" when it answered).
QCoro::Task<void> failureOfReading(QCoro::Task<std::string> reading, std::optional<std::string>& failure)
{
    // The optional belongs to the caller and must outlive this coroutine. It stays empty until the
    // reading ends, so an empty one means the tool is still being waited for.
    try {
        (void)co_await std::move(reading);
        failure = "no failure";
    } catch (const std::exception& error) {
        failure = error.what();
    }
}

// Every call's temporary files go to a folder of the test's own, so the test can see that none stay.
class RecoveryLabSQLite : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The blank in the folder's name makes ordinary runs cover a path that a shell would
        // split.
        database_ = folder_.path() / "archived copy" / "db.sqlite";
        fs::create_directories(database_.parent_path());
    }

    // The replacement tool is set outside the fixture, so without this reset a script from one
    // test would serve the next.
    void TearDown() override { setRecoveryLabSQLiteExecutableForTesting(std::nullopt); }

    std::string run(const std::string& statement)
    {
        return test::runSync(runRecoveryLabSQLite(statement, database_));
    }

    std::string failureOfRun(const std::string& statement)
    {
        return test::failureTextOf<BackupEngineError>([&] { run(statement); });
    }

    fs::path tool(const std::string& name, const std::string& body)
    {
        return test::writeToolScript(folder_.path(), name, body);
    }

    bool temporaryFolderIsEmpty() const { return temporaryFolder_.isEmpty(); }

    test::TemporaryDirectory folder_;
    test::ScopedTemporaryFolder temporaryFolder_;
    fs::path database_;
};

TEST_F(RecoveryLabSQLite, ReadsRowsTrimmedAndLeavesNoTemporaryFiles)
{
    ASSERT_EQ(run("CREATE TABLE contracts (fcid BLOB, start_height INTEGER, created_at TEXT);"), "");
    ASSERT_EQ(run("INSERT INTO contracts VALUES (X'0A0B', 7, '2026-01-01'), (X'01', 9, '2026-02-01');"), "");
    EXPECT_EQ(run("SELECT COUNT(*), COALESCE(MAX(start_height), 0), COALESCE(MAX(created_at), '') FROM contracts;"),
              "2|9|2026-02-01");
    // X'01' sorts before X'0A0B' although it was inserted second. The line break between rows
    // stays; the one at the end is trimmed.
    EXPECT_EQ(run("SELECT HEX(fcid) FROM contracts ORDER BY fcid;"), "01\n0A0B");
    EXPECT_EQ(run("SELECT fcid FROM contracts WHERE start_height > 100;"), "");
    // A lone FF byte is not valid UTF-8, and such output reads as empty text instead of failing.
    EXPECT_EQ(run("SELECT CAST(X'FF' AS TEXT);"), "");
    EXPECT_TRUE(temporaryFolderIsEmpty());
}

TEST_F(RecoveryLabSQLite, APathOrStatementIsNeverShellText)
{
    const auto marker = folder_.path() / "marker";
    // Had the path or the statement passed through a shell, its touch would create the marker
    // checked below.
    database_ = folder_.path() / "a b; touch marker" / "db.sqlite";
    fs::create_directories(database_.parent_path());
    EXPECT_EQ(run("SELECT '$(touch " + marker.string() + ")' || ' `id`';"), "$(touch " + marker.string() + ") `id`");
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(fs::exists(database_));
}

TEST_F(RecoveryLabSQLite, TheToolGetsExactlyItsFiveArguments)
{
    // Brackets and one line per argument make a split or joined argument visible.
    setRecoveryLabSQLiteExecutableForTesting(tool("args", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done"));
    EXPECT_EQ(run("SELECT 1;"),
              "[-batch]\n[-cmd]\n[.timeout 25000]\n[" + database_.string() + "]\n[SELECT 1;]");
}

TEST_F(RecoveryLabSQLite, FailuresCarryTheToolsErrorOutputOrItsStatus)
{
    const std::string failure = failureOfRun("SELEC nothing;");
    EXPECT_TRUE(failure.starts_with("Recovery Lab SQLite failed. ")) << failure;
    EXPECT_NE(failure.find("syntax error"), std::string::npos) << failure;
    EXPECT_FALSE(failure.ends_with("\n"));

    // The error output is the single byte 377 octal, which is not UTF-8, so the message falls back
    // to the exit status. The "ok" on standard output is not quoted.
    setRecoveryLabSQLiteExecutableForTesting(tool("binary-error", "printf 'ok\\n'; printf '\\377' >&2; exit 3"));
    EXPECT_EQ(failureOfRun("SELECT 1;"), "Recovery Lab SQLite failed. sqlite3 exited with status 3.");

    // A lone line break is readable text, so it is trimmed to nothing and the status is not added.
    setRecoveryLabSQLiteExecutableForTesting(tool("silent-error", "printf '\\n' >&2; exit 1"));
    EXPECT_EQ(failureOfRun("SELECT 1;"), "Recovery Lab SQLite failed. ");
    EXPECT_TRUE(temporaryFolderIsEmpty());
}

TEST_F(RecoveryLabSQLite, AToolThatIgnoresTerminationIsKilledAfterTheTimeLimit)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    const auto start = now();
    const auto pidFile = folder_.path() / "pid";
    // The script ignores TERM, and exec keeps both that and the process id written from $$. The id
    // goes to a .part file and is then renamed, so once the test sees the file its content is
    // complete.
    setRecoveryLabSQLiteExecutableForTesting(
        tool("hang", "trap '' TERM; echo $$ > '" + pidFile.string() + ".part'; mv '" + pidFile.string() + ".part' '" +
                         pidFile.string() + "'; exec tail -f /dev/null"));
    std::optional<std::string> failure;
    auto runner = failureOfReading(runRecoveryLabSQLite("SELECT 1;", database_), failure);
    // The tool is another process: its start is waited for on the wall clock, which only bounds a
    // broken test.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(pidFile) && std::chrono::steady_clock::now() < bound) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        test::drainEventLoop();
    }
    ASSERT_TRUE(fs::exists(pidFile));
    std::string pid;
    std::ifstream(pidFile) >> pid;

    // At 120 s it is asked to stop, which it ignores; a second later it is killed.
    clock->advance(std::chrono::seconds(120));
    test::drainEventLoop();
    // No failure yet shows that the reading waits for the process to end instead of returning once
    // it has asked it to stop.
    EXPECT_FALSE(failure);
    EXPECT_TRUE(processIsAlive(pid));
    clock->advance(std::chrono::seconds(1));
    test::driveEventLoopUntil([&] { return failure.has_value(); });
    EXPECT_EQ(failure,
              "Recovery Lab SQLite failed. sqlite3 did not finish within 120 seconds while reading " +
                  database_.string() + ". The archive restore was stopped safely instead of freezing.");
    EXPECT_EQ(now() - start, std::chrono::seconds(121));
    EXPECT_FALSE(processIsAlive(pid));
    EXPECT_TRUE(temporaryFolderIsEmpty());
}

TEST_F(RecoveryLabSQLite, CancellationStopsTheToolAndCleansUp)
{
    VirtualClock::Install clock;
    setRecoveryLabSQLiteExecutableForTesting(tool("hang", "exec tail -f /dev/null"));
    std::stop_source stop;
    auto task = runRecoveryLabSQLite("SELECT 1;", database_, stop.get_token());
    stop.request_stop();
    // The stop comes before the task is awaited. The test asks for a failure of whatever kind and
    // an empty temporary folder.
    const auto failure = test::failureOf([&] { test::runSync(std::move(task)); });
    EXPECT_TRUE(failure);
    EXPECT_TRUE(temporaryFolderIsEmpty());
}

} // namespace
} // namespace tess
