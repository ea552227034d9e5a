// Where no session bus runs, the on-demand files' process tells the running program of each open
// through the program's own socket, so the window follows an open of a marker folder's file at once
// and not at its next poll. Walked over the program's controller and control window, over the local
// daemon the test starts on 127.0.0.1 and the real on-demand file system mounted by the bundle's
// extension, a process of its own. The poll runs on the program's virtual clock, which the walk never
// moves: news that came only with the poll would never come.
#include "tests/app/AppShellFixture.h"
#include "tests/app/BundledFileProviderExtension.h"
#include "tests/app/ProgramPathWalkFixture.h"
#include "tests/app/ProgramWindowWalk.h"
#include "tests/app/WindowWidgets.h"
#include "tests/support/FileContents.h"
#include "tests/support/TemporaryDirectory.h"

#include "app/TessellariumAppComposition.h"
#include "app/TessellariumAppController.h"
#include "app/TessellariumInstanceChannel.h"
#include "app/TessellariumWarpRecoveryManifests.h"
#include "platform/fileprovider/MountedManager.h"
#include "platform/notifications/ProgramSocket.h"
#include "renterd/supervisor/RenterdConnectionSnapshot.h"
#include "warp-shared/TessellariumWarpSharedHandoff.h"
#include "warp-shared/TessellariumWarpSharedLocations.h"
#include "warp/TessellariumWarpController.h"

#include <QCoreApplication>
#include <QPushButton>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace tess::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kOpening = "Opening the selected warped file.";

// The program's composition with its Zira side over the real mount, and its own socket listening where
// the mount's process is told to find it, as the program's start arranges both.
struct MarkerFolderNewsWithoutABusWalk : ProgramPathWalk {
    MemorySettings warpSettings;
    std::unique_ptr<fileprovider::MountedManager> domainManager;
    std::unique_ptr<TessellariumWarpController> warp;
    std::unique_ptr<TessellariumInstanceChannel> channel;
    fs::path warpRoot;
    fs::path mountPoint;
    fs::path programSocket;
    bool started = false;

    void composeServices(TessellariumAppServices& services) override
    {
        warpRoot = sharedWarpRootURL();
        mountPoint = root.path() / "CloudStorage" / "Tessellarium-Tessellarium";
        programSocket = TessellariumInstanceChannel::socketPath(root.path());
        domainManager = std::make_unique<fileprovider::MountedManager>(fileprovider::MountOptions{
            bundledFileProviderExtension(), mountPoint, warpRoot, root.path() / "FileProviderCache",
            root.path() / "Diagnostics", programSocket});
        auto warpServices = makeProgramWarpControllerServices(
            [this] { return warpRoot; }, warpSettings, TessellariumOperationGate::shared(), coordinator,
            *freezeGate, TessellariumInternetUsageService::shared(), engine.get(), service.get(),
            domainManager.get(), [](const std::string&, const std::string&, const std::string&) {});
        warpServices.fileProviderDomainFolder = [this] { return mountPoint / "Warped Files"; };
        warp = std::make_unique<TessellariumWarpController>(std::move(warpServices));
        installWarpRecoveryManifests(*engine, [this]() -> TessellariumWarpController& { return *warp; });
        writeWarpConnectionSnapshot(configuration, password(), std::chrono::system_clock::now(), warpRoot);
        services.warp = warp.get();
    }

    void SetUp() override
    {
        if (!fs::exists("/dev/fuse"))
            GTEST_SKIP() << "/dev/fuse is missing: the on-demand file system cannot be mounted here.";
        // No bus for the mount's process either: the socket is the only way left to the program.
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        started = true;
        ProgramPathWalk::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        channel = std::make_unique<TessellariumInstanceChannel>(
            programSocket, controller->instanceChannelHandlers(), ::geteuid());
        ASSERT_EQ(channel->listen(), std::nullopt);
    }

    void TearDown() override
    {
        if (!started)
            return;
        channel.reset();
        controller.reset();
        drainEventLoop();
        coordinator.cancelAll();
        driveEventLoopUntil([&] { return !coordinator.isExecutingJob(); });
        warp.reset();
        domainManager.reset();
        ProgramPathWalk::TearDown();
    }
};

TEST_F(MarkerFolderNewsWithoutABusWalk, TheWindowShowsAnOpenOfAMarkerFoldersFileWhileItRunsAndItsEndAtOnce)
{
    controller->didFinishLaunching();
    drainEventLoop();
    ASSERT_FALSE(backUpNow().empty());
    mineAndRunRecoveryMaintenance();
    ASSERT_EQ(runSync(checkpoints()->refreshRecoveryAnchorStatus({})), "confirmed");
    const auto letters = folder / "Letters";
    const std::string bytes(50'000, 'r');
    writeFileBytes(letters / "report.txt", bytes);
    (void)runSync(warp->warpFolder(letters));
    const auto mounted = fileProviderDomainItemURL(letters.string(), mountPoint / "Warped Files");
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] { return domainManager->isMounted() && fs::exists(mounted / "report.txt"); }, 60s));

    // The person opens the window from the tray and then the file through the marker folder's link.
    controller->presentMainWindow();
    drainEventLoop();
    ASSERT_TRUE(view->isVisible());
    ASSERT_EQ(islandStatus(view).find(kOpening), std::string::npos) << islandStatus(view);
    std::atomic<bool> opened = false;
    std::string read;
    std::thread reader([&] {
        std::ifstream in(letters / "report.txt", std::ios::binary);
        std::stringstream contents;
        contents << in.rdbuf();
        read = contents.str();
        opened = true;
    });
    // The on-demand files keep the opening state on screen for a moment at least, also after a quick
    // open has handed the bytes over: the island says it.
    EXPECT_TRUE(driveEventLoopUntilWithin(
        [&] { return islandStatus(view).find(kOpening) != std::string::npos; }, 60s))
        << "the window did not show the open: " << islandStatus(view);
    reader.join();
    EXPECT_TRUE(opened);
    EXPECT_EQ(read, bytes);
    // Once the file is open the island leaves it, also without the poll.
    EXPECT_TRUE(driveEventLoopUntilWithin(
        [&] { return islandStatus(view).find(kOpening) == std::string::npos; }, 60s))
        << islandStatus(view);
}

// The program's socket takes the two wake-ups its other processes post, and nothing else, from a
// process of its own user only: they reach the program's observers as from the bus.
TEST(ProgramSocketNotice, TheProgramTakesItsTwoWakeUpsFromItsOwnUserOnly)
{
    ::setenv("TESSELLARIUM_RESOURCES", TESS_BUNDLE_RESOURCES_DIR, 0);
    AppShellHarness shell;
    shell.makeServices();
    auto& controller = shell.makeController();
    TemporaryDirectory home;
    const auto socket = TessellariumInstanceChannel::socketPath(home.path());
    struct Row {
        std::string name;
        bool taken;
    };
    const std::vector<Row> rows{{kFileProviderMaterializationNotificationName, true},
                                {kFinderHandoffNotificationName, true},
                                {"io.quorvatel.Tessellarium.systemDidWake", false},
                                {"", false}};
    std::vector<std::string> observed;
    std::vector<NotificationObservation> observations;
    for (const auto& row : rows)
        observations.push_back(
            shell.notifications->observe(row.name, [&](const DistributedNotification& notification) {
                observed.push_back(notification.name);
            }));
    for (const bool sameUser : {true, false}) {
        observed.clear();
        TessellariumInstanceChannel channel(socket, controller.instanceChannelHandlers(),
                                            sameUser ? ::geteuid() : ::geteuid() + 1);
        ASSERT_EQ(channel.listen(), std::nullopt);
        std::vector<std::string> expected;
        for (const auto& row : rows) {
            // Sent and gone: the process that tells never waits for the program's turn.
            EXPECT_TRUE(program_socket::notify(socket, row.name, 1s)) << row.name;
            if (row.taken && sameUser)
                expected.push_back(row.name);
        }
        // The connections are served in turn at the program's turns of its loop: once a reopen asked
        // from another thread after them has its end (an answer, or the door closed on another user),
        // every one before it has been taken or dropped.
        std::atomic<bool> asked = false;
        std::thread asker([&] {
            (void)TessellariumInstanceChannel::reopen(socket, 5000ms);
            asked = true;
        });
        while (!asked)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        asker.join();
        drainEventLoop();
        EXPECT_EQ(observed, expected) << (sameUser ? "same user" : "another user");
    }
    // Nobody listening, or not a socket at all: not told, and the bus is left to carry it.
    EXPECT_FALSE(program_socket::notify(socket, kFileProviderMaterializationNotificationName, 1s));
    std::ofstream(home.path() / "plain").put('x');
    EXPECT_FALSE(
        program_socket::notify(home.path() / "plain", kFileProviderMaterializationNotificationName, 1s));
}

} // namespace
} // namespace tess::test
