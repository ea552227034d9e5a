// The roads where something goes wrong, walked through the real windows on the offscreen platform over
// the program's composition (its own supervisor launches the bundle's daemon, with the test hooks, on a
// free loopback port): the daemon killed during a backup, a file that changes while the backup sends
// it, a restore while the daemon is not running, and the computer's link turning metered or going away
// (its path moved as the platform's monitor would report it).
#include "tests/app/AppShellFixture.h"
#include "tests/app/ProgramWindowWalk.h"
#include "tests/app/RestoreBrowserWidgets.h"
#include "tests/app/ScriptedItemChooser.h"
#include "tests/app/SecondComputerWindow.h"
#include "tests/app/WindowWidgets.h"
#include "tests/support/BackupEngineControllerTestAccess.h"
#include "tests/support/FileContents.h"
#include "tests/support/PacedVirtualTime.h"
#include "tests/support/TemporaryDirectory.h"

#include "app/TessellariumAppController.h"
#include "app/presentation/TessellariumConsumerWindowState.h"
#include "app/widgets/TessellariumVisualKit.h"
#include "app/windows/RestoreBrowserWindowView.h"
#include "app/windows/TessellariumControlWindowView.h"
#include "app/windows/TessellariumMeteredApproval.h"
#include "engine/runs/BackupEngineAutomaticBackupSlots.h"
#include "platform/TimeSource.h"
#include "renterd/supervisor/RenterdProcessTable.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <map>
#include <optional>
#include <set>

namespace tess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::click;
using test::first;
using test::islandStatus;
using test::named;

struct TroubleRoadsWalk : ::testing::Test, test::RelaunchableHome {
    fs::path letters = root.path() / "Letters";
    fs::path photos = root.path() / "Photos";
    test::HookedProgramResources resources{root.path() / "resources"};
    std::unique_ptr<test::SecondComputerWindow> window;
    TessellariumControlWindowView* view = nullptr;
    std::shared_ptr<test::ScriptedItemChooser> chooser = std::make_shared<test::ScriptedItemChooser>();

    // A launch over the computer's home, with the program's own question before a transfer the person
    // started uses a metered link.
    std::unique_ptr<test::SecondComputerWindow> launch(std::optional<std::string> words) const
    {
        return std::make_unique<test::SecondComputerWindow>(
            home, network, std::move(words), test::SecondComputerWindow::Options{true, true, {}},
            [](test::SecondComputer&, TessellariumAppServices& services) {
                services.askMeteredTransferApproval = [](TessellariumUserInitiatedTransferKind kind) {
                    return askToUseMeteredConnection(kind, TessellariumLanguage::english);
                };
            });
    }

    // The first start of a computer whose two folders hold a letter and a photo, its account made here,
    // set up through guided setup with both folders.
    void setUpOverLettersAndPhotos()
    {
        fs::create_directories(letters);
        fs::create_directories(photos);
        test::writeFileBytes(letters / "first.txt", std::string(120'000, 'a'));
        test::writeFileBytes(photos / "beach.jpg", std::string(200'000, 'p'));
        window = launch(std::nullopt);
        ASSERT_FALSE(HasFatalFailure());
        window->keepTheSeedMadeHere();
        view = window->present();
        ASSERT_TRUE(view);
        view->setItemChooser(chooser);
        test::walkGuidedSetupWithThisAccount(view, *chooser, {letters, photos});
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return window->setup().isComplete.get(); }, 30s))
            << describe();
        window->second->engine->runScheduling().setSuspendedForTests(false);
    }

    std::string describe()
    {
        view->refresh();
        const auto& engine = window->second->engine->liveState().get();
        std::string text =
            islandStatus(view) + "\n" + test::windowTexts(view) + engine.activityDescription +
            "\nrunning backup: " + (engine.isRunningBackup ? "yes" : "no") +
            ", gate: " + std::to_string(static_cast<int>(window->second->gate->state().activeKind)) +
            ", engine error: " + engine.lastErrorDescription.value_or("(none)") +
            ", daemon: " + window->second->service->liveState.get().currentOperationDescription;
        for (const auto& line : window->shell.log)
            text += "\n" + line.source + "/" + line.kind + ": " + line.message;
        for (const auto& line : window->second->log)
            text += "\n" + line;
        return text;
    }

    bool enabled(const char* name)
    {
        view->refresh();
        auto* button = named<QPushButton>(view, name);
        return button && button->isEnabled();
    }

    void openSection(const char* section)
    {
        view->refresh();
        if (!TessellariumConsumerWindowStateStore::shared().isLowerIslandExpanded.get())
            click(view, "Show controls", "lowerIslandToggle");
        ASSERT_FALSE(HasFatalFailure());
        auto* button = named<QPushButton>(view, section);
        ASSERT_TRUE(button) << section;
        if (!button->isChecked())
            click(view, section, "sectionButton");
    }

    bool runHasEnded(std::optional<std::chrono::system_clock::time_point> before)
    {
        const auto& state = window->second->engine->liveState().get();
        return state.lastScanFinishedAt != before && !state.isRunningBackup &&
               window->second->gate->state().activeKind == TessellariumOperationKind::idle &&
               !state.isInQueuedPayloadBuildStep && !state.isPublishingPendingSnapshot &&
               !state.isFinalizingSnapshot;
    }

    void scanNowToItsEnd()
    {
        const auto before = window->second->engine->liveState().get().lastScanFinishedAt;
        openSection("Actions");
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return enabled("Scan now"); }, 120s)) << describe();
        click(view, "Scan now");
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return runHasEnded(before); }, 180s)) << describe();
        test::drainEventLoop();
        view->refresh();
    }

    // The first scan's small change waits below the upload threshold for a day; a day later Scan now
    // sends it, the daemon taking its time with every upload, and this returns while the run sends.
    // `finishedBefore` gets when the scan before that run ended.
    void sendTheWaitingChangeSlowly(test::PacedVirtualTime& paced,
                                    std::optional<std::chrono::system_clock::time_point>& finishedBefore)
    {
        scanNowToItsEnd();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(published(), 0u) << describe();
        paced.clock().advance(25h);
        sendDaemonRequest(
            "POST", "/api/test/routes",
            R"({"method":"PUT","path":"/api/worker/","action":"delay","delayMs":4000,"count":-1})");
        openSection("Actions");
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return enabled("Scan now"); }, 120s)) << describe();
        finishedBefore = window->second->engine->liveState().get().lastScanFinishedAt;
        click(view, "Scan now");
        ASSERT_FALSE(HasFatalFailure());
        auto* ring = first<TessellariumProgressRingView>(view);
        ASSERT_TRUE(ring);
        ASSERT_TRUE(test::driveEventLoopUntilWithin(
            [&] {
                view->refresh();
                return window->second->engine->liveState().get().isRunningBackup && ring->word() == "Upload";
            },
            60s))
            << describe();
    }

    // The first scan's small change waits below the upload threshold; a day later Scan now publishes
    // it. Then that one backup is opened in the browser, every folder open, and Letters ticked.
    void backUpOnceAndTickLettersInTheBrowser(test::PacedVirtualTime& paced)
    {
        scanNowToItsEnd();
        ASSERT_FALSE(HasFatalFailure());
        paced.clock().advance(25h);
        scanNowToItsEnd();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(published(), 1u) << describe();

        test::SecondComputerWindow::openRestoreBrowser(view);
        ASSERT_FALSE(HasFatalFailure());
        auto* browser = first<RestoreBrowserWindowView>(window->controller->controlWindow());
        ASSERT_TRUE(browser);
        ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return test::sourceCards(browser).size() == 1; }, 60s));
        QTest::mouseClick(test::sourceCards(browser).front(), Qt::LeftButton);
        auto* tree = first<QListView>(browser);
        ASSERT_TRUE(tree);
        ASSERT_TRUE(test::driveEventLoopUntilWithin(
            [&] {
                return window->second->engine->liveState().get().backupBrowserLoadedManifestKey &&
                       tree->isVisible();
            },
            60s));
        test::clickFirstVisible(browser, "Expand All");
        ASSERT_FALSE(HasFatalFailure());
        const auto rows = test::shownRows(tree);
        ASSERT_TRUE(rows.contains(letters.string()));
        test::tick(tree, rows.at(letters.string()));
    }

    // The newest backup holds the letter and the photo at these sizes.
    void expectNewestBackupHolds(std::int64_t letterBytes, std::int64_t photoBytes)
    {
        const auto newest = window->second->engine->liveState().get().latestManifestKey;
        ASSERT_TRUE(newest) << describe();
        std::map<std::string, std::int64_t> sizes;
        for (const auto& entry :
             BackupEngineControllerTestAccess::loadCachedManifest(*window->second->engine, *newest).entries)
            sizes[entry.path] = entry.size;
        EXPECT_EQ(sizes[(letters / "first.txt").string()], letterBytes);
        EXPECT_EQ(sizes[(photos / "beach.jpg").string()], photoBytes);
    }

    // The computer's link as the platform would report it.
    void linkBecomes(bool satisfied, bool metered)
    {
        window->computer->path->report(
            NetworkPathState{satisfied, metered, false,
                             satisfied ? std::vector<std::string>{"wifi"} : std::vector<std::string>{}});
    }

    bool daemonRuns() { return !listMatchingDaemonProcessIdentifiers(window->second->configuration).empty(); }

    std::string internetCard()
    {
        view->refresh();
        return test::SecondComputerWindow::labelText(view, "Internet status");
    }

    // In the program's activity log, from the window's side or the daemon service's.
    bool logged(const std::string& message)
    {
        for (const auto& line : window->shell.log)
            if (line.message == message)
                return true;
        return std::ranges::find(window->second->log, message) != window->second->log.end();
    }

    // A visible label of the window says exactly this.
    bool shows(const std::string& text)
    {
        view->refresh();
        for (auto* label : view->findChildren<QLabel*>())
            if (label->isVisible() && label->text().toStdString() == text)
                return true;
        return false;
    }

    // The internet policy holds the daemon back: stopped, and its service says why.
    bool heldBack(const std::string& reason)
    {
        const auto& live = window->second->service->liveState.get();
        return window->second->service->isNetworkSuspendedByInternetPolicy.get() && !live.isProcessRunning &&
               live.currentOperationDescription == reason && !daemonRuns();
    }

    std::string trayLine()
    {
        const auto tray = window->controller->makeTrayStatusRenderSnapshot().presentation;
        return tray.title + " | " + tray.detail;
    }

    // The worker's bandwidth as the daemon holds it now (upload, download bytes per second); none when
    // the daemon does not answer.
    std::optional<std::pair<std::int64_t, std::int64_t>> daemonBandwidth()
    {
        if (!window->second->answers())
            return std::nullopt;
        const auto password = window->second->service->localAPIPassword(window->second->configuration);
        RenterdDataResponse answer;
        try {
            answer = test::runSync(window->second->service->client().sendDaemonRequest(
                "GET", "/api/worker/settings/bandwidth", std::nullopt,
                RenterdDaemonClient::kAPIRequestTimeout, window->second->configuration.httpAddress, password,
                std::nullopt, {}));
        } catch (const std::exception&) {
            return std::nullopt;
        }
        const auto json = QJsonDocument::fromJson(QByteArray::fromStdString(answer.body)).object();
        return std::pair{static_cast<std::int64_t>(json.value("uploadBytesPerSecond").toDouble()),
                         static_cast<std::int64_t>(json.value("downloadBytesPerSecond").toDouble())};
    }

    // The Internet card's mode and the state the program keeps, once it has applied it to the daemon.
    // Once the program has had the daemon confirm these limits, the daemon itself holds them.
    bool daemonHas(std::int64_t upload, std::int64_t download)
    {
        const bool confirmed = test::driveEventLoopUntilWithin(
            [&] {
                const auto& live = window->second->service->liveState.get();
                return window->second->answers() && live.bandwidthUploadBytesPerSecond == upload &&
                       live.bandwidthDownloadBytesPerSecond == download;
            },
            120s);
        return confirmed && daemonBandwidth() == std::pair{upload, download};
    }
    bool driveEventLoopUntilDaemonAnswers()
    {
        return test::driveEventLoopUntilWithin([&] { return window->second->answers(); }, 120s);
    }

    void openInternetCard() { openSection("Actions"); }

    std::size_t published() { return test::runSync(window->second->engine->loadLocalManifestIndex()).size(); }

    void sendDaemonRequest(const std::string& method, const std::string& path, const std::string& body)
    {
        const auto password = window->second->service->localAPIPassword(window->second->configuration);
        test::runSync(window->second->service->client().sendDaemonRequest(
            method, path, body, RenterdDaemonClient::kAPIRequestTimeout,
            window->second->configuration.httpAddress, password, std::nullopt, {}));
    }
};

// The daemon is killed while a backup sends its files. The island and the tray go on saying that the
// backup runs (nothing failed that the person has to answer) while the Ziz3 Oreve word asks for a look;
// the program starts the daemon again on its own, and the same run publishes the backup whole: both
// folders' files at their sizes, nothing to do after it.
TEST_F(TroubleRoadsWalk, ADaemonKilledDuringABackupIsStartedAgainAndTheBackupFinishesWithNothingLost)
{
    test::PacedVirtualTime paced(10, test::PacedVirtualTime::Hold::whileRequestsAwaitAnswers);
    setUpOverLettersAndPhotos();
    ASSERT_FALSE(HasFatalFailure());
    // The daemon takes its time with every upload, so the run is still sending when the daemon dies.
    std::optional<std::chrono::system_clock::time_point> finishedBefore;
    sendTheWaitingChangeSlowly(paced, finishedBefore);
    ASSERT_FALSE(HasFatalFailure());
    const auto killed = listMatchingDaemonProcessIdentifiers(window->second->configuration);
    ASSERT_EQ(killed.size(), 1u);
    ASSERT_EQ(::kill(killed.front(), SIGKILL), 0);

    // Until the run ends, the island says the backup runs, never that it failed or waits on the person.
    std::set<std::string> island;
    // The Ziz3 Oreve word beside the island, and whether the tray said what the island said.
    std::set<std::string> words;
    bool tellsTheSameAsTheTray = true;
    bool daemonWasLost = false;
    ASSERT_TRUE(test::driveEventLoopUntilWithin(
        [&] {
            view->refresh();
            island.insert(islandStatus(view));
            words.insert(test::SecondComputerWindow::labelText(view, "Ziz3 Oreve status"));
            const auto tray = window->controller->makeTrayStatusRenderSnapshot().presentation;
            tellsTheSameAsTheTray =
                tellsTheSameAsTheTray && tray.title + " | " + tray.detail == islandStatus(view);
            daemonWasLost = daemonWasLost || !window->second->service->liveState.get().isApiResponsive;
            return runHasEnded(finishedBefore) && window->second->answers();
        },
        240s))
        << describe();
    EXPECT_TRUE(daemonWasLost) << "the program saw the daemon go";
    EXPECT_TRUE(tellsTheSameAsTheTray);
    // While the daemon was gone the word asked for a look, and it came back through syncing to connected.
    EXPECT_TRUE(words.contains("Check")) << ::testing::PrintToString(words);
    for (const auto& word : words)
        EXPECT_TRUE(word == "Check" || word == "Syncing" || word == "Connected") << word;
    EXPECT_EQ(test::SecondComputerWindow::labelText(view, "Ziz3 Oreve status"), "Connected");
    const auto now = listMatchingDaemonProcessIdentifiers(window->second->configuration);
    ASSERT_EQ(now.size(), 1u) << "the program started the daemon again";
    EXPECT_NE(now.front(), killed.front());
    for (const auto& said : island)
        EXPECT_TRUE(said.starts_with("Backing up | ") || said == "Backup current | Protected in Ziz3 Oreve.")
            << said;
    view->refresh();
    EXPECT_EQ(islandStatus(view), "Backup current | Protected in Ziz3 Oreve.") << describe();
    EXPECT_FALSE(window->second->engine->liveState().get().lastErrorDescription)
        << *window->second->engine->liveState().get().lastErrorDescription;

    // The backup holds both files at their sizes, and the next Scan now finds nothing left to send.
    ASSERT_EQ(published(), 1u) << describe();
    expectNewestBackupHolds(120'000, 200'000);
    ASSERT_FALSE(HasFatalFailure());
    scanNowToItsEnd();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(window->second->engine->liveState().get().lastScanOutcomeCondition,
              BackupEngineScanOutcomeCondition::completedWithoutFilesystemChanges)
        << describe();
    EXPECT_EQ(published(), 1u);
}

// A file changes while the backup that Scan now started sends it. The backup does not publish a version
// of it that is neither the old nor the new: the window says that the file changed and that the scan
// comes again by itself, and it does, within minutes and long before the next slot of the schedule,
// with no click of the person's: the version it publishes holds the file as it is now.
TEST_F(TroubleRoadsWalk,
       AFileChangedWhileItIsSentIsScannedAgainBeforeTheNextSlotAndTheVersionHoldsItsNewBytes)
{
    test::PacedVirtualTime paced(10, test::PacedVirtualTime::Hold::whileRequestsAwaitAnswers);
    setUpOverLettersAndPhotos();
    ASSERT_FALSE(HasFatalFailure());
    std::optional<std::chrono::system_clock::time_point> finishedBefore;
    sendTheWaitingChangeSlowly(paced, finishedBefore);
    ASSERT_FALSE(HasFatalFailure());
    test::writeFileBytes(letters / "first.txt", std::string(130'000, 'z'));
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return runHasEnded(finishedBefore); }, 240s))
        << describe();
    test::drainEventLoop();
    view->refresh();
    // Nothing half old, half new was published, and the person is told what happened and what comes.
    EXPECT_EQ(published(), 0u) << describe();
    EXPECT_EQ(islandStatus(view), "Backup waiting | Tessellarium will retry automatically.") << describe();
    EXPECT_TRUE(named<QLabel>(view, "A protected file changed during the scan. Tessellarium will scan again "
                                    "automatically."))
        << describe();
    EXPECT_EQ(test::SecondComputerWindow::labelText(view, "Actions result"),
              "The file changed while Tessellarium was backing it up: " + (letters / "first.txt").string());

    // The rescan comes by itself, before the schedule's next slot would have run anything.
    const auto nextSlot = backupEngineAutomaticBackupSlotStart(tess::now()) + 3h;
    // The clock moves on while nothing is asked of the daemon, so the wait passes the next slot soon
    // when nothing comes before it.
    std::optional<std::chrono::system_clock::time_point> publishedAt;
    ASSERT_TRUE(test::driveEventLoopUntilWithin(
        [&] {
            if (!publishedAt && published() == 1u)
                publishedAt = tess::now();
            if (publishedAt)
                return runHasEnded(std::nullopt);
            if (tess::now() >= nextSlot)
                return true;
            if (!paced.requestsAwaitAnswers() && !window->second->engine->liveState().get().isRunningBackup)
                paced.clock().advance(5s);
            return false;
        },
        300s))
        << describe();
    ASSERT_TRUE(publishedAt) << "no rescan before the next slot\n" << describe();
    EXPECT_LT(*publishedAt, nextSlot);
    expectNewestBackupHolds(130'000, 200'000);
    ASSERT_FALSE(HasFatalFailure());
    view->refresh();
    EXPECT_EQ(islandStatus(view), "Backup current | Protected in Ziz3 Oreve.") << describe();
}

// The daemon stops and cannot start again (its program fails at every launch) while the person restores a
// folder. The restore waits out the program's own recovery of the daemon and then fails: the banner
// says that the storage daemon was not available, not that the destination needs a look, since nothing
// about it was wrong, and no file was written there. Once the daemon can start, the program starts it
// on its own and Restore into an empty folder brings the folder back byte for byte.
TEST_F(TroubleRoadsWalk, ARestoreWhileTheDaemonCannotRunSaysSoAndRestoresOnceItIsBack)
{
    test::PacedVirtualTime paced(10, test::PacedVirtualTime::Hold::whileRequestsAwaitAnswers);
    setUpOverLettersAndPhotos();
    ASSERT_FALSE(HasFatalFailure());
    backUpOnceAndTickLettersInTheBrowser(paced);
    ASSERT_FALSE(HasFatalFailure());
    auto* browser = first<RestoreBrowserWindowView>(window->controller->controlWindow());

    // The daemon's program fails at every launch from now on, and the running daemon is killed.
    const auto program = root.path() / "resources" / "BundledDuv3Ozodozu" / "duv3ozodozu";
    const auto bytes = test::readFileBytes(program);
    std::string script(bytes.begin(), bytes.end());
    const auto broken = root.path() / "daemon-cannot-start";
    script.insert(script.find('\n') + 1, "[ -e '" + broken.string() + "' ] && exit 1\n");
    test::writeFileBytes(program, script);
    fs::permissions(program, fs::perms::owner_all);
    test::writeFileBytes(broken, "");
    const auto pids = listMatchingDaemonProcessIdentifiers(window->second->configuration);
    ASSERT_EQ(pids.size(), 1u);
    ASSERT_EQ(::kill(pids.front(), SIGKILL), 0);
    // The daemon's restarts back off to a minute; the clock moves on while nothing is asked of it.
    const auto movingOn = [&](const std::function<bool()>& done) {
        return test::driveEventLoopUntilWithin(
            [&] {
                if (done())
                    return true;
                if (!paced.requestsAwaitAnswers())
                    paced.clock().advance(2s);
                return false;
            },
            240s);
    };
    // Once a restart has failed, the island says the daemon is offline.
    EXPECT_TRUE(movingOn([&] {
        view->refresh();
        return islandStatus(view) == "Ziz3 Oreve offline | Ziz3 Oreve service is not available.";
    })) << describe();

    // Restore into a fresh folder: it waits for the daemon, then fails.
    const fs::path restored = root.path() / "restored";
    fs::create_directories(restored);
    chooser->answers = {{restored}};
    test::clickFirstVisible(browser, "Destination");
    ASSERT_FALSE(HasFatalFailure());
    test::clickFirstVisible(browser, "Restore");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(movingOn([&] {
        const auto& live = window->second->engine->liveState().get();
        return !live.isRestoring && live.backupBrowserErrorDescription.has_value();
    })) << describe();
    test::drainEventLoop();
    browser->refresh();
    const auto banner = [&]() -> std::string {
        for (auto* label : browser->findChildren<QLabel*>("errorBanner"))
            if (label->isVisible())
                return label->text().toStdString();
        return "(no banner)";
    };
    EXPECT_TRUE(
        banner().ends_with("Ziz3 Oreve was not available, so the backup could not be read. Once Ziz3 Oreve "
                           "is connected, restore again into an empty folder."))
        << banner() << " / " << *window->second->engine->liveState().get().backupBrowserErrorDescription;
    // No file was written; the folders the restore made on its way may stay, empty, which is why the
    // banner asks for an empty folder next time.
    for (const auto& item : fs::recursive_directory_iterator(restored))
        EXPECT_TRUE(item.is_directory()) << item.path();
    view->refresh();
    EXPECT_NE(islandStatus(view).substr(0, 12), "Backup issue") << describe();

    // The daemon can start again: the program brings it back by itself, and Restore into an empty
    // folder works.
    fs::remove(broken);
    ASSERT_TRUE(movingOn([&] { return window->second->answers(); })) << describe();
    const fs::path again = root.path() / "restored-again";
    fs::create_directories(again);
    chooser->answers = {{again}};
    test::clickFirstVisible(browser, "Destination");
    ASSERT_FALSE(HasFatalFailure());
    auto* restore = test::firstVisibleButton(browser, "Restore");
    ASSERT_TRUE(restore);
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return restore->isEnabled(); }, 60s)) << describe();
    QTest::mouseClick(restore, Qt::LeftButton);
    ASSERT_TRUE(movingOn([&] {
        const auto& live = window->second->engine->liveState().get();
        return !live.isRestoring && live.backupBrowserPresentationState.kind ==
                                        BackupEngineBrowserPresentationState::Case::restoredItems;
    })) << window->second->engine->liveState().get().backupBrowserErrorDescription.value_or("")
        << describe();
    const auto restoredLetter = test::readFileBytes(again / letters.relative_path() / "first.txt");
    EXPECT_EQ(std::string(restoredLetter.begin(), restoredLetter.end()), std::string(120'000, 'a'));
    test::drainEventLoop();
    browser->refresh();
    EXPECT_EQ(banner(), "(no banner)") << "the restore that worked takes the failure's banner away";
}

// The computer moves to a metered link (a phone's hotspot) while Scan now's backup sends. Under the
// automatic policy the program holds the daemon back: the window's internet card and the tray say why,
// the daemon is stopped, and the run waits rather than failing. Back on an unmetered link the program
// starts the daemon again and the backup publishes both files whole.
TEST_F(TroubleRoadsWalk, AMeteredLinkDuringABackupHoldsTheDaemonBackAndAnUnmeteredOneFinishesItWhole)
{
    test::PacedVirtualTime paced(10, test::PacedVirtualTime::Hold::whileRequestsAwaitAnswers);
    setUpOverLettersAndPhotos();
    ASSERT_FALSE(HasFatalFailure());
    std::optional<std::chrono::system_clock::time_point> finishedBefore;
    sendTheWaitingChangeSlowly(paced, finishedBefore);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(internetCard(), "Automatic");

    const std::string sentence = "Metered network: automatic transfers are paused.";
    linkBecomes(true, true);
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return heldBack(sentence); }, 120s)) << describe();
    test::drainEventLoop();
    view->refresh();
    EXPECT_EQ(internetCard(), "Metered") << describe();
    EXPECT_TRUE(shows(sentence)) << describe();
    EXPECT_TRUE(logged("Stopped Ziz3 Oreve network activity: " + sentence)) << describe();
    EXPECT_EQ(window->second->service->liveState.get().currentOperationDescription, sentence);
    // The run waits for a link it may use, and says it will go on by itself; the tray says the same.
    const std::string waiting = "Backup waiting | Tessellarium will retry automatically.";
    EXPECT_EQ(islandStatus(view), waiting) << describe();
    EXPECT_EQ(trayLine(), waiting);
    // The clock moves on while the link stays metered: the daemon stays stopped and nothing is published.
    for (int i = 0; i < 12; ++i) {
        paced.clock().advance(5s);
        test::drainEventLoop();
    }
    EXPECT_FALSE(daemonRuns());
    EXPECT_EQ(window->second->engine->liveState().get().manifestCount, 0);
    view->refresh();
    EXPECT_EQ(islandStatus(view), waiting) << describe();
    EXPECT_EQ(trayLine(), waiting);
    EXPECT_EQ(window->second->engine->liveState().get().activityDescription,
              "Backup is waiting and will retry automatically.");

    // Home again, on an unmetered link: the daemon is started again and the backup publishes whole.
    linkBecomes(true, false);
    ASSERT_TRUE(test::driveEventLoopUntilWithin(
        [&] {
            if (!paced.requestsAwaitAnswers() && !window->second->engine->liveState().get().isRunningBackup)
                paced.clock().advance(5s);
            return window->second->engine->liveState().get().manifestCount == 1 &&
                   runHasEnded(finishedBefore) && window->second->answers();
        },
        300s))
        << describe();
    EXPECT_FALSE(window->second->service->isNetworkSuspendedByInternetPolicy.get());
    EXPECT_TRUE(logged("Internet use is allowed again. Restarting Ziz3 Oreve.")) << describe();
    EXPECT_EQ(internetCard(), "Automatic");
    expectNewestBackupHolds(120'000, 200'000);
    ASSERT_FALSE(HasFatalFailure());
    view->refresh();
    EXPECT_EQ(islandStatus(view), "Backup current | Protected in Ziz3 Oreve.") << describe();
    EXPECT_EQ(trayLine(), "Backup current | Protected in Ziz3 Oreve.");
}

// Each choice of the Internet card, as a person makes it: Custom with its two sliders, Paused, Unlimited
// and Automatic. Each reads right in the card and takes effect on the daemon (its worker's limits, or
// the daemon stopped), and the choice and the custom speeds outlast a Quit and a new start.
TEST_F(TroubleRoadsWalk, EachInternetChoiceTakesEffectOnTheDaemonAndOutlastsAQuit)
{
    test::PacedVirtualTime paced(10, test::PacedVirtualTime::Hold::whileRequestsAwaitAnswers);
    setUpOverLettersAndPhotos();
    ASSERT_FALSE(HasFatalFailure());
    const auto words = window->ownWords;
    openInternetCard();
    ASSERT_FALSE(HasFatalFailure());
    // A first start is automatic, at 20 Mbit/s each way.
    EXPECT_EQ(internetCard(), "Automatic");
    EXPECT_TRUE(daemonHas(2'500'000, 2'500'000)) << ::testing::PrintToString(daemonBandwidth());
    EXPECT_EQ(test::SecondComputerWindow::labelText(view, "Automatic speeds"), "Up 20 Mbps • Down 20 Mbps");

    click(view, "Custom", "internetMode");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(internetCard(), "Custom");
    EXPECT_TRUE(shows("Caps transfers at your upload and download limits.")) << describe();
    EXPECT_TRUE(daemonHas(2'500'000, 6'250'000)) << ::testing::PrintToString(daemonBandwidth());
    // Upload two steps down (5 Mbit/s), download one up (100 Mbit/s).
    auto* upload = named<QSlider>(view, "Upload");
    auto* download = named<QSlider>(view, "Download");
    ASSERT_TRUE(upload && download) << describe();
    upload->setFocus();
    QTest::keyClick(upload, Qt::Key_Left);
    QTest::keyClick(upload, Qt::Key_Left);
    download->setFocus();
    QTest::keyClick(download, Qt::Key_Right);
    test::drainEventLoop();
    view->refresh();
    EXPECT_EQ(test::SecondComputerWindow::labelText(view, "Upload limit"), "5 Mbps");
    EXPECT_EQ(test::SecondComputerWindow::labelText(view, "Download limit"), "100 Mbps");
    EXPECT_EQ(window->internet->state.get().customUploadMegabitsPerSecond, 5);
    EXPECT_EQ(window->internet->state.get().customDownloadMegabitsPerSecond, 100);
    EXPECT_TRUE(daemonHas(625'000, 12'500'000)) << ::testing::PrintToString(daemonBandwidth());

    // Quit and start again: Custom at 5 and 100, and the new daemon is given them.
    test::quitFromTheTrayMenu(*window->controller);
    ASSERT_FALSE(HasFatalFailure());
    window.reset();
    window = launch(words);
    ASSERT_FALSE(HasFatalFailure());
    window->controller->didFinishLaunching();
    view = window->present();
    ASSERT_TRUE(view);
    openInternetCard();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(internetCard(), "Custom");
    EXPECT_EQ(window->internet->state.get().policy, TessellariumInternetUsagePolicy::custom);
    upload = named<QSlider>(view, "Upload");
    download = named<QSlider>(view, "Download");
    ASSERT_TRUE(upload && download) << describe();
    EXPECT_EQ(upload->value(), 3);
    EXPECT_EQ(download->value(), 7);
    EXPECT_EQ(test::SecondComputerWindow::labelText(view, "Upload limit"), "5 Mbps");
    EXPECT_EQ(test::SecondComputerWindow::labelText(view, "Download limit"), "100 Mbps");
    EXPECT_TRUE(daemonHas(625'000, 12'500'000)) << ::testing::PrintToString(daemonBandwidth());

    // Paused stops the daemon and says so; Unlimited starts it again with no limits.
    click(view, "Paused", "internetMode");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(test::driveEventLoopUntilWithin(
        [&] { return heldBack("You paused all Tessellarium network transfers."); }, 120s))
        << describe();
    EXPECT_EQ(internetCard(), "Paused");
    EXPECT_TRUE(shows("You paused all Tessellarium network transfers.")) << describe();
    EXPECT_TRUE(logged("Internet usage policy set to Paused.")) << describe();
    EXPECT_EQ(trayLine(), islandStatus(view));
    click(view, "Unlimited", "internetMode");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(daemonHas(0, 0)) << ::testing::PrintToString(daemonBandwidth()) << describe();
    EXPECT_EQ(internetCard(), "Unlimited");
    EXPECT_TRUE(shows("Uses all available speed on this internet connection.")) << describe();
    // Automatic again: its own speeds, which the card tells.
    click(view, "Automatic", "internetMode");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(daemonHas(2'500'000, 2'500'000)) << ::testing::PrintToString(daemonBandwidth());
    EXPECT_EQ(internetCard(), "Automatic");
    // (This desktop has no data-saving mode, and the English table says so.)
    EXPECT_TRUE(shows("Adapts speed; pauses on metered connections.")) << describe();
    EXPECT_FALSE(test::SecondComputerWindow::labelText(view, "Automatic speeds").empty());
    EXPECT_FALSE(window->internet->state.get().lastApplyErrorDescription);
}

// No usable link when the program starts: the daemon is not started and the card says why; once the
// link comes, the program starts the daemon by itself. The link going away during a backup holds the
// daemon back the same way, and it is started again once the link returns.
TEST_F(TroubleRoadsWalk, NoLinkAtStartOrDuringABackupHoldsTheDaemonBackUntilItReturns)
{
    test::PacedVirtualTime paced(10, test::PacedVirtualTime::Hold::whileRequestsAwaitAnswers);
    setUpOverLettersAndPhotos();
    ASSERT_FALSE(HasFatalFailure());
    const auto words = window->ownWords;
    const auto configuration = window->second->configuration;
    test::quitFromTheTrayMenu(*window->controller);
    ASSERT_FALSE(HasFatalFailure());
    window.reset();
    ASSERT_TRUE(listMatchingDaemonProcessIdentifiers(configuration).empty());
    // The next start finds no link: the window is up before the path is reported.
    window = launch(words);
    ASSERT_FALSE(HasFatalFailure());
    linkBecomes(false, false);
    window->controller->didFinishLaunching();
    // The new start schedules its own retries, as the first one did.
    window->second->engine->runScheduling().setSuspendedForTests(false);
    view = window->present();
    ASSERT_TRUE(view);
    view->setItemChooser(chooser);
    openInternetCard();
    ASSERT_FALSE(HasFatalFailure());
    for (int i = 0; i < 12; ++i) {
        paced.clock().advance(5s);
        test::drainEventLoop();
    }
    view->refresh();
    EXPECT_EQ(window->second->service->liveState.get().currentOperationDescription,
              "No usable internet connection is available.");
    EXPECT_EQ(trayLine(), islandStatus(view));
    EXPECT_FALSE(daemonRuns());
    EXPECT_EQ(internetCard(), "Offline") << describe();
    EXPECT_TRUE(shows("No usable internet connection is available.")) << describe();

    linkBecomes(true, false);
    ASSERT_TRUE(driveEventLoopUntilDaemonAnswers()) << describe();
    EXPECT_EQ(internetCard(), "Automatic");

    std::optional<std::chrono::system_clock::time_point> finishedBefore;
    sendTheWaitingChangeSlowly(paced, finishedBefore);
    ASSERT_FALSE(HasFatalFailure());
    linkBecomes(false, false);
    ASSERT_TRUE(test::driveEventLoopUntilWithin(
        [&] { return heldBack("No usable internet connection is available."); }, 120s))
        << describe();
    view->refresh();
    EXPECT_EQ(trayLine(), islandStatus(view));
    EXPECT_EQ(internetCard(), "Offline");
    // The interrupted run waits for the link and goes on by itself.
    test::drainEventLoop();
    view->refresh();
    EXPECT_EQ(islandStatus(view), "Backup waiting | Tessellarium will retry automatically.") << describe();
    // The link back: the program starts the daemon again by itself, and the card reads as before.
    linkBecomes(true, false);
    ASSERT_TRUE(test::driveEventLoopUntilWithin(
        [&] {
            return !window->second->service->isNetworkSuspendedByInternetPolicy.get() &&
                   window->second->answers();
        },
        120s))
        << describe();
    EXPECT_TRUE(logged("Internet use is allowed again. Restarting Ziz3 Oreve.")) << describe();
    EXPECT_EQ(internetCard(), "Automatic");
    // The run the lost link interrupted goes on with the daemon back, and publishes both files.
    ASSERT_TRUE(test::driveEventLoopUntilWithin(
        [&] {
            if (!paced.requestsAwaitAnswers() && !window->second->engine->liveState().get().isRunningBackup)
                paced.clock().advance(5s);
            return window->second->engine->liveState().get().manifestCount == 1 &&
                   runHasEnded(finishedBefore) && window->second->answers();
        },
        300s))
        << describe();
    expectNewestBackupHolds(120'000, 200'000);
    ASSERT_FALSE(HasFatalFailure());
    view->refresh();
    EXPECT_EQ(islandStatus(view), "Backup current | Protected in Ziz3 Oreve.") << describe();
    EXPECT_EQ(trayLine(), islandStatus(view));
}

// A restore the person asks for while the link is metered: the program asks first. Cancel leaves the
// daemon held back and the destination untouched, and the browser says why; Continue lets the restore
// use the link (the card says "Approved" meanwhile), the folder comes back whole, and afterwards the
// daemon is held back again.
TEST_F(TroubleRoadsWalk, ARestoreOnAMeteredLinkAsksFirstAndGoesAheadOnlyAfterContinue)
{
    test::PacedVirtualTime paced(10, test::PacedVirtualTime::Hold::whileRequestsAwaitAnswers);
    setUpOverLettersAndPhotos();
    ASSERT_FALSE(HasFatalFailure());
    backUpOnceAndTickLettersInTheBrowser(paced);
    ASSERT_FALSE(HasFatalFailure());
    auto* browser = first<RestoreBrowserWindowView>(window->controller->controlWindow());

    const std::string metered = "Metered network: automatic transfers are paused.";
    linkBecomes(true, true);
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return heldBack(metered); }, 120s)) << describe();
    // The Internet card is in Actions, behind the browser: the badge it would show.
    const auto badge = [&] { return window->internet->state.get().shortStatusLabel(); };

    // The question, answered with the button of that name once it is open; what it said is kept.
    struct Asked {
        std::string question, detail;
        std::vector<std::string> buttons;
        int times = 0;
    } asked;
    QString answer;
    QTimer answering;
    answering.setInterval(0);
    QObject::connect(&answering, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || answer.isEmpty())
            return;
        ++asked.times;
        asked.question = box->text().toStdString();
        asked.detail = box->informativeText().toStdString();
        asked.buttons.clear();
        for (auto* button : box->buttons()) {
            asked.buttons.push_back(button->accessibleName().toStdString());
            if (button->accessibleName() == answer) {
                answer.clear();
                QTest::mouseClick(qobject_cast<QPushButton*>(button), Qt::LeftButton);
                break;
            }
        }
    });
    answering.start();
    const auto banner = [&]() -> std::string {
        browser->refresh();
        for (auto* label : browser->findChildren<QLabel*>("errorBanner"))
            if (label->isVisible())
                return label->text().toStdString();
        return "(no banner)";
    };

    // Cancel: nothing is written, the daemon stays held back, and the browser says why.
    const fs::path declined = root.path() / "declined";
    fs::create_directories(declined);
    chooser->answers = {{declined}};
    test::clickFirstVisible(browser, "Destination");
    ASSERT_FALSE(HasFatalFailure());
    answer = "Cancel";
    test::clickFirstVisible(browser, "Restore");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(test::driveEventLoopUntilWithin(
        [&] { return asked.times == 1 && !window->second->engine->liveState().get().isRestoring; }, 60s))
        << describe();
    test::drainEventLoop();
    EXPECT_EQ(asked.question, "Use this connection?");
    EXPECT_EQ(asked.buttons, (std::vector<std::string>{"Continue", "Cancel"}));
    EXPECT_EQ(asked.detail, "Restore requires internet access. This connection is marked as metered and may "
                            "incur extra charges.");
    // The banner says what happened and what lets the restore run; nothing at the destination needs a look.
    EXPECT_TRUE(
        banner().ends_with("Nothing was restored: you chose not to use this metered connection. Press "
                           "Restore and choose Continue to use it, or restore on another connection."))
        << banner();
    EXPECT_TRUE(fs::is_empty(declined));
    EXPECT_FALSE(daemonRuns());
    EXPECT_EQ(badge(), "Metered");

    // Continue: the restore uses the link, and the folder comes back byte for byte.
    const fs::path approved = root.path() / "approved";
    fs::create_directories(approved);
    chooser->answers = {{approved}};
    test::clickFirstVisible(browser, "Destination");
    ASSERT_FALSE(HasFatalFailure());
    answer = "Continue";
    std::set<std::string> cardWhileRestoring;
    test::clickFirstVisible(browser, "Restore");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(test::driveEventLoopUntilWithin(
        [&] {
            const auto& live = window->second->engine->liveState().get();
            if (live.isRestoring)
                cardWhileRestoring.insert(badge());
            return asked.times == 2 && !live.isRestoring &&
                   live.backupBrowserPresentationState.kind ==
                       BackupEngineBrowserPresentationState::Case::restoredItems;
        },
        240s))
        << window->second->engine->liveState().get().backupBrowserErrorDescription.value_or("") << describe();
    EXPECT_TRUE(cardWhileRestoring.contains("Approved")) << ::testing::PrintToString(cardWhileRestoring);
    EXPECT_TRUE(logged("Approved Restore on the current metered or Low Data Mode connection.")) << describe();
    const auto restoredLetter = test::readFileBytes(approved / letters.relative_path() / "first.txt");
    EXPECT_EQ(std::string(restoredLetter.begin(), restoredLetter.end()), std::string(120'000, 'a'));
    EXPECT_EQ(banner(), "(no banner)");
    // The approval ends with the restore: the link is metered again for the program's own work.
    ASSERT_TRUE(test::driveEventLoopUntilWithin([&] { return heldBack(metered); }, 120s)) << describe();
    EXPECT_EQ(badge(), "Metered");
}

// The protection level changed for new data. During a backup the levels wait for the run. A change the
// daemon cannot take (the internet paused, so the daemon is stopped) stays saved and the card says why;
// choosing the same level again once the daemon runs applies it.
TEST_F(TroubleRoadsWalk, AProtectionChangeWaitsForARunningBackupAndOneTheDaemonCannotTakeSaysWhyAndRetries)
{
    test::PacedVirtualTime paced(10, test::PacedVirtualTime::Hold::whileRequestsAwaitAnswers);
    setUpOverLettersAndPhotos();
    ASSERT_FALSE(HasFatalFailure());
    std::optional<std::chrono::system_clock::time_point> finishedBefore;
    sendTheWaitingChangeSlowly(paced, finishedBefore);
    ASSERT_FALSE(HasFatalFailure());
    auto& redundancy = *window->second->redundancy;
    openSection("Actions");
    ASSERT_FALSE(HasFatalFailure());
    if (!TessellariumConsumerWindowStateStore::shared().areAdvancedActionsExpanded.get())
        click(view, "Advanced");
    ASSERT_FALSE(HasFatalFailure());
    const auto choose = [&](const char* level) {
        // Once a backup is stored, a change is unlocked first (and locks again after).
        view->refresh();
        if (named<QPushButton>(view, "Unlock one change"))
            click(view, "Unlock one change");
        ASSERT_FALSE(HasFatalFailure());
        click(view, level);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(test::driveEventLoopUntilWithin(
            [&] {
                return !redundancy.isApplying.get() &&
                       !TessellariumConsumerWindowStateStore::shared().isStoredProtectionChangeUnlocked.get();
            },
            60s))
            << describe();
        test::drainEventLoop();
        view->refresh();
    };

    // While the run holds the gate the levels wait for it (the store would only save the choice).
    view->refresh();
    auto* balanced = named<QPushButton>(view, "2x Balanced");
    ASSERT_TRUE(balanced) << describe();
    EXPECT_FALSE(balanced->isEnabled());
    EXPECT_EQ(balanced->toolTip(), "More copies for stronger protection and higher cost.") << describe();
    ASSERT_TRUE(window->second->engine->liveState().get().isRunningBackup) << describe();

    // The run ends; then the person pauses the internet, which stops the daemon, and changes the level.
    ASSERT_TRUE(test::driveEventLoopUntilWithin(
        [&] {
            if (!paced.requestsAwaitAnswers() && !window->second->engine->liveState().get().isRunningBackup)
                paced.clock().advance(5s);
            return runHasEnded(finishedBefore) && window->second->answers();
        },
        240s))
        << describe();
    click(view, "Paused", "internetMode");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(test::driveEventLoopUntilWithin(
        [&] { return heldBack("You paused all Tessellarium network transfers."); }, 120s))
        << describe();
    choose("3x Maximum");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(redundancy.selectedPreset.get(), TessellariumRedundancyPreset::maximum);
    ASSERT_TRUE(redundancy.latestErrorDescription.get()) << describe();
    const auto refused = *redundancy.latestErrorDescription.get();
    EXPECT_TRUE(refused.starts_with("Saved for the next upload. Ziz3 Oreve could not apply it now: "))
        << refused;
    // The card warns in its own words; the reason is in the activity log.
    const std::string warning =
        "Tessellarium selected the new-data protection choice, but Ziz3 Oreve could not "
        "confirm it yet. Try again.";
    EXPECT_TRUE(shows(warning)) << describe();
    EXPECT_TRUE(logged(refused)) << describe();
    EXPECT_EQ(test::SecondComputerWindow::labelText(view, "Selected protection level"), "3x Maximum");

    // Automatic again, and the same level once the daemon runs: the change runs once more, and applies.
    click(view, "Automatic", "internetMode");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(driveEventLoopUntilDaemonAnswers()) << describe();
    choose("3x Maximum");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(redundancy.latestErrorDescription.get()) << *redundancy.latestErrorDescription.get();
    EXPECT_TRUE(
        logged("Updated future Backup and Zira data protection to 3x Maximum (10-of-30). The 30-contract "
               "target is unchanged; no new contract set was formed, and existing data was not "
               "rewritten or deleted."))
        << describe();
    EXPECT_FALSE(shows(warning));
}

} // namespace
} // namespace tess
