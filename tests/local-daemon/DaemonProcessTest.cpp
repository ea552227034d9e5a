#include "DaemonTestSupport.h"

#include "local-daemon/WalletSeed.h"
#include "platform/base/Bip39.h"
#include "platform/base/DaemonBuildIdentity.h"

#include <chrono>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sstream>

using namespace tess::localdaemon;
using namespace tess::localdaemon::test;

namespace {

std::string lastLine(const std::string& output)
{
    std::istringstream in(output);
    std::string line, last;
    while (std::getline(in, line))
        if (!line.empty())
            last = line;
    return last;
}

// A download on its own thread; `started` is kept when its answer's head arrives (with the status it
// gives), and the future gives the whole body.
std::future<std::string> downloadTellingItsHead(std::unique_ptr<httplib::Client> client, std::string path,
                                                std::promise<int>& started)
{
    return std::async(std::launch::async, [client = std::move(client), path = std::move(path), &started] {
        std::string body;
        client->Get(
            path,
            [&](const httplib::Response& res) {
                started.set_value(res.status);
                return true;
            },
            [&](const char* data, std::size_t size) {
                body.append(data, size);
                return true;
            });
        return body;
    });
}

} // namespace

TEST(DaemonProcess, SeedCommandPrintsAPhraseAndItsAddress)
{
    const ProcessResult result = runDaemonCommand({"seed"}, {{"RENTERD_SEED", "\x01unset"}});
    ASSERT_EQ(result.exitStatus, 0) << result.output;
    std::istringstream in(result.output);
    std::string line, phrase, address;
    while (std::getline(in, line)) {
        if (line.rfind("Recovery Phrase:", 0) == 0)
            phrase = line.substr(std::string("Recovery Phrase:").size());
        if (line.rfind("Address", 0) == 0)
            address = line.substr(std::string("Address").size());
    }
    phrase.erase(0, phrase.find_first_not_of(' '));
    address.erase(0, address.find_first_not_of(' '));
    EXPECT_TRUE(tess::bip39::isValidMnemonic(phrase)) << phrase;
    EXPECT_EQ(std::count(phrase.begin(), phrase.end(), ' '), 11);
    // The printed address is the one the daemon reports when started with that phrase.
    EXPECT_EQ(address, walletSeedFromPhrase(phrase).address);
    EXPECT_EQ(address.size(), 76U);
}

TEST(DaemonProcess, RefusedCommandLinesExitAsTheRealDaemonDoes)
{
    struct Case {
        std::vector<std::string> arguments;
        std::map<std::string, std::string> environment;
        int status;
        std::string phrase;
    };
    const std::string seed = freshSeedPhrase();
    const std::vector<Case> cases = {
        {{"--no-such-flag"}, {}, 2, "flag provided but not defined: -no-such-flag"},
        {{"--worker.uploadMaxMemory", "lots"},
         {},
         2,
         "invalid value \"lots\" for flag -worker.uploadMaxMemory"},
        {{"--worker.uploadSectorTimeout", "5 minutes"}, {}, 2, "-worker.uploadSectorTimeout"},
        {{"--openui=maybe"}, {}, 2, "invalid boolean value \"maybe\" for -openui"},
        {{"--http"}, {}, 2, "flag needs an argument: -http"},
        {{"--dir", "x", "--http", "127.0.0.1:0"},
         {{"RENTERD_API_PASSWORD", "\x01unset"}, {"RENTERD_SEED", seed}},
         1,
         "RENTERD_API_PASSWORD"},
        // An empty password would let in anyone who sends an empty one.
        {{"--dir", "x", "--http", "127.0.0.1:0"},
         {{"RENTERD_API_PASSWORD", ""}, {"RENTERD_SEED", seed}},
         1,
         "failed to read API password: RENTERD_API_PASSWORD is empty"},
        {{"--dir", "x", "--http", "127.0.0.1:0"},
         {{"RENTERD_API_PASSWORD", "pw"}, {"RENTERD_SEED", "abandon abandon abandon"}},
         1,
         "failed to load wallet seed"},
    };
    for (const Case& c : cases) {
        const ProcessResult result = runDaemonCommand(c.arguments, c.environment);
        EXPECT_EQ(result.exitStatus, c.status) << c.arguments.front() << ": " << result.output;
        EXPECT_NE(result.output.find(c.phrase), std::string::npos) << result.output;
    }
}

// A misspelt word of the seed is never printed (the program shows the daemon's console as status
// text): the message says where the word stands.
TEST(DaemonProcess, AMisspeltSeedWordIsNamedByItsPositionOnly)
{
    std::vector<std::string> words;
    std::istringstream phrase(freshSeedPhrase());
    for (std::string word; phrase >> word;)
        words.push_back(word);
    ASSERT_EQ(words.size(), 12U);
    for (std::size_t position : {1U, 7U, 12U}) {
        std::vector<std::string> misspelt = words;
        misspelt[position - 1] = "qzxv" + words[position - 1];
        std::string seed;
        for (const auto& word : misspelt)
            seed += (seed.empty() ? "" : " ") + word;
        const ProcessResult result =
            runDaemonCommand({"--dir", "x", "--http", "127.0.0.1:0"},
                             {{"RENTERD_API_PASSWORD", "pw"}, {"RENTERD_SEED", seed}});
        EXPECT_EQ(result.exitStatus, 1) << result.output;
        EXPECT_NE(result.output.find("Word " + std::to_string(position) +
                                     " of the recovery phrase is not in the word list."),
                  std::string::npos)
            << result.output;
        EXPECT_EQ(result.output.find("qzxv"), std::string::npos) << "the misspelt word was printed";
    }
}

TEST(DaemonProcess, TerminationEndsWithTheShutdownLineAndStatusZero)
{
    TemporaryDirectory dir;
    DaemonProcess daemon(DaemonProcess::Settings::in(dir.path()));
    ASSERT_EQ(daemon.get("/api/bus/state")->status, 200);
    EXPECT_EQ(daemon.terminate(), 0);
    const std::string last = lastLine(daemon.output());
    // The supervisor takes the last tab-separated field of the last line as the summary.
    const std::string summary = last.substr(last.rfind('\t') + 1);
    EXPECT_EQ(summary, "http server shut down successfully");
}

// A stop must not wait for clients: a supervisor kills a daemon that takes ten seconds, and then never
// sees the shut-down line. The bound is generous for a loaded machine yet below the daemon's 5 s
// keep-alive time-out, so an idle connection that is merely waited out still fails the test.
void expectPromptCleanStop(DaemonProcess& daemon)
{
    const std::optional<int> status = daemon.terminateWithin(std::chrono::seconds(4));
    ASSERT_TRUE(status.has_value()) << "still running, killed: " << daemon.output();
    EXPECT_EQ(*status, 0) << daemon.output();
    EXPECT_TRUE(lastLine(daemon.output()).ends_with("\tINFO\tnode\thttp server shut down successfully"))
        << daemon.output();
}

TEST(DaemonProcess, AnIdleKeepAliveConnectionDoesNotDelayTheStop)
{
    TemporaryDirectory dir;
    DaemonProcess daemon(DaemonProcess::Settings::in(dir.path()));
    auto client = daemon.client();
    ASSERT_TRUE(client->is_socket_open() == false);
    auto res = client->Get("/api/bus/state");
    ASSERT_TRUE(res && res->status == 200);
    // The connection stays open and idle, as the program's own pollers keep theirs.
    ASSERT_TRUE(client->is_socket_open());
    expectPromptCleanStop(daemon);
}

TEST(DaemonProcess, ADownloadHeldByPausedBandwidthDoesNotHoldTheStop)
{
    TemporaryDirectory dir;
    DaemonProcess daemon(DaemonProcess::Settings::in(dir.path()));
    daemon.prepareForUploads();
    // Longer than one piece of a streamed answer: a stop that keeps the download's first piece but not
    // the rest shows as a short body, not only a stop that lands before the first piece.
    const std::string bytes = patternBytes((9U << 20) + 12345, 7);
    ASSERT_EQ(daemon.putBytes("/api/worker/object/held.bin?bucket=tessellarium", bytes)->status, 200);
    ASSERT_EQ(daemon.post("/api/test/slabbuffers/flush", Json{{"includeIncomplete", true}})->status, 200);
    ASSERT_EQ(daemon
                  .put("/api/worker/settings/bandwidth",
                       Json{{"uploadBytesPerSecond", 0}, {"downloadBytesPerSecond", 0}, {"paused", true}})
                  ->status,
              200);

    // The download's answer has begun (its headers arrived) and its body now waits for the bandwidth.
    std::promise<int> started;
    auto download =
        downloadTellingItsHead(daemon.client(), "/api/worker/object/held.bin?bucket=tessellarium", started);
    ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    expectPromptCleanStop(daemon);
    // Let go rather than cut off: the running download still gets its whole body.
    const std::string received = download.get();
    EXPECT_EQ(received.size(), bytes.size());
    EXPECT_TRUE(received == bytes);
}

// While host reads wait for the bandwidth, a download's head still comes before its body, whether the
// body is one small read (which otherwise goes out with its head) or is read ahead in chunks; once the
// bandwidth flows again the whole body follows, and a download after it comes whole.
TEST(DaemonProcess, ADownloadWaitingForTheBandwidthSendsItsHeadFirst)
{
    TemporaryDirectory dir;
    DaemonProcess daemon(DaemonProcess::Settings::in(dir.path()));
    daemon.prepareForUploads();
    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"one-small-read", patternBytes(5000, 3)},
        {"read-ahead-in-chunks", patternBytes((1U << 20) + 777, 4)},
    };
    for (const Case& c : cases)
        ASSERT_EQ(daemon.putBytes("/api/worker/object/" + std::string(c.name) + "?bucket=tessellarium", c.bytes)
                      ->status,
                  200);
    // On hosts, where reads wait for the bandwidth (a slab buffer's do not).
    ASSERT_EQ(daemon.post("/api/test/slabbuffers/flush", Json{{"includeIncomplete", true}})->status, 200);
    auto bandwidth = [&](bool paused) {
        return daemon
            .put("/api/worker/settings/bandwidth",
                 Json{{"uploadBytesPerSecond", 0}, {"downloadBytesPerSecond", 0}, {"paused", paused}})
            ->status;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(bandwidth(true), 200);
        std::promise<int> started;
        auto download = downloadTellingItsHead(
            daemon.client(), "/api/worker/object/" + std::string(c.name) + "?bucket=tessellarium", started);
        auto head = started.get_future();
        ASSERT_EQ(head.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(head.get(), 200);
        ASSERT_EQ(bandwidth(false), 200);
        EXPECT_TRUE(download.get() == c.bytes);
        auto again = daemon.get("/api/worker/object/" + std::string(c.name) + "?bucket=tessellarium");
        ASSERT_TRUE(again);
        EXPECT_EQ(again->status, 200);
        EXPECT_TRUE(again->body == c.bytes);
    }
}

TEST(DaemonProcess, IdentityEchoesTheBuildSettingsAndMemoryFlags)
{
    TemporaryDirectory dir;
    DaemonProcess daemon(DaemonProcess::Settings::in(dir.path()));
    const Json state = daemon.getJson("/api/bus/state");
    EXPECT_EQ(state["version"], std::string(tess::daemonbuild::kVersion));
    EXPECT_EQ(state["commit"], std::string(tess::daemonbuild::kBuildIdentifier));
    EXPECT_EQ(std::string(tess::daemonbuild::kBuildIdentifier).size(), 153U);
    EXPECT_EQ(state["network"], "mainnet");
    const Json memory = daemon.getJson("/api/worker/memory");
    EXPECT_EQ(memory["upload"]["total"], 268435456ULL);
    EXPECT_EQ(memory["download"]["total"], 268435456ULL);
    const Json wallet = daemon.getJson("/api/bus/wallet");
    EXPECT_EQ(wallet["address"], walletSeedFromPhrase(daemon.settings().seed).address);

    // Other memory flags are echoed as given, so the program can tell a foreign daemon apart.
    TemporaryDirectory other;
    DaemonProcess second(
        DaemonProcess::Settings::in(other.path(), {"--worker.uploadMaxMemory", "536870912"}));
    EXPECT_EQ(second.getJson("/api/worker/memory")["upload"]["total"], 536870912ULL);
}

TEST(DaemonProcess, InstantSyncOverAnExistingConsensusDatabaseSaysSo)
{
    TemporaryDirectory dir;
    DaemonProcess(DaemonProcess::Settings::in(dir.path())).terminate();
    ASSERT_TRUE(std::filesystem::exists(dir.path() / "data" / "consensus.db"));
    DaemonProcess daemon(DaemonProcess::Settings::in(dir.path(), {"--instant"}));
    EXPECT_NE(daemon.output().find("skipping instant sync: consensus database already exists"),
              std::string::npos);
    TemporaryDirectory fresh;
    DaemonProcess clean(DaemonProcess::Settings::in(fresh.path(), {"--instant"}));
    EXPECT_EQ(clean.output().find("skipping instant sync"), std::string::npos);
}

TEST(DaemonProcess, LogFileReceivesLinesAndStaysPrivate)
{
    TemporaryDirectory dir;
    DaemonProcess daemon(DaemonProcess::Settings::in(dir.path()));
    auto res = daemon.post("/api/test/log", Json{{"level", "warn"},
                                                 {"component", "worker"},
                                                 {"message", "failed to upload packed slab"},
                                                 {"context", {{"error", "account requires resync"}}}});
    ASSERT_EQ(res->status, 200);
    daemon.terminate();
    std::ifstream in(dir.path() / "data" / "renterd.log");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find(
                  "WARN\tworker\tfailed to upload packed slab\t{\"error\":\"account requires resync\"}"),
              std::string::npos)
        << text.str();
    const auto perms = std::filesystem::status(dir.path() / "data" / "renterd.log").permissions();
    EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);
}
