/*
 * Checks how the daemon's command line and environment are built, how its log, output and exit are
 * read, and how its processes are found and stopped. The pure functions are run through tables of
 * inputs and expected results, while the file checks work in temporary directories. The process
 * tests launch real child processes whose command lines carry a data directory, then list, signal
 * and await them under virtual time. The data directory links the parts: it is written into the
 * arguments at launch and is later what tells our daemon from another one.
 */
#include "renterd/supervisor/RenterdCommandLine.h"
#include "platform/TimeSource.h"
#include "platform/base/AtomicFile.h"
#include "platform/process/ChildProcess.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"
#include "renterd/supervisor/RenterdOutputCapture.h"
#include "renterd/supervisor/RenterdProcessTable.h"
#include "renterd/supervisor/RenterdRuntimeIdentity.h"
#include "tests/support/PacedVirtualTime.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tess {
namespace {

using namespace std::chrono_literals;

RenterdLaunchConfiguration configurationAt(const std::string& directory)
{
    return RenterdLaunchConfiguration::defaultConfiguration(directory);
}

TEST(RenterdCommandLineTest, ArgumentTable)
{
    auto configuration = configurationAt("/data/Renterd");
    // The trailing slash is deliberate input: the expected arguments and the log path hold the
    // directory without it, so the path is standardized before use.
    configuration.dataDirectoryPath = "/data/Renterd/";
    const std::vector<std::string> middle = {"--openui=false",
                                             "--dir",
                                             "/data/Renterd",
                                             "--http",
                                             "127.0.0.1:9980",
                                             "--bus.gatewayAddr",
                                             ":9981",
                                             "--s3.address",
                                             "127.0.0.1:8080",
                                             "--worker.uploadMaxMemory",
                                             "268435456",
                                             "--worker.downloadMaxMemory",
                                             "268435456",
                                             "--worker.uploadSectorTimeout",
                                             "5m",
                                             "--autopilot.migratorHealthCutoff",
                                             "0.75",
                                             "--autopilot.migratorUploadSectorTimeout",
                                             "5m",
                                             "--log.level",
                                             "warn"};
    // The three switches are passed to the builder, the first through the configuration. The
    // prefix goes before the fixed middle part and the suffix after it.
    struct Case {
        bool instant;
        bool noAutopilot;
        bool noLogFile;
        std::vector<std::string> prefix;
        std::vector<std::string> suffix;
    };
    const std::vector<Case> cases = {
        {true,
         true,
         false,
         {"--instant"},
         {"--log.file.path", "/data/Renterd/renterd.log", "--autopilot.enabled=false"}},
        {false, false, true, {}, {"--log.file.enabled=false"}},
        {true, false, true, {"--instant"}, {"--log.file.enabled=false"}},
        {false,
         true,
         false,
         {},
         {"--log.file.path", "/data/Renterd/renterd.log", "--autopilot.enabled=false"}},
    };
    for (const auto& c : cases) {
        configuration.usesInstantSync = c.instant;
        auto expected = c.prefix;
        expected.insert(expected.end(), middle.begin(), middle.end());
        expected.insert(expected.end(), c.suffix.begin(), c.suffix.end());
        const auto arguments = buildDaemonArguments(configuration, c.noAutopilot, c.noLogFile);
        // Whole vectors are compared, so the order of the arguments counts as well as their
        // presence.
        EXPECT_EQ(arguments, expected);
    }
    configuration.usesInstantSync = true;
    // The middle part holds 21 strings. Instant sync adds 1 and the log path with the disabled
    // autopilot adds 3, which gives 25; without instant sync and with the log file off only 1 is
    // added, which gives 22.
    EXPECT_EQ(buildDaemonArguments(configuration, true, false).size(), 25u);
    configuration.usesInstantSync = false;
    EXPECT_EQ(buildDaemonArguments(configuration, false, true).size(), 22u);
}

TEST(RenterdCommandLineTest, EnvironmentReplacesInheritedSecretsAndKeepsTheRest)
{
    // The inherited seed and memory limit both lose to the daemon's own values, while PATH passes
    // through. The whole map is compared, so a stray extra variable would fail the test too.
    const auto environment = buildDaemonEnvironment(
        {{"PATH", "/bin"}, {"RENTERD_SEED", "old"}, {"GOMEMLIMIT", "2GiB"}}, "pw", "seed");
    EXPECT_EQ(environment, (std::map<std::string, std::string>{{"GOMEMLIMIT", "1GiB"},
                                                               {"PATH", "/bin"},
                                                               {"RENTERD_API_PASSWORD", "pw"},
                                                               {"RENTERD_SEED", "seed"}}));
}

TEST(RenterdCommandLineTest, LogTrimKeepsTheTailFromALineBoundary)
{
    test::TemporaryDirectory folder;
    const auto log = folder.path() / "renterd.log";
    // The removed count is empty when the file was left alone; otherwise it is the number of bytes
    // cut from the front, including the rest of a line that the tail began in.
    struct Case {
        std::string contents;
        std::optional<std::uint64_t> removed;
        std::string kept;
    };
    // Threshold 10 bytes, tail 6 bytes.
    const std::vector<Case> cases = {
        {"0123456789", std::nullopt, "0123456789"},
        {"line one\nab\ncd\n", 12, "cd\n"},
        {"aaaaaaaaabcdefg", 9, "bcdefg"},
        {"aaaaaaaaa12345\n", 15, ""},
    };
    // Row one is exactly at the threshold and stays. Row two has 15 bytes, so the tail starts at
    // offset 9 with "ab\ncd\n"; it is cut after its first newline, which removes 12. Row three has
    // no newline in its tail, so all 6 bytes stay. In row four the only newline is the last byte,
    // so nothing is left.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contents);
        // The file is written anew with mode 0644 for each row, so the mode check below can tell a
        // trimmed file from an untouched one.
        writeFileAtomically(log, c.contents, 0644);
        EXPECT_EQ(trimDaemonLogFile(log, 10, 6), c.removed);
        EXPECT_EQ(readWholeFile(log), c.kept);
        struct stat info {};
        ::stat(log.c_str(), &info);
        // A trimmed log ends up readable and writable by its owner only, whatever its mode was
        // before; an untouched one keeps its mode.
        EXPECT_EQ(info.st_mode & 0777, c.removed ? 0600u : 0644u);
    }
    // A log that does not exist yet is no error: there is simply nothing to trim.
    EXPECT_EQ(trimDaemonLogFile(folder.path() / "missing.log"), std::nullopt);

    // The real limits, on a sparse file: exactly 64 MiB stays, one byte more keeps the last 8 MiB.
    const int fd = ::open(log.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kDaemonLogTrimThresholdBytes)), 0);
    EXPECT_EQ(trimDaemonLogFile(log), std::nullopt);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kDaemonLogTrimThresholdBytes + 1)), 0);
    ::close(fd);
    // The sparse file reads as zeros and has no newline, so the full tail is kept: 64 MiB + 1 - 8
    // MiB removes 58720257 bytes.
    EXPECT_EQ(trimDaemonLogFile(log), kDaemonLogTrimThresholdBytes + 1 - kDaemonLogKeptTailBytes);
    EXPECT_EQ(std::filesystem::file_size(log), kDaemonLogKeptTailBytes);
}

TEST(RenterdCommandLineTest, ExistingPrivateStateInspection)
{
    test::TemporaryDirectory root;
    const auto data = root.path() / "Tessellarium" / "Renterd";
    const auto warp = root.path() / "Zira";
    auto configuration = configurationAt(data.string());
    // With none of the folders present, the result equals a default state instead of being an
    // error.
    EXPECT_EQ(inspectExistingPrivateState(configuration, warp), RenterdExistingPrivateState{});

    std::filesystem::create_directories(data / "db");
    // The planted files are empty, so it is their presence and not their content that the
    // inspection goes by.
    writeFileAtomically(data / "db" / "db.sqlite-wal", "");
    std::filesystem::create_directories(root.path() / "Tessellarium" / "BackupEngine");
    writeFileAtomically(root.path() / "Tessellarium" / "BackupEngine" / "state", "");
    std::filesystem::create_directories(warp / "ManifestMirror");
    writeFileAtomically(warp / "ManifestMirror" / "m.JSON", "");
    configuration.generatedWalletAddress = "addr";
    auto state = inspectExistingPrivateState(configuration, warp);
    // The wallet address comes from the configuration, not from the disk.
    EXPECT_EQ(state, (RenterdExistingPrivateState{"addr", true, true, false, false}));

    std::filesystem::create_directories(data / "RecoveryBootstrap");
    // The mode is set explicitly because the umask would otherwise decide it. A folder that its
    // group can write to is refused, although its owner could read it.
    std::filesystem::permissions(data / "RecoveryBootstrap", std::filesystem::perms(0775));
    // The exception is caught by hand because its text is checked too; FAIL covers the case where
    // nothing is thrown.
    try {
        inspectExistingPrivateState(configuration, warp);
        FAIL() << "no refusal";
    } catch (const RenterdServiceError& error) {
        EXPECT_STREQ(error.what(),
                     "Existing Tessellarium account state is not a readable directory. Tessellarium "
                     "refused to create a different seed.");
    }
    std::filesystem::remove(data / "RecoveryBootstrap");
    // The link leads to a real, existing directory and is still refused, so the inspection must
    // look at the entry itself and not only at what it points to.
    std::filesystem::create_directory_symlink(root.path(), data / "RecoveryBootstrap");
    EXPECT_THROW(inspectExistingPrivateState(configuration, warp), RenterdServiceError);
}

TEST(RenterdOutputCaptureTest, LineSummaries)
{
    // The rows fit one rule: take the text after the last tab, then drop everything from the
    // opening brace of the JSON fields. In row two that last part is nothing but JSON, so the
    // summary is empty.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"2025-01-01T00:00:00Z\tINFO\tbus\tsyncing chain", "syncing chain"},
        {"2025-01-01\tINFO\tbus\tstarted\t{\"height\":5}", ""},
        {"node started {\"a\":1}", "node started"},
        {"plain message", "plain message"},
        {"\t\t", ""},
    };
    for (const auto& [line, summary] : cases)
        EXPECT_EQ(summarizeDaemonOutputLine(line), summary) << line;
    EXPECT_EQ(removeTerminalEscapeSequences("\x1b[1;32mgreen\x1b[0m and \x1b[K"), "green and ");
    // A sequence without its final letter is left in place; the missing part may still arrive with
    // the next chunk.
    EXPECT_EQ(removeTerminalEscapeSequences("\x1b[12"), "\x1b[12");
}

TEST(RenterdOutputCaptureTest, ScansLinesAcrossChunksAndDrivesTheStatusUntilTheAPIAnswers)
{
    RenterdOutputCapture capture;
    // No newline has arrived yet, so there is no finished line to report and the text waits in the
    // buffer.
    EXPECT_EQ(capture.handleDaemonOutputText("t\tINFO\tbus\tsyncing ", false), std::nullopt);
    // The first newline completes the line begun in the chunk before. The empty line after it does
    // not replace the status, and "partial" stays in the buffer.
    EXPECT_EQ(capture.handleDaemonOutputText("\x1b[1mblocks\x1b[0m\n\npartial", false), "syncing blocks");
    EXPECT_EQ(capture.pendingOutputBuffer(), "partial");
    // The chunk completes two lines, but the one about skipping Instant Sync is passed over, so
    // the line before it remains the status.
    EXPECT_EQ(capture.handleDaemonOutputText(
                  " line\nSkipping Instant Sync: Consensus Database Already Exists\n", false),
              "partial line");
    EXPECT_EQ(capture.latestProcessOutputDescription(), "partial line");
    // Once the API answers, a line no longer yields a new status, yet it is still remembered as
    // the latest output.
    EXPECT_EQ(capture.handleDaemonOutputText("api up\n", true), std::nullopt);
    EXPECT_EQ(capture.latestProcessOutputDescription(), "api up");

    capture.handleDaemonOutputText("failed to sync chain state after multiple attempts\n", true);
    capture.handleDaemonOutputText("missing block at index 0\n", true);
    // Each half of the message came on a line of its own. Only a single line with both halves
    // counts as the mismatch.
    EXPECT_FALSE(capture.didDetectConsensusCursorMismatchInCurrentLaunch());
    capture.handleDaemonOutputText(
        "Failed to sync chain state after multiple attempts: missing block at index 0\n", true);
    EXPECT_TRUE(capture.consumeConsensusCursorMismatch());
    // Consuming clears the flag, so one detection is acted on once.
    EXPECT_FALSE(capture.consumeConsensusCursorMismatch());
}

TEST(RenterdOutputCaptureTest, CleanExitAndExitTexts)
{
    RenterdOutputCapture capture;
    struct Case {
        std::optional<std::string> lastLine;
        int status;
        bool clean;
    };
    // Status 0 alone is not enough: the last line must be missing or one of the known closing
    // messages. A status other than 0 is not clean even after such a message, as the last row
    // shows.
    const std::vector<Case> cases = {
        {std::nullopt, 0, true},
        {"HTTP Server Shut Down Successfully", 0, true},
        {"t\tINFO\tautopilot\tautopilot is waiting on the bus", 0, true},
        {"something else", 0, false},
        {std::nullopt, 1, false},
        {"http server shut down successfully", 2, false},
    };
    for (const auto& c : cases) {
        // Clears the last line of the previous row, which would otherwise decide the result of a
        // row that has none.
        capture.resetForLaunch();
        if (c.lastLine)
            capture.handleDaemonOutputText(*c.lastLine + "\n", false);
        EXPECT_EQ(capture.isCleanDaemonExit(c.status), c.clean) << c.lastLine.value_or("(none)");
    }

    capture.resetForLaunch();
    const std::string first = "renterd exited with code 1.";
    EXPECT_EQ(capture.daemonExitDescription(1, 3, false, false),
              first +
                  " renterd failed during startup. Another process may already be using ports 9980, 9981, or "
                  "8080.");
    // The hint about the ports depends on the other arguments: it is given for 3 but not for 6,
    // and setting the last flag suppresses it even for 3.
    EXPECT_EQ(capture.daemonExitDescription(1, 6, false, false), first);
    EXPECT_EQ(capture.daemonExitDescription(1, 0, true, false), first);
    EXPECT_EQ(capture.daemonExitDescription(1, 3, false, true), first);
    // With a line of output at hand, that line is quoted in place of the guess about the ports.
    capture.handleDaemonOutputText("bind: address already in use\n", false);
    EXPECT_EQ(capture.daemonExitDescription(1, 3, false, false),
              first + " Last renterd output: bind: address already in use");

    capture.resetForLaunch();
    // The three numbers appear in the text as pid, status and reason, in this order.
    capture.recordLaunchFailureDiagnostic("termination handler", {4711, 9, 2});
    EXPECT_EQ(capture.latestLaunchFailureDiagnosticDescription(),
              "context=termination handler, pid=4711, status=9, reason=2, output=no process output");
    // The unfinished line is newer than "done", so it is the one quoted, with its color codes
    // removed, although no newline has ended it.
    capture.handleDaemonOutputText("done\nunfinished \x1b[31mtail", false);
    capture.recordLaunchFailureDiagnostic("API process-liveness check", {5, 1, 1});
    EXPECT_EQ(capture.latestLaunchFailureDiagnosticDescription(),
              "context=API process-liveness check, pid=5, status=1, reason=1, output=unfinished tail");
}

TEST(RenterdRuntimeIdentityTest, AcceptsOnlyTheExactBuild)
{
    const std::string commit = "0123abcd+feature-tags";
    // The same number that ArgumentTable expects for the two worker memory limits, so a daemon
    // started with other limits is not taken for ours.
    constexpr std::int64_t m = 268435456;
    struct Case {
        const char* version;
        std::string commit;
        std::int64_t upload;
        std::int64_t download;
        bool expected;
    };
    // Each row after the first changes one value. The longer commit shows that a matching
    // beginning is not enough, and the last row that even one byte less in a limit is refused.
    const std::vector<Case> cases = {
        {"v2.9.3", commit, m, m, true},        {"v2.9.2", commit, m, m, false},
        {"v2.9.3", commit + "x", m, m, false}, {"v2.9.3", commit, 2 * m, m, false},
        {"v2.9.3", commit, m, m - 1, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isExpectedRuntimeIdentity(c.version, c.commit, c.upload, c.download, commit), c.expected);
}

TEST(RenterdProcessTableTest, CommandLineMatchTable)
{
    const auto configuration = configurationAt("/home/u/data dir/Renterd");
    struct Case {
        std::vector<std::string> arguments;
        bool matches;
    };
    // The name is taken from the last path component of argv[0] without regard to case, so renterd
    // given as an argument to python3 does not count. The directory must equal the configured one
    // exactly: a longer name, a subfolder, a parent or a trailing slash fails. The search for
    // --dir does not parse other options, so it is found even where --http lacks its value.
    const std::vector<Case> cases = {
        {{"/opt/bundle/share/BundledDuv3Ozodozu/duv3ozodozu", "--instant", "--dir",
          "/home/u/data dir/Renterd", "--http", "127.0.0.1:9980"},
         true},
        {{"/usr/bin/RENTERD", "--dir", "/home/u/data dir/Renterd"}, true},
        {{"renterd", "--dir=/home/u/data dir/Renterd"}, true},
        {{"/usr/bin/renterd", "--dir", "/home/u/data dir/Renterd2"}, false},
        {{"/usr/bin/renterd", "--dir", "/home/u/data dir/Renterd/sub"}, false},
        {{"/usr/bin/renterd", "--dir", "/home/u/data dir/Renterd/"}, false},
        {{"/usr/bin/renterd", "--dir", "/home/u/data dir"}, false},
        {{"/usr/bin/renterd-old", "--dir", "/home/u/data dir/Renterd"}, false},
        {{"/usr/bin/python3", "renterd", "--dir", "/home/u/data dir/Renterd"}, false},
        {{"/usr/bin/renterd", "--http", "--dir", "/home/u/data dir/Renterd"}, true},
        {{"/usr/bin/renterd", "--dir"}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.arguments)
            shown += a + " ";
        EXPECT_EQ(isMatchingDaemonCommandLine(c.arguments, configuration), c.matches) << shown;
    }
    // The configuration's own path is standardized first.
    auto loose = configuration;
    // Only the configured path is standardized, not the one in the process table. That is enough
    // for daemons launched by us, since buildDaemonArguments writes the standardized form.
    loose.dataDirectoryPath = "/home/u/data dir/./Renterd/";
    EXPECT_TRUE(isMatchingDaemonCommandLine({"renterd", "--dir", "/home/u/data dir/Renterd"}, loose));

    ProcessTableEntry entry{
        4711, 1000, 1, "/opt/b/duv3ozodozu", {"duv3ozodozu", "--dir", "/home/u/data dir/Renterd"}};
    // The second field of the entry is the owner's user id, which must equal the last argument.
    // Name, directory and owner must agree together.
    EXPECT_TRUE(isMatchingDaemonProcess(entry, configuration, 1000));
    EXPECT_FALSE(isMatchingDaemonProcess(entry, configuration, 1001)); // another user's process
    entry.executable = "/usr/bin/python3";                             // only argv[0] claims the name
    EXPECT_FALSE(isMatchingDaemonProcess(entry, configuration, 1000));
}

// A stand-in daemon: a copy of the shell under the bundled daemon's name, so that the process table
// shows a daemon executable with our command line. With ignoreTerm it survives SIGTERM. It waits in a
// built-in read of a FIFO nobody opens for writing: a loop of external commands would fork copies of
// itself that carry its command line until they exec, and the table would rightly list them too.
class FakeDaemon {
public:
    // Returns only after the shell has printed its first output. Daemons sharing a folder also
    // share the copied shell and the FIFO, so each is created just once.
    FakeDaemon(const std::filesystem::path& folder, const std::string& dataDirectory, bool ignoreTerm)
    {
        const auto executable = folder / "duv3ozodozu";
        if (!std::filesystem::exists(executable))
            std::filesystem::copy_file("/bin/sh", executable);
        const auto never = folder / "never-written";
        if (!std::filesystem::exists(never) && ::mkfifo(never.c_str(), 0600) != 0)
            throw std::system_error(errno, std::generic_category(), "mkfifo");
        const std::string script = std::string(ignoreTerm ? "trap '' TERM; " : "") +
                                   "echo ready; while :; do read line < '" + never.string() + "'; done";
        // Output may arrive in several pieces, and setting a promise twice throws, hence the once
        // flag. Both are shared with the callback, which can still be called after the constructor
        // has returned.
        auto ready = std::make_shared<std::promise<void>>();
        auto once = std::make_shared<std::once_flag>();
        process = ChildProcess::launch(
            {executable, {"-c", script, "duv3ozodozu", "--dir", dataDirectory}, {}, {}},
            [ready, once](std::string_view) { std::call_once(*once, [&] { ready->set_value(); }); }, nullptr);
        // Signals are only meaningful once the shell has set up its trap.
        ready->get_future().wait();
    }
    // SIGKILL cannot be trapped, so even a daemon that ignores SIGTERM ends here and the wait
    // returns.
    ~FakeDaemon()
    {
        process->sendSignal(SIGKILL);
        process->waitUntilExit();
    }
    std::shared_ptr<ChildProcess> process;
};

TEST(RenterdProcessTableTest, FindsSignalsAndAwaitsRealDaemonsOfOneDataDirectoryOnly)
{
    test::TemporaryDirectory folder;
    VirtualClock::Install clock;
    const auto ours = configurationAt((folder.path() / "Renterd").string());
    // One directory name is the beginning of the other, so a match by prefix would wrongly catch
    // this daemon as well.
    const auto theirs = configurationAt((folder.path() / "Renterd2").string());
    FakeDaemon polite(folder.path(), ours.dataDirectoryPath, false);
    FakeDaemon stubborn(folder.path(), ours.dataDirectoryPath, true);
    FakeDaemon other(folder.path(), theirs.dataDirectoryPath, false);

    const auto ids = listMatchingDaemonProcessIdentifiers(ours);
    // Compared as sets because the order of the process table does not matter.
    EXPECT_EQ(
        std::set<std::int32_t>(ids.begin(), ids.end()),
        (std::set<std::int32_t>{polite.process->processIdentifier(), stubborn.process->processIdentifier()}));
    EXPECT_TRUE(test::runSync(isAnyMatchingDaemonRunning(ours)));
    EXPECT_TRUE(test::runSync(isMatchingDaemonProcessAlive(ours, polite.process->processIdentifier())));
    EXPECT_FALSE(test::runSync(isMatchingDaemonProcessAlive(ours, other.process->processIdentifier())));

    // The flag chooses SIGKILL over SIGTERM. The result tells whether there was a daemon to
    // signal, which is why the last call, with none left, returns false.
    EXPECT_TRUE(test::runSync(signalMatchingDaemons(ours, false)));
    polite.process->waitUntilExit();
    EXPECT_EQ(polite.process->terminationStatus(), SIGTERM);
    // The stubborn one ignores SIGTERM: the virtual clock runs the 10 s wait out at once.
    EXPECT_FALSE(test::runSync(waitForMatchingDaemonsToExit(ours, 10s)));
    EXPECT_TRUE(stubborn.process->isRunning());
    EXPECT_TRUE(test::runSync(signalMatchingDaemons(ours, true)));
    stubborn.process->waitUntilExit();
    EXPECT_TRUE(test::runSync(waitForMatchingDaemonsToExit(ours, 5s)));
    EXPECT_FALSE(test::runSync(signalMatchingDaemons(ours, false)));
    // The daemon of the other directory has outlived both rounds of signals.
    EXPECT_TRUE(other.process->isRunning());
}

TEST(RenterdProcessTableTest, TerminationEscalatesToSIGKILLAndRefusesStrangers)
{
    test::TemporaryDirectory folder;
    // Paced: the killed process needs real time to leave the table, which an automatic clock would
    // not give it before the 5 s wait after SIGKILL ran out.
    test::PacedVirtualTime time;
    const auto ours = configurationAt((folder.path() / "Renterd").string());
    FakeDaemon stubborn(folder.path(), ours.dataDirectoryPath, true);
    const auto start = now();
    test::runSync(terminateDaemonProcess(ours, stubborn.process->processIdentifier()));
    // The 10 s are the grace period after SIGTERM, measured in virtual time. A shorter span would
    // mean that SIGKILL was sent too early.
    EXPECT_GE(now() - start, 10s);
    stubborn.process->waitUntilExit();
    EXPECT_EQ(stubborn.process->terminationStatus(), SIGKILL);

    // A live process of the same user, but with neither the daemon's name nor a --dir. Its
    // identifier alone must not be enough to get it signalled.
    auto sleeper = ChildProcess::launch({"/bin/sleep", {"60"}, {}, {}}, nullptr, nullptr);
    try {
        test::runSync(terminateDaemonProcess(ours, sleeper->processIdentifier()));
        FAIL() << "a process that is not our daemon was signalled";
    } catch (const RenterdServiceError& error) {
        EXPECT_EQ(error.kind(), RenterdServiceError::Kind::terminationSignalFailed);
    }
    EXPECT_TRUE(sleeper->isRunning());
    // There is no FakeDaemon here to clean up, so the test must end the process itself.
    sleeper->sendSignal(SIGKILL);
    sleeper->waitUntilExit();
}

} // namespace
} // namespace tess
