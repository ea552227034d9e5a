// What a person sees after each thing they start in the real windows, on the offscreen platform: the
// program's controller and control window over the local daemon (started by the test on 127.0.0.1) and
// the backup engine as the program composes it. The widgets are found by their accessible names (or,
// for a sentence that is its own accessible name, by their object names) and driven with clicks.
#include "tests/app/ProgramPathWalkFixture.h"
#include "tests/app/WindowWidgets.h"
#include "tests/support/FileContents.h"
#include "tests/support/LockedFolder.h"
#include "tests/support/RunSync.h"
#include "tests/support/ScriptedPathMonitor.h"

#include "app/TessellariumAppComposition.h"
#include "renterd/RenterdServiceDefaults.h"
#include "renterd/internet/TessellariumInternetUsageService.h"

#include "app/TessellariumAppController.h"
#include "app/presentation/BackupEngineWorkflowPresentation.h"
#include "app/windows/TessellariumControlWindowView.h"
#include "core/TessellariumConsumerMainCopy.h"
#include "core/TessellariumLocalizedFormats.h"
#include "engine/controller/BackupEngineControllerPartNeeds.h"
#include "engine/restore/BackupEngineSnapshotRestore.h"
#include "renterd/RenterdText.h"
#include "tests/support/BackupEngineControllerTestAccess.h"

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTest>

using namespace tess;
using namespace tess::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The visible label of that object name.
QLabel* labelObject(QWidget* root, const QString& objectName)
{
    for (auto* label : root->findChildren<QLabel*>(objectName))
        if (label->isVisible())
            return label;
    return nullptr;
}

// Every visible label's text, one a line: what the window says, for a test's failure message and search.
std::string shownLabelTexts(QWidget* root)
{
    std::string shown;
    for (auto* label : root->findChildren<QLabel*>())
        if (label->isVisible())
            shown += label->text().toStdString() + "\n";
    return shown;
}

struct UserOutcomeWalk : ProgramPathWalk {
    // A change the next run uploads, and the actions open at "Scan now".
    void openTheActionsWithAChangeAboveTheUploadGate()
    {
        writeFileAboveTheUploadGate(folder);
        engine->runScheduling().setSuspendedForTests(false);
        view->refresh();
        if (named<QPushButton>(view, "Show controls"))
            click(view, "Show controls");
        if (!named<QPushButton>(view, "Scan now"))
            click(view, "Actions", "sectionButton");
    }

    // The daemon holds the next request of this method under the path until the test lets it go.
    void holdTheDaemonsNextRequest(const std::string& method, const std::string& path)
    {
        ASSERT_EQ(
            daemon
                ->post("/api/test/routes",
                       nlohmann::json{{"method", method}, {"path", path}, {"action", "stall"}, {"count", 1}})
                ->status,
            200);
    }

    // The protected folder renamed away, then "Scan now": the run ends waiting for the folder.
    fs::path renameTheFolderAwayAndScan()
    {
        openTheActionsWithAChangeAboveTheUploadGate();
        const fs::path renamed = root.path() / "Documents renamed";
        if (::testing::Test::HasFatalFailure())
            return renamed;
        fs::rename(folder, renamed);
        scanNowAndWait();
        return renamed;
    }

    // "Scan now" in the actions, and the wait for the run to end.
    void scanNowAndWait()
    {
        engine->runScheduling().setSuspendedForTests(false);
        view->refresh();
        if (named<QPushButton>(view, "Show controls"))
            click(view, "Show controls");
        if (!named<QLabel>(view, "Scan now") && !named<QPushButton>(view, "Scan now"))
            click(view, "Actions", "sectionButton");
        ASSERT_FALSE(HasFatalFailure());
        // The run to wait for is this one: the time an earlier scan finished is let go first.
        BackupEngineControllerTestAccess::changeLiveState(
            *engine, [](BackupEngineLiveState& state) { state.lastScanFinishedAt.reset(); });
        click(view, "Scan now");
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(driveEventLoopUntilWithin(
            [&] {
                const auto& state = engine->liveState().get();
                return state.lastScanFinishedAt && !state.isRunningBackup &&
                       !state.isInQueuedPayloadBuildStep && !state.isPublishingPendingSnapshot &&
                       !state.isFinalizingSnapshot &&
                       TessellariumOperationGate::shared().state().activeKind ==
                           TessellariumOperationKind::idle;
            },
            120s))
            << engine->liveState().get().activityDescription;
        drainEventLoop();
        view->refresh();
    }
};

} // namespace

// A small folder's scan uploads nothing yet: the window says that the change waits, why, how much and
// when it goes up on its own, under "Scan now" and in the status island.
TEST_F(UserOutcomeWalk, ScanNowOnASmallFolderShowsTheChangeWaitingWithItsFiguresAndTime)
{
    EXPECT_FALSE(labelObject(view, "uploadWait"));
    const auto scannedFrom = tess::now();
    scanNowAndWait();
    ASSERT_FALSE(HasFatalFailure());
    const auto& live = engine->liveState().get();
    ASSERT_EQ(live.manifestCount, 0) << "the small change must wait";
    ASSERT_EQ(live.currentScanDetectedPayloadFileCount, 1);
    const std::uint64_t bytes = live.currentScanDetectedPayloadBytesUsed;
    ASSERT_GT(bytes, 0u);
    const auto firstDropped = engine->runScheduling().firstDroppedSmallChangeObservedAt();
    ASSERT_TRUE(firstDropped);
    EXPECT_GE(*firstDropped, scannedFrom - 1s);
    const auto threshold =
        evaluateBackupEngineUploadGate(bytes, firstDropped,
                                       service->liveState.get().minimumRequiredUploadShardCount, tess::now())
            .thresholdBytes;
    const std::string thresholdText = renterdFileStyleByteCount(threshold);
    auto* wait = labelObject(view, "uploadWait");
    ASSERT_TRUE(wait);
    EXPECT_EQ(wait->text().toStdString(),
              "Waiting to upload 1 changed file (" + renterdFileStyleByteCount(bytes) + "): below the " +
                  thresholdText + " upload threshold. It goes up on its own with the first scan after " +
                  formatDateTime(*firstDropped + 24h, TessellariumLanguage::english) +
                  ", or sooner once the changes reach " + thresholdText + ".");
    // A screen reader reads the sentence itself.
    EXPECT_EQ(wait->accessibleName(), wait->text());
    auto* detail = labelObject(view, "statusDetail");
    ASSERT_TRUE(detail);
    // The whole sentence is read out; the island shows it in its two lines (shortened where it must be).
    EXPECT_EQ(detail->accessibleName().toStdString(),
              controller->makeTrayStatusRenderSnapshot().presentation.detail + " " +
                  renterdFileStyleByteCount(bytes) + " waits for the " + thresholdText +
                  " upload threshold.");
    EXPECT_TRUE(detail->accessibleName().startsWith(detail->text().chopped(1)))
        << detail->text().toStdString();

    // A day later the change goes up, and the wait is gone from the window.
    time->clock().advance(25h);
    scanNowAndWait();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(engine->liveState().get().manifestCount, 1)
        << engine->liveState().get().lastScanOutcomeDescription.value_or("");
    EXPECT_FALSE(labelObject(view, "uploadWait"));
}

// The status island says beside its ring what a waiting first backup is: a sentence too long for two lines
// at the detail's size shrinks, and one that two lines cannot hold at its floor takes the third line the
// ring's height leaves it, whole; the whole sentence is also read out and shown as the island's help.
TEST_F(UserOutcomeWalk, TheWaitingFirstBackupsStatusFitsBesideTheRingAndItsHelpIsTheWholeSentence)
{
    scanNowAndWait();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(engine->liveState().get().manifestCount, 0) << "the small change must wait";
    // The island's layout takes up the new text's height once its layout request is handled.
    drainEventLoop();
    auto* detail = labelObject(view, "statusDetail");
    ASSERT_TRUE(detail);
    const QString whole = detail->accessibleName();
    ASSERT_TRUE(whole.endsWith(" upload threshold.")) << whole.toStdString();
    // What the label draws, wrapped at its width, is no higher than the label: no line is cut.
    const QFontMetricsF metrics(detail->font());
    const double drawn =
        metrics.boundingRect(QRectF(0, 0, detail->width(), 10'000), Qt::TextWordWrap, detail->text())
            .height();
    EXPECT_LE(drawn, detail->height() + 0.5) << detail->text().toStdString();
    EXPECT_LE(drawn, 3 * metrics.lineSpacing() + 0.5) << detail->text().toStdString();
    // Three lines hold this sentence whole: it was cut after two.
    EXPECT_EQ(detail->text().toStdString(), whole.toStdString());
    // The pointer on the detail shows the whole sentence as the island's help.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), detail->mapToGlobal(QPointF(5, 5)));
    QCoreApplication::sendEvent(detail, &enter);
    drainEventLoop();
    auto* help = labelObject(view, "islandHelp");
    ASSERT_TRUE(help);
    EXPECT_EQ(help->text(), whole);
}

// One unreadable subfolder stops the backup: the window names it, in the actions under what needs doing.
// Root reads every folder, so the walk runs only as an ordinary user.
TEST_F(UserOutcomeWalk, AnUnreadableSubfolderIsNamedInTheWindow)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads every folder; run as an ordinary user";
    const fs::path locked = folder / "private";
    fs::create_directories(locked);
    writeFileBytes(locked / "secret.txt", std::string_view("kept out"));
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    scanNowAndWait();
    ::chmod(locked.c_str(), 0700);
    ASSERT_FALSE(HasFatalFailure());
    const auto& live = engine->liveState().get();
    ASSERT_TRUE(live.lastErrorDescription);
    ASSERT_NE(live.lastErrorDescription->find(locked.string()), std::string::npos)
        << *live.lastErrorDescription;
    auto* reason = labelObject(view, "failureReason");
    ASSERT_TRUE(reason) << "status: " << controller->makeTrayStatusRenderSnapshot().presentation.title;
    EXPECT_EQ(reason->text().toStdString(), "The last backup stopped: " + *live.lastErrorDescription);
    EXPECT_EQ(reason->accessibleName(), reason->text());
    EXPECT_TRUE(reason->text().contains(QString::fromStdString(locked.string())));
}

// One file that cannot be read stops every backup until the person lets it be read or leaves it out:
// the window names that file, why, and what to do, where it said only that some file to send could not
// be opened. Root reads every file, so the walk runs only where an unreadable file stays unreadable.
TEST_F(UserOutcomeWalk, AnUnreadableFileIsNamedInTheWindowWithWhatToDo)
{
    const fs::path locked = folder / "Work notes" / "private ü.txt";
    fs::create_directories(locked.parent_path());
    writeFileBytes(locked, std::string_view("kept out"));
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    if (const int probe = ::open(locked.c_str(), O_RDONLY | O_CLOEXEC); probe >= 0) {
        ::close(probe);
        ::chmod(locked.c_str(), 0600);
        GTEST_SKIP()
            << "this process reads a file of mode 000 (root); run without the file-permission override";
    }
    openTheActionsWithAChangeAboveTheUploadGate();
    ASSERT_FALSE(HasFatalFailure());
    scanNowAndWait();
    ::chmod(locked.c_str(), 0600);
    ASSERT_FALSE(HasFatalFailure());
    const auto& live = engine->liveState().get();
    ASSERT_EQ(live.manifestCount, 0) << "a backup without the file must not be published as complete";
    ASSERT_TRUE(live.lastErrorDescription);
    const std::string expected =
        "Tessellarium cannot read " + locked.string() +
        " (Permission denied). Allow it to be read, or exclude it in Protected, then "
        "Scan now.";
    EXPECT_NE(live.lastErrorDescription->find(expected), std::string::npos) << *live.lastErrorDescription;
    auto* reason = labelObject(view, "failureReason");
    ASSERT_TRUE(reason) << shownLabelTexts(view);
    EXPECT_EQ(reason->text().toStdString(), "The last backup stopped: " + *live.lastErrorDescription);
    EXPECT_EQ(reason->accessibleName(), reason->text());

    // Readable again, the next Scan now backs everything up.
    scanNowAndWait();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(engine->liveState().get().manifestCount, 1)
        << engine->liveState().get().lastErrorDescription.value_or("");
}

// A backup stopped by a failure, then Scan now once the cause is gone: the scan reads every folder and
// finds only a change too small to go up yet. The window no longer says that the backup failed; it says
// what waits, as it does after any scan of a small change.
TEST_F(UserOutcomeWalk, AScanThatReadsEveryFolderAfterAFailureEndsTheFailureEvenWhileItsChangeWaits)
{
    // The daemon cannot list what it stores while the first Scan now runs.
    daemon->failRoute("GET", "/api/bus/objects/payload_", 400, "listing refused", 1);
    scanNowAndWait();
    ASSERT_FALSE(HasFatalFailure());
    const auto onScreen = [&] { return shownLabelTexts(view); };
    auto* title = view->findChild<QLabel*>("statusTitle");
    ASSERT_TRUE(title);
    ASSERT_EQ(title->text().toStdString(), "Backup issue") << onScreen();
    ASSERT_TRUE(labelObject(view, "failureReason")) << onScreen();

    // The daemon answers again, and the person presses Scan now as the window asks.
    ASSERT_EQ(daemon->del("/api/test/routes")->status, 200);
    ASSERT_EQ(daemon->armedRouteHooks(), 0);
    scanNowAndWait();
    ASSERT_FALSE(HasFatalFailure());
    const auto& live = engine->liveState().get();
    ASSERT_EQ(live.manifestCount, 0) << "the small change must wait";
    EXPECT_FALSE(live.lastErrorDescription) << *live.lastErrorDescription;
    EXPECT_NE(title->text().toStdString(), "Backup issue") << onScreen();
    EXPECT_NE(controller->makeTrayStatusRenderSnapshot().presentation.condition,
              TessellariumTrayStatusPresentation::Condition::backupIssue);
    EXPECT_FALSE(labelObject(view, "failureReason")) << onScreen();
    EXPECT_TRUE(labelObject(view, "uploadWait")) << onScreen();
}

// A file whose name is not UTF-8 (a name an older program wrote in Latin-1, say) cannot be recorded by
// a backup, whose paths are text: it is left out and the log says which one and what to do, and the
// rest is backed up, where the one name used to stop every backup with a text-encoding error.
TEST_F(UserOutcomeWalk, AFileWhoseNameIsNotUtf8IsLeftOutWithWordAndTheRestIsBackedUp)
{
    writeFileBytes(folder / "Letters" / "caf\xe9 menu.txt", std::string_view("written by an older program"));
    openTheActionsWithAChangeAboveTheUploadGate();
    ASSERT_FALSE(HasFatalFailure());
    scanNowAndWait();
    ASSERT_FALSE(HasFatalFailure());
    const auto& live = engine->liveState().get();
    EXPECT_EQ(live.manifestCount, 1) << live.lastErrorDescription.value_or("");
    EXPECT_FALSE(live.lastErrorDescription) << *live.lastErrorDescription;
    EXPECT_FALSE(labelObject(view, "failureReason")) << shownLabelTexts(view);
    const auto& entries = TessellariumActivityLogStore::shared().entries();
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const auto& entry) {
        return entry.message.find("caf\xef\xbf\xbd menu.txt: its name is not valid UTF-8, so a backup "
                                  "cannot record it. Rename it to back it up.") != std::string::npos;
    }));
}

// A daemon that cannot take its address says why in the window, and the actions no longer promise that
// it is starting and will be ready in about five minutes.
TEST_F(UserOutcomeWalk, ADaemonWhoseAddressAnotherProgramHoldsShowsThatReasonNotAnEstimate)
{
    // What the supervisor records when the daemon's output says the address is taken (the supervisor's
    // own tests launch such a daemon).
    const std::string reasonText =
        "Ziz3 Oreve could not listen on 127.0.0.1:9980: the address is in use by another "
        "program. Quit that program, or choose a free address with TESS_DAEMON_HTTP.";
    ASSERT_TRUE(
        driveEventLoopUntilWithin([&] { return !service->liveStateRefresher().isRefreshingLiveState(); }));
    service->updateLiveState([&](RenterdLiveState& s) {
        s.isProcessRunning = s.isApiResponsive = false;
        s.lastErrorDescription = reasonText;
    });
    view->refresh();
    if (named<QPushButton>(view, "Show controls"))
        click(view, "Show controls");
    if (!named<QPushButton>(view, "Scan now"))
        click(view, "Actions", "sectionButton");
    ASSERT_FALSE(HasFatalFailure());
    view->refresh();
    auto* reason = labelObject(view, "failureReason");
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->text().toStdString(), reasonText);
    EXPECT_EQ(reason->accessibleName(), reason->text());
    for (auto* label : view->findChildren<QLabel*>()) {
        if (!label->isVisible())
            continue;
        EXPECT_FALSE(label->text().contains("about 5 min")) << label->text().toStdString();
        EXPECT_FALSE(label->text().contains("continuing automatically")) << label->text().toStdString();
    }
}

// A protected folder moved away while its backup uploads: the run ends, and the window stops saying
// that it uploads and says what happened.
TEST_F(UserOutcomeWalk, AProtectedFolderMovedAwayDuringItsBackupEndsTheUploadOnScreen)
{
    openTheActionsWithAChangeAboveTheUploadGate();
    ASSERT_FALSE(HasFatalFailure());
    // The folder goes the moment the run feeds or uploads its package, as the state says so: a poll of the
    // state between turns of the event loop could miss the whole upload on a busy machine.
    const fs::path moved = root.path() / "Documents moved away";
    bool movedAway = false;
    const auto whileUploading = engine->liveState().subscribe([&](const BackupEngineLiveState& s) {
        if (!movedAway && s.isRunningBackup && (s.currentUploadBytesSent > 0 || s.isInQueuedPayloadBuildStep)) {
            fs::rename(folder, moved);
            movedAway = true;
        }
    });
    click(view, "Scan now");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return movedAway; }, 120s))
        << engine->liveState().get().activityDescription;
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] {
            const auto& state = engine->liveState().get();
            return !state.isRunningBackup && !state.isInQueuedPayloadBuildStep &&
                   !state.isPublishingPendingSnapshot && !state.isFinalizingSnapshot &&
                   TessellariumOperationGate::shared().state().activeKind == TessellariumOperationKind::idle;
        },
        120s))
        << engine->liveState().get().activityDescription;
    (void)driveEventLoopUntilWithin([] { return false; }, 2s);
    view->refresh();
    const auto onScreen = [&] { return shownLabelTexts(view); };
    auto* title = view->findChild<QLabel*>("statusTitle");
    ASSERT_TRUE(title);
    EXPECT_NE(title->text(), "Backing up") << onScreen();
    EXPECT_EQ(onScreen().find("Uploading"), std::string::npos) << onScreen();
    // The run stopped and waits to scan again: the actions say why.
    const auto& live = engine->liveState().get();
    ASSERT_TRUE(live.isAutomaticBackupRetryPending) << onScreen();
    auto* reason = labelObject(view, "failureReason");
    ASSERT_TRUE(reason) << onScreen();
    EXPECT_EQ(reason->text().toStdString(), live.automaticBackupRetryReason.value_or("")) << onScreen();

    // The folder is still gone when the person scans again: the window names it and still says why the
    // backup waits.
    scanNowAndWait();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_NE(onScreen().find(folder.string()), std::string::npos) << onScreen();
    EXPECT_EQ(onScreen().find("Uploading"), std::string::npos) << onScreen();
    EXPECT_TRUE(labelObject(view, "failureReason")) << onScreen();
    fs::rename(moved, folder);
}

// A protected folder renamed away before Scan now: the window says which folder is not there and what
// to do, once, and nowhere that a file changed while it was backed up. The backup waits for the folder;
// once it is back the retry backs it up on its own, and the line about the missing folder goes with it.
TEST_F(UserOutcomeWalk, AProtectedFolderRenamedAwayIsNamedAsMissingAndItsRetryFinishesOnceItIsBack)
{
    const fs::path renamed = renameTheFolderAwayAndScan();
    ASSERT_FALSE(HasFatalFailure());
    const auto onScreen = [&] { return shownLabelTexts(view); };
    const std::string missing = "The protected folder " + folder.string() +
                                " is not there: it was moved, renamed or deleted. Put it back, or remove it "
                                "from Protected; Tessellarium scans again automatically.";
    ASSERT_TRUE(engine->liveState().get().isAutomaticBackupRetryPending) << onScreen();
    auto* reason = labelObject(view, "failureReason");
    ASSERT_TRUE(reason) << onScreen();
    EXPECT_EQ(reason->text().toStdString(), missing);
    EXPECT_EQ(reason->accessibleName(), reason->text());
    const std::string shown = onScreen();
    EXPECT_EQ(shown.find(missing), shown.rfind(missing)) << "said more than once:\n" << shown;
    EXPECT_EQ(shown.find("changed"), std::string::npos) << shown;

    // The program's engine runs its schedule from the start (a test host's engine waits to be let go).
    fs::rename(renamed, folder);
    engine->refreshAutomaticBackupSchedule();
    time->clock().advance(61s);
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] {
            const auto& state = engine->liveState().get();
            return state.manifestCount == 1 && !state.isRunningBackup && !state.isPublishingPendingSnapshot &&
                   !state.isFinalizingSnapshot &&
                   TessellariumOperationGate::shared().state().activeKind == TessellariumOperationKind::idle;
        },
        120s))
        << engine->liveState().get().activityDescription << "\n"
        << onScreen();
    drainEventLoop();
    view->refresh();
    EXPECT_EQ(onScreen().find("is not there"), std::string::npos) << onScreen();
    EXPECT_FALSE(labelObject(view, "failureReason")) << onScreen();
}

namespace {

// The walk with the language the picker writes, chosen at any moment of the walk.
struct UserOutcomeWalkInALanguage : UserOutcomeWalk {
    std::unique_ptr<ChosenLanguage> chosen;
    void composeServices(TessellariumAppServices& services) override
    {
        chosen = std::make_unique<ChosenLanguage>(shell);
        services.language = &chosen->store;
    }
};

} // namespace

// A person who reads the window in Spanish meets the engine's sentence of a protected folder that is gone
// in Spanish, with the folder's path as it is, and no English sentence of the engine beside it.
TEST_F(UserOutcomeWalkInALanguage, TheMissingFolderSentenceReadsInSpanishWithItsPath)
{
    const fs::path renamed = renameTheFolderAwayAndScan();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(engine->liveState().get().isAutomaticBackupRetryPending) << shownLabelTexts(view);

    chosen->store.select(TessellariumLanguage::spanish);
    drainEventLoop();
    view->refresh();
    const std::string shown = shownLabelTexts(view);
    const std::string missing =
        "La carpeta protegida " + folder.string() +
        " no está: se movió, se renombró o se eliminó. Vuelve a ponerla en su sitio o "
        "quítala de Protegido; Tessellarium vuelve a analizar automáticamente.";
    auto* reason = labelObject(view, "failureReason");
    ASSERT_TRUE(reason) << shown;
    EXPECT_EQ(reason->text().toStdString(), missing);
    for (const char* english :
         {"is not there", "Tessellarium scans again", "changed during the scan", "backing it up"})
        EXPECT_EQ(shown.find(english), std::string::npos) << english << " in:\n" << shown;
    fs::rename(renamed, folder);
}

// A file put where a backed-up protected folder was: the backup does not take the file for the folder
// (which would list every file the folder held as deleted); the window says the folder is not there, and
// the next backup is published only once it is back.
TEST_F(UserOutcomeWalk, AFileWhereABackedUpFolderWasIsNamedAsTheFolderMissing)
{
    scanNowAndWait();
    ASSERT_FALSE(HasFatalFailure());
    openTheActionsWithAChangeAboveTheUploadGate();
    ASSERT_FALSE(HasFatalFailure());
    scanNowAndWait();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(engine->liveState().get().manifestCount, 1)
        << engine->liveState().get().lastErrorDescription.value_or("");
    const fs::path away = root.path() / "Documents away";
    fs::rename(folder, away);
    writeFileBytes(folder, std::string_view("not a folder"));
    scanNowAndWait();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(engine->liveState().get().manifestCount, 1);
    auto* reason = labelObject(view, "failureReason");
    ASSERT_TRUE(reason) << shownLabelTexts(view);
    EXPECT_EQ(
        reason->text().toStdString(),
        "The protected folder " + folder.string() +
            " is not there: it was moved, renamed or deleted. Put it back, or remove it from Protected; "
            "Tessellarium scans again automatically.");
    fs::remove(folder);
    fs::rename(away, folder);
}

// Pause pressed while Scan now uploads: the package goes on and the run stops before the next one. The
// scan's end is the activity log's (an expected interruption, an action), not a line under the actions
// that outlasts the pause it names once the person presses Resume.
TEST_F(UserOutcomeWalk, PauseDuringAScanEndsItAndLeavesNoLineThatOutlastsResume)
{
    openTheActionsWithAChangeAboveTheUploadGate();
    ASSERT_FALSE(HasFatalFailure());
    // Pressed once the run sends its package: the package goes on, and the run stops before the next.
    bool uploading = false;
    const auto whileUploading = engine->liveState().subscribe([&](const BackupEngineLiveState& s) {
        uploading = uploading ||
                    (s.isRunningBackup && (s.currentUploadBytesSent > 0 || s.isInQueuedPayloadBuildStep));
    });
    click(view, "Scan now");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return uploading; }, 120s))
        << engine->liveState().get().activityDescription;
    view->refresh();
    click(view, "Pause");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(engine->liveState().get().isEnginePaused);
    // The scan's end is one entry of the window's in the log: the pause, an expected interruption.
    const auto scanEnd = [&]() -> const LogLine* {
        const auto found = std::ranges::find(shell.log, std::string("Control Window"), &LogLine::source);
        return found == shell.log.end() ? nullptr : &*found;
    };
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] {
            const auto& state = engine->liveState().get();
            return scanEnd() && !state.isRunningBackup && !state.isFinalizingSnapshot &&
                   TessellariumOperationGate::shared().state().activeKind == TessellariumOperationKind::idle;
        },
        120s))
        << engine->liveState().get().activityDescription;
    EXPECT_EQ(scanEnd()->kind, "action") << scanEnd()->message;
    EXPECT_EQ(scanEnd()->message, "Manual scan stopped because backup work was paused.");
    drainEventLoop();
    view->refresh();
    const auto actionsLine = [&] {
        auto* line = named<QLabel>(view, "Actions result");
        return line ? line->text().toStdString() : std::string();
    };
    EXPECT_TRUE(named<QPushButton>(view, "Resume"));
    EXPECT_EQ(actionsLine(), "");

    click(view, "Resume");
    ASSERT_FALSE(HasFatalFailure());
    drainEventLoop();
    view->refresh();
    EXPECT_FALSE(engine->liveState().get().isEnginePaused);
    auto* title = view->findChild<QLabel*>("statusTitle");
    ASSERT_TRUE(title);
    EXPECT_NE(title->text(), "Paused");
    EXPECT_EQ(actionsLine(), "");
    EXPECT_TRUE(named<QPushButton>(view, "Pause"));
}

// The internet card's Pause pressed while Scan now uploads: the run ends with the pause's own words, the
// window tells how to resume rather than that a backup failed, and once the person chooses Auto again
// the next Scan now publishes the folder whole: nothing of the interrupted upload is lost.
namespace {

// The window's internet card over an internet policy that applies itself to the walk's own daemon
// service, as the program's one process-wide policy applies itself to the program's daemon; the runs of
// the engine read the process-wide state, which follows this one as it is the same in the program.
struct InternetPauseWalk : UserOutcomeWalk {
    std::unique_ptr<TessellariumInternetUsageService> internet;
    Subscription mirror;
    std::optional<TessellariumInternetUsageState> sharedBefore;

    void composeServices(TessellariumAppServices& services) override
    {
        internet = std::make_unique<TessellariumInternetUsageService>(
            shell.settings,
            std::make_unique<ScriptedPathMonitor>(NetworkPathState{true, false, false, {"wiredEthernet"}}),
            withInternetUsageDefaults({}, [this]() -> RenterdService& { return *service; }));
        installConnectivityRecovery(*internet, *engine);
        internet->startMonitoring();
        sharedBefore = TessellariumInternetUsageService::shared().state.get();
        mirror = internet->state.subscribe([](const TessellariumInternetUsageState& state) {
            TessellariumInternetUsageService::shared().state.set(state);
        });
        services.internetUsage = internet.get();
    }

    void TearDown() override
    {
        mirror = Subscription();
        UserOutcomeWalk::TearDown();
        if (internet)
            internet->stop();
        drainEventLoop();
        internet.reset();
        if (sharedBefore)
            TessellariumInternetUsageService::shared().state.set(*sharedBefore);
    }
};

} // namespace

TEST_F(InternetPauseWalk, PausingInternetUseDuringAnUploadSaysHowToResumeAndTheNextScanPublishesEverything)
{
    // The policy in force applied to the daemon service before anything else asks it.
    runSync(internet->applyCurrentPolicyToRenterd(true));
    drainEventLoop();
    openTheActionsWithAChangeAboveTheUploadGate();
    ASSERT_FALSE(HasFatalFailure());
    auto& internet = *this->internet;
    bool uploading = false;
    const auto whileUploading = engine->liveState().subscribe([&](const BackupEngineLiveState& s) {
        uploading = uploading || (s.isRunningBackup && s.currentUploadBytesSent > 0);
    });
    const auto publishedBefore = runSync(engine->loadLocalManifestIndex()).size();
    // The daemon holds the run's first upload, so that the pause comes while it is under way however
    // slowly the machine runs (the whole upload may otherwise be over before the click is handled).
    holdTheDaemonsNextRequest("PUT", "/api/worker/");
    ASSERT_FALSE(HasFatalFailure());
    click(view, "Scan now");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(
        driveEventLoopUntilWithin([&] { return uploading && daemon->armedRouteHooks() == 0; }, 120s))
        << engine->liveState().get().activityDescription;
    view->refresh();
    click(view, "Paused");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(internet.state.get().policy, TessellariumInternetUsagePolicy::paused);
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] {
            const auto& state = engine->liveState().get();
            return !state.isRunningBackup && !state.isInQueuedPayloadBuildStep &&
                   !state.isPublishingPendingSnapshot && !state.isFinalizingSnapshot &&
                   TessellariumOperationGate::shared().state().activeKind == TessellariumOperationKind::idle;
        },
        120s))
        << engine->liveState().get().activityDescription;
    const auto onScreen = [&] { return shownLabelTexts(view); };
    // The window says so as soon as the run has ended, without waiting for another reading of the
    // daemon: the pause stopped it, so its last readings (the upload it held, the upload paths the stop
    // left unknown) are no upload under way and no setup being prepared.
    // (Rows a refresh adds are shown by an event it posts.)
    drainEventLoop();
    view->refresh();
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(onScreen().find("Uploading to Ziz3 Oreve."), std::string::npos) << onScreen();
    EXPECT_EQ(onScreen().find("Backing up"), std::string::npos) << onScreen();
    EXPECT_FALSE(named<QFrame>(view, "Preparing Ziz3 Oreve")) << onScreen();
    EXPECT_NE(onScreen().find("Set Internet to Auto to resume transfers."), std::string::npos) << onScreen();
    // The held upload was given up by the program; the daemon lets it go, and its state is read again
    // as the program's next refresh reads it: the window stays as it was.
    ASSERT_EQ(daemon->post("/api/test/release", nlohmann::json::object())->status, 200);
    runSync(service->liveStateRefresher().refreshLiveState(configuration, password()));
    drainEventLoop();
    view->refresh();
    QCoreApplication::sendPostedEvents();
    const auto& live = engine->liveState().get();
    // (The engine's own index: the daemon takes no request while transfers are paused.)
    EXPECT_EQ(BackupEngineControllerTestAccess::manifestIndex(*engine).summaries().size(), publishedBefore)
        << "nothing published while paused";
    EXPECT_EQ(live.lastErrorDescription.value_or(""),
              "Internet usage failed. Backup is waiting: You paused all Tessellarium network transfers.");
    auto* title = view->findChild<QLabel*>("statusTitle");
    ASSERT_TRUE(title);
    EXPECT_NE(title->text().toStdString(), "Backup issue") << onScreen();
    EXPECT_NE(controller->makeTrayStatusRenderSnapshot().presentation.condition,
              TessellariumTrayStatusPresentation::Condition::backupIssue);
    // The way on, where the person looks: the guidance under the internet card, and no call to scan
    // again while the pause lasts.
    EXPECT_NE(onScreen().find("Set Internet to Auto to resume transfers."), std::string::npos) << onScreen();
    EXPECT_EQ(onScreen().find("Run Scan now to retry the failed backup safely."), std::string::npos)
        << onScreen();

    // Auto again, and Scan now: the folder goes up whole. The run the pause cut off left an automatic
    // retry, which the connection's return starts at once; the person's Scan now comes once it is over,
    // as one pressed meanwhile would only be told that a backup is already preparing.
    click(view, "Automatic");
    ASSERT_FALSE(HasFatalFailure());
    drainEventLoop();
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] {
            const auto& state = engine->liveState().get();
            const auto& gate = TessellariumOperationGate::shared().state();
            return !state.isAutomaticBackupRetryPending && !state.isRunningBackup &&
                   !state.isPublishingPendingSnapshot && !state.isFinalizingSnapshot &&
                   gate.activeKind == TessellariumOperationKind::idle && !gate.pendingForegroundKind;
        },
        120s))
        << engine->liveState().get().activityDescription;
    drainEventLoop();
    scanNowAndWait();
    ASSERT_FALSE(HasFatalFailure());
    const auto index = runSync(engine->loadLocalManifestIndex());
    ASSERT_EQ(index.size(), publishedBefore + 1)
        << engine->liveState().get().lastErrorDescription.value_or("") << "\n"
        << onScreen();
    view->refresh();
    EXPECT_NE(title->text().toStdString(), "Backup issue") << onScreen();
    const fs::path restored = root.path() / "restored";
    fs::create_directories(restored);
    BackupEngineRestoreServices restoreServices;
    restoreServices.renterd = service.get();
    restoreServices.beginUserInitiatedTransfer = [](std::string, std::string,
                                                    bool) -> QCoro::Task<std::optional<std::string>> {
        co_return std::nullopt;
    };
    BackupEngineSnapshotRestore restore(snapshotRestoreNeeds(*engine), TessellariumOperationGate::shared(),
                                        restoreServices);
    (void)runSync(restore.restoreSnapshotItems(engine->liveState().get().latestManifestKey.value_or(""),
                                               {(folder / "big.bin").string()}, restored));
    EXPECT_EQ(readFileBytes(restored / (folder / "big.bin").relative_path()),
              readFileBytes(folder / "big.bin"));
}

// Quit while Scan now waits on the daemon: the quit's stop reaches the request the run waits on, and the
// run ends, as a stop the window logs, while the engine and the daemon service are both still there and
// before the daemon answered; nothing is left waiting for the program's end to resume.
TEST_F(UserOutcomeWalk, QuitWhileAScanWaitsOnTheDaemonEndsTheScanBeforeTheProgramGoes)
{
    openTheActionsWithAChangeAboveTheUploadGate();
    ASSERT_FALSE(HasFatalFailure());
    // The daemon holds the run's look at its bucket, the first thing the upload asks.
    holdTheDaemonsNextRequest("GET", "/api/bus/bucket/");
    ASSERT_FALSE(HasFatalFailure());
    click(view, "Scan now");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(driveEventLoopUntilWithin([&] { return daemon->armedRouteHooks() == 0; }, 120s))
        << engine->liveState().get().activityDescription;
    ASSERT_TRUE(engine->liveState().get().isRunningBackup);

    controller->quitApplication();
    const auto scanEnd = [&]() -> const LogLine* {
        const auto found = std::ranges::find(shell.log, std::string("Control Window"), &LogLine::source);
        return found == shell.log.end() ? nullptr : &*found;
    };
    ASSERT_TRUE(driveEventLoopUntilWithin(
        [&] {
            const auto& gate = TessellariumOperationGate::shared().state();
            return scanEnd() && !engine->liveState().get().isRunningBackup &&
                   gate.activeKind != TessellariumOperationKind::backup &&
                   gate.pendingForegroundKind != TessellariumOperationKind::backup;
        },
        120s))
        << engine->liveState().get().activityDescription;
    EXPECT_EQ(scanEnd()->kind, "action") << scanEnd()->message;
    EXPECT_EQ(scanEnd()->message,
              "Manual scan stopped because Tessellarium is closing. The next backup sends what it had not.");
    ASSERT_EQ(daemon->post("/api/test/release", nlohmann::json::object())->status, 200);
}

// While a warp holds the shared operation gate a backup cannot begin, so "Scan now" is not offered and
// its help names what runs; once the warp lets the gate go, the scan is offered again.
TEST_F(UserOutcomeWalk, ScanNowIsNotOfferedWhileAWarpHoldsTheOperationGate)
{
    openTheActionsWithAChangeAboveTheUploadGate();
    ASSERT_FALSE(HasFatalFailure());
    auto* scanNow = named<QPushButton>(view, "Scan now");
    ASSERT_TRUE(scanNow);
    ASSERT_TRUE(scanNow->isEnabled());

    auto& gate = TessellariumOperationGate::shared();
    ASSERT_EQ(runSync(gate.beginOperation(TessellariumOperationKind::warpUpload, "Warping.")),
              TessellariumOperationKind::warpUpload);
    drainEventLoop();
    view->refresh();
    EXPECT_FALSE(scanNow->isEnabled());
    EXPECT_EQ(scanNow->toolTip(), "Warping folder is already running.");
    // Clicked all the same, it starts nothing.
    QTest::mouseClick(scanNow, Qt::LeftButton);
    drainEventLoop();
    EXPECT_FALSE(engine->liveState().get().isRunningBackup);
    EXPECT_EQ(gate.state().activeKind, TessellariumOperationKind::warpUpload);

    gate.finish(TessellariumOperationKind::warpUpload);
    drainEventLoop();
    view->refresh();
    EXPECT_TRUE(scanNow->isEnabled());
    EXPECT_NE(scanNow->toolTip(), "Warping folder is already running.");
}

namespace {

// A scan that ended just now with two changed files (8.3 MB) left below the upload threshold of a daemon
// that asks for ten shards.
struct WaitBelowTheThreshold {
    std::chrono::system_clock::time_point now{std::chrono::seconds(1'900'000'000)};
    RenterdLiveState daemon = [] {
        RenterdLiveState state;
        state.minimumRequiredUploadShardCount = 10;
        return state;
    }();
    BackupEngineLiveState dropped = [this] {
        BackupEngineLiveState state;
        state.lastScanFinishedAt = now;
        state.lastScanOutcomeCondition = BackupEngineScanOutcomeCondition::other;
        state.currentScanDetectedPayloadFileCount = 2;
        state.currentScanDetectedPayloadBytesUsed = 8'300'000;
        return state;
    }();
};

} // namespace

// The window's wait in another language: each sentence from its language's table, the count, the
// sizes and the time in that locale's forms, in each case the window meets.
TEST(UploadWaitPresentation, SaysItsSentencesInTheChosenLanguageWithTheLocalesFigures)
{
    WaitBelowTheThreshold scene;
    const auto now = scene.now;
    const RenterdLiveState& daemon = scene.daemon;
    BackupEngineLiveState& dropped = scene.dropped;
    const auto firstDropped = now - std::chrono::hours(2);
    using L = TessellariumLanguage;
    const auto keyed = [](const char* key, L language, const std::vector<std::string>& arguments) {
        return fillFormat(localizedString(key, "", language), arguments);
    };
    for (const L language :
         {L::spanish, L::brazilianPortuguese, L::japanese, L::simplifiedChinese, L::english}) {
        SCOPED_TRACE(std::string(language.rawValue()));
        // Brazilian Portuguese writes "8,3"; the others as the presentation locale does.
        const std::string bytes = TessellariumConsumerMainCopy::localizeNumberText("8.3", language) + " MB";
        const std::string threshold =
            TessellariumConsumerMainCopy::localizeNumberText("83.9", language) + " MB";
        if (language == L::brazilianPortuguese)
            EXPECT_EQ(bytes, "8,3 MB");
        const std::string waits =
            keyed("consumer.upload-wait.waiting.format", language,
                  {keyed("consumer.upload-wait.files.other", language, {"2"}), bytes, threshold}) +
            " ";
        struct Case {
            const char* name;
            std::optional<std::chrono::system_clock::time_point> firstDropped;
            std::string text;
        };
        for (const auto& c :
             {Case{"a day still running", firstDropped,
                   waits +
                       keyed("consumer.upload-wait.first-scan-after.format", language,
                             {formatDateTime(firstDropped + std::chrono::hours(24), language), threshold})},
              Case{"the day is over", now - std::chrono::hours(25),
                   waits + keyed("consumer.upload-wait.next-scan.detail", language, {})},
              Case{"no first drop known", std::nullopt,
                   waits + keyed("consumer.upload-wait.once-reached.format", language, {threshold})}}) {
            const auto wait = makeUploadWaitPresentation({dropped, false, daemon, c.firstDropped, 1, now});
            ASSERT_TRUE(wait) << c.name;
            const auto texts = localizedUploadWaitTexts(*wait, language);
            EXPECT_EQ(texts.text, c.text) << c.name;
            EXPECT_EQ(texts.shortText,
                      keyed("consumer.upload-wait.short.format", language, {bytes, threshold}))
                << c.name;
            if (language != L::english) {
                EXPECT_EQ(texts.text.find("upload threshold"), std::string::npos) << texts.text;
                EXPECT_EQ(texts.shortText.find("upload threshold"), std::string::npos) << texts.shortText;
            }
        }
        dropped.currentScanDetectedPayloadFileCount = 1;
        const auto one = makeUploadWaitPresentation({dropped, false, daemon, std::nullopt, 1, now});
        ASSERT_TRUE(one);
        EXPECT_NE(localizedUploadWaitTexts(*one, language)
                      .text.find(keyed("consumer.upload-wait.files.one", language, {"1"})),
                  std::string::npos)
            << "one file is said in the singular";
        dropped.currentScanDetectedPayloadFileCount = 2;
    }
}

// The wait's sentence for each case the window meets: a known first drop (its day still running, and
// past), no known first drop, and the states in which no wait is said at all.
TEST(UploadWaitPresentation, SaysWhatWaitsUntilWhenAndNothingWhileAnythingMoves)
{
    WaitBelowTheThreshold scene;
    const auto now = scene.now;
    const RenterdLiveState& daemon = scene.daemon;
    BackupEngineLiveState& dropped = scene.dropped;
    const std::string waits =
        "Waiting to upload 2 changed files (8.3 MB): below the 83.9 MB upload threshold. ";
    struct Case {
        const char* name;
        std::optional<std::chrono::system_clock::time_point> firstDropped;
        std::optional<std::string> text;
    };
    const auto firstDropped = now - std::chrono::hours(2);
    for (const auto& c :
         {Case{"a day still running", firstDropped,
               waits + "It goes up on its own with the first scan after " +
                   workflow::dateText(firstDropped + std::chrono::hours(24)) +
                   ", or sooner once the changes reach 83.9 MB."},
          Case{"the day is over", now - std::chrono::hours(25), waits + "It goes up with the next scan."},
          Case{"no first drop known", std::nullopt, waits + "It goes up once the changes reach 83.9 MB."}}) {
        const auto wait = makeUploadWaitPresentation({dropped, false, daemon, c.firstDropped, 1, now});
        ASSERT_TRUE(wait) << c.name;
        EXPECT_EQ(wait->text, *c.text) << c.name;
        EXPECT_EQ(wait->shortText, "8.3 MB waits for the 83.9 MB upload threshold.") << c.name;
    }
    // Nothing is said while a run goes on, a snapshot is pending, or when the last scan queued its
    // changes or found none.
    auto running = dropped;
    running.isRunningBackup = true;
    EXPECT_FALSE(makeUploadWaitPresentation({running, false, daemon, firstDropped, 1, now}));
    EXPECT_FALSE(makeUploadWaitPresentation({dropped, true, daemon, firstDropped, 1, now}));
    auto queued = dropped;
    queued.currentFlowQueuedPayloadFileCount = 2;
    EXPECT_FALSE(makeUploadWaitPresentation({queued, false, daemon, firstDropped, 1, now}));
    auto unchanged = dropped;
    unchanged.currentScanDetectedPayloadFileCount = 0;
    unchanged.currentScanDetectedPayloadBytesUsed = 0;
    unchanged.lastScanOutcomeCondition = BackupEngineScanOutcomeCondition::completedWithoutFilesystemChanges;
    EXPECT_FALSE(makeUploadWaitPresentation({unchanged, false, daemon, firstDropped, 1, now}));
}

namespace {

// Each time the title's font changes while it is drawn (the fitting to its room happens then), whether
// the label is as tall as a line of that font: shorter, that frame cuts its letters off.
struct TitleFrames : QObject {
    std::vector<std::string> cut;
    int grown = 0;
    double lastSize = 0;
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::FontChange) {
            auto* label = static_cast<QLabel*>(watched);
            const double size = label->font().pointSizeF();
            grown += size > lastSize && lastSize > 0 ? 1 : 0;
            lastSize = size;
            const int line = QFontMetrics(label->font()).height();
            if (label->contentsRect().height() < line)
                cut.push_back(label->accessibleName().toStdString() + ": " +
                              std::to_string(label->contentsRect().height()) + " < " + std::to_string(line));
        }
        return false;
    }
};

} // namespace

// A status title shortened to fit its room (the account's preparation), then one that fits whole at the
// full size (the backup's): the island is drawn with the new title whole at once, its letters' tails
// included, not cut until the next layout.
TEST_F(UserOutcomeWalk, TheStatusTitleIsDrawnWholeWhenItGrowsBackToItsFullSize)
{
    auto* title = labelObject(view, "statusTitle");
    ASSERT_TRUE(title);
    TitleFrames frames;
    frames.lastSize = title->font().pointSizeF();
    title->installEventFilter(&frames);
    (void)controller->controlWindow()->grab();
    ASSERT_LT(title->font().pointSizeF(), 20)
        << "the first title is shortened: " << title->text().toStdString();
    frames.lastSize = title->font().pointSizeF();
    scanNowAndWait();
    ASSERT_FALSE(HasFatalFailure());
    title->removeEventFilter(&frames);
    EXPECT_GT(frames.grown, 0) << "a title shown at a larger size followed the shortened one";
    EXPECT_TRUE(frames.cut.empty()) << ::testing::PrintToString(frames.cut);
}
