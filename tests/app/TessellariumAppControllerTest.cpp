/*
 * Drives the application controller through launch, daemon start decisions, Finder handoffs, tray
 * drawing, quitting, relaunching and waking, and tests several smaller services on their own. The
 * controller tests share one shape: an AppShellHarness is filled with stored settings and flags,
 * makeServices builds the services from them, and then the controller is made. Settings have to be
 * in place before makeServices, since the services start from them. Where timing matters a manual
 * VirtualClock is installed first, and the test moves it and then runs the event loop so that work
 * now due can happen. Results are read from the controller's launch trace, the harness log,
 * published states and files left on disk.
 */
#include "renterd/seed/RenterdSeedCustody.h"
#include "renterd/seed/RenterdWalletSeedCustody.h"
#include "tests/app/AppShellFixture.h"

#include "app/TessellariumAppComposition.h"
#include "app/TessellariumFinderServiceProvider.h"
#include "app/TessellariumMCPServer.h"
#include "app/TessellariumUpdateService.h"
#include "app/setup/TessellariumInstallLabCommandRunner.h"
#include "app/setup/TessellariumSeedRecoveryFailureKinds.h"
#include "core/BackupEngineError.h"
#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/UUID.h"
#include "engine/controller/BackupEngineController.h"
#include "platform/EventLoop.h"
#include "platform/update/AppcastFeed.h"
#include "tests/app/AppShellEngine.h"
#include "tests/support/BackupEngineControllerTestAccess.h"

#include <nlohmann/json.hpp>

#include <QImage>
#include <QLabel>
#include <QTimer>
#include <QWidget>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace tess;
using namespace tess::test;
using namespace std::chrono_literals;

namespace {

// Gives the trace from the first occurrence of a step to its end, so {"init", "a", "b"} cut at "a"
// gives {"a", "b"}. When the step was never recorded, find returns end() and the result is empty,
// so the comparison in the test fails instead of reading past the trace.
std::vector<std::string> stepsFrom(const std::vector<std::string>& trace, const std::string& first)
{
    const auto found = std::find(trace.begin(), trace.end(), first);
    return {found, trace.end()};
}

} // namespace

// Each delayed step is checked from both sides, one millisecond before it is due and at the moment
// itself. That fixes the delays exactly and shows that they count from launch, not from the step
// before.
TEST(TessellariumAppLaunchTest, LaunchRunsItsStepsInOrderAndTheDelayedStepsAtTheirTimes)
{
    // The clock goes in before the harness and the controller exist, so that the timers they start
    // are counted on it and not on real time.
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    shell.makeServices();
    auto& controller = shell.makeController();
    controller.prepareLaunchEnvironment();
    controller.didFinishLaunching();
    drainEventLoop();
    // The whole list is compared, so a step that is added, dropped or moved fails the test.
    // Entries recorded before didFinishLaunching are cut off by stepsFrom; of those, the test
    // checks just that "init" comes first.
    const std::vector<std::string> expected{"didFinishLaunching",     "prepareRequiredLocalDirectories",
                                            "startMonitoring",        "updateService.start",
                                            "refreshStorageStatus",   "installStatusItem",
                                            "orderOutAllWindows",     "subscribeTrayStatusUpdates",
                                            "observeFinderHandoffs",  "scheduleMaterializedCacheJob",
                                            "refreshRuntimeServices", "startupWatchdog"};
    EXPECT_EQ(stepsFrom(controller.launchTrace(), "didFinishLaunching"), expected);
    EXPECT_EQ(controller.launchTrace().front(), "init");
    EXPECT_TRUE(std::filesystem::is_directory(shell.warpRoot()));

    // Guided setup is not complete: the control window comes at 0.35 s and stays after 1.2 s.
    clock->advance(349ms);
    // Advancing the clock makes a timer due, and the event loop then runs its work. Without this
    // call the checks that nothing has happened yet would pass whatever the delay was.
    drainEventLoop();
    EXPECT_EQ(controller.launchTrace().back(), "startupWatchdog");
    EXPECT_FALSE(controller.controlWindow());
    // 349 ms + 1 ms = 350 ms, the moment of the first delayed step.
    clock->advance(1ms);
    drainEventLoop();
    EXPECT_EQ(controller.launchTrace().back(), "step0.35");
    ASSERT_TRUE(controller.controlWindow());
    EXPECT_TRUE(controller.controlWindow()->isVisible());
    EXPECT_EQ(shell.seedRecoveryResumeRequests, 1);
    // 350 ms + 849 ms = 1199 ms since launch, so the step at 1.2 s must still be missing. Had its
    // delay been counted from the 0.35 s step, it would not come on the next millisecond either.
    clock->advance(849ms);
    drainEventLoop();
    EXPECT_EQ(controller.launchTrace().back(), "step0.35");
    clock->advance(1ms);
    drainEventLoop();
    EXPECT_EQ(controller.launchTrace().back(), "step1.2");
    EXPECT_TRUE(controller.controlWindow()->isVisible());
    // Launch has already refreshed the storage status, so the count is taken here, after the 1.2 s
    // step. The one extra refresh found below then belongs to the step at 5 s.
    const int storageRefreshes = shell.commonDocuments.storageStatusRefreshCount();
    // 1200 ms + 3799 ms = 4999 ms, one millisecond short of the last step.
    clock->advance(3799ms);
    drainEventLoop();
    EXPECT_EQ(controller.launchTrace().back(), "step1.2");
    clock->advance(1ms);
    drainEventLoop();
    EXPECT_EQ(stepsFrom(controller.launchTrace(), "step0.35"),
              (std::vector<std::string>{"step0.35", "step1.2", "step5"}));
    EXPECT_EQ(shell.commonDocuments.storageStatusRefreshCount(), storageRefreshes + 1);
    // A lower bound, because the exact number of live state refreshes is not part of what this
    // test fixes.
    EXPECT_GE(shell.installLab->liveStateRefreshCount(), 2);
}

TEST(TessellariumAppLaunchTest, WithSetupCompleteTheWindowsAreOrderedOutAtOnePointTwoSeconds)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    // Marks guided setup as complete, which turns the launch around: no control window at 0.35 s,
    // and at 1.2 s the windows are hidden.
    shell.settings.setValue(plist::Value(true), TessellariumGuidedSetupStore::kCompletedKey);
    shell.makeServices();
    auto& controller = shell.makeController();
    controller.didFinishLaunching();
    clock->advance(350ms);
    drainEventLoop();
    EXPECT_FALSE(controller.controlWindow());
    // A window the controller did not open, shown between the two steps. It proves that the step
    // at 1.2 s hides the program's other windows too: 350 ms + 850 ms = 1200 ms.
    QWidget stray;
    stray.show();
    clock->advance(850ms);
    drainEventLoop();
    EXPECT_FALSE(stray.isVisible());

    // An explicit request before 1.2 s keeps the window.
    AppShellHarness second;
    // The first shell is still alive and shares the clock, but does not disturb this half. Its own
    // 1.2 s step has already run, and the next 1200 ms take it to 2.4 s, well before its step at 5
    // s.
    second.settings.setValue(plist::Value(true), TessellariumGuidedSetupStore::kCompletedKey);
    second.makeServices();
    auto& other = second.makeController();
    other.didFinishLaunching();
    other.presentMainWindow();
    clock->advance(1200ms);
    drainEventLoop();
    ASSERT_TRUE(other.controlWindow());
    EXPECT_TRUE(other.controlWindow()->isVisible());
}

// Snapshot deletions an earlier launch queued resume in the background at launch: with setup complete
// and a tray the control window never opens, and the queued deletion's job still runs its deletion, which
// without a reachable daemon keeps the snapshot queued and says so.
TEST(TessellariumAppLaunchTest, SnapshotDeletionsQueuedBeforeTheLaunchResumeWithoutAWindow)
{
    // The queued job waits for minutes, which the manual clock lets the test pass in steps without
    // real waiting.
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    shell.settings.setValue(plist::Value(true), TessellariumGuidedSetupStore::kCompletedKey);
    shell.makeServices();
    const std::string key = "manifest_20250102000000_" + std::string(32, 'b') + ".json.lzfse";
    // The callback works on the engine before the launch below, so the key is already queued when
    // the controller starts, as if an earlier run had left it. Scheduling has to be unsuspended
    // here, or the job that works through the queue would not run.
    AppShellEngine program(shell, [&key](BackupEngineController& engine) {
        engine.runScheduling().setSuspendedForTests(false);
        BackupEngineControllerTestAccess::snapshotDeletionQueue(engine).enqueue(key);
    });
    program.controller->didFinishLaunching();
    // Only the beginning of the message is matched, up to the colon. The reason after it depends
    // on how the daemon could not be reached.
    const std::string remainsQueued = "Background snapshot deletion for " + key + " remains queued safely: ";
    // The activity log is shared by the whole process and may hold entries from other tests. The
    // key inside the searched text ties a match to this test's deletion.
    const auto reported = [&] {
        for (const auto& entry : TessellariumActivityLogStore::shared().entries())
            if (entry.message.starts_with(remainsQueued))
                return true;
        return false;
    };
    // Past the job's five minutes, and past the quiet it keeps after an earlier test's foreground work.
    for (int step = 0; step < 4 && !reported(); ++step) {
        // 301 s is one second more than the job's five minutes. The loop stops as soon as the
        // message appears and gives up after four steps, 1204 s in all, so a job that never runs
        // fails the test instead of hanging it.
        clock->advance(std::chrono::seconds(301));
        drainEventLoop();
    }

    EXPECT_FALSE(program.controller->controlWindow());
    EXPECT_TRUE(reported());
    // The failed attempt must leave the queue exactly as it was. Dropping the key here would lose
    // the deletion, with nothing left to try it again.
    EXPECT_EQ(BackupEngineControllerTestAccess::snapshotDeletionQueue(*program.engine).keys(),
              std::set<std::string>{key});
}

// Without a system tray host the status icon shows nowhere: the control window opens at launch,
// stays open when the other windows are ordered out, and says why.
TEST(TessellariumAppLaunchTest, WithoutASystemTrayTheControlWindowStaysOpenAndSaysWhy)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    // The pass with a tray is the control: the same launch then shows no window and gives no
    // notice, so what the second pass sees comes from the missing tray alone.
    for (const bool trayAvailable : {true, false}) {
        SCOPED_TRACE(trayAvailable ? "with a tray" : "without a tray");
        AppShellHarness shell;
        shell.settings.setValue(plist::Value(true), TessellariumGuidedSetupStore::kCompletedKey);
        shell.systemTrayAvailable = trayAvailable;
        shell.makeServices();
        auto& controller = shell.makeController();
        controller.didFinishLaunching();
        // Goes straight to 1.2 s, the time at which windows are hidden once setup is complete. A
        // control window that is still visible afterwards has outlived that step.
        clock->advance(1200ms);
        drainEventLoop();
        const auto notice = controller.systemTrayNotice();
        EXPECT_EQ(notice.has_value(), !trayAvailable);
        const bool open = controller.controlWindow() && controller.controlWindow()->isVisible();
        EXPECT_EQ(open, !trayAvailable);
        // With a tray there is neither a notice nor a control window, and the checks below
        // dereference both.
        if (trayAvailable)
            continue;
        EXPECT_TRUE(notice->starts_with("No system tray is available on this desktop"));
        // The notice must be logged once, not again for each launch step that finds the tray
        // missing.
        EXPECT_EQ(std::count_if(shell.log.begin(), shell.log.end(),
                                [&](const auto& entry) { return entry.message == *notice; }),
                  1);
        bool shown = false;
        // The notice is looked for inside each label's text, so a label may carry more words
        // around it and may sit at any depth in the window.
        for (const auto* label : controller.controlWindow()->findChildren<QLabel*>())
            shown = shown || label->text().toStdString().find(*notice) != std::string::npos;
        EXPECT_TRUE(shown);
    }
}

TEST(TessellariumAppLaunchTest, ALocalResetAtLaunchIsReportedByTheInstallLab)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    shell.makeServices();
    // Set between makeServices, which creates the install lab, and didFinishLaunching, whose steps
    // run into the barrier.
    shell.installLab->localResetOwnerMutationBarrierIsActive = true;
    auto& controller = shell.makeController();
    controller.didFinishLaunching();
    // Read without running the event loop first: the failure has to be published by the time
    // didFinishLaunching returns.
    const auto& state = shell.installLab->liveState.get();
    EXPECT_EQ(state.statusDescription, "Local setup needs attention.");
    EXPECT_EQ(state.lastErrorDescription,
              "Reset Tessellarium failed. Mac integration is paused during local reset.");
    // Counts by source and kind, not by text, so a second setup error with other wording would
    // fail the test as well.
    const auto errors = std::count_if(shell.log.begin(), shell.log.end(), [](const LogLine& line) {
        return line.source == "Mac setup" && line.kind == "error";
    });
    EXPECT_EQ(errors, 1);
}

// Which refreshes ask for a daemon start, by network and recovery state.
TEST(TessellariumAppRuntimeTest, TheRefreshAsksForAStartOnlyWhenTheNetworkAndTheAccountAllowIt)
{
    // One row of the table. seedExists stands for both the lab finding an account and the daemon
    // service having it saved; newAccount stores the user's choice to begin a new one.
    struct Case {
        const char* name;
        TessellariumInternetUsagePolicy policy;
        NetworkPathState path;
        bool seedExists;
        bool newAccount;
        bool expectsStart;
    };
    // The first flag says whether the path is usable and the second whether it is metered; the
    // three states differ in nothing else.
    const NetworkPathState open{true, false, false, {}}, metered{true, true, false, {}}, offline{false, false, false, {}};
    // Both the network and the account have to allow a start. A metered path stops the automatic
    // policy but not the unlimited one, and an open path is not enough without a seed unless a new
    // account was chosen.
    const std::vector<Case> cases{
        {"paused", TessellariumInternetUsagePolicy::paused, open, true, false, false},
        {"automatic metered", TessellariumInternetUsagePolicy::automatic, metered, true, false, false},
        {"unlimited metered", TessellariumInternetUsagePolicy::unlimited, metered, true, false, true},
        {"offline", TessellariumInternetUsagePolicy::unlimited, offline, true, false, false},
        {"no seed, no choice", TessellariumInternetUsagePolicy::automatic, open, false, false, false},
        {"no seed, new account", TessellariumInternetUsagePolicy::automatic, open, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualClock::Install clock(VirtualClock::Mode::manual);
        AppShellHarness shell;
        shell.settings.setValue(plist::Value(std::string(rawValue(c.policy))),
                                TessellariumInternetUsageService::kPolicySettingsKey);
        if (c.newAccount)
            shell.settings.setValue(plist::Value("newTessellarium"),
                                    TessellariumGuidedSetupStore::kStartChoiceKey);
        shell.seedExists = c.seedExists;
        // The daemon service keeps the same account as the lab finds: a start for it needs it saved.
        // (Each case's home is new, and so is what the process remembers of the saved account.)
        resetActiveWalletSeedCache();
        if (c.seedExists)
            storeActiveWalletSeed("abandon ability able");
        // A start is seen as the service's "Starting renterd." entry; its launch never gets far
        // because the service is asked to stop at once.
        shell.makeServices({}, c.path);
        // A computer whose account was set up here: nothing waits for a recovery from the seed words.
        shell.renterd->seedCustody().setCurrentAccountNeedsSeedRecoveryAfterLocalReset(false);
        // The seed lookup finishes some time after makeServices. A controller made earlier could
        // decide while the account is still unknown, and the rows with and without a seed would no
        // longer differ reliably.
        ASSERT_TRUE(driveEventLoopUntilWithin([&] { return shell.recoveryLab->liveState.get().didFinishActiveSeedLookup; }));
        auto& controller = shell.makeController();
        drainEventLoop();
        // didFinishLaunching is not called in this test, so a start found in the log came about
        // without the launch steps.
        const bool started = std::any_of(shell.log.begin(), shell.log.end(), [](const LogLine& line) {
            return line.message == "Starting renterd.";
        });
        EXPECT_EQ(started, c.expectsStart);
        // The watchdog ends at once when starting does not apply or the network is not usable.
        if (!c.expectsStart) {
            EXPECT_FALSE(controller.isStartupWatchdogRunning());
        }
        // Comes after the log was read, because from here on the service is shutting down and
        // would no longer show whether the refresh wanted a start.
        shell.renterd->prepareForApplicationTermination();
        // A daemon the start launched may leave a moment after its signal on a loaded machine, and the
        // stop looks for its absence on the virtual clock: while the stop waits, the clock runs ten times
        // as fast as the wall clock, as the program's own clock would run on (a held clock never ends it).
        QTimer pace;
        // The QTimer itself runs on real time, so it goes on ticking while the virtual clock
        // stands still, and each tick moves that clock. It has to be running before the stop
        // begins, since runSync returns only when the stop is done.
        QObject::connect(&pace, &QTimer::timeout, [&clock] { clock->advance(50ms); });
        pace.start(5ms);
        auto stop = shell.renterd->stopRenterd(true);
        runSync(std::move(stop));
    }
}

// The text decides whether a failure may pass by itself. An empty text, meaning no failure was
// given, must not count as transient, and neither may a lasting condition such as a locked wallet.
TEST(TessellariumAppRuntimeTest, TransientNetworkFailureTextsIgnoreCase)
{
    EXPECT_TRUE(isTransientNetworkFailureText("The request TIMED OUT."));
    EXPECT_TRUE(isTransientNetworkFailureText("Could not connect to the server."));
    EXPECT_FALSE(isTransientNetworkFailureText(""));
    EXPECT_FALSE(isTransientNetworkFailureText("The wallet is locked."));
}

// ---- Handoffs ----

namespace {
// Writes a request file directly instead of through writeFinderHandoffRequest, so that a test can
// choose its name, its mode and the number of folders. A count of 1 gives just "/tmp/folder-0"; 26
// gives folder-0 to folder-25.
std::filesystem::path writeRequestFile(const std::filesystem::path& folder, const std::string& name,
                                       mode_t mode, std::size_t pathCount = 1)
{
    // The folder is reset to owner-only access even if it existed before, so that a refusal can be
    // put down to the file and not to the folder around it.
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    nlohmann::json paths = nlohmann::json::array();
    for (std::size_t i = 0; i < pathCount; ++i)
        paths.push_back("/tmp/folder-" + std::to_string(i));
    const auto file = folder / name;
    // The stream is a temporary that closes at the end of this statement, so the content is
    // complete before the mode is changed. The mode is set with chmod because the process's umask
    // could strip bits from a newly created file, for instance turning 0666 into 0644.
    std::ofstream(file) << nlohmann::json{
        {"action", "warpFolder"},
        {"createdAt", "2025-01-01T00:00:00Z"},
        {"folderPaths", paths}}.dump();
    ::chmod(file.c_str(), mode);
    return file;
}

// A Zira without the daemon's transfers refuses every warp at once; each request a pass takes reaches
// the warp entry and leaves this line, which says the folder was left as it is.
std::string skippedWarpLine(const std::string& path)
{
    // The folder appears twice, as the full path and as its last component, for example
    // "/home/someone/Pictures" and "Pictures". Pass the path without a trailing slash: filename()
    // of a path ending in one is empty, and the line would never match.
    return "Skipped Finder warpFolder handoff for " + path +
           ": Zira failed. Zira is not available yet: " + std::filesystem::path(path).filename().string() +
           " was not warped and was left as it is.";
}

// Counts the entries from Zira whose whole message equals the text. Returning a number and not a
// yes or no lets the tests tell a request handled once from one handled twice.
std::size_t countLines(const std::vector<LogLine>& log, const std::string& message)
{
    return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [&](const LogLine& line) {
        return line.source == "Zira" && line.message == message;
    }));
}
} // namespace

TEST(TessellariumAppHandoffTest, AHandoffFileAndItsNotificationReachTheController)
{
    // On a manual clock the controller's 30 s poll runs only when the test moves time, so the first
    // request can reach the controller through its notification alone.
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    // Has to be set before makeServices. Each warp is then refused at once, which leaves one log
    // line per folder to count and needs no transfer.
    shell.warpCanTransfer = false;
    shell.makeServices();
    auto& controller = shell.makeController();
    // Called directly instead of launching the program, which keeps the launch steps and their log
    // entries out of this test.
    controller.observeFinderHandoffs();
    // The same folder with and without its trailing slash, and an empty path. They must come down
    // to one request for one folder, which is why exactly one line is expected below.
    ASSERT_TRUE(writeFinderHandoffRequest(TessellariumWarpSharedHandoffAction::warpFolder,
                                          {"/home/someone/Pictures/", "/home/someone/Pictures", ""},
                                          shell.warpRoot()));
    // The writer posts on the session's centre; the controller listens on the harness's own centre
    // (tests share one bus), where the notification is delivered as the bus delivers it.
    shell.notifications->post(kFinderHandoffNotificationName);
    const auto pictures = skippedWarpLine("/home/someone/Pictures");
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return countLines(shell.log, pictures) == 1; }));
    // A request that was taken leaves no file behind; otherwise the next pass would handle it
    // again.
    EXPECT_TRUE(std::filesystem::is_empty(finderHandoffFolder(shell.warpRoot())));
    // The pass must be over before the next request is written. A pass still running could pick
    // that file up, and the test would no longer show that the poll found it.
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return !controller.isProcessingWarpHandoffs(); }));
    // A refusal that is not a "try later" is kept as Zira's unresolved upload failure.
    EXPECT_EQ(shell.warp->runtimeState.get().lastErrorDescription,
              "Zira failed. Zira is not available yet: Pictures was not warped and was left as it is.");

    // A request whose notification never arrives waits for the poll, which comes every 30 s.
    ASSERT_TRUE(writeFinderHandoffRequest(TessellariumWarpSharedHandoffAction::warpFolder,
                                          {"/home/someone/Music"}, shell.warpRoot()));
    drainEventLoop();
    // The clock has not moved since the controller began to observe, so 29 s is one second before
    // the first poll, and the advance below reaches exactly 30 s.
    clock->advance(std::chrono::seconds(29));
    drainEventLoop();
    const auto music = skippedWarpLine("/home/someone/Music");
    EXPECT_EQ(countLines(shell.log, music), 0u);
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return countLines(shell.log, music) == 1; }));
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return !controller.isProcessingWarpHandoffs(); }));
    // The poll must not bring back the first request, so its line is still there just once.
    EXPECT_EQ(countLines(shell.log, pictures), 1u);
}

TEST(TessellariumAppHandoffTest, UntrustedOrOversizedRequestsDoNotReachTheController)
{
    AppShellHarness shell;
    shell.warpCanTransfer = false;
    shell.makeServices();
    auto& controller = shell.makeController();
    controller.observeFinderHandoffs();
    const auto folder = finderHandoffFolder(shell.warpRoot());
    // Mode 0666 lets group and others write the file, so its content might not come from the user.
    const auto writable = writeRequestFile(folder, "A.json", 0666);
    // Only names ending exactly in ".json" are requests.
    const auto upperCase = writeRequestFile(folder, "B.JSON", 0600);
    const auto foreign = writeRequestFile(folder, "C.json", 0600);
    const bool canChown = ::geteuid() == 0 && ::chown(foreign.c_str(), 65534, 65534) == 0;
    // One path more than the 25 a single action may carry. The file itself is in order, so it is
    // read and then declined for its size.
    const auto tooMany = writeRequestFile(folder, "D.json", 0600, 26);
    shell.notifications->post(kFinderHandoffNotificationName);
    // The oversized request is the one whose file disappears, which makes it the thing to wait
    // for. The pass must also have ended before checking what it left alone, or a file it had not
    // yet reached would look refused.
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] { return !std::filesystem::exists(tooMany) && !controller.isProcessingWarpHandoffs(); }));
    EXPECT_EQ(countLines(shell.log, skippedWarpLine("/tmp/folder-0")), 0u);
    // Files that cannot be trusted stay where they are, untouched; the oversized one was declined.
    EXPECT_TRUE(std::filesystem::exists(writable));
    EXPECT_TRUE(std::filesystem::exists(upperCase));
    EXPECT_TRUE(std::filesystem::exists(foreign));
    const auto mentions = [&](const std::string& text) {
        return std::any_of(shell.log.begin(), shell.log.end(),
                           [&](const LogLine& line) { return line.message.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(mentions("A.json may be written by other users."));
    EXPECT_FALSE(mentions("B.JSON"));
    if (canChown) {
        EXPECT_TRUE(mentions("C.json belongs to another user."));
    }
    const std::string declined =
        "Finder warpFolder selected 26 item(s). Tessellarium supports up to 25 items per "
        "Finder action. Select fewer items and try again.";
    // The log line wraps the same sentence that is published as the operation's detail below, so
    // the two wordings have to change together.
    EXPECT_EQ(countLines(shell.log, "Finder Zira request safely declined: " + declined +
                                        " Local and remote data were unchanged."),
              1u);
    // The refusal is published as Zira's blocked request with its reason, which the tray's status
    // words as "Zira issue" once nothing earlier in its rules applies.
    const auto blocked = shell.warp->runtimeState.get();
    EXPECT_EQ(blocked.presentationStage, TessellariumWarpPresentationStage::blocked);
    EXPECT_EQ(blocked.requestBlockReason, TessellariumWarpRequestBlockReason::tooManyFolders);
    EXPECT_EQ(blocked.currentOperationTitle, "Zira not started");
    EXPECT_EQ(blocked.currentOperationDetail, declined);
    EXPECT_EQ(blocked.currentTotalFileCount, 26);
    EXPECT_FALSE(blocked.isWarping || blocked.isRestoring);

    // A trusted file written later is taken up, and the refused ones are not reported twice.
    const auto logged = shell.log.size();
    writeRequestFile(folder, "E.json", 0600);
    shell.notifications->post(kFinderHandoffNotificationName);
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] { return countLines(shell.log, skippedWarpLine("/tmp/folder-0")) == 1; }));
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return !controller.isProcessingWarpHandoffs(); }));
    EXPECT_EQ(shell.log.size(), logged + 1);
}

// Once a recovery from the seed words was submitted, the controller leaves requests alone. Queued
// here means that the file stays on disk, where a later pass can still find it.
TEST(TessellariumAppHandoffTest, ASubmittedSeedRecoveryLeavesHandoffsQueued)
{
    AppShellHarness shell;
    // A handed-off recovery goes on with the current account: the store reads a marker only beside
    // that choice.
    shell.settings.setValue(plist::Value(true), TessellariumGuidedSetupStore::kSeedRecoverySubmittedKey);
    shell.settings.setValue(plist::Value(std::string("reuseCurrent")), TessellariumGuidedSetupStore::kStartChoiceKey);
    shell.makeServices();
    auto& controller = shell.makeController();
    const auto file = writeRequestFile(finderHandoffFolder(shell.warpRoot()), "A.json", 0600);
    // Called directly, so the outcome rests on the controller's own decision and not on whether a
    // notification arrived.
    controller.processWarpHandoffs();
    drainEventLoop();
    EXPECT_FALSE(controller.isProcessingWarpHandoffs());
    EXPECT_TRUE(std::filesystem::exists(file));
}

// ---- Tray rendering ----

namespace {
using Layer = TessellariumTrayStatusPresentation::IconLayerPresentation;

// Takes a position in logical points and reads the device pixel there, cutting off fractions. With
// a ratio of 4, (9, 5.1) becomes 36 and 20.4, so pixel (36, 20) is read.
QColor pixelAt(const QImage& image, double x, double y)
{
    const double scale = image.devicePixelRatio();
    return image.pixelColor(static_cast<int>(x * scale), static_cast<int>(y * scale));
}
} // namespace

TEST(TessellariumTrayRenderingTest, RingsAndDotTakeTheirLayersColoursAndFills)
{
    TessellariumTrayStatusPresentation presentation;
    const std::vector<Layer> layers{
        {Layer::Role::protectionHealth, Layer::LayerState::majorFault, Layer::ColorRole::red, 1, false, ""},
        {Layer::Role::ziz3OreveActivity, Layer::LayerState::warning, Layer::ColorRole::yellow, 0.35, false,
         ""},
        {Layer::Role::networkPermission, Layer::LayerState::allowed, Layer::ColorRole::green, 1, false, ""}};
    const auto image = drawTrayStatusIcon(presentation, layers, false, 4);
    // 18 points at a scale of 4 give 72 pixels. The positions below count on that size, with the
    // centre at (9, 9), so the test stops here if it differs.
    ASSERT_EQ(image.width(), 72);
    // Outer ring at its left edge (full circle) is red; the middle ring's arc covers the top and the
    // right (126 degrees clockwise from the top) but not the left; the dot is green.
    const auto outerLeft = pixelAt(image, 2, 9);
    // The limits are loose so that exact shades and smoothed edges do not matter. High red with
    // low green means red; the yellow ring below needs both to be high.
    EXPECT_GT(outerLeft.red(), 150);
    EXPECT_LT(outerLeft.green(), 100);
    const auto middleTop = pixelAt(image, 9, 5.1);
    EXPECT_GT(middleTop.alpha(), 200);
    EXPECT_GT(middleTop.red(), 150);
    EXPECT_GT(middleTop.green(), 100);
    // The left edge lies 270 degrees clockwise from the top, well beyond the arc's 126. A little
    // opacity is accepted, so the pixel need not be fully transparent.
    const auto middleLeft = pixelAt(image, 5.1, 9);
    EXPECT_LT(middleLeft.alpha(), 60);
    const auto dot = pixelAt(image, 9, 9);
    EXPECT_GT(dot.green(), dot.red());
    EXPECT_GT(dot.alpha(), 180);

    // Without layers the presentation's colour fills both rings (half for a half ball) and the dot is
    // the fixed green at 0.82.
    presentation.colorRole = TessellariumTrayStatusPresentation::ColorRole::yellow;
    presentation.shape = TessellariumTrayStatusPresentation::Shape::halfBall;
    const auto bare = drawTrayStatusIcon(presentation, {}, false, 4);
    EXPECT_GT(pixelAt(bare, 2, 9).red(), 150);
    // 0.82 * 255 is about 209, so an alpha between roughly 189 and 229 passes.
    EXPECT_NEAR(pixelAt(bare, 9, 9).alpha(), 0.82 * 255, 20);
}

TEST(TessellariumTrayRenderingTest, TheStatusItemRedrawsOnlyWhenWhatItShowsChanges)
{
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    shell.makeServices();
    auto& controller = shell.makeController();
    controller.installStatusItem();
    // Installing the item may draw it, so later redraws are counted from here.
    const int first = controller.trayRedrawCount();
    controller.refreshTrayStatusItem();
    EXPECT_EQ(controller.trayRedrawCount(), first);
    shell.internet->setPolicy(TessellariumInternetUsagePolicy::paused);
    controller.refreshTrayStatusItem();
    // Exactly one more redraw, however often the item was asked to refresh: the policy changed
    // what it shows once.
    EXPECT_EQ(controller.trayRedrawCount(), first + 1);
    ASSERT_TRUE(controller.lastTrayTooltip());
    EXPECT_NE(controller.lastTrayTooltip()->find("Internet: Paused."), std::string::npos);
    // Searching backwards from position 0 can match only at position 0, so this checks that the
    // tooltip starts with "Status: ".
    EXPECT_EQ(controller.lastTrayTooltip()->rfind("Status: ", 0), 0u);
}

// ---- Quit before launch finished, without a daemon ----

TEST(TessellariumAppTerminationTest, TheFirstQuitIsCancelledAndTheSecondGoesThroughOnceTheDaemonStopped)
{
    AppShellHarness shell;
    shell.makeServices();
    auto& controller = shell.makeController();
    auto terminator = std::make_shared<RecordingTerminator>(controller);
    // shouldTerminate takes the requester as a shared pointer, so the recorder needs one to
    // itself. It can be filled in only after make_shared has created the object.
    terminator->self = terminator;
    controller.setTerminationRequester(terminator);
    controller.quitApplication();
    // The reply is there as soon as quitApplication returns. The quit is first cancelled to win
    // time for stopping the daemon, and the controller asks again by itself when that is done.
    EXPECT_EQ(terminator->replies,
              std::vector<TessellariumTerminateReply>{TessellariumTerminateReply::cancel});
    EXPECT_TRUE(controller.isPreparingApplicationTermination());
    EXPECT_FALSE(controller.isStartupWatchdogRunning());
    // A second quit while preparing is refused and starts nothing.
    EXPECT_EQ(controller.shouldTerminate(terminator), TessellariumTerminateReply::cancel);
    // Activation during the handshake does nothing.
    controller.refreshAfterActivation(false);
    EXPECT_FALSE(controller.isStartupWatchdogRunning());
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return terminator->terminated; }));
    // The quit refused in between is not in this list, because the test called shouldTerminate
    // itself and got that reply as the return value.
    EXPECT_EQ(terminator->replies, (std::vector<TessellariumTerminateReply>{
                                       TessellariumTerminateReply::cancel, TessellariumTerminateReply::now}));
    EXPECT_TRUE(controller.isApplicationTerminationReady());
}

// ---- Relaunch after the file-manager features were enabled ----

// The new instance is the program the installed launcher starts, never some other copy; with nothing
// there the program keeps running and says nothing, and a child that cannot start is logged.
TEST(TessellariumAppTerminationTest, TheRelaunchStartsTheInstalledProgramThenQuits)
{
    // expectedLog holds "source|kind|message" lines. quits says both that the new instance was
    // started and that this one then ends; one without the other would leave two copies running or
    // none.
    struct Case {
        const char* name;
        bool programInstalled;
        bool childFails;
        std::vector<std::string> expectedLog;
        bool quits;
    };
    const std::vector<Case> cases{
        {"installed",
         true,
         false,
         {"Mac setup|action|Reopening Tessellarium so macOS can refresh enabled Finder features."},
         true},
        {"nothing at the install location", false, false, {}, false},
        {"the child does not start",
         true,
         true,
         {"Mac setup|error|Could not reopen Tessellarium: The new instance could not be started."},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppShellHarness shell;
        shell.makeServices();
        const auto program = shell.installLabComputer->program();
        if (!c.programInstalled)
            std::filesystem::remove(program);
        std::vector<std::filesystem::path> relaunched;
        // The relaunch function has to be replaced before the controller is constructed, since the
        // services are moved into it. That is why this test builds the controller itself and does
        // not call makeController.
        auto services = shell.services();
        services.relaunchAfterDelay = [&](const std::filesystem::path& path) {
            // Throws before the path is recorded, so a failed start leaves the list of relaunched
            // programs empty.
            if (c.childFails)
                throw std::runtime_error("The new instance could not be started.");
            relaunched.push_back(path);
        };
        shell.controller = std::make_unique<TessellariumAppController>(std::move(services));
        auto& controller = *shell.controller;
        auto terminator = std::make_shared<RecordingTerminator>(controller);
        terminator->self = terminator;
        controller.setTerminationRequester(terminator);
        // Drops what the set-up logged, leaving the lines of the relaunch alone for comparison.
        shell.log.clear();

        controller.relaunchToRefreshFinderFeatures();

        std::vector<std::string> lines;
        // Quitting may log under other sources, and those entries are not part of what the
        // relaunch promises.
        for (const auto& line : shell.log)
            if (line.source == "Mac setup")
                lines.push_back(line.source + "|" + line.kind + "|" + line.message);
        EXPECT_EQ(lines, c.expectedLog);
        EXPECT_EQ(relaunched, c.quits ? std::vector<std::filesystem::path>{program}
                                      : std::vector<std::filesystem::path>{});
        EXPECT_EQ(controller.isPreparingApplicationTermination(), c.quits);
        // A started shutdown is followed to its end while the controller and the terminator still
        // exist. In the other rows no quit may even have been requested.
        if (c.quits)
            ASSERT_TRUE(driveEventLoopUntilWithin([&] { return terminator->terminated; }));
        else
            EXPECT_EQ(terminator->requests, 0);
    }
}

// ---- Small services ----

TEST(TessellariumInstallLabCommandRunnerTest, RunsToolsWithATimeLimitAndReportsTheirOutput)
{
    // The third argument accepts a non-zero exit and the last is the time limit in seconds. Output
    // from both streams is returned together, so "out" and "err" arrive in one text.
    const auto accepted = runInstallLabCommand("/bin/sh", {"-c", "echo out; echo err 1>&2; exit 1"}, true, 8);
    EXPECT_EQ(accepted.exitCode, 1);
    EXPECT_EQ(accepted.combinedOutput, "out\nerr\n");
    try {
        // The same kind of failure without that permission throws, and the message carries the
        // exit code and the tool's output, including its final newline.
        runInstallLabCommand("/bin/sh", {"-c", "echo nope; exit 3"}, false, 8);
        ADD_FAILURE() << "no error";
    } catch (const BackupEngineError& error) {
        EXPECT_STREQ(error.what(), "Install Lab command failed. /bin/sh exited with 3: nope\n");
    }
    try {
        // A limit of 0 runs out while sleep still has 30 s to go. Accepting non-zero exits does
        // not cover a time-out, which throws all the same.
        runInstallLabCommand("/bin/sleep", {"30"}, true, 0);
        ADD_FAILURE() << "no time-out";
    } catch (const BackupEngineError& error) {
        EXPECT_STREQ(error.what(), "Install Lab command failed. /bin/sleep timed out.");
    }
    EXPECT_ANY_THROW(runInstallLabCommand("/nonexistent/tool", {}, true, 1));
    // Only the entry with its first two flags set and the third clear is pending. The one with
    // none set and the one with all three set are both left out.
    EXPECT_EQ(pendingExtensionBundleIdentifiers({{"a", "a.id", false, false, false, ""},
                                                 {"b", "b.id", true, true, false, ""},
                                                 {"c", "c.id", true, true, true, ""}}),
              std::vector<std::string>{"b.id"});
}

TEST(TessellariumMCPServerTest, StopEndsOpenConnectionsOnceAndIsIdempotent)
{
    TessellariumMCPServer server;
    // Stopping a server that was never started must do nothing.
    server.stop();
    int completions = 0, cancels = 0;
    auto open = std::make_shared<TessellariumMCPHTTPConnection>();
    open->cancelConnection = [&] { ++cancels; };
    open->onCompletion = [&] { ++completions; };
    auto done = std::make_shared<TessellariumMCPHTTPConnection>();
    // This connection has already completed, so stop must not report it again. Its callback raises
    // the same counter as the open one, and a second report would show as 2.
    done->didComplete = true;
    done->onCompletion = [&] { ++completions; };
    // The server's state is filled in by hand, which tests stop without a listener or real
    // sockets.
    server.activeConnections = {{1, open}, {2, done}};
    server.isListenerReady = true;
    server.stop();
    // The second stop finds no connections left, so neither counter may move again.
    server.stop();
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(cancels, 1);
    EXPECT_TRUE(server.activeConnections.empty());
    EXPECT_FALSE(server.isListenerReady);
}

TEST(TessellariumUpdateServiceTest, FeedVersionsAndTheNetworkGate)
{
    // The two items give their version in different ways, the first as a child element and the
    // second as an attribute of the enclosure. The parser has to read both.
    const auto items = parseAppcastFeed(R"(<?xml version="1.0"?>
<rss xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle" version="2.0"><channel>
<item><title>1.9</title><sparkle:shortVersionString>1.9</sparkle:shortVersionString><enclosure url="x" sparkle:version="19"/></item>
<item><title>1.10</title><enclosure url="y" sparkle:shortVersionString="1.10" sparkle:version="20"/></item>
</channel></rss>)");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].shortVersion, "1.10");
    // Versions are compared number by number: in the second place 10 is more than 9, so 1.10 is
    // above 1.9.5, although it would sort below it as text. An equal version is not above, and
    // missing parts count as zero, so 1.0 equals 1.
    EXPECT_EQ(newestItemAbove(items, "1.9.5")->shortVersion, "1.10");
    EXPECT_FALSE(newestItemAbove(items, "1.10"));
    EXPECT_LT(compareVersions("1.9", "1.10"), 0);
    EXPECT_EQ(compareVersions("1.0", "1"), 0);
    EXPECT_THROW(parseAppcastFeed("not xml"), AppcastFeedError);

    VirtualClock::Install clock(VirtualClock::Mode::manual);
    MemorySettings settings;
    settings.setValue(plist::Value("automatic"), TessellariumInternetUsageService::kPolicySettingsKey);
    // A usable but metered path. Together with the automatic policy it holds back scheduled checks
    // while a check the user asks for may go ahead.
    TessellariumInternetUsageService internet(
        settings, std::make_unique<ScriptedPathMonitor>(NetworkPathState{true, true, false, {}}));
    internet.startMonitoring();
    std::vector<std::string> fetched;
    // The fetch function answers from memory and records each address. Its list is declared before
    // the service and so outlives it, which the captured reference needs.
    TessellariumUpdateService updates(
        internet, std::string("https://updates.example"),
        [&](std::string url) -> QCoro::Task<std::string> {
            fetched.push_back(url);
            co_return R"(<rss xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle"><channel><item><sparkle:shortVersionString>2.0</sparkle:shortVersionString></item></channel></rss>)";
        },
        "1.0", "1", TessellariumDistributionChannel::website);
    updates.start();
    EXPECT_EQ(updates.state.get().statusText, "Automatic updates are waiting for an unmetered connection.");
    try {
        updates.mayPerformScheduledCheck(TessellariumUpdateService::CheckKind::scheduled);
        ADD_FAILURE() << "a scheduled check on a metered link was allowed";
    } catch (const TessellariumUpdateError& error) {
        EXPECT_EQ(error.code, 1);
    }
    EXPECT_NO_THROW(updates.mayPerformScheduledCheck(TessellariumUpdateService::CheckKind::userInitiated));
    // Runs although the path is metered, since the user asked for it. The status changes before
    // the call returns; the result arrives through the event loop.
    updates.checkForUpdates();
    EXPECT_EQ(updates.state.get().statusText, "Checking for updates...");
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return !updates.state.get().isChecking; }));
    // One entry in all: start() fetched nothing on the metered path, and the feed's path was added
    // to the base address.
    EXPECT_EQ(fetched, std::vector<std::string>{"https://updates.example/updates/appcast.xml"});
    EXPECT_EQ(updates.state.get().statusText, "Tessellarium 2.0 is available.");
    // The new policy reaches the update service at once, through the state it follows, and
    // replaces the earlier status without another fetch.
    internet.setPolicy(TessellariumInternetUsagePolicy::unlimited);
    EXPECT_EQ(updates.state.get().statusText, "Automatic update checks are ready.");
    updates.stop();
    // As the program's termination does: the policy's loops end before the service goes.
    internet.stop();
    // Lets the stopped loops finish while the objects they refer to still exist.
    drainEventLoop();
}

TEST(TessellariumFinderServicesTest, OnlyExistingNormalFoldersAreHandedOffForWarping)
{
    TemporaryDirectory root;
    const auto folder = root.path() / "Photos";
    std::filesystem::create_directories(folder);
    std::ofstream(root.path() / "file.txt") << "x";
    int presented = 0;
    std::vector<std::string> errors;
    // The provider gets the Zira folder from a function, a callback that brings the program
    // forward, and one for errors. Its two actions return a message when they refuse and nothing
    // when they accept.
    TessellariumFinderServiceProvider provider(
        [&] { return root.path() / "Zira"; }, [&] { ++presented; },
        [&](const std::string& message) { errors.push_back(message); });
    EXPECT_EQ(provider.warpToTessellarium({(root.path() / "file.txt").string(), "/nonexistent/folder"}),
              "Select one or more normal folders to Zira to Tessellarium.");
    // An ordinary folder that was never warped, so there is nothing to restore.
    EXPECT_EQ(provider.restoreFromTessellarium({folder.string()}),
              "Select a warped Tessellarium item to restore.");
    // The same folder in two spellings, which must end up as one path in a single request file.
    EXPECT_FALSE(provider.warpToTessellarium({folder.string(), folder.string() + "/"}));
    drainEventLoop();
    // Three calls were made but only the accepted one presents the program.
    EXPECT_EQ(presented, 1);
    const auto handoffs = finderHandoffFolder(root.path() / "Zira");
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(handoffs))
        files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    const auto request = readFinderHandoffRequestFile(files[0]);
    EXPECT_EQ(request.folderPaths, std::vector<std::string>{folder.string()});
    // A root encloses a path by whole components. "/a/bc" begins with the text "/a/b" but lies
    // beside it, and a relative path has no enclosing root, not even "/".
    EXPECT_EQ(enclosingRootPath("/a/b/c", {"/x", "/a/b"}), "/a/b");
    EXPECT_EQ(enclosingRootPath("/a/bc", {"/a/b"}), std::nullopt);
    EXPECT_EQ(enclosingRootPath("relative", {"/"}), std::nullopt);
}

TEST(TessellariumAppRuntimeTest, WakeRefreshesTheServicesAndProcessesHandoffsButNotDuringTheHandshake)
{
    AppShellHarness shell;
    shell.makeServices();
    auto& controller = shell.makeController();
    const auto file = writeRequestFile(finderHandoffFolder(shell.warpRoot()), "A.json", 0600);
    // Setting up may already have asked for a resume, so the wake is measured as a difference.
    const int resumes = shell.seedRecoveryResumeRequests;
    // No launch step was run, so the controller must be listening for the wake from the time it is
    // made.
    shell.notifications->post("io.quorvatel.Tessellarium.systemDidWake");
    ASSERT_TRUE(
        driveEventLoopUntilWithin([&] { return !std::filesystem::exists(file) && !controller.isProcessingWarpHandoffs(); }));
    EXPECT_EQ(shell.seedRecoveryResumeRequests, resumes + 1);

    // Begins the quit handshake and leaves it open. From here a wake-like activation must neither
    // touch handoffs nor ask for a recovery to resume.
    controller.shouldTerminate(std::make_shared<RecordingTerminator>(controller));
    const auto later = writeRequestFile(finderHandoffFolder(shell.warpRoot()), "B.json", 0600);
    controller.refreshAfterActivation(true);
    drainEventLoop();
    EXPECT_TRUE(std::filesystem::exists(later));
    EXPECT_EQ(shell.seedRecoveryResumeRequests, resumes + 1);
}

// The program's engine, built with the composition root's functions, behind the app's wake: a sleep
// across two slot boundaries is a jump of the wall clock that the scheduler's span-based wait does not
// see, and the wake plans the schedule again from the new time.
TEST(TessellariumAppRuntimeTest, AWakeThatJumpsTheWallClockPlansTheEnginesScheduleAgain)
{
    using std::chrono::hours;
    VirtualClock::Install clock(VirtualClock::Mode::manual);
    AppShellHarness shell;
    shell.makeServices();
    auto& internet = TessellariumInternetUsageService::shared();
    // This service is shared by the whole process. Its state is kept here and put back at the end,
    // so that later tests do not inherit the open network set below.
    const auto internetBefore = internet.state.get();
    auto open = internetBefore;
    open.policy = TessellariumInternetUsagePolicy::unlimited;
    open.pathStatus = TessellariumNetworkPathStatus::satisfied;
    internet.state.set(open);
    MemorySettings engineSettings;
    // The marker file does not exist, so the gate does not hold the engine back.
    TessellariumOwnerMutationFreezeGate freezeGate(shell.home.path() / "no-marker");
    BackupEngineController engine(engineSettings, makeApplicationEngineEnvironment(), freezeGate,
                                  shell.maintenance, true);
    installBackupEngineEnvironments(engine, *shell.renterd, freezeGate, nullptr);
    engine.runScheduling().setSuspendedForTests(false);
    std::filesystem::create_directories(shell.home.path() / "source");
    engine.publishSourceFolders(
        {BackupEngineSourceFolder{UUID::random(), (shell.home.path() / "source").string()}});
    // The engine has to be in the services before the controller is constructed, so makeController
    // is not used here.
    auto services = shell.services();
    services.engine = &engine;
    shell.controller = std::make_unique<TessellariumAppController>(services);

    engine.refreshAutomaticBackupSchedule();
    drainEventLoop();
    // Slots are three hours long and the next backup is due at the next slot's start. If the
    // current slot began at 09:00 and it is now 10:00, the plan is 12:00.
    const auto planned = backupEngineAutomaticBackupSlotStart(tess::now()) + hours(3);
    ASSERT_EQ(engine.liveState().get().nextScheduledBackupAt, planned);
    // Moves the wall clock without letting timers elapse, as sleep does. In the example it is now
    // 17:00, and the plan for 12:00 lies in the past.
    clock->jumpWallClock(hours(7));
    drainEventLoop();
    // The old plan must still stand here. If the engine had already noticed the jump, the check
    // after the wake would prove nothing about the wake.
    EXPECT_EQ(engine.liveState().get().nextScheduledBackupAt, planned);

    shell.notifications->post("io.quorvatel.Tessellarium.systemDidWake");
    // Worked out again from the new time: at 17:00 the slot began at 15:00, so the next backup
    // belongs at 18:00.
    const auto next = backupEngineAutomaticBackupSlotStart(tess::now()) + hours(3);
    ASSERT_TRUE(driveEventLoopUntilWithin([&] {
        return engine.liveState().get().nextScheduledBackupAt == next;
    })) << "still planned for a time already past";
    EXPECT_GT(next, tess::now());

    // The controller holds a pointer to the engine, and the engine, declared after the shell, is
    // destroyed before it. So the controller is dropped by hand first, and the engine then winds
    // down with the event loop still running.
    shell.controller.reset();
    engine.prepareForApplicationTermination();
    drainEventLoop();
    internet.state.set(internetBefore);
}
