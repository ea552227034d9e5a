// The program itself, as scripts/run starts it: it launches the local daemon through the supervisor,
// SIGTERM or SIGINT stop the daemon before the program ends, and a second start launches a fresh
// daemon instead of adopting anything left behind. Without a session bus, a second start and the file
// manager's actions still reach the running program.
#include "core/TessellariumActivityLogFile.h"
#include "platform/EventLoop.h"
#include "platform/Plist.h"
#include "platform/base/Paths.h"
#include "platform/process/ChildProcess.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"
#include "renterd/supervisor/RenterdProcessTable.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace tess;
using namespace std::chrono_literals;

namespace {

// Cross-process: the daemon runs on the wall clock, so this waits on it, bounded by a guard.
bool waitFor(const std::function<bool()>& condition, std::chrono::seconds guard = 120s)
{
    const auto limit = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < limit) {
        if (condition())
            return true;
        test::drainEventLoop();
        std::this_thread::sleep_for(100ms);
    }
    return condition();
}

bool daemonAnswers(const std::string& address)
{
    const auto colon = address.rfind(':');
    httplib::Client client(address.substr(0, colon), std::stoi(address.substr(colon + 1)));
    client.set_connection_timeout(1);
    const auto response = client.Get("/api/bus/state");
    return response && (response->status == 200 || response->status == 401);
}

} // namespace

TEST(TessellariumProgramEndToEndTest, TheProgramRunsTheDaemonAndQuittingLeavesNoneRunning)
{
    test::TemporaryDirectory home;
    const auto support = home.path() / "Tessellarium";
    std::filesystem::create_directories(support);
    ::chmod(support.c_str(), 0700);
    // Guided setup's new-account choice, so the first start makes the seed and launches the daemon.
    const auto settings = plist::encodeBinary(plist::Value(
        plist::Dictionary{{"TessellariumGuidedSetupStartChoiceV1", plist::Value("newTessellarium")}}));
    {
        std::ofstream out(support / "Settings.plist", std::ios::binary);
        out.write(reinterpret_cast<const char*>(settings.data()),
                  static_cast<std::streamsize>(settings.size()));
    }
    ::chmod((support / "Settings.plist").c_str(), 0600);
    // The daemon on free ports of this test's own.
    RenterdLaunchConfigurationStore store(support / "Renterd", [] { return false; });
    auto configuration = store.currentLaunchConfiguration();
    configuration.httpAddress = "127.0.0.1:" + std::to_string(test::reserveLoopbackPort());
    configuration.s3Address = "127.0.0.1:" + std::to_string(test::reserveLoopbackPort());
    configuration = store.persistLaunchConfiguration(configuration);

    auto environment = currentProcessEnvironment();
    environment["TESSELLARIUM_HOME"] = home.path().string();
    environment["QT_QPA_PLATFORM"] = "offscreen";
    environment["TESSELLARIUM_RESOURCES"] = TESS_BUNDLE_RESOURCES_DIR;
    const std::filesystem::path program = std::filesystem::path(TESS_BUNDLE_BIN_DIR) / "tessellarium";

    std::vector<std::int32_t> daemonsSeen;
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        auto output = std::make_shared<std::string>();
        auto mutex = std::make_shared<std::mutex>();
        const auto process = ChildProcess::launch(
            {program, {}, std::nullopt, environment},
            [output, mutex](std::string_view chunk) {
                std::lock_guard lock(*mutex);
                output->append(chunk);
            },
            nullptr);
        const auto printed = [&] {
            std::lock_guard lock(*mutex);
            return *output;
        };
        std::vector<std::int32_t> daemons;
        ASSERT_TRUE(waitFor([&] {
            daemons = listMatchingDaemonProcessIdentifiers(configuration);
            return daemons.size() == 1 && daemonAnswers(configuration.httpAddress);
        })) << printed();
        // Each start launches its own daemon: the one before it is gone and is not adopted.
        EXPECT_EQ(std::count(daemonsSeen.begin(), daemonsSeen.end(), daemons.front()), 0);
        daemonsSeen.push_back(daemons.front());

        // A second copy over the same data, without a session bus to find the first through: it says
        // so and ends, and starts no daemon of its own.
        auto alone = environment;
        alone.erase("DBUS_SESSION_BUS_ADDRESS");
        auto secondOutput = std::make_shared<std::string>();
        const auto second = ChildProcess::launch(
            {program, {}, std::nullopt, alone},
            [secondOutput, mutex](std::string_view chunk) {
                std::lock_guard lock(*mutex);
                secondOutput->append(chunk);
            },
            nullptr);
        ASSERT_TRUE(second->waitUntilExit(std::chrono::milliseconds(30000)));
        EXPECT_EQ(second->terminationStatus(), 0);
        {
            std::lock_guard lock(*mutex);
            EXPECT_NE(secondOutput->find("Tessellarium is already running."), std::string::npos) << *secondOutput;
        }
        EXPECT_EQ(listMatchingDaemonProcessIdentifiers(configuration), daemons);

        // The file manager's restore action without a bus reaches the running program too, and says
        // the program's own answer: a folder that was never warped is not one to restore.
        auto actionOutput = std::make_shared<std::string>();
        const auto action = ChildProcess::launch(
            {program, {"--service", "restoreFromTessellarium", home.path().string()}, std::nullopt, alone},
            [actionOutput, mutex](std::string_view chunk) {
                std::lock_guard lock(*mutex);
                actionOutput->append(chunk);
            },
            nullptr);
        ASSERT_TRUE(action->waitUntilExit(std::chrono::milliseconds(30000)));
        action->waitForEndOfOutput(std::chrono::milliseconds(5000));
        EXPECT_EQ(action->terminationStatus(), 1);
        {
            std::lock_guard lock(*mutex);
            EXPECT_NE(actionOutput->find("Select a warped Tessellarium item to restore."), std::string::npos)
                << *actionOutput;
        }

        ASSERT_TRUE(process->sendSignal(signal));
        ASSERT_TRUE(process->waitUntilExit(std::chrono::milliseconds(60000))) << printed();
        // The program ended only after its daemon: nothing of this configuration runs now.
        EXPECT_TRUE(listMatchingDaemonProcessIdentifiers(configuration).empty());
        EXPECT_EQ(process->terminationReason(), ChildProcessTerminationReason::exit) << printed();
        EXPECT_EQ(process->terminationStatus(), 0) << printed();
    }
    signalMatchingDaemonsNow(configuration, true);
    test::runSync(waitForMatchingDaemonsToExit(configuration, 30s));

    // No start found a daemon to lose: none had run before it in this launch.
    std::ifstream activity(support / "Diagnostics" / TessellariumActivityLogFile::kFileName);
    const std::string logged((std::istreambuf_iterator<char>(activity)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(logged.empty());
    EXPECT_EQ(logged.find("The running renterd process is no longer available"), std::string::npos) << logged;
}
