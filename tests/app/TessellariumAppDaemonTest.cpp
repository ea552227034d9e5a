// The shell against the local daemon on real processes: the watchdog starts it through the supervisor
// and quitting stops it before the process would end.
#include "tests/app/AppShellFixture.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/PacedVirtualTime.h"

#include "platform/EventLoop.h"
#include "platform/base/Paths.h"
#include "renterd/seed/RenterdWalletSeedCustody.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"
#include "renterd/supervisor/RenterdProcessTable.h"

#include <csignal>
#include <unistd.h>

using namespace tess;
using namespace tess::test;
using namespace std::chrono_literals;

namespace {

// A new account chosen in guided setup, no seed yet (the start is asked for with a new seed), and the
// program's services with the daemon's addresses on free loopback ports.
RenterdLaunchConfiguration prepareNewAccountOnFreePorts(AppShellHarness& shell)
{
    shell.settings.setValue(plist::Value("newTessellarium"), TessellariumGuidedSetupStore::kStartChoiceKey);
    RenterdService::Collaborators collaborators;
    collaborators.applicationSupportDirectory = [] {
        return makeRenterdSharedFolder(paths::applicationSupport());
    };
    shell.makeServices(std::move(collaborators));
    auto defaults = shell.renterd->currentLaunchConfiguration();
    defaults.httpAddress = "127.0.0.1:" + std::to_string(test::reserveLoopbackPort());
    defaults.s3Address = "127.0.0.1:" + std::to_string(test::reserveLoopbackPort());
    return shell.renterd->persistLaunchConfiguration(defaults);
}

} // namespace

TEST(TessellariumAppDaemonTest, TheWatchdogStartsTheDaemonAndQuittingStopsItBeforeTheProcessEnds)
{
    ::setenv("TESSELLARIUM_RESOURCES", TESS_BUNDLE_RESOURCES_DIR, 0);
    AppShellHarness shell;
    resetActiveWalletSeedCache();
    auto time = std::make_unique<test::PacedVirtualTime>();
    const auto configuration = prepareNewAccountOnFreePorts(shell);

    auto& controller = shell.makeController();
    EXPECT_TRUE(controller.isStartupWatchdogRunning());
    ASSERT_TRUE(driveEventLoopUntilWithin([&] {
        const auto& state = shell.renterd->liveState.get();
        return state.isProcessRunning && state.isApiResponsive;
    })) << shell.renterd->liveState.get().currentOperationDescription;
    // The watchdog sees the running daemon at its next pass and ends.
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return !controller.isStartupWatchdogRunning(); }));
    const auto daemons = listMatchingDaemonProcessIdentifiers(configuration);
    ASSERT_EQ(daemons.size(), 1u);
    EXPECT_TRUE(readActiveWalletSeedPhrase());

    // Quit: the first request is cancelled while the daemon stops; the second goes through, and at
    // that moment no daemon runs any more.
    auto terminator = std::make_shared<RecordingTerminator>(controller);
    terminator->self = terminator;
    controller.setTerminationRequester(terminator);
    std::vector<std::int32_t> daemonsWhenTerminated{-1};
    controller.quitApplication();
    EXPECT_EQ(terminator->replies,
              std::vector<TessellariumTerminateReply>{TessellariumTerminateReply::cancel});
    EXPECT_FALSE(listMatchingDaemonProcessIdentifiers(configuration).empty() && terminator->terminated);
    ASSERT_TRUE(driveEventLoopUntilWithin([&] {
        if (terminator->terminated && daemonsWhenTerminated == std::vector<std::int32_t>{-1})
            daemonsWhenTerminated = listMatchingDaemonProcessIdentifiers(configuration);
        return terminator->terminated;
    }));
    EXPECT_TRUE(daemonsWhenTerminated.empty());
    EXPECT_EQ(terminator->replies, (std::vector<TessellariumTerminateReply>{
                                       TessellariumTerminateReply::cancel, TessellariumTerminateReply::now}));
    EXPECT_TRUE(std::any_of(shell.log.begin(), shell.log.end(),
                            [](const LogLine& line) { return line.message == "Stopping renterd."; }));

    // Whatever happened, no daemon outlives the test.
    signalMatchingDaemonsNow(configuration, true);
    runSync(waitForMatchingDaemonsToExit(configuration, 30s));
    shell.controller.reset();
    time.reset();
    resetActiveWalletSeedCache();
}

TEST(TessellariumAppDaemonTest, ADaemonThatDiesIsNoticedThroughTheLiveStateAndStartedAgain)
{
    ::setenv("TESSELLARIUM_RESOURCES", TESS_BUNDLE_RESOURCES_DIR, 0);
    AppShellHarness shell;
    resetActiveWalletSeedCache();
    auto time = std::make_unique<test::PacedVirtualTime>();
    const auto configuration = prepareNewAccountOnFreePorts(shell);
    auto& controller = shell.makeController();
    ASSERT_TRUE(driveEventLoopUntilWithin([&] {
        const auto& state = shell.renterd->liveState.get();
        return state.isProcessRunning && state.isApiResponsive && state.isConsensusSynced;
    })) << shell.renterd->liveState.get().currentOperationDescription;
    const auto first = listMatchingDaemonProcessIdentifiers(configuration);
    ASSERT_EQ(first.size(), 1u);

    // The program's own refresh keeps the record; the daemon dies without a word.
    bool sawOffline = false;
    auto watch = shell.renterd->liveState.subscribe(
        [&](const RenterdLiveState& state) { sawOffline = sawOffline || !state.isApiResponsive; });
    ASSERT_EQ(::kill(first.front(), SIGKILL), 0);
    ASSERT_TRUE(driveEventLoopUntilWithin([&] {
        const auto now = listMatchingDaemonProcessIdentifiers(configuration);
        const auto& state = shell.renterd->liveState.get();
        return sawOffline && now.size() == 1 && now.front() != first.front() && state.isApiResponsive &&
               state.isConsensusSynced;
    })) << shell.renterd->liveState.get().currentOperationDescription;
    EXPECT_FALSE(shell.renterd->liveState.get().lastErrorDescription);

    watch = Subscription();
    auto terminator = std::make_shared<RecordingTerminator>(controller);
    terminator->self = terminator;
    controller.setTerminationRequester(terminator);
    controller.quitApplication();
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return terminator->terminated; }));
    signalMatchingDaemonsNow(configuration, true);
    runSync(waitForMatchingDaemonsToExit(configuration, 30s));
    shell.controller.reset();
    time.reset();
    resetActiveWalletSeedCache();
}
