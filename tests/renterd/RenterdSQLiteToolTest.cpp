#include "core/runtime/Cancellation.h"
#include "platform/TimeSource.h"
#include "platform/base/AsciiText.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/objects/RenterdDatabaseFiles.h"
#include "tests/support/Failures.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

namespace tess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether a process of that number exists at all: a zombie not yet reaped still does.
bool processExists(const std::string& pid)
{
    return !pid.empty() && fs::exists("/proc/" + pid);
}

// The number of a child of this test whose command line names the text; empty while there is none.
std::string childNaming(const std::string& text)
{
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const auto pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(line.substr(close + 2));
        std::string state;
        long parent = 0;
        fields >> state >> parent;
        if (parent != ::getpid())
            continue;
        std::ifstream commandLine(entry.path() / "cmdline");
        const std::string arguments((std::istreambuf_iterator<char>(commandLine)),
                                    std::istreambuf_iterator<char>());
        if (arguments.find(text) != std::string::npos)
            return pid;
    }
    return {};
}

// Waits for another process to have done its part: it acts on the wall clock, which only bounds a
// broken test here (nothing waits for the bound to pass).
bool otherProcessDid(const std::function<bool()>& condition)
{
    const auto bound = std::chrono::steady_clock::now() + 60s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > bound)
            return false;
        std::this_thread::sleep_for(5ms);
        test::drainEventLoop();
    }
    return true;
}

std::string readAll(const fs::path& file)
{
    std::ifstream stream(file);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// Each run's temporary files go to a folder of the test's own, so that the test sees none stay.
class SQLiteTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        database_ = folder_.path() / "db" / "db.sqlite";
        fs::create_directories(database_.parent_path());
    }

    void TearDown() override { setSQLite3ExecutableForTesting(std::nullopt); }

    fs::path tool(const std::string& name, const std::string& body)
    {
        return test::writeToolScript(folder_.path(), name, body);
    }

    bool temporaryFolderIsEmpty() const { return temporaryFolder_.isEmpty(); }

    test::TemporaryDirectory folder_;
    test::ScopedTemporaryFolder temporaryFolder_;
    fs::path database_;
};

// A run driven by the test: its outcome once it has ended.
struct DrivenRun {
    bool done = false;
    std::exception_ptr failure;
    std::string output;
};

QCoro::Task<void> drive(QCoro::Task<std::string> task, DrivenRun& run)
{
    try {
        run.output = co_await std::move(task);
    } catch (...) {
        run.failure = std::current_exception();
    }
    run.done = true;
}

std::string failureText(const std::exception_ptr& failure)
{
    try {
        if (failure)
            std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no failure)";
}

TEST_F(SQLiteTool, AQueryWaitsForALockedDatabaseAndAScriptComesOnStandardInput)
{
    setSQLite3ExecutableForTesting(
        tool("echo", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; printf 'in:'; cat"));
    EXPECT_EQ(test::runSync(runSQLite3(database_, "SELECT 1;")),
              "[-batch]\n[-cmd]\n[.timeout 25000]\n[-separator]\n[|]\n[" + database_.string() +
                  "]\n[SELECT 1;]\nin:");
    // The script's text (it names the person's objects) is on no command line.
    EXPECT_EQ(
        test::runSync(runSQLite3Script(database_, "DELETE FROM objects WHERE object_id = 'Taxes 2026';\n")),
        "[-batch]\n[-bail]\n[" + database_.string() +
            "]\nin:DELETE FROM objects WHERE object_id = 'Taxes 2026';\n");
    EXPECT_TRUE(temporaryFolderIsEmpty());
}

TEST_F(SQLiteTool, ResultsComeUntrimmedAndFailuresInTheToolsOwnWords)
{
    // The real tool: columns are joined by "|", and a failing script stops at its failing statement.
    EXPECT_EQ(test::runSync(runSQLite3(database_, "SELECT 1, 'a';")), "1|a\n");
    EXPECT_EQ(test::runSync(runSQLite3(database_, "SELECT 1 WHERE 0;")), "");
    const auto failure = test::failureTextOf<RenterdServiceError>([&] {
        test::runSync(runSQLite3Script(database_, "CREATE TABLE t (x);\nBEGIN;\nINSERT INTO t VALUES (1);\n"
                                                  "INSERT INTO missing VALUES (2);\nCOMMIT;\n"));
    });
    EXPECT_NE(failure.find("no such table: missing"), std::string::npos) << failure;
    EXPECT_FALSE(failure.ends_with("\n"));
    EXPECT_EQ(test::runSync(runSQLite3(database_, "SELECT COUNT(*) FROM t;")), "0\n");

    struct Case {
        const char* name;
        const char* body;
        const char* failure;
    };
    for (const Case& c :
         {Case{"binary-error", "printf 'ok\\n'; printf '\\377' >&2; exit 3", "sqlite3 exited with status 3."},
          Case{"silent-error", "printf '\\n' >&2; exit 1", "sqlite3 exited with status 1."},
          Case{"locked", "printf 'Error: database is locked\\n' >&2; exit 5", "Error: database is locked"}}) {
        setSQLite3ExecutableForTesting(tool(c.name, c.body));
        EXPECT_EQ(test::failureTextOf<RenterdServiceError>(
                      [&] { test::runSync(sqliteConsensusHeight(database_)); }),
                  c.failure)
            << c.name;
    }
    EXPECT_TRUE(temporaryFolderIsEmpty());
}

TEST_F(SQLiteTool, ACancelledRunEndsOnlyOnceItsChildHasEndedAndBeenReaped)
{
    // A query that never ends on its own, on the real tool.
    const std::string endless =
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT COUNT(*) FROM c;";
    std::stop_source stop;
    DrivenRun run;
    auto runner = drive(runSQLite3(database_, endless, stop.get_token()), run);
    std::string pid;
    ASSERT_TRUE(otherProcessDid([&] { return !(pid = childNaming(database_.string())).empty(); }));

    stop.request_stop();
    test::driveEventLoopUntil([&] { return run.done; });
    // What follows a cancelled edit (putting a maintenance copy back) never runs beside the tool.
    EXPECT_FALSE(processExists(pid)) << "sqlite3 " << pid << " outlived its cancelled run";
    EXPECT_TRUE(test::errorOf<CancellationError>(run.failure)) << failureText(run.failure);
    EXPECT_TRUE(temporaryFolderIsEmpty());
}

TEST_F(SQLiteTool, AQueryPastItsLimitIsTerminatedThenKilled)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    const auto pidFile = folder_.path() / "pid";
    setSQLite3ExecutableForTesting(tool("hang", "trap '' TERM; echo $$ > '" + pidFile.string() +
                                                    ".part'; mv '" + pidFile.string() + ".part' '" +
                                                    pidFile.string() + "'; exec tail -f /dev/null"));
    DrivenRun run;
    auto runner = drive(runSQLite3(database_, "SELECT 1;"), run);
    ASSERT_TRUE(otherProcessDid([&] { return fs::exists(pidFile); }));
    const std::string pid = readAll(pidFile).substr(0, readAll(pidFile).find('\n'));

    clock->advance(119s);
    test::drainEventLoop();
    EXPECT_FALSE(run.done);
    // At 120 s it is asked to end; it ignores that, and a second later it is killed.
    clock->advance(1s);
    test::drainEventLoop();
    EXPECT_FALSE(run.done);
    EXPECT_TRUE(processExists(pid));
    clock->advance(1s);
    test::driveEventLoopUntil([&] { return run.done; });
    EXPECT_EQ(failureText(run.failure),
              "sqlite3 did not finish within 120 seconds while validating a renterd recovery copy.");
    EXPECT_FALSE(processExists(pid));
    EXPECT_TRUE(temporaryFolderIsEmpty());
}

// A recovered database copy is made fit to install: refused while an object still uses a packed slab
// held only on the computer that made it, cleared of packed slabs and buffers nothing uses, and left
// untouched when it is clean.
TEST_F(SQLiteTool, ARecoveredCopyIsRefusedForLocalPackedSlicesAndClearedOfOrphanedBuffersOnly)
{
    const std::string schema =
        "CREATE TABLE buffered_slabs (id INTEGER PRIMARY KEY, filename TEXT);\n"
        "CREATE TABLE slabs (id INTEGER PRIMARY KEY, db_buffered_slab_id INTEGER REFERENCES "
        "buffered_slabs(id));\n"
        "CREATE TABLE slices (id INTEGER PRIMARY KEY, db_slab_id INTEGER REFERENCES slabs(id));\n"
        // Slab 1 is on the network and used; nothing refers to buffer 9.
        "INSERT INTO slabs VALUES (1, NULL);\nINSERT INTO slices VALUES (1, 1);\n"
        "INSERT INTO buffered_slabs VALUES (9, 'unused');\n";
    struct Case {
        const char* name;
        const char* rows;
        std::int64_t orphans;
        const char* failure;
        const char* slabsAfter;
        const char* buffersAfter;
    };
    for (const Case& c : {
             Case{"clean", "", 0, nullptr, "1", "9"},
             Case{"an orphaned packed slab",
                  "INSERT INTO buffered_slabs VALUES (2, 'b');\nINSERT INTO slabs VALUES (2, 2);\n", 1,
                  nullptr, "1", ""},
             Case{"three slices on a local packed slab",
                  "INSERT INTO buffered_slabs VALUES (3, 'c');\nINSERT INTO slabs VALUES (3, 3);\n"
                  "INSERT INTO slices VALUES (2, 3);\nINSERT INTO slices VALUES (3, 3);\nINSERT INTO slices "
                  "VALUES (4, 3);\n"
                  "INSERT INTO buffered_slabs VALUES (4, 'd');\nINSERT INTO slabs VALUES (4, 4);\n",
                  0,
                  "Recovery renterd candidate still depends on 3 local-only packed slice(s). Use a newer "
                  "remotely "
                  "durable recovery checkpoint.",
                  "1\n3\n4", "3\n4\n9"},
         }) {
        SCOPED_TRACE(c.name);
        const auto file = folder_.path() / (std::string(c.name) + ".sqlite");
        test::runSync(runSQLite3Script(file, schema + c.rows));
        const auto before = readAll(file);
        if (c.failure) {
            EXPECT_EQ(test::failureTextOf<RenterdServiceError>(
                          [&] { (void)test::runSync(sanitizeRecoveredRenterdCandidate(file)); }),
                      c.failure);
        } else {
            EXPECT_EQ(test::runSync(sanitizeRecoveredRenterdCandidate(file)), c.orphans);
        }
        EXPECT_EQ(asciiTrimmed(test::runSync(runSQLite3(file, "SELECT id FROM slabs ORDER BY id;"))),
                  c.slabsAfter);
        EXPECT_EQ(asciiTrimmed(test::runSync(runSQLite3(file, "SELECT id FROM buffered_slabs ORDER BY id;"))),
                  c.buffersAfter);
        // Nothing is written to a copy that needs no change.
        if (c.orphans == 0)
            EXPECT_EQ(readAll(file), before);
    }

    // What the tool prints is read strictly: an empty integrity answer and a count that is no number.
    for (const auto& [name, body, failure] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"silent", "exit 0", "recovered renterd candidate failed SQLite integrity_check: no result"},
             {"wordy", "case \"$*\" in *integrity_check*) echo ok;; *) echo 'three';; esac",
              "Recovery renterd candidate returned an invalid local packed-slice count."},
             {"signed",
              "case \"$*\" in *integrity_check*) echo ok;; *NOT\\ EXISTS*) echo '';; *) echo '+0';; esac",
              "Recovery renterd candidate returned an invalid orphan packed-buffer count."},
         }) {
        setSQLite3ExecutableForTesting(tool(name, body));
        EXPECT_EQ(test::failureTextOf<RenterdServiceError>(
                      [&] { (void)test::runSync(sanitizeRecoveredRenterdCandidate(database_)); }),
                  failure)
            << name;
    }
    EXPECT_TRUE(temporaryFolderIsEmpty());
}

} // namespace
} // namespace tess
