#include "platform/process/ChildProcess.h"
#include "platform/base/AtomicFile.h"
#include "platform/process/ProcessTable.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <future>
#include <optional>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>

namespace tess {
namespace {

using namespace std::chrono_literals;

ChildProcessLaunch shell(std::string script, std::vector<std::string> extra = {})
{
    ChildProcessLaunch launch;
    launch.executable = "/bin/sh";
    launch.arguments = {"-c", std::move(script)};
    launch.arguments.insert(launch.arguments.end(), extra.begin(), extra.end());
    return launch;
}

TEST(ChildProcessTest, MergesBothStreamsAndTellsExitFromSignal)
{
    struct Case {
        std::string script;
        int status;
        ChildProcessTerminationReason reason;
        std::string output;
    };
    const std::vector<Case> cases = {
        {"echo out; echo err >&2; exit 3", 3, ChildProcessTerminationReason::exit, "out\nerr\n"},
        {"exit 0", 0, ChildProcessTerminationReason::exit, ""},
        {"printf partial; kill -TERM $$", SIGTERM, ChildProcessTerminationReason::uncaughtSignal, "partial"},
        {"kill -KILL $$", SIGKILL, ChildProcessTerminationReason::uncaughtSignal, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const auto result = runChildProcessToCompletion(shell(c.script), 10s);
        EXPECT_EQ(result.terminationStatus, c.status);
        EXPECT_EQ(result.terminationReason, c.reason);
        EXPECT_EQ(result.output, c.output);
    }
}

TEST(ChildProcessTest, UsesWorkingDirectoryAndExactEnvironment)
{
    test::TemporaryDirectory folder;
    auto launch = shell("pwd; echo \"[$FOO][$HOME]\"");
    launch.workingDirectory = folder.path();
    launch.environment = std::map<std::string, std::string>{{"FOO", "bar baz"}};
    const auto result = runChildProcessToCompletion(launch, 10s);
    EXPECT_EQ(result.output, folder.path().string() + "\n[bar baz][]\n");
}

TEST(ChildProcessTest, RefusedLaunchThrowsWithTheSystemError)
{
    ChildProcessLaunch launch;
    launch.executable = "/nonexistent/renterd";
    try {
        ChildProcess::launch(launch, nullptr, nullptr);
        FAIL() << "launch succeeded";
    } catch (const ChildProcessError& error) {
        EXPECT_EQ(error.kind(), ChildProcessError::Kind::launchFailed);
        EXPECT_EQ(error.systemError(), ENOENT);
    }
}

TEST(ChildProcessTest, TimeLimitKillsACommandThatDoesNotFinish)
{
    try {
        runChildProcessToCompletion(shell("echo started; exec sleep 60"), 100ms);
        FAIL() << "no time-out";
    } catch (const ChildProcessError& error) {
        EXPECT_EQ(error.kind(), ChildProcessError::Kind::timedOut);
    }
}

TEST(ChildProcessTest, TerminationHandlerGetsTheProcessAndSignalsStopAfterReaping)
{
    std::promise<std::shared_ptr<ChildProcess>> ended;
    auto process = ChildProcess::launch(
        shell("exec sleep 60"), nullptr,
        [&ended](const std::shared_ptr<ChildProcess>& process) { ended.set_value(process); });
    EXPECT_TRUE(process->isRunning());
    EXPECT_EQ(probeProcess(process->processIdentifier()), 0);
    ASSERT_TRUE(process->sendSignal(SIGTERM));
    auto reported = ended.get_future().get();
    EXPECT_EQ(reported, process);
    EXPECT_FALSE(process->isRunning());
    EXPECT_EQ(process->terminationReason(), ChildProcessTerminationReason::uncaughtSignal);
    EXPECT_EQ(process->terminationStatus(), SIGTERM);
    // Once reaped, the identifier may belong to anyone: nothing is sent any more.
    EXPECT_FALSE(process->sendSignal(SIGKILL));
}

TEST(ChildProcessTest, RemovedHandlersAreNotCalled)
{
    std::atomic<int> outputCalls = 0;
    std::atomic<int> terminationCalls = 0;
    // The child stops itself before it writes or ends (its standard input is /dev/null, so it cannot
    // be held by a read): its output and its end come only once it is continued, after the removal.
    auto process = ChildProcess::launch(
        shell("kill -STOP $$; echo late"), [&](std::string_view) { ++outputCalls; },
        [&](const std::shared_ptr<ChildProcess>&) { ++terminationCalls; });
    process->removeOutputHandler();
    process->removeTerminationHandler();
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(process->processIdentifier()), &info, WSTOPPED | WNOWAIT), 0);
    ASSERT_EQ(info.si_code, CLD_STOPPED);
    ASSERT_TRUE(process->sendSignal(SIGCONT));
    ASSERT_TRUE(process->waitUntilExit());
    ASSERT_TRUE(process->waitForEndOfOutput());
    EXPECT_EQ(process->terminationReason(), ChildProcessTerminationReason::exit);
    EXPECT_EQ(outputCalls, 0);
    EXPECT_EQ(terminationCalls, 0);
}

TEST(ProcessTableTest, ListsOwnChildWithItsCommandLineAndExecutable)
{
    const auto launch = shell("exec sleep 60", {"name", "--dir", "/some dir/with blank"});
    auto process = ChildProcess::launch(launch, nullptr, nullptr);
    // Until exec replaces it, the child is the shell; afterwards it is sleep with its own line. While
    // the kernel runs either exec, the command line reads empty for a moment: the table is read again
    // until the child shows a line (the guard only keeps a broken exec from hanging the test).
    std::vector<std::string> shellLine{launch.executable.string()};
    shellLine.insert(shellLine.end(), launch.arguments.begin(), launch.arguments.end());
    const std::vector<std::string> sleepLine{"sleep", "60"};
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<ProcessTableEntry> table;
    std::vector<ProcessTableEntry>::const_iterator found;
    do {
        table = readProcessTable(effectiveUserID());
        found = std::find_if(table.begin(), table.end(), [&](const ProcessTableEntry& entry) {
            return entry.processIdentifier == process->processIdentifier();
        });
        if (found == table.end() || !found->arguments.empty())
            break;
        std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < guard);
    process->sendSignal(SIGKILL);
    process->waitUntilExit();
    ASSERT_NE(found, table.end());
    EXPECT_EQ(found->ownerUID, effectiveUserID());
    EXPECT_GT(found->startTime, 0u);
    EXPECT_FALSE(found->executable.empty());
    EXPECT_TRUE(found->arguments == shellLine || found->arguments == sleepLine)
        << ::testing::PrintToString(found->arguments);
}

TEST(ProcessTableTest, UnreadableTableIsAnErrorNotAnEmptyList)
{
    EXPECT_THROW(readProcessTable(std::nullopt, "/nonexistent-proc"), ProcessTableError);
}

TEST(ProcessTableTest, ReadsAFakeTableAndSkipsProcessesThatVanished)
{
    test::TemporaryDirectory proc;
    const auto addProcess = [&](const std::string& pid, const std::string& cmdline, const std::string& stat) {
        std::filesystem::create_directories(proc.path() / pid);
        writeFileAtomically(proc.path() / pid / "cmdline", cmdline);
        writeFileAtomically(proc.path() / pid / "stat", stat);
    };
    addProcess("4711", std::string("/opt/b/duv3ozodozu\0--dir\0/d\0", 28),
               "4711 (duv3oz) odd) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 987654 20");
    std::filesystem::create_directories(proc.path() / "4712"); // ended between listing and reading
    std::filesystem::create_directories(proc.path() / "self");
    const auto table = readProcessTable(std::nullopt, proc.path());
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].processIdentifier, 4711);
    EXPECT_EQ(table[0].startTime, 987654u);
    EXPECT_EQ(table[0].arguments, (std::vector<std::string>{"/opt/b/duv3ozodozu", "--dir", "/d"}));
}

// A look for one program's processes reads no more of the others than the file they run: a process
// whose state would not be understood is an error of the whole table, and of a look that takes it,
// but not of a look for another program.
TEST(ProcessTableTest, ALookForOneProgramReadsOnlyTheExecutableOfTheOthers)
{
    test::TemporaryDirectory proc;
    const auto addProcess = [&](const std::string& pid, const std::string& executable,
                                const std::string& stat) {
        std::filesystem::create_directories(proc.path() / pid);
        std::filesystem::create_symlink(executable, proc.path() / pid / "exe");
        writeFileAtomically(proc.path() / pid / "cmdline", executable + std::string(1, '\0'));
        writeFileAtomically(proc.path() / pid / "stat", stat);
    };
    addProcess("4711", "/opt/b/duv3ozodozu",
               "4711 (duv3ozodozu) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 987654 20");
    addProcess("4712", "/usr/bin/other", "4712 (other");
    const auto runsTheDaemon = [](const std::filesystem::path& executable) {
        return executable.filename() == "duv3ozodozu";
    };
    const auto table = readProcessTable(std::nullopt, proc.path(), runsTheDaemon);
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].processIdentifier, 4711);
    EXPECT_EQ(table[0].executable, "/opt/b/duv3ozodozu");
    EXPECT_EQ(table[0].startTime, 987654u);
    EXPECT_EQ(table[0].arguments, (std::vector<std::string>{"/opt/b/duv3ozodozu"}));
    EXPECT_THROW(readProcessTable(std::nullopt, proc.path()), ProcessTableError);
    EXPECT_THROW(readProcessTable(std::nullopt, proc.path(),
                                  [](const std::filesystem::path& executable) {
                                      return executable.filename() == "other";
                                  }),
                 ProcessTableError);
}

TEST(ProcessTableTest, SignalsOnlyTheListedProcess)
{
    auto process = ChildProcess::launch({"/bin/sleep", {"60"}, {}, {}}, nullptr, nullptr);
    // The spawn returns while the kernel may still be filling in the new program's command line,
    // which reads empty until then; under load that can outlast any count of attempts. An entry
    // listed in that moment rightly no longer matches once it is filled in, so the test lists the
    // child once its own command line shows. The guard only keeps a broken exec from hanging the
    // test.
    const std::vector<std::string> expected{"/bin/sleep", "60"};
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::optional<ProcessTableEntry> listed;
    do {
        listed = readProcessTableEntry(process->processIdentifier());
        if (!listed || listed->arguments == expected)
            break;
        std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < guard);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->arguments, expected);
    auto changed = *listed;
    changed.startTime += 1; // as if the identifier had been given to another process
    EXPECT_EQ(signalListedProcess(changed, SIGKILL), ESRCH);
    EXPECT_TRUE(process->isRunning());
    EXPECT_EQ(signalListedProcess(*listed, SIGKILL), 0);
    ASSERT_TRUE(process->waitUntilExit());
    EXPECT_EQ(process->terminationStatus(), SIGKILL);
    EXPECT_EQ(probeProcess(process->processIdentifier()), ESRCH);
}

TEST(AtomicFileTest, WritesWithTheGivenModeAndReplacesWhole)
{
    test::TemporaryDirectory folder;
    const auto path = folder.path() / "secret.txt";
    writeFileAtomically(path, "first", 0644);
    writeFileAtomically(path, "second", 0600);
    EXPECT_EQ(readWholeFile(path), "second");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
    EXPECT_THROW(readWholeFile(folder.path() / "missing"), std::filesystem::filesystem_error);
}

} // namespace
} // namespace tess
